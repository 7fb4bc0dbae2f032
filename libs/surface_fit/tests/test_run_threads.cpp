// A whole surface_fit::run on four threads. Also run under ThreadSanitizer, which
// then sees every pass of the pipeline (tree, density, normals, constraints,
// solve, extraction) on the library's pool with real contention.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>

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

namespace {
// A sphere of n points whose positions and normals carry pseudo-random noise, so
// that the sums of many contributions per node round differently in another order.
Cloud NoisySphere(int n, double s, unsigned seed)
{
    Cloud c = Sphere(n, s);
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 1);
    for (size_t i = 0; i < c.points.size(); i++)
    {
        c.points[i].x += 0.004 * s * noise(rng);
        c.points[i].y += 0.004 * s * noise(rng);
        c.points[i].z += 0.004 * s * noise(rng);
        c.normals[i].x += 0.05 * noise(rng);
        c.normals[i].y += 0.05 * noise(rng);
        c.normals[i].z += 0.05 * noise(rng);
    }
    return c;
}

// Hash of the exact corner coordinates of the triangles, each triangle rotated to
// its smallest corner, the triangles sorted: blind to vertex and triangle order.
uint64_t SortedTriangleHash(const Result& r)
{
    using Corner = std::array<uint64_t, 3>;
    std::vector<std::array<Corner, 3>> tris;
    for (const Triangle& t : r.triangles)
    {
        std::array<Corner, 3> x;
        for (int k = 0; k < 3; k++)
        {
            const Vec3d& v = r.vertices[static_cast<size_t>(t.indices[static_cast<size_t>(k)])];
            std::memcpy(&x[k][0], &v.x, 8);
            std::memcpy(&x[k][1], &v.y, 8);
            std::memcpy(&x[k][2], &v.z, 8);
        }
        std::rotate(x.begin(), std::min_element(x.begin(), x.end()), x.end());
        tris.push_back(x);
    }
    std::sort(tris.begin(), tris.end());
    uint64_t h = 1469598103934665603ull;
    for (const auto& t : tris)
        for (const Corner& c : t)
            for (uint64_t w : c)
                for (int b = 0; b < 8; b++)
                    h = (h ^ ((w >> (8 * b)) & 0xff)) * 1099511628211ull;
    return h;
}

// Largest distance from a vertex of `a` to the nearest vertex of `b`.
double VertexDistance(const Result& a, const Result& b)
{
    std::vector<Vec3d> sorted = b.vertices;
    std::sort(sorted.begin(), sorted.end(), [](const Vec3d& p, const Vec3d& q) { return p.x < q.x; });
    double worst = 0;
    for (const Vec3d& v : a.vertices)
    {
        double best = 1e300;
        auto from = std::lower_bound(sorted.begin(), sorted.end(), v.x - 1e-3,
                                     [](const Vec3d& p, double x) { return p.x < x; });
        for (auto it = from; it != sorted.end() && it->x <= v.x + 1e-3; ++it)
        {
            double dx = it->x - v.x, dy = it->y - v.y, dz = it->z - v.z;
            best = std::min(best, std::sqrt(dx * dx + dy * dy + dz * dz));
        }
        worst = std::max(worst, best);
    }
    return worst;
}
} // namespace

// The parallel passes add many contributions into shared node values: on a given
// thread count their order, and so the mesh, must be the same in every run; on
// another thread count only the rounding may differ.
TEST(RunThreads, EightThreadsRepeatTheirMeshExactly)
{
    Cloud c = NoisySphere(6000, 2.5, 7);
    Result first = Reconstruct(c, 5, 8);
    ASSERT_GT(first.triangles.size(), 1000u) << first.out;
    uint64_t hash = SortedTriangleHash(first);
    for (int run = 0; run < 2; run++)
    {
        Result again = Reconstruct(c, 5, 8);
        EXPECT_EQ(again.triangles.size(), first.triangles.size());
        EXPECT_EQ(SortedTriangleHash(again), hash) << "run " << run + 2;
    }

    Result single = Reconstruct(c, 5, 1);
    ASSERT_GT(single.triangles.size(), 1000u) << single.out;
    EXPECT_EQ(single.triangles.size(), first.triangles.size());
    // Cells at depth 5 are about 0.2 wide here; rounding moves vertices by far less.
    EXPECT_LT(VertexDistance(first, single), 1e-6);
    EXPECT_LT(VertexDistance(single, first), 1e-6);
}
