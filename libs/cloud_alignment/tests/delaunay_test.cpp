// Delaunay record: structure, point location and circumcircle search against
// brute force.
#include "cloud_alignment/nn.h"
#include "nn/circle_inline.h"
#include "nn/nn_internal.h"
#include "support/case_files.h"
#include "support/exact.h"
#include "support/point_sets.h"
#include "support/triangulation_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using DelaunayPtr = std::unique_ptr<delaunay, decltype(&delaunay_destroy)>;

std::vector<nn::point> to_points(const catest::Coords& c) {
    std::vector<nn::point> p;
    for (std::size_t i = 0; i < c.size() / 2; ++i)
        p.push_back({c[2 * i], c[2 * i + 1], 0.0});
    return p;
}

DelaunayPtr build(std::vector<nn::point>& p) {
    return DelaunayPtr(delaunay_build_with_sweephull(static_cast<int>(p.size()), p.data()), &delaunay_destroy);
}

// Whether the circumcircle of triangle t holds p (inside or on it), decided
// in rational arithmetic from the triangle's points; a non-finite position
// takes the rounded circle, which holds none.
bool circle_holds(const delaunay* d, int t, const nn::point* p) {
    if (!std::isfinite(p->x) || !std::isfinite(p->y)) {
        nn::point q = *p;
        return circle_contains(&d->circles[t], &q) != 0;
    }
    const int* v = &d->triangles[3 * t];
    const nn::point& a = d->points[v[0]];
    const nn::point& b = d->points[v[1]];
    const nn::point& c = d->points[v[2]];
    return catest::filtered_incircle(a.x, a.y, b.x, b.y, c.x, c.y, p->x, p->y) >= 0;
}

std::set<int> brute_circles(delaunay* d, nn::point* p) {
    std::set<int> s;
    for (int t = 0; t < d->ntriangles; ++t)
        if (circle_holds(d, t, p))
            s.insert(t);
    return s;
}

std::set<int> found_circles(delaunay* d, nn::point* p) {
    int n = -1;
    int* ids = reinterpret_cast<int*>(1);
    delaunay_circles_find(d, p, &n, &ids);
    if (n == 0) {
        EXPECT_EQ(ids, nullptr);
        return {};
    }
    std::set<int> s(ids, ids + n);
    EXPECT_EQ(s.size(), static_cast<std::size_t>(n)) << "a triangle reported twice";
    return s;
}

bool inside_or_on(delaunay* d, int t, const nn::point& p) {
    const int* v = &d->triangles[3 * t];
    for (int k = 0; k < 3; ++k) {
        const nn::point& a = d->points[v[k]];
        const nn::point& b = d->points[v[(k + 1) % 3]];
        // Rounded test where it is clear, exact test near the edge.
        const double det = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
        if (det < -1e-9)
            return false;
        if (det < 1e-9 && catest::exact_ccw(a.x, a.y, b.x, b.y, p.x, p.y) < 0)
            return false;
    }
    return true;
}

// The circle search exactly as documented, with its own seed state (and the
// containment of a position decided exactly): seed from
// the last seed, the walk, the previous result or a scan of every triangle;
// then the flood over shared vertices that tests a triangle when it is popped.
struct ReferenceSearch {
    int last_seed = -1;
    std::vector<int> found;

    std::vector<int> run(delaunay* d, nn::point* p) {
        if (d->ntriangles <= 20) {
            found.clear();
            for (int t = 0; t < d->ntriangles; ++t)
                if (circle_holds(d, t, p))
                    found.push_back(t);
            return found;
        }
        int seed = -1;
        bool exempt = false;
        if (last_seed >= 0 && circle_holds(d, last_seed, p)) {
            seed = last_seed;
        } else {
            last_seed = delaunay_xytoi(d, p, last_seed);
            if (last_seed >= 0) {
                seed = last_seed;
                exempt = true;
            } else {
                for (int t : found)
                    if (circle_holds(d, t, p)) {
                        seed = last_seed = t;
                        break;
                    }
                for (int t = 0; seed < 0 && t < d->ntriangles; ++t)
                    if (circle_holds(d, t, p))
                        seed = last_seed = t;
                if (seed < 0) {
                    found.clear();
                    return found;
                }
            }
        }
        std::vector<int> stack = {seed};
        std::vector<char> flag(static_cast<std::size_t>(d->ntriangles), 0);
        flag[static_cast<std::size_t>(seed)] = 1;
        found.clear();
        bool first = true;
        while (!stack.empty()) {
            const int t = stack.back();
            stack.pop_back();
            const bool contains = (first && exempt) || circle_holds(d, t, p);
            first = false;
            if (!contains)
                continue;
            found.push_back(t);
            for (int k = 0; k < 3; ++k) {
                const int v = d->triangles[3 * t + k];
                for (int j = 0; j < d->point_triangle_counts[v]; ++j) {
                    const int tt = d->point_triangles[v][j];
                    if (!flag[static_cast<std::size_t>(tt)]) {
                        flag[static_cast<std::size_t>(tt)] = 1;
                        stack.push_back(tt);
                    }
                }
            }
        }
        return found;
    }
};

// Query positions over a set's box: short hops, jumps, far outside, data
// points and edge midpoints (on shared edges, on the hull).
std::vector<nn::point> search_queries(const delaunay* d, uint64_t seed) {
    std::mt19937_64 rng(seed);
    const double w = d->xmax - d->xmin, h = d->ymax - d->ymin;
    std::uniform_real_distribution<double> ux(d->xmin - 0.5 * w, d->xmax + 0.5 * w);
    std::uniform_real_distribution<double> uy(d->ymin - 0.5 * h, d->ymax + 0.5 * h);
    std::uniform_real_distribution<double> hop(-0.01, 0.01);
    std::vector<nn::point> q;
    nn::point c = {d->xmin + 0.5 * w, d->ymin + 0.5 * h, 0};
    for (int i = 0; i < 1500; ++i) {
        switch (i % 8) {
        case 0:
            c = {ux(rng), uy(rng), 0};
            break;
        case 3:
            c = {d->xmin + 40.0 * w * (hop(rng) + 0.02), d->ymax + 30.0 * h * (hop(rng) + 0.015), 0};
            break;
        case 5: {
            const int v = static_cast<int>(rng() % static_cast<uint64_t>(d->npoints));
            c = {d->points[v].x, d->points[v].y, 0};
            break;
        }
        case 6: {
            const int t = static_cast<int>(rng() % static_cast<uint64_t>(d->ntriangles));
            const nn::point& a = d->points[d->triangles[3 * t]];
            const nn::point& b = d->points[d->triangles[3 * t + 1]];
            c = {0.5 * (a.x + b.x), 0.5 * (a.y + b.y), 0};
            break;
        }
        default:
            c.x += hop(rng) * w;
            c.y += hop(rng) * h;
        }
        q.push_back(c);
    }
    return q;
}

} // namespace

TEST(Delaunay, ZeroPointsGiveNull) { EXPECT_EQ(delaunay_build_with_sweephull(0, nullptr), nullptr); }

TEST(Delaunay, DegenerateInputThrowsAndLeaksNothing) {
    std::vector<nn::point> line = {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}};
    try {
        build(line);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "not triangulation");
    }
    std::vector<nn::point> none = {{NAN, 0, 0}, {1, NAN, 0}, {INFINITY, 2, 0}};
    EXPECT_THROW(build(none), std::runtime_error);
    EXPECT_THROW(delaunay_build_with_sweephull(-1, line.data()), std::length_error);
}

TEST(Delaunay, StructureOfTheRecord) {
    for (const auto& set : catest::adversarial_sets()) {
        SCOPED_TRACE(set.name);
        std::vector<nn::point> p = to_points(set.coords);
        DelaunayPtr d = build(p);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->npoints, static_cast<int>(p.size()));
        EXPECT_EQ(d->points, p.data());

        // Counter-clockwise Delaunay triangulation.
        std::vector<int> tris(d->triangles, d->triangles + 3 * d->ntriangles);
        const auto report = catest::check_triangulation(set.coords, tris, false);
        EXPECT_TRUE(report.ok()) << report.text();

        for (int t = 0; t < d->ntriangles; ++t) {
            const int* v = &d->triangles[3 * t];
            // Neighbour k shares the edge opposite vertex k.
            for (int k = 0; k < 3; ++k) {
                const int nb = d->neighbors[3 * t + k];
                if (nb < 0)
                    continue;
                const std::set<int> other(d->triangles + 3 * nb, d->triangles + 3 * nb + 3);
                EXPECT_EQ(other.count(v[(k + 1) % 3]) + other.count(v[(k + 2) % 3]), 2u);
                EXPECT_EQ(other.count(v[k]), 0u);
            }
            // The circle passes through the three vertices.
            const circle& c = d->circles[t];
            for (int k = 0; k < 3; ++k) {
                const nn::point& q = p[v[k]];
                EXPECT_NEAR(std::hypot(q.x - c.x, q.y - c.y), c.r, 1e-9 * (1.0 + c.r));
            }
        }

        // Per-point lists: complete and in increasing triangle order.
        std::vector<std::vector<int>> expected(p.size());
        for (int t = 0; t < d->ntriangles; ++t)
            for (int k = 0; k < 3; ++k)
                expected[d->triangles[3 * t + k]].push_back(t);
        for (std::size_t i = 0; i < p.size(); ++i) {
            ASSERT_EQ(d->point_triangle_counts[i], static_cast<int>(expected[i].size()));
            if (expected[i].empty()) {
                EXPECT_EQ(d->point_triangles[i], nullptr);
                continue;
            }
            EXPECT_EQ(std::vector<int>(d->point_triangles[i], d->point_triangles[i] + d->point_triangle_counts[i]),
                      expected[i]);
        }
        for (int t = 0; t < d->ntriangles; ++t)
            EXPECT_EQ(d->flags[t], 0);
        EXPECT_EQ(d->last_seed, -1);
    }
}

// Circumcentre in rational arithmetic, rounded to doubles.
std::pair<double, double> exact_centre(const nn::point& a, const nn::point& b, const nn::point& c) {
    const mpq_class x2 = mpq_class(b.x) - a.x, y2 = mpq_class(b.y) - a.y;
    const mpq_class x3 = mpq_class(c.x) - a.x, y3 = mpq_class(c.y) - a.y;
    const mpq_class D = 2 * (x2 * y3 - y2 * x3);
    const mpq_class l2 = x2 * x2 + y2 * y2, l3 = x3 * x3 + y3 * y3;
    const mpq_class ox = (y3 * l2 - y2 * l3) / D, oy = (x2 * l3 - x3 * l2) / D;
    return {mpq_class(ox + a.x).get_d(), mpq_class(oy + a.y).get_d()};
}

TEST(Delaunay, ThinTrianglesGetTheirCircles) {
    // Triangles that the exact orientation test accepts although the rounded
    // determinant of the circle formula is zero or all noise: three points of
    // one image row of a depth scan, and nearly collinear triples at other
    // scales. Each becomes a triangle whose circle agrees with the exact one
    // and answers containment as the exact in-circle test does.
    struct Case {
        const char* name;
        nn::point a, b, c;
    };
    const Case cases[] = {
        {"scan row", {0.13692026257895781, 0.13692026257895784, 0}, {0.14692026257895785, 0.13192026257895781, 0},
         {0.10692026257895781, 0.15192026257895788, 0}},
        {"scan column", {0.18583092623561726, 0.00083092623561717264, 0},
         {0.18583092623561731, -0.009169073764382852, 0}, {0.18583092623561723, 0.0058309262356171856, 0}},
        {"one ulp off a line", {0.0, 0.0, 0}, {1.0, std::nextafter(1.0, 2.0), 0}, {2.0, 2.0, 0}},
        {"large", {1e12, 1e12, 0}, {1e12 + 1.0, 1e12 + 1.0, 0}, {1e12 + 2.0, std::nextafter(1e12 + 2.0, 0.0), 0}},
        {"small", {1e-3, 3e-3, 0}, {2e-3, std::nextafter(6e-3, 1.0), 0}, {3e-3, 9e-3, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(catest::exact_orient(c.a.x, c.a.y, c.b.x, c.b.y, c.c.x, c.c.y), 0);
        // Three points alone whose rounded determinant is zero have no seed
        // triangle; a fourth point just beyond the middle one, on its side of
        // the line, keeps the sliver Delaunay (its circle's centre lies far
        // away on the other side).
        std::vector<nn::point> p = {c.a, c.b, c.c};
        std::sort(p.begin(), p.end(), [](const nn::point& l, const nn::point& r) { return l.x < r.x; });
        const nn::point &lo = p[0], &mid = p[1], &hi = p[2];
        const double lx = hi.x - lo.x, ly = hi.y - lo.y, len = std::hypot(lx, ly);
        const double side = catest::exact_ccw(lo.x, lo.y, hi.x, hi.y, mid.x, mid.y) > 0 ? 1.0 : -1.0;
        p.push_back({mid.x - side * 1e-3 * ly, mid.y + side * 1e-3 * lx, 0});
        (void)len;
        DelaunayPtr d{nullptr, &delaunay_destroy};
        ASSERT_NO_THROW(d = build(p));
        int sliver = -1;
        for (int t = 0; t < d->ntriangles; ++t) {
            const int* v = &d->triangles[3 * t];
            if (v[0] != 3 && v[1] != 3 && v[2] != 3)
                sliver = t;
        }
        ASSERT_GE(sliver, 0);
        const int* v = &d->triangles[3 * sliver];
        const auto [ex, ey] = exact_centre(p[v[0]], p[v[1]], p[v[2]]);
        const circle& got = d->circles[sliver];
        if (std::isfinite(ex) && std::isfinite(ey)) {
            EXPECT_NEAR(got.x, ex, 1e-12 * std::fabs(ex));
            EXPECT_NEAR(got.y, ey, 1e-12 * std::fabs(ey));
        }
        // Containment of the points themselves, of points across the line
        // and of points along it agrees with the exact test.
        std::vector<nn::point> queries = {c.a, c.b, c.c};
        const double sx = c.c.x - c.a.x, sy = c.c.y - c.a.y;
        for (double t : {-0.5, 0.25, 0.5, 0.75, 1.5})
            for (double off : {-1e-3, -1e-12, 0.0, 1e-12, 1e-3})
                queries.push_back({c.a.x + t * sx - off * sy, c.a.y + t * sy + off * sx, 0});
        for (nn::point q : queries)
            EXPECT_EQ(found_circles(d.get(), &q), brute_circles(d.get(), &q)) << q.x << " " << q.y;
    }
}

TEST(Delaunay, NearDuplicateBelongsToNoTriangle) {
    std::vector<nn::point> p = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.3, 0.3, 0}, {0.3, 0.3, 1}};
    DelaunayPtr d = build(p);
    const int a = d->point_triangle_counts[3], b = d->point_triangle_counts[4];
    EXPECT_TRUE((a == 0) != (b == 0));
    EXPECT_EQ(d->point_triangles[a == 0 ? 3 : 4], nullptr);
}

TEST(Delaunay, NonFiniteLastPointIsAccepted) {
    catest::Coords c = catest::random_uniform(50, 4);
    std::vector<nn::point> p = to_points(c);
    p.push_back({NAN, 0.5, 1.0});
    p.push_back({0.5, INFINITY, 1.0});
    DelaunayPtr d = build(p);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->point_triangle_counts[50], 0);
    EXPECT_EQ(d->point_triangle_counts[51], 0);
    EXPECT_TRUE(std::isfinite(d->xmax) && std::isfinite(d->ymax));
}

TEST(Delaunay, PointLocationAgreesWithExactContainment) {
    std::vector<nn::point> p = to_points(catest::random_uniform(500, 31));
    DelaunayPtr d = build(p);
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-0.2, 1.2);
    int seed = 0;
    for (int i = 0; i < 3000; ++i) {
        nn::point q = {u(rng), u(rng), 0};
        const int t = delaunay_xytoi(d.get(), &q, seed);
        bool any = false;
        for (int k = 0; k < d->ntriangles && !any; ++k)
            any = inside_or_on(d.get(), k, q);
        if (t < 0) {
            EXPECT_FALSE(any) << q.x << " " << q.y;
        } else {
            EXPECT_TRUE(inside_or_on(d.get(), t, q)) << q.x << " " << q.y;
            seed = t;
        }
    }
    // Outside the bounding box and seeds out of range.
    nn::point far = {5.0, 5.0, 0};
    EXPECT_EQ(delaunay_xytoi(d.get(), &far, 0), -1);
    nn::point mid = {0.5, 0.5, 0};
    EXPECT_GE(delaunay_xytoi(d.get(), &mid, -7), 0);
    EXPECT_GE(delaunay_xytoi(d.get(), &mid, d->ntriangles + 5), 0);
    // A data point lies in (or on) one of its triangles.
    const int tv = delaunay_xytoi(d.get(), &p[17], 0);
    ASSERT_GE(tv, 0);
    EXPECT_TRUE(inside_or_on(d.get(), tv, p[17]));
}

TEST(Delaunay, CircleSearchEqualsBruteForceInsideTheHull) {
    // Below and above the 20 triangles where the search switches to flooding.
    for (std::size_t n : {8u, 300u, 3000u}) {
        SCOPED_TRACE(n);
        std::vector<nn::point> p = to_points(catest::random_uniform(n, static_cast<uint32_t>(n)));
        DelaunayPtr d = build(p);
        std::mt19937_64 rng(n);
        std::uniform_real_distribution<double> u(-0.5, 1.5);
        std::uniform_real_distribution<double> step(-0.01, 0.01);
        nn::point q = {0.5, 0.5, 0};
        for (int i = 0; i < 2000; ++i) {
            // Alternate short hops (seed reuse) and jumps (walk, fallbacks, outside).
            if (i % 4 == 0) {
                q = {u(rng), u(rng), 0};
            } else {
                q.x += step(rng);
                q.y += step(rng);
            }
            const std::set<int> found = found_circles(d.get(), &q), brute = brute_circles(d.get(), &q);
            if (delaunay_xytoi(d.get(), &q, 0) >= 0) {
                EXPECT_EQ(found, brute) << q.x << " " << q.y;
            } else {
                // Outside the hull the containing circles need not be connected
                // through shared vertices: the flood finds a subset.
                for (int t : found)
                    EXPECT_EQ(brute.count(t), 1u) << q.x << " " << q.y;
            }
            for (int t = 0; t < d->ntriangles; ++t)
                ASSERT_EQ(d->flags[t], 0);
            ASSERT_EQ(d->nflagged, 0);
        }
    }
}

TEST(Delaunay, CircleSearchFollowsTheDocumentedOrder) {
    // Same triangles in the same order, and the same seed kept, as the search
    // written out step by step; on random, co-circular, collinear and
    // duplicate layouts, and a shallow arc whose hull triangles have huge circles.
    auto sets = catest::adversarial_sets();
    catest::Coords arc;
    for (int i = 0; i <= 200; ++i) {
        const double a = -0.3 + 0.6 * i / 200.0;
        arc.push_back(1e3 * std::sin(a));
        arc.push_back(1e3 * std::cos(a) - 1e3);
    }
    for (int i = 0; i < 300; ++i) {
        arc.push_back(-250.0 + 500.0 * ((i * 37) % 300) / 300.0);
        arc.push_back(-40.0 + 0.1 * (i % 17));
    }
    sets.push_back({"shallow_arc", arc});
    for (const auto& set : sets) {
        SCOPED_TRACE(set.name);
        std::vector<nn::point> p = to_points(set.coords);
        DelaunayPtr d = build(p);
        ReferenceSearch reference;
        for (nn::point q : search_queries(d.get(), 17)) {
            int n = 0;
            int* ids = nullptr;
            delaunay_circles_find(d.get(), &q, &n, &ids);
            const std::vector<int> got(ids, ids + n);
            ASSERT_EQ(got, reference.run(d.get(), &q)) << q.x << " " << q.y;
            ASSERT_EQ(d->last_seed, reference.last_seed) << q.x << " " << q.y;
        }
    }
}

// Positions visited in rows over the box (as the registration visits a
// scan's pixels), then the data points and edge midpoints in row order.
std::vector<nn::point> row_queries(const delaunay* d, uint64_t seed, int count, int rows) {
    std::mt19937_64 rng(seed);
    const double w = d->xmax - d->xmin, h = d->ymax - d->ymin;
    std::uniform_real_distribution<double> ux(d->xmin - 0.05 * w, d->xmax + 0.05 * w);
    std::uniform_real_distribution<double> uy(d->ymin, d->ymax);
    std::vector<nn::point> q;
    for (int i = 0; i < count; ++i)
        q.push_back({ux(rng), uy(rng), 0});
    for (int v = 0; v < d->npoints; v += 3)
        q.push_back({d->points[v].x, d->points[v].y, 0});
    for (int t = 0; t < d->ntriangles; t += 5) {
        const nn::point& a = d->points[d->triangles[3 * t]];
        const nn::point& b = d->points[d->triangles[3 * t + 2]];
        q.push_back({0.5 * (a.x + b.x), 0.5 * (a.y + b.y), 0});
    }
    const auto row = [d, h, rows](const nn::point& p) { return static_cast<int>((p.y - d->ymin) / h * rows); };
    std::stable_sort(q.begin(), q.end(), [&row](const nn::point& a, const nn::point& b) {
        return row(a) != row(b) ? row(a) < row(b) : a.x < b.x;
    });
    return q;
}

void expect_documented_search(delaunay* d, const std::vector<nn::point>& queries) {
    ReferenceSearch reference;
    for (nn::point q : queries) {
        int n = 0;
        int* ids = nullptr;
        delaunay_circles_find(d, &q, &n, &ids);
        const std::vector<int> got(ids, ids + n);
        ASSERT_EQ(got, reference.run(d, &q)) << q.x << " " << q.y;
        ASSERT_EQ(d->last_seed, reference.last_seed) << q.x << " " << q.y;
    }
}

TEST(Delaunay, CircleSearchFollowsTheDocumentedOrderOverRecordedScansInRows) {
    // The recorded scans' image planes (exact pixel grids seen at an angle):
    // positions in rows, the pixels themselves and edge midpoints.
    for (const char* name : {"close-views", "spread-views"}) {
        for (int k = 0; k < 4; k += 3) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(k));
            const auto cloud =
                catest::read_gz_cloud(catest::case_folder(name) + "/cloud" + std::to_string(k) + ".txt.gz");
            std::vector<nn::point> p;
            for (const auto& v : cloud.points)
                if (v.z != 0.0)
                    p.push_back({v.x / v.z, v.y / v.z, v.z});
            ASSERT_GT(p.size(), 1000u);
            DelaunayPtr d = build(p);
            expect_documented_search(d.get(), row_queries(d.get(), 41, 6000, 120));
        }
    }
}

// Flips the edge across from corner k of triangle t when the two triangles
// form a strictly convex quadrilateral, and brings every list of the record
// (neighbours, circles, per-point lists) up to date: a valid triangulation
// that is no longer Delaunay there.
bool flip_edge(delaunay* d, int t, int k) {
    int* T = &d->triangles[3 * t];
    int* TN = &d->neighbors[3 * t];
    const int u = TN[k];
    if (u < 0)
        return false;
    int* U = &d->triangles[3 * u];
    int* UN = &d->neighbors[3 * u];
    int m = 0;
    while (m < 3 && UN[m] != t)
        ++m;
    if (m == 3)
        return false;
    const int p = T[k], a = T[(k + 1) % 3], b = T[(k + 2) % 3], q = U[m];
    const nn::point &P = d->points[p], &A = d->points[a], &B = d->points[b], &Q = d->points[q];
    // p, a, q, b counter-clockwise and strictly convex.
    if (catest::exact_ccw(P.x, P.y, A.x, A.y, Q.x, Q.y) <= 0 || catest::exact_ccw(Q.x, Q.y, B.x, B.y, P.x, P.y) <= 0)
        return false;
    const int t_pa = TN[(k + 2) % 3], t_bp = TN[(k + 1) % 3];
    const int u_aq = UN[(m + 1) % 3], u_qb = UN[(m + 2) % 3];
    T[0] = p, T[1] = a, T[2] = q;
    TN[0] = u_aq, TN[1] = u, TN[2] = t_pa;
    U[0] = q, U[1] = b, U[2] = p;
    UN[0] = t_bp, UN[1] = t, UN[2] = u_qb;
    for (const auto& [x, from, to] : {std::tuple<int, int, int>{u_aq, u, t}, {t_bp, t, u}})
        if (x >= 0)
            for (int j = 0; j < 3; ++j)
                if (d->neighbors[3 * x + j] == from)
                    d->neighbors[3 * x + j] = to;
    for (int tri : {t, u}) {
        double slack;
        const int* v = &d->triangles[3 * tri];
        nn_internal::build_triangle_circle(&d->circles[tri], &slack, &d->points[v[0]], &d->points[v[1]],
                                           &d->points[v[2]]);
        if (std::isfinite(slack) && d->circles[tri].r > 0.0)
            d->circle_slack_ratio = std::max(d->circle_slack_ratio, slack / d->circles[tri].r);
    }
    // The per-point lists again, in increasing triangle order, in the same storage.
    for (int i = 0; i < d->npoints; ++i)
        d->point_triangle_counts[i] = 0;
    for (int i = 0; i < 3 * d->ntriangles; ++i)
        d->point_triangle_counts[d->triangles[i]]++;
    int offset = 0;
    for (int i = 0; i < d->npoints; ++i) {
        d->point_triangle_offsets[i] = offset;
        d->point_triangles[i] = d->point_triangle_counts[i] > 0 ? d->point_triangles_storage + offset : nullptr;
        offset += d->point_triangle_counts[i];
        d->point_triangle_counts[i] = 0;
    }
    d->point_triangle_offsets[d->npoints] = offset;
    for (int tri = 0; tri < d->ntriangles; ++tri)
        for (int j = 0; j < 3; ++j) {
            const int v = d->triangles[3 * tri + j];
            d->point_triangles[v][d->point_triangle_counts[v]++] = tri;
        }
    return true;
}

TEST(Delaunay, CircleSearchOverANonDelaunayRecordFollowsTheDocumentedOrder) {
    // Edges flipped against the Delaunay rule before the first search: the
    // circles containing a position need not be connected across edges
    // there, so the search must keep to the flood over shared vertices.
    std::vector<nn::point> p = to_points(catest::random_uniform(600, 77));
    DelaunayPtr d = build(p);
    std::mt19937_64 rng(78);
    std::vector<nn::point> queries;
    int flipped = 0;
    for (int attempt = 0; attempt < 400 && flipped < 40; ++attempt) {
        const int t = static_cast<int>(rng() % static_cast<uint64_t>(d->ntriangles));
        if (!flip_edge(d.get(), t, static_cast<int>(rng() % 3)))
            continue;
        ++flipped;
        // Around the new pair: inside both, on the new edge, near the old one.
        const int* v = &d->triangles[3 * t];
        const nn::point &a = p[v[0]], &b = p[v[1]], &c = p[v[2]];
        std::uniform_real_distribution<double> u(-0.3, 1.3);
        for (int i = 0; i < 25; ++i) {
            const double s = u(rng), r = u(rng);
            queries.push_back({a.x + s * (b.x - a.x) + r * (c.x - a.x), a.y + s * (b.y - a.y) + r * (c.y - a.y), 0});
        }
        queries.push_back({0.5 * (a.x + c.x), 0.5 * (a.y + c.y), 0});
    }
    ASSERT_GE(flipped, 20);
    // The record now breaks the empty-circle rule.
    int violations = 0;
    for (int t = 0; t < d->ntriangles; ++t)
        for (int k = 0; k < 3; ++k) {
            const int u = d->neighbors[3 * t + k];
            if (u < 0)
                continue;
            const int* v = &d->triangles[3 * t];
            for (int j = 0; j < 3; ++j) {
                const nn::point& q = p[d->triangles[3 * u + j]];
                if (catest::exact_incircle(p[v[0]].x, p[v[0]].y, p[v[1]].x, p[v[1]].y, p[v[2]].x, p[v[2]].y, q.x,
                                           q.y) > 0)
                    ++violations;
            }
        }
    ASSERT_GT(violations, 0);
    expect_documented_search(d.get(), queries);
    // And in rows over the whole box.
    expect_documented_search(d.get(), row_queries(d.get(), 79, 3000, 40));
}

TEST(Delaunay, CircleSearchDecidesPositionsNextToCirclesExactly) {
    // Positions a few roundings inside and outside the circumcircles, and on
    // them, in boxes far from the origin (where the positions' own rounding
    // dominates the bounds) and near it: the search keeps the exact answers
    // and the documented order.
    for (const double offset : {0.0, 1e6, -3e9}) {
        SCOPED_TRACE(offset);
        std::mt19937_64 rng(static_cast<uint64_t>(offset) + 5);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::vector<nn::point> p;
        for (int j = 0; j < 20; ++j)
            for (int i = 0; i < 20; ++i)
                p.push_back({offset + i + 0.3 * u(rng), offset + j + ((i * 7 + j) % 3 == 0 ? 0.0 : 0.3 * u(rng)), 0});
        DelaunayPtr d = build(p);
        ASSERT_TRUE(d);
        ReferenceSearch reference;
        for (int t = 0; t < d->ntriangles; t += 3) {
            const circle& c = d->circles[t];
            if (!std::isfinite(c.x) || !std::isfinite(c.r))
                continue;
            for (const double angle : {0.3, 2.0, 4.4}) {
                for (const double f : {-8.0, -2.0, -1.0, 0.0, 1.0, 2.0, 8.0}) {
                    const double r = c.r * (1.0 + f * 2.220446049250313e-16);
                    nn::point q = {c.x + r * std::cos(angle), c.y + r * std::sin(angle), 0};
                    int n = 0;
                    int* ids = nullptr;
                    delaunay_circles_find(d.get(), &q, &n, &ids);
                    const std::vector<int> got(ids, ids + n);
                    ASSERT_EQ(got, reference.run(d.get(), &q)) << q.x << " " << q.y;
                    ASSERT_EQ(d->last_seed, reference.last_seed) << q.x << " " << q.y;
                }
            }
        }
    }
}

TEST(Delaunay, FirstContainingCircleEqualsAFullScan) {
    auto scan = [](delaunay* d, const nn::point* p) {
        nn::point q = *p;
        for (int t = 0; t < d->ntriangles; ++t)
            if (circle_holds(d, t, &q))
                return t;
        return -1;
    };
    for (const auto& set : catest::adversarial_sets()) {
        SCOPED_TRACE(set.name);
        std::vector<nn::point> p = to_points(set.coords);
        DelaunayPtr d = build(p);
        std::vector<nn::point> queries = search_queries(d.get(), 5);
        const double inf = std::numeric_limits<double>::infinity();
        queries.push_back({NAN, 0.5, 0});
        queries.push_back({inf, 0.5, 0});
        queries.push_back({d->xmin, d->ymin, 0});
        queries.push_back({d->xmax, d->ymax, 0});
        queries.push_back({1e300, -1e300, 0});
        for (const nn::point& q : queries)
            ASSERT_EQ(nn_internal::first_circle_containing(d.get(), &q), scan(d.get(), &q)) << q.x << " " << q.y;
    }
}

TEST(Delaunay, CircleSearchOnGridsAndSharedEdges) {
    std::vector<nn::point> p = to_points(catest::grid(12, 12, 1.0));
    DelaunayPtr d = build(p);
    // Midpoints of grid edges lie on shared edges of two triangles or inside
    // co-circular squares: every containing circle is found.
    for (double x = 0.5; x < 11; x += 1.0)
        for (double y = 0.0; y < 12; y += 1.0) {
            nn::point q = {x, y, 0};
            const std::set<int> found = found_circles(d.get(), &q), brute = brute_circles(d.get(), &q);
            EXPECT_EQ(found, brute) << x << " " << y;
            EXPECT_GE(found.size(), 1u);
        }
    // A point on the shared edge of a two-triangle square is in both circles.
    std::vector<nn::point> sq = {{0, 0, 0}, {2, 0, 0}, {2.1, 2, 0}, {0, 1.9, 0}};
    DelaunayPtr ds = build(sq);
    ASSERT_EQ(ds->ntriangles, 2);
    int shared_a = -1, shared_b = -1;
    for (int k = 0; k < 3; ++k)
        if (ds->neighbors[k] == 1) {
            shared_a = ds->triangles[(k + 1) % 3];
            shared_b = ds->triangles[(k + 2) % 3];
        }
    ASSERT_GE(shared_a, 0);
    nn::point mid = {(sq[shared_a].x + sq[shared_b].x) / 2, (sq[shared_a].y + sq[shared_b].y) / 2, 0};
    EXPECT_EQ(found_circles(ds.get(), &mid), (std::set<int>{0, 1}));
}

TEST(Delaunay, ThreePointsAndQueriesOutsideTheTriangle) {
    std::vector<nn::point> p = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    DelaunayPtr d = build(p);
    ASSERT_EQ(d->ntriangles, 1);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(d->neighbors[k], -1);
    nn::point in_circle_outside_triangle = {0.9, 0.9, 0}; // circle centre (0.5, 0.5), r 0.707
    EXPECT_EQ(delaunay_xytoi(d.get(), &in_circle_outside_triangle, 0), -1);
    EXPECT_EQ(found_circles(d.get(), &in_circle_outside_triangle), (std::set<int>{0}));
    nn::point far = {3, 3, 0};
    EXPECT_TRUE(found_circles(d.get(), &far).empty());
}

TEST(Delaunay, SecondSearchOverwritesTheFirst) {
    std::vector<nn::point> p = to_points(catest::random_uniform(400, 12));
    DelaunayPtr d = build(p);
    nn::point a = {0.2, 0.2, 0}, b = {0.8, 0.7, 0};
    int na = 0, nb = 0;
    int *ia = nullptr, *ib = nullptr;
    delaunay_circles_find(d.get(), &a, &na, &ia);
    const std::set<int> first(ia, ia + na);
    delaunay_circles_find(d.get(), &b, &nb, &ib);
    EXPECT_EQ(ia, ib); // the same storage, now holding the second result
    EXPECT_EQ(std::set<int>(ib, ib + nb), brute_circles(d.get(), &b));
    EXPECT_NE(first, std::set<int>(ib, ib + nb));
}

TEST(Delaunay, DebugDumps) {
    const auto dir = std::filesystem::temp_directory_path() / ("ca_dumps_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir); // the debug folder is the working directory
    std::vector<nn::point> p = {{0, 0, 1}, {1, 0, 2}, {0, 1, 3}, {1, 1, 4}};
    DelaunayPtr d = build(p);
    EXPECT_EQ(write_delaunay_to_obj(d.get()), 0);
    std::ifstream f("delaunay_output.obj");
    std::stringstream s;
    s << f.rdbuf();
    EXPECT_EQ(s.str().substr(0, 28), "v 0.000000 0.000000 1.000000");

    std::vector<double> c = {0, 0, 1, 0, 0, 1};
    sweephull_input in{c.data(), 3};
    sweephull_output out;
    triangulate_with_sweephull(&out, &in);
    write_sweephull_to_obj(&out);
    std::free(out.pointlist);
    std::free(out.trianglelist);
    std::free(out.neighborlist);
    std::free(out.edgelist);
    EXPECT_TRUE(std::filesystem::exists("sweephull_output.obj"));
    EXPECT_TRUE(std::filesystem::exists("0.xyz"));
    std::ifstream nl("sweephull_neigbor_list.txt");
    std::stringstream ns;
    ns << nl.rdbuf();
    EXPECT_EQ(ns.str(), "---------\n-1\n-1\n-1\n");
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
}
