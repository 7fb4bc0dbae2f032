/*
 * Checks how triangles are rasterised in UV space into a grid of texels, and how the covered
 * texels are then packed into a compressed list. Most tests draw a single triangle whose coverage
 * can be worked out by hand. A texel (x, y) is stored at x + W * y, is sampled at its centre ((x +
 * 0.5) / W, (y + 0.5) / H), and counts as uncovered when its direction is the zero vector. Further
 * tests cover rejected meshes, vanishing normals and directions taken from a second mesh.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "BakeTestSupport.h"
#include "Baking/compute.h"

using bake::CompressedMapUV;
using bake::MapUV;
using bake::Mesh;
using bake::Vector2;
using bake::Vector3;

namespace {

// Positions are fixed in the z = 0 plane and only the UVs vary. Without explicit normals the tests
// expect (0, 0, 1), the normal of that plane. The tangent space is computed here because the map
// takes its tangents from the mesh.
Mesh oneTriangle(Vector2 a, Vector2 b, Vector2 c, std::vector<Vector3> normals = {}) {
  Mesh m = baketest::indexedMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}, normals, {a, b, c});
  m.computeTangentSpace();
  return m;
}

}  // namespace

TEST(TexelMap, FourByFourHalfSquare) {
  Mesh m = oneTriangle({0, 0}, {1, 0}, {0, 1});
  auto map = MapUV::fromMesh(&m, 4, 4);
  ASSERT_TRUE(map);
  ASSERT_EQ(map->directions.size(), 16u);
  ASSERT_EQ(map->tangents.size(), 16u);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      const Vector3& d = map->directions[size_t(x + 4 * y)];
      // The centre of (x, y) lies inside when (x + y + 1) / 4 <= 1. Texels with x + y = 3 have
      // their centre exactly on the long edge and count as covered.
      EXPECT_EQ(d == Vector3(0, 0, 1), x + y <= 3) << x << "," << y;
      if (x + y > 3) {
        EXPECT_EQ(map->positions[size_t(x + 4 * y)], Vector3());
      }
    }
  EXPECT_FLOAT_EQ(map->uvs[0].x, 0.125f);
  EXPECT_FLOAT_EQ(map->uvs[0].y, 0.125f);
  // Position follows the UV blend: texel (1, 2) centre (0.375, 0.625) maps to (0.375, 0.625, 0).
  EXPECT_NEAR(map->positions[1 + 4 * 2].x, 0.375f, 1e-6);
  EXPECT_NEAR(map->positions[1 + 4 * 2].y, 0.625f, 1e-6);
  // U grows along +x in this mesh, so the tangent points that way.
  EXPECT_NEAR(map->tangents[0].x, 1.0f, 1e-6);

  CompressedMapUV c(map.get());
  EXPECT_EQ(c.width, 4u);
  ASSERT_EQ(c.size(), 10u);  // x + y <= 3
  // Compression keeps the grid order, so indices strictly increase, and entry i holds the data of
  // grid texel indices[i].
  for (size_t i = 0; i < c.size(); ++i) {
    uint32_t j = c.indices[i];
    EXPECT_LE(j % 4 + j / 4, 3u);
    if (i) {
      EXPECT_GT(j, c.indices[i - 1]);
    }
    EXPECT_EQ(c.directions[i], map->directions[j]);
    EXPECT_EQ(c.uvs[i], map->uvs[j]);
  }
  EXPECT_EQ(c.tangents.size(), c.size());
  // Both packings keep the order of the compressed map: the first holds position and direction,
  // the second holds tangent and bitangent.
  auto pix = bake::makePixels(c);
  auto pixT = bake::makePixelsT(c);
  ASSERT_EQ(pix.size(), c.size());
  ASSERT_EQ(pixT.size(), c.size());
  EXPECT_EQ(pix[3].p[0], c.positions[3].x);
  EXPECT_EQ(pix[3].d[2], c.directions[3].z);
  EXPECT_EQ(pix[3].pad0, 0.0f);
  EXPECT_EQ(pixT[3].t[0], c.tangents[3].x);
  EXPECT_EQ(pixT[3].b[1], c.bitangents[3].y);
}

TEST(TexelMap, EdgesOfTheUnitSquareReachTheBorderTexels) {
  Mesh m = oneTriangle({0, 0}, {1, 0}, {1, 1});
  auto map = MapUV::fromMesh(&m, 8, 8);
  ASSERT_TRUE(map);
  // The centre (1/16, 1/16) lies on the diagonal edge u = v, so this also checks that an edge
  // counts as covered.
  EXPECT_EQ(map->directions[0], Vector3(0, 0, 1));       // column 0 from u = 0
  EXPECT_EQ(map->directions[7], Vector3(0, 0, 1));       // column W - 1 from u = 1
  EXPECT_EQ(map->directions[7 + 8 * 7], Vector3(0, 0, 1));
  // The top left texel is on the far side of the diagonal and must stay empty.
  EXPECT_EQ(map->directions[0 + 8 * 7], Vector3());
}

TEST(TexelMap, CoverageMatchesAnExactPointInTriangleTest) {
  std::mt19937 rng(9);
  // Corners may fall slightly outside the unit square, so triangles cut by the border are tested
  // too.
  std::uniform_real_distribution<float> u(-0.1f, 1.1f);
  for (int round = 0; round < 40; ++round) {
    Vector2 a(u(rng), u(rng)), b(u(rng), u(rng)), c(u(rng), u(rng));
    Mesh m = oneTriangle(a, b, c);
    // The sides differ, so swapping width and height or x and y would show.
    const unsigned W = 37, H = 23;
    auto map = MapUV::fromMesh(&m, W, H);
    ASSERT_TRUE(map);
    for (unsigned y = 0; y < H; ++y)
      for (unsigned x = 0; x < W; ++x) {
        double px = (x + 0.5) / W, py = (y + 0.5) / H;
        // Twice the signed area. It divides both weights below, so its sign cancels and either
        // winding gives the same result. At corner b, w1 is 1 and w2 is 0.
        double det = (double(b.x) - a.x) * (double(c.y) - a.y) - (double(b.y) - a.y) * (double(c.x) - a.x);
        double w1 = ((double(c.y) - a.y) * (px - a.x) - (double(c.x) - a.x) * (py - a.y)) / det;
        double w2 = ((double(b.x) - a.x) * (py - a.y) - (px - a.x) * (double(b.y) - a.y)) / det;
        double w0 = 1 - w1 - w2;
        // Weights down to -0.001 still count as covered. The margin e leaves a thin band around
        // each limit, for example -0.0011 to -0.0009, where rounding may decide either way and
        // nothing is checked.
        auto inside = [](double w, double e) { return w >= -0.001 + e && w <= 1 - e; };
        auto outside = [](double w, double e) { return w < -0.001 - e || w > 1 + e; };
        const double e = 1e-4;
        // Inside needs all three weights within the limits, outside needs just one beyond them. A
        // texel in the band is neither.
        bool in = inside(w0, e) && inside(w1, e) && inside(w2, e);
        bool out = outside(w0, e) || outside(w1, e) || outside(w2, e);
        bool covered = map->directions[x + W * y] == Vector3(0, 0, 1);
        if (in) {
          EXPECT_TRUE(covered) << round << " " << x << "," << y;
        }
        if (out) {
          EXPECT_FALSE(covered) << round << " " << x << "," << y;
        }
      }
  }
}

TEST(TexelMap, LaterTrianglesOverwriteEarlierOnes) {
  Mesh m = baketest::indexedMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 5}, {1, 0, 5}, {0, 1, 5}}, {0, 1, 2, 3, 4, 5},
                                 {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}},
                                 {{0, 0}, {1, 0}, {0, 1}, {0, 0}, {1, 0}, {0, 1}});
  // Both triangles share the same UVs and differ in height and normal, so the result shows which
  // was written last.
  auto map = MapUV::fromMesh(&m, 4, 4);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->directions[0], Vector3(1, 0, 0));
  EXPECT_FLOAT_EQ(map->positions[0].z, 5.0f);
}

TEST(TexelMap, MissingCornerDataAndBadInputs) {
  Mesh m = oneTriangle({0, 0}, {1, 0}, {0, 1});
  Mesh noNormal = m;
  noNormal.corners[1].normal = Mesh::None;
  // One corner without a normal rejects the whole mesh with a null map instead of leaving a hole.
  EXPECT_EQ(MapUV::fromMesh(&noNormal, 4, 4), nullptr);
  Mesh noUv = m;
  noUv.corners[2].texcoord = Mesh::None;
  EXPECT_EQ(MapUV::fromMesh(&noUv, 4, 4), nullptr);
  Mesh broken = m;
  // The mesh has three positions, so index 99 is out of range.
  broken.corners[0].position = 99;
  EXPECT_EQ(MapUV::fromMesh(&broken, 4, 4), nullptr);
  EXPECT_EQ(MapUV::fromMesh(nullptr, 4, 4), nullptr);
  EXPECT_EQ(MapUV::fromMeshes(&m, nullptr, 4, 4), nullptr);
  // NaN and huge texture coordinates neither crash nor cover anything.
  Mesh wild = oneTriangle({NAN, 0}, {1e30f, 0}, {0, -1e30f});
  auto map = MapUV::fromMesh(&wild, 4, 4);
  ASSERT_TRUE(map);
  CompressedMapUV c(map.get());
  EXPECT_EQ(c.size(), 0u);
  // An empty map compresses to nothing; a null map too.
  Mesh empty;
  // A mesh without triangles is valid input: the map exists but covers nothing, unlike the null
  // returned for broken meshes.
  auto e = MapUV::fromMesh(&empty, 8, 8);
  ASSERT_TRUE(e);
  EXPECT_EQ(CompressedMapUV(e.get()).size(), 0u);
  EXPECT_EQ(CompressedMapUV(nullptr).size(), 0u);
}

TEST(TexelMap, CancellingNormalsAreDropped) {
  // Corner normals (0,0,1) and (0,0,-1) on one edge: the blend vanishes at the edge's midpoint.
  Mesh m = oneTriangle({0, 0}, {1, 0}, {0.5f, 1}, {{0, 0, 1}, {0, 0, -1}, {0, 0, 1}});
  auto map = MapUV::fromMesh(&m, 8, 8);
  ASSERT_TRUE(map);
  CompressedMapUV c(map.get());
  // Directions that survive compression have unit length, so a blend that cancelled out cannot get
  // through.
  for (size_t i = 0; i < c.size(); ++i) EXPECT_NEAR(c.directions[i].length(), 1.0f, 1e-5);
  size_t covered = 0;
  for (const Vector3& d : map->directions)
    if (!(d == Vector3())) ++covered;
  // Compression may drop texels of the full map but must not add any.
  EXPECT_GE(covered, c.size());
}

TEST(TexelMap, DirectionMeshAndHybridBlend) {
  Mesh low = oneTriangle({0, 0}, {1, 0}, {0, 1});
  Mesh dirs = low;
  // The second mesh shares its UVs with the first and differs only in its normals, so the source
  // of each direction can be told apart.
  for (Vector3& n : dirs.normals) n = Vector3(1, 0, 0);
  auto fromDirs = MapUV::fromMeshes(&low, &dirs, 16, 16);
  ASSERT_TRUE(fromDirs);
  // Directions come from the second mesh, while the normals stay those of the low mesh.
  EXPECT_EQ(fromDirs->directions[0], Vector3(1, 0, 0));
  EXPECT_EQ(fromDirs->normals[0], Vector3(0, 0, 1));

  // The weight of the low normal is the distance to the nearest UV edge divided by 0.05, limited
  // to 1. At an edge the second mesh decides alone.
  auto hybrid = MapUV::fromMeshes_Hybrid(&low, &dirs, 16, 16, 0.05f);
  ASSERT_TRUE(hybrid);
  // Texel (0, 0): centre (1/32, 1/32) is 0.03125 from two edges: weight 0.625.
  Vector3 expected = bake::normalize(Vector3(0, 0, 1) * 0.625f + Vector3(1, 0, 0) * 0.375f);
  EXPECT_NEAR(hybrid->directions[0].x, expected.x, 1e-5);
  EXPECT_NEAR(hybrid->directions[0].z, expected.z, 1e-5);
  // Texel (4, 4) is far (more than 0.05) from every edge: the low normal.
  EXPECT_EQ(hybrid->directions[4 + 16 * 4], Vector3(0, 0, 1));
  EXPECT_EQ(hybrid->normals[0], Vector3(0, 0, 1));
  // On the hypotenuse (texel (7, 8): centre (15/32, 17/32), on u + v = 1): the direction mesh.
  EXPECT_NEAR(hybrid->directions[7 + 16 * 8].x, 1.0f, 1e-5);
}
