// A whole surface_fit::run on four threads. Also run under ThreadSanitizer, which
// then sees every pass of the pipeline (tree, density, normals, constraints,
// solve, extraction) on the library's pool with real contention.

#include <algorithm>

#include "RunTestUtil.h"

using namespace sfrun;

TEST(RunThreads, FourThreadsGiveAClosedMesh)
{
    Cloud c = Sphere(4000, 2.5);
    Result r = Reconstruct(c, 5, 4);
    ASSERT_GT(r.triangles.size(), 1000u) << r.out;
    sfeval::MeshReport m = Analyze(r, 2.5);
    EXPECT_TRUE(m.watertight());
    EXPECT_EQ(m.euler(), 2);
    double worst = 0;
    for (const Vec3d& v : r.vertices)
        worst = std::max(worst, SurfaceDistance(v, 2.5));
    EXPECT_LT(worst, 0.05);
}
