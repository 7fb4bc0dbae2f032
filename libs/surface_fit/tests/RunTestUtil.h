#pragma once

// Runs of surface_fit::run on a sampled sphere, for the end-to-end tests.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <surface_fit/surface_fit.h>

#include "EvalTestUtil.h"
#include "MeshCheck.h"

namespace sfrun {
using namespace surface_fit;

struct Cloud
{
    std::vector<Vec3d> points, normals;
};

// n points on the sphere of radius 1 around (0.3, -0.2, 0.5), times s, with
// outward unit normals (a Fibonacci spiral: even spacing, no randomness).
inline Cloud Sphere(int n, double s)
{
    Cloud c;
    for (int i = 0; i < n; i++)
    {
        double z = 1 - 2 * (i + 0.5) / n, r = std::sqrt(1 - z * z), phi = i * 2.399963229728653;
        Vec3d nn{r * std::cos(phi), r * std::sin(phi), z};
        c.normals.push_back(nn);
        c.points.push_back(Vec3d{s * (0.3 + nn.x), s * (-0.2 + nn.y), s * (0.5 + nn.z)});
    }
    return c;
}

struct Result
{
    std::string out;
    std::vector<Vec3d> vertices;
    std::vector<Triangle> triangles;
};

inline Result Reconstruct(const Cloud& c, int depth, int threads)
{
    Result r;
    PoissonParams p;
    p.depth = depth;
    set_pointer_to_abort_flag(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    sfeval::WithThreads(threads, [&] { run(c.points, c.normals, p, r.vertices, r.triangles, ""); });
    r.out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return r;
}

inline sfeval::MeshReport Analyze(const Result& r, double s)
{
    std::vector<Point3D> v;
    for (const Vec3d& x : r.vertices)
        v.push_back(Point3D(x.x / s, x.y / s, x.z / s));
    std::vector<std::vector<int>> t;
    for (const Triangle& x : r.triangles)
        t.push_back(x.indices);
    return sfeval::AnalyzeMesh(v, t);
}

// Distance of v / s from the unit sphere of the cloud.
inline double SurfaceDistance(const Vec3d& v, double s)
{
    double x = v.x / s - 0.3, y = v.y / s + 0.2, z = v.z / s - 0.5;
    return std::fabs(std::sqrt(x * x + y * y + z * z) - 1);
}

} // namespace sfrun
