// Property checks of a triangulation, in exact arithmetic: orientation,
// edge consistency, a convex and closed hull, Euler's count, the empty-circle
// property and coverage of the input.
#pragma once

#include "exact.h"
#include "point_sets.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace catest {

// Checks a list of index triples as a Delaunay triangulation and collects broken properties as
// text instead of stopping at the first. Triangles are first brought to a counter-clockwise turn;
// a wrong or flat one ends the run there, because the later steps take the left of each directed
// edge as the inside. A map from directed edge to opposite vertex then feeds the boundary walk,
// Euler's count and the empty-circle test. The vertex counts stay in the report for callers to
// compare, and remain 0 after that early return.
struct TriangulationReport {
    std::vector<std::string> failures;
    std::size_t hull_vertices = 0;
    std::size_t used_vertices = 0;
    bool ok() const { return failures.empty(); }
    // Prints at most ten messages and then the total, so 12 failures give ten lines and "... 12
    // failures".
    std::string text() const {
        std::ostringstream s;
        for (std::size_t i = 0; i < failures.size() && i < 10; ++i)
            s << failures[i] << "\n";
        if (failures.size() > 10)
            s << "... " << failures.size() << " failures\n";
        return s.str();
    }
};

// triangles: 3 point indices each; clockwise: the expected turn (y up).
inline TriangulationReport check_triangulation(const Coords& c, const std::vector<int>& triangles, bool clockwise) {
    TriangulationReport r;
    const std::size_t nt = triangles.size() / 3;
    auto X = [&](int i) { return c[2 * static_cast<std::size_t>(i)]; };
    auto Y = [&](int i) { return c[2 * static_cast<std::size_t>(i) + 1]; };
    // Make every triangle counter-clockwise for the checks below.
    std::vector<int> t(triangles);
    for (std::size_t k = 0; k < nt; ++k) {
        const int a = t[3 * k], b = t[3 * k + 1], cc = t[3 * k + 2];
        const int ccw = exact_ccw(X(a), Y(a), X(b), Y(b), X(cc), Y(cc));
        // A zero turn is a flat triangle and fails for either expected direction.
        if (ccw == 0 || (ccw > 0) == clockwise) {
            r.failures.push_back("triangle " + std::to_string(k) + " has the wrong turn");
            continue;
        }
        if (clockwise)
            std::swap(t[3 * k + 1], t[3 * k + 2]);
    }
    if (!r.ok())
        return r;

    std::map<std::pair<int, int>, int> edge_apex; // directed edge -> opposite vertex
    std::set<int> used;
    for (std::size_t k = 0; k < nt; ++k) {
        for (int e = 0; e < 3; ++e) {
            const int a = t[3 * k + e], b = t[3 * k + (e + 1) % 3], apex = t[3 * k + (e + 2) % 3];
            used.insert(a);
            // In a consistent mesh two neighbours run their shared edge in opposite directions, so
            // a repeated direction means overlapping or wrongly turned triangles. The first apex
            // is kept.
            if (!edge_apex.emplace(std::make_pair(a, b), apex).second)
                r.failures.push_back("directed edge used twice: " + std::to_string(a) + "-" + std::to_string(b));
        }
    }
    r.used_vertices = used.size();

    // Boundary: directed edges without a reverse; must form one closed loop.
    std::map<int, int> boundary_next;
    for (const auto& [e, apex] : edge_apex) {
        (void)apex;
        if (edge_apex.count({e.second, e.first}) == 0) {
            if (!boundary_next.emplace(e.first, e.second).second)
                r.failures.push_back("hull vertex with two outgoing edges: " + std::to_string(e.first));
        }
    }
    // Euler's count below relies on this size: a square has 4 used vertices, all 4 on the hull, so
    // 2 * 4 - 2 - 4 = 2 triangles.
    r.hull_vertices = boundary_next.size();
    if (!boundary_next.empty()) {
        const int start = boundary_next.begin()->first;
        int v = start;
        std::size_t steps = 0;
        // The step limit ends a walk caught in a cycle that never returns to start.
        do {
            auto it = boundary_next.find(v);
            if (it == boundary_next.end()) {
                r.failures.push_back("hull is not closed");
                break;
            }
            const int w = it->second;
            auto it2 = boundary_next.find(w);
            if (it2 != boundary_next.end()) {
                const int u = it2->second;
                // Counter-clockwise hull: no right turn.
                if (exact_ccw(X(v), Y(v), X(w), Y(w), X(u), Y(u)) < 0)
                    r.failures.push_back("hull is not convex at " + std::to_string(w));
            }
            v = w;
        } while (v != start && ++steps <= boundary_next.size());
        // The last step back to start is not counted: a single loop of 4 vertices ends with steps
        // at 3. A smaller count means that some boundary edges lie on another loop.
        if (steps + 1 != boundary_next.size() && r.ok())
            r.failures.push_back("hull is more than one loop");
    }

    // Euler's count for a triangulated point set.
    if (nt != 2 * used.size() - 2 - boundary_next.size())
        r.failures.push_back("Euler count: " + std::to_string(nt) + " triangles for " +
                             std::to_string(used.size()) + " vertices and " +
                             std::to_string(boundary_next.size()) + " on the hull");

    // Empty circles: every interior edge is locally Delaunay.
    for (const auto& [e, apex] : edge_apex) {
        auto other = edge_apex.find({e.second, e.first});
        // Hull edges have no second triangle to test, and the index order picks one of the two
        // directions so that each interior edge is tested once.
        if (other == edge_apex.end() || e.first > e.second)
            continue;
        const int a = e.first, b = e.second, cc = apex, d = other->second;
        // Zero passes, so either diagonal of four co-circular points is accepted. If this local
        // test holds at every interior edge, the whole triangulation is Delaunay.
        if (exact_incircle(X(a), Y(a), X(b), Y(b), X(cc), Y(cc), X(d), Y(d)) > 0)
            r.failures.push_back("edge " + std::to_string(a) + "-" + std::to_string(b) + " is not Delaunay");
    }

    // Every point lies inside or on the hull.
    if (c.size() / 2 <= 5000) {
        // This costs hull edges times points in exact arithmetic, hence the size limit. At most
        // one outside point is reported per edge.
        for (const auto& [v, w] : boundary_next) {
            for (std::size_t i = 0; i < c.size() / 2; ++i) {
                const double px = c[2 * i], py = c[2 * i + 1];
                if (!std::isfinite(px) || !std::isfinite(py))
                    continue;
                if (exact_ccw(X(v), Y(v), X(w), Y(w), px, py) < 0) {
                    r.failures.push_back("point " + std::to_string(i) + " outside the hull");
                    break;
                }
            }
        }
    }

    // Coverage: every distinct finite point is a vertex (one of each group of equal points).
    std::set<std::pair<double, double>> distinct, covered;
    for (std::size_t i = 0; i < c.size() / 2; ++i)
        if (std::isfinite(c[2 * i]) && std::isfinite(c[2 * i + 1]))
            distinct.insert({c[2 * i], c[2 * i + 1]});
    for (int v : used)
        if (!covered.insert({X(v), Y(v)}).second)
            r.failures.push_back("two vertices at one position");
    // Comparing sizes is enough when the used vertices are finite, since their positions are then
    // a subset of the distinct ones.
    if (covered.size() != distinct.size())
        r.failures.push_back("covered " + std::to_string(covered.size()) + " of " + std::to_string(distinct.size()) +
                             " distinct points");
    return r;
}

} // namespace catest
