// Bounding volume hierarchy of the high-polygon bake mesh: a binary tree of axis-aligned boxes built
// with a binned split search over triangle centroids, and its flattened form, uploaded unchanged to
// the GPU (node array with skip indices plus corner positions, normals and texture coordinates in
// leaf order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Baking/mesh.h"

namespace bake {

struct BVH {
  Vector3 center;
  Vector3 halfExtent;
  uint64_t triangleCount = 0;   // triangles in the whole subtree
  std::vector<BVH> children;    // none for a leaf, two for an inner node
  std::vector<uint32_t> triangles;  // indices into Mesh::triangles; empty in inner nodes

  // Builds the tree over every triangle of `mesh`. Nodes of at most `leafSize` triangles, or at depth
  // `maxDepth`, stay leaves. Null for a null mesh or one that fails Mesh::isValid. Works without
  // recursion, so deep trees cannot exhaust the stack.
  static std::unique_ptr<BVH> createBinary(const Mesh* mesh, unsigned long leafSize, unsigned long maxDepth);
};

// Box of one bucket in the split search. Empty: min = +FLT_MAX, max = -FLT_MAX.
struct BucketAABB {
  float min[3];
  float max[3];
  BucketAABB();
  void grow(const Vector3& p);  // NaN coordinates change nothing
};
// Union; where a component of `b` is NaN the result keeps `a`'s.
BucketAABB combine(const BucketAABB& a, const BucketAABB& b);

// Splits `node` recursively (children before siblings; depth-first in child order).
void binaryDivisionBVH(const Mesh* mesh, unsigned long leafSize, unsigned long maxDepth, BVH& node,
                       unsigned long depth);
// Best split of `node`: axis (0 x, 1 y, 2 z) and position.
std::pair<int, float> findBestSplit(const Mesh* mesh, const BVH& node);

// Flattened node as the mesh-mapping kernel reads it: 44 bytes, packed, float3 members taking 16
// bytes on the device.
#pragma pack(push, 1)
struct BVHNodeCL {
  float aabbMin[3];
  uint32_t pad0;
  float aabbMax[3];
  uint32_t pad1;
  uint32_t start;  // first corner of the node's triangles (multiple of 3)
  uint32_t end;    // one past the last corner; equals start when the node holds no triangles
  uint32_t jump;   // first node after this node's subtree
};
#pragma pack(pop)
static_assert(sizeof(BVHNodeCL) == 44, "BVHNodeCL is 44 bytes");
static_assert(offsetof(BVHNodeCL, aabbMin) == 0, "aabbMin at 0");
static_assert(offsetof(BVHNodeCL, aabbMax) == 16, "aabbMax at 16");
static_assert(offsetof(BVHNodeCL, start) == 32, "start at 32");
static_assert(offsetof(BVHNodeCL, end) == 36, "end at 36");
static_assert(offsetof(BVHNodeCL, jump) == 40, "jump at 40");
static_assert(sizeof(Vector3) == 12 && sizeof(Vector2) == 8, "corner arrays are tightly packed floats");

// Appends the flattened tree to the four vectors (depth-first pre-order; child 0 before child 1);
// start, end and jump are indices into the whole vectors.
// Corners 3k..3k+2 are the corners of the k-th triangle in leaf order; when `leafTriangles` is given,
// entry k receives that triangle's index in Mesh::triangles. A corner without normal or texture
// coordinate gets zeros. Node boxes are widened outward by a few units in the last place so that
// they still enclose every corner after the rounding of center -/+ halfExtent. False, with nothing
// appended, when the mesh does not match the tree or the corner count does not fit 32 bits.
bool flattenBvh(const Mesh* mesh, const BVH* root, std::vector<BVHNodeCL>& nodes,
                std::vector<Vector3>& positions, std::vector<Vector3>& normals,
                std::vector<Vector2>& texcoords, std::vector<uint32_t>* leafTriangles = nullptr);

}  // namespace bake
