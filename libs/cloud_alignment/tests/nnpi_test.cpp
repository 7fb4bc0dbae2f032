// Natural-neighbour interpolation: reproduction of linear data, data values
// at data points, NaN outside, normalised weights, agreement with CGAL's
// natural-neighbour coordinates, degenerate positions and the caching
// interpolator.
#include "cloud_alignment/nn.h"
#include "support/case_files.h"
#include "support/point_sets.h"
#include "support/triangulation_checks.h"
#include "cloud_alignment/CInterpolater.h"

#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>
#include <CGAL/natural_neighbor_coordinates_2.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using DelaunayPtr = std::unique_ptr<delaunay, decltype(&delaunay_destroy)>;
using NnpiPtr = std::unique_ptr<nnpi, decltype(&nnpi_destroy)>;
using NnhpiPtr = std::unique_ptr<nnhpi, decltype(&nnhpi_destroy)>;

double linear(double x, double y) { return 1.5 - 2.0 * x + 0.75 * y; }

std::vector<nn::point> linear_points(const catest::Coords& c) {
    std::vector<nn::point> p;
    for (std::size_t i = 0; i < c.size() / 2; ++i)
        p.push_back({c[2 * i], c[2 * i + 1], linear(c[2 * i], c[2 * i + 1])});
    return p;
}

struct Interp {
    std::vector<nn::point> points;
    DelaunayPtr d{nullptr, &delaunay_destroy};
    NnpiPtr nn{nullptr, &nnpi_destroy};
    explicit Interp(std::vector<nn::point> p) : points(std::move(p)) {
        d.reset(delaunay_build_with_sweephull(static_cast<int>(points.size()), points.data()));
        nn.reset(nnpi_create(d.get()));
        nnpi_setwmin(nn.get(), 0.0);
    }
    double at(double x, double y) {
        nn::point q = {x, y, 0.0};
        nnpi_interpolate_point(nn.get(), &q);
        return q.z;
    }
    double weight_sum() const {
        double s = 0.0;
        for (int i = 0; i < nnpi_get_nvertices(nn.get()); ++i)
            s += nnpi_get_weights(nn.get())[i];
        return s;
    }
};

// Restores the weighting rule after a test that changes it.
struct RuleGuard {
    int saved = nn_rule;
    explicit RuleGuard(int rule) { nn_rule = rule; }
    ~RuleGuard() { nn_rule = saved; }
};

} // namespace

TEST(Nnpi, CreationDefaultsAndMinimumWeight) {
    std::vector<nn::point> p = linear_points(catest::random_uniform(30, 1));
    DelaunayPtr d(delaunay_build_with_sweephull(30, p.data()), &delaunay_destroy);
    NnpiPtr nn(nnpi_create(d.get()), &nnpi_destroy);
    EXPECT_EQ(nn->wmin, -DBL_MAX);
    EXPECT_EQ(nn->vertex_capacity, 10);
    EXPECT_EQ(nn->nvertices, 0);
    EXPECT_EQ(nn->degenerate_pairs, nullptr);
    nnpi_setwmin(nn.get(), 0.0);
    EXPECT_EQ(nn->wmin, -1e-6);
    nnpi_setwmin(nn.get(), -0.25);
    EXPECT_EQ(nn->wmin, -0.25);

    NnhpiPtr h(nnhpi_create(d.get(), 10), &nnhpi_destroy);
    nnhpi_setwmin(h.get(), 0.0);
    EXPECT_EQ(h->interpolator->wmin, 0.0);
}

TEST(Nnpi, ReproducesLinearDataInsideTheHull) {
    for (int rule : {0, 1}) {
        RuleGuard guard(rule);
        SCOPED_TRACE(rule);
        Interp in(linear_points(catest::random_uniform(800, 3)));
        std::mt19937_64 rng(5);
        std::uniform_real_distribution<double> u(0.1, 0.9);
        for (int i = 0; i < 500; ++i) {
            const double x = u(rng), y = u(rng);
            EXPECT_NEAR(in.at(x, y), linear(x, y), 1e-9) << x << " " << y;
            EXPECT_NEAR(in.weight_sum(), 1.0, 1e-12);
        }
    }
}

// A depth scan seen on the normalised image plane: its pixel rows and
// columns are straight only up to the rounding of x/z and y/z, so the hull
// carries slivers of three nearly collinear points whose circles lie
// astronomically far away (one even has a rounded determinant of zero).
// They must neither break the triangulation nor leak into the
// interpolation inside the hull: linear data come back exactly at the
// centroid of every triangle.
TEST(Nnpi, ImagePlaneOfRecordedScansReproducesLinearData) {
    for (const char* name : {"close-views", "spread-views"}) {
        const catest::CaseFiles c = catest::load_case(name);
        for (std::size_t s = 0; s < c.clouds.size(); ++s) {
            SCOPED_TRACE(std::string(name) + " scan " + std::to_string(s));
            std::vector<nn::point> p;
            for (const nn::point& q : c.clouds[s].points)
                p.push_back({q.x / q.z, q.y / q.z, linear(q.x / q.z, q.y / q.z)});
            std::unique_ptr<Interp> in;
            ASSERT_NO_THROW(in = std::make_unique<Interp>(p));
            const delaunay* d = in->d.get();
            int bad = 0, slivers = 0;
            for (int t = 0; t < d->ntriangles; ++t) {
                const int* v = &d->triangles[3 * t];
                const double x = (p[v[0]].x + p[v[1]].x + p[v[2]].x) / 3.0;
                const double y = (p[v[0]].y + p[v[1]].y + p[v[2]].y) / 3.0;
                const double z = in->at(x, y);
                // A sliver's centroid lies within rounding of the hull: there
                // no interpolation (NaN) is as good as the linear value.
                const double extent = std::fabs(p[v[1]].x - p[v[0]].x) + std::fabs(p[v[2]].x - p[v[0]].x) +
                                      std::fabs(p[v[1]].y - p[v[0]].y) + std::fabs(p[v[2]].y - p[v[0]].y);
                const bool sliver = d->circles[t].r > 1e6 * extent;
                slivers += sliver;
                if (sliver && std::isnan(z))
                    continue;
                if (!(std::fabs(z - linear(x, y)) < 1e-9))
                    ++bad;
            }
            EXPECT_GT(slivers, 0);
            EXPECT_EQ(bad, 0) << "of " << d->ntriangles << " triangles";
        }
    }
}

// Coordinates from 1e-30 to 1e30, spread and offset alike: the triangulation
// is either a valid Delaunay triangulation (checked exactly) whose
// interpolation gives back linear data, or the build fails with an
// exception; it never aborts and never hands back a wrong result.
TEST(Nnpi, MagnitudesFrom1eMinus30To1e30) {
    const double scales[] = {1e-30, 1e-20, 1e-12, 1e-6, 1e-3, 1.0, 1e3, 1e6, 1e12, 1e20, 1e30};
    for (double s : scales) {
        SCOPED_TRACE(s);
        catest::Coords c = catest::random_uniform(300, 6);
        for (std::size_t i = 0; i < c.size(); i += 2) {
            c[i] = s * (5.0 + c[i]);
            c[i + 1] = s * (-3.0 + c[i + 1]);
        }
        std::vector<nn::point> p;
        for (std::size_t i = 0; i < c.size(); i += 2)
            p.push_back({c[i], c[i + 1], linear(c[i] / s - 5.0, c[i + 1] / s + 3.0)});
        std::unique_ptr<Interp> in;
        try {
            in = std::make_unique<Interp>(p);
        } catch (const std::exception& e) {
            std::printf("scale %g: clean failure \"%s\"\n", s, e.what());
            continue;
        }
        const delaunay* d = in->d.get();
        // Points within the absolute duplicate bound (2^-52) of another are
        // documented to belong to no triangle; at the smallest scales that
        // is most of them. The rest form a Delaunay triangulation.
        std::vector<int> index(p.size(), -1);
        catest::Coords kept;
        for (std::size_t i = 0; i < p.size(); ++i) {
            if (d->point_triangle_counts[i] > 0) {
                index[i] = static_cast<int>(kept.size() / 2);
                kept.push_back(c[2 * i]);
                kept.push_back(c[2 * i + 1]);
                continue;
            }
            bool near = false;
            for (std::size_t k = 0; k < p.size() && !near; ++k)
                near = k != i && std::fabs(p[k].x - p[i].x) <= 0x1p-52 && std::fabs(p[k].y - p[i].y) <= 0x1p-52;
            ASSERT_TRUE(near) << "point " << i << " left out";
        }
        std::vector<int> triangles;
        for (int k = 0; k < 3 * d->ntriangles; ++k)
            triangles.push_back(index[static_cast<std::size_t>(d->triangles[k])]);
        const catest::TriangulationReport report = catest::check_triangulation(kept, triangles, false);
        ASSERT_TRUE(report.ok()) << report.text();
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> u(0.1, 0.9);
        for (int k = 0; k < 200; ++k) {
            const double a = u(rng), b = u(rng);
            const double z = in->at(s * (5.0 + a), s * (-3.0 + b));
            // With points left out the hull shrinks: outside it, NaN.
            if (kept.size() < c.size() && std::isnan(z))
                continue;
            ASSERT_NEAR(z, linear(a, b), 1e-9) << a << " " << b;
        }
    }

    // The depth interpolater over the same range of depths.
    for (double s : scales) {
        SCOPED_TRACE(s);
        std::mt19937_64 rng(8);
        std::uniform_real_distribution<double> u(-0.3, 0.3);
        std::vector<nn::point> cloud;
        for (int i = 0; i < 300; ++i) {
            const double a = u(rng), b = u(rng), z = s * (1.0 + 0.2 * a);
            cloud.push_back({a * z, b * z, z});
        }
        cloud_alignment::interpolation::CInterpolater surface;
        try {
            surface.init(cloud);
        } catch (const std::exception& e) {
            std::printf("depth scale %g: clean failure \"%s\"\n", s, e.what());
            continue;
        }
        std::uniform_real_distribution<double> inner(-0.2, 0.2);
        for (int k = 0; k < 100; ++k) {
            nn::point q = {inner(rng), inner(rng), 0.0};
            surface.interpolate_point(q);
            ASSERT_NEAR(q.z / s, 1.0 + 0.2 * q.x, 1e-9) << q.x << " " << q.y;
        }
    }
}

TEST(Nnpi, ReturnsTheDataValueAtADataPoint) {
    for (int rule : {0, 1}) {
        RuleGuard guard(rule);
        SCOPED_TRACE(rule);
        std::vector<nn::point> p = linear_points(catest::random_uniform(200, 8));
        std::mt19937_64 rng(2);
        for (auto& q : p)
            q.z += std::uniform_real_distribution<double>(-1.0, 1.0)(rng); // not linear
        Interp in(p);
        for (int i = 0; i < 200; i += 7)
            EXPECT_NEAR(in.at(p[i].x, p[i].y), p[i].z, 1e-9) << i;
    }
}

TEST(Nnpi, OutsideTheHullGivesNaN) {
    Interp in(linear_points(catest::random_uniform(300, 4)));
    // Far away: no circle contains the position.
    EXPECT_TRUE(std::isnan(in.at(40.0, 40.0)));
    EXPECT_EQ(nnpi_get_nvertices(in.nn.get()), 0);
    // Just outside: inside circumcircles, but with negative weights.
    int nan = 0;
    for (int i = 0; i < 50; ++i)
        nan += std::isnan(in.at(1.02 + 0.01 * i, 0.5));
    EXPECT_EQ(nan, 50);
}

TEST(Nnpi, WithoutMinimumOutsidePositionsExtrapolate) {
    Interp in(linear_points(catest::random_uniform(300, 4)));
    nnpi_setwmin(in.nn.get(), -DBL_MAX);
    const double z = in.at(1.01, 0.5);
    EXPECT_TRUE(std::isfinite(z));
    EXPECT_NEAR(in.weight_sum(), 1.0, 1e-9);
}

TEST(Nnpi, SibsonWeightsMatchCgal) {
    using K = CGAL::Exact_predicates_inexact_constructions_kernel;
    using Vb = CGAL::Triangulation_vertex_base_with_info_2<int, K>;
    using Tds = CGAL::Triangulation_data_structure_2<Vb>;
    using DT = CGAL::Delaunay_triangulation_2<K, Tds>;

    const catest::Coords c = catest::random_uniform(1000, 19);
    std::vector<std::pair<K::Point_2, int>> pts;
    for (std::size_t i = 0; i < c.size() / 2; ++i)
        pts.push_back({K::Point_2(c[2 * i], c[2 * i + 1]), static_cast<int>(i)});
    DT dt(pts.begin(), pts.end());

    Interp in(linear_points(c));
    std::mt19937_64 rng(23);
    std::uniform_real_distribution<double> u(0.05, 0.95);
    for (int i = 0; i < 300; ++i) {
        const double x = u(rng), y = u(rng);
        std::vector<std::pair<DT::Vertex_handle, double>> coords;
        const auto result = CGAL::natural_neighbor_coordinates_2(
            dt, K::Point_2(x, y), std::back_inserter(coords), CGAL::Identity<std::pair<DT::Vertex_handle, double>>());
        ASSERT_TRUE(result.third);
        std::map<int, double> expected;
        for (const auto& [v, w] : coords)
            expected[v->info()] = w / result.second;

        nn::point q = {x, y, 0.0};
        nnpi_calculate_weights(in.nn.get(), &q);
        std::map<int, double> ours;
        for (int k = 0; k < nnpi_get_nvertices(in.nn.get()); ++k)
            ours[nnpi_get_vertices(in.nn.get())[k]] = nnpi_get_weights(in.nn.get())[k];

        ASSERT_EQ(ours.size(), expected.size()) << x << " " << y;
        for (const auto& [v, w] : expected) {
            ASSERT_EQ(ours.count(v), 1u) << v;
            EXPECT_NEAR(ours[v], w, 1e-9) << v;
        }
    }
}

TEST(Nnpi, PositionsOnSharedEdgesNeedNoPerturbation) {
    // On a grid, mid-edge and centre positions lie on lines through data points.
    Interp in(linear_points(catest::grid(10, 10, 1.0)));
    for (double x = 1.5; x < 8; x += 1.0) {
        for (double y : {2.0, 3.5, 5.0}) {
            const double z = in.at(x, y);
            EXPECT_NEAR(z, linear(x, y), 1e-9) << x << " " << y;
            EXPECT_NEAR(in.weight_sum(), 1.0, 1e-12);
        }
    }
    // The shared edge of two triangles away from the grid.
    std::vector<nn::point> sq = {{0, 0, linear(0, 0)}, {2, 0, linear(2, 0)}, {2.1, 2, linear(2.1, 2)},
                                 {0, 1.9, linear(0, 1.9)}};
    Interp s(sq);
    ASSERT_EQ(s.d->ntriangles, 2);
    int a = -1, b = -1;
    for (int k = 0; k < 3; ++k)
        if (s.d->neighbors[k] == 1) {
            a = s.d->triangles[(k + 1) % 3];
            b = s.d->triangles[(k + 2) % 3];
        }
    const double mx = (sq[a].x + sq[b].x) / 2, my = (sq[a].y + sq[b].y) / 2;
    const unsigned state = static_cast<unsigned>(s.nn->random_state);
    EXPECT_NEAR(s.at(mx, my), linear(mx, my), 1e-9);
    EXPECT_EQ(static_cast<unsigned>(s.nn->random_state), state); // no perturbation drawn
}

TEST(Nnpi, PositionOnTheHullIsAveragedFromPerturbedPositions) {
    Interp in(linear_points(catest::grid(6, 6, 1.0)));
    nnpi_setwmin(in.nn.get(), -DBL_MAX);
    const double z = in.at(2.5, 0.0); // on the lower hull edge, between two data points
    EXPECT_NEAR(z, linear(2.5, 0.0), 1e-4);
    EXPECT_NEAR(in.weight_sum(), 1.0, 1e-9);
}

TEST(Nnpi, PerturbationUsesItsOwnGeneratorDeterministically) {
    std::srand(77);
    const int expected_rand = std::rand();
    std::srand(77);
    std::vector<double> first, second;
    for (int run = 0; run < 2; ++run) {
        Interp in(linear_points(catest::grid(6, 6, 1.0)));
        nnpi_setwmin(in.nn.get(), -DBL_MAX);
        std::vector<double>& out = run == 0 ? first : second;
        for (double x = 0.5; x < 5; x += 1.0)
            out.push_back(in.at(x, 0.0));
    }
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::rand(), expected_rand); // the process generator was not used
}

TEST(Nnpi, InvalidRuleThrows) {
    Interp in(linear_points(catest::random_uniform(50, 6)));
    RuleGuard guard(7);
    try {
        in.at(0.5, 0.5);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "programming error");
    }
}

TEST(Nnpi, OneShotInterpolationEqualsPointByPoint) {
    std::vector<nn::point> p = linear_points(catest::random_uniform(300, 10));
    for (auto& q : p)
        q.z = std::sin(7 * q.x) * std::cos(5 * q.y);
    std::vector<nn::point> out;
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(-0.1, 1.1);
    for (int i = 0; i < 200; ++i)
        out.push_back({u(rng), u(rng), 0.0});
    std::vector<nn::point> expected = out;
    {
        Interp in(p);
        for (auto& q : expected)
            nnpi_interpolate_point(in.nn.get(), &q);
    }
    nnpi_interpolate_points(static_cast<int>(p.size()), p.data(), static_cast<int>(out.size()), out.data(), 0.0);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (std::isnan(expected[i].z))
            EXPECT_TRUE(std::isnan(out[i].z)) << i;
        else
            EXPECT_DOUBLE_EQ(out[i].z, expected[i].z) << i;
    }
}

TEST(Nnhpi, CachedWeightsFollowModifiedData) {
    std::vector<nn::point> p = linear_points(catest::random_uniform(200, 13));
    DelaunayPtr d(delaunay_build_with_sweephull(200, p.data()), &delaunay_destroy);
    NnhpiPtr h(nnhpi_create(d.get(), 64), &nnhpi_destroy);
    nnhpi_setwmin(h.get(), -1e-6);

    nn::point q = {0.41, 0.37, 0.0};
    nnhpi_interpolate(h.get(), &q);
    EXPECT_NEAR(q.z, linear(0.41, 0.37), 1e-9);
    EXPECT_EQ(h->interpolation_count, 1);

    // Change every data value to z + 10 through the cache's own lookup.
    for (auto& v : p) {
        nn::point m = {v.x, v.y, v.z + 10.0};
        nnhpi_modify_data(h.get(), &m);
    }
    nn::point again = {0.41, 0.37, 0.0};
    nnhpi_interpolate(h.get(), &again);
    EXPECT_NEAR(again.z, linear(0.41, 0.37) + 10.0, 1e-9);
    EXPECT_EQ(h->interpolation_count, 2);
    EXPECT_EQ(ht_getnentries(h->weights_by_xy), 1); // the weights came from the cache

    nn::point missing = {5.0, 5.0, 1.0};
    try {
        nnhpi_modify_data(h.get(), &missing);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "orig != NULL");
    }
}

TEST(Nnpi, WeightArraysGrowForManyNeighbours) {
    // A point at the centre of a regular polygon has every corner as a natural neighbour.
    std::vector<nn::point> p;
    const int n = 37;
    for (int i = 0; i < n; ++i) {
        const double a = 2 * M_PI * i / n;
        p.push_back({std::cos(a), std::sin(a), 2.0});
    }
    Interp in(p);
    nnpi_setwmin(in.nn.get(), -DBL_MAX);
    const double z = in.at(0.01, 0.02);
    EXPECT_NEAR(z, 2.0, 1e-9);
    EXPECT_GT(nnpi_get_nvertices(in.nn.get()), 10);
    EXPECT_GE(in.nn->vertex_capacity, nnpi_get_nvertices(in.nn.get()));
}
