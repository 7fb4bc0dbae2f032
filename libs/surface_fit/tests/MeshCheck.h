#pragma once

// Topology and geometry checks of polygon meshes (an independent reader of the
// extraction's output).

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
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

} // namespace sfeval
