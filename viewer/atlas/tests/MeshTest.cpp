// The internal mesh: colocal rings, face groups, boundaries and chart groups.
#include "ChartGroup.h"
#include "Mesh.h"
#include "TestMeshes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace atlasgen::internal;
using atlastest::TestMesh;

namespace {

// The mesh comes back with vertices and faces only. A test calls createColocals first, then
// createFaceGroups or createBoundaries as it needs them, and hands the mesh to deleteObject at the
// end. An empty ignored list means that no face is ignored; otherwise it needs one entry for each
// face, since it is indexed by face number.
Mesh* buildMesh(const TestMesh& m, float epsilon, const std::vector<bool>& ignored = {}) {
  Mesh* mesh = newObject<Mesh>(epsilon, m.vertexCount(), m.faceCount(),
                               MeshFlags::HasFaceGroups | MeshFlags::HasIgnoreFlags, 0u);
  for (u32 v = 0; v < m.vertexCount(); v++)
    mesh->addVertex(Vector3(m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]));
  for (u32 f = 0; f < m.faceCount(); f++)
    mesh->addFace(m.indices[3 * f], m.indices[3 * f + 1], m.indices[3 * f + 2], !ignored.empty() && ignored[f]);
  return mesh;
}

// Follows nextColocal until it comes back to v, so the list starts at v and keeps the ring's own
// order. A vertex without colocals is its own successor and gives {v}. The loop ends because rings
// are closed, so createColocals must have run before.
std::vector<u32> ringOf(const Mesh& mesh, u32 v) {
  std::vector<u32> ring{v};
  for (u32 c = mesh.nextColocal(v); c != v; c = mesh.nextColocal(c)) ring.push_back(c);
  return ring;
}

}  // namespace

// Distances are taken from the vertex that opens the ring, not from its later members. A takes B
// at 0.6, while C at 1.2 is out of A's reach and stays alone although B is near it; chaining would
// have joined all three.
TEST(Mesh, ColocalRingsAreGreedyFromTheLowestIndex) {
  TestMesh m;
  m.addVertex(0.0f, 0.0f, 0.0f);  // A
  m.addVertex(0.6f, 0.0f, 0.0f);  // B, 0.6 from A
  m.addVertex(1.2f, 0.0f, 0.0f);  // C, 0.6 from B, 1.2 from A
  Mesh* mesh = buildMesh(m, 1.0f);
  mesh->createColocals();
  EXPECT_EQ(ringOf(*mesh, 0), (std::vector<u32>{0, 1}));
  EXPECT_EQ(ringOf(*mesh, 2), (std::vector<u32>{2}));
  // Counts the vertices that share a ring with another one: A and B, but not C.
  EXPECT_EQ(mesh->colocatedVertexCount(), 2u);
  deleteObject(mesh);
}

// The distance test is inclusive, so at epsilon 0 exact copies still join. A negative epsilon
// matches nothing and leaves even identical vertices in rings of one.
TEST(Mesh, ColocalRingsWithZeroAndNegativeEpsilon) {
  TestMesh m;
  m.addVertex(1.0f, 2.0f, 3.0f);
  m.addVertex(5.0f, 5.0f, 5.0f);
  m.addVertex(1.0f, 2.0f, 3.0f);
  m.addVertex(1.0f, 2.0f, 3.0f);
  for (float eps : {0.0f, -1.0f}) {
    Mesh* mesh = buildMesh(m, eps);
    mesh->createColocals();
    if (eps == 0.0f) {
      EXPECT_EQ(ringOf(*mesh, 0), (std::vector<u32>{0, 2, 3}));
      // Started at its last member, the ring wraps round to the lowest index: 3, 0, 2.
      EXPECT_EQ(ringOf(*mesh, 3), (std::vector<u32>{3, 0, 2}));
      EXPECT_EQ(mesh->firstColocal(3), 0u);
    } else {
      for (u32 v = 0; v < 4; v++) EXPECT_EQ(ringOf(*mesh, v), (std::vector<u32>{v}));
    }
    deleteObject(mesh);
  }
}

TEST(Mesh, ColocalRingsMatchABruteForceSearch) {
  std::mt19937 rng(3);
  // Two members of a cluster can differ by up to 0.08 on an axis, more than the epsilon of 0.05. A
  // cluster may therefore break into several rings, and which vertex opens a ring first decides
  // the result.
  std::uniform_real_distribution<float> pos(0.0f, 10.0f), jitter(-0.04f, 0.04f);
  TestMesh m;
  for (int cluster = 0; cluster < 300; cluster++) {
    const float x = pos(rng), y = pos(rng), z = pos(rng);
    const int count = 1 + int(rng() % 4);
    for (int i = 0; i < count; i++) m.addVertex(x + jitter(rng), y + jitter(rng), z + jitter(rng));
  }
  // Shuffle so that cluster members are not consecutive.
  std::vector<u32> order(m.vertexCount());
  for (u32 i = 0; i < order.size(); i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  TestMesh shuffled;
  for (u32 i : order) shuffled.addVertex(m.positions[3 * i], m.positions[3 * i + 1], m.positions[3 * i + 2]);
  const float eps = 0.05f;
  Mesh* mesh = buildMesh(shuffled, eps);
  mesh->createColocals();
  // Reference: visit in index order, take every unassigned vertex within eps on each axis.
  const u32 n = shuffled.vertexCount();
  std::vector<int> ringId(n, -1);
  std::vector<std::vector<u32>> rings;
  for (u32 i = 0; i < n; i++) {
    // Lower indices all have a ring by now, so a vertex that opens a new one is its lowest member.
    if (ringId[i] >= 0) continue;
    std::vector<u32> ring{i};
    ringId[i] = int(rings.size());
    for (u32 j = 0; j < n; j++) {
      if (j == i || ringId[j] >= 0) continue;
      bool close = true;
      for (int k = 0; k < 3; k++) close = close && std::fabs(shuffled.positions[3 * j + k] - shuffled.positions[3 * i + k]) <= eps;
      if (close) {
        ring.push_back(j);
        ringId[j] = int(rings.size());
      }
    }
    std::sort(ring.begin(), ring.end());
    rings.push_back(ring);
  }
  // The comparison is ordered: starting from its lowest vertex, the mesh's ring must also run
  // through its members by ascending index.
  for (const auto& ring : rings) EXPECT_EQ(ringOf(*mesh, ring[0]), ring);
  deleteObject(mesh);
}

TEST(Mesh, SeamDuplicatesJoinOneFaceGroup) {
  // Two triangles over a shared edge whose second copy uses duplicated vertices.
  TestMesh m;
  m.addVertex(0, 0, 0);
  m.addVertex(1, 0, 0);
  m.addVertex(0, 1, 0);
  m.addVertex(1, 0, 0);  // duplicate of 1
  m.addVertex(0, 1, 0);  // duplicate of 2
  m.addVertex(1, 1, 0.5f);
  m.addFace(0, 1, 2);
  m.addFace(3, 5, 4);
  Mesh* mesh = buildMesh(m, atlasgen::MeshDecl().epsilon);
  mesh->createColocals();
  mesh->createFaceGroups();
  EXPECT_EQ(mesh->faceGroupCount(), 1u);
  EXPECT_EQ(mesh->faceGroupFaceCount(0), 2u);
  mesh->createBoundaries();
  EXPECT_EQ(mesh->findEdge(2, 1), 5u);  // 4 -> 3 of the second face, through the rings
  // Edge 1 runs 1 -> 2 in the first face. The second face names the same two points 4 and 3, so
  // the twin is found only because createColocals has linked the copies.
  EXPECT_NE(mesh->oppositeEdge(1), kNone);
  deleteObject(mesh);
}

// Faces join across an edge that they run through in opposite directions. Two faces that run it
// the same way are not neighbours, even when they share both vertices.
TEST(Mesh, InconsistentWindingSplitsFaceGroups) {
  TestMesh m;
  m.addVertex(0, 0, 0);
  m.addVertex(1, 0, 0);
  m.addVertex(1, 1, 0);
  m.addVertex(0, 1, 0);
  m.addFace(0, 1, 2);
  m.addFace(0, 2, 3);  // consistent: shares 2 -> 0 against 0 -> 2
  Mesh* consistent = buildMesh(m, 0.0f);
  consistent->createColocals();
  consistent->createFaceGroups();
  EXPECT_EQ(consistent->faceGroupCount(), 1u);
  deleteObject(consistent);
  m.indices = {0, 1, 2, 2, 0, 3};  // the second face runs 2 -> 0 like the first
  Mesh* mixed = buildMesh(m, 0.0f);
  mixed->createColocals();
  mixed->createFaceGroups();
  EXPECT_EQ(mixed->faceGroupCount(), 2u);
  deleteObject(mixed);
}

TEST(Mesh, IgnoredFacesStayOutOfFaceGroups) {
  TestMesh m = atlastest::makeGrid(2, 1, 1.0f);  // four faces in a strip
  Mesh* mesh = buildMesh(m, 0.0f, {false, true, false, false});
  mesh->createColocals();
  mesh->createFaceGroups();
  EXPECT_EQ(mesh->faceGroupAt(1), kInvalidFaceGroup);
  EXPECT_EQ(mesh->ignoredFaceCount(), 1u);
  // Summing over the groups keeps the check independent of whether the ignored face splits the
  // strip into several groups.
  u32 total = 0;
  for (u32 g = 0; g < mesh->faceGroupCount(); g++) total += mesh->faceGroupFaceCount(g);
  EXPECT_EQ(total, 3u);
  deleteObject(mesh);

  Mesh* allIgnored = buildMesh(m, 0.0f, {true, true, true, true});
  allIgnored->createColocals();
  allIgnored->createFaceGroups();
  EXPECT_EQ(allIgnored->faceGroupCount(), 0u);
  // The invalid group id selects the ignored faces instead of a face group. All four faces are
  // ignored here, so they are copied in mesh order and face 2 maps back to face 2.
  ChartGroup group(0, allIgnored, kInvalidFaceGroup);
  EXPECT_TRUE(group.m_holdsIgnoredFaces);
  EXPECT_EQ(group.m_groupMesh->faceCount(), 4u);
  EXPECT_EQ(group.m_sourceFaceOfFace[2], 2u);
  deleteObject(allIgnored);
}

TEST(Mesh, FaceGroupIdsGoBeyondSixteenBits) {
  // 70000 separate triangles: one face group each, none wrapped.
  TestMesh m;
  for (u32 i = 0; i < 70000; i++) {
    // Triangles with sides of length 1 stand 3 units apart, so no two of them share a point and no
    // groups merge.
    const float x = float(i % 300) * 3.0f, y = float(i / 300) * 3.0f;
    const u32 a = m.addVertex(x, y, 0), b = m.addVertex(x + 1, y, 0), c = m.addVertex(x, y + 1, 0);
    m.addFace(a, b, c);
  }
  Mesh* mesh = buildMesh(m, 0.0f);
  mesh->createColocals();
  mesh->createFaceGroups();
  ASSERT_EQ(mesh->faceGroupCount(), 70000u);
  // Groups are numbered by their lowest face. An id held in 16 bits would start again from 0 at
  // face 65536.
  for (u32 f = 0; f < 70000; f++) ASSERT_EQ(mesh->faceGroupAt(f), f);
  deleteObject(mesh);
}

TEST(Mesh, BoundariesOfAnOpenTube) {
  TestMesh m = atlastest::makeCylinder(16, 3, 1.0f, 2.0f, false);
  Mesh* mesh = buildMesh(m, atlasgen::MeshDecl().epsilon);
  mesh->createColocals();
  mesh->createBoundaries();
  // Each of the two open rims has 16 edges and 16 vertices, which gives 32 of both.
  EXPECT_EQ(mesh->boundaryEdges().size(), 32u);
  u32 boundaryVertices = 0;
  for (u32 v = 0; v < mesh->vertexCount(); v++) boundaryVertices += mesh->isBoundaryVertex(v);
  EXPECT_EQ(boundaryVertices, 32u);
  for (u32 e = 0; e < mesh->indexCount(); e++) {
    // Twins must point at each other; a boundary edge has none and returns kNone.
    const u32 twin = mesh->oppositeEdge(e);
    if (twin != kNone) {
      EXPECT_EQ(mesh->oppositeEdge(twin), e);
    }
  }
  deleteObject(mesh);
}

TEST(ChartGroup, CopiesItsFacesAndVertices) {
  // Two separate quads: two face groups, each group mesh holds its own faces.
  TestMesh m = atlastest::makeGrid(1, 1, 1.0f);
  TestMesh second = atlastest::makeGrid(1, 1, 1.0f);
  for (u32 v = 0; v < second.vertexCount(); v++)
    m.addVertex(second.positions[3 * v] + 5.0f, second.positions[3 * v + 1], 0.0f);
  // The first quad has four vertices, so the second quad's indices move up by 4.
  for (u32 i : second.indices) m.indices.push_back(i + 4);
  Mesh* mesh = buildMesh(m, 0.0f);
  mesh->createColocals();
  mesh->createFaceGroups();
  ASSERT_EQ(mesh->faceGroupCount(), 2u);
  ChartGroup group(1, mesh, 1);
  EXPECT_EQ(group.m_groupId, 1u);
  ASSERT_EQ(group.m_groupMesh->faceCount(), 2u);
  EXPECT_EQ(group.m_groupMesh->vertexCount(), 4u);
  for (u32 f = 0; f < 2; f++) {
    const u32 source = group.m_sourceFaceOfFace[f];
    // Faces 0 and 1 belong to the first quad, so group 1 may refer back to faces 2 and 3 only.
    EXPECT_GE(source, 2u);
    for (u32 k = 0; k < 3; k++)
      EXPECT_EQ(group.m_sourceVertexOfVertex[group.m_groupMesh->vertexAt(3 * f + k)], m.indices[3 * source + k]);
  }
  deleteObject(mesh);
}
