// The sweep-hull triangulation behind the Delaunay record on adversarial point
// sets, checked in exact arithmetic: orientation, a closed convex hull,
// Euler's count, empty circles, coverage; refusals only for sets that admit no
// triangle; neighbour and per-point lists that agree with the triangles.

#include "PointSets.h"
#include "support/triangulation_checks.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Fewer than three distinct finite points, or all of them on one line.
bool admitsNoTriangle(const std::vector<nn::point>& p)
{
    std::vector<const nn::point*> finite;
    for (const nn::point& q : p)
        if (std::isfinite(q.x) && std::isfinite(q.y))
            finite.push_back(&q);
    for (size_t i = 0; i < finite.size(); ++i)
        for (size_t j = i + 1; j < finite.size(); ++j) {
            if (finite[i]->x == finite[j]->x && finite[i]->y == finite[j]->y)
                continue;
            for (size_t k = j + 1; k < finite.size(); ++k)
                if (catest::exact_orient(finite[i]->x, finite[i]->y, finite[j]->x, finite[j]->y, finite[k]->x,
                                         finite[k]->y) != 0)
                    return false;
        }
    return true;
}

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "triangulation fault: %s\n", what.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qivfuzz::Bytes in(data, size);
    cafuzz::PointSet set = cafuzz::readPoints(in, 200);
    std::vector<nn::point>& p = set.points;
    if (p.empty())
        return 0;

    delaunay* d = nullptr;
    try {
        d = delaunay_build_with_sweephull(int(p.size()), p.data());
    } catch (const std::runtime_error& e) {
        // Raw doubles may overflow the circle arithmetic: the documented
        // failure is an exception. Grid sets must triangulate or be refused.
        if (std::string(e.what()) != "not triangulation" && set.mode != 2)
            fail(std::string("unexpected error: ") + e.what());
        if (set.mode == 2)
            return 0;
        if (!admitsNoTriangle(p))
            fail("refused a set that has a triangle");
        return 0;
    }
    std::unique_ptr<delaunay, decltype(&delaunay_destroy)> owner(d, &delaunay_destroy);
    if (!d || d->ntriangles <= 0)
        fail("no triangles and no refusal");

    const std::vector<int> triangles(d->triangles, d->triangles + 3 * d->ntriangles);
    for (int v : triangles)
        if (v < 0 || v >= int(p.size()) || !std::isfinite(p[v].x) || !std::isfinite(p[v].y))
            fail("vertex index out of range or not finite");
    for (int t = 0; t < d->ntriangles; ++t)
        for (int k = 0; k < 3; ++k) {
            const int n = d->neighbors[3 * t + k];
            if (n == -1)
                continue;
            if (n < 0 || n >= d->ntriangles)
                fail("neighbour out of range");
            int back = 0;
            for (int m = 0; m < 3; ++m)
                back += d->neighbors[3 * n + m] == t;
            if (back != 1)
                fail("neighbour lists disagree");
        }
    for (int v = 0; v < int(p.size()); ++v)
        for (int i = 0; i < d->point_triangle_counts[v]; ++i) {
            const int t = d->point_triangles[v][i];
            if (t < 0 || t >= d->ntriangles ||
                (triangles[3 * t] != v && triangles[3 * t + 1] != v && triangles[3 * t + 2] != v))
                fail("per-point triangle list wrong");
        }

    if (set.mode != 2) {
        catest::Coords c;
        for (const nn::point& q : p) {
            c.push_back(q.x);
            c.push_back(q.y);
        }
        const catest::TriangulationReport report = catest::check_triangulation(c, triangles, false);
        if (!report.ok())
            fail(report.text());
    }

    return 0;
}
