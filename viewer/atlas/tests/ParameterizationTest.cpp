// Chart flattening: projections, quality checks, LSCM, the parameterisation callback, piecewise
// replacement and the invalid-chart report.
#include "AtlasState.h"
#include "TestMeshes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace atlasgen;
using namespace atlasgen::internal;
using atlastest::TestMesh;

namespace {

// A mesh with given positions and UVs, boundaries built.
Mesh* uvMesh(const TestMesh& m, const std::vector<Vector2>& uvs) {
  // The caller owns the returned mesh and releases it with deleteObject. A vertex past the end of
  // uvs gets a default Vector2, so a shorter list is accepted.
  Mesh* mesh = newObject<Mesh>(1.1920929e-7f, m.vertexCount(), m.faceCount());
  for (u32 v = 0; v < m.vertexCount(); v++)
    mesh->addVertex(Vector3(m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]), Vector3(),
                    v < uvs.size() ? uvs[v] : Vector2());
  for (u32 f = 0; f < m.faceCount(); f++) mesh->addFace(m.indices[3 * f], m.indices[3 * f + 1], m.indices[3 * f + 2]);
  mesh->createBoundaries();
  return mesh;
}

// Applies one linear map to x and y, u = su * x + shear * y and v = sv * y, ignoring z. Areas
// scale by su * sv, so a shear leaves them unchanged and a negative sv mirrors the whole map.
// Scales of 2 and 1 turn a unit square into area 2.
std::vector<Vector2> planarUvs(const TestMesh& m, float su, float sv, float shear = 0.0f) {
  std::vector<Vector2> uvs;
  for (u32 v = 0; v < m.vertexCount(); v++) {
    const float x = m.positions[3 * v], y = m.positions[3 * v + 1];
    uvs.push_back(Vector2(su * x + shear * y, sv * y));
  }
  return uvs;
}

// Spherical cap of the given half angle (radians), triangulated as rings around the pole.
TestMesh sphereCap(float halfAngle, int rings, int segments) {
  // Vertex 0 is the pole, and ring r holds `segments` vertices starting at 1 + (r - 1) * segments.
  // With 8 rings of 24 this gives 193 vertices and 24 + 2 * 24 * 7 = 360 faces.
  TestMesh m;
  m.addVertex(0, 0, 1);
  for (int r = 1; r <= rings; r++) {
    const float theta = halfAngle * float(r) / float(rings);
    for (int s = 0; s < segments; s++) {
      const float phi = 6.2831853f * float(s) / float(segments);
      m.addVertex(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta));
    }
  }
  // The modulo closes each ring without a duplicate seam vertex: with 24 segments at(2, 24) is 1 +
  // 24 + 0 = 25, the same as at(2, 0). r starts at 1, as the pole is not part of a ring.
  auto at = [&](int r, int s) { return uint32_t(1 + (r - 1) * segments + (s % segments)); };
  // The fan and the ring faces below share one winding, clockwise seen from outside the sphere.
  // Their normals point inward, which is why the tests pair this cap with the basis normal (0, 0,
  // -1).
  for (int s = 0; s < segments; s++) m.addFace(0, at(1, s + 1), at(1, s));
  for (int r = 1; r < rings; r++) {
    for (int s = 0; s < segments; s++) {
      m.addFace(at(r, s), at(r, s + 1), at(r + 1, s + 1));
      m.addFace(at(r, s), at(r + 1, s + 1), at(r + 1, s));
    }
  }
  return m;
}

// Group mesh plus one chart over all its faces.
struct OneChart {
  // Both pointers are owned here and freed by the destructor, so an instance must not be copied.
  Mesh* group;
  Chart* chart;
  // Kept as a member so that a test can build further charts with the same scratch, as the
  // piecewise test does for its pieces.
  ChartBuildScratch scratch;
  OneChart(const TestMesh& m, const Basis& basis) {
    group = newObject<Mesh>(1.1920929e-7f, m.vertexCount(), m.faceCount());
    for (u32 v = 0; v < m.vertexCount(); v++)
      group->addVertex(Vector3(m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]));
    for (u32 f = 0; f < m.faceCount(); f++) group->addFace(m.indices[3 * f], m.indices[3 * f + 1], m.indices[3 * f + 2]);
    group->createColocals();
    group->createBoundaries();
    std::vector<u32> faces(m.faceCount());
    // The identity list keeps chart faces in the order of the input mesh, so tests can use a face
    // index of one for the other.
    for (u32 f = 0; f < faces.size(); f++) faces[f] = f;
    chart = newObject<Chart>(scratch, basis, faces.data(), u32(faces.size()), group);
  }
  ~OneChart() {
    // Destroyed in reverse order of creation, because the chart was built over the group mesh.
    deleteObject(chart);
    deleteObject(group);
  }
};

// The normal must not be zero, since it is normalised first. Taking the bitangent as normal x
// tangent makes the frame right-handed: tangent x bitangent gives the normal back, so projecting
// on the two axes keeps the winding of faces that look along the normal.
Basis basisAlong(Vector3 normal) {
  Basis b;
  b.normal = normalize(normal);
  b.tangent = computeTangent(b.normal);
  b.bitangent = cross(b.normal, b.tangent);
  return b;
}

}  // namespace

TEST(Parameterization, FlippedFacesFollowTheMajority) {
  TestMesh grid = atlastest::makeGrid(4, 4, 1.0f);  // 32 faces
  struct Case {
    const char* name;
    std::vector<u32> mirrored;
    u32 flipped;
  };
  // UVs (x, -y) mirror every face; mirroring individual faces is done by swapping their corners.
  for (bool mirrorAll : {false, true}) {
    // With the mirrored map all 32 faces have negative UV area, yet none may be reported: a face
    // counts as flipped against the majority of its chart, not against a fixed sign.
    const std::vector<Vector2> uvs = planarUvs(grid, 1.0f, mirrorAll ? -1.0f : 1.0f);
    Mesh* mesh = uvMesh(grid, uvs);
    FlatteningQuality q;
    Array<u32> flipped;
    countFlippedFaces(q, mesh, mesh->faceCount(), &flipped);
    EXPECT_EQ(q.faceCount, 32u);
    EXPECT_EQ(q.flippedFaceCount, 0u) << mirrorAll;  // all one way, or all mirrored
    EXPECT_EQ(flipped.size(), 0u);
    deleteObject(mesh);
  }
  // Three faces of 32 wound the other way: 3 flipped; 29 the other way: again the 3 are counted.
  for (u32 minority : {3u, 29u}) {
    TestMesh m = grid;
    // Swapping two corners reverses the face in UV space while the vertices and their UVs stay as
    // they are.
    for (u32 f = 0; f < minority; f++) std::swap(m.indices[3 * f + 1], m.indices[3 * f + 2]);
    Mesh* mesh = uvMesh(m, planarUvs(m, 1.0f, 1.0f));
    FlatteningQuality q;
    Array<u32> flipped;
    countFlippedFaces(q, mesh, mesh->faceCount(), &flipped);
    EXPECT_EQ(q.flippedFaceCount, 3u) << minority;
    ASSERT_EQ(flipped.size(), 3u);
    // With 29 faces swapped, the untouched faces 29, 30 and 31 are the minority, so the list
    // starts at 29. This catches code that corrects the count but still lists the majority.
    if (minority == 29) {
      EXPECT_EQ(flipped[0], 29u);
    }
    deleteObject(mesh);
  }
}

TEST(Parameterization, FacesBelowTheAreaFloorStillCountTheirWinding) {
  // A large face and a tiny one (UV area 1e-8, below the zero-area floor of 2^-23), each wound either
  // way. A tiny face against the chart's winding folds once the packer scales it to texels.
  TestMesh m;
  // The positions are collinear fillers. The areas and windings this test checks come from the UVs
  // below.
  for (int i = 0; i < 6; i++) m.addVertex(float(i), 0.0f, 0.0f);
  m.addFace(0, 1, 2);
  m.addFace(3, 4, 5);
  struct Case {
    float large, tiny;  // signs of the two UV areas
    u32 flipped;
  };
  for (const Case& c : {Case{1, 1, 0}, Case{1, -1, 1}, Case{-1, -1, 0}, Case{-1, 1, 1}}) {
    // The third corner of each triangle moves up or down with the sign in the case. The tiny one
    // has legs of 0.001 and 0.00002, hence an area of 1e-8, which still survives float rounding
    // near 5.
    const std::vector<Vector2> uvs = {Vector2(0, 0), Vector2(1, 0),      Vector2(0, c.large),
                                      Vector2(5, 5), Vector2(5.001f, 5), Vector2(5, 5 + c.tiny * 2e-5f)};
    Mesh* mesh = uvMesh(m, uvs);
    FlatteningQuality q;
    Array<u32> flipped;
    countFlippedFaces(q, mesh, mesh->faceCount(), &flipped);
    EXPECT_EQ(q.zeroAreaFaceCount, 1u);
    EXPECT_EQ(q.flippedFaceCount, c.flipped) << c.large << " " << c.tiny;
    ASSERT_EQ(flipped.size(), c.flipped);
    // One face against one is a tie by count, so the large face has to decide the winding. Even in
    // the case {-1, 1}, where the tiny face has the positive area, it is face 1 that is reported.
    if (c.flipped) {
      EXPECT_EQ(flipped[0], 1u);
    }
    EXPECT_EQ(isInvalid(q), c.flipped != 0);
    deleteObject(mesh);
  }
  // Only faces below the floor: their majority is the chart's winding.
  TestMesh grid = atlastest::makeGrid(4, 4, 1.0f);
  for (u32 minority : {0u, 3u, 29u}) {
    TestMesh g = grid;
    for (u32 f = 0; f < minority; f++) std::swap(g.indices[3 * f + 1], g.indices[3 * f + 2]);
    // The unit grid has 32 faces of area 1/32. Scaled by 0.001 on both axes each falls to about
    // 3.1e-8, below the floor of about 1.19e-7, so no larger face is left to set the winding.
    Mesh* mesh = uvMesh(g, planarUvs(g, 1e-3f, 1e-3f));
    FlatteningQuality q;
    countFlippedFaces(q, mesh, mesh->faceCount());
    EXPECT_EQ(q.zeroAreaFaceCount, 32u);
    EXPECT_EQ(q.flippedFaceCount, minority == 29u ? 3u : minority) << minority;
    deleteObject(mesh);
  }
}

TEST(Parameterization, MetricsOfKnownMaps) {
  TestMesh grid = atlastest::makeGrid(6, 6, 2.0f);
  struct Case {
    float su, sv, shear;
    // Expected values, or -1 where the test asks just for a clear rise above 1 instead of an exact
    // number.
    float stretch, conformal;
  };
  // Uniform scaling keeps both metrics at 1 (they are normalised by the area ratio); a stretch along
  // one axis or a shear raises them.
  const Case cases[] = {{1, 1, 0, 1.0f, 1.0f}, {3, 3, 0, 1.0f, 1.0f}, {2, 1, 0, -1, -1}, {1, 1, 0.8f, -1, -1}};
  for (const Case& c : cases) {
    Mesh* mesh = uvMesh(grid, planarUvs(grid, c.su, c.sv, c.shear));
    FlatteningQuality q;
    computeMetrics(q, mesh, mesh->faceCount());
    EXPECT_NEAR(q.totalGeometricArea, 4.0f, 1e-4f);
    // The grid has side 2 and so area 4. The map {3, 3} gives 36 and {2, 1} gives 8, while the
    // sheared one stays at 4 because its determinant is still 1.
    EXPECT_NEAR(q.totalParametricArea, 4.0f * c.su * c.sv, 1e-3f);
    if (c.stretch > 0) {
      EXPECT_NEAR(q.stretchMetric, c.stretch, 1e-4f);
      EXPECT_NEAR(q.maxStretchMetric, 1.0f, 1e-4f);
      EXPECT_NEAR(q.conformalMetric, c.conformal, 1e-4f);
    } else {
      EXPECT_GT(q.stretchMetric, 1.05f);
      EXPECT_GT(q.conformalMetric, 1.2f);
    }
    deleteObject(mesh);
  }
}

TEST(Parameterization, MethodsChosenByShape) {
  struct Case {
    const char* name;
    TestMesh mesh;
    Vector3 normal;
    ChartType expected;
  };
  TestMesh gentle = atlastest::makeCylinder(360, 4, 10.0f, 1.0f, false);  // 10 degrees of a wide tube
  // 3 corners * 2 triangles * 10 segments * 4 rows = 240 indices, so the first 80 faces remain.
  // The vertices of the rest of the tube stay in the mesh without a face.
  gentle.indices.resize(3 * 2 * 10 * 4);
  TestMesh cap = sphereCap(1.0f, 8, 24);
  // The normals point to the side the faces are wound for. In the curved case 0.087 is about tan(5
  // degrees), which aims the basis at the middle of the 10-degree strip.
  const Case cases[] = {
      {"flat grid", atlastest::makeGrid(5, 5, 1.0f), Vector3(0, 0, -1), ChartType::Planar},
      {"gently curved", gentle, Vector3(-1, -0.087f, 0), ChartType::Ortho},
      {"sphere cap", cap, Vector3(0, 0, -1), ChartType::LSCM},
  };
  for (const Case& c : cases) {
    OneChart one(c.mesh, basisAlong(c.normal));
    BoundaryEdgeGrid grid;
    // No callback is passed, so the sphere cap has to go through the built-in conformal solver.
    flattenChart(one.chart, nullptr, grid);
    EXPECT_EQ(one.chart->type, c.expected) << c.name;
    EXPECT_FALSE(isInvalid(one.chart->quality)) << c.name;
    if (c.expected == ChartType::Planar) {
      EXPECT_EQ(one.chart->quality.stretchMetric, 0.0f);  // no metrics for planar charts
    }
    // The chart mesh carries the unified mesh's UVs.
    for (u32 v = 0; v < one.chart->chartMesh->vertexCount(); v++) {
      // Compared exactly and through chartToUnifiedMap, because the two meshes number their
      // vertices separately. A stale or wrongly mapped copy shows up here even when the unified
      // mesh itself is fine.
      const Vector2 a = one.chart->chartMesh->texcoord(v);
      const Vector2 b = one.chart->unifiedMesh->texcoord(one.chart->chartToUnifiedMap[v]);
      EXPECT_EQ(a.x, b.x);
      EXPECT_EQ(a.y, b.y);
    }
  }
}

TEST(Parameterization, ConformalMapOfASphereCap) {
  // A half angle of 1.2 radians (about 69 degrees) stays below 90, so the projection along the
  // axis does not fold. At the rim it shrinks the radial direction to cos(1.2), about 0.36, which
  // leaves plenty of angle distortion for the solver to remove.
  TestMesh cap = sphereCap(1.2f, 10, 32);
  OneChart one(cap, basisAlong(Vector3(0, 0, -1)));
  Mesh* mesh = one.chart->unifiedMesh;
  const Basis& b = one.chart->basis;
  // The projection has to be in place first: it is what `before` measures, and the solver then
  // replaces it in the same texcoords.
  for (u32 v = 0; v < mesh->vertexCount(); v++)
    mesh->texcoord(v) = Vector2(dot(b.tangent, mesh->position(v)), dot(b.bitangent, mesh->position(v)));
  FlatteningQuality before;
  computeMetrics(before, mesh, mesh->faceCount());
  ASSERT_TRUE(solveConformalMap(mesh));
  // A fresh struct is used because the checks fill it step by step: the flip count, the metrics,
  // then the boundary result further down.
  FlatteningQuality after;
  countFlippedFaces(after, mesh, mesh->faceCount());
  computeMetrics(after, mesh, mesh->faceCount());
  EXPECT_EQ(after.flippedFaceCount, 0u);
  // Angles are kept much better than by the projection.
  EXPECT_LT(after.conformalMetric, 1.05f);
  EXPECT_LT(after.conformalMetric, before.conformalMetric);
  BoundaryEdgeGrid grid;
  testBoundaryCrossing(after, mesh, grid);
  EXPECT_FALSE(after.crossesBoundary);
}

TEST(Parameterization, ClosedChartKeepsItsProjection) {
  // A closed box as one chart has no boundary vertex to pin: the projection stays.
  TestMesh box = atlastest::makeCube(1.0f, 1, false);
  OneChart one(box, basisAlong(Vector3(0.3f, 0.2f, 1)));
  Mesh* mesh = one.chart->unifiedMesh;
  // Guards the premise of the test. With an open edge the solver would have a vertex to pin and
  // the false result expected below would not apply.
  ASSERT_EQ(mesh->boundaryEdges().size(), 0u);
  std::vector<Vector2> projected;
  const Basis& b = one.chart->basis;
  for (u32 v = 0; v < mesh->vertexCount(); v++) {
    mesh->texcoord(v) = Vector2(dot(b.tangent, mesh->position(v)), dot(b.bitangent, mesh->position(v)));
    projected.push_back(mesh->texcoord(v));
  }
  // Failure must be reported and must also leave the texcoords exactly as they were, so that the
  // caller can go on with the projection. The copies in `projected` are compared without a
  // tolerance.
  EXPECT_FALSE(solveConformalMap(mesh));
  for (u32 v = 0; v < mesh->vertexCount(); v++) {
    EXPECT_EQ(mesh->texcoord(v).x, projected[v].x);
    EXPECT_EQ(mesh->texcoord(v).y, projected[v].y);
  }
}

namespace {
// Global because the callback is a plain function without a user pointer. A test using it has to
// set it to zero first.
int g_callbackCalls = 0;
void countingCallback(const float* positions, float* texcoords, uint32_t vertexCount, const uint32_t*, uint32_t) {
  g_callbackCalls++;
  // A valid flattening: the projection onto the plane of the first two axes, rotated a little.
  for (uint32_t v = 0; v < vertexCount; v++) {
    // Both coordinates are read before either is written, since each output needs both inputs. The
    // factors satisfy 0.8 * 0.8 + 0.6 * 0.6 = 1, so this is a pure rotation that changes neither
    // lengths nor winding.
    const float u = texcoords[2 * v], w = texcoords[2 * v + 1];
    texcoords[2 * v] = 0.8f * u - 0.6f * w;
    texcoords[2 * v + 1] = 0.6f * u + 0.8f * w;
  }
  (void)positions;
}
// Spoils u of the even vertices and leaves the odd ones intact, so the chart must be rejected
// although part of its output is still finite.
void nanCallback(const float*, float* texcoords, uint32_t vertexCount, const uint32_t*, uint32_t) {
  for (uint32_t v = 0; v < vertexCount; v += 2) texcoords[2 * v] = std::nanf("");
}
void foldingCallback(const float*, float* texcoords, uint32_t vertexCount, const uint32_t*, uint32_t) {
  // Mirror every other vertex across u = 0: faces flip back and forth.
  for (uint32_t v = 0; v < vertexCount; v += 2) texcoords[2 * v] = -texcoords[2 * v];
}

// Sums over the charts of all groups, the comparison adding 1 or 0. Flattening sets the type, so
// the count is meaningful once ParameterizeCharts has run.
u32 countCharts(Atlas* atlas, ChartType type) {
  u32 n = 0;
  for (ChartGroup* group : state(atlas)->registry.chartGroups)
    for (u32 c = 0; c < group->chartCount(); c++) n += group->chartAt(c)->type == type;
  return n;
}
}  // namespace

TEST(Parameterization, CallbackFlattensOnlyConformalCharts) {
  // A cube (planar charts) beside a sphere (curved charts).
  TestMesh scene = atlastest::makeCube(1.0f, 2, true);
  const TestMesh sphere = atlastest::makeCubeSphere(10, 1.0f, 0.0f);
  // Taken before the sphere is appended, as its indices are shifted by this offset. The sphere is
  // also moved 4 units along x, which keeps it clear of the cube so that no vertices coincide.
  const uint32_t base = scene.vertexCount();
  for (uint32_t v = 0; v < sphere.vertexCount(); v++)
    scene.addVertex(sphere.positions[3 * v] + 4.0f, sphere.positions[3 * v + 1], sphere.positions[3 * v + 2]);
  for (uint32_t i : sphere.indices) scene.indices.push_back(base + i);
  // Made after the last vertex and index were added, so that it describes the finished vectors.
  const MeshDecl decl = scene.decl();
  Atlas* atlas = Create();
  AddMesh(atlas, decl);
  ComputeCharts(atlas, atlastest::viewerChartOptions());
  g_callbackCalls = 0;
  ParameterizeCharts(atlas, countingCallback);
  EXPECT_EQ(countCharts(atlas, ChartType::Planar), 6u);
  EXPECT_GT(g_callbackCalls, 0);
  // One call per conformal chart, and none for the six cube faces. The equality relies on the
  // callback returning valid maps: a rejected chart would become piecewise and leave the LSCM
  // count while its call stayed counted.
  EXPECT_EQ(u32(g_callbackCalls), countCharts(atlas, ChartType::LSCM));
  PackCharts(atlas, atlastest::viewerPackOptions());
  const atlastest::AtlasOutput out = atlastest::captureOutput(atlas);
  EXPECT_EQ(atlastest::checkFacesAndVertices(scene, out), "");
  EXPECT_EQ(atlastest::checkNoFlippedCharts(out), "");
  Destroy(atlas);
}

TEST(Parameterization, InvalidFlatteningsAreReplacedByPiecewiseCharts) {
  const TestMesh sphere = atlastest::makeCubeSphere(10, 1.0f, 0.0f);
  const MeshDecl decl = sphere.decl();
  for (ParameterizeCallback callback : {nanCallback, foldingCallback}) {
    atlastest::PrintCapture capture(true);
    Atlas* atlas = Create();
    AddMesh(atlas, decl);
    ComputeCharts(atlas, atlastest::viewerChartOptions());
    ParameterizeCharts(atlas, callback);
    // Both callbacks damage each conformal chart of the sphere, so none may keep that type.
    EXPECT_EQ(countCharts(atlas, ChartType::LSCM), 0u);
    EXPECT_GT(countCharts(atlas, ChartType::Piecewise), 0u);
    u32 invalid = 0, replacements = 0;
    for (ChartGroup* group : state(atlas)->registry.chartGroups) {
      invalid += group->m_invalidChartCount;
      replacements += group->m_replacementChartCount;
      for (u32 c = 0; c < group->chartCount(); c++) EXPECT_FALSE(isInvalid(group->chartAt(c)->quality));
    }
    EXPECT_GT(invalid, 0u);
    // An invalid chart is replaced by at least one piece, so the second total cannot be smaller.
    // Both totals are summed over the groups because the printed line reports them for the whole
    // atlas.
    EXPECT_GE(replacements, invalid);
    const std::string expected = "   " + std::to_string(invalid) + " charts with invalid parameterizations replaced with " +
                                 std::to_string(replacements) + " new charts\n";
    EXPECT_NE(capture.text().find(expected), std::string::npos) << capture.text();
    PackCharts(atlas, atlastest::viewerPackOptions());
    const atlastest::AtlasOutput out = atlastest::captureOutput(atlas);
    EXPECT_EQ(atlastest::checkFacesAndVertices(sphere, out), "");
    EXPECT_EQ(atlastest::checkUvsInsidePage(out), "");
    EXPECT_EQ(atlastest::checkNoFlippedCharts(out), "");
    bool piecewise = false;
    for (const auto& chart : out.charts) piecewise = piecewise || chart.type == u32(ChartType::Piecewise);
    EXPECT_TRUE(piecewise);
    Destroy(atlas);
  }
}

TEST(Parameterization, PiecewisePiecesCoverEveryFaceOnce) {
  // A saddle fan: eight 60-degree wedges around one vertex (480 degrees) cannot lie flat in one piece.
  TestMesh fan;
  // The rim heights 0.9 * cos(3a) widen the angles at the centre: the first wedge opens to about
  // 85 degrees instead of 45. Together the eight exceed 360 degrees, so unfolding them all around
  // the centre must overlap.
  fan.addVertex(0, 0, 0);
  const int wedges = 8;
  for (int i = 0; i < wedges; i++) {
    const float a = 6.2831853f * float(i) / float(wedges);
    fan.addVertex(std::cos(a), std::sin(a), 0.9f * std::cos(3.0f * a));
  }
  for (int i = 0; i < wedges; i++) fan.addFace(0, 1 + i, 1 + (i + 1) % wedges);
  OneChart one(fan, basisAlong(Vector3(0, 0, -1)));
  PiecewiseFlattener flattener;
  // reset comes before the first computeChart, which then yields one piece per call until it
  // returns false. The piece's faces and UVs are read between two calls.
  flattener.reset(one.chart->unifiedMesh, one.chart->initialFaceCount);
  std::vector<int> seen(fan.faceCount(), 0);
  u32 pieces = 0;
  while (flattener.computeChart()) {
    pieces++;
    const Array<u32>& faces = flattener.pieceFaces();
    for (u32 f : faces) seen[f]++;
    // Built from the current piece as the production path would see it, so the winding and
    // boundary checks run on a real chart and not on the flattener's own arrays.
    Chart piece(one.scratch, one.chart, one.chart->unifiedMesh, faces.data(), faces.size(), flattener.pieceUvs().data(),
                one.group);
    EXPECT_EQ(piece.type, ChartType::Piecewise);
    FlatteningQuality q;
    countFlippedFaces(q, piece.unifiedMesh, piece.unifiedMesh->faceCount());
    EXPECT_EQ(q.flippedFaceCount, 0u);
    BoundaryEdgeGrid grid;
    testBoundaryCrossing(q, piece.unifiedMesh, grid);
    EXPECT_FALSE(q.crossesBoundary);
  }
  EXPECT_GT(pieces, 1u);
  for (u32 f = 0; f < fan.faceCount(); f++) EXPECT_EQ(seen[f], 1) << f;

  // A single face is a single piece.
  TestMesh single;
  single.addVertex(0, 0, 0);
  single.addVertex(1, 0, 0.2f);
  single.addVertex(0, 1, 0);
  single.addFace(0, 1, 2);
  OneChart lone(single, basisAlong(Vector3(0, 0, -1)));
  // Reuses the flattener on purpose: nothing of the fan may survive the reset. With one face the
  // first call delivers it and the second finds none left.
  flattener.reset(lone.chart->unifiedMesh, 1);
  ASSERT_TRUE(flattener.computeChart());
  EXPECT_EQ(flattener.pieceFaces().size(), 1u);
  EXPECT_FALSE(flattener.computeChart());
}

TEST(Parameterization, PiecewiseBoundariesOfLargePiecesNeverCross) {
  // A whole bumpy sphere as one chart: large pieces, long boundaries (beyond the cells' first sizing)
  // and many faces left out where they would cross. Each piece's boundary is checked pair by pair
  // with an orientation test of its own.
  for (float bump : {0.0f, 0.15f, 0.4f}) {
    const TestMesh sphere = atlastest::makeCubeSphere(20, 1.0f, bump);
    OneChart one(sphere, basisAlong(Vector3(0, 0, 1)));
    const Mesh* mesh = one.chart->unifiedMesh;
    const u32 faceCount = one.chart->initialFaceCount;
    PiecewiseFlattener flattener;
    flattener.reset(mesh, faceCount);
    std::vector<int> seen(faceCount, 0);
    u32 pieces = 0, longest = 0;
    while (flattener.computeChart()) {
      pieces++;
      const Array<u32>& faces = flattener.pieceFaces();
      // Indexed by vertex of the unified mesh, not by position in the piece, which is why vertexAt
      // results are used as indices below.
      const Array<Vector2>& uvs = flattener.pieceUvs();
      std::vector<bool> inPiece(faceCount, false);
      for (u32 f : faces) inPiece[f] = true;
      std::vector<u32> boundary;
      for (u32 f : faces) {
        seen[f]++;
        for (u32 k = 0; k < 3; k++) {
          // Edge 3 * f + k runs from that corner of face f to the next one, so dividing an edge by
          // 3 gives its face: edge 7 is edge 1 of face 2. It bounds the piece if it has no twin,
          // or if the twin's face is outside the piece or beyond the initial faces.
          const u32 twin = mesh->oppositeEdge(3 * f + k);
          if (twin == kNone || twin / 3 >= faceCount || !inPiece[twin / 3]) boundary.push_back(3 * f + k);
        }
      }
      longest = std::max(longest, u32(boundary.size()));
      // Works in double so that nearly collinear corners of small triangles lose less to rounding.
      // Only the sign of the result is used.
      auto orient = [](Vector2 a, Vector2 b, Vector2 c) {
        const double o = (double(b.x) - a.x) * (double(c.y) - a.y) - (double(b.y) - a.y) * (double(c.x) - a.x);
        return o > 0.0 ? 1 : o < 0.0 ? -1 : 0;
      };
      for (size_t i = 0; i < boundary.size(); i++) {
        const u32 a0 = mesh->vertexAt(boundary[i]), a1 = mesh->vertexAt(nextCorner(boundary[i]));
        for (size_t j = i + 1; j < boundary.size(); j++) {
          const u32 b0 = mesh->vertexAt(boundary[j]), b1 = mesh->vertexAt(nextCorner(boundary[j]));
          // Edges that share a vertex meet there by construction, which is not a crossing.
          if (a0 == b0 || a0 == b1 || a1 == b0 || a1 == b1) continue;
          const int s0 = orient(uvs[a0], uvs[a1], uvs[b0]), s1 = orient(uvs[a0], uvs[a1], uvs[b1]);
          const int s2 = orient(uvs[b0], uvs[b1], uvs[a0]), s3 = orient(uvs[b0], uvs[b1], uvs[a1]);
          // Each edge must have its ends strictly on both sides of the other; a touch or collinear
          // ends give a zero product and do not count. For (0,0)-(2,2) against (0,2)-(2,0) the
          // signs are 1, -1, -1, 1, so both products are -1 and the edges cross.
          const bool crosses = s0 * s1 < 0 && s2 * s3 < 0;
          EXPECT_FALSE(crosses) << "bump " << bump << ", piece " << pieces << ": edges " << boundary[i] << " and "
                                << boundary[j];
          // Ends the test at the first crossing, as one bad piece could otherwise report a great
          // many pairs.
          if (crosses) return;
        }
      }
    }
    EXPECT_GT(pieces, 1u) << bump;
    // Makes sure the run really produced a long boundary; without it the pairwise check could pass
    // on small pieces alone.
    EXPECT_GT(longest, 256u) << bump;
    for (u32 f = 0; f < faceCount; f++) ASSERT_EQ(seen[f], 1) << "bump " << bump << ", face " << f;
  }
}

TEST(Parameterization, StillInvalidChartsAreReported) {
  const TestMesh sphere = atlastest::makeCubeSphere(6, 1.0f, 0.0f);
  const MeshDecl decl = sphere.decl();
  Atlas* atlas = Create();
  AddMesh(atlas, decl);
  ComputeCharts(atlas);
  ParameterizeCharts(atlas);
  ChartGroup* group = state(atlas)->registry.chartGroups[0];
  ASSERT_GE(group->chartCount(), 2u);
  // Mark two charts as still invalid, one of them in both ways.
  group->chartAt(0)->quality.crossesBoundary = true;
  // The values are set by hand so that the report can be tested without a mesh that defeats the
  // piecewise fallback.
  group->chartAt(0)->quality.flippedFaceCount = 3;
  group->chartAt(0)->quality.faceCount = 20;
  group->chartAt(1)->quality.flippedFaceCount = 1;
  group->chartAt(1)->quality.faceCount = 7;
  const char* label0 = group->chartAt(0)->type == ChartType::LSCM ? "LSCM" : "ortho";
  const char* label1 = group->chartAt(1)->type == ChartType::LSCM ? "LSCM" : "ortho";
  // Started after ParameterizeCharts, so that the text compared below holds the report alone.
  atlastest::PrintCapture capture(false);
  printParameterizationStatistics(state(atlas));
  // Chart 0 gets one line for each of its two problems but counts once in the total of 2. The
  // comparison is exact, including the differing number of spaces after the chart number.
  const std::string expected =
      std::string("   Chart 0 (mesh 0, group 0, id 0) (") + label0 + "): invalid parameterization, self-intersecting boundary.\n" +
      "   Chart 0  (mesh 0, group 0, id 0) (" + label0 + "): invalid parameterization, 3 / 20 flipped triangles.\n" +
      "   Chart 1  (mesh 0, group 0, id 1) (" + label1 + "): invalid parameterization, 1 / 7 flipped triangles.\n" +
      "   2 charts with invalid parameterizations\n";
  EXPECT_EQ(capture.text(), expected);
  Destroy(atlas);
}
