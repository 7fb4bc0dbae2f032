/*
 * Tidies the decimator's double-precision mesh at float precision and converts it to the scene's
 * mesh record. The functions share no state, but all round positions through the same helper, so
 * they agree on which corners coincide and which triangles have no area. Removal belongs before
 * welding: a triangle with two corners at one float position is then gone before the weld could
 * give it a repeated index. The conversion leaves its inputs unchanged and needs every corner
 * number to be within the vertex list.
 */
#include "remesh/DecimateCleanup.h"

#include <QDebug>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace decimation {

namespace {

// Per-item debug lines are kept to the first few; the total follows in one line.
constexpr size_t kItemLines = 10;

glm::vec3 floatPosition(const Simplify::Vertex& v) { return {float(v.position.x), float(v.position.y), float(v.position.z)}; }

// Divides the cross product of two edges by its length. Corners on one line give a zero vector,
// and 0/0 is NaN, so the NaN test doubles as the zero-area test. On false, `n` holds NaN and must
// not be used.
bool unitNormal(const std::vector<Simplify::Vertex>& vertices, const Simplify::Triangle& t, glm::vec3& n) {
  glm::vec3 p0 = floatPosition(vertices[size_t(t.indices[0])]);
  glm::vec3 p1 = floatPosition(vertices[size_t(t.indices[1])]);
  glm::vec3 p2 = floatPosition(vertices[size_t(t.indices[2])]);
  glm::vec3 e1 = p1 - p0, e2 = p2 - p0;
  glm::vec3 c(e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x);
  float len = std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z);
  n = c / len;
  return !(std::isnan(n.x) || std::isnan(n.y) || std::isnan(n.z));
}

struct Key {
  uint32_t x, y, z;
  bool operator==(const Key& o) const { return x == o.x && y == o.y && z == o.z; }
};
struct KeyHash {
  size_t operator()(const Key& k) const {
    uint64_t h = uint64_t(k.x) * 0x9E3779B97F4A7C15ull;
    h ^= (uint64_t(k.y) + 0x7F4A7C15ull) * 0xC2B2AE3D27D4EB4Full;
    h ^= (uint64_t(k.z) + 0x165667B1ull) * 0x165667B19E3779F9ull;
    return size_t(h ^ (h >> 29));
  }
};
uint32_t bits(float f) {
  f += 0.0f;  // -0 -> +0
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

}  // namespace

size_t removeZeroAreaTriangles(std::vector<Simplify::Triangle>& triangles, const std::vector<Simplify::Vertex>& vertices) {
  size_t dst = 0;
  for (size_t i = 0; i < triangles.size(); ++i) {
    glm::vec3 n;
    if (!unitNormal(vertices, triangles[i], n)) {
      // `i - dst` is the number of triangles dropped so far, so no separate counter is needed.
      if (i - dst < kItemLines) qDebug() << "removing degenerate triangle";
      continue;
    }
    if (dst != i) triangles[dst] = triangles[i];
    ++dst;
  }
  const size_t removed = triangles.size() - dst;
  triangles.resize(dst);
  if (removed > kItemLines) qDebug() << "removed degenerate triangles:" << removed;
  return removed;
}

size_t weldEqualPositions(std::vector<Simplify::Vertex>& vertices, std::vector<Simplify::Triangle>& triangles) {
  const size_t n = vertices.size();
  std::vector<int> remap(n);
  std::unordered_map<Key, int, KeyHash> first;
  first.reserve(n);
  size_t kept = 0, lines = 0;
  std::vector<uint8_t> keep(n, 1);
  for (size_t i = 0; i < n; ++i) {
    glm::vec3 p = floatPosition(vertices[i]);
    if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z)) {
      // A NaN vertex still takes a slot in the numbering, but stays out of the map so that equal
      // NaN bit patterns cannot weld.
      remap[i] = int(kept++);
      continue;
    }
    auto [it, inserted] = first.emplace(Key{bits(p.x), bits(p.y), bits(p.z)}, int(i));
    if (inserted) {
      remap[i] = int(kept++);
    } else {
      keep[i] = 0;
      // The first occurrence comes earlier, so its new number is already set. Positions A, B, A, C
      // give remap 0, 1, 0, 2.
      remap[i] = remap[size_t(it->second)];
      if (lines++ < kItemLines)
        qDebug() << "Removing duplicating vertex. First index: " << it->second << " current " << int(i);
    }
  }
  const size_t removed = n - kept;
  if (removed > kItemLines) qDebug() << "removed duplicating vertices:" << removed;
  // With nothing removed, remap is the identity and both lists can stay as they are.
  if (removed == 0) return 0;
  size_t dst = 0;
  for (size_t i = 0; i < n; ++i)
    if (keep[i]) vertices[dst++] = vertices[i];
  vertices.resize(dst);
  for (Simplify::Triangle& t : triangles)
    for (int& idx : t.indices) idx = remap[size_t(idx)];
  return removed;
}

CMeshData toMeshData(const std::vector<Simplify::Vertex>& vertices, const std::vector<Simplify::Triangle>& triangles) {
  CMeshData out;
  out.primitive = Graphics::Triangles;
  out.indexCount = triangles.size() * 3;
  out.indices.reserve(out.indexCount);
  for (const Simplify::Triangle& t : triangles)
    for (int idx : t.indices) out.indices.push_back(uint32_t(idx));
  out.vertexCount = vertices.size();
  out.positions.reserve(vertices.size());
  for (const Simplify::Vertex& v : vertices) out.positions.push_back(floatPosition(v));
  out.normals.assign(vertices.size(), glm::vec3(0.0f));
  std::vector<glm::vec3> firstNormal(vertices.size(), glm::vec3(0.0f, 0.0f, 1.0f));
  std::vector<uint8_t> seen(vertices.size(), 0);
  for (size_t i = 0; i < triangles.size(); ++i) {
    glm::vec3 n;
    if (!unitNormal(vertices, triangles[i], n)) {
      qDebug() << "Triangle " << int(i) << " has NAN normal";
      continue;
    }
    for (int idx : triangles[i].indices) {
      // Unit normals are summed, so a large triangle weighs no more than a small one.
      out.normals[size_t(idx)] += n;
      if (!seen[size_t(idx)]) {
        seen[size_t(idx)] = 1;
        firstNormal[size_t(idx)] = n;
      }
    }
  }
  for (size_t i = 0; i < out.normals.size(); ++i) {
    glm::vec3 s = out.normals[i];
    float len = std::sqrt(s.x * s.x + s.y * s.y + s.z * s.z);
    // Normals (0, 0, 1) and (0, 0, -1) sum to zero; 1/0 is infinite and 0 times infinity is NaN,
    // which the finite test below turns into the fallback normal.
    glm::vec3 n = s * (1.0f / len);
    out.normals[i] = (std::isfinite(n.x) && std::isfinite(n.y) && std::isfinite(n.z)) ? n : firstNormal[i];
  }
  return out;
}

}  // namespace decimation
