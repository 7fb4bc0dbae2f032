/*
 * Turns points with normals into a triangle mesh. run() publishes the settings as globals, checks
 * them, packs the finite samples into one array, streams that to Execute and copies the resulting
 * mesh out through the transform it passed along. Rejected settings, empty input and caught
 * exceptions are reported and clear both outputs, while std::bad_alloc goes on to the caller.
 */
#include "api/Run.h"

#include <cmath>
#include <new>

#include "api/MessageWriter.h"
#include "core/Error.h"

namespace surface_fit {

std::string ValidateParams(const PoissonParams& s)
{
    if (s.depth < 1 || s.depth > kMaxDepth)
        return "depth " + std::to_string(s.depth) + " outside [1, " + std::to_string(kMaxDepth) + "]";
    // The negated comparison also rejects NaN, for which scale > 0 is false.
    if (!(s.scale > 0) || !std::isfinite(s.scale))
        return "scale must be a positive number";
    if (!(s.samplesPerNode > 0) || !std::isfinite(s.samplesPerNode))
        return "samples per node must be a positive number";
    return std::string();
}

bool CopyMeshOutput(ReconstructionMesh& mesh, const XForm<double, 4>& M, std::vector<Vec3d>& vertices,
                    std::vector<Triangle>& triangles)
{
    // Points act as row vectors, so the translation sits in row 3 of M; off-diagonal terms are not
    // read.
    auto map = [&M](const Point3D& p) {
        return Vec3d{M[0][0] * p[0] + M[3][0], M[1][1] * p[1] + M[3][1], M[2][2] * p[2] + M[3][2]};
    };
    // nextOutOfCorePoint and nextPolygon take no position, so the mesh is rewound before the reads
    // below.
    mesh.resetIterator();
    vertices.clear();
    vertices.reserve(mesh.inCorePoints.size() + static_cast<size_t>(mesh.outOfCorePointCount()));
    for (const PlyVertexWithData& v : mesh.inCorePoints)
        vertices.push_back(map(v.point));
    if (check_abort_flag())
        return false;
    PlyVertexWithData v;
    for (int i = 0, n = mesh.outOfCorePointCount(); i < n; i++)
    {
        mesh.nextOutOfCorePoint(v);
        vertices.push_back(map(v.point));
    }
    if (check_abort_flag())
        return false;
    triangles.clear();
    int count = mesh.polygonCount();
    triangles.reserve(static_cast<size_t>(count));
    std::vector<CoredVertexIndex> polygon;
    for (int i = 0; i < count; i++)
    {
        mesh.nextPolygon(polygon);
        if (polygon.size() < 3)
            continue;
        Triangle t;
        t.indices = {polygon[0].idx, polygon[1].idx, polygon[2].idx};
        triangles.push_back(std::move(t));
    }
    return true;
}

void run(const std::vector<Vec3d>& points, const std::vector<Vec3d>& normals, const PoissonParams& settings,
         std::vector<Vec3d>& vertices, std::vector<Triangle>& triangles, std::string logPath)
{
    // Set before anything is reported, so that even a size mismatch reaches the log.
    messageWriter.path = logPath;

    Depth.value = settings.depth;
    FullDepth.value = settings.fullDepth;
    Scale.value = settings.scale;
    SamplesPerNode.value = settings.samplesPerNode;
    PointWeight.value = settings.pointWeight;

    if (points.size() != normals.size())
    {
        messageWriter("Error: input_points.size() != input_normals.size()");
        return;
    }

    auto fail = [&](const char* why) {
        messageWriter("Surface Fit failed: %s\n", why);
        vertices.clear();
        triangles.clear();
    };

    std::string invalid = ValidateParams(settings);
    if (!invalid.empty())
    {
        fail(invalid.c_str());
        return;
    }

    std::vector<PointAndData> pairs;
    pairs.reserve(points.size());
    size_t nonFinite = 0;
    for (size_t i = 0; i < points.size(); i++)
    {
        const Vec3d& p = points[i];
        const Vec3d& n = normals[i];
        // A sample is dropped whole if one of its six components is NaN or infinite, which keeps
        // points and normals paired: a NaN in normals[2] also discards points[2].
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) || !std::isfinite(n.x) ||
            !std::isfinite(n.y) || !std::isfinite(n.z))
        {
            nonFinite++;
            continue;
        }
        MultiPointStreamData d;
        d.normal() = Point3D(n.x, n.y, n.z);
        pairs.emplace_back(Point3D(p.x, p.y, p.z), d);
    }
    if (nonFinite)
        messageWriter("Dropped points with non-finite position or normal: %zu\n", nonFinite);
    // Tested after the filter, so input made up wholly of non-finite samples also ends here.
    if (pairs.empty())
    {
        fail("no input points");
        return;
    }

    try
    {
        MemoryInputPointStreamWithData stream(pairs.data(), pairs.size());
        ReconstructionMesh mesh;
        XForm<double, 4> iXForm;
        if (!Execute(0, nullptr, stream, mesh, iXForm))
        {
            // An abort here leaves both outputs as the caller passed them, since nothing has been
            // copied yet.
            messageWriter("Surface Fit aborted!\n");
            return;
        }
        CopyMeshOutput(mesh, iXForm, vertices, triangles);
    }
    catch (const std::bad_alloc&)
    {
        // std::bad_alloc derives from std::exception, so its handler has to come first or the
        // general one would swallow it.
        throw;
    }
    catch (const std::exception& e)
    {
        fail(e.what());
    }
}

} // namespace surface_fit
