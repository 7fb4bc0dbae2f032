// Generate with the remeshing options on meshes chosen for each chart method: every face once, seams
// split, UVs on the page, no overlaps (rasterised independently with OpenCV), no flipped chart,
// statistics, cancel, and identical output across runs and thread counts.
#include "AtlasState.h"
#include "TestMeshes.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

using namespace atlastest;
using atlasgen::ChartType;

namespace {

// Draws every chart's triangles with OpenCV and reports texels claimed by two charts.
std::string checkNoOverlaps(const AtlasOutput& out) {
  // Faces are grouped by the chart index of their first corner, which relies on a face's three
  // corners lying in one chart. Uncharted faces have a negative index and are left out. The
  // ordered map makes the pair named in an error repeatable.
  std::map<int, std::vector<uint32_t>> chartFaces;
  for (uint32_t f = 0; f < out.indices.size() / 3; f++) {
    const int c = out.vertices[out.indices[3 * f]].chartIndex;
    if (c >= 0) chartFaces[c].push_back(f);
  }
  std::vector<cv::Mat> owner;
  // Two texels of slack on each axis keep triangles that touch the right or bottom page border
  // inside the image. Each page needs a matrix constructed on its own, because copies of one
  // cv::Mat would share their texels. The value -1 marks a texel no chart has claimed.
  for (uint32_t p = 0; p < out.atlasCount; p++) owner.push_back(cv::Mat(int(out.height) + 2, int(out.width) + 2, CV_32S, cv::Scalar(-1)));
  // OpenCV takes fixed-point corners here, with 4 fractional bits: a coordinate of 10.3 becomes
  // lround(164.8) = 165, which is 10.3125. Rounding to whole texels instead could make close
  // charts appear to touch.
  const int shift = 4;
  for (const auto& entry : chartFaces) {
    const int page = out.vertices[out.indices[3 * entry.second[0]]].atlasIndex;
    // Neighbouring triangles of one chart both draw the texels along their shared edge. Merging
    // them in a mask first keeps that from counting as an overlap, so what is compared below is
    // chart against chart.
    cv::Mat mask = cv::Mat::zeros(owner[page].size(), CV_8U);
    for (uint32_t f : entry.second) {
      cv::Point pts[3];
      for (int k = 0; k < 3; k++) {
        const auto& v = out.vertices[out.indices[3 * f + k]];
        pts[k] = cv::Point(int(std::lround(v.uv[0] * (1 << shift))), int(std::lround(v.uv[1] * (1 << shift))));
      }
      cv::fillConvexPoly(mask, pts, 3, cv::Scalar(255), cv::LINE_8, shift);
    }
    for (int y = 0; y < mask.rows; y++) {
      for (int x = 0; x < mask.cols; x++) {
        if (!mask.at<uint8_t>(y, x)) continue;
        int& o = owner[page].at<int>(y, x);
        // Charts are stamped one after another, so a texel owned by another index was claimed by a
        // chart drawn earlier. The first such texel ends the check, and an empty string means no
        // overlap.
        if (o >= 0 && o != entry.first) {
          std::ostringstream err;
          err << "charts " << o << " and " << entry.first << " overlap at (" << x << ", " << y << ")";
          return err.str();
        }
        o = entry.first;
      }
    }
  }
  return "";
}

// Returns void because ASSERT_FALSE needs that. The assertion guards the read of utilization[0],
// but a failure leaves just this helper and the calling test goes on.
void expectValid(const TestMesh& mesh, const AtlasOutput& out, const std::string& name) {
  EXPECT_EQ(out.meshCount, 1u) << name;
  EXPECT_GT(out.width, 0u) << name;
  EXPECT_GT(out.height, 0u) << name;
  EXPECT_EQ(checkFacesAndVertices(mesh, out), "") << name;
  EXPECT_EQ(checkUvsInsidePage(out), "") << name;
  EXPECT_EQ(checkNoFlippedCharts(out), "") << name;
  EXPECT_EQ(checkNoOverlaps(out), "") << name;
  ASSERT_FALSE(out.utilization.empty()) << name;
  EXPECT_GT(out.utilization[0], 0.2f) << name;
  EXPECT_LE(out.utilization[0], 1.0f) << name;
}

std::set<uint32_t> chartTypes(const AtlasOutput& out) {
  std::set<uint32_t> types;
  for (const auto& c : out.charts) types.insert(c.type);
  return types;
}

// Parts are moved along x by multiples of the spacing, without looking at their bounds, so the
// spacing must exceed their extent or they would touch.
TestMesh combine(const std::vector<TestMesh>& parts, float spacing) {
  TestMesh scene;
  float offset = 0.0f;
  for (const TestMesh& p : parts) {
    // Taken before the part's vertices are added: after a part of 8 vertices, index 0 of the next
    // part becomes 8.
    const uint32_t base = scene.vertexCount();
    for (uint32_t v = 0; v < p.vertexCount(); v++)
      scene.addVertex(p.positions[3 * v] + offset, p.positions[3 * v + 1], p.positions[3 * v + 2]);
    for (uint32_t i : p.indices) scene.indices.push_back(base + i);
    offset += spacing;
  }
  return scene;
}

}  // namespace

// The mesh maker is a plain function pointer, so its lambdas cannot capture, and the mesh is built
// when its test runs. The required types are a lower limit: a chart of another type is no failure,
// and an empty set demands nothing.
struct MeshCase {
  std::string name;
  TestMesh (*make)();
  std::set<uint32_t> mustHave;
};

// GoogleTest prints a parameter through this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const MeshCase& c) { return os << c.name; }

class GenerateMesh : public ::testing::TestWithParam<MeshCase> {};

// Runs the whole pipeline without a parameterisation callback and checks the geometry of the
// result before asking which chart methods were used.
TEST_P(GenerateMesh, ValidAtlas) {
  const MeshCase& c = GetParam();
  const TestMesh mesh = c.make();
  const AtlasOutput out = generate(mesh, viewerChartOptions(), viewerPackOptions());
  expectValid(mesh, out, c.name);
  const std::set<uint32_t> types = chartTypes(out);
  for (uint32_t t : c.mustHave) EXPECT_TRUE(types.count(t)) << c.name << " lacks chart type " << t;
}

const uint32_t kPlanar = uint32_t(ChartType::Planar), kOrtho = uint32_t(ChartType::Ortho),
               kLscm = uint32_t(ChartType::LSCM);

// The case name becomes part of the test name, so it must be unique and free of spaces and
// punctuation. The millimetre and metre pairs ask for the same chart types from parts that differ
// by a factor of 1000, so a tolerance tied to absolute size would show up here.
INSTANTIATE_TEST_SUITE_P(
    ChartMethods, GenerateMesh,
    ::testing::Values(
        MeshCase{"grid", [] { return makeGrid(20, 20, 10.0f); }, {kPlanar}},
        MeshCase{"cubeWithSeams", [] { return makeCube(5.0f, 4, true); }, {kPlanar}},
        MeshCase{"gentlyCurvedTube",
                 [] {
                   TestMesh gentle = makeCylinder(180, 6, 20.0f, 4.0f, false);
                   // Three indices times two triangles times 30 steps around times 6 rows keeps
                   // 1080 indices, or 360 triangles. The vertex array is not trimmed, so the mesh
                   // also carries vertices that no face uses.
                   gentle.indices.resize(3 * 2 * 30 * 6);  // a sixth of a wide tube: nearly flat
                   return gentle;
                 },
                 {kOrtho}},
        MeshCase{"sphere", [] { return makeCubeSphere(14, 1.0f, 0.0f); }, {kLscm}},
        MeshCase{"bumpySphereMillimetres", [] { return makeBumpySphere(4000, 60.0f); }, {kLscm}},
        MeshCase{"bumpySphereMetres", [] { return makeBumpySphere(4000, 0.06f); }, {kLscm}},
        MeshCase{"turnedPartMillimetres", [] { return makeMechanicalPart(4000, 1.0f); }, {kPlanar, kOrtho}},
        MeshCase{"turnedPartMetres", [] { return makeMechanicalPart(4000, 0.001f); }, {kPlanar, kOrtho}},
        MeshCase{"mixedWinding", [] { return makeMixedWinding(8, 8, 4.0f); }, {}},
        MeshCase{"cappedCylinder", [] { return makeCylinder(48, 8, 1.0f, 3.0f, true); }, {kPlanar}}),
    [](const ::testing::TestParamInfo<MeshCase>& info) { return info.param.name; });

TEST(Generate, PiecewiseChartsInTheOutput) {
  // A flattening that folds every chart: the output is made of piecewise charts and is still valid.
  const TestMesh sphere = makeCubeSphere(10, 1.0f, 0.0f);
  const atlasgen::MeshDecl decl = sphere.decl();
  atlasgen::Atlas* atlas = atlasgen::Create();
  atlasgen::AddMesh(atlas, decl);
  atlasgen::Generate(
      atlas, viewerChartOptions(),
      [](const float*, float* texcoords, uint32_t vertexCount, const uint32_t*, uint32_t) {
        // Mirroring v for vertices 0, 3, 6 and so on, while their neighbours stay in place, turns
        // some triangles over against the others in the chart. The edit is made in place on the
        // coordinates handed to the callback.
        for (uint32_t v = 0; v < vertexCount; v += 3) texcoords[2 * v + 1] *= -1.0f;
      },
      viewerPackOptions());
  // The result is checked after Destroy, so it has to be captured while the atlas still exists.
  const AtlasOutput out = captureOutput(atlas);
  atlasgen::Destroy(atlas);
  expectValid(sphere, out, "folded sphere");
  EXPECT_TRUE(chartTypes(out).count(uint32_t(ChartType::Piecewise)));
}

TEST(Generate, SeamVerticesAreSplitAndKeepTheirSource) {
  // A cube with shared corners: every corner vertex is used by three charts.
  const TestMesh cube = makeCube(2.0f, 1, false);
  const AtlasOutput out = generate(cube, viewerChartOptions(), viewerPackOptions());
  expectValid(cube, out, "cube");
  // The counts below rest on one chart per cube side: 6 charts with 4 corners give 24 output
  // vertices, and 24 spread over 8 source corners gives 3 copies of each.
  ASSERT_EQ(out.charts.size(), 6u);
  EXPECT_EQ(out.vertices.size(), 24u);
  std::map<uint32_t, int> copies;
  for (const auto& v : out.vertices) copies[v.sourceVertex]++;
  EXPECT_EQ(copies.size(), 8u);
  for (const auto& entry : copies) EXPECT_EQ(entry.second, 3);
}

TEST(Generate, IdenticalAcrossRunsAndThreadCounts) {
  const TestMesh scene = combine({makeBumpySphere(1500, 2.0f), makeCube(2.0f, 3, true), makeMechanicalPart(1200, 0.05f),
                                  makeCylinder(30, 6, 1.0f, 3.0f, true), makeCubeSphere(8, 1.5f, 0.0f)},
                                 8.0f);
  const AtlasOutput reference = generate(scene, viewerChartOptions(), viewerPackOptions(), 1);
  expectValid(scene, reference, "scene");
  // 3 and 9 vary the number of threads against the single-threaded reference. The final 1 repeats
  // the reference setting, so a difference there would come from the run itself and not from
  // threading.
  for (uint32_t hw : {3u, 9u, 1u}) {
    const AtlasOutput out = generate(scene, viewerChartOptions(), viewerPackOptions(), hw);
    EXPECT_TRUE(out == reference) << "hardware threads " << hw;
  }
}

TEST(Generate, StatisticsLines) {
  const TestMesh mesh = combine({makeCube(2.0f, 2, true), makeCubeSphere(8, 1.0f, 0.0f)}, 5.0f);
  // The capture must exist before generate runs, or the lines printed during the run would be
  // missed.
  PrintCapture capture(true);
  const AtlasOutput out = generate(mesh, viewerChartOptions(), viewerPackOptions());
  const std::string text = capture.text();
  std::map<uint32_t, int> byType;
  for (const auto& c : out.charts) byType[c.type]++;
  std::ostringstream types;
  // The expected line is rebuilt from the output's own charts, so it stays right if the charting
  // changes. Indexing the map yields 0 for a type that does not occur, which the line must still
  // list.
  types << "   " << byType[0] << " planar charts, " << byType[1] << " ortho charts, " << byType[2] << " LSCM charts, "
        << byType[3] << " piecewise charts\n";
  EXPECT_NE(text.find(types.str()), std::string::npos) << text;
  // The leading spaces are part of the match: without them "8 charts" would also be found inside
  // "18 charts".
  EXPECT_NE(text.find("   " + std::to_string(out.charts.size()) + " charts\n"), std::string::npos);
  EXPECT_NE(text.find("Packing " + std::to_string(out.charts.size()) + " charts\n"), std::string::npos);
  EXPECT_NE(text.find("   Estimating texelsPerUnit as "), std::string::npos);
  EXPECT_NE(text.find("   " + std::to_string(out.width) + "x" + std::to_string(out.height) + " resolution\n"),
            std::string::npos);
  // Just the form is checked, with six decimals; the value is not compared with the output.
  EXPECT_TRUE(std::regex_search(text, std::regex("   [0-9]+\\.[0-9]{6}% utilization\n")));
  std::ostringstream meshLine;
  meshLine << "   mesh 0: " << out.vertices.size() << " vertices, " << mesh.faceCount() << " triangles, "
           << out.charts.size() << " charts\n";
  EXPECT_NE(text.find(meshLine.str()), std::string::npos);
  EXPECT_EQ(text.find("invalid parameterization"), std::string::npos);
}

TEST(Generate, CancelSkipsTheRemainingWork) {
  // Many chart groups; the callback cancels after the first percent of parameterisation.
  std::vector<TestMesh> parts;
  // Spheres and cubes alternate at a spacing of 3, wide enough to keep them apart, so each part
  // becomes a chart group of its own. The count of 40 is confirmed below.
  for (int i = 0; i < 40; i++) parts.push_back(i % 2 ? makeCube(1.0f, 2, true) : makeCubeSphere(5, 1.0f, 0.0f));
  const TestMesh scene = combine(parts, 3.0f);
  const atlasgen::MeshDecl decl = scene.decl();
  struct State {
    int parameterizeCalls = 0;
    bool packed = false;
  } state;
  // The override is in force just while Create runs and is then set back to 0 so that it does not
  // leak into later tests. Few threads mean that few groups are already under way when the cancel
  // arrives.
  atlasgen::internal::setHardwareThreadCountOverride(2);
  atlasgen::Atlas* atlas = atlasgen::Create();
  atlasgen::internal::setHardwareThreadCountOverride(0);
  atlasgen::AddMesh(atlas, decl);
  atlasgen::SetProgressCallback(
      atlas,
      [](atlasgen::ProgressCategory category, int percent, void* user) {
        State* s = static_cast<State*>(user);
        if (category == atlasgen::ProgressCategory::PackCharts) s->packed = true;
        // Returning true lets the work go on. Other categories pass freely, and parameterisation
        // passes at 0 percent; the first higher value asks for the cancel.
        if (category != atlasgen::ProgressCategory::ParameterizeCharts) return true;
        s->parameterizeCalls++;
        return percent == 0;
      },
      &state);
  PrintCapture capture(true);
  atlasgen::Generate(atlas, viewerChartOptions(), nullptr, viewerPackOptions());
  EXPECT_NE(capture.text().find("   Cancelled by user\n"), std::string::npos);
  // Generate still reaches the packing step after a cancel, and that step refuses with this
  // message. It therefore reports no progress and the atlas is left without meshes.
  EXPECT_NE(capture.text().find("PackCharts: ParameterizeCharts must be called first.\n"), std::string::npos);
  EXPECT_FALSE(state.packed);
  EXPECT_EQ(atlas->meshCount, 0u);
  // Groups that had not started when the callback said no were skipped: no chart of theirs was flattened.
  uint32_t flattened = 0, groups = 0;
  for (atlasgen::internal::ChartGroup* group : atlasgen::internal::state(atlas)->registry.chartGroups) {
    groups++;
    bool any = false;
    // A chart counts as processed if its quality record covers faces or its type has become Ortho.
    // One such chart is enough, and the flag then adds 1 for the whole group.
    for (uint32_t c = 0; c < group->chartCount(); c++) any = any || group->chartAt(c)->quality.faceCount > 0 ||
                                                            group->chartAt(c)->type == ChartType::Ortho;
    flattened += any;
  }
  EXPECT_EQ(groups, 40u);
  // How many groups finish before the cancel depends on thread timing, so no exact number is
  // expected, just that some were skipped.
  EXPECT_LT(flattened, groups);
  atlasgen::Destroy(atlas);
}

TEST(Generate, AtlasImageHoldsTheChartsAtTheirUvs) {
  const TestMesh mesh = combine({makeCube(2.0f, 2, true), makeCubeSphere(6, 1.0f, 0.0f)}, 5.0f);
  const atlasgen::MeshDecl decl = mesh.decl();
  // Both settings are needed because the offset between packer and output coordinates depends on
  // block alignment.
  for (bool align : {false, true}) {
    atlasgen::PackOptions options = viewerPackOptions();
    options.createAtlasImage = true;
    options.padding = 2;
    options.alignToBlocks = align;
    atlasgen::Atlas* atlas = atlasgen::Create();
    atlasgen::AddMesh(atlas, decl);
    atlasgen::Generate(atlas, viewerChartOptions(), nullptr, options);
    ASSERT_NE(atlas->image, nullptr);
    const atlasgen::AtlasMesh& out = atlas->meshes[0];
    uint32_t checked = 0;
    for (uint32_t f = 0; f < out.indexCount / 3; f++) {
      const atlasgen::AtlasVertex* v[3] = {&out.vertices[out.indices[3 * f]], &out.vertices[out.indices[3 * f + 1]],
                                           &out.vertices[out.indices[3 * f + 2]]};
      // This cross product is twice the triangle's area, so the limit of 40 stands for 20 square
      // texels: legs of 8 and 5 texels just pass. The absolute value makes it work for either
      // winding.
      const float area = std::fabs((v[1]->uv[0] - v[0]->uv[0]) * (v[2]->uv[1] - v[0]->uv[1]) -
                                   (v[1]->uv[1] - v[0]->uv[1]) * (v[2]->uv[0] - v[0]->uv[0]));
      if (area < 40.0f) continue;  // the centroid texel must lie well inside the triangle
      const float cx = (v[0]->uv[0] + v[1]->uv[0] + v[2]->uv[0]) / 3.0f;
      const float cy = (v[0]->uv[1] + v[1]->uv[1] + v[2]->uv[1]) / 3.0f;
      // The page image is in packer coordinates: without block alignment they are shifted back by the
      // padding, exactly as the output image was cropped.
      const uint32_t x = uint32_t(cx), y = uint32_t(cy);
      ASSERT_LT(x, atlas->width);
      ASSERT_LT(y, atlas->height);
      // The index has no page term, so the charts are expected on the first page of the image.
      const uint32_t texel = atlas->image[y * atlas->width + x];
      // The top bit marks a covered texel, so chart 5 is stored as 0x80000005 and chart 0 stays
      // distinct from an empty texel.
      EXPECT_EQ(texel, uint32_t(v[0]->chartIndex) | 0x80000000u) << f;
      checked++;
    }
    // Guards against a pass in which the area limit skipped nearly all triangles.
    EXPECT_GT(checked, 20u);
    atlasgen::Destroy(atlas);
  }
}

namespace {

// A unit grid and, apart from it, a sliver triangle 100 units long and a thousandth wide: with the
// density estimated from the surface area (about 865 texels per unit) the sliver alone would be some
// 86000 texels long, beyond the largest page.
TestMesh gridAndSliver() {
  TestMesh mesh = makeGrid(4, 4, 1.0f);
  // The sliver's area is 100 * 0.001 / 2 = 0.05, so it hardly changes a density estimated from
  // area, although it is by far the longest shape in the mesh.
  const uint32_t a = mesh.addVertex(0.0f, 5.0f, 0.0f), b = mesh.addVertex(100.0f, 5.0f, 0.0f),
                 c = mesh.addVertex(100.0f, 5.001f, 0.0f);
  // Added last, because the test finds the sliver as the face with the highest index.
  mesh.addFace(a, b, c);
  return mesh;
}

// Longest side of the UV box of a chart's vertices, in texels.
float chartSide(const AtlasOutput& out, const OutputChart& chart) {
  // The box starts inverted so that the first corner sets both limits. -FLT_MAX is needed for the
  // upper one, as FLT_MIN is a small positive number.
  float lo[2] = {FLT_MAX, FLT_MAX}, hi[2] = {-FLT_MAX, -FLT_MAX};
  for (uint32_t f : chart.faces)
    for (int k = 0; k < 3; k++)
      for (int d = 0; d < 2; d++) {
        const float t = out.vertices[out.indices[3 * f + k]].uv[d];
        lo[d] = std::min(lo[d], t);
        hi[d] = std::max(hi[d], t);
      }
  return std::max(hi[0] - lo[0], hi[1] - lo[1]);
}

}  // namespace

TEST(Generate, SliverWithAnEstimatedDensityIsShrunkNotTheAtlasLost) {
  const TestMesh mesh = gridAndSliver();
  const uint32_t sliverFace = mesh.faceCount() - 1;
  struct Case {
    const char* name;
    uint32_t resolution, padding;
    bool bilinearMargin, alignToBlocks;
  };
  for (const Case& c : {Case{"viewer", 0, 8, true, false}, Case{"resolution 512", 512, 1, false, false},
                        Case{"blocks", 0, 2, true, true}}) {
    atlasgen::PackOptions options = viewerPackOptions();
    options.resolution = c.resolution;
    options.padding = c.padding;
    options.bilinearMargin = c.bilinearMargin;
    options.alignToBlocks = c.alignToBlocks;
    const AtlasOutput out = generate(mesh, viewerChartOptions(), options);
    ASSERT_EQ(out.meshCount, 1u) << c.name;
    EXPECT_EQ(checkFacesAndVertices(mesh, out), "") << c.name;
    EXPECT_EQ(checkUvsInsidePage(out), "") << c.name;
    EXPECT_LE(out.width, 32768u) << c.name;
    EXPECT_LE(out.height, 32768u) << c.name;
    // With exactly two charts, one for the sliver and one for the grid, both branches below are
    // exercised.
    ASSERT_EQ(out.charts.size(), 2u) << c.name;
    for (const OutputChart& chart : out.charts) {
      const bool sliver = chart.faces == std::vector<uint32_t>{sliverFace};
      // The grid is one unit wide, so its side in texels should equal the density. The sliver at
      // 865 texels per unit would measure 86500; limited to 16384 it ends near 164 per unit. The
      // lower bound of 16000 catches shrinking by more than needed.
      const float side = chartSide(out, chart);
      if (sliver) {
        // Shrunk to the longest side allowed with an estimated density.
        EXPECT_LE(side, 16384.0f) << c.name;
        EXPECT_GT(side, 16000.0f) << c.name;
      } else {
        // The other chart keeps the estimated density (within the rounding to whole texels).
        EXPECT_NEAR(side, out.texelsPerUnit, 4.0f) << c.name;
      }
    }
  }
}

TEST(Generate, SliverWithAGivenDensityFailsCleanly) {
  // The same sliver at a density the caller gave: it is kept, so the pages would be too large.
  const TestMesh mesh = gridAndSliver();
  atlasgen::PackOptions options = viewerPackOptions();
  // The same value as the estimate in the previous test, so what differs is that the density is
  // given: 100 units still ask for 86500 texels, and this time no chart may be scaled down to fit.
  options.texelsPerUnit = 865.0f;
  PrintCapture capture(false);
  const AtlasOutput out = generate(mesh, viewerChartOptions(), options);
  EXPECT_EQ(out.meshCount, 0u);
  // Matches the start of the message and leaves the sizes that follow unchecked.
  EXPECT_NE(capture.text().find("PackCharts: the atlas would need"), std::string::npos) << capture.text();
}
