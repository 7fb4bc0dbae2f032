// Natural-neighbour interpolation over adversarial point sets. The weights
// of a position are a convex combination (up to the small negative weights
// allowed at the hull): they sum to one and the value lies within the data
// values of the weighted neighbours.
//
// Input: a point set (see PointSets.h); the last eighth of the points are
// query positions.

#include "PointSets.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "interpolation fault: %s\n", what.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qivfuzz::Bytes in(data, size);
    cafuzz::PointSet set = cafuzz::readPoints(in, 160);
    std::vector<nn::point> queries;
    const size_t nq = set.points.size() / 8;
    queries.assign(set.points.end() - nq, set.points.end());
    set.points.resize(set.points.size() - nq);
    std::vector<nn::point>& p = set.points;
    if (p.empty())
        return 0;
    nn_rule = int(size % 2); // Sibson and non-Sibsonian alike

    delaunay* d = nullptr;
    try {
        d = delaunay_build_with_sweephull(int(p.size()), p.data());
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()) != "not triangulation" && set.mode != 2)
            fail(std::string("unexpected error: ") + e.what());
        return 0;
    }
    std::unique_ptr<delaunay, decltype(&delaunay_destroy)> owner(d, &delaunay_destroy);
    std::unique_ptr<nnpi, decltype(&nnpi_destroy)> nn(nnpi_create(d), &nnpi_destroy);

    // Data points of the triangulation, and positions inside it.
    for (int t = 0; t < d->ntriangles && t < 4; ++t)
        queries.push_back(p[d->triangles[3 * t]]);
    for (int t = 0; t < d->ntriangles && t < 4; ++t) {
        const nn::point& a = p[d->triangles[3 * t]];
        const nn::point& b = p[d->triangles[3 * t + 1]];
        const nn::point& c = p[d->triangles[3 * t + 2]];
        queries.push_back({a.x / 3 + b.x / 3 + c.x / 3, a.y / 3 + b.y / 3 + c.y / 3, 0.0});
    }

    for (const nn::point& query : queries) {
        nn::point q = query;
        nnpi_interpolate_point(nn.get(), &q);
        if (!std::isfinite(query.x) || !std::isfinite(query.y))
            continue;
        if (std::isnan(q.z))
            continue; // no admissible result (outside, or degenerate weights)
        // The value lies within the values of the weighted vertices.
        const int nv = nnpi_get_nvertices(nn.get());
        const int* vertices = nnpi_get_vertices(nn.get());
        const double* weights = nnpi_get_weights(nn.get());
        double lo = HUGE_VAL, hi = -HUGE_VAL, sum = 0.0;
        bool negative = false;
        for (int i = 0; i < nv; ++i) {
            if (vertices[i] < 0 || vertices[i] >= int(p.size()))
                fail("weight on a vertex out of range");
            if (weights[i] < 0.0)
                negative = true;
            lo = std::min(lo, p[vertices[i]].z);
            hi = std::max(hi, p[vertices[i]].z);
            sum += weights[i];
        }
        if (nv == 0)
            fail("a value without weights");
        if (set.mode != 2) {
            if (std::fabs(sum - 1.0) > 1e-6)
                fail("weights do not sum to one: " + std::to_string(sum));
            if (negative)
                continue; // extrapolated beyond the hull
            const double slack = 1e-6 * std::max(std::fabs(lo), std::fabs(hi)) + 1e-300;
            if (q.z < lo - slack || q.z > hi + slack)
                fail("value " + std::to_string(q.z) + " outside [" + std::to_string(lo) + ", " +
                     std::to_string(hi) + "]");
        }
    }
    return 0;
}
