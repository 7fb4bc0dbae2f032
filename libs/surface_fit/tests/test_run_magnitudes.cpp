// surface_fit::run end to end across coordinate magnitudes, and with several
// threads (this binary also runs under ThreadSanitizer).
//
// A cloud scaled by s must give the mesh of the unscaled cloud scaled by s (up to
// rounding), or fail cleanly ("Surface Fit failed: ..." and empty outputs); a
// mesh reported for a scale must never be garbage.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <surface_fit/surface_fit.h>

#include "EvalTestUtil.h"
#include "MeshCheck.h"

using namespace surface_fit;

namespace {

struct Cloud
{
    std::vector<Vec3d> points, normals;
};

// n points on the sphere of radius 1 around (0.3, -0.2, 0.5), times s, with
// outward unit normals (a Fibonacci spiral: even spacing, no randomness).
Cloud Sphere(int n, double s)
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

Result Reconstruct(const Cloud& c, int depth, int threads)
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

sfeval::MeshReport Analyze(const Result& r, double s)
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
double SurfaceDistance(const Vec3d& v, double s)
{
    double x = v.x / s - 0.3, y = v.y / s + 0.2, z = v.z / s - 0.5;
    return std::fabs(std::sqrt(x * x + y * y + z * z) - 1);
}

constexpr int kPoints = 3000, kDepth = 5;

class Magnitude : public ::testing::TestWithParam<double>
{
};

} // namespace

TEST_P(Magnitude, SameMeshUpToScaleOrCleanFailure)
{
    const double s = GetParam();
    static const Result reference = Reconstruct(Sphere(kPoints, 1), kDepth, 1);
    ASSERT_GT(reference.triangles.size(), 100u) << reference.out;

    Result r = Reconstruct(Sphere(kPoints, s), kDepth, 1);
    if (r.triangles.empty() || r.vertices.empty())
    {
        // A clean failure: the message, and nothing half-written.
        EXPECT_NE(r.out.find("Surface Fit failed: "), std::string::npos) << r.out;
        EXPECT_TRUE(r.vertices.empty());
        EXPECT_TRUE(r.triangles.empty());
        return;
    }
    EXPECT_EQ(r.out.find("Surface Fit failed"), std::string::npos) << r.out;
    for (const Vec3d& v : r.vertices)
        ASSERT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z));
    sfeval::MeshReport m = Analyze(r, s);
    EXPECT_TRUE(m.watertight()) << m.badEdges << " open edges, " << m.degenerate << " degenerate";
    EXPECT_EQ(m.euler(), 2);
    EXPECT_GT(m.signedVolume, 0);
    // The same mesh: counts equal and every vertex, scaled back, on a vertex of the
    // reference (rounding of the scaled coordinates moves vertices by far less than
    // the cell of 1/32 of the cube).
    EXPECT_EQ(r.triangles.size(), reference.triangles.size());
    EXPECT_EQ(r.vertices.size(), reference.vertices.size());
    std::vector<Point3D> mine, theirs;
    for (const Vec3d& v : r.vertices)
        mine.push_back(Point3D(v.x / s, v.y / s, v.z / s));
    for (const Vec3d& v : reference.vertices)
        theirs.push_back(Point3D(v.x, v.y, v.z));
    EXPECT_EQ(sfeval::UnmatchedPoints(mine, theirs, 1e-6), 0u);
    double worst = 0;
    for (const Vec3d& v : r.vertices)
        worst = std::max(worst, SurfaceDistance(v, s));
    EXPECT_LT(worst, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Scales, Magnitude,
                         ::testing::Values(1e-30, 1e-20, 1e-12, 1e-6, 1e-3, 1.0, 1e3, 1e6, 1e12, 1e20, 1e30),
                         [](const testing::TestParamInfo<double>& i) {
                             std::string n = "x1e" + std::to_string(static_cast<int>(std::lround(std::log10(i.param))));
                             std::replace(n.begin(), n.end(), '-', 'm');
                             return n;
                         });

// A whole run on four threads: under ThreadSanitizer every pass of the pipeline
// (tree, density, normals, constraints, solve, extraction) with real contention;
// elsewhere a closed mesh of the expected size.
TEST(RunThreads, FourThreadsGiveAClosedMesh)
{
    Cloud c = Sphere(6000, 2.5);
    Result r = Reconstruct(c, 6, 4);
    ASSERT_GT(r.triangles.size(), 1000u) << r.out;
    sfeval::MeshReport m = Analyze(r, 2.5);
    EXPECT_TRUE(m.watertight());
    EXPECT_EQ(m.euler(), 2);
    double worst = 0;
    for (const Vec3d& v : r.vertices)
        worst = std::max(worst, SurfaceDistance(v, 2.5));
    EXPECT_LT(worst, 0.03);
}
