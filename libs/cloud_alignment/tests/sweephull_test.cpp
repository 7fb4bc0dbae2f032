// Sweep-hull triangulation: exact-arithmetic properties on random and
// adversarial sets, the documented tie-breaks, degenerate input, and
// agreement with CGAL's Delaunay triangulation where it is unique.
#include "sweephull/csweephull.h"
#include "sweephull/predicates.h"
#include "support/exact.h"
#include "support/point_sets.h"
#include "support/triangulation_checks.h"

#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>

using sweephull::CSweepHull;
using sweephull::INVALID_INDEX;

namespace {

// Tests CSweepHull by building it from flat x, y coordinate lists and reading its public arrays:
// triangle corners, opposite half-edges and the hull ring. Most tests turn the corners into ints
// and pass them to check_triangulation with a clockwise turn expected, while the half-edge helper
// checks the links that the triangle list alone does not show. Others pin degenerate input,
// duplicates, the sort order and hull area on small hand-made sets, or compare the triangles with
// CGAL's. The last test leaves the class aside and compares the sign predicates with exact
// arithmetic.
std::vector<int> triangles_of(const CSweepHull& h) {
    std::vector<int> t;
    for (std::size_t v : h.triangle_vertices)
        t.push_back(static_cast<int>(v));
    return t;
}

// Returns the message of the runtime_error thrown during construction, or "no error" so that a
// missing exception shows up as a text mismatch. Exceptions of other types pass through and fail
// the test.
std::string not_triangulation(const catest::Coords& c) {
    try {
        CSweepHull h(c);
        return "no error";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// Half-edge structure: opposite half-edges pair up and run the other way.
void expect_consistent_half_edges(const CSweepHull& h) {
    // Three consecutive entries form one triangle, and half-edge e runs from V[e] to the next
    // corner of the same triangle. The ASSERT lines return from this helper only, so the calling
    // test carries on after a failure here.
    const auto& V = h.triangle_vertices;
    const auto& O = h.opposite_edges;
    ASSERT_EQ(V.size(), O.size());
    for (std::size_t e = 0; e < O.size(); ++e) {
        // A half-edge on the hull has no partner.
        if (O[e] == INVALID_INDEX)
            continue;
        // This must be fatal, since the next lines use O[e] as an index.
        ASSERT_LT(O[e], O.size());
        EXPECT_EQ(O[O[e]], e);
        // Steps to the next corner and wraps within the triangle: e = 3 gives 4, and e = 5 gives 5
        // - 2 + 0 = 3.
        const std::size_t next_e = e - e % 3 + (e + 1) % 3;
        const std::size_t o = O[e];
        const std::size_t next_o = o - o % 3 + (o + 1) % 3;
        // Both ends are compared crosswise, since the partner has to start where e ends and end
        // where e starts.
        EXPECT_EQ(V[e], V[next_o]);
        EXPECT_EQ(V[next_e], V[o]);
    }
}

} // namespace

TEST(SweepHull, ThreePointsGiveOneClockwiseTriangle) {
    // These points are listed counter-clockwise, so the triangulator has to reorder them to pass
    // the turn check below.
    const catest::Coords c = {0.0, 0.0, 1.0, 0.0, 0.0, 1.0};
    CSweepHull h(c);
    ASSERT_EQ(h.triangle_vertices.size(), 3u);
    const auto& V = h.triangle_vertices;
    EXPECT_LT(catest::exact_ccw(c[2 * V[0]], c[2 * V[0] + 1], c[2 * V[1]], c[2 * V[1] + 1], c[2 * V[2]],
                                c[2 * V[2] + 1]),
              0);
    // With a single triangle all three edges lie on the hull.
    for (std::size_t o : h.opposite_edges)
        EXPECT_EQ(o, INVALID_INDEX);
    EXPECT_EQ(std::set<std::size_t>(V.begin(), V.end()), (std::set<std::size_t>{0, 1, 2}));
    // Twice the signed area of the clockwise hull, by (x(v) - x(u)) (y(v) + y(u)).
    EXPECT_DOUBLE_EQ(h.get_hull_area(), 1.0);
}

TEST(SweepHull, SquareKeepsCocircularDiagonal) {
    // Four co-circular corners: no flip happens, two triangles share a diagonal.
    const catest::Coords c = {0.0, 0.0, 1.0, 0.0, 1.0, 1.0, 0.0, 1.0};
    CSweepHull h(c);
    ASSERT_EQ(h.triangle_vertices.size(), 6u);
    expect_consistent_half_edges(h);
    const auto report = catest::check_triangulation(c, triangles_of(h), true);
    EXPECT_TRUE(report.ok()) << report.text();
    // The shared diagonal is counted once from each side; the other four of the six half-edges are
    // the sides of the square.
    int interior = 0;
    for (std::size_t o : h.opposite_edges)
        interior += o != INVALID_INDEX;
    EXPECT_EQ(interior, 2);
}

TEST(SweepHull, DegenerateInputIsNotATriangulation) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The inexact collinear case has y = 2x for every point. Doubling a double only changes its
    // exponent, so the rounded values are still exactly collinear. In the last case each
    // non-finite point has one finite coordinate, which must not make it count.
    const std::vector<std::pair<const char*, catest::Coords>> cases = {
        {"empty", {}},
        {"one point", {1.0, 2.0}},
        {"two points", {1.0, 2.0, 3.0, 4.0}},
        {"odd trailing value only", {1.0}},
        {"all equal", {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0}},
        {"collinear", {0.0, 0.0, 1.0, 1.0, 2.0, 2.0, 3.0, 3.0, -5.0, -5.0}},
        {"collinear inexact", {0.1, 0.2, 0.3, 0.6, 0.7, 1.4, 1.1, 2.2}},
        {"two finite, rest not", {0.0, 0.0, 1.0, 0.0, nan, 1.0, 2.0, INFINITY}},
    };
    for (const auto& [name, coords] : cases)
        EXPECT_EQ(not_triangulation(coords), "not triangulation") << name;
}

TEST(SweepHull, NonFinitePointsBelongToNoTriangle) {
    catest::Coords c = catest::random_uniform(200, 21);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Indices count coordinates, not points: 10 is the x of point 5, 21 the y of point 10, and 40
    // and 41 are both coordinates of point 20. So one bad coordinate is tried as well as two, and
    // the appended pair puts a bad point at the very end.
    c[10] = nan;
    c[21] = INFINITY;
    c[40] = -INFINITY;
    c[41] = nan;
    c.push_back(nan);
    c.push_back(nan);
    CSweepHull h(c);
    for (std::size_t v : h.triangle_vertices) {
        EXPECT_TRUE(std::isfinite(c[2 * v]) && std::isfinite(c[2 * v + 1])) << v;
    }
    const auto report = catest::check_triangulation(c, triangles_of(h), true);
    EXPECT_TRUE(report.ok()) << report.text();
}

TEST(SweepHull, ExactDuplicatesKeepOneOfEach) {
    const catest::Coords c = catest::with_duplicates(2);
    CSweepHull h(c);
    const auto report = catest::check_triangulation(c, triangles_of(h), true);
    EXPECT_TRUE(report.ok()) << report.text();
    // A passing report already means one vertex per distinct position, so this pins the number of
    // distinct positions in the set at 300.
    EXPECT_EQ(report.used_vertices, 300u);
}

TEST(SweepHull, NearDuplicateBoundIsAbsolute) {
    // Below magnitude 1 a step of 1e-17 is a duplicate; at magnitude 1e3 the
    // neighbouring double (about 1e-13 away) is a point of its own.
    catest::Coords small = {0.0, 0.0, 1.0, 0.0, 0.0, 1.0, 0.25, 0.25, 0.25 + 1e-17, 0.25};
    CSweepHull hs(small);
    // Near 0.25 neighbouring doubles are about 5.6e-17 apart, so 0.25 + 1e-17 rounds to 0.25 and
    // the last two points are equal: 4 of 5 are used. A wrong turn would leave the count at 0 and
    // fail here too.
    EXPECT_EQ(catest::check_triangulation(small, triangles_of(hs), true).used_vertices, 4u);

    // Moves x by a single representable step, the smallest distance two points can have here, and
    // both must become vertices.
    const double x = 1000.25, xn = std::nextafter(x, 2000.0);
    catest::Coords large = {1000.0, 1000.0, 1001.0, 1000.0, 1000.0, 1001.0, x, 1000.25, xn, 1000.25};
    CSweepHull hl(large);
    EXPECT_EQ(catest::check_triangulation(large, triangles_of(hl), true).used_vertices, 5u);
}

TEST(SweepHull, DelaunayPropertiesHoldOnAdversarialSets) {
    for (const auto& set : catest::adversarial_sets()) {
        SCOPED_TRACE(set.name);
        CSweepHull h(set.coords);
        expect_consistent_half_edges(h);
        const auto report = catest::check_triangulation(set.coords, triangles_of(h), true);
        EXPECT_TRUE(report.ok()) << report.text();

        // The hull ring of the triangulator matches the boundary of the triangles.
        std::size_t ring = 0;
        // The ring is linked by point index. The limit on the walk, twice the number of points,
        // lets a ring that never returns to hull_first fail the count below instead of looping
        // forever.
        std::size_t v = h.hull_first;
        do {
            ++ring;
            EXPECT_EQ(h.hull_before[h.hull_after[v]], v);
            v = h.hull_after[v];
        } while (v != h.hull_first && ring <= set.coords.size());
        // The two counts come from separate sources: the ring kept by the triangulator, and the
        // edges without a reverse in its triangle list.
        EXPECT_EQ(ring, report.hull_vertices);
    }
}

TEST(SweepHull, SubnormalCoordinatesTerminateWithAConsistentStructure) {
    // Products of subnormal differences underflow, so the predicates may see a
    // rounded input; the triangulation must still end and stay well formed.
    catest::Coords c = catest::grid(20, 20, 0.1);
    // Replaces zeros by the smallest positive subnormal, a negative subnormal or zero, depending
    // on the coordinate's index, so points that shared an exact zero may now differ by a subnormal
    // amount.
    for (std::size_t i = 0; i < c.size(); ++i)
        if (c[i] == 0.0)
            c[i] = (i % 3 == 0) ? 4.9e-324 : ((i % 3 == 1) ? -1e-320 : 0.0);
    CSweepHull h(c);
    expect_consistent_half_edges(h);
    // The size counts corner indices, so this asks for more than 200 triangles. The exact Delaunay
    // and hull checks are not applied, because rounded predicates need not satisfy them.
    EXPECT_GT(h.triangle_vertices.size(), 600u);
}

TEST(SweepHull, HalfEdgesOnHullMatchRing) {
    const catest::Coords c = catest::random_uniform(500, 99);
    CSweepHull h(c);
    std::size_t v = h.hull_first;
    do {
        // hull_edge is indexed by vertex and must give the half-edge that starts there and has no
        // partner. The range check is fatal because e is used as an index right after it. The walk
        // has no step limit and relies on the ring being closed.
        const std::size_t e = h.hull_edge[v];
        ASSERT_LT(e, h.opposite_edges.size());
        EXPECT_EQ(h.opposite_edges[e], INVALID_INDEX);
        EXPECT_EQ(h.triangle_vertices[e], v);
        v = h.hull_after[v];
    } while (v != h.hull_first);
}

TEST(SweepHull, HullAreaIsTwiceTheSignedAreaOfTheHull) {
    // Corners of a 3 x 2 rectangle plus interior points: clockwise ring, positive sum.
    catest::Coords c = {0.0, 0.0, 3.0, 0.0, 3.0, 2.0, 0.0, 2.0, 1.0, 1.0, 2.0, 0.5, 1.5, 1.5};
    CSweepHull h(c);
    // Going (0,0), (0,2), (3,2), (3,0), only the top side adds to the sum: (3 - 0) * (2 + 2) = 12,
    // twice the area of 6. The vertical sides have no x difference and the bottom one has y = 0.
    EXPECT_DOUBLE_EQ(h.get_hull_area(), 12.0);
}

TEST(SweepHull, SortOrderTieBreaks) {
    // Equal distances: x decides, then y.
    const catest::Coords c = {1.0, 0.0, -1.0, 0.0, 0.0, 1.0, 0.0, -1.0, 0.0, 0.0};
    // Distances are measured from the centre (0, 0), so points 0 to 3 are all at distance 1 and
    // point 4 is at 0.
    sweephull::compare order(c, 0.0, 0.0);
    EXPECT_TRUE(order(4, 0));  // nearer
    EXPECT_TRUE(order(1, 0));  // same distance, smaller x
    EXPECT_FALSE(order(0, 1));
    EXPECT_TRUE(order(3, 2));  // same distance and x, smaller y
    EXPECT_FALSE(order(2, 3));
    // An element must not come before itself, as std::sort requires a strict weak ordering.
    EXPECT_FALSE(order(2, 2));
}

TEST(SweepHull, LinkRejectsEdgesBeyondTheEnd) {
    const catest::Coords c = {0.0, 0.0, 1.0, 0.0, 0.0, 1.0};
    CSweepHull h(c);
    try {
        // One triangle has 3 half-edges, so this passes index 4.
        h.link(h.opposite_edges.size() + 1, INVALID_INDEX);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot link edge");
    }
}

TEST(SweepHull, MatchesCgalOnPointsInGeneralPosition) {
    using K = CGAL::Exact_predicates_inexact_constructions_kernel;
    using Vb = CGAL::Triangulation_vertex_base_with_info_2<int, K>;
    using Tds = CGAL::Triangulation_data_structure_2<Vb>;
    using DT = CGAL::Delaunay_triangulation_2<K, Tds>;

    for (uint32_t seed : {1u, 2u, 3u}) {
        const catest::Coords c = catest::random_uniform(3000, seed, -10.0, 10.0);
        std::vector<std::pair<K::Point_2, int>> pts;
        // The input index travels with each CGAL vertex as its info, so both results can be
        // compared by index whatever order CGAL inserts the points in.
        for (std::size_t i = 0; i < c.size() / 2; ++i)
            pts.push_back({K::Point_2(c[2 * i], c[2 * i + 1]), static_cast<int>(i)});
        DT dt(pts.begin(), pts.end());

        std::set<std::array<int, 3>> expected;
        // Finite faces leave out those joined to CGAL's infinite vertex, which have no counterpart
        // in our list.
        for (auto f = dt.finite_faces_begin(); f != dt.finite_faces_end(); ++f) {
            std::array<int, 3> t = {f->vertex(0)->info(), f->vertex(1)->info(), f->vertex(2)->info()};
            // Sorting removes the starting corner and the turn, which differ between the two:
            // CGAL's faces are counter-clockwise and ours clockwise.
            std::sort(t.begin(), t.end());
            expected.insert(t);
        }

        CSweepHull h(c);
        std::set<std::array<int, 3>> ours;
        for (std::size_t k = 0; k < h.triangle_vertices.size(); k += 3) {
            std::array<int, 3> t = {static_cast<int>(h.triangle_vertices[k]),
                                    static_cast<int>(h.triangle_vertices[k + 1]),
                                    static_cast<int>(h.triangle_vertices[k + 2])};
            std::sort(t.begin(), t.end());
            ours.insert(t);
        }
        // Equality can be demanded because the Delaunay triangulation is unique when no four
        // points are co-circular; on a grid both sides could be right and still differ.
        EXPECT_EQ(ours, expected) << "seed " << seed;
    }
}

// The filtered predicates agree with rational arithmetic, also where the
// rounded determinant cannot decide.
TEST(SweepHullPredicates, AgreeWithExactArithmetic) {
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> ulps(-4, 4);
    // Moves a value by up to four representable steps either way; k = -2 takes two steps down. The
    // targets of 10 and -10 lie beyond every value passed in, as the line points stay within 7 and
    // the circle points within 2.1.
    auto nudge = [&](double v) {
        for (int k = ulps(rng); k != 0; k += k > 0 ? -1 : 1)
            v = std::nextafter(v, k > 0 ? 10.0 : -10.0);
        return v;
    };
    int undecided_orient = 0, undecided_incircle = 0;
    for (int i = 0; i < 20000; ++i) {
        // Nearly collinear: r on the line through p and q, moved by a few ulps.
        const double px = u(rng), py = u(rng), qx = u(rng), qy = u(rng);
        // A factor between -3 and 3 also puts r outside the segment from p to q.
        const double t = u(rng) * 3.0;
        const double rx = nudge(px + t * (qx - px)), ry = nudge(py + t * (qy - py));
        const int expected = catest::exact_orient(px, py, qx, qy, rx, ry);
        // Fatal, so the first mismatch ends the test and prints its iteration instead of thousands
        // of repeats.
        ASSERT_EQ(sweephull::predicates::orient_sign(px, py, qx, qy, rx, ry), expected) << i;
        undecided_orient += expected == 0;

        // Nearly co-circular: four points on a circle, moved by a few ulps.
        const double cx = u(rng), cy = u(rng), r = 0.1 + std::fabs(u(rng));
        double p[8];
        for (int k = 0; k < 4; ++k) {
            // The angles are unordered, so the first three points turn either way and both signs
            // of the in-circle result occur.
            const double a = u(rng) * M_PI;
            p[2 * k] = nudge(cx + r * std::cos(a));
            p[2 * k + 1] = nudge(cy + r * std::sin(a));
        }
        const int e2 = catest::exact_incircle(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
        ASSERT_EQ(sweephull::predicates::incircle_sign(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]), e2) << i;
        undecided_incircle += e2 == 0;
    }
    // Exactly degenerate cases on integer points.
    EXPECT_EQ(sweephull::predicates::orient_sign(0, 0, 1, 1, 3, 3), 0);
    // All four points are on the circle of radius 5 about the origin, as 3 * 3 + 4 * 4 = 25.
    EXPECT_EQ(sweephull::predicates::incircle_sign(5, 0, 0, 5, -5, 0, 3, 4), 0);
    EXPECT_EQ(sweephull::predicates::incircle_sign(5, 0, 0, 5, -5, 0, 0, 0), 1); // counter-clockwise, inside
    // The same circle and inner point as above with two corners swapped: the sign follows the turn
    // of the first three points, so callers must know that turn to read it.
    EXPECT_EQ(sweephull::predicates::incircle_sign(5, 0, -5, 0, 0, 5, 0, 0), -1); // clockwise, inside
    (void)undecided_orient;
    (void)undecided_incircle;
}
