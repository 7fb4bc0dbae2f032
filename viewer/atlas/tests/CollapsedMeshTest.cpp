// Generate on meshes whose faces collapse onto each other: flattened onto a plane, shrunk into one
// point, faces repeated or sharing their three corners. Each gives a valid atlas (faces that cannot be
// charted soundly reach the output uncharted) or no output with a printed reason, never an abort.
#include "TestMeshes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace atlastest;

namespace {

// Every coordinate on `axis` set to `value`.
TestMesh flattened(TestMesh mesh, int axis, float value) {
  for (size_t i = size_t(axis); i < mesh.positions.size(); i += 3) mesh.positions[i] = value;
  return mesh;
}

TestMesh allVerticesAt(TestMesh mesh, float x, float y, float z) {
  for (size_t i = 0; i < mesh.positions.size(); i += 3) {
    mesh.positions[i] = x;
    mesh.positions[i + 1] = y;
    mesh.positions[i + 2] = z;
  }
  return mesh;
}

// Every face once more with the same corners.
TestMesh facesRepeated(TestMesh mesh) {
  const std::vector<uint32_t> indices = mesh.indices;
  mesh.indices.insert(mesh.indices.end(), indices.begin(), indices.end());
  return mesh;
}

// Every face followed by faces over the same three corners: turned, reversed, turned and reversed.
TestMesh facesPermuted(const TestMesh& mesh) {
  TestMesh out = mesh;
  out.indices.clear();
  for (uint32_t f = 0; f < mesh.faceCount(); f++) {
    const uint32_t a = mesh.indices[3 * f], b = mesh.indices[3 * f + 1], c = mesh.indices[3 * f + 2];
    out.addFace(a, b, c);
    out.addFace(b, c, a);
    out.addFace(a, c, b);
    out.addFace(c, b, a);
  }
  return out;
}

// The faces of `mesh` whose corners were split per face (as a mesh with per-face normals is stored).
TestMesh splitCorners(const TestMesh& mesh) {
  TestMesh out;
  for (uint32_t corner = 0; corner < mesh.indices.size(); corner++) {
    const uint32_t v = mesh.indices[corner];
    out.addVertex(mesh.positions[3 * v], mesh.positions[3 * v + 1], mesh.positions[3 * v + 2]);
  }
  for (uint32_t f = 0; f < mesh.faceCount(); f++) out.addFace(3 * f, 3 * f + 1, 3 * f + 2);
  return out;
}

void expectAtlasOrCleanFailure(const TestMesh& mesh, const Outcome& r, const std::string& what) {
  EXPECT_EQ(r.printed.find("ASSERT"), std::string::npos) << what << ": " << r.printed;
  if (r.out.meshCount == 0) {
    // No output: the reason was printed.
    EXPECT_FALSE(r.printed.empty()) << what;
    EXPECT_EQ(r.out.chartCount, 0u) << what;
    return;
  }
  EXPECT_EQ(r.out.meshCount, 1u) << what;
  EXPECT_EQ(checkFacesAndVertices(mesh, r.out), "") << what;
  EXPECT_EQ(checkUvsInsidePage(r.out), "") << what;
  EXPECT_EQ(countFlippedTriangles(r.out).flipped, 0u) << what;
  EXPECT_TRUE(std::isfinite(r.out.texelsPerUnit)) << what;
  for (float u : r.out.utilization) EXPECT_TRUE(u >= 0.0f && u <= 1.0f) << what;
}

struct Case {
  std::string name;
  TestMesh mesh;
};

std::vector<Case> collapsingMeshes() {
  const std::vector<Case> bases = {
      {"sphere", makeCubeSphere(4, 1.0f, 0.0f)},
      {"bumpy sphere", makeCubeSphere(5, 2.0f, 0.2f)},
      {"closed cylinder", makeCylinder(12, 3, 1.0f, 2.0f, true)},
      {"cube", makeCube(2.0f, 2, false)},
      {"split cube", makeCube(2.0f, 2, true)},
      {"turned part", makeTurnedPart(12, 1, 1.0f)},
      {"grid", makeGrid(4, 3, 1.0f)},
  };
  std::vector<Case> cases;
  const char* axes[] = {"x", "y", "z"};
  for (const Case& b : bases) {
    for (int axis = 0; axis < 3; axis++) {
      cases.push_back({b.name + " flattened in " + axes[axis], flattened(b.mesh, axis, 0.0f)});
      // Far from the origin and with a value that is no power of two.
      cases.push_back({b.name + " flattened in " + axes[axis] + " at 1234.5678",
                       flattened(b.mesh, axis, 1234.5678f)});
    }
    cases.push_back({b.name + " in one point", allVerticesAt(b.mesh, 0.0f, 0.0f, 0.0f)});
    cases.push_back({b.name + " in one far point", allVerticesAt(b.mesh, 3e5f, -7.25f, 1e-3f)});
    cases.push_back({b.name + " with repeated faces", facesRepeated(b.mesh)});
    cases.push_back({b.name + " with permuted faces", facesPermuted(b.mesh)});
    cases.push_back({b.name + " with split corners, repeated", facesRepeated(splitCorners(b.mesh))});
    cases.push_back({b.name + " flattened in x, repeated", facesRepeated(flattened(b.mesh, 0, 0.5f))});
  }
  // One triangle and its copies.
  TestMesh triangle;
  triangle.addVertex(0, 0, 0);
  triangle.addVertex(1, 0, 0);
  triangle.addVertex(0, 1, 0);
  triangle.addFace(0, 1, 2);
  cases.push_back({"triangle with permuted copies", facesPermuted(triangle)});
  cases.push_back({"triangle twice", facesRepeated(triangle)});
  cases.push_back({"triangle twice on split corners", facesRepeated(splitCorners(triangle))});
  TestMesh sliver = triangle;
  sliver.positions[7] = 0.0f;  // third corner on the first edge
  cases.push_back({"sliver with permuted copies", facesPermuted(sliver)});
  return cases;
}

TEST(CollapsedMeshes, GiveAValidAtlasOrACleanFailure) {
  for (const Case& c : collapsingMeshes()) {
    SCOPED_TRACE(c.name);
    expectAtlasOrCleanFailure(c.mesh, generateQuietly(c.mesh, 1.1920929e-7f), c.name);
    // A generous epsilon merges near corners as well, so more faces share their edges.
    expectAtlasOrCleanFailure(c.mesh, generateQuietly(c.mesh, 0.05f), c.name + ", epsilon 0.05");
  }
}

TEST(CollapsedMeshes, SoundFacesBesideCollapsedOnesKeepTheirCharts) {
  // A grid beside a flattened sphere in the same mesh: the grid's faces are charted whatever
  // becomes of the sphere.
  TestMesh mesh = makeGrid(4, 4, 1.0f);
  for (float& p : mesh.positions) p += 10.0f;
  const uint32_t gridFaces = mesh.faceCount();
  const TestMesh sphere = flattened(makeCubeSphere(4, 1.0f, 0.0f), 0, 0.0f);
  const uint32_t first = mesh.vertexCount();
  mesh.positions.insert(mesh.positions.end(), sphere.positions.begin(), sphere.positions.end());
  for (uint32_t i : sphere.indices) mesh.indices.push_back(first + i);
  const Outcome r = generateQuietly(mesh, 1.1920929e-7f);
  expectAtlasOrCleanFailure(mesh, r, "grid beside a flattened sphere");
  ASSERT_EQ(r.out.meshCount, 1u) << r.printed;
  for (uint32_t f = 0; f < gridFaces; f++) EXPECT_GE(r.out.vertices[r.out.indices[3 * f]].chartIndex, 0) << f;
}

}  // namespace
