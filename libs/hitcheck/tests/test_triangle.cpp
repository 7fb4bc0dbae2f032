// The exact triangle tests, checked on worked cases and against CGAL's exact
// predicates on random input.

#include "test_support.h"

#include <gtest/gtest.h>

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
