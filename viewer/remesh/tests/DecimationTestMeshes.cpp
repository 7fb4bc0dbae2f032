/*
 * Generates test meshes and turns them into OBJ files for the decimator to load. uvSphere and
 * flatGrid give each position and its uv the same vertex number, objText prints them as 1-based
 * OBJ lines, and writeFile stores the text in a temporary directory and returns its path.
 */
#include "DecimationTestMeshes.h"

#include <QDir>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <fstream>

namespace dectest {

// The last column repeats the first one's positions with u = 1 instead of 0, so no triangle joins
// across the seam by index. With 4 rings and 8 segments the rows give 8, 16, 16 and 8 triangles.
ObjMesh uvSphere(int rings, int segments, double bump) {
  ObjMesh m;
  const double pi = 3.14159265358979323846;
  for (int r = 0; r <= rings; ++r)
    for (int s = 0; s <= segments; ++s) {
      double th = pi * r / rings, ph = 2 * pi * s / segments;
      double rad = 1.0 + bump * std::sin(5 * th) * std::cos(3 * ph);
      if (r == 0 || r == rings) rad = 1.0;
      m.positions.insert(m.positions.end(), {rad * std::sin(th) * std::cos(ph), rad * std::sin(th) * std::sin(ph), rad * std::cos(th)});
      m.uvs.insert(m.uvs.end(), {double(s) / segments, double(r) / rings});
    }
  auto id = [&](int r, int s) { return r * (segments + 1) + s; };
  for (int r = 0; r < rings; ++r)
    for (int s = 0; s < segments; ++s) {
      int a = id(r, s), b = id(r, s + 1), c = id(r + 1, s), d = id(r + 1, s + 1);
      // Outward winding; the pole rows get one triangle per quad less its degenerate half.
      if (r != 0) m.indices.insert(m.indices.end(), {a, c, b});
      if (r != rings - 1) m.indices.insert(m.indices.end(), {b, c, d});
    }
  return m;
}

ObjMesh flatGrid(int n) {
  ObjMesh m;
  for (int y = 0; y <= n; ++y)
    for (int x = 0; x <= n; ++x) {
      m.positions.insert(m.positions.end(), {double(x) / n, double(y) / n, 0.0});
      m.uvs.insert(m.uvs.end(), {double(x) / n, double(y) / n});
    }
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // For n = 2 the first quad is 0, 1, 3, 4, cut along 0-4 into triangles counter-clockwise
      // seen from +z.
      int a = y * (n + 1) + x, b = a + 1, c = a + n + 1, d = c + 1;
      m.indices.insert(m.indices.end(), {a, b, d, a, d, c});
    }
  return m;
}

std::string objText(const ObjMesh& m, bool withUvs) {
  std::string out;
  char line[160];
  for (size_t i = 0; i + 2 < m.positions.size(); i += 3) {
    // Seventeen significant digits let a double read back unchanged.
    std::snprintf(line, sizeof line, "v %.17g %.17g %.17g\n", m.positions[i], m.positions[i + 1], m.positions[i + 2]);
    out += line;
  }
  if (withUvs)
    for (size_t i = 0; i + 1 < m.uvs.size(); i += 2) {
      std::snprintf(line, sizeof line, "vt %.17g %.17g\n", m.uvs[i], m.uvs[i + 1]);
      out += line;
    }
  for (size_t i = 0; i + 2 < m.indices.size(); i += 3) {
    if (withUvs)
      std::snprintf(line, sizeof line, "f %d/%d %d/%d %d/%d\n", m.indices[i] + 1, m.indices[i] + 1, m.indices[i + 1] + 1,
                    m.indices[i + 1] + 1, m.indices[i + 2] + 1, m.indices[i + 2] + 1);
    else
      std::snprintf(line, sizeof line, "f %d %d %d\n", m.indices[i] + 1, m.indices[i + 1] + 1, m.indices[i + 2] + 1);
    out += line;
  }
  return out;
}

std::string tempDir() {
  // Created on the first call, shared by later ones and removed with its contents at normal exit.
  static QTemporaryDir dir(QDir::tempPath() + "/decimation_tests_XXXXXX");
  return dir.path().toStdString();
}

std::string writeFile(const std::string& name, const std::string& text) {
  std::string path = tempDir() + "/" + name;
  // The temporary stream closes at the end of this statement, so the text is flushed before the
  // caller gets the path; an earlier file of that name is replaced.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

}  // namespace dectest
