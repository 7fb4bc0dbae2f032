// Ray, segment and sphere queries on a model, and the two model-free sphere
// tests.

#include "collision_model.h"

#include <cmath>
#include <limits>

namespace HITCHECK {

namespace {

// Depth-first walk of the tree: `accept` tests a box, `visit` the triangles
// of a leaf (last index first) and returns true to stop the walk.
template <typename Accept, typename Visit>
bool walk(BoxTreeNode* root, Accept accept, Visit visit)
{
    std::vector<BoxTreeNode*> stack;
    stack.reserve(64);
    stack.push_back(root);
    while (!stack.empty()) {
        BoxTreeNode* node = stack.back();
        stack.pop_back();
        if (!accept(*node))
            continue;
        const int sons = node->sonsNumber();
        if (sons > 0) {
            // Last son pushed first, so son 0 is examined next.
            for (int i = 1; i >= 0; --i)
                if (BoxTreeNode* s = node->son(i))
                    stack.push_back(s);
            continue;
        }
        for (int i = node->trianglesNumber() - 1; i >= 0; --i)
            if (visit(node->triangle(i)))
                return true;
    }
    return false;
}

} // namespace

bool CollisionModel3DImpl::rayCollision(const float* origin, const float* direction, bool closest, float segmin,
                                        float segmax)
{
    lastQuery = QueryRay;
    const Matrix3D inverse = queryInverse();
    Vector3D o = transformPoint(fromFloats(origin), inverse);
    Vector3D d = transformVector(fromFloats(direction), inverse);
    if (segmin != 0.0f)
        o = o + d * segmin;
    float length = segmax - segmin;
    if (length < 0.0f) {
        d = -d;
        length = -length;
    }

    // No hit yet: every hit is nearer. (A fixed bound such as 9e9 would lose
    // the hits of rays that start farther away than that.)
    float best = std::numeric_limits<float>::infinity();
    bool found = false;
    // An exact box test that also drops boxes entered beyond the best hit so
    // far, and the conservative one: neither changes the hit recorded.
    const SegmentProbe probe(o, d, length);
    const bool stopped = walk(
        &root,
        [&](const Box& box) {
            float entry;
            return box.segmentEntry(probe, entry) && !(closest && entry > best) && box.intersect(o, d, length);
        },
        [&](BoxedTriangle* t) {
            Vector3D point;
            float at;
            if (!t->Triangle::intersect(o, d, point, at, length))
                return false;
            if (!closest || at < best) {
                collidingTriangle1 = *t;
                collidingIndex1 = triangleIndex(t);
                collisionPoint = point;
                best = at;
                found = true;
            }
            return !closest;
        });
    return stopped || (closest && found);
}

bool CollisionModel3DImpl::sphereCollision(const float* centreWorld, float r)
{
    lastQuery = QuerySphere;
    const Vector3D centre = transformPoint(fromFloats(centreWorld), queryInverse());
    return walk(
        &root, [&](const Box& box) { return box.intersect(centre, r); },
        [&](BoxedTriangle* t) {
            Vector3D point;
            if (!t->Triangle::intersect(centre, r, point))
                return false;
            collidingTriangle1 = *t;
            collidingIndex1 = triangleIndex(t);
            collisionPoint = point;
            return true;
        });
}

} // namespace HITCHECK

// Both sphere tests work in double precision: squared distances of float
// coordinates overflow single precision above about 1e19 and vanish below
// about 1e-19.
bool SphereRayCollision(const float* centre, float radius, const float* origin, const float* direction,
                        float* point)
{
    const double o[3] = {origin[0], origin[1], origin[2]};
    double u[3] = {direction[0], direction[1], direction[2]};
    const double ulen = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    double v[3], a = 0.0, v2 = 0.0;
    for (int k = 0; k < 3; ++k) {
        u[k] /= ulen;
        v[k] = double(centre[k]) - o[k];
        a += v[k] * u[k];
        v2 += v[k] * v[k];
    }
    const double disc = double(radius) * radius - (v2 - a * a);
    // Also false for NaN, as from a zero direction.
    if (!(disc >= 0.0))
        return false;
    const double t = a - std::sqrt(disc);
    for (int k = 0; k < 3; ++k)
        point[k] = static_cast<float>(o[k] + u[k] * t);
    return true;
}

bool SphereSphereCollision(float* c1, float r1, float* c2, float r2, float* point)
{
    double between[3], dist2 = 0.0;
    for (int k = 0; k < 3; ++k) {
        between[k] = double(c2[k]) - c1[k];
        dist2 += between[k] * between[k];
    }
    const double reach = double(r1) + r2;
    if (!(reach * reach > dist2))
        return false;
    // The centre line lies in sphere 1 over [-r1, r1] and in sphere 2 over
    // [d - r2, d + r2] (distances from c1 towards c2); take the middle of the
    // common stretch.
    const double dist = std::sqrt(dist2);
    if (dist == 0.0) {
        for (int k = 0; k < 3; ++k)
            point[k] = c1[k];
        return true;
    }
    const double lo = std::fmax(-double(r1), dist - r2);
    const double hi = std::fmin(double(r1), dist + r2);
    const double at = (lo + hi) * 0.5 / dist;
    for (int k = 0; k < 3; ++k)
        point[k] = static_cast<float>(c1[k] + between[k] * at);
    return true;
}
