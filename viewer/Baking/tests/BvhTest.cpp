/*
 * Checks the box tree built over a mesh, the flat arrays made from it, and the four-wide copy made
 * from those arrays. Most tests follow that path: build a mesh, call createBinary, flatten, then
 * inspect the result. Two checkers carry the main rules, one for the flat arrays and one for the
 * wide records, and both report the first broken rule as text. Another test compares the walk over
 * the flat arrays with testing every triangle of the mesh. The random scenes use fixed seeds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "BakeTestSupport.h"
#include "Baking/bvh.h"
#include "Baking/meshmapping.h"

using bake::BVH;
using bake::BVHNodeCL;
using bake::Mesh;
using bake::Vector2;
using bake::Vector3;

namespace {

// The output of one flattenBvh call. Three consecutive corners form a triangle, and order[c / 3]
// names the mesh triangle that corner c came from.
struct Flat {
  std::vector<BVHNodeCL> nodes;
  std::vector<Vector3> positions, normals;
  std::vector<Vector2> uvs;
  std::vector<uint32_t> order;
};

Flat flatten(const Mesh& m, const BVH& root) {
  Flat f;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros work only in functions returning
  // void.
  EXPECT_TRUE(bake::flattenBvh(&m, &root, f.nodes, f.positions, f.normals, f.uvs, &f.order));
  return f;
}

// Structural invariants of the flattened arrays; returns an empty string when they hold.
std::string checkInvariants(const Mesh& m, const Flat& f) {
  const size_t n = f.nodes.size();
  if (f.positions.size() != m.triangles.size() * 3) return "not every triangle flattened";
  if (f.normals.size() != f.positions.size() || f.uvs.size() != f.positions.size()) return "corner arrays differ";
  // Once sorted, the order must read 0, 1, 2 and so on, which exposes duplicates and gaps: {2, 0,
  // 0} becomes {0, 0, 2} and fails at position 1.
  std::vector<uint32_t> sorted = f.order;
  std::sort(sorted.begin(), sorted.end());
  for (uint32_t i = 0; i < sorted.size(); ++i)
    if (sorted[i] != i) return "leaf order is not a permutation";
  // Skipping the last node must leave the array, which is how a traversal ends.
  if (n && f.nodes.back().jump != n) return "last jump is not the node count";
  uint32_t nextCorner = 0;
  for (size_t i = 0; i < n; ++i) {
    const BVHNodeCL& node = f.nodes[i];
    // A jump that moves strictly forward guarantees that a traversal terminates.
    if (node.jump <= i || node.jump > n) return "jump not after the node";
    if (node.start % 3 || node.end % 3 || node.end < node.start) return "bad corner range";
    // Nodes i + 1 up to jump - 1 are the subtree of node i, so a jump of i + 1 means there are no
    // children and the node must be a leaf.
    const bool inner = node.jump > i + 1;
    if (inner && node.start != node.end) return "inner node with triangles";
    if (!inner) {
      // Leaves must take up the corner array in node order without gaps: after a leaf covering 0
      // to 6, the next has to start at 6. An empty leaf is rejected too.
      if (node.start != nextCorner || node.end == node.start) return "leaves not contiguous in order";
      nextCorner = node.end;
    }
    // Every corner of the subtree lies inside this node's box, so a ray reaching a triangle passes
    // the box test of each of its ancestors.
    for (size_t j = i; j < node.jump; ++j)
      for (uint32_t c = f.nodes[j].start; c < f.nodes[j].end; ++c)
        for (int a = 0; a < 3; ++a)
          if (f.positions[c][a] < node.aabbMin[a] || f.positions[c][a] > node.aabbMax[a])
            return "corner outside an enclosing box";
    // Corner data matches the mesh triangle the leaf order names.
    for (uint32_t c = node.start; c < node.end; ++c) {
      // Corner 7, for example, is corner 1 of the triangle named by order[2].
      const Mesh::Corner& mc = m.corners[m.triangles[f.order[c / 3]][int(c % 3)]];
      if (!(f.positions[c] == m.positions[mc.position]) || !(f.normals[c] == m.normals[mc.normal]) ||
          !(f.uvs[c] == m.texcoords[mc.texcoord]))
        return "corner data does not match the mesh";
    }
  }
  // Catches corners left over behind the last leaf, which the check for gaps can't see.
  if (nextCorner != f.positions.size()) return "leaves do not cover every corner";
  return "";
}

}  // namespace

TEST(Bvh, SmallMeshIsOneLeafWithTheBoxOfAllVertices) {
  Mesh m = baketest::indexedMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {-3, 5, 7}}, {0, 1, 2, 1, 3, 2});
  // The arguments are the leaf size and the depth limit. Two triangles fit in a leaf of eight, so
  // no split is tried for.
  auto root = BVH::createBinary(&m, 8, 8192);
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->children.empty());
  EXPECT_EQ(root->triangleCount, 2u);
  // The unused vertex (-3, 5, 7) counts for the box.
  EXPECT_EQ(root->center - root->halfExtent, Vector3(-3, 0, 0));
  // Center (-1, 2.5, 3.5) and half extent (2, 2.5, 3.5) are exact in binary floating point, so
  // comparing with equality is sound here.
  EXPECT_EQ(root->center + root->halfExtent, Vector3(1, 5, 7));
  Flat f = flatten(m, *root);
  ASSERT_EQ(f.nodes.size(), 1u);
  EXPECT_EQ(f.nodes[0].start, 0u);
  EXPECT_EQ(f.nodes[0].end, 6u);
  EXPECT_EQ(f.nodes[0].jump, 1u);
  EXPECT_EQ(checkInvariants(m, f), "");
}

TEST(Bvh, EmptyMeshFlattensToNothing) {
  Mesh m;
  // An empty mesh is valid input: it yields a root without triangles, not null, and flattening
  // that root succeeds with empty arrays.
  auto root = BVH::createBinary(&m, 8, 8192);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->triangleCount, 0u);
  Flat f = flatten(m, *root);
  EXPECT_TRUE(f.nodes.empty());
  EXPECT_TRUE(f.positions.empty());
}

TEST(Bvh, CoincidentCentroidsStayOneLeaf) {
  // Twenty triangles with the same centroid: no split separates them.
  std::vector<Vector3> p;
  std::vector<uint32_t> idx;
  for (int i = 0; i < 20; ++i) {
    float s = float(i + 1);
    // The three corners add up to zero for any s, for example (2, 0, 0), (-2, 2, 0) and (0, -2,
    // 0), so the triangles differ in size but share the origin as centroid.
    for (const Vector3& v : {Vector3(s, 0, 0), Vector3(-s, s, 0), Vector3(0, -s, 0)}) {
      idx.push_back(uint32_t(p.size()));
      p.push_back(v);
    }
  }
  Mesh m = baketest::indexedMesh(p, idx);
  BVH node;
  for (uint32_t i = 0; i < 20; ++i) node.triangles.push_back(i);
  auto split = bake::findBestSplit(&m, node);
  EXPECT_EQ(split.first, 0);  // all costs tie at FLT_MAX: x wins
  // Twenty triangles exceed the leaf size of eight, yet the root must stay a leaf because no split
  // would separate them.
  auto root = BVH::createBinary(&m, 8, 8192);
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->children.empty());
  EXPECT_EQ(root->triangles.size(), 20u);
}

TEST(Bvh, LeafSizeDecidesTheSplit) {
  // Triangles spread along x: nine are split, eight are not.
  for (uint32_t count : {8u, 9u}) {
    std::vector<Vector3> p;
    std::vector<uint32_t> idx;
    for (uint32_t i = 0; i < count; ++i)
      for (const Vector3& v : {Vector3(float(i), 0, 0), Vector3(float(i) + 0.5f, 0, 0), Vector3(float(i), 0.5f, 0)}) {
        idx.push_back(uint32_t(p.size()));
        p.push_back(v);
      }
    Mesh m = baketest::indexedMesh(p, idx);
    auto root = BVH::createBinary(&m, 8, 8192);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->children.empty(), count == 8) << count;
    EXPECT_EQ(root->triangleCount, count);
    if (!root->children.empty()) {
      // A split hands the triangles down and leaves the parent's own list empty, while
      // triangleCount still gives the total of the subtree.
      EXPECT_TRUE(root->triangles.empty());
      EXPECT_EQ(root->children[0].triangleCount + root->children[1].triangleCount, count);
      // Child 0 holds the triangles at or below the split position: the low x ones.
      for (uint32_t t : root->children[0].triangles)
        for (uint32_t u : root->children[1].triangles) EXPECT_LT(t, u);
    }
  }
}

TEST(Bvh, DepthLimitAndInvalidMeshes) {
  std::mt19937 rng(11);
  Mesh m = baketest::triangleSoup(rng, 200, 0.05f);
  // Leaf size 1 would ask for many more splits, but depth limit 1 allows just one, so both
  // children stay leaves however many triangles they hold.
  auto shallow = BVH::createBinary(&m, 1, 1);
  ASSERT_TRUE(shallow);
  ASSERT_EQ(shallow->children.size(), 2u);
  EXPECT_TRUE(shallow->children[0].children.empty());
  EXPECT_EQ(shallow->triangleCount, 200u);
  EXPECT_EQ(BVH::createBinary(nullptr, 8, 8192), nullptr);
  Mesh broken = m;
  // The soup has 600 positions, so this index is out of range and the builder must refuse the
  // mesh.
  broken.corners[5].position = 100000;
  EXPECT_EQ(BVH::createBinary(&broken, 8, 8192), nullptr);
  std::vector<BVHNodeCL> nodes;
  std::vector<Vector3> pos, nor;
  std::vector<Vector2> uv;
  // The tree comes from the intact mesh, so flattenBvh has to find the bad corner itself, and it
  // must leave the output arrays empty.
  EXPECT_FALSE(bake::flattenBvh(&broken, shallow.get(), nodes, pos, nor, uv));
  EXPECT_TRUE(nodes.empty() && pos.empty());
}

TEST(Bvh, FlattenedArraysKeepTheirInvariants) {
  std::mt19937 rng(5);
  for (size_t n : {10u, 100u, 3000u}) {
    Mesh m = baketest::triangleSoup(rng, n, 0.08f);
    // The builder gives all vertices the same normal and UV. Distinct values let the checker
    // notice a corner that was copied from the wrong vertex.
    for (uint32_t i = 0; i < m.normals.size(); ++i) m.normals[i] = Vector3(float(i), 1, 0);
    for (uint32_t i = 0; i < m.texcoords.size(); ++i) m.texcoords[i] = Vector2(float(i), 2);
    auto root = BVH::createBinary(&m, 8, 8192);
    ASSERT_TRUE(root);
    Flat f = flatten(m, *root);
    EXPECT_EQ(checkInvariants(m, f), "") << n;
    // With up to eight triangles per leaf, 3000 triangles need at least 375 leaves, and the inner
    // nodes above them take the count past n / 8.
    EXPECT_GT(f.nodes.size(), n / 8) << n;
  }
  // All triangles of the grid lie in z = 0, so one axis has no extent to split along.
  Mesh g = baketest::grid(40);
  auto root = BVH::createBinary(&g, 8, 8192);
  Flat f = flatten(g, *root);
  EXPECT_EQ(checkInvariants(g, f), "");
}

// Pins the byte layout of the 44-byte record. The box corners take 16 bytes each: aabbMax[2] at
// byte 24 puts aabbMax at 16, and start follows at 32. Code that reads the records by offset would
// break if a field moved.
TEST(Bvh, NodeRecordBytes) {
  BVHNodeCL n{};
  n.aabbMin[0] = 1.0f;
  n.aabbMax[2] = 2.0f;
  n.start = 3;
  n.end = 9;
  n.jump = 4;
  unsigned char bytes[44];
  std::memcpy(bytes, &n, 44);
  float f;
  uint32_t u;
  std::memcpy(&f, bytes + 0, 4);
  EXPECT_EQ(f, 1.0f);
  std::memcpy(&f, bytes + 24, 4);
  EXPECT_EQ(f, 2.0f);
  std::memcpy(&u, bytes + 32, 4);
  EXPECT_EQ(u, 3u);
  std::memcpy(&u, bytes + 36, 4);
  EXPECT_EQ(u, 9u);
  std::memcpy(&u, bytes + 40, 4);
  EXPECT_EQ(u, 4u);
}

// The stackless traversal over the flattened arrays finds what a test of every triangle finds.
TEST(Bvh, TraversalEqualsBruteForce) {
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  struct Scene {
    Mesh mesh;
    const char* name;
  };
  std::vector<Scene> scenes;
  scenes.push_back({baketest::triangleSoup(rng, 2000, 0.1f), "soup"});
  scenes.push_back({baketest::triangleSoup(rng, 300, 0.6f), "large triangles"});
  scenes.push_back({baketest::grid(30), "grid"});
  for (const Scene& s : scenes) {
    auto root = BVH::createBinary(&s.mesh, 8, 8192);
    ASSERT_TRUE(root);
    Flat f = flatten(s.mesh, *root);
    // Keeps the flattened corner order, so corner k belongs to triangle k / 3 here, as the
    // traversal assumes.
    Mesh corners = baketest::cornerSoup(f.positions);
    size_t hits = 0, visited = 0;
    const int rays = 3000;
    for (int i = 0; i < rays; ++i) {
      // Origins fall between -1 and 2 on each axis and targets between 0 and 1, so rays start both
      // inside and around the unit cube but aim into it.
      Vector3 o(0.5f + u(rng) * 1.5f, 0.5f + u(rng) * 1.5f, 0.5f + u(rng) * 1.5f);
      Vector3 target(0.5f + u(rng) * 0.5f, 0.5f + u(rng) * 0.5f, u(rng) * 0.5f + 0.5f);
      Vector3 d = bake::normalize(target - o);
      bake::IntersectResult brute;
      bool hit = s.mesh.intersect(o, d, brute);
      baketest::TraversalHit t = baketest::traverse(f.nodes, corners, o, d);
      visited += t.nodesVisited;
      ASSERT_EQ(hit, t.corner != Mesh::None) << s.name << " ray " << i;
      if (!hit) continue;
      ++hits;
      // Exact equality is intended: both sides run Mesh::intersect on the same corner positions.
      EXPECT_EQ(t.distance, brute.distance) << s.name << " ray " << i;
      // The traversal works in leaf order, so its triangle must be mapped back before it can be
      // compared with the mesh's own numbering.
      uint32_t tri = f.order[t.corner / 3];
      if (tri != brute.triangle) {
        // Only an exact tie may pick another triangle.
        bake::IntersectResult other;
        ASSERT_TRUE(s.mesh.intersect(o, d, tri, other));
        EXPECT_EQ(other.distance, brute.distance) << s.name << " ray " << i;
      }
    }
    // More than 300 of the 3000 rays must hit; otherwise agreement could come mostly from misses.
    EXPECT_GT(hits, size_t(rays / 10)) << s.name;
    if (std::string(s.name) == "soup") {
      // Visiting each node for each ray would cost rays times nodes; the soup must stay below a
      // quarter of that.
      EXPECT_LT(visited, size_t(rays) * f.nodes.size() / 4) << s.name << ": the traversal should skip subtrees";
    }
  }
}

namespace {

// The wide records store integers as bit patterns in float lanes, so they are copied out bit for
// bit; a numeric conversion would give other values.
uint32_t bitsOf(float f) {
  uint32_t v;
  std::memcpy(&v, &f, sizeof v);
  return v;
}
float lane(const bake::Float4& v, int j) { return j == 0 ? v.x : j == 1 ? v.y : j == 2 ? v.z : v.w; }

// Walks the four-wide copy from record 0: every flattened leaf must be reached exactly once, with its
// own box, every record exactly once; returns the deepest record level (root 1), or 0 on a fault.
uint32_t checkWide(const Flat& f, const std::vector<bake::Float4>& wide, std::string& fault) {
  if (wide.empty() || wide.size() % 8 != 0) {
    fault = "record size";
    return 0;
  }
  const size_t records = wide.size() / 8;
  std::vector<int> seenRecord(records, 0);
  std::vector<int> seenLeaf(f.nodes.size(), 0);
  std::vector<std::pair<uint32_t, uint32_t>> stack{{0, 1}};
  uint32_t deepest = 0;
  while (!stack.empty()) {
    const auto [r, level] = stack.back();
    stack.pop_back();
    // The range test comes first because it guards the index. The increment returns the old count,
    // so a second visit is a fault, which also stops the walk if records form a cycle.
    if (r >= records || seenRecord[r]++) {
      fault = "record " + std::to_string(r) + " reached twice or out of range";
      return 0;
    }
    deepest = std::max(deepest, level);
    // A record is eight Float4, with lane j describing child j: entries 0 to 2 hold the box
    // minimum, 3 to 5 the maximum, 6 a reference and 7 the tag that tells a leaf from an inner
    // child.
    const bake::Float4* rec = &wide[size_t(r) * 8];
    int used = 0;
    for (int j = 0; j < 4; ++j) {
      const uint32_t ref = bitsOf(lane(rec[6], j)), ext = bitsOf(lane(rec[7], j));
      if (std::isnan(lane(rec[0], j))) continue;  // no child in this lane
      ++used;
      const float mn[3] = {lane(rec[0], j), lane(rec[1], j), lane(rec[2], j)};
      const float mx[3] = {lane(rec[3], j), lane(rec[4], j), lane(rec[5], j)};
      if (ext & bake::kLeafBit) {
        // The flattened leaf with these corners, and its box.
        size_t k = 0;
        // For a leaf lane the reference is the first corner and the tag without its leaf bit is
        // the end corner. The last condition keeps inner nodes, whose range is empty, from
        // matching.
        while (k < f.nodes.size() && !(f.nodes[k].start == ref && f.nodes[k].end == (ext & ~bake::kLeafBit) &&
                                       f.nodes[k].start != f.nodes[k].end))
          ++k;
        if (k == f.nodes.size() || seenLeaf[k]++) {
          fault = "leaf " + std::to_string(ref) + " unknown or reached twice";
          return 0;
        }
        // Compared exactly, since the wide copy must carry over the leaf's box unchanged.
        for (int a = 0; a < 3; ++a)
          if (mn[a] != f.nodes[k].aabbMin[a] || mx[a] != f.nodes[k].aabbMax[a]) {
            fault = "leaf box";
            return 0;
          }
      } else {
        if (ext != 0) {
          fault = "inner lane tag";
          return 0;
        }
        // For an inner lane the reference is the index of another record, one level further down.
        stack.push_back({ref, level + 1});
      }
    }
    // Only the root may have a single child, which happens when the whole tree is one leaf.
    // Anywhere else such a record would add a level without offering a choice.
    if (used == 0 || (r != 0 && used < 2)) {
      fault = "record " + std::to_string(r) + " with " + std::to_string(used) + " children";
      return 0;
    }
  }
  for (size_t r = 0; r < records; ++r)
    if (!seenRecord[r]) {
      fault = "record " + std::to_string(r) + " unreachable";
      return 0;
    }
  // The walk has ruled out repeated leaves; this rules out lost ones, so together each leaf is
  // reached exactly once.
  for (size_t k = 0; k < f.nodes.size(); ++k)
    if (f.nodes[k].start != f.nodes[k].end && !seenLeaf[k]) {
      fault = "leaf node " + std::to_string(k) + " missing";
      return 0;
    }
  return deepest;
}

}  // namespace

// The copy of the flattened tree that the mapping kernel walks: all leaves once, four children at
// most per record, the depth the kernel's stack is sized by.
TEST(Bvh, WideCopyHoldsEveryLeafOnce) {
  std::mt19937 rng(5);
  // The first two pairs fit in one leaf and give a root record with a single child; the others
  // cover larger trees with small and large leaves.
  for (const auto& c : {std::pair<size_t, unsigned>{1, 8}, {6, 8}, {500, 1}, {2000, 4}, {3000, 8}}) {
    SCOPED_TRACE(std::to_string(c.first) + " triangles, leaves of " + std::to_string(c.second));
    Mesh m = baketest::triangleSoup(rng, c.first, 0.1f);
    auto root = BVH::createBinary(&m, c.second, 8192);
    ASSERT_NE(root, nullptr);
    const Flat f = flatten(m, *root);
    std::vector<bake::Float4> wide;
    uint32_t depth = 0;
    ASSERT_TRUE(bake::traversalNodes(f.nodes, wide, depth));
    std::string fault;
    const uint32_t deepest = checkWide(f, wide, fault);
    EXPECT_EQ(fault, "");
    // The reported depth must match the level count of the independent walk, since a stack sized
    // from too small a value would overflow.
    EXPECT_EQ(depth, deepest);
    // Four children per record: far fewer records than inner nodes in a large tree.
    if (c.first >= 500) {
      // A binary tree with 375 leaves has 749 nodes, and half of that, 374, is its number of inner
      // nodes.
      EXPECT_LT(wide.size() / 8, f.nodes.size() / 2);
    }
  }
  // Not a flattened tree: no nodes, or a skip index that does not move forward.
  std::vector<bake::Float4> wide;
  // Starts at a nonzero value so that the check for 0 shows that the failing call resets it.
  uint32_t depth = 7;
  EXPECT_FALSE(bake::traversalNodes({}, wide, depth));
  EXPECT_EQ(depth, 0u);
  std::vector<BVHNodeCL> bad(2, BVHNodeCL{});
  bad[0].jump = 2;
  // Node 1 would jump to itself and a traversal would never end.
  bad[1].jump = 1;
  EXPECT_FALSE(bake::traversalNodes(bad, wide, depth));
  // Moves forward, but past the end: with two nodes the largest valid jump is 2.
  bad[1].jump = 3;
  EXPECT_FALSE(bake::traversalNodes(bad, wide, depth));
}
