// The boundary edge grid against the pairwise crossing test, and its edge cases.
#include "BoundaryEdgeGrid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace atlasgen::internal;

namespace {

// Edge sets as separate two-point "faces" are awkward; instead every edge is a corner of its own
// triangle whose third point is unused: corner 3i runs from point 3i to point 3i + 1.
struct EdgeSet {
  std::vector<Vector2> points;
  std::vector<u32> edges;
  void add(Vector2 a, Vector2 b) {
    const u32 base = u32(points.size());
    points.push_back(a);
    points.push_back(b);
    points.push_back(Vector2(0.0f, 0.0f));
    edges.push_back(base);
  }
  void fill(BoundaryEdgeGrid& grid) const {
    grid.reset(points.data());
    for (u32 e : edges) grid.append(e);
  }
};

// Every pair through the class's own crossing test.
bool pairwise(const EdgeSet& set, float epsilon) {
  BoundaryEdgeGrid grid;
  set.fill(grid);
  for (size_t i = 0; i < set.edges.size(); i++)
    for (size_t j = 0; j < set.edges.size(); j++)
      if (grid.edgesIntersect(set.edges[i], set.edges[j], epsilon)) return true;
  return false;
}

// Proper crossing in double precision, as an independent reference for clearly separated cases.
bool crossesExactly(Vector2 a0, Vector2 a1, Vector2 b0, Vector2 b1) {
  const double rx = double(a1.x) - a0.x, ry = double(a1.y) - a0.y;
  const double sx = double(b1.x) - b0.x, sy = double(b1.y) - b0.y;
  const double wx = double(a0.x) - b0.x, wy = double(a0.y) - b0.y;
  const double d = rx * sy - ry * sx;
  if (d == 0.0) return false;
  const double u = (rx * wy - ry * wx) / d, t = (sx * wy - sy * wx) / d;
  return u > 0.0 && u < 1.0 && t > 0.0 && t < 1.0;
}

EdgeSet randomSegments(std::mt19937& rng, int count, float length) {
  std::uniform_real_distribution<float> pos(0.0f, 100.0f), angle(0.0f, 6.2831853f), len(0.1f, length);
  EdgeSet set;
  for (int i = 0; i < count; i++) {
    const Vector2 a(pos(rng), pos(rng));
    const float t = angle(rng), l = len(rng);
    set.add(a, a + Vector2(std::cos(t) * l, std::sin(t) * l));
  }
  return set;
}

// A star-shaped simple polygon: no two edges cross.
EdgeSet starPolygon(std::mt19937& rng, int count, Vector2 centre, float radius) {
  std::uniform_real_distribution<float> r(0.3f * radius, radius);
  std::vector<Vector2> p;
  for (int i = 0; i < count; i++) {
    const float t = 6.2831853f * float(i) / float(count);
    const float rr = r(rng);
    p.push_back(centre + Vector2(std::cos(t) * rr, std::sin(t) * rr));
  }
  EdgeSet set;
  for (int i = 0; i < count; i++) set.add(p[i], p[(i + 1) % count]);
  return set;
}

}  // namespace

TEST(BoundaryEdgeGrid, GridAndPairwiseAgreeOnRandomEdgeSets) {
  std::mt19937 rng(1234);
  int crossing = 0, clear = 0;
  for (int round = 0; round < 300; round++) {
    const int count = 65 + int(rng() % 200);
    EdgeSet set = (round % 3 == 0) ? starPolygon(rng, count, Vector2(50, 50), 40.0f)
                                   : randomSegments(rng, count, round % 3 == 1 ? 3.0f : 0.6f);
    BoundaryEdgeGrid grid;
    set.fill(grid);
    const bool viaGrid = grid.intersect(kEpsilon);
    EXPECT_TRUE(grid.isGridBuilt());
    EXPECT_EQ(viaGrid, pairwise(set, kEpsilon)) << round;
    if (round % 3 == 0) {
      EXPECT_FALSE(viaGrid);
    }
    (viaGrid ? crossing : clear)++;
  }
  EXPECT_GT(crossing, 50);
  EXPECT_GT(clear, 50);
}

TEST(BoundaryEdgeGrid, SegmentQueriesAgreeWithEveryEdgeTested) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> pos(-10.0f, 110.0f);
  for (int round = 0; round < 50; round++) {
    EdgeSet set = randomSegments(rng, 150, 2.0f);
    BoundaryEdgeGrid grid;
    set.fill(grid);
    for (int q = 0; q < 40; q++) {
      const Vector2 a(pos(rng), pos(rng)), b(pos(rng), pos(rng));
      bool expected = false;
      for (u32 e : set.edges) expected = expected || crossesExactly(a, b, set.points[e], set.points[e + 1]);
      EXPECT_EQ(grid.segmentIntersects(a, b, 0.0f), expected) << round << " " << q;
    }
  }
}

TEST(BoundaryEdgeGrid, SharedPointsAndParallelEdgesNeverCross) {
  // Two edges meeting at one point index (an index table binds both to point 1).
  const Vector2 points[] = {Vector2(0, 0), Vector2(1, 1), Vector2(2, 0), Vector2(0, 1.5f)};
  const u32 indices[] = {0, 1, 0, 1, 2, 1, 3, 2, 3};  // corner 0: 0->1, corner 3: 1->2, corner 6: 3->2
  BoundaryEdgeGrid grid;
  grid.reset(points, indices);
  EXPECT_FALSE(grid.edgesIntersect(0, 3, kEpsilon));
  // 3->2 crosses 0->1 strictly inside both.
  EXPECT_TRUE(grid.edgesIntersect(0, 6, kEpsilon));

  // The same meeting point under different indices, and crossings at an end point.
  EdgeSet set;
  set.add(Vector2(0, 0), Vector2(1, 1));
  set.add(Vector2(1, 1), Vector2(2, 0));  // meets the first at its end only
  set.add(Vector2(0.5f, 0.5f), Vector2(1, 0));  // starts on the first edge's interior
  set.add(Vector2(0, 1), Vector2(1, 2));  // parallel to the first
  set.add(Vector2(2, 2), Vector2(3, 3));  // collinear with the first
  set.fill(grid);
  EXPECT_FALSE(grid.intersect(kEpsilon));
  set.add(Vector2(0, 1), Vector2(1, 0));  // crosses the first at (0.5, 0.5)... and the third's start
  set.fill(grid);
  EXPECT_TRUE(grid.intersect(kEpsilon));
}

TEST(BoundaryEdgeGrid, SixtyFourEdgesArePairwiseSixtyFiveBuildTheGrid) {
  std::mt19937 rng(5);
  for (int count : {64, 65}) {
    EdgeSet set = randomSegments(rng, count, 1.0f);
    BoundaryEdgeGrid grid;
    set.fill(grid);
    grid.intersect(kEpsilon);
    EXPECT_EQ(grid.isGridBuilt(), count == 65);
  }
  // More than 64 collinear edges span no area: no grid, the pairwise test still answers.
  EdgeSet line;
  for (int i = 0; i < 80; i++) line.add(Vector2(float(i), 0), Vector2(float(i) + 0.9f, 0));
  BoundaryEdgeGrid grid;
  line.fill(grid);
  EXPECT_FALSE(grid.createGrid());
  EXPECT_FALSE(grid.intersect(kEpsilon));
  // After reset a new set builds a fresh grid.
  EdgeSet star = starPolygon(rng, 100, Vector2(0, 0), 5.0f);
  star.add(Vector2(-6, 0), Vector2(6, 0.5f));
  star.fill(grid);
  EXPECT_TRUE(grid.intersect(kEpsilon));
  EXPECT_TRUE(grid.isGridBuilt());
}

TEST(BoundaryEdgeGrid, LongThinBoundsKeepABoundedGrid) {
  // 100 edges over 10000 x 0.01: the uncapped cell size would ask for millions of cells.
  EdgeSet set;
  for (int i = 0; i < 100; i++) set.add(Vector2(float(i) * 100.0f, 0.0f), Vector2(float(i) * 100.0f + 99.0f, 0.01f));
  set.add(Vector2(5000.0f, 0.01f), Vector2(5010.0f, 0.0f));  // crosses edge 50
  BoundaryEdgeGrid grid;
  set.fill(grid);
  EXPECT_TRUE(grid.intersect(kEpsilon));
  ASSERT_TRUE(grid.isGridBuilt());
  EXPECT_LE(u64(grid.gridWidth()) * grid.gridHeight(),
            std::max<u64>(BoundaryEdgeGrid::kMinCellCap, u64(BoundaryEdgeGrid::kMaxCellsPerEdge) * 101));
  EXPECT_EQ(pairwise(set, kEpsilon), true);
}

TEST(BoundaryEdgeGrid, GridLineSegmentsTakeTheYStepOnTies) {
  // 65 edges on a 10 x 10 area give cells of about 1.24; a diagonal through cell corners steps y first.
  EdgeSet set;
  for (int i = 0; i < 65; i++) {
    const float t = float(i) / 64.0f;
    set.add(Vector2(10.0f * t, 0.0f), Vector2(10.0f * t, 10.0f));
  }
  BoundaryEdgeGrid grid;
  set.fill(grid);
  ASSERT_TRUE(grid.createGrid());
  const float c = grid.cellSize();
  grid.traverse(Vector2(0.0f, 0.0f), Vector2(2.5f * c, 2.5f * c));
  const Array<u32>& cells = grid.traversedCells();
  const u32 w = grid.gridWidth();
  std::vector<u32> visited(cells.begin(), cells.end());
  auto position = [&](u32 x, u32 y) {
    for (size_t i = 0; i < visited.size(); i++)
      if (visited[i] == x + y * w) return int(i);
    return -1;
  };
  ASSERT_EQ(position(0, 0), 0);
  // At each corner the walk steps in y first: (0,0), (0,1), (1,1), (1,2), (2,2). The cell beside the
  // corner on the x side may be listed too (touched, and harmless for the crossing tests).
  for (u32 k = 0; k < 2; k++) {
    ASSERT_GE(position(k, k + 1), 0) << k;
    EXPECT_LT(position(k, k), position(k, k + 1));
    EXPECT_LT(position(k, k + 1), position(k + 1, k + 1));
  }
}
