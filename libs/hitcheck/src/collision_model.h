#pragma once

// The implementation of CollisionModel3D: building (collision_model.cpp), the
// model-against-model query (model_query.cpp) and the ray and sphere queries
// (ray_sphere.cpp).

#include "box_tree.h"

#include <vector>

namespace HITCHECK {

// One pending pair of a model-against-model query: a node of the queried
// model and a node of the other model (not owned).
struct Check
{
    BoxTreeNode* first;
    BoxTreeNode* second;
};

class CollisionModel3DImpl : public CollisionModel3D
{
public:
    explicit CollisionModel3DImpl(bool cacheInverse);
    ~CollisionModel3DImpl() override;

    using CollisionModel3D::addTriangle;
    using CollisionModel3D::setTransform;

    void setTriangleNumber(int count) override;
    void addTriangle(float x1, float y1, float z1, float x2, float y2, float z2, float x3, float y3,
                     float z3) override;
    void addTriangle(const float* a, const float* b, const float* c) override;
    void finalize() override;
    float getRadius() override { return radius; }
    void setTransform(const float* m) override;
    bool collision(CollisionModel3D* other, int accuracyDepth = -1, int budget = 0,
                   float* otherTransform = nullptr) override;
    bool rayCollision(const float* origin, const float* direction, bool closest = false, float segmin = 0.0f,
                      float segmax = 3.4e38f) override;
    bool sphereCollision(const float* centre, float radius) override;
    bool getCollidingTriangles(float* t1, float* t2, bool modelSpace = true) override;
    bool getCollidingTriangles(int& i1, int& i2) override;
    bool getCollisionPoint(float* p, bool modelSpace = true) override;

    void addTriangleVertices(const Vector3D& a, const Vector3D& b, const Vector3D& c);
    void setTransformMatrix(const Matrix3D& m);

    // The inverse used by a query: cached, or computed now.
    Matrix3D queryInverse() const { return inverseCached ? inverseTransform : transform.Inverse(); }
    int triangleIndex(const BoxedTriangle* t) const { return static_cast<int>(t - triangles.data()); }

    // Kinds of the last query.
    static constexpr int QueryModel = 0, QueryRay = 1, QuerySphere = 2, QueryNone = -1;

    float radius = 0.0f;
    double squaredRadius = 0.0; // the largest squared vertex distance so far
    std::vector<BoxedTriangle> triangles; // never resized after finalize: the tree points into it
    BoxTreeInnerNode root;
    Matrix3D transform;
    Matrix3D inverseTransform;
    Triangle collidingTriangle1, collidingTriangle2;
    int collidingIndex1 = 0, collidingIndex2 = 0;
    Vector3D collisionPoint;
    int lastQuery = QueryNone;
    bool finalized = false;
    bool inverseCached;
    std::vector<Check> checkStack; // scratch of collision(), kept between queries
};

} // namespace HITCHECK
