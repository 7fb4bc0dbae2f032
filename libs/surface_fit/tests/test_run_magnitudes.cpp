// surface_fit::run end to end across coordinate magnitudes.
//
// A cloud scaled by s must give the mesh of the unscaled cloud scaled by s (up to
// rounding), or fail cleanly ("Surface Fit failed: ..." and empty outputs); a
// mesh reported for a scale must never be garbage.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "RunTestUtil.h"

using namespace surface_fit;

namespace {
using namespace sfrun;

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
