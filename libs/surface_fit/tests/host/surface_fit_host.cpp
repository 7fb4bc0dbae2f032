// A host program of libsurface_fit, built like the scanning program that loads
// the library: it includes only the public header and links only the shared
// library. It reads an oriented point cloud (text lines "x y z [r g b] nx ny nz"),
// reconstructs it and checks the mesh it gets back: every triangle has three
// indices into the vertices, every edge is shared by exactly two triangles walked
// in opposite directions, the winding is outward (positive volume), and the
// vertices lie near the input points' bounding box.
//
//   surface_fit_host <cloud.xyz> [depth] [log file]
//
// Exit status 0 when the mesh passes, 1 when it does not, 2 for unusable input.

#include <surface_fit/surface_fit.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// The numbers of one line, locale-independently; false on anything else.
bool ParseLine(const std::string& line, std::vector<double>& values)
{
    values.clear();
    const char* p = line.data();
    const char* end = p + line.size();
    while (p < end)
    {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r'))
            p++;
        if (p == end)
            break;
        double v;
        auto r = std::from_chars(p, end, v);
        if (r.ec != std::errc() || !std::isfinite(v))
            return false;
        values.push_back(v);
        p = r.ptr;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: %s <cloud.xyz> [depth] [log file]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in)
    {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    std::vector<surface_fit::Vec3d> points, normals;
    std::string line;
    std::vector<double> v;
    size_t lineNumber = 0;
    while (std::getline(in, line))
    {
        lineNumber++;
        if (!ParseLine(line, v) || (v.size() != 6 && v.size() != 9))
        {
            if (v.empty())
                continue;
            std::fprintf(stderr, "%s:%zu: expected 6 or 9 numbers\n", argv[1], lineNumber);
            return 2;
        }
        size_t n = v.size() - 3;
        points.push_back({v[0], v[1], v[2]});
        normals.push_back({v[n], v[n + 1], v[n + 2]});
    }
    if (points.size() < 4)
    {
        std::fprintf(stderr, "%s: too few points\n", argv[1]);
        return 2;
    }

    surface_fit::PoissonParams params;
    if (argc > 2)
        params.depth = std::atoi(argv[2]);
    bool abortFlag = false;
    surface_fit::set_pointer_to_abort_flag(&abortFlag);
    std::vector<surface_fit::Vec3d> vertices;
    std::vector<surface_fit::Triangle> triangles;
    surface_fit::run(points, normals, params, vertices, triangles, argc > 3 ? argv[3] : "");
    if (surface_fit::aborted() || triangles.empty())
    {
        std::fprintf(stderr, "no mesh\n");
        return 1;
    }

    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (const auto& p : points)
    {
        const double c[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; a++)
            lo[a] = std::min(lo[a], c[a]), hi[a] = std::max(hi[a], c[a]);
    }
    double extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
    size_t outside = 0;
    for (const auto& p : vertices)
    {
        const double c[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; a++)
            if (c[a] < lo[a] - 0.05 * extent || c[a] > hi[a] + 0.05 * extent)
            {
                outside++;
                break;
            }
    }

    std::map<std::pair<int, int>, int> directed;
    size_t badIndex = 0;
    double volume = 0;
    for (const auto& t : triangles)
    {
        if (t.indices.size() != 3)
        {
            badIndex++;
            continue;
        }
        bool ok = true;
        for (int i : t.indices)
            ok = ok && i >= 0 && static_cast<size_t>(i) < vertices.size();
        if (!ok || t.indices[0] == t.indices[1] || t.indices[1] == t.indices[2] || t.indices[0] == t.indices[2])
        {
            badIndex++;
            continue;
        }
        for (int k = 0; k < 3; k++)
            directed[{t.indices[k], t.indices[(k + 1) % 3]}]++;
        const auto &a = vertices[t.indices[0]], &b = vertices[t.indices[1]], &c = vertices[t.indices[2]];
        volume += (a.x * (b.y * c.z - b.z * c.y) - a.y * (b.x * c.z - b.z * c.x) + a.z * (b.x * c.y - b.y * c.x)) / 6;
    }
    size_t badEdges = 0;
    for (const auto& e : directed)
    {
        auto back = directed.find({e.first.second, e.first.first});
        if (e.second != 1 || back == directed.end() || back->second != 1)
            badEdges++;
    }
    std::printf("host: %zu points -> %zu vertices, %zu triangles; volume %g; %zu bad triangles, %zu unmatched edges, "
                "%zu vertices outside\n",
                points.size(), vertices.size(), triangles.size(), volume, badIndex, badEdges, outside);
    return badIndex == 0 && badEdges == 0 && outside == 0 && volume > 0 ? 0 : 1;
}
