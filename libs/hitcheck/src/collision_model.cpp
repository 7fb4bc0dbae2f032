/*
 * Builds a triangle model and hands back what its last query found. Triangles are first collected
 * in one array; finalize() then builds the box tree over pointers into that array and closes it to
 * additions, and collision() refuses a model before that step. Queries leave their hit in shared
 * members, which the getters return in model space or carried through the current transform.
 */
#include "collision_model.h"

#include <cmath>

CollisionModel3D::~CollisionModel3D() = default;

CollisionModel3D* newCollisionModel3D(bool inverseCached)
{
    return new HITCHECK::CollisionModel3DImpl(inverseCached);
}

namespace HITCHECK {

CollisionModel3DImpl::CollisionModel3DImpl(bool cacheInverse) : inverseCached(cacheInverse) {}

// The root deletes the inner nodes it owns; the triangle array goes after it.
CollisionModel3DImpl::~CollisionModel3DImpl() = default;

void CollisionModel3DImpl::setTriangleNumber(int count)
{
    // Ignored once finalized, since a reallocation would move the triangles that the tree points
    // to.
    if (finalized)
        return;
    // A negative count becomes a huge size: std::length_error, nothing changed.
    triangles.reserve(static_cast<std::size_t>(count));
}

void CollisionModel3DImpl::addTriangle(float x1, float y1, float z1, float x2, float y2, float z2, float x3,
                                       float y3, float z3)
{
    addTriangleVertices(Vector3D(x1, y1, z1), Vector3D(x2, y2, z2), Vector3D(x3, y3, z3));
}

void CollisionModel3DImpl::addTriangle(const float* a, const float* b, const float* c)
{
    addTriangleVertices(fromFloats(a), fromFloats(b), fromFloats(c));
}

void CollisionModel3DImpl::addTriangleVertices(const Vector3D& a, const Vector3D& b, const Vector3D& c)
{
    if (finalized)
        throw Inconsistency();
    triangles.emplace_back(a, b, c);
    // Squared in double precision: in single precision it overflows for
    // coordinates above about 1.8e19 and vanishes below about 1e-19.
    auto squared = [](const Vector3D& v) { return double(v.x) * v.x + double(v.y) * v.y + double(v.z) * v.z; };
    squaredRadius = std::fmax(squaredRadius, std::fmax(squared(a), std::fmax(squared(b), squared(c))));
    radius = static_cast<float>(squaredRadius);
}

void CollisionModel3DImpl::finalize()
{
    if (finalized)
        throw Inconsistency();
    // Build first and commit after: a failed allocation leaves the model in
    // its building state, unchanged.
    try {
        root.boxedTriangles.reserve(triangles.size());
        // Pointers are taken only now because emplace_back may move the triangles while the array
        // grows.
        for (BoxedTriangle& t : triangles)
            root.boxedTriangles.push_back(&t);
        root.divide(0);
    } catch (...) {
        if (root.ownsFirstSon)
            delete root.firstSon;
        if (root.ownsSecondSon)
            delete root.secondSon;
        // Cleared so that neither the root's destructor nor a second finalize() meets the deleted
        // sons.
        root.firstSon = root.secondSon = nullptr;
        root.ownsFirstSon = root.ownsSecondSon = true;
        std::vector<BoxedTriangle*>().swap(root.boxedTriangles);
        root.corner = root.size = root.center = Vector3D::Zero;
        throw;
    }
    finalized = true;
    // Until here radius held the squared distance: a farthest vertex at (3, 4, 0) gives 25 while
    // building and 5 afterwards.
    radius = static_cast<float>(std::sqrt(squaredRadius));
}

void CollisionModel3DImpl::setTransform(const float* m)
{
    setTransformMatrix(Matrix3D(m));
}

void CollisionModel3DImpl::setTransformMatrix(const Matrix3D& m)
{
    transform = m;
    // Must follow every change of transform, because queryInverse() returns the cached matrix
    // unchecked.
    if (inverseCached)
        inverseTransform = transform.Inverse();
}

bool CollisionModel3DImpl::getCollidingTriangles(float* t1, float* t2, bool modelSpace)
{
    auto write = [&](const Triangle& t, float* out) {
        if (!out)
            return;
        const Vector3D v[3] = {t.a, t.b, t.c};
        for (int k = 0; k < 3; ++k)
            toFloats(modelSpace ? v[k] : transformPoint(v[k], transform), out + 3 * k);
    };
    // collision() stores the second triangle already placed in this model's frame, so one
    // transform serves both. Either output may be null.
    write(collidingTriangle1, t1);
    write(collidingTriangle2, t2);
    return true;
}

bool CollisionModel3DImpl::getCollidingTriangles(int& i1, int& i2)
{
    // After collision() each index is a position in its own model's array, in the order the
    // triangles were added.
    i1 = collidingIndex1;
    i2 = collidingIndex2;
    return true;
}

bool CollisionModel3DImpl::getCollisionPoint(float* p, bool modelSpace)
{
    Vector3D point;
    // A model query keeps only the triangle pair, so its point is computed here on demand. Before
    // the first query the point is the model's origin.
    switch (lastQuery) {
    case QueryRay:
    case QuerySphere:
        point = collisionPoint;
        break;
    case QueryModel:
        point = my_tri_tri_intersect(collidingTriangle1, collidingTriangle2);
        break;
    default:
        point = Vector3D::Zero;
        break;
    }
    toFloats(modelSpace ? point : transformPoint(point, transform), p);
    return true;
}

} // namespace HITCHECK
