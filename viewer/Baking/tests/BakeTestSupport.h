// Helpers of the bake tests: small meshes, a temporary folder, running Debian's python3 as an
// independent reader, and the CPU traversal of the flattened hierarchy.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Baking/bvh.h"
#include "Baking/mesh.h"

namespace baketest {

// One corner per vertex with equal indices, as the bake makes from a CMeshData.
bake::Mesh indexedMesh(const std::vector<bake::Vector3>& positions, const std::vector<uint32_t>& indices,
                       const std::vector<bake::Vector3>& normals = {}, const std::vector<bake::Vector2>& uvs = {});
// n independent random triangles inside the unit cube, edge lengths up to `size`.
bake::Mesh triangleSoup(std::mt19937& rng, size_t n, float size);
// n x n grid of quads in z = 0 over [0, 1]^2, with normals (0, 0, 1) and UVs equal to x, y.
bake::Mesh grid(int n);

std::string tempDir();
std::string writeText(const std::string& name, const std::string& text);
// Runs /usr/bin/python3 with the script; returns its standard output, or "ERROR" + status.
std::string runPython(const std::string& script, const std::vector<std::string>& args);
std::string runCommand(const std::string& command);

// Forward traversal of the flattened arrays, as the kernel walks them: test node i, descend to i + 1
// when the ray meets its box, else jump. Triangles are tested with the same Moeller-Trumbore test as
// Mesh::intersect on the corner positions. Gives the corner index of the nearest hit (None on a miss).
struct TraversalHit {
  uint32_t corner = bake::Mesh::None;
  float distance = 0.0f;
  size_t nodesVisited = 0;
};
// The corner positions as a mesh of one triangle per three corners.
bake::Mesh cornerSoup(const std::vector<bake::Vector3>& corners);
TraversalHit traverse(const std::vector<bake::BVHNodeCL>& nodes, const bake::Mesh& cornerSoup,
                      const bake::Vector3& origin, const bake::Vector3& direction);

}  // namespace baketest
