// Chart segmentation: partition, planar regions, seams, options and determinism across thread counts.
#include "AtlasState.h"
#include "TestMeshes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <vector>

using namespace atlasgen;
using namespace atlasgen::internal;
using atlastest::TestMesh;

namespace {

// The chart group of a one-component mesh, built as AddMesh and its task do.
struct Group {
  Mesh* source = nullptr;
  ChartGroup* group = nullptr;
  explicit Group(const TestMesh& m, float epsilon = MeshDecl().epsilon) {
    u32 flags = MeshFlags::HasFaceGroups | MeshFlags::HasIgnoreFlags;
    if (!m.normals.empty()) flags |= MeshFlags::HasNormals;
    source = newObject<Mesh>(epsilon, m.vertexCount(), m.faceCount(), flags, 0u);
    for (u32 v = 0; v < m.vertexCount(); v++) {
      const Vector3 p(m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]);
      const Vector3 n = m.normals.empty() ? Vector3() : Vector3(m.normals[3 * v], m.normals[3 * v + 1], m.normals[3 * v + 2]);
      source->addVertex(p, n);
    }
    for (u32 f = 0; f < m.faceCount(); f++) source->addFace(m.indices[3 * f], m.indices[3 * f + 1], m.indices[3 * f + 2]);
    source->createColocals();
    source->createFaceGroups();
    EXPECT_EQ(source->faceGroupCount(), 1u);
    group = newObject<ChartGroup>(0u, source, 0u);
  }
  ~Group() {
    deleteObject(group);
    deleteObject(source);
  }
  const Mesh* mesh() const { return group->m_groupMesh; }
};

u32 segment(const Group& g, ChartSegmenter& segmenter, const ChartOptions& options) {
  segmenter.reset(g.mesh(), options);
  segmenter.buildAtlas(options);
  return segmenter.chartCount();
}

void expectPartition(const ChartSegmenter& segmenter, u32 faceCount) {
  EXPECT_EQ(segmenter.facesLeft(), 0u);
  std::vector<int> seen(faceCount, 0);
  for (u32 c = 0; c < segmenter.chartCount(); c++) {
    for (u32 f : segmenter.chartFaces(c)) {
      ASSERT_LT(f, faceCount);
      seen[f]++;
      EXPECT_EQ(segmenter.faceChart(f), i32(c));
    }
  }
  for (u32 f = 0; f < faceCount; f++) EXPECT_EQ(seen[f], 1) << f;
}

// Two triangles over the edge (0,0,0)-(1,0,0), the second turned about it so that the face normals
// have the given dot product; with splitNormals the shared edge uses duplicated vertices whose
// normals differ by `normalDifference`.
TestMesh hinge(float normalDot, bool splitNormals, float normalDifference) {
  TestMesh m;
  const float angle = std::acos(normalDot);
  m.addVertex(0, 0, 0);
  m.addVertex(1, 0, 0);
  m.addVertex(0.5f, 1, 0);
  m.addVertex(0.5f, -std::cos(angle), -std::sin(angle));
  m.addFace(0, 1, 2);
  if (!splitNormals) {
    m.addFace(1, 0, 3);
    return m;
  }
  const uint32_t a = m.addVertex(0, 0, 0), b = m.addVertex(1, 0, 0);
  m.addFace(b, a, 3);
  m.normals.assign(m.positions.size(), 0.0f);
  for (uint32_t v = 0; v < m.vertexCount(); v++) m.normals[3 * v + 2] = 1.0f;
  for (uint32_t v : {a, b}) {  // slightly tilted copies
    m.normals[3 * v] = std::sin(normalDifference);
    m.normals[3 * v + 2] = std::cos(normalDifference);
  }
  return m;
}

}  // namespace

TEST(CostQueue, CheapestAtTheBackLaterEqualCostsFirst) {
  CostQueue queue;
  queue.push(1, 5.0f);
  queue.push(2, 3.0f);
  queue.push(3, 4.0f);
  queue.push(4, 3.0f);
  queue.push(5, 9.0f);
  std::vector<u32> order;
  while (!queue.isEmpty()) order.push_back(queue.pop());
  EXPECT_EQ(order, (std::vector<u32>{4, 2, 3, 1, 5}));
  CostQueue bounded(2);
  bounded.push(1, 1.0f);
  bounded.push(2, 2.0f);  // inserted: the bound drops the costliest
  bounded.push(3, 3.0f);
  EXPECT_EQ(bounded.count(), 2u);
  EXPECT_EQ(bounded.pop(), 1u);
}

TEST(CostQueue, HeapPopsInTheOrderOfTheSortedList) {
  // Reference: the list in non-increasing cost order, each pair inserted after the pairs of equal
  // cost, popped from the back. Few distinct costs make ties common; pops are interleaved.
  std::mt19937 rng(77);
  for (int round = 0; round < 50; round++) {
    CostQueue queue;
    std::vector<std::pair<float, u32>> reference;
    u32 nextFace = 0;
    for (int step = 0; step < 400; step++) {
      if (rng() % 3 != 0 || reference.empty()) {
        const float cost = float(rng() % 7) * 0.25f;
        const u32 face = nextFace++;
        auto at = reference.begin();
        while (at != reference.end() && !(at->first < cost)) ++at;
        reference.insert(at, {cost, face});
        queue.push(face, cost);
      } else {
        ASSERT_FALSE(queue.isEmpty());
        EXPECT_EQ(queue.peekCost(), reference.back().first);
        EXPECT_EQ(queue.peekFace(), reference.back().second);
        EXPECT_EQ(queue.pop(), reference.back().second) << round << " " << step;
        reference.pop_back();
      }
      ASSERT_EQ(queue.count(), u32(reference.size()));
      if (step == 200 && round % 5 == 0) {
        queue.clear();
        reference.clear();
      }
    }
    while (!reference.empty()) {
      EXPECT_EQ(queue.pop(), reference.back().second);
      reference.pop_back();
    }
    EXPECT_TRUE(queue.isEmpty());
  }
}

TEST(Segmentation, CoplanarFacesFormOneChart) {
  Group g(atlastest::makeGrid(12, 9, 3.0f));
  ChartSegmenter segmenter;
  EXPECT_EQ(segment(g, segmenter, ChartOptions()), 1u);
  expectPartition(segmenter, g.mesh()->faceCount());
  for (u32 f = 1; f < g.mesh()->faceCount(); f++) EXPECT_EQ(segmenter.planarRegion(f), segmenter.planarRegion(0));
}

TEST(Segmentation, CubeSidesBecomeSixCharts) {
  for (bool split : {false, true}) {
    TestMesh cube = atlastest::makeCube(2.0f, 3, split);
    Group g(cube);
    ChartSegmenter segmenter;
    ChartOptions options;
    options.growIterations = 3;
    ASSERT_EQ(segment(g, segmenter, options), 6u);
    expectPartition(segmenter, g.mesh()->faceCount());
    for (u32 c = 0; c < 6; c++) {
      const Array<u32>& faces = segmenter.chartFaces(c);
      EXPECT_EQ(faces.size(), 18u);
      const Vector3 n = g.mesh()->computeFaceNormal(faces[0]);
      for (u32 f : faces) EXPECT_GT(dot(g.mesh()->computeFaceNormal(f), n), 0.999f);
    }
  }
}

TEST(Segmentation, EveryFaceLandsInExactlyOneChart) {
  const TestMesh meshes[] = {atlastest::makeCubeSphere(10, 1.0f, 0.0f), atlastest::makeBumpySphere(3000, 5.0f),
                             atlastest::makeTurnedPart(24, 2, 0.1f), atlastest::makeCylinder(40, 6, 1.0f, 4.0f, true)};
  for (const TestMesh& m : meshes) {
    Group g(m);
    ChartSegmenter segmenter;
    for (u32 iterations : {0u, 1u, 3u}) {
      ChartOptions options;
      options.growIterations = iterations;
      EXPECT_GT(segment(g, segmenter, options), 1u);
      expectPartition(segmenter, g.mesh()->faceCount());
    }
  }
}

TEST(Segmentation, FirstPassOnlyWithoutGrowIterations) {
  Group g(atlastest::makeCubeSphere(12, 1.0f, 0.0f));
  ChartSegmenter segmenter;
  ChartOptions first;
  first.growIterations = 0;
  const u32 firstPass = segment(g, segmenter, first);
  ChartOptions grown;
  grown.growIterations = 3;
  EXPECT_LE(segment(g, segmenter, grown), firstPass);
  // The same options give the same charts (the generator is reseeded for every group).
  const u32 again = segment(g, segmenter, first);
  EXPECT_EQ(again, firstPass);
}

TEST(Segmentation, SteepFoldsAreNeverJoined) {
  // Normals at dot 0.2 (about 78 degrees): never in one chart; at 0.98 they are.
  for (float d : {0.2f, 0.98f}) {
    Group g(hinge(d, false, 0.0f));
    ChartSegmenter segmenter;
    ChartOptions options;
    options.growIterations = 2;
    EXPECT_EQ(segment(g, segmenter, options), d < 0.26f ? 2u : 1u) << d;
  }
}

TEST(Segmentation, HelicoidIsCutWhereItsProjectionWouldCrossItself) {
  // A band that widens outwards by 0.3 and climbs 3 per turn, over 1.75 turns: every face normal is
  // within about 20 degrees of +z (no face flips in projection), neighbouring faces differ enough to
  // form separate planar regions, and after one turn the band's projection crosses its own start:
  // only the boundary-crossing test keeps the band from becoming one chart.
  TestMesh m;
  const int steps = 140, rings = 3;
  for (int i = 0; i <= steps; i++) {
    const float t = 1.75f * 6.2831853f * float(i) / float(steps);
    for (int r = 0; r <= rings; r++) {
      const float radius = 1.0f + 0.3f * t / 6.2831853f + float(r) / float(rings);
      m.addVertex(radius * std::cos(t), radius * std::sin(t), 3.0f * t / 6.2831853f);
    }
  }
  for (int i = 0; i < steps; i++) {
    for (int r = 0; r < rings; r++) {
      const uint32_t a = uint32_t(i * (rings + 1) + r), b = a + 1, c = a + rings + 1, d = c + 1;
      m.addFace(a, c, b);
      m.addFace(b, c, d);
    }
  }
  Group g(m);
  const Mesh* mesh = g.mesh();
  for (u32 iterations : {0u, 2u}) {
    ChartSegmenter segmenter;
    ChartOptions options;
    options.growIterations = iterations;
    options.costLimit = 100.0f;  // every face is cheap enough: only the validity test splits the band
    EXPECT_GE(segment(g, segmenter, options), 2u) << iterations;
    expectPartition(segmenter, mesh->faceCount());
  }
}

TEST(Segmentation, NormalSeamWeightOfAThousandKeepsSeamsApart) {
  // Vertex normals that differ slightly across a split edge: a weight of 999 only adds a small cost,
  // 1000 or more forbids the join.
  for (float weight : {999.0f, 1000.0f}) {
    Group g(hinge(0.98f, true, 0.01f));
    ChartSegmenter segmenter;
    ChartOptions options;
    options.normalSeamWeight = weight;
    options.growIterations = 2;
    EXPECT_EQ(segment(g, segmenter, options), weight >= 1000.0f ? 2u : 1u) << weight;
  }
}

TEST(Segmentation, ChartsRepeatAcrossRunsAndThreadCounts) {
  // Several separate objects give several chart groups that the workers segment in parallel.
  TestMesh scene;
  const TestMesh parts[] = {atlastest::makeBumpySphere(2000, 1.0f), atlastest::makeCube(1.0f, 4, true),
                            atlastest::makeCylinder(30, 5, 0.5f, 2.0f, true), atlastest::makeTurnedPart(20, 2, 0.05f),
                            atlastest::makeCubeSphere(8, 0.7f, 0.0f)};
  float offset = 0.0f;
  for (int copy = 0; copy < 2; copy++) {
    for (const TestMesh& p : parts) {
      const uint32_t base = scene.vertexCount();
      for (uint32_t v = 0; v < p.vertexCount(); v++)
        scene.addVertex(p.positions[3 * v] + offset, p.positions[3 * v + 1], p.positions[3 * v + 2]);
      for (uint32_t i : p.indices) scene.indices.push_back(base + i);
      offset += 5.0f;
    }
  }
  const MeshDecl decl = scene.decl();
  std::vector<std::vector<std::vector<u32>>> reference;
  for (u32 hw : {1u, 3u, 9u}) {
    for (int run = 0; run < 2; run++) {
      setHardwareThreadCountOverride(hw);
      Atlas* atlas = Create();
      setHardwareThreadCountOverride(0);
      AddMesh(atlas, decl);
      ComputeCharts(atlas, atlastest::viewerChartOptions());
      std::vector<std::vector<u32>> charts;
      for (ChartGroup* group : state(atlas)->registry.chartGroups) {
        for (u32 c = 0; c < group->chartCount(); c++) {
          const Chart* chart = group->chartAt(c);
          std::vector<u32> faces;
          for (u32 f : chart->faces) faces.push_back(group->m_sourceFaceOfFace[f]);
          charts.push_back(faces);
        }
      }
      EXPECT_GT(state(atlas)->registry.chartGroups.size(), 8u);
      Destroy(atlas);
      if (reference.empty()) reference.push_back(charts);
      else EXPECT_EQ(charts, reference[0]) << "hardware threads " << hw << " run " << run;
    }
  }
}

TEST(Segmentation, LargestGroupsAreQueuedFirst) {
  // Two separate grids of 10 and 30 faces: the ranks put the larger group last, so it runs first.
  TestMesh small = atlastest::makeGrid(5, 1, 1.0f), large = atlastest::makeGrid(5, 3, 1.0f);
  TestMesh scene = small;
  const uint32_t base = scene.vertexCount();
  for (uint32_t v = 0; v < large.vertexCount(); v++)
    scene.addVertex(large.positions[3 * v] + 10.0f, large.positions[3 * v + 1], 0.0f);
  for (uint32_t i : large.indices) scene.indices.push_back(base + i);
  const MeshDecl decl = scene.decl();
  Atlas* atlas = Create();
  AddMesh(atlas, decl);
  ComputeCharts(atlas);
  ChartRegistry& registry = state(atlas)->registry;
  ASSERT_EQ(registry.chartGroups.size(), 2u);
  EXPECT_EQ(registry.chartGroups[0]->m_groupMesh->faceCount(), 10u);
  EXPECT_EQ(registry.chartGroupRanks.ranks()[1], 1u);  // read backwards: group 1 (30 faces) first
  Destroy(atlas);
}
