// The exact triangle tests, checked on worked cases and against CGAL's exact
// predicates on random input.

#include "test_support.h"

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace hctest;
using HITCHECK::Triangle;

namespace {

int triTri(const Tri& v, const Tri& u)
{
    float V0[3] = {v.a.x, v.a.y, v.a.z}, V1[3] = {v.b.x, v.b.y, v.b.z}, V2[3] = {v.c.x, v.c.y, v.c.z};
    float U0[3] = {u.a.x, u.a.y, u.a.z}, U1[3] = {u.b.x, u.b.y, u.b.z}, U2[3] = {u.c.x, u.c.y, u.c.z};
    return tri_tri_intersect(V0, V1, V2, U0, U1, U2);
}

Tri perturbed(Rng& rng, const Tri& t, float scale)
{
    if (scale == 0.0f)
        return t;
    auto move = [&](const Vector3D& p) { return p + rng.point(-scale, scale); };
    return {move(t.a), move(t.b), move(t.c)};
}

struct TriTriCase
{
    const char* name;
    Tri v, u;
    int expected;
    bool exactAgrees; // CGAL's exact answer is the same (not so for the tolerance cases)
};

} // namespace

TEST(HitcheckTriTriIntersect, WorkedCases)
{
    const Tri unit{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const TriTriCase cases[] = {
        {"shared edge at an angle", unit, {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, 1, true},
        {"coplanar, shared edge", unit, {{0, 0, 0}, {1, 0, 0}, {0, -1, 0}}, 1, true},
        {"coplanar, one shared vertex", unit, {{1, 0, 0}, {2, -1, 0}, {2, 1, 0}}, 1, true},
        {"coplanar, one inside the other", {{-1, -1, 0}, {4, -1, 0}, {-1, 4, 0}}, unit, 1, true},
        {"coplanar, apart", unit, {{1, 1, 0}, {2, 1, 0}, {1, 2, 0}}, 0, true},
        {"parallel planes 1e-7 apart count as coplanar", unit, {{0, 0, 1e-7f}, {1, 0, 1e-7f}, {0, 1, 1e-7f}}, 1,
         false},
        {"parallel planes 0.01 apart", unit, {{0, 0, 0.01f}, {1, 0, 0.01f}, {0, 1, 0.01f}}, 0, true},
        {"piercing", unit, {{0.2f, 0.2f, -1}, {0.3f, 0.2f, 1}, {0.2f, 0.3f, 1}}, 1, true},
        {"vertex touching the face", unit, {{0.25f, 0.25f, 0}, {0.3f, 0.2f, 1}, {0.2f, 0.3f, 1}}, 1, true},
        {"crossing beside the face", unit, {{0.8f, 0.8f, -1}, {0.9f, 0.8f, 1}, {0.8f, 0.9f, 1}}, 0, true},
        {"plane crossed, intervals apart", unit, {{2, 0, -1}, {3, 0, 1}, {2, 1, 1}}, 0, true},
        {"far apart", unit, {{5, 5, 5}, {6, 5, 5}, {5, 6, 5}}, 0, true},
    };
    for (const TriTriCase& c : cases) {
        EXPECT_EQ(triTri(c.v, c.u), c.expected) << c.name;
        EXPECT_EQ(triTri(c.u, c.v), c.expected) << c.name << " (swapped)";
        if (c.exactAgrees) {
            EXPECT_EQ(CGAL::do_intersect(cg(c.v), cg(c.u)), c.expected == 1) << c.name << " (CGAL)";
        }
    }
}

TEST(HitcheckTriTriIntersect, CoplanarTestDirectly)
{
    float N[3] = {0, 0, 1};
    float V0[3] = {0, 0, 0}, V1[3] = {1, 0, 0}, V2[3] = {0, 1, 0};
    float U0[3] = {0.5f, 0.5f, 0}, U1[3] = {2, 0.5f, 0}, U2[3] = {0.5f, 2, 0};
    EXPECT_EQ(coplanar_tri_tri(N, V0, V1, V2, U0, U1, U2), 1);
    float W0[3] = {0.6f, 0.6f, 0}, W1[3] = {2, 0.6f, 0}, W2[3] = {0.6f, 2, 0};
    EXPECT_EQ(coplanar_tri_tri(N, V0, V1, V2, W0, W1, W2), 0);
}

// Random pairs against CGAL: only pairs whose exact answer survives small
// perturbations are compared, since the tested routine treats plane
// distances below 1e-6 as zero by design.
TEST(HitcheckTriTriIntersect, AgreesWithCgalOnRandomPairs)
{
    Rng rng(11);
    Rng jitter(12);
    int compared = 0, hits = 0;
    const int total = 20000;
    for (int i = 0; i < total; ++i) {
        const float size = rng.chance(0.5) ? 1.0f : rng.uniform(0.01f, 3.0f);
        const Tri v = randomSoup(rng, 1, 0.5f, size)[0];
        const Tri u = randomSoup(rng, 1, 0.5f, size)[0];
        const bool stable = stableUnder(
            [&](float s) { return CGAL::do_intersect(cg(perturbed(jitter, v, s)), cg(perturbed(jitter, u, s))); },
            1e-4f * size);
        if (!stable)
            continue;
        ++compared;
        const bool exact = CGAL::do_intersect(cg(v), cg(u));
        hits += exact;
        ASSERT_EQ(triTri(v, u) == 1, exact) << "pair " << i;
        ASSERT_EQ(triTri(u, v) == 1, exact) << "pair " << i << " swapped";
    }
    EXPECT_GT(compared, total * 95 / 100);
    EXPECT_GT(hits, compared / 10);
}

TEST(HitcheckTriTriIntersect, AgreesWithCgalOnRandomCoplanarPairs)
{
    Rng rng(13);
    Rng jitter(14);
    int compared = 0, hits = 0;
    for (int plane = 0; plane < 3; ++plane) {
        // Flatten onto x = 0.5, y = 0.5 or z = 0.5 exactly.
        auto flat = [&](Tri t) {
            for (Vector3D* p : {&t.a, &t.b, &t.c})
                (plane == 0 ? p->x : plane == 1 ? p->y : p->z) = 0.5f;
            return t;
        };
        for (int i = 0; i < 3000; ++i) {
            const Tri v = flat(randomSoup(rng, 1, 1.0f, 1.0f)[0]);
            const Tri u = flat(randomSoup(rng, 1, 1.0f, 1.0f)[0]);
            const bool stable = stableUnder(
                [&](float s) {
                    return CGAL::do_intersect(cg(flat(perturbed(jitter, v, s))), cg(flat(perturbed(jitter, u, s))));
                },
                1e-4f);
            if (!stable)
                continue;
            ++compared;
            const bool exact = CGAL::do_intersect(cg(v), cg(u));
            hits += exact;
            ASSERT_EQ(triTri(v, u) == 1, exact) << "plane " << plane << " pair " << i;
        }
    }
    EXPECT_GT(compared, 8000);
    EXPECT_GT(hits, compared / 10);
}

TEST(HitcheckContactPoint, WorkedCases)
{
    const Triangle t1({0, 0, 0}, {4, 0, 0}, {0, 4, 0});
    struct Case
    {
        Triangle t2;
        Vector3D expected;
    } cases[] = {
        {Triangle({1, 1, -1}, {1, 1, 1}, {9, 9, 1}), {1, 1, 0}},
        {Triangle({1, 1, -1}, {9, 9, 1}, {1, 1, 1}), {1, 1, 0}}, // first crossing outside, second inside
        {Triangle({2, -5, -1}, {2, 5, -1}, {2, 0, 3}), {2, 2, 0}}, // found in the second pass
        {Triangle({0, 0, 1}, {1, 0, 2}, {0, 1, 3}), {0, 0, 0}},   // wholly above: the origin
        {Triangle({1, 1, 0}, {2, 1, 0}, {1, 2, 0}), {0, 0, 0}},   // coplanar: the origin
    };
    for (const Case& c : cases) {
        const Vector3D p = HITCHECK::my_tri_tri_intersect(t1, c.t2);
        EXPECT_NEAR(p.x, c.expected.x, 1e-5);
        EXPECT_NEAR(p.y, c.expected.y, 1e-5);
        EXPECT_NEAR(p.z, c.expected.z, 1e-5);
    }
}

// For robustly intersecting random pairs, the contact point lies on both.
TEST(HitcheckContactPoint, LiesOnBothTrianglesOfRandomIntersectingPairs)
{
    Rng rng(15);
    Rng jitter(16);
    int checked = 0;
    for (int i = 0; i < 20000 && checked < 2000; ++i) {
        const Tri v = randomSoup(rng, 1, 0.3f, 1.0f)[0];
        const Tri u = randomSoup(rng, 1, 0.3f, 1.0f)[0];
        auto decide = [&](float s) {
            return CGAL::do_intersect(cg(perturbed(jitter, v, s)), cg(perturbed(jitter, u, s)));
        };
        if (!decide(0.0f) || !stableUnder(decide, 1e-3f))
            continue;
        ++checked;
        const Vector3D p = HITCHECK::my_tri_tri_intersect(Triangle(v.a, v.b, v.c), Triangle(u.a, u.b, u.c));
        ASSERT_LT(CGAL::squared_distance(cg(p), cg(v)), 1e-8) << i;
        ASSERT_LT(CGAL::squared_distance(cg(p), cg(u)), 1e-8) << i;
    }
    EXPECT_EQ(checked, 2000);
}

TEST(HitcheckSegmentTriangle, WorkedCases)
{
    const Triangle t({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
    Vector3D p;
    float at = -1;
    // Down through the face: t in units of d.
    ASSERT_TRUE(t.intersect({0.25f, 0.25f, 1}, {0, 0, -2}, p, at, 1.0f));
    EXPECT_FLOAT_EQ(at, 0.5f);
    EXPECT_FLOAT_EQ(p.z, 0.0f);
    // Too short.
    EXPECT_FALSE(t.intersect({0.25f, 0.25f, 1}, {0, 0, -2}, p, at, 0.4f));
    // Pointing away.
    EXPECT_FALSE(t.intersect({0.25f, 0.25f, 1}, {0, 0, 1}, p, at, 10.0f));
    // In the triangle's plane: never a hit.
    EXPECT_FALSE(t.intersect({-1, 0.25f, 0}, {1, 0, 0}, p, at, 10.0f));
    // Starting exactly on the triangle (t = 0): no hit.
    EXPECT_FALSE(t.intersect({0.25f, 0.25f, 0}, {0, 0, -1}, p, at, 10.0f));
    // Ending exactly on it (t = length): a hit.
    EXPECT_TRUE(t.intersect({0.25f, 0.25f, 1}, {0, 0, -1}, p, at, 1.0f));
    // Through an edge: edges count as inside.
    EXPECT_TRUE(t.intersect({0.5f, 0.5f, 1}, {0, 0, -1}, p, at, 2.0f));
    // A zero-area triangle never reports a hit.
    const Triangle flat({0, 0, 0}, {1, 0, 0}, {2, 0, 0});
    EXPECT_FALSE(flat.intersect({0.5f, 0, 1}, {0, 0, -1}, p, at, 2.0f));
}

TEST(HitcheckSegmentTriangle, AgreesWithCgalOnRandomSegments)
{
    Rng rng(17);
    Rng jitter(18);
    int compared = 0, hits = 0;
    for (int i = 0; i < 20000; ++i) {
        const Tri tri = randomSoup(rng, 1, 0.5f, 1.0f)[0];
        // Aimed near the triangle, of lengths around the distance.
        const Vector3D o = rng.point(-1.5f, 1.5f);
        const Vector3D target = (tri.a + tri.b + tri.c) * (1.0f / 3.0f) + rng.point(-0.5f, 0.5f);
        const Vector3D d = (target - o) * rng.uniform(0.2f, 2.0f);
        const float length = rng.uniform(0.3f, 3.0f);
        auto decide = [&](float s) {
            const Tri t = perturbed(jitter, tri, s);
            const P3 from = cg(o);
            const P3 to(double(o.x) + double(d.x) * length, double(o.y) + double(d.y) * length,
                        double(o.z) + double(d.z) * length);
            return CGAL::do_intersect(K::Segment_3(from, to), cg(t));
        };
        if (!stableUnder(decide, 1e-4f))
            continue;
        ++compared;
        const bool exact = decide(0.0f);
        hits += exact;
        Vector3D p;
        float at = -1;
        const bool ours = Triangle(tri.a, tri.b, tri.c).intersect(o, d, p, at, length);
        ASSERT_EQ(ours, exact) << i;
        if (ours) {
            EXPECT_GT(at, 0.0f);
            EXPECT_LE(at, length);
            EXPECT_LT(CGAL::squared_distance(cg(p), cg(tri)), 1e-9);
            const Vector3D onLine = o + d * at;
            EXPECT_NEAR(onLine.x, p.x, 1e-5);
        }
    }
    EXPECT_GT(compared, 19000);
    EXPECT_GT(hits, compared / 8);
}

TEST(HitcheckSphereTriangle, WorkedCases)
{
    const Triangle t({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
    Vector3D p;
    // Centre over the face at exactly the radius: a hit at the foot.
    ASSERT_TRUE(t.intersect({0.25f, 0.25f, 0.5f}, 0.5f, p));
    EXPECT_FLOAT_EQ(p.x, 0.25f);
    EXPECT_FLOAT_EQ(p.y, 0.25f);
    EXPECT_FLOAT_EQ(p.z, 0.0f);
    EXPECT_FALSE(t.intersect({0.25f, 0.25f, 0.5f}, 0.49f, p));
    // Touching only an edge, or a vertex, at exactly the radius: no hit.
    EXPECT_FALSE(t.intersect({0.5f, -0.5f, 0}, 0.5f, p));
    EXPECT_FALSE(t.intersect({-0.375f, -0.5f, 0}, 0.625f, p));
    // Reaching over an edge: a hit at the nearest point of the edge.
    ASSERT_TRUE(t.intersect({0.5f, -0.3f, 0.1f}, 0.5f, p));
    EXPECT_FLOAT_EQ(p.x, 0.5f);
    EXPECT_FLOAT_EQ(p.y, 0.0f);
    // A zero-area triangle can still be hit through an edge.
    const Triangle flat({0, 0, 0}, {1, 0, 0}, {2, 0, 0});
    EXPECT_TRUE(flat.intersect({0.5f, 0.1f, 0}, 0.2f, p));
}

TEST(HitcheckSphereTriangle, AgreesWithExactDistanceOnRandomSpheres)
{
    Rng rng(19);
    int compared = 0, hits = 0;
    for (int i = 0; i < 20000; ++i) {
        const Tri tri = randomSoup(rng, 1, 0.5f, 1.0f)[0];
        const Vector3D c = rng.point(-1.5f, 1.5f);
        const float r = rng.uniform(0.01f, 1.0f);
        const double d2 = CGAL::squared_distance(cg(c), cg(tri));
        if (std::fabs(d2 - double(r) * r) < 1e-4 * double(r) * r)
            continue; // too close to the boundary for single precision
        ++compared;
        const bool exact = d2 < double(r) * r;
        hits += exact;
        Vector3D p;
        const bool ours = Triangle(tri.a, tri.b, tri.c).intersect(c, r, p);
        ASSERT_EQ(ours, exact) << i;
        if (ours) {
            EXPECT_LT(CGAL::squared_distance(cg(p), cg(tri)), 1e-9);
            EXPECT_LE(CGAL::squared_distance(cg(p), cg(c)), double(r) * r * 1.0001);
        }
    }
    EXPECT_GT(compared, 19000);
    EXPECT_GT(hits, compared / 10);
}

// An edge almost along the second projection axis (u1 tiny, not zero): the
// inside test must not divide rounding noise by it.
TEST(HitcheckPointInTriangle, EdgeAlmostAlongAProjectionAxis)
{
    const Tri tri{{1.15185e-08f, -0.965926f, 0.258819f},
                  {1.19249e-08f, -1.0f, -4.37114e-08f},
                  {0.362322f, -0.874721f, 0.253692f}};
    const Triangle t(tri.a, tri.b, tri.c);
    const Vector3D centre(0.139075f, -0.855062f, 0.888428f);
    Vector3D p;
    ASSERT_GT(CGAL::squared_distance(cg(centre), cg(tri)), 0.3);
    EXPECT_FALSE(t.intersect(centre, 0.0712421f, p));
    // A segment through the plane far outside the triangle.
    const Vector3D n = HITCHECK::unitLength(HITCHECK::cross(tri.b - tri.a, tri.c - tri.a));
    float at;
    EXPECT_FALSE(t.intersect(centre + n * 0.5f, n * -1.0f, p, at, 1.0f));
    // Points inside are still found.
    const Vector3D inside = (tri.a + tri.b + tri.c) * (1.0f / 3.0f);
    EXPECT_TRUE(t.intersect(inside, 0.01f, p));
    EXPECT_TRUE(t.intersect(inside + n * 0.5f, n * -1.0f, p, at, 1.0f));
}

TEST(HitcheckSphereRay, WorkedCases)
{
    float centre[3] = {0, 0, 10}, origin[3] = {0, 0, 0}, point[3] = {7, 7, 7};
    float up[3] = {0, 0, 1}, upLong[3] = {0, 0, 5}, down[3] = {0, 0, -1};
    ASSERT_TRUE(SphereRayCollision(centre, 2, origin, up, point));
    EXPECT_FLOAT_EQ(point[2], 8.0f);
    ASSERT_TRUE(SphereRayCollision(centre, 2, origin, upLong, point));
    EXPECT_FLOAT_EQ(point[2], 8.0f);
    // The whole line counts: a sphere behind the origin is met behind it.
    ASSERT_TRUE(SphereRayCollision(centre, 2, origin, down, point));
    EXPECT_FLOAT_EQ(point[2], 12.0f);
    // Missing line: the point is left alone.
    float aside[3] = {0, 3, 0};
    point[0] = point[1] = point[2] = 7;
    EXPECT_FALSE(SphereRayCollision(centre, 2, aside, up, point));
    EXPECT_EQ(point[0], 7.0f);
    // Tangent line: a hit.
    float tangent[3] = {0, 2, 0};
    ASSERT_TRUE(SphereRayCollision(centre, 2, tangent, up, point));
    EXPECT_FLOAT_EQ(point[2], 10.0f);
    // A zero direction defines no line.
    float none[3] = {0, 0, 0};
    EXPECT_FALSE(SphereRayCollision(centre, 2, origin, none, point));
}

TEST(HitcheckSphereSphere, OverlapButNotTouching)
{
    float c1[3] = {0, 0, 0}, c2[3] = {1.5f, 0, 0}, c3[3] = {2, 0, 0}, p[3] = {9, 9, 9};
    ASSERT_TRUE(SphereSphereCollision(c1, 1, c2, 1, p));
    // The middle of the common stretch [0.5, 1] of the centre line.
    EXPECT_FLOAT_EQ(p[0], 0.75f);
    EXPECT_FLOAT_EQ(p[1], 0.0f);
    p[0] = 9;
    EXPECT_FALSE(SphereSphereCollision(c1, 1, c3, 1, p));
    EXPECT_EQ(p[0], 9.0f);
    // One inside the other, and concentric: the point lies in both.
    float inner[3] = {0.5f, 0, 0};
    ASSERT_TRUE(SphereSphereCollision(c1, 3, inner, 1, p));
    EXPECT_LE(std::fabs(p[0] - 0.5f), 1.0f);
    ASSERT_TRUE(SphereSphereCollision(c1, 3, c1, 1, p));
    EXPECT_EQ(p[0], 0.0f);
}

TEST(HitcheckTriTriIntersect, PlaneToleranceFollowsTheModelsSize)
{
    // A triangle whose vertex ends on the other's plane, outside it. At any
    // scale the pair is apart, in either order; an absolute tolerance took
    // every small pair for coplanar and found a touch.
    const Tri v{{1, 1, 1}, {-127, 1, 1}, {1, 0, 0}};
    const Tri u{{20, 1, 0}, {0, 5, 0}, {5, 74, 0}};
    ASSERT_FALSE(CGAL::do_intersect(cg(v), cg(u)));
    // And one that does touch: u moved so that the vertex lies inside it.
    const Tri w{{-20, -1, 0}, {10, -1, 0}, {1, 30, 0}};
    ASSERT_TRUE(CGAL::do_intersect(cg(v), cg(w)));
    // (Beyond about 2^-30 and 2^30 the products of single-precision
    // coordinates leave the normal range; that is not what is shown here.)
    for (const float scale : {0x1p-19f, 1e-3f, 1.0f, 1e3f, 0x1p19f}) {
        auto scaled = [scale](const Tri& t) { return Tri{t.a * scale, t.b * scale, t.c * scale}; };
        EXPECT_EQ(triTri(scaled(v), scaled(u)), 0) << scale;
        EXPECT_EQ(triTri(scaled(u), scaled(v)), 0) << scale;
        EXPECT_EQ(triTri(scaled(v), scaled(w)), 1) << scale;
        EXPECT_EQ(triTri(scaled(w), scaled(v)), 1) << scale;
    }
}

namespace {

Tri times(const Tri& t, float s)
{
    return {t.a * s, t.b * s, t.c * s};
}

} // namespace

// The plane tolerance follows the triangles' size: a gap that is tiny for
// unit triangles is wide for triangles 2^-12 across, and CGAL agrees.
TEST(HitcheckTriTriIntersect, ToleranceIsRelativeToTheTriangles)
{
    const Tri unit{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const float s = std::ldexp(1.0f, -12);
    const Tri small = times(unit, s);
    // Parallel, 1e-7 apart: a quarter of a per cent of the small one's size.
    const Tri above{{0, 0, 1e-7f}, {s, 0, 1e-7f}, {0, s, 1e-7f}};
    EXPECT_EQ(triTri(small, above), 0);
    EXPECT_EQ(triTri(above, small), 0);
    EXPECT_FALSE(CGAL::do_intersect(cg(small), cg(above)));
    // Crossing the plane 1e-7 below it, beside the triangle.
    const Tri beside{{0.6f * s, 0.6f * s, -1e-7f}, {0.9f * s, 0.6f * s, 1e-7f}, {0.6f * s, 0.9f * s, 1e-7f}};
    EXPECT_EQ(triTri(small, beside), 0);
    EXPECT_FALSE(CGAL::do_intersect(cg(small), cg(beside)));
    // The same gap at unit size is within the tolerance.
    EXPECT_EQ(triTri(unit, {{0, 0, 1e-7f}, {1, 0, 1e-7f}, {0, 1, 1e-7f}}), 1);
}

// An exact power-of-two rescale of both triangles keeps every answer, from
// 2^-100 to 2^100, on touching, coplanar, near and random pairs.
TEST(HitcheckTriTriIntersect, SameAnswerAtEveryPowerOfTwoScale)
{
    Rng rng(21);
    std::vector<std::pair<Tri, Tri>> pairs;
    const Tri unit{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    pairs.push_back({unit, {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}});           // shared edge
    pairs.push_back({unit, {{1, 0, 0}, {2, -1, 0}, {2, 1, 0}}});          // coplanar, one vertex
    pairs.push_back({unit, {{0.25f, 0.25f, 0}, {0.3f, 0.2f, 1}, {0.2f, 0.3f, 1}}}); // vertex on the face
    pairs.push_back({unit, {{0, 0, 1e-7f}, {1, 0, 1e-7f}, {0, 1, 1e-7f}}}); // within the tolerance
    pairs.push_back({unit, {{0, 0, 1e-5f}, {1, 0, 1e-5f}, {0, 1, 1e-5f}}}); // beyond it
    for (int i = 0; i < 3000; ++i) {
        const float size = rng.uniform(0.01f, 2.0f);
        Tri v = randomSoup(rng, 1, 0.5f, size)[0];
        Tri u = randomSoup(rng, 1, 0.5f, size)[0];
        if (i % 3 == 0)
            u.a = v.b; // touching at a vertex or more
        if (i % 5 == 0) {
            // Nearly coplanar: u in the plane z = v.a.z, v lifted slightly.
            for (Vector3D* p : {&u.a, &u.b, &u.c, &v.a, &v.b, &v.c})
                p->z = 0.25f;
            v.c.z += rng.uniform(-1e-5f, 1e-5f) * size;
        }
        pairs.push_back({v, u});
    }
    int hits = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const int base = triTri(pairs[i].first, pairs[i].second);
        hits += base;
        for (int e = -100; e <= 100; e += 5) {
            const float s = std::ldexp(1.0f, e);
            ASSERT_EQ(triTri(times(pairs[i].first, s), times(pairs[i].second, s)), base)
                << "pair " << i << " at 2^" << e;
        }
    }
    EXPECT_GT(hits, static_cast<int>(pairs.size()) / 10);
    EXPECT_LT(hits, static_cast<int>(pairs.size()) * 9 / 10);
}

// An edge of each triangle crosses an edge of the other at one point: the two
// intervals on the planes' line share an end exactly. Moving both triangles
// by the same whole-number offset keeps the touch exact, so every placement
// and either order must report it; the division in the interval ends once
// rounded the touch away at some offsets and not at others.
TEST(HitcheckTriTriIntersect, ExactEdgeTouchAtEveryTranslation)
{
    const Tri v{{0, 0, 0}, {10, 0, 47}, {0, 10, 0}};
    const Tri u{{0, 0, 20}, {-1, -1, 9}, {5, 0, 10}};
    ASSERT_TRUE(CGAL::do_intersect(cg(v), cg(u)));
    const Vector3D offsets[] = {{0, 0, 0},   {0, 0, -10},    {0, 0, 10},       {-10, 0, 0},
                                {3, -7, 5},  {0, -20, -128}, {100, 200, -300}, {-4096, 1024, 65536}};
    for (const Vector3D& o : offsets) {
        const Tri mv{v.a + o, v.b + o, v.c + o};
        const Tri mu{u.a + o, u.b + o, u.c + o};
        ASSERT_TRUE(CGAL::do_intersect(cg(mv), cg(mu)));
        EXPECT_EQ(triTri(mv, mu), 1) << o.x << " " << o.y << " " << o.z;
        EXPECT_EQ(triTri(mu, mv), 1) << o.x << " " << o.y << " " << o.z << " (swapped)";
    }
}

// ---- Near-parallel and degenerate pairs against CGAL's exact answer ---------

namespace {

using EK = CGAL::Exact_predicates_exact_constructions_kernel;

// What a triangle is exactly: a triangle, or the segment between its two
// extreme vertices, or a point (CGAL's triangle predicates want a proper
// triangle).
struct ExactShape
{
    std::vector<EK::Point_3> points; // 3, 2 or 1
};

ExactShape exactShape(const Tri& t, const EK::Vector_3& shift = EK::Vector_3(0, 0, 0))
{
    const EK::Point_3 a = EK::Point_3(t.a.x, t.a.y, t.a.z) + shift, b = EK::Point_3(t.b.x, t.b.y, t.b.z) + shift,
                      c = EK::Point_3(t.c.x, t.c.y, t.c.z) + shift;
    if (!CGAL::collinear(a, b, c))
        return {{a, b, c}};
    if (a == b && b == c)
        return {{a}};
    EK::Point_3 lo = a, hi = a;
    for (const EK::Point_3& p : {b, c}) {
        if (p < lo)
            lo = p;
        if (hi < p)
            hi = p;
    }
    return {{lo, hi}};
}

bool exactMeet(const ExactShape& s, const ExactShape& t)
{
    if (s.points.size() < t.points.size())
        return exactMeet(t, s);
    const auto& p = s.points;
    const auto& q = t.points;
    if (p.size() == 3) {
        const EK::Triangle_3 tri(p[0], p[1], p[2]);
        if (q.size() == 3)
            return CGAL::do_intersect(tri, EK::Triangle_3(q[0], q[1], q[2]));
        if (q.size() == 2)
            return CGAL::do_intersect(tri, EK::Segment_3(q[0], q[1]));
        return tri.has_on(q[0]);
    }
    if (p.size() == 2) {
        const EK::Segment_3 seg(p[0], p[1]);
        return q.size() == 2 ? CGAL::do_intersect(seg, EK::Segment_3(q[0], q[1])) : seg.has_on(q[0]);
    }
    return p[0] == q[0];
}

// The exact distance of two shapes that do not meet: attained between an
// edge of each, or a vertex of one and the other's face.
double exactDistance(const ExactShape& s, const ExactShape& t)
{
    if (exactMeet(s, t))
        return 0.0;
    auto edges = [](const ExactShape& x) {
        std::vector<EK::Segment_3> out;
        for (std::size_t i = 0; i < x.points.size(); ++i)
            out.emplace_back(x.points[i], x.points[(i + 1) % x.points.size()]);
        return out;
    };
    EK::FT best = -1;
    auto take = [&](const EK::FT& d) {
        if (best < 0 || d < best)
            best = d;
    };
    for (const EK::Segment_3& e : edges(s))
        for (const EK::Segment_3& f : edges(t))
            take(CGAL::squared_distance(e, f));
    for (int way = 0; way < 2; ++way) {
        const ExactShape& face = way == 0 ? s : t;
        const ExactShape& other = way == 0 ? t : s;
        if (face.points.size() == 3)
            for (const EK::Point_3& p : other.points)
                take(CGAL::squared_distance(p, EK::Triangle_3(face.points[0], face.points[1], face.points[2])));
    }
    return std::sqrt(CGAL::to_double(best));
}

double exactDistance(const Tri& v, const Tri& u)
{
    return exactDistance(exactShape(v), exactShape(u));
}

double exactDistance(const Vector3D& p, const Tri& t)
{
    return exactDistance(exactShape({p, p, p}), exactShape(t));
}

// Twice the area: |(b - a) x (c - a)|.
double twiceArea(const Tri& t)
{
    const EK::Vector_3 n = CGAL::cross_product(EK::Point_3(t.b.x, t.b.y, t.b.z) - EK::Point_3(t.a.x, t.a.y, t.a.z),
                                               EK::Point_3(t.c.x, t.c.y, t.c.z) - EK::Point_3(t.a.x, t.a.y, t.a.z));
    return std::sqrt(CGAL::to_double(n.squared_length()));
}

// The tolerance of the triangle test: points within 1e-6 sqrt(2 area) of a
// triangle's plane count as in it; the larger triangle's.
double planeTolerance(const Tri& v, const Tri& u)
{
    return 1e-6 * std::sqrt(std::max(twiceArea(v), twiceArea(u)));
}

// What a pair is, as its exact geometry shows.
enum class Truth {
    Apart,    // apart by more than 10 times the tolerance
    Crossing, // still meeting when one is moved 10 times the tolerance along any axis
    Touch,    // meeting, but not when so moved: touching, coplanar, or crossing by less
    Near,     // apart by at most 10 times the tolerance
};
const char* const TruthNames[] = {"apart", "crossing", "touch", "near"};

Truth truthOf(const Tri& v, const Tri& u)
{
    const double tol = planeTolerance(v, u);
    const ExactShape sv = exactShape(v);
    if (!exactMeet(sv, exactShape(u)))
        return exactDistance(v, u) > 10.0 * tol ? Truth::Apart : Truth::Near;
    const double move = 10.0 * tol;
    bool robust = move > 0.0;
    for (int k = 0; k < 6 && robust; ++k) {
        const double d = k % 2 ? -move : move;
        const EK::Vector_3 shift(k / 2 == 0 ? d : 0.0, k / 2 == 1 ? d : 0.0, k / 2 == 2 ? d : 0.0);
        robust = exactMeet(sv, exactShape(u, shift));
    }
    return robust ? Truth::Crossing : Truth::Touch;
}

struct Config
{
    const char* name;
    Tri v, u;
    Truth truth; // what the exact geometry says (checked), Near where a touch is within tolerance
};

} // namespace

// Pairs where one triangle is a segment or a point, or only touches the
// other's plane, or lies nearly parallel to it, at three exact power-of-two
// scales and in both orders. Apart and crossing pairs, and the exact touches
// of the table, get CGAL's exact answer; a near pair (within 10 times the
// tolerance of touching) may get either, but every contact lies within the
// tolerance, and a contact point found lies on both triangles.
TEST(HitcheckTriTriIntersect, NearParallelAndDegeneratePairsAgainstTheExactAnswer)
{
    const Tri unit{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const Tri diagonal{{0, 0, 0}, {1, 1, 0}, {0, 0, 0}}; // a segment
    const Config configs[] = {
        // Faces of CAD solids.
        {"segment of a solid 0.0129 beside a face",
         {{22.5000744f, 3.27282524f, -3.38834882f}, {31.864275f, 3.44412518f, -2.62199879f},
          {22.5000744f, 3.27282524f, -3.38834882f}},
         {{22.5f, 2.82842994f, -3.83740997f}, {22.5f, 3.40811992f, -3.22714996f},
          {21.9202995f, 2.82842994f, -3.05218005f}},
         Truth::Apart},
        {"nearly parallel faces of solids, edges within tolerance of the planes, 7.4e-5 apart",
         {{21.4393997f, 10.8253002f, 6.25f}, {11.8162003f, 11.8881998f, 3.86271f},
          {21.5615005f, 11.2938004f, 5.19779015f}},
         {{31.3068752f, 11.8881998f, 3.86271f}, {21.6836758f, 10.8253002f, 6.25f},
          {21.5615749f, 11.2938004f, 5.19779015f}},
         Truth::Apart},
        {"faces of solids, vertices within tolerance of the planes, 1.31 apart",
         {{81.6496964f, 0, 28.8675003f}, {69.5533981f, 15.7135f, 11.7608004f}, {61.2372017f, 35.3553009f, 0}},
         {{81.6496964f, 35.3553009f, 28.8675003f}, {82.4057007f, 0, 29.9366703f},
          {82.4057007f, 15.7135f, 29.9366703f}},
         Truth::Apart},
        // Nearly parallel, a vertex or an edge within tolerance of the plane.
        {"vertex within tolerance above the face", unit, {{0.25f, 0.25f, 4e-7f}, {0.3f, 0.2f, 1}, {0.2f, 0.3f, 1}},
         Truth::Near},
        {"nearly parallel, vertex within tolerance of the plane, beside the face", unit,
         {{0.6f, 0.6f, 4e-7f}, {3, 0.6f, 5e-6f}, {0.6f, 3, 5e-6f}}, Truth::Apart},
        {"nearly parallel, edge within tolerance of the plane, beside the face", unit,
         {{0.6f, 0.6f, 4e-7f}, {3, 0.6f, 4e-7f}, {0.6f, 3, 5e-6f}}, Truth::Apart},
        {"nearly parallel and crossing the plane, a vertex within tolerance of it beside the face",
         {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}}, {{5.9f, 4.5f, 0.9e-5f}, {8, 20, 3e-5f}, {2, 20, -3e-5f}}, Truth::Apart},
        {"small steep triangle within the tolerance of a large one's plane, off it",
         {{0.25f, 3, 0}, {0.250002f, 3.0000018f, 0}, {0.25000003f, 2.9999998f, 1.9e-6f}},
         {{-10, 0, 0}, {10, 0, 0}, {0, 1, 0}}, Truth::Apart},
        {"nearly parallel, crossing the face", unit, {{0.2f, 0.2f, -1e-3f}, {0.8f, 0.1f, 1e-3f}, {0.1f, 0.7f, 1e-3f}},
         Truth::Crossing},
        {"parallel within tolerance, overlapping", unit, {{0.2f, 0.2f, 5e-7f}, {2, 0.2f, 5e-7f}, {0.2f, 2, 5e-7f}},
         Truth::Near},
        {"parallel 1e-3 apart, overlapping", unit, {{0.2f, 0.2f, 1e-3f}, {2, 0.2f, 1e-3f}, {0.2f, 2, 1e-3f}},
         Truth::Apart},
        // Exact touches, and the same just apart.
        {"vertex on the face", unit, {{0.25f, 0.25f, 0}, {0.3f, 0.2f, 1}, {0.2f, 0.3f, 1}}, Truth::Touch},
        {"vertex 1e-3 above the face", unit, {{0.25f, 0.25f, 1e-3f}, {0.3f, 0.2f, 1}, {0.2f, 0.3f, 1}}, Truth::Apart},
        {"vertex on an edge", unit, {{0.5f, 0, 0}, {0.5f, -1, 1}, {0.6f, -1, 0.5f}}, Truth::Touch},
        {"vertex 1e-3 beyond an edge", unit, {{0.5f, -1e-3f, 0}, {0.5f, -1, 1}, {0.6f, -1, 0.5f}}, Truth::Apart},
        {"vertex on a vertex", unit, {{1, 0, 0}, {2, 1, 1}, {2, -1, 1}}, Truth::Touch},
        {"second vertex on the face, the others above", {{0, 0, 0}, {4, 0, 0}, {0, 4, 0}},
         {{1, 1, 1}, {1.5f, 1.5f, 0}, {0.2f, 0.5f, 2}}, Truth::Touch},
        {"edge on the face", unit, {{0.2f, 0.2f, 0}, {0.6f, 0.2f, 0}, {0.4f, 0.3f, 1}}, Truth::Touch},
        {"edge across an edge, in the plane", unit, {{0.5f, -0.5f, 0}, {0.5f, 0.5f, 0}, {0.5f, 0, 1}}, Truth::Touch},
        {"edge along an edge", unit, {{0.25f, 0, 0}, {2, 0, 0}, {1, -1, 1}}, Truth::Touch},
        {"shared edge at an angle", unit, {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, Truth::Touch},
        // Coplanar.
        {"coplanar, overlapping", unit, {{0.2f, 0.2f, 0}, {2, 0.2f, 0}, {0.2f, 2, 0}}, Truth::Touch},
        {"coplanar, one shared vertex", unit, {{1, 0, 0}, {2, -1, 0}, {2, 1, 0}}, Truth::Touch},
        {"coplanar, 0.014 apart", unit, {{0.51f, 0.51f, 0}, {2, 0.51f, 0}, {0.51f, 2, 0}}, Truth::Apart},
        // Segments: two equal corners, or three on one line.
        {"segment through the face", unit, {{0.2f, 0.2f, -1}, {0.2f, 0.2f, 1}, {0.2f, 0.2f, -1}}, Truth::Crossing},
        {"three corners on a line through the face", unit, {{0.2f, 0.2f, -1}, {0.2f, 0.2f, 0.5f}, {0.2f, 0.2f, 1}},
         Truth::Crossing},
        {"segment ending on the face", unit, {{0.25f, 0.25f, 0}, {0.25f, 0.25f, 1}, {0.25f, 0.25f, 0}},
         Truth::Touch},
        {"segment ending on an edge", unit, {{0.5f, 0, 0}, {0.5f, -1, 1}, {0.5f, 0, 0}}, Truth::Touch},
        {"segment ending within tolerance above the face", unit,
         {{0.25f, 0.25f, 5e-7f}, {0.25f, 0.25f, 1}, {0.25f, 0.25f, 5e-7f}}, Truth::Near},
        {"segment in the plane across the face", unit, {{-1, 0.25f, 0}, {2, 0.25f, 0}, {-1, 0.25f, 0}},
         Truth::Touch},
        {"segment in the plane beside the face", unit, {{-1, 1.25f, 0}, {2, 1.25f, 0}, {-1, 1.25f, 0}},
         Truth::Apart},
        {"segment 1e-3 above the face, parallel to it", unit,
         {{0.1f, 0.25f, 1e-3f}, {0.6f, 0.25f, 1e-3f}, {0.1f, 0.25f, 1e-3f}}, Truth::Apart},
        {"point on the face", unit, {{0.25f, 0.25f, 0}, {0.25f, 0.25f, 0}, {0.25f, 0.25f, 0}}, Truth::Touch},
        {"point on a vertex", unit, {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}}, Truth::Touch},
        {"point 1e-3 above the face", unit, {{0.25f, 0.25f, 1e-3f}, {0.25f, 0.25f, 1e-3f}, {0.25f, 0.25f, 1e-3f}},
         Truth::Apart},
        {"two segments crossing", diagonal, {{1, 0, 0}, {0, 1, 0}, {1, 0, 0}}, Truth::Touch},
        {"two skew segments 0.01 apart", diagonal, {{1, 0, 0.01f}, {0, 1, 0.01f}, {1, 0, 0.01f}}, Truth::Apart},
        {"point on a segment", diagonal, {{0.5f, 0.5f, 0}, {0.5f, 0.5f, 0}, {0.5f, 0.5f, 0}}, Truth::Touch},
        {"point beside a segment", diagonal, {{0.5f, 0.5f, 0.01f}, {0.5f, 0.5f, 0.01f}, {0.5f, 0.5f, 0.01f}},
         Truth::Apart},
    };
    for (const Config& c : configs) {
        for (const int e : {-10, 0, 10}) {
            const float s = std::ldexp(1.0f, e);
            const Tri v = times(c.v, s), u = times(c.u, s);
            // The table says what the pair is; check that it is so.
            ASSERT_STREQ(TruthNames[static_cast<int>(truthOf(v, u))], TruthNames[static_cast<int>(c.truth)])
                << c.name << " at 2^" << e;
            const double tol = planeTolerance(v, u);
            for (int way = 0; way < 2; ++way) {
                const Tri& first = way == 0 ? v : u;
                const Tri& second = way == 0 ? u : v;
                const bool contact = triTri(first, second) == 1;
                const std::string where = std::string(c.name) + " at 2^" + std::to_string(e) +
                                          (way == 0 ? "" : ", swapped");
                if (c.truth == Truth::Apart) {
                    EXPECT_FALSE(contact) << where;
                } else if (c.truth != Truth::Near) {
                    EXPECT_TRUE(contact) << where;
                }
                if (!contact)
                    continue;
                EXPECT_LE(exactDistance(first, second), tol) << where << ": the pair does not meet";
                // A contact point, when one is found (not the origin), lies on
                // both, up to its single-precision rounding.
                const Vector3D p = HITCHECK::my_tri_tri_intersect(Triangle(first.a, first.b, first.c),
                                                                  Triangle(second.a, second.b, second.c));
                if (p.x == 0.0f && p.y == 0.0f && p.z == 0.0f)
                    continue;
                const double extent = std::max({std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
                EXPECT_LE(exactDistance(p, first), tol + 1e-6 * extent) << where << ": contact point off the first";
                EXPECT_LE(exactDistance(p, second), tol + 1e-6 * extent) << where << ": contact point off the second";
            }
        }
    }
}

// Random pairs whose second triangle has its corners near the first's plane
// (at heights from 0 to 1000 times the tolerance, either side), or is a
// segment or a point there, or shares a corner: no contact where the exact
// distance is more than 10 times the tolerance, a contact where the pair
// still meets when moved that far, and no contact beyond the tolerance.
TEST(HitcheckTriTriIntersect, AgreesWithTheExactAnswerNearTheOthersPlane)
{
    Rng rng(31);
    int apart = 0, crossing = 0, contacts = 0;
    const float heights[] = {0, 0, 0.3f, -0.3f, 0.9f, -0.9f, 2, -2, 20, -20, 1000, -1000};
    for (int i = 0; i < 3000; ++i) {
        const float scale = std::ldexp(1.0f, 10 * (rng.index(3) - 1));
        const Tri v = randomSoup(rng, 1, 0.0f, 1.0f)[0];
        const Vector3D e1 = v.b - v.a, e2 = v.c - v.a, n = HITCHECK::cross(e1, e2);
        const float length = std::sqrt(HITCHECK::squaredLength(n));
        if (length < 0.05f)
            continue;
        const float tolerance = 1e-6f * std::sqrt(length);
        Tri u;
        for (Vector3D* p : {&u.a, &u.b, &u.c})
            *p = v.a + e1 * rng.uniform(-0.2f, 1.2f) + e2 * rng.uniform(-0.2f, 1.2f) +
                 n * (heights[rng.index(12)] * tolerance / length);
        if (i % 4 == 1) {
            u.c = u.a; // a segment
        } else if (i % 4 == 2) {
            u.b = u.c = u.a; // a point
        } else if (i % 4 == 3 && rng.chance(0.5)) {
            u.a = v.b; // a shared corner
        }
        const Tri sv = times(v, scale), su = times(u, scale);
        const Truth truth = truthOf(sv, su);
        const double tol = planeTolerance(sv, su);
        apart += truth == Truth::Apart;
        crossing += truth == Truth::Crossing;
        for (int way = 0; way < 2; ++way) {
            const bool contact = (way == 0 ? triTri(sv, su) : triTri(su, sv)) == 1;
            contacts += contact;
            if (truth == Truth::Apart) {
                ASSERT_FALSE(contact) << "pair " << i << (way ? " swapped" : "");
            } else if (truth == Truth::Crossing) {
                ASSERT_TRUE(contact) << "pair " << i << (way ? " swapped" : "");
            }
            if (contact) {
                ASSERT_LE(exactDistance(sv, su), tol) << "pair " << i << (way ? " swapped" : "");
            }
        }
    }
    EXPECT_GT(apart, 800);
    EXPECT_GT(crossing, 80);
    EXPECT_GT(contacts, 2000);
}
