// Generate on meshes of every magnitude from 1e-30 to 1e30 (and beyond float's comfort in between):
// uniformly scaled meshes give the charts of the unit-size mesh, other finite input gives a valid
// atlas or no output with a message, never an abort or a broken atlas.
#include "TestMeshes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <set>
#include <string>
#include <vector>

using namespace atlastest;

namespace {

// The 8 x 8 grid surface z = 0.3 (u^2 - v^2) over [-1, 1]^2, x and y scaled by sxy, z by sz.
TestMesh saddle(double sxy, double sz) {
  TestMesh m;
  const int n = 8;
  for (int j = 0; j <= n; j++) {
    for (int i = 0; i <= n; i++) {
      const double u = double(i) / n * 2.0 - 1.0, v = double(j) / n * 2.0 - 1.0;
      m.addVertex(float(sxy * u), float(sxy * v), float(sz * 0.3 * (u * u - v * v)));
    }
  }
  for (int j = 0; j < n; j++) {
    for (int i = 0; i < n; i++) {
      const uint32_t a = uint32_t(j * (n + 1) + i), b = a + 1, c = a + n + 1, d = c + 1;
      m.addFace(a, b, d);
      m.addFace(a, d, c);
    }
  }
  return m;
}

TestMesh scaledBy(const TestMesh& mesh, double s) {
  TestMesh out = mesh;
  for (float& p : out.positions) p = float(double(p) * s);
  return out;
}

// The charts as sets of faces, independent of their numbering.
std::set<std::vector<uint32_t>> partition(const AtlasOutput& out) {
  std::set<std::vector<uint32_t>> charts;
  for (const auto& c : out.charts) {
    std::vector<uint32_t> faces = c.faces;
    std::sort(faces.begin(), faces.end());
    charts.insert(faces);
  }
  return charts;
}

void expectValidAtlas(const TestMesh& mesh, const AtlasOutput& out, const std::string& what) {
  EXPECT_EQ(checkFacesAndVertices(mesh, out), "") << what;
  EXPECT_EQ(checkUvsInsidePage(out), "") << what;
  EXPECT_EQ(countFlippedTriangles(out).flipped, 0u) << what;
  EXPECT_TRUE(std::isfinite(out.texelsPerUnit)) << what;
  for (float u : out.utilization) EXPECT_TRUE(u >= 0.0f && u <= 1.0f) << what;
}

const double kMagnitudes[] = {1e-30, 1e-20, 1e-15, 1e-12, 1e-9, 1e-6, 1e-3, 1e-2, 0.5, 1.0, 7.0,  1e3,
                              1e5,   1e6,   1e9,   3e9,   1e12, 1e15, 1e18, 1e20, 1e25, 1e30, 3e38};

TEST(Magnitudes, UniformScalingKeepsTheChartsOfTheUnitMesh) {
  // The saddle and the bumpy sphere have no ties in their growth costs, so every scale gives the
  // very charts of the unit mesh. The turned part is full of equal costs that rounding decides
  // differently at other scales (already at 7 units): equivalent charts only.
  struct Case {
    TestMesh mesh;
    bool sameCharts;
  };
  const std::vector<Case> cases = {{saddle(1.0, 1.0), true},
                                   {makeCubeSphere(6, 1.0f, 0.15f), true},
                                   {makeTurnedPart(24, 2, 1.0f), false}};
  for (size_t m = 0; m < cases.size(); m++) {
    const TestMesh& base = cases[m].mesh;
    const Outcome unit = generateQuietly(base, 1.1920929e-7f);
    ASSERT_GT(unit.out.chartCount, 0u);
    expectValidAtlas(base, unit.out, "unit mesh " + std::to_string(m));
    for (double s : kMagnitudes) {
      const std::string what = "mesh " + std::to_string(m) + " at " + std::to_string(s);
      const TestMesh mesh = scaledBy(base, s);
      // Only finite input counts (the largest magnitude overflows float for the larger meshes).
      if (!std::all_of(mesh.positions.begin(), mesh.positions.end(), [](float p) { return std::isfinite(p); })) continue;
      // The colocal epsilon is a distance of the caller's: it scales with the mesh.
      const Outcome r = generateQuietly(mesh, float(1.1920929e-7 * s));
      expectValidAtlas(mesh, r.out, what);
      EXPECT_EQ(r.printed.find("ASSERT"), std::string::npos) << what << ": " << r.printed;
      // Every face charted, as at unit size.
      for (const auto& v : r.out.vertices) ASSERT_GE(v.chartIndex, 0) << what;
      const double tolerance = cases[m].sameCharts ? 0.05 : 0.2;
      if (cases[m].sameCharts) {
        EXPECT_EQ(partition(r.out), partition(unit.out)) << what;
      } else {
        EXPECT_NEAR(double(r.out.chartCount), double(unit.out.chartCount), tolerance * unit.out.chartCount) << what;
      }
      // Texels per unit follow the scale; the atlas size does not.
      const double expected = double(unit.out.texelsPerUnit) / s;
      if (expected < double(FLT_MAX)) {
        EXPECT_NEAR(double(r.out.texelsPerUnit) / expected, 1.0, 0.02) << what;
      }
      EXPECT_NEAR(double(r.out.width), double(unit.out.width), tolerance * unit.out.width) << what;
      EXPECT_NEAR(double(r.out.height), double(unit.out.height), tolerance * unit.out.height) << what;
    }
  }
}

TEST(Magnitudes, PowerOfTwoRescalesGiveIdenticalUvs) {
  // Far outside the sizes kept as given, meshes that differ by a power of two are stored alike.
  const TestMesh base = makeCubeSphere(6, 1.0f, 0.15f);
  const Outcome a = generateQuietly(scaledBy(base, std::ldexp(1.0, -100)), float(std::ldexp(1.1920929e-7, -100)));
  const Outcome b = generateQuietly(scaledBy(base, std::ldexp(1.0, 100)), float(std::ldexp(1.1920929e-7, 100)));
  ASSERT_GT(a.out.chartCount, 0u);
  EXPECT_TRUE(a.out.vertices.size() == b.out.vertices.size() && a.out.indices == b.out.indices);
  for (size_t v = 0; v < a.out.vertices.size() && v < b.out.vertices.size(); v++) {
    ASSERT_EQ(a.out.vertices[v].uv[0], b.out.vertices[v].uv[0]);
    ASSERT_EQ(a.out.vertices[v].uv[1], b.out.vertices[v].uv[1]);
  }
  EXPECT_EQ(double(a.out.texelsPerUnit), std::ldexp(double(b.out.texelsPerUnit), 200));
}

TEST(Magnitudes, OtherFiniteInputGivesAnAtlasOrNoOutput) {
  // Stretched along z only (the surface turns into a wall of slivers), with the default epsilon
  // (tiny meshes then collapse into one point), and far from the origin.
  struct Case {
    double sxy, sz, offset;
  };
  std::vector<Case> cases;
  for (double s : kMagnitudes) {
    cases.push_back({1.0, s, 0.0});
    cases.push_back({s, s, 0.0});
    cases.push_back({1.0, 1.0, s});
    cases.push_back({s, 1.0, 0.0});
  }
  for (const Case& c : cases) {
    const std::string what = "xy " + std::to_string(c.sxy) + " z " + std::to_string(c.sz) + " offset " +
                             std::to_string(c.offset);
    TestMesh mesh = saddle(c.sxy, c.sz);
    for (size_t i = 0; i < mesh.positions.size(); i += 3) mesh.positions[i] = float(mesh.positions[i] + c.offset);
    const Outcome r = generateQuietly(mesh, 1.1920929e-7f);
    if (r.out.meshCount == 0) {
      // No atlas: the reason was printed.
      EXPECT_NE(r.printed.find("PackCharts:"), std::string::npos) << what;
      continue;
    }
    expectValidAtlas(mesh, r.out, what);
  }
}

TEST(Magnitudes, TinyMeshWithTheDefaultEpsilonDoesNotFold) {
  // A wavy 8 x 8 grid half a micron wide: the default epsilon merges corners a quarter of the mesh
  // apart, so charts get t-junctions stitched in and their output triangles are not the faces that
  // were flattened. Those triangles must not fold either.
  TestMesh m;
  const int n = 8;
  const double s = 5e-7;
  for (int j = 0; j <= n; j++) {
    for (int i = 0; i <= n; i++) {
      const double u = double(i) / n * 2.0 - 1.0, v = double(j) / n * 2.0 - 1.0;
      m.addVertex(float(s * u), float(s * v), float(s * std::sin(3.0 * u) * std::cos(5.0 * v)));
    }
  }
  for (int j = 0; j < n; j++) {
    for (int i = 0; i < n; i++) {
      const uint32_t a = uint32_t(j * (n + 1) + i), b = a + 1, c = a + n + 1, d = c + 1;
      m.addFace(a, b, d);
      m.addFace(a, d, c);
    }
  }
  const Outcome r = generateQuietly(m, 1.1920929e-7f);
  ASSERT_GT(r.out.chartCount, 0u);
  expectValidAtlas(m, r.out, "wavy grid");
}

TEST(Magnitudes, AtlasBeyondThePageLimitFailsCleanly) {
  // A texel density that asks for pages of millions of texels on a side.
  const TestMesh mesh = makeGrid(4, 4, 1.0f);
  PrintCapture capture(false);
  atlasgen::Atlas* atlas = atlasgen::Create();
  atlasgen::AddMesh(atlas, mesh.decl(), 0);
  atlasgen::PackOptions options = viewerPackOptions();
  options.texelsPerUnit = 1e7f;
  atlasgen::Generate(atlas, viewerChartOptions(), nullptr, options);
  EXPECT_EQ(atlas->meshCount, 0u);
  EXPECT_EQ(atlas->width, 0u);
  EXPECT_EQ(atlas->chartCount, 0u);
  EXPECT_NE(capture.text().find("PackCharts: the atlas would need"), std::string::npos) << capture.text();
  // The atlas stays usable: a sensible density packs it.
  atlasgen::PackCharts(atlas, viewerPackOptions());
  EXPECT_EQ(atlas->meshCount, 1u);
  EXPECT_GT(atlas->chartCount, 0u);
  atlasgen::Destroy(atlas);
}

}  // namespace
