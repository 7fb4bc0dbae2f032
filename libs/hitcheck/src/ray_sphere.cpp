// Ray, segment and sphere queries on a model, and the two model-free sphere
// tests.

#include "collision_model.h"

#include <cmath>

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

    float best = 9e9f;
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
            }
            return !closest;
        });
    return stopped || (closest && best < 9e9f);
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

bool SphereRayCollision(const float* centre, float radius, const float* origin, const float* direction,
                        float* point)
{
    using namespace HITCHECK;
    const Vector3D o = fromFloats(origin);
    const Vector3D u = unitLength(fromFloats(direction));
    const Vector3D v = fromFloats(centre) - o;
    const float a = dot(v, u);
    const float disc = radius * radius - (squaredLength(v) - a * a);
    // Also false for NaN, as from a zero direction.
    if (!(disc >= 0.0f))
        return false;
    toFloats(o + u * (a - std::sqrt(disc)), point);
    return true;
}

bool SphereSphereCollision(float* c1, float r1, float* c2, float r2, float* point)
{
    using namespace HITCHECK;
    const Vector3D p1 = fromFloats(c1), p2 = fromFloats(c2);
    const Vector3D between = p2 - p1;
    const float dist2 = squaredLength(between);
    if (!((r1 + r2) * (r1 + r2) > dist2))
        return false;
    // The centre line lies in sphere 1 over [-r1, r1] and in sphere 2 over
    // [d - r2, d + r2] (distances from c1 towards c2); take the middle of the
    // common stretch.
    const float dist = std::sqrt(dist2);
    if (dist == 0.0f) {
        toFloats(p1, point);
        return true;
    }
    const float lo = std::fmax(-r1, dist - r2);
    const float hi = std::fmin(r1, dist + r2);
    toFloats(p1 + between * ((lo + hi) * 0.5f / dist), point);
    return true;
}
