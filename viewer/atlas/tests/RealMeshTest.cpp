// Generate with the remeshing options on real meshes (the scanned and modelled objects of Debian's
// libcgal-demo data): no output triangle winds against its chart, in any chart type.
#include "TestMeshes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace atlastest;

namespace {

class RealMeshes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_folder = new TempFolder();
    ASSERT_FALSE(s_folder->path().empty());
    s_error = extractCgalDemoMeshes(kNames, s_folder->path());
  }
  static void TearDownTestSuite() {
    delete s_folder;
    s_folder = nullptr;
  }
  static TestMesh load(const std::string& name) {
    TestMesh mesh;
    EXPECT_EQ(s_error, "");
    EXPECT_TRUE(readOff(s_folder->path() + "/" + name + ".off", mesh)) << name;
    return mesh;
  }

  // Dense, irregular meshes: camel and man folded piecewise and ortho charts before.
  static inline const std::vector<std::string> kNames = {"camel", "man", "elephant", "fandisk"};
  static inline TempFolder* s_folder = nullptr;
  static inline std::string s_error;
};

TEST_F(RealMeshes, NoTriangleIsFlippedAgainstItsChart) {
  for (const std::string& name : kNames) {
    const TestMesh mesh = load(name);
    ASSERT_GT(mesh.faceCount(), 5000u) << name;
    const AtlasOutput out = generate(mesh, viewerChartOptions(), viewerPackOptions());
    EXPECT_EQ(checkFacesAndVertices(mesh, out), "") << name;
    EXPECT_EQ(checkUvsInsidePage(out), "") << name;
    const FlipCount flips = countFlippedTriangles(out);
    EXPECT_EQ(flips.flipped, 0u) << name << ": planar " << flips.flippedByType[0] << ", ortho "
                                 << flips.flippedByType[1] << ", LSCM " << flips.flippedByType[2] << ", piecewise "
                                 << flips.flippedByType[3] << ", largest " << flips.largestFlippedArea << " texels";
    // Only faces that the generator leaves out by definition (an area of at most 2^-23, or corners
    // closer than the epsilon) may be uncharted: the fix must not drop faces from the atlas.
    uint32_t uncharted = 0;
    for (uint32_t f = 0; f < mesh.faceCount(); f++) {
      if (out.vertices[out.indices[3 * f]].chartIndex >= 0) continue;
      uncharted++;
      double p[3][3];
      for (int k = 0; k < 3; k++)
        for (int c = 0; c < 3; c++) p[k][c] = mesh.positions[3 * mesh.indices[3 * f + k] + c];
      const double u[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
      const double v[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
      const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
      const double area = 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      EXPECT_LE(area, 1.2e-7) << name << " face " << f << " is uncharted";
    }
    EXPECT_LT(uncharted, mesh.faceCount() / 50) << name;
    EXPECT_GT(out.chartCount, 0u) << name;
  }
}

}  // namespace
