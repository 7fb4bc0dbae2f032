// Model against model: the two box trees walked together, triangle pairs
// tested only where boxes overlap, under a time budget.

#include "collision_model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace HITCHECK {

namespace {

inline float volume(const Box& b)
{
    return b.size.x * b.size.y * b.size.z;
}

inline float halfDiagonal(const Box& b)
{
    return 0.5f * std::sqrt(squaredLength(b.size));
}

// Reading the clock costs more than a box test, so the budget is checked every
// few passes; budgets are in milliseconds.
constexpr unsigned ClockStride = 16;

} // namespace

bool CollisionModel3DImpl::collision(CollisionModel3D* otherModel, int, int budget, float* otherTransform)
{
    lastQuery = QueryModel;
    auto* other = dynamic_cast<CollisionModel3DImpl*>(otherModel);
    if (!other || !finalized || !other->finalized)
        throw Inconsistency();

    const Matrix3D placement = otherTransform ? Matrix3D(otherTransform) : other->transform;
    const Matrix3D inverse = queryInverse();

    // A budget that is not positive ends the query at its first pass; any
    // positive one survives it, as no time has passed yet.
    const int allowed = budget == 0 ? 0xffffff : budget;
    if (allowed <= 0)
        throw TimeoutExpired();
    // The clock is first read after a few passes: most queries end sooner,
    // and the microseconds before are below the clock's resolution.
    const TickSource clock = queryClock.load(std::memory_order_relaxed);
    std::uint32_t start = 0;
    bool started = false;
    auto checkTime = [&]() {
        const std::uint32_t now = clock();
        if (!started) {
            start = now;
            started = true;
            return;
        }
        const std::uint32_t elapsed = (now + TickPeriod - start) % TickPeriod;
        if (static_cast<std::int32_t>(elapsed) >= allowed)
            throw TimeoutExpired();
    };

    const Matrix3D T = placement * inverse;

    // Models far apart: the balls around the two root boxes do not meet, so
    // neither do the boxes. Saves setting up the separating-axis tables.
    {
        // How much T lengthens vectors at most: its scale, or the Frobenius norm.
        float stretch = similarityScale(T);
        if (stretch == 0.0f) {
            for (int i = 0; i < 9; ++i)
                stretch += T.m[4 * (i / 3) + i % 3] * T.m[4 * (i / 3) + i % 3];
            stretch = std::sqrt(stretch);
        }
        const Vector3D c = transformPoint(other->root.center, T);
        const float reach = halfDiagonal(root) + stretch * halfDiagonal(other->root);
        const float apart = std::sqrt(squaredLength(c - root.center));
        // Rounding of this test and of the placement of the other's points,
        // whose terms (its centre turned, the translation) may be far larger
        // than the placed result.
        const Vector3D& oc = other->root.center;
        const float placing = stretch * (std::fabs(oc.x) + std::fabs(oc.y) + std::fabs(oc.z)) +
                              std::fabs(T.m[12]) + std::fabs(T.m[13]) + std::fabs(T.m[14]);
        const float margin = 1e-5f * reach + 4e-6f * (std::fabs(c.x) + std::fabs(c.y) + std::fabs(c.z) +
                                                      std::fabs(root.center.x) + std::fabs(root.center.y) +
                                                      std::fabs(root.center.z) + placing);
        if (apart > reach + margin)
            return false;
    }

    const RotationState rs(T);

    const std::int32_t larger =
        static_cast<std::int32_t>(std::max(triangles.size(), other->triangles.size()));
    std::size_t capacity = static_cast<std::size_t>(std::max<std::int32_t>(larger / 16, 64));
    // The model keeps its stack between queries: no allocation in the common
    // case, and no initialisation of entries a query never reaches.
    if (checkStack.size() < capacity)
        checkStack.resize(capacity);
    std::size_t count = 0;
    checkStack[count++] = {&root, &other->root};

    for (unsigned pass = 0; count > 0; ++pass) {
        // Each pass adds at most one check, so growing at half full never
        // overflows.
        if (count > capacity / 2) {
            capacity *= 2;
            if (checkStack.size() < capacity)
                checkStack.resize(capacity);
        }
        if (pass % ClockStride == 0 && pass > 0)
            checkTime();

        Check* stack = checkStack.data();
        Check& top = stack[count - 1];
        BoxTreeNode* first = top.first;
        BoxTreeNode* second = top.second;
        if (!first || !second)
            throw Inconsistency();
        if (!first->intersect(*second, rs)) {
            --count;
            continue;
        }

        const int n1 = first->trianglesNumber();
        const int n2 = second->trianglesNumber();
        if (n1 > 0 && n2 > 0) {
            for (int j = 0; j < n2; ++j) {
                const BoxedTriangle* u = second->triangle(j);
                const Triangle placed(transformPoint(u->a, T), transformPoint(u->b, T), transformPoint(u->c, T));
                // The placed triangle's plane serves every triangle of the leaf.
                const TriTriPlane plane(placed.a, placed.b, placed.c);
                for (int i = 0; i < n1; ++i) {
                    const BoxedTriangle* w = first->triangle(i);
                    if (triTriIntersect(plane, w->a, w->b, w->c)) {
                        collidingTriangle1 = *w;
                        collidingIndex1 = triangleIndex(w);
                        collidingTriangle2 = placed;
                        collidingIndex2 = other->triangleIndex(u);
                        return true;
                    }
                }
            }
            --count;
            continue;
        }

        // For a rigid (or uniformly scaled) placement the oriented boxes, much
        // tighter when the models are turned against each other, drop pairs
        // that are apart.
        if (rs.scale > 0.0f && !orientedBoxesOverlap(orientedBoxOf(*first), orientedBoxOf(*second), T, rs.scale)) {
            --count;
            continue;
        }

        const int s1 = first->sonsNumber();
        const int s2 = second->sonsNumber();
        // A model finalized without triangles has a root with neither sons
        // nor triangles: nothing in it can collide.
        if ((s1 == 0 && n1 == 0) || (s2 == 0 && n2 == 0)) {
            --count;
            continue;
        }
        const bool splitSecond = s1 == 0 || (s2 != 0 && !(volume(*first) > volume(*second)));
        if (splitSecond) {
            BoxTreeNode* son0 = second->son(0);
            BoxTreeNode* son1 = second->son(1);
            if (!son0 || !son1)
                throw Inconsistency();
            top.second = son0;
            stack[count++] = {first, son1};
        } else {
            BoxTreeNode* son0 = first->son(0);
            BoxTreeNode* son1 = first->son(1);
            if (!son0 || !son1)
                throw Inconsistency();
            top.first = son0;
            stack[count++] = {son1, second};
        }
    }
    return false;
}

} // namespace HITCHECK
