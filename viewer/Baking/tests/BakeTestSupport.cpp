/*
 * Builds small meshes in memory, runs shell commands and Python scripts, and walks a flattened box
 * hierarchy on the CPU. The random triangles and the grid both go through indexedMesh, so they
 * share its corner layout and its defaults. A Python run writes its script into the shared
 * temporary folder and hands the command line to runCommand. A traversal needs the nodes together
 * with a cornerSoup mesh of the same flattened corners, because it turns corner numbers into
 * triangle numbers by dividing by three.
 */
#include "BakeTestSupport.h"

#include <QDir>
#include <QTemporaryDir>

#include <cfloat>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

namespace baketest {

bake::Mesh indexedMesh(const std::vector<bake::Vector3>& positions, const std::vector<uint32_t>& indices,
                       const std::vector<bake::Vector3>& normals, const std::vector<bake::Vector2>& uvs) {
  bake::Mesh m;
  m.positions = positions;
  // Corner i uses index i in all three arrays, so a list that is passed in must be as long as
  // positions; an empty one is filled to that length.
  m.normals = normals.empty() ? std::vector<bake::Vector3>(positions.size(), bake::Vector3(0, 0, 1)) : normals;
  m.texcoords = uvs.empty() ? std::vector<bake::Vector2>(positions.size()) : uvs;
  for (uint32_t i = 0; i < positions.size(); ++i) m.corners.push_back({i, i, i});
  // An incomplete last triangle is dropped: seven indices give two triangles.
  for (size_t i = 0; i + 2 < indices.size(); i += 3) {
    bake::Mesh::Triangle t;
    t[0] = indices[i];
    t[1] = indices[i + 1];
    t[2] = indices[i + 2];
    m.triangles.push_back(t);
  }
  return m;
}

bake::Mesh triangleSoup(std::mt19937& rng, size_t n, float size) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f), off(-size, size);
  std::vector<bake::Vector3> p;
  std::vector<uint32_t> idx;
  for (size_t i = 0; i < n; ++i) {
    bake::Vector3 a(unit(rng), unit(rng), unit(rng));
    for (int k = 0; k < 3; ++k) {
      idx.push_back(uint32_t(p.size()));
      // Only the first corner is drawn from the unit cube. The others are offset by up to size on
      // each axis, so with size 0.1 coordinates range from -0.1 to 1.1.
      p.push_back(k == 0 ? a : a + bake::Vector3(off(rng), off(rng), off(rng)));
    }
  }
  return indexedMesh(p, idx);
}

bake::Mesh grid(int n) {
  std::vector<bake::Vector3> p;
  std::vector<bake::Vector2> uv;
  std::vector<uint32_t> idx;
  for (int y = 0; y <= n; ++y)
    for (int x = 0; x <= n; ++x) {
      p.emplace_back(float(x) / n, float(y) / n, 0.0f);
      uv.emplace_back(float(x) / n, float(y) / n);
    }
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // For n = 2, x = 1, y = 0 this gives a = 1, b = 2, c = 4, d = 5; both triangles wind
      // counter-clockwise seen from +z, matching the default normal.
      uint32_t a = uint32_t(y * (n + 1) + x), b = a + 1, c = a + uint32_t(n + 1), d = c + 1;
      idx.insert(idx.end(), {a, b, d, a, d, c});
    }
  return indexedMesh(p, idx, {}, uv);
}

std::string tempDir() {
  // Static, so one folder serves the whole process and is removed with its contents at exit;
  // writing the same name again replaces the file.
  static QTemporaryDir dir(QDir::tempPath() + "/bake_tests_XXXXXX");
  return dir.path().toStdString();
}

std::string writeText(const std::string& name, const std::string& text) {
  std::string path = tempDir() + "/" + name;
  // The unnamed stream closes at the end of this statement, so the text is on disk before a
  // command opens the file.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::string runCommand(const std::string& command) {
  std::string out;
  std::FILE* p = popen(command.c_str(), "r");
  if (!p) return "ERROR";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // This is the raw wait status, not the exit code: on Linux a script that exits with 1 yields
  // "ERROR 256".
  int status = pclose(p);
  if (status != 0) return "ERROR " + std::to_string(status) + ": " + out;
  return out;
}

std::string runPython(const std::string& script, const std::vector<std::string>& args) {
  std::string path = writeText("script.py", script);
  std::string cmd = "/usr/bin/python3 '" + path + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  // Error output is merged in, so a Python traceback shows up in the returned text.
  return runCommand(cmd + " 2>&1");
}

namespace {
// Slab test: returns the distance at which the ray enters the box, negative when the origin is
// inside, or FLT_MAX on a miss. From (-1, 0.5, 0.5) along +x into the unit cube, x gives 1 to 2,
// the zero components give infinite ranges, and the result is 1.
float rayBox(const bake::Vector3& o, const bake::Vector3& d, const float mn[3], const float mx[3]) {
  float a = -FLT_MAX, b = FLT_MAX;
  for (int k = 0; k < 3; ++k) {
    float t1 = (mn[k] - o[k]) / d[k], t2 = (mx[k] - o[k]) / d[k];
    float lo = std::min(t1, t2), hi = std::max(t1, t2);
    a = std::max(a, lo);
    b = std::min(b, hi);
  }
  return (b >= 0.0f && a <= b) ? a : FLT_MAX;
}
}  // namespace

bake::Mesh cornerSoup(const std::vector<bake::Vector3>& corners) {
  bake::Mesh soup;
  soup.positions = corners;
  for (uint32_t i = 0; i < corners.size(); ++i) soup.corners.push_back({i, bake::Mesh::None, bake::Mesh::None});
  for (uint32_t i = 0; i + 2 < corners.size(); i += 3) {
    bake::Mesh::Triangle t;
    t[0] = i, t[1] = i + 1, t[2] = i + 2;
    soup.triangles.push_back(t);
  }
  return soup;
}

TraversalHit traverse(const std::vector<bake::BVHNodeCL>& nodes, const bake::Mesh& soup,
                      const bake::Vector3& origin, const bake::Vector3& direction) {
  TraversalHit hit;
  float best = FLT_MAX;
  size_t i = 0;
  while (i < nodes.size()) {
    ++hit.nodesVisited;
    const bake::BVHNodeCL& n = nodes[i];
    // One comparison rejects both a miss, as FLT_MAX is not below best, and a box that starts no
    // nearer than the hit already found.
    if (rayBox(origin, direction, n.aabbMin, n.aabbMax) < best) {
      // Empty for an inner node, whose start equals its end, so the walk just moves on to its
      // first child.
      for (uint32_t k = n.start; k < n.end; k += 3) {
        bake::IntersectResult r;
        if (soup.intersect(origin, direction, k / 3, r) && r.distance < best) {
          best = r.distance;
          hit.corner = k;
          hit.distance = r.distance;
        }
      }
      ++i;
    } else {
      // Skips the whole subtree; the loop ends only because jump lies beyond i.
      i = n.jump;
    }
  }
  return hit;
}

}  // namespace baketest
