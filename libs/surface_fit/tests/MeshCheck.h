#pragma once

// Topology and geometry checks of polygon meshes (an independent reader of the
// extraction's output).

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "geometry/Point.h"

namespace sfeval {

struct MeshReport
{
    size_t vertices = 0, usedVertices = 0, edges = 0, faces = 0;
    size_t badEdges = 0;        // edges not shared by exactly two polygons
    size_t misorientedEdges = 0; // shared edges walked the same way by both polygons
    size_t degenerate = 0;      // polygons repeating a vertex
    size_t badIndices = 0;
    double signedVolume = 0;    // > 0 for outward (counter-clockwise seen from outside) winding
    long long euler() const { return (long long)usedVertices - (long long)edges + (long long)faces; }
    bool watertight() const { return badEdges == 0 && misorientedEdges == 0 && degenerate == 0 && badIndices == 0; }
};

inline MeshReport AnalyzeMesh(const std::vector<surface_fit::Point3D>& vertices,
                              const std::vector<std::vector<int>>& polygons)
{
    using surface_fit::Point3D;
    MeshReport r;
    r.vertices = vertices.size();
    r.faces = polygons.size();
    std::map<std::pair<int, int>, std::pair<int, int>> edges; // (lo, hi) -> (count lo->hi, count hi->lo)
    std::set<int> used;
    for (const std::vector<int>& p : polygons)
    {
        std::set<int> distinct(p.begin(), p.end());
        if (distinct.size() != p.size())
            r.degenerate++;
        bool ok = true;
        for (int v : p)
            if (v < 0 || static_cast<size_t>(v) >= vertices.size())
                ok = false;
        if (!ok)
        {
            r.badIndices++;
            continue;
        }
        for (size_t k = 0; k < p.size(); k++)
        {
            int a = p[k], b = p[(k + 1) % p.size()];
            used.insert(a);
            auto& e = edges[std::make_pair(std::min(a, b), std::max(a, b))];
            (a < b ? e.first : e.second)++;
        }
        // Signed volume of the fan from the first corner.
        for (size_t k = 1; k + 1 < p.size(); k++)
        {
            const Point3D &a = vertices[p[0]], &b = vertices[p[k]], &c = vertices[p[k + 1]];
            r.signedVolume += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                               a[2] * (b[0] * c[1] - b[1] * c[0])) / 6;
        }
    }
    r.usedVertices = used.size();
    r.edges = edges.size();
    for (const auto& e : edges)
    {
        int n = e.second.first + e.second.second;
        if (n != 2)
            r.badEdges++;
        else if (e.second.first != 1)
            r.misorientedEdges++;
    }
    return r;
}

// Points of `a` without a point of `b` within `tol` in every coordinate (tol well
// below the grid spacing 1e-6 used to find candidates).
inline size_t UnmatchedPoints(const std::vector<surface_fit::Point3D>& a, const std::vector<surface_fit::Point3D>& b,
                              double tol)
{
    using Cell = std::tuple<long long, long long, long long>;
    auto cell = [](const surface_fit::Point3D& p) {
        return Cell(static_cast<long long>(std::floor(p[0] * 1e6)), static_cast<long long>(std::floor(p[1] * 1e6)),
                    static_cast<long long>(std::floor(p[2] * 1e6)));
    };
    std::map<Cell, std::vector<surface_fit::Point3D>> grid;
    for (const auto& p : b)
        grid[cell(p)].push_back(p);
    size_t unmatched = 0;
    for (const auto& p : a)
    {
        Cell c = cell(p);
        bool found = false;
        for (int i = -1; i <= 1 && !found; i++)
            for (int j = -1; j <= 1 && !found; j++)
                for (int k = -1; k <= 1 && !found; k++)
                {
                    auto it = grid.find(Cell(std::get<0>(c) + i, std::get<1>(c) + j, std::get<2>(c) + k));
                    if (it == grid.end())
                        continue;
                    for (const auto& q : it->second)
                        if (std::fabs(p[0] - q[0]) <= tol && std::fabs(p[1] - q[1]) <= tol &&
                            std::fabs(p[2] - q[2]) <= tol)
                            found = true;
                }
        unmatched += !found;
    }
    return unmatched;
}

} // namespace sfeval
