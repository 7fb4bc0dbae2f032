/*
 * Builds a binary box tree over a mesh's triangles and writes it out as a flat node array.
 * createBinary puts all triangles in the root, and binaryDivisionBVH divides nodes at the plane
 * findBestSplit picks until they are small enough, too deep or cannot be parted. flattenBvh then
 * copies nodes and leaf corners in pre-order. Both walks use their own stack, where a node's post
 * item lies under its children and so comes up once its subtree is done.
 */
#include "Baking/bvh.h"

#include <cfloat>
#include <cmath>

namespace bake {

namespace {

const Vector3& cornerPosition(const Mesh* mesh, uint32_t triangle, int k) {
  return mesh->positions[mesh->corners[mesh->triangles[triangle][k]].position];
}

void setBox(BVH& node, const BucketAABB& box) {
  Vector3 mn(box.min[0], box.min[1], box.min[2]);
  Vector3 mx(box.max[0], box.max[1], box.max[2]);
  node.center = (mx + mn) * 0.5f;
  node.halfExtent = (mx - mn) * 0.5f;
}

BucketAABB boxOf(const BVH& node) {
  BucketAABB b;
  Vector3 mn = node.center - node.halfExtent;
  Vector3 mx = node.center + node.halfExtent;
  for (int a = 0; a < 3; ++a) {
    b.min[a] = mn[a];
    b.max[a] = mx[a];
  }
  return b;
}

// The split-search measure of a box: 2 (2 dx dy + dx dz).
float boxMeasure(const BucketAABB& b) {
  float dx = b.max[0] - b.min[0], dy = b.max[1] - b.min[1], dz = b.max[2] - b.min[2];
  return 2.0f * (2.0f * dx * dy + dx * dz);
}

}  // namespace

// The inverted box lets the first point set both bounds, and combining it with another box gives
// that other box.
BucketAABB::BucketAABB() {
  for (int a = 0; a < 3; ++a) {
    min[a] = FLT_MAX;
    max[a] = -FLT_MAX;
  }
}

void BucketAABB::grow(const Vector3& p) {
  for (int a = 0; a < 3; ++a) {
    float v = p[a];
    if (v < min[a]) min[a] = v;
    if (v > max[a]) max[a] = v;
  }
}

BucketAABB combine(const BucketAABB& a, const BucketAABB& b) {
  BucketAABB r;
  for (int k = 0; k < 3; ++k) {
    r.min[k] = b.min[k] < a.min[k] ? b.min[k] : a.min[k];
    r.max[k] = b.max[k] > a.max[k] ? b.max[k] : a.max[k];
  }
  return r;
}

// Finds the centroid range on each axis, sorts the triangles into 16 buckets along it, and sweeps
// the bucket borders for the lowest sum of count times box measure over the two sides.
std::pair<int, float> findBestSplit(const Mesh* mesh, const BVH& node) {
  constexpr int kBuckets = 16;
  float cmin[3] = {FLT_MAX, FLT_MAX, FLT_MAX};
  float cmax[3] = {-FLT_MAX, -FLT_MAX, -FLT_MAX};
  for (uint32_t t : node.triangles) {
    Vector3 c = (cornerPosition(mesh, t, 0) + cornerPosition(mesh, t, 1) + cornerPosition(mesh, t, 2)) / 3.0f;
    for (int a = 0; a < 3; ++a) {
      if (c[a] < cmin[a]) cmin[a] = c[a];
      if (c[a] > cmax[a]) cmax[a] = c[a];
    }
  }
  uint64_t counts[3][kBuckets] = {};
  BucketAABB boxes[3][kBuckets];
  for (uint32_t t : node.triangles) {
    const Vector3& p0 = cornerPosition(mesh, t, 0);
    const Vector3& p1 = cornerPosition(mesh, t, 1);
    const Vector3& p2 = cornerPosition(mesh, t, 2);
    Vector3 c = (p0 + p1 + p2) / 3.0f;
    for (int a = 0; a < 3; ++a) {
      // The factor just under 16 keeps the largest centroid in the last bucket: over a range of 0
      // to 4, centroid 1 gives 3.9975, bucket 3, and centroid 4 gives 15.99, bucket 15.
      float f = (c[a] - cmin[a]) / (cmax[a] - cmin[a]) * 15.99f;
      // NaN (zero extent, or a NaN centroid) selects bucket 0; the range can only give 0..15.
      int b = (f >= 0.0f) ? (f < float(kBuckets) ? int(f) : kBuckets - 1) : 0;
      ++counts[a][b];
      boxes[a][b].grow(p0);
      boxes[a][b].grow(p1);
      boxes[a][b].grow(p2);
    }
  }
  const float total = float(node.triangles.size());
  float bestCost[3];
  int bestSplit[3];
  for (int a = 0; a < 3; ++a) {
    BucketAABB right[kBuckets];  // right[j]: union of buckets j+1..15
    // Filled from the far end, so the sweep below can read each right side directly; right[15]
    // stays empty.
    for (int j = kBuckets - 2; j >= 0; --j) right[j] = combine(right[j + 1], boxes[a][j + 1]);
    bestCost[a] = FLT_MAX;
    bestSplit[a] = 0;
    BucketAABB left;
    uint64_t leftCount = 0;
    for (int j = 0; j < kBuckets; ++j) {
      left = combine(left, boxes[a][j]);
      leftCount += counts[a][j];
      float L = float(leftCount);
      float R = total - L;
      // An empty side has count 0 and an infinite measure, as -FLT_MAX - FLT_MAX overflows, and 0
      // times infinity is NaN. At j = 15 the right side is empty, so that border is never chosen.
      float cost = L * boxMeasure(left) + R * boxMeasure(right[j]);
      if (cost < bestCost[a]) {  // NaN (an empty side) is never taken
        bestCost[a] = cost;
        bestSplit[a] = j;
      }
    }
  }
  const float cx = bestCost[0], cy = bestCost[1], cz = bestCost[2];
  int axis;
  // Ties go to the earlier axis. If no axis has a usable split, all costs are still FLT_MAX and x
  // is taken with split 0.
  if (cy >= cx && cz >= cx)
    axis = 0;
  else if (cy <= cx && cz >= cy)
    axis = 1;
  else
    axis = 2;
  // Split j lies after bucket j: with a range of 0 to 4 and j = 7 the plane is at 4 * 0.0625 * 8 =
  // 2.
  float position = cmin[axis] + (cmax[axis] - cmin[axis]) * 0.0625f * float(bestSplit[axis] + 1);
  return {axis, position};
}

void binaryDivisionBVH(const Mesh* mesh, unsigned long leafSize, unsigned long maxDepth, BVH& root,
                       unsigned long rootDepth) {
  struct Item {
    BVH* node;
    unsigned long depth;
    bool post;  // children done: merge their boxes and counts
  };
  std::vector<Item> stack{{&root, rootDepth, false}};
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    // The node pointers on the stack stay valid because a children vector gets its two entries
    // before they are pushed and is not resized afterwards.
    BVH& node = *item.node;
    if (item.post) {
      // The merged box replaces the earlier one, so the root's box, first made from all positions,
      // shrinks to the vertices its triangles use.
      BucketAABB box = combine(boxOf(node.children[0]), boxOf(node.children[1]));
      setBox(node, box);
      node.triangleCount = node.children[0].triangleCount + node.children[1].triangleCount;
      continue;
    }
    if (item.depth >= maxDepth || node.triangles.size() <= leafSize) {
      node.triangleCount = node.triangles.size();
      continue;
    }
    node.children.assign(2, BVH());
    auto [axis, position] = findBestSplit(mesh, node);
    BucketAABB childBox[2];
    for (uint32_t t : node.triangles) {
      const Vector3& p0 = cornerPosition(mesh, t, 0);
      const Vector3& p1 = cornerPosition(mesh, t, 1);
      const Vector3& p2 = cornerPosition(mesh, t, 2);
      Vector3 c = (p0 + p1 + p2) * 0.33333334f;
      int side = position >= c[axis] ? 0 : 1;
      node.children[side].triangles.push_back(t);
      childBox[side].grow(p0);
      childBox[side].grow(p1);
      childBox[side].grow(p2);
    }
    // Equal centroids, for example, all land on one side. The node then stays a leaf even above
    // leafSize, since dividing it again would give the same result.
    if (node.children[0].triangles.empty() || node.children[1].triangles.empty()) {
      node.children.clear();
      node.triangleCount = node.triangles.size();
      continue;
    }
    // Inner nodes must hold no triangles, or flattenBvh would emit them twice; the swap also frees
    // the memory, which clear() would keep.
    std::vector<uint32_t>().swap(node.triangles);
    setBox(node.children[0], childBox[0]);
    setBox(node.children[1], childBox[1]);
    stack.push_back({&node, item.depth, true});
    stack.push_back({&node.children[1], item.depth + 1, false});
    stack.push_back({&node.children[0], item.depth + 1, false});
  }
}

std::unique_ptr<BVH> BVH::createBinary(const Mesh* mesh, unsigned long leafSize, unsigned long maxDepth) {
  if (!mesh || !mesh->isValid() || mesh->triangles.size() > 4294967295ull) return nullptr;
  BucketAABB box;
  for (const Vector3& p : mesh->positions) box.grow(p);
  auto root = std::make_unique<BVH>();
  // A root that stays a leaf keeps this box, as only a division sets another.
  setBox(*root, box);
  root->triangles.resize(mesh->triangles.size());
  for (uint32_t i = 0; i < root->triangles.size(); ++i) root->triangles[i] = i;
  binaryDivisionBVH(mesh, leafSize, maxDepth, *root, 0);
  return root;
}

bool flattenBvh(const Mesh* mesh, const BVH* root, std::vector<BVHNodeCL>& nodes,
                std::vector<Vector3>& positions, std::vector<Vector3>& normals,
                std::vector<Vector2>& texcoords, std::vector<uint32_t>* leafTriangles) {
  if (!mesh || !root) return false;
  if (!mesh->isValid()) return false;
  const size_t nodeBase = nodes.size(), cornerBase = positions.size();
  const size_t leafBase = leafTriangles ? leafTriangles->size() : 0;
  // start and end index all three corner arrays, so these must have equal lengths on entry.
  if (normals.size() != cornerBase || texcoords.size() != cornerBase) return false;
  // Cuts the arrays back to their entry sizes, so what the caller had in them before survives a
  // failure.
  auto rollback = [&]() {
    nodes.resize(nodeBase);
    positions.resize(cornerBase);
    normals.resize(cornerBase);
    texcoords.resize(cornerBase);
    if (leafTriangles) leafTriangles->resize(leafBase);
    return false;
  };

  struct Item {
    const BVH* node;
    size_t emitted;  // index of the node's record, for the jump set after its subtree
    bool post;
  };
  std::vector<Item> stack{{root, 0, false}};
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    if (item.post) {
      // All records added since the node's own belong to its subtree. For a root with two leaves
      // the records are 0, 1, 2 and their jumps 3, 2, 3.
      nodes[item.emitted].jump = uint32_t(nodes.size());
      continue;
    }
    const BVH* node = item.node;
    // An inner node with just one filled child would add a record without adding a choice, so the
    // walk moves down to the child that holds triangles.
    while (node->children.size() == 2 &&
           ((node->children[0].triangleCount != 0) != (node->children[1].triangleCount != 0)))
      node = node->children[0].triangleCount != 0 ? &node->children[0] : &node->children[1];
    if (node->children.empty() && node->triangles.empty()) continue;
    if (nodes.size() >= 4294967295ull) return rollback();

    BVHNodeCL rec{};
    Vector3 mn = node->center - node->halfExtent;
    Vector3 mx = node->center + node->halfExtent;
    for (int a = 0; a < 3; ++a) {
      // center -/+ halfExtent may round inside the true box; widen by about two units in the last
      // place of the larger magnitude so the box still encloses its corners.
      float e = (std::fabs(node->center[a]) + std::fabs(node->halfExtent[a])) * 2.4e-7f;
      rec.aabbMin[a] = mn[a] - e;
      rec.aabbMax[a] = mx[a] + e;
    }
    rec.start = uint32_t(positions.size());
    for (uint32_t t : node->triangles) {
      if (t >= mesh->triangles.size()) return rollback();
      for (int k = 0; k < 3; ++k) {
        const Mesh::Corner& c = mesh->corners[mesh->triangles[t][k]];
        positions.push_back(mesh->positions[c.position]);
        normals.push_back(c.normal == Mesh::None ? Vector3() : mesh->normals[c.normal]);
        texcoords.push_back(c.texcoord == Mesh::None ? Vector2() : mesh->texcoords[c.texcoord]);
      }
      if (leafTriangles) leafTriangles->push_back(t);
      if (positions.size() > 4294967295ull) return rollback();
    }
    rec.end = uint32_t(positions.size());
    nodes.push_back(rec);
    stack.push_back({node, nodes.size() - 1, true});
    if (node->children.size() == 2) {
      stack.push_back({&node->children[1], 0, false});
      stack.push_back({&node->children[0], 0, false});
    }
  }
  return true;
}

}  // namespace bake
