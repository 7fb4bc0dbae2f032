// Chart meshes: unified vertices, flatness, t-junction repair, hole closing and boundary loops.
#include "Chart.h"
#include "TestMeshes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace atlasgen::internal;
using atlastest::TestMesh;

namespace {

// A group mesh as ChartGroup builds it: plain faces with edge hashing, rings and boundaries.
Mesh* groupMesh(const TestMesh& m, float epsilon = 1.1920929e-7f) {
  Mesh* mesh = newObject<Mesh>(epsilon, m.vertexCount(), m.faceCount());
  for (u32 v = 0; v < m.vertexCount(); v++)
    mesh->addVertex(Vector3(m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]));
  for (u32 f = 0; f < m.faceCount(); f++) mesh->addFace(m.indices[3 * f], m.indices[3 * f + 1], m.indices[3 * f + 2]);
  mesh->createColocals();
  mesh->createBoundaries();
  return mesh;
}

std::vector<u32> allFaces(const Mesh* mesh) {
  std::vector<u32> faces(mesh->faceCount());
  for (u32 f = 0; f < faces.size(); f++) faces[f] = f;
  return faces;
}

Basis zBasis() {
  Basis b;
  b.tangent = Vector3(1, 0, 0);
  b.bitangent = Vector3(0, 1, 0);
  b.normal = Vector3(0, 0, 1);
  return b;
}

u32 loopCount(const Mesh* mesh) {
  Array<u32> loops;
  collectBoundaryLoops(mesh, loops);
  return loops.size();
}

double polygonArea(const Mesh* mesh, u32 firstFace) {
  double area = 0.0;
  for (u32 f = firstFace; f < mesh->faceCount(); f++) area += mesh->computeFaceArea(f);
  return area;
}

}  // namespace

TEST(Chart, FlatChartIsPlanarWithoutBoundaryWork) {
  // Flat at two very different scales: the flatness test does not depend on the units.
  for (float scale : {0.001f, 1.0f, 1000.0f}) {
    TestMesh grid = atlastest::scaled(atlastest::makeGrid(6, 6, 1.0f), scale);
    Mesh* mesh = groupMesh(grid);
    ChartBuildScratch scratch;
    const std::vector<u32> faces = allFaces(mesh);
    Chart chart(scratch, zBasis(), faces.data(), u32(faces.size()), mesh);
    EXPECT_EQ(chart.type, atlasgen::ChartType::Planar) << scale;
    EXPECT_TRUE(chart.unifiedMesh->nextOpenEdges().isEmpty());
    EXPECT_EQ(chart.closedHoleCount, 0u);
    deleteObject(mesh);
  }
  // A curved patch of small faces is not flat, however small its coordinates.
  for (float scale : {0.001f, 1.0f}) {
    TestMesh cylinder = atlastest::scaled(atlastest::makeCylinder(24, 4, 1.0f, 1.0f, false), scale);
    cylinder.indices.resize(3 * 2 * 6 * 4);  // a quarter of the tube
    Mesh* mesh = groupMesh(cylinder);
    ChartBuildScratch scratch;
    const std::vector<u32> faces = allFaces(mesh);
    Chart chart(scratch, zBasis(), faces.data(), u32(faces.size()), mesh);
    EXPECT_EQ(chart.type, atlasgen::ChartType::LSCM) << scale;
    deleteObject(mesh);
  }
}

TEST(Chart, OneFaceChart) {
  TestMesh m;
  m.addVertex(0, 0, 0);
  m.addVertex(1, 0, 0);
  m.addVertex(0, 1, 0.3f);
  m.addVertex(9, 9, 9);
  m.addFace(0, 1, 2);
  m.addFace(1, 3, 2);
  Mesh* mesh = groupMesh(m);
  ChartBuildScratch scratch;
  const u32 face = 0;
  Chart chart(scratch, zBasis(), &face, 1, mesh);
  EXPECT_EQ(chart.chartMesh->vertexCount(), 3u);
  EXPECT_EQ(chart.chartMesh->faceCount(), 1u);
  EXPECT_EQ(chart.unifiedMesh->vertexCount(), 3u);
  EXPECT_EQ(chart.unifiedMesh->faceCount(), 1u);
  EXPECT_EQ(chart.type, atlasgen::ChartType::Planar);
  deleteObject(mesh);
}

TEST(Chart, ColocalVerticesShareOneUnifiedVertex) {
  // Two faces over a seam of duplicated vertices, bent so the chart is not flat.
  TestMesh m;
  m.addVertex(0, 0, 0);
  m.addVertex(1, 0, 0);
  m.addVertex(0.5f, 1, 0.2f);
  const uint32_t a = m.addVertex(1, 0, 0), b = m.addVertex(0, 0, 0);
  m.addVertex(0.5f, -1, 0.4f);
  m.addFace(0, 1, 2);
  m.addFace(a, b, 5);
  Mesh* mesh = groupMesh(m);
  ChartBuildScratch scratch;
  const std::vector<u32> faces = allFaces(mesh);
  Chart chart(scratch, zBasis(), faces.data(), 2, mesh);
  EXPECT_EQ(chart.chartMesh->vertexCount(), 6u);
  EXPECT_EQ(chart.unifiedMesh->vertexCount(), 4u);
  // Chart vertices 1 and 3 (group vertices 1 and a) are one unified vertex.
  EXPECT_EQ(chart.chartToOriginalMap[3], a);
  EXPECT_EQ(chart.chartToUnifiedMap[1], chart.chartToUnifiedMap[3]);
  EXPECT_EQ(chart.chartToUnifiedMap[0], chart.chartToUnifiedMap[4]);
  EXPECT_NE(chart.unifiedMesh->oppositeEdge(0), kNone);  // the seam is closed in the unified mesh
  deleteObject(mesh);
}

TEST(Chart, RingsThatChainDistantCornersStillGiveDistinctUnifiedVertices) {
  // With epsilon 1, vertex 0 gathers 1 and 2 into its ring although they are 1.8 apart; the face
  // 1-3-2 then has two corners on one ring.
  TestMesh m;
  m.addVertex(0, 0, 0);
  m.addVertex(0.9f, 0, 0.1f);
  m.addVertex(-0.9f, 0, 0.1f);
  m.addVertex(0, 3, 0.5f);
  m.addVertex(0, -5, 0);
  m.addVertex(2, -5, 1);
  m.addFace(1, 3, 2);
  m.addFace(0, 4, 5);
  Mesh* mesh = groupMesh(m, 1.0f);
  ASSERT_EQ(mesh->firstColocal(2), 0u);
  ASSERT_EQ(mesh->firstColocal(1), 0u);
  ChartBuildScratch scratch;
  const std::vector<u32> faces = allFaces(mesh);
  Chart chart(scratch, zBasis(), faces.data(), 2, mesh);
  for (u32 f = 0; f < chart.unifiedMesh->faceCount(); f++) {
    const u32 u0 = chart.unifiedMesh->vertexAt(3 * f), u1 = chart.unifiedMesh->vertexAt(3 * f + 1),
              u2 = chart.unifiedMesh->vertexAt(3 * f + 2);
    EXPECT_TRUE(u0 != u1 && u1 != u2 && u0 != u2) << f;
  }
  deleteObject(mesh);
}

TEST(Chart, PointOnEdge) {
  const Vector3 a(0, 0, 0), b(1, 0, 0);
  struct Case {
    Vector3 p;
    bool expected;
  };
  const Case cases[] = {{Vector3(0.5f, 0, 0), true},     {Vector3(0.99995f, 0, 0), false},
                        {Vector3(0.9998f, 0, 0), true},  {Vector3(0.00005f, 0, 0), false},
                        {Vector3(0.5f, 1e-3f, 0), false}, {Vector3(0, 0, 0), false},
                        {Vector3(1.5f, 0, 0), false}};
  for (const Case& c : cases) {
    float t = -1.0f;
    EXPECT_EQ(pointOnEdge(c.p, a, b, 1e-5f, &t), c.expected) << c.p.x;
  }
  float t;
  ASSERT_TRUE(pointOnEdge(Vector3(0.25f, 0, 0), a, b, 1e-5f, &t));
  EXPECT_FLOAT_EQ(t, 0.25f);
}

TEST(Chart, TJunctionsAreStitchedInParameterOrder) {
  // A bent big triangle whose top edge carries two vertices of the small faces above it.
  TestMesh m;
  m.addVertex(0, 0, 0);       // 0
  m.addVertex(3, 0, 0);       // 1
  m.addVertex(1.5f, -1, -0.6f);  // 2, below and bent
  m.addVertex(1, 0, 0);       // 3 on edge 1 -> 0
  m.addVertex(2, 0, 0);       // 4 on edge 1 -> 0
  m.addVertex(0.5f, 1, 0.3f);  // 5
  m.addVertex(1.5f, 1, 0.4f);  // 6
  m.addVertex(2.5f, 1, 0.3f);  // 7
  m.addFace(0, 2, 1);  // big face: its edge 1 -> 0 is the long boundary edge
  m.addFace(0, 3, 5);
  m.addFace(3, 6, 5);
  m.addFace(3, 4, 6);
  m.addFace(4, 7, 6);
  m.addFace(4, 1, 7);
  Mesh* mesh = groupMesh(m, 1e-5f);
  ChartBuildScratch scratch;
  const std::vector<u32> faces = allFaces(mesh);
  Chart chart(scratch, zBasis(), faces.data(), u32(faces.size()), mesh);
  ASSERT_EQ(chart.type, atlasgen::ChartType::LSCM);
  EXPECT_EQ(chart.fixedTJunctionCount, 2u);
  ASSERT_NE(chart.unmodifiedUnifiedMesh, nullptr);
  EXPECT_EQ(chart.unmodifiedUnifiedMesh->faceCount(), 6u);
  // The big face becomes three triangles 0-2-1 split at 4 and 3; the repaired mesh is one surface
  // with a single boundary loop.
  EXPECT_EQ(chart.unifiedMesh->faceCount(), 8u);
  EXPECT_EQ(chart.initialFaceCount, 8u);
  EXPECT_NEAR(polygonArea(chart.unifiedMesh, 0), polygonArea(chart.unmodifiedUnifiedMesh, 0), 1e-5);
  EXPECT_EQ(loopCount(chart.unifiedMesh), 1u);
  // Every edge along the former junction line (y = 0, z = 0) now has its twin.
  u32 lineEdges = 0;
  for (u32 e = 0; e < chart.unifiedMesh->indexCount(); e++) {
    const Vector3 a = chart.unifiedMesh->position(chart.unifiedMesh->vertexAt(e));
    const Vector3 b = chart.unifiedMesh->position(chart.unifiedMesh->vertexAt(nextCorner(e)));
    if (a.y == 0 && a.z == 0 && b.y == 0 && b.z == 0) {
      lineEdges++;
      EXPECT_NE(chart.unifiedMesh->oppositeEdge(e), kNone) << a.x << "->" << b.x;
    }
  }
  EXPECT_EQ(lineEdges, 6u);
  deleteObject(mesh);
}

TEST(Chart, RingChartGetsItsShorterLoopClosed) {
  // A bent annulus: outer and inner loop; the inner (shorter) one is closed.
  TestMesh m;
  const int n = 16;
  for (int i = 0; i < n; i++) {
    const float a = 6.2831853f * float(i) / float(n);
    m.addVertex(2.0f * std::cos(a), 2.0f * std::sin(a), 0.3f * std::cos(2 * a));
    m.addVertex(std::cos(a), std::sin(a), 0.4f);
  }
  for (int i = 0; i < n; i++) {
    const uint32_t o0 = 2 * i, i0 = 2 * i + 1, o1 = 2 * ((i + 1) % n), i1 = 2 * ((i + 1) % n) + 1;
    m.addFace(o0, o1, i1);
    m.addFace(o0, i1, i0);
  }
  Mesh* mesh = groupMesh(m);
  EXPECT_EQ(loopCount(mesh), 0u);  // no links yet
  ChartBuildScratch scratch;
  const std::vector<u32> faces = allFaces(mesh);
  Basis basis = zBasis();
  basis.normal = Vector3(0, 0, -1);  // the faces' own side (normals are cross(p2 - p0, p1 - p0))
  Chart chart(scratch, basis, faces.data(), u32(faces.size()), mesh);
  ASSERT_EQ(chart.type, atlasgen::ChartType::LSCM);
  EXPECT_EQ(chart.closedHoleCount, 1u);
  EXPECT_EQ(chart.initialFaceCount, u32(2 * n));
  EXPECT_EQ(chart.unifiedMesh->faceCount(), u32(2 * n + n - 2));
  EXPECT_EQ(loopCount(chart.unifiedMesh), 1u);
  EXPECT_EQ(scratch.boundaryLoops.size(), 1u);
  // The open loop is the outer one.
  const u32 edge = scratch.boundaryLoops[0];
  const Vector3 p = chart.unifiedMesh->position(chart.unifiedMesh->vertexAt(edge));
  EXPECT_NEAR(std::sqrt(p.x * p.x + p.y * p.y), 2.0f, 1e-4f);
  // The hole faces face along the chart normal (up).
  for (u32 f = u32(2 * n); f < chart.unifiedMesh->faceCount(); f++)
    EXPECT_GT(dot(chart.unifiedMesh->computeFaceNormal(f), Vector3(0, 0, -1)), 0.0f) << f;
  deleteObject(mesh);
}

TEST(Chart, LoopsThroughOneVertexTwiceAreSplit) {
  // A quad (faces 0 and 2) and a triangle (face 1) that touch at vertex 3 only. The walk from edge 0
  // reaches vertex 3 and takes the triangle's lower-numbered edge, so it passes vertex 3 twice.
  TestMesh m;
  m.addVertex(0, 0, 0);   // a
  m.addVertex(1, 0, 0);   // b
  m.addVertex(1, 1, 0);   // c
  m.addVertex(0, 1, 0);   // v
  m.addVertex(-1, 2, 0);  // d
  m.addVertex(-1, 1, 0);  // e
  m.addFace(0, 1, 2);
  m.addFace(3, 4, 5);
  m.addFace(0, 2, 3);
  Mesh* mesh = groupMesh(m);
  linkBoundaryLoops(mesh);
  Array<u32> loops;
  collectBoundaryLoops(mesh, loops);
  ASSERT_EQ(loops.size(), 2u);
  std::vector<u32> sizes;
  for (u32 start : loops) {
    u32 e = start, steps = 0;
    do {
      e = mesh->nextOpenEdges()[e];
      steps++;
    } while (e != start && e != kNone && steps < 20);
    EXPECT_EQ(e, start);
    sizes.push_back(steps);
  }
  EXPECT_EQ(sizes, (std::vector<u32>{4, 3}));
  deleteObject(mesh);
}

TEST(Chart, CloseHoleTriangulatesConcavePolygons) {
  // An L-shaped hexagon in the z = 0 plane.
  const float outline[][2] = {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
  for (bool withNormal : {false, true}) {
    Mesh mesh(1e-6f, 6, 4);
    for (auto& p : outline) mesh.addVertex(Vector3(p[0], p[1], 0));
    Array<u32> hole;
    for (u32 i = 0; i < 6; i++) hole.push_back(i);
    ASSERT_TRUE(meshCloseHole(&mesh, hole, withNormal ? Vector3(0, 0, -1) : Vector3(0.0f)));
    EXPECT_EQ(mesh.faceCount(), 4u);
    EXPECT_NEAR(polygonArea(&mesh, 0), 3.0, 1e-5);
    if (withNormal) {
      for (u32 f = 0; f < mesh.faceCount(); f++) EXPECT_GT(dot(mesh.computeFaceNormal(f), Vector3(0, 0, -1)), 0.0f);
    }
    // No triangle covers the notch at (1.5, 1.5).
    for (u32 f = 0; f < mesh.faceCount(); f++) {
      Vector2 t[3];
      for (u32 k = 0; k < 3; k++) {
        const Vector3 p = mesh.position(mesh.vertexAt(3 * f + k));
        t[k] = Vector2(p.x, p.y);
      }
      const Vector2 q(1.5f, 1.5f);
      const float a = triangleArea2(t[0], t[1], q), b = triangleArea2(t[1], t[2], q), c = triangleArea2(t[2], t[0], q);
      EXPECT_FALSE((a > 0 && b > 0 && c > 0) || (a < 0 && b < 0 && c < 0)) << f;
    }
  }
}
