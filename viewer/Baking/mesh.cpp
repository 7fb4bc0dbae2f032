/*
 * Builds an indexed triangle mesh from OBJ text, derives normals and tangent frames for it and
 * tests rays against it. Triangles name corners, and corners name positions, texture coordinates
 * and normals, so the normal methods replace the normals array and re-point the corners while
 * positions stay as they are. computeTangentSpace reads the normals through the corners and
 * therefore has to run after the normals are final. The ray tests use positions only. Apart from
 * the triangle number given to the single-triangle intersect, indices are followed unchecked, so a
 * mesh must satisfy isValid first.
 */
#include "Baking/mesh.h"

#include <QDebug>

#include <map>

#include "Baking/objparse.h"

namespace bake {

namespace {
bool finite(const Vector3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
}  // namespace

bool faceNormal(const Mesh& mesh, uint32_t t, Vector3& normal) {
  const Mesh::Triangle& tri = mesh.triangles[t];
  const Vector3& p0 = mesh.positions[mesh.corners[tri[0]].position];
  const Vector3& p1 = mesh.positions[mesh.corners[tri[1]].position];
  const Vector3& p2 = mesh.positions[mesh.corners[tri[2]].position];
  normal = normalize(cross(p1 - p0, p2 - p0));
  // Corners on one line give a zero cross product, and 0 times an infinite reciprocal is NaN. The
  // same test catches NaN positions and overflow. For a usable triangle such as (0,0,0), (1,0,0),
  // (0,1,0) the normal is (0,0,1).
  if (!finite(normal)) {
    normal = Vector3();
    return false;
  }
  return true;
}

std::unique_ptr<Mesh> Mesh::createCopy(const Mesh* mesh) {
  if (!mesh) return nullptr;
  return std::make_unique<Mesh>(*mesh);
}

bool Mesh::isValid() const {
  for (const Corner& c : corners) {
    if (c.position >= positions.size()) return false;
    // None is allowed for texture coordinates and normals but not for positions, which the
    // geometry methods read without asking.
    if (c.texcoord != None && c.texcoord >= texcoords.size()) return false;
    if (c.normal != None && c.normal >= normals.size()) return false;
  }
  for (const Triangle& t : triangles)
    for (int k = 0; k < 3; ++k)
      if (t[k] >= corners.size()) return false;
  if (bitangents.size() != tangents.size()) return false;
  return true;
}

void Mesh::computeFaceNormals() {
  normals.clear();
  normals.reserve(triangles.size());
  for (uint32_t i = 0; i < triangles.size(); ++i) {
    Vector3 n;
    // The result can be ignored because a failing call stores the zero vector; pushing it keeps
    // normal i paired with triangle i.
    faceNormal(*this, i, n);
    normals.push_back(n);
    for (int k = 0; k < 3; ++k) corners[triangles[i][k]].normal = i;
  }
}

// Sums unit normals, so a large triangle counts no more than a small one, and normalises each sum
// at the end. The first usable normal at a position is kept aside for sums that have no direction.
void Mesh::computeVertexNormals() {
  normals.assign(positions.size(), Vector3());
  std::vector<Vector3> fallback(positions.size());
  std::vector<uint8_t> hasFallback(positions.size(), 0);
  for (uint32_t i = 0; i < triangles.size(); ++i) {
    Vector3 n;
    if (!faceNormal(*this, i, n)) continue;
    for (int k = 0; k < 3; ++k) {
      uint32_t p = corners[triangles[i][k]].position;
      normals[p] += n;
      if (!hasFallback[p]) {
        fallback[p] = n;
        hasFallback[p] = 1;
      }
    }
  }
  for (size_t p = 0; p < normals.size(); ++p) {
    Vector3 n = normalize(normals[p]);
    // Normals (1,0,0) and (-1,0,0) cancel to zero, normalising gives NaN, and the position takes
    // the first of the two. A position without a usable triangle has a zero fallback.
    normals[p] = finite(n) ? n : fallback[p];
  }
  // There is now exactly one normal per position in the same order, so the position number serves
  // as the normal number.
  for (Corner& c : corners) c.normal = c.position;
}

// Welds by position value through an ordered map and numbers the distinct positions as they are
// first met. Corners are re-pointed during the scan, before the new normals exist; that works
// because faceNormal reads positions only.
void Mesh::computeVertexNormalsAggressive() {
  struct Entry {
    Vector3 sum;
    Vector3 first;
    uint32_t index;
  };
  // Keys never hold NaN (triangles with NaN positions have no finite normal and are skipped), and
  // -0 is folded into +0 so that the ordering stays a strict weak one.
  auto key = [](Vector3 v) { return Vector3(v.x + 0.0f, v.y + 0.0f, v.z + 0.0f); };
  std::map<Vector3, Entry> welded;
  for (uint32_t i = 0; i < triangles.size(); ++i) {
    Vector3 n;
    if (!faceNormal(*this, i, n)) {
      qDebug() << "computeVertexNormalsAggressive" << " NAN detected";
      continue;
    }
    for (int k = 0; k < 3; ++k) {
      Corner& c = corners[triangles[i][k]];
      auto it = welded.find(key(positions[c.position]));
      if (it == welded.end())
        it = welded.emplace(key(positions[c.position]), Entry{n, n, uint32_t(welded.size())}).first;
      else
        it->second.sum += n;
      // A new entry takes the map's size before insertion as its index, giving 0, 1, 2 and so on
      // without gaps, and already holds this triangle's normal as its sum.
      c.normal = it->second.index;
    }
  }
  normals.assign(welded.size(), Vector3());
  for (const auto& kv : welded) {
    Vector3 n = normalize(kv.second.sum);
    // The map is walked in position order, not in numbering order, so the stored index decides the
    // slot.
    normals[kv.second.index] = finite(n) ? n : kv.second.first;
  }
  // Corners of skipped triangles that no other triangle re-pointed may name a normal past the new
  // array: they get None (no normal) instead of a dangling index.
  for (Corner& c : corners)
    if (c.normal != None && c.normal >= normals.size()) c.normal = None;
}

// For each triangle, solves e1 = s * t1.x + t * t1.y and e2 = s * t2.x + t * t2.y for s and t, the
// surface directions in which u and v grow. Results are summed per corner, so triangles sharing a
// corner are blended; in a loaded OBJ file that happens only within one polygon's fan.
void Mesh::computeTangentSpace() {
  tangents.assign(corners.size(), Vector3());
  bitangents.assign(corners.size(), Vector3());
  for (const Triangle& tri : triangles) {
    const Corner& c0 = corners[tri[0]];
    const Corner& c1 = corners[tri[1]];
    const Corner& c2 = corners[tri[2]];
    if (c0.texcoord == None || c1.texcoord == None || c2.texcoord == None) continue;
    Vector3 e1 = positions[c1.position] - positions[c0.position];
    Vector3 e2 = positions[c2.position] - positions[c0.position];
    Vector2 t1 = texcoords[c1.texcoord] - texcoords[c0.texcoord];
    Vector2 t2 = texcoords[c2.texcoord] - texcoords[c0.texcoord];
    // The divisor is twice the signed area in texture space. With e1 = (2,0,0), e2 = (0,2,0), t1 =
    // (1,0) and t2 = (0,1), r is 1 and s is (2,0,0).
    float r = 1.0f / (t1.x * t2.y - t2.x * t1.y);
    Vector3 s = (e1 * t2.y - e2 * t1.y) * r;
    Vector3 t = (e2 * t1.x - e1 * t2.x) * r;
    if (std::isnan(s.x)) {
      qDebug() << "computeTangentSpace" << " NAN detected";
      continue;
    }
    for (int k = 0; k < 3; ++k) {
      tangents[tri[k]] += s;
      bitangents[tri[k]] += t;
    }
  }
  for (size_t i = 0; i < corners.size(); ++i) {
    Vector3 n = corners[i].normal == None ? Vector3() : normals[corners[i].normal];
    // Removes the part along the normal so that the tangent lies in the surface: n = (0,0,1) and a
    // sum of (2,0,2) give (1,0,0). A corner without a normal uses the zero vector, which leaves
    // the tangent's direction alone and makes the bitangent zero.
    Vector3 t = normalize(tangents[i] - n * dot(n, tangents[i]));
    if (!finite(t)) t = Vector3();  // no usable texture mapping at this corner
    tangents[i] = t;
    bitangents[i] = cross(n, t);
  }
}

// Solves for the barycentric weights u of b and v of c and for the ray parameter t, leaving early
// once one is out of range. Triangles are hit from both sides, since det may have either sign. A
// ray from (0.25, 0.25, 1) along (0,0,-1) meets the triangle (0,0,0), (1,0,0), (0,1,0) with det =
// 1, u = v = 0.25 and t = 1. distance is written only on a hit.
bool Mesh::intersectTriangle(const Vector3& origin, const Vector3& direction, uint32_t triangle,
                             bool inclusiveDet, float& distance) const {
  const Triangle& tri = triangles[triangle];
  const Vector3& a = positions[corners[tri[0]].position];
  const Vector3& b = positions[corners[tri[1]].position];
  const Vector3& c = positions[corners[tri[2]].position];
  const float eps = 1e-6f;
  Vector3 e1 = b - a;
  Vector3 e2 = c - a;
  Vector3 p = cross(direction, e2);
  float det = dot(e1, p);
  // A det near zero means the ray runs parallel to the plane. inclusiveDet only decides whether a
  // value of exactly plus or minus eps counts as parallel.
  if (inclusiveDet ? (det >= -eps && det <= eps) : (det > -eps && det < eps)) return false;
  // NaN fails the comparisons above without being rejected, so it needs its own test.
  if (!(det == det)) return false;
  Vector3 s = origin - a;
  float u = dot(s, p) / det;
  if (u < 0.0f || u > 1.0f || u != u) return false;
  Vector3 q = cross(s, e1);
  float v = dot(direction, q) / det;
  if (v < 0.0f || u + v > 1.0f || v != v) return false;
  float t = dot(e2, q) / det;
  // Drops hits behind the origin or practically at it, so a ray starting on a triangle does not
  // hit that triangle; the negated form also rejects NaN.
  if (!(t >= eps)) return false;
  distance = t;
  return true;
}

bool Mesh::intersect(const Vector3& origin, const Vector3& direction, uint32_t triangle,
                     IntersectResult& result) const {
  if (triangle >= triangles.size()) return false;
  float t;
  if (!intersectTriangle(origin, direction, triangle, false, t)) return false;
  result.triangle = triangle;
  result.distance = t;
  return true;
}

bool Mesh::intersect(const Vector3& origin, const Vector3& direction, IntersectResult& result) const {
  bool found = false;
  for (uint32_t i = 0; i < triangles.size(); ++i) {
    float t;
    if (!intersectTriangle(origin, direction, i, false, t)) continue;
    // result.distance is compared only once a hit is stored, so whatever the caller left in result
    // has no influence. The strict comparison keeps the lower index on a tie.
    if (!found || t < result.distance) {
      result.triangle = i;
      result.distance = t;
      found = true;
    }
  }
  return found;
}

// Hits overwrite each other without comparing distances, so a farther triangle with a higher index
// replaces a nearer one. Nothing reports a miss; a caller that must recognise one has to preset
// the results.
void Mesh::intersectAll(const Vector3* origins, const Vector3* directions, IntersectResult* results,
                        size_t count) const {
  for (uint32_t i = 0; i < triangles.size(); ++i)
    for (size_t r = 0; r < count; ++r) {
      float t;
      if (intersectTriangle(origins[r], directions[r], i, true, t)) {
        results[r].triangle = i;
        results[r].distance = t;
      }
    }
}

std::unique_ptr<Mesh> Mesh::loadFile(const std::string& path, std::string* error) {
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".obj") == 0)
    return loadWavefrontObj(path, error);
  if (error) *error = "not an .obj file";
  return nullptr;
}

// Parses line by line, skips lines with other keywords and gives each face its own run of corners.
// Indices are resolved against the counts read so far, which is what negative numbers refer to. A
// failure drops the partly built mesh.
std::unique_ptr<Mesh> Mesh::loadWavefrontObj(const std::string& path, std::string* error) {
  auto fail = [&](size_t line, const std::string& why) -> std::unique_ptr<Mesh> {
    if (error) *error = line ? "line " + std::to_string(line) + ": " + why : why;
    return nullptr;
  };
  std::string text;
  if (!obj::readFile(path, text)) return fail(0, "cannot read " + path);

  auto mesh = std::make_unique<Mesh>();
  size_t pos = 0, lineNo = 0;
  const char* p;
  const char* end;
  std::vector<Corner> face;
  while (obj::nextLine(text, pos, p, end)) {
    ++lineNo;
    obj::skipBlanks(p, end);
    if (p == end || *p == '#') continue;
    std::string key = obj::keyword(p, end);
    if (key == "v" || key == "vn") {
      double v[3];
      for (double& x : v)
        if (!obj::parseNumber(p, end, x)) return fail(lineNo, "bad number in " + key + " line");
      double w;
      // An optional fourth number on a v line is checked and dropped; on a vn line it falls
      // through to the trailing text error.
      if (key == "v" && !obj::atEnd(p, end) && !obj::parseNumber(p, end, w))
        return fail(lineNo, "bad number in v line");
      if (!obj::atEnd(p, end)) return fail(lineNo, "trailing text");
      Vector3 value{float(v[0]), float(v[1]), float(v[2])};
      // Tested after narrowing, because a number such as 1e300 is finite as a double but not as a
      // float.
      if (!finite(value)) return fail(lineNo, "number out of range");
      (key == "v" ? mesh->positions : mesh->normals).push_back(value);
    } else if (key == "vt") {
      double u, v, w;
      if (!obj::parseNumber(p, end, u) || !obj::parseNumber(p, end, v))
        return fail(lineNo, "bad number in vt line");
      if (!obj::atEnd(p, end) && !obj::parseNumber(p, end, w)) return fail(lineNo, "bad number in vt line");
      if (!obj::atEnd(p, end)) return fail(lineNo, "trailing text");
      Vector2 value{float(u), float(v)};
      if (!std::isfinite(value.x) || !std::isfinite(value.y)) return fail(lineNo, "number out of range");
      mesh->texcoords.push_back(value);
    } else if (key == "f") {
      face.clear();
      bool first = true, hasT = false, hasN = false;
      while (!obj::atEnd(p, end)) {
        obj::CornerNumbers n;
        if (!obj::parseCorner(p, end, n)) return fail(lineNo, "bad face corner");
        if (first) {
          hasT = n.hasTexcoord;
          hasN = n.hasNormal;
          first = false;
        } else if (n.hasTexcoord != hasT || n.hasNormal != hasN) {
          return fail(lineNo, "face corners disagree in form");
        }
        // Set to None explicitly, since a default corner holds 0, which would name the first
        // texture coordinate and normal.
        Corner c{None, None, None};
        if (!obj::resolveIndex(n.position, mesh->positions.size(), c.position) ||
            (hasT && !obj::resolveIndex(n.texcoord, mesh->texcoords.size(), c.texcoord)) ||
            (hasN && !obj::resolveIndex(n.normal, mesh->normals.size(), c.normal)))
          return fail(lineNo, "face index out of range");
        face.push_back(c);
      }
      if (face.size() < 3) return fail(lineNo, "face with fewer than three corners");
      // Keeps the highest corner index below None.
      if (mesh->corners.size() + face.size() > size_t(None)) return fail(lineNo, "too many corners");
      uint32_t base = uint32_t(mesh->corners.size());
      mesh->corners.insert(mesh->corners.end(), face.begin(), face.end());
      // A face of n corners gives n - 2 triangles around its first corner, all in the face's
      // winding order: five corners from base 10 become (10,11,12), (10,12,13) and (10,13,14).
      for (uint32_t k = 1; k + 1 < face.size(); ++k) {
        Triangle t;
        t[0] = base;
        t[1] = base + k;
        t[2] = base + k + 1;
        mesh->triangles.push_back(t);
      }
    }
  }
  if (!mesh->isValid()) return fail(0, "face index out of range");
  return mesh;
}

}  // namespace bake
