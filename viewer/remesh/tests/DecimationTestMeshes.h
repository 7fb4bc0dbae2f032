// Meshes written as OBJ text for the decimation tests.
#pragma once

#include <string>
#include <vector>

namespace dectest {

struct ObjMesh {
  std::vector<double> positions;  // three per vertex
  std::vector<double> uvs;        // two per vertex, may be empty
  std::vector<int> indices;       // 0-based, three per triangle
  size_t triangleCount() const { return indices.size() / 3; }
};

// Latitude-longitude sphere with a duplicated seam column and duplicated pole rows (as exporters
// write it), radius 1, `bump` relative relief. 2 * rings * segments triangles, poles degenerate-free.
ObjMesh uvSphere(int rings, int segments, double bump);
// n x n grid of quads on z = 0 over [0, 1]^2 with uv = (x, y).
ObjMesh flatGrid(int n);
std::string objText(const ObjMesh& mesh, bool withUvs);
std::string tempDir();
std::string writeFile(const std::string& name, const std::string& text);

}  // namespace dectest
