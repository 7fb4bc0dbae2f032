// The bake's own indexed triangle mesh: separate position, texture-coordinate and normal numbers per
// corner (as in OBJ files), normal recomputation, a copy, tangent space, ray-triangle tests and an OBJ
// reader. Everything of the bake lives in the namespace `bake`, apart from glm and the atlas generator.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bake {

struct Vector2 {
  float x = 0.0f, y = 0.0f;
  Vector2() = default;
  Vector2(float x_, float y_) : x(x_), y(y_) {}
  Vector2 operator+(const Vector2& o) const { return {x + o.x, y + o.y}; }
  Vector2 operator-(const Vector2& o) const { return {x - o.x, y - o.y}; }
  Vector2 operator*(float s) const { return {x * s, y * s}; }
  bool operator==(const Vector2& o) const { return x == o.x && y == o.y; }
};

struct Vector3 {
  float x = 0.0f, y = 0.0f, z = 0.0f;
  Vector3() = default;
  Vector3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
  Vector3 operator+(const Vector3& o) const { return {x + o.x, y + o.y, z + o.z}; }
  Vector3 operator-(const Vector3& o) const { return {x - o.x, y - o.y, z - o.z}; }
  Vector3 operator-() const { return {-x, -y, -z}; }
  Vector3 operator*(float s) const { return {x * s, y * s, z * s}; }
  Vector3 operator/(float s) const { return {x / s, y / s, z / s}; }
  Vector3& operator+=(const Vector3& o) {
    x += o.x;
    y += o.y;
    z += o.z;
    return *this;
  }
  float operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
  bool operator==(const Vector3& o) const { return x == o.x && y == o.y && z == o.z; }
  // Lexicographic: x, then y, then z.
  bool operator<(const Vector3& o) const {
    if (x < o.x) return true;
    if (o.x < x) return false;
    if (y < o.y) return true;
    if (o.y < y) return false;
    return z < o.z;
  }
  float length() const { return std::sqrt(x * x + y * y + z * z); }
};

inline float dot(const Vector3& a, const Vector3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vector3 cross(const Vector3& a, const Vector3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// Multiplication by the reciprocal of the length: a zero vector gives NaN components.
inline Vector3 normalize(const Vector3& v) { return v * (1.0f / v.length()); }

// Nearest hit of a ray: triangle index and distance in units of the direction's length.
struct IntersectResult {
  uint32_t triangle = 0;
  float distance = 0.0f;
};

class Mesh {
 public:
  static constexpr uint32_t None = 4294967295u;

  struct Corner {
    uint32_t position = 0;
    uint32_t texcoord = 0;
    uint32_t normal = 0;
  };
  // Three indices into `corners`, in winding order.
  struct Triangle {
    uint32_t corners[3] = {0, 0, 0};
    uint32_t operator[](int i) const { return corners[i]; }
    uint32_t& operator[](int i) { return corners[i]; }
  };

  std::vector<Vector3> positions;
  std::vector<Vector2> texcoords;
  std::vector<Vector3> normals;
  std::vector<Vector3> tangents;    // per corner; empty when the mesh has none
  std::vector<Vector3> bitangents;  // same size as tangents
  std::vector<Corner> corners;
  std::vector<Triangle> triangles;

  // A copy of all arrays; null for a null source.
  static std::unique_ptr<Mesh> createCopy(const Mesh* mesh);

  // Whether every triangle names existing corners and every corner an existing position, and an
  // existing texture coordinate and normal or None. The other operations rely on it.
  bool isValid() const;

  // One unit normal per triangle; each triangle's corners point at it (a shared corner ends with
  // the last triangle's). A zero-area triangle gets the zero vector.
  void computeFaceNormals();
  // One normal per position: the unweighted mean of the unit normals of the triangles around it.
  // A position whose sum cancels takes the normal of its first non-degenerate triangle; one without
  // any keeps the zero vector (never NaN).
  void computeVertexNormals();
  // As computeVertexNormals, but over distinct position values: corners at equal positions share
  // one smooth normal even when they are distinct vertices (texture seams).
  void computeVertexNormalsAggressive();
  // Per-corner tangents and bitangents from the texture mapping.
  void computeTangentSpace();

  // Nearest triangle hit by the ray (Moeller-Trumbore), the first in index order on ties.
  bool intersect(const Vector3& origin, const Vector3& direction, IntersectResult& result) const;
  // Whether triangle `triangle` is hit; the result holds it.
  bool intersect(const Vector3& origin, const Vector3& direction, uint32_t triangle,
                 IntersectResult& result) const;
  // For each ray the hit of the last triangle in index order that it meets; results of rays that
  // meet nothing are left as they were.
  void intersectAll(const Vector3* origins, const Vector3* directions, IntersectResult* results,
                    size_t count) const;

  // loadWavefrontObj for a path ending in ".obj" (exact case), null otherwise.
  static std::unique_ptr<Mesh> loadFile(const std::string& path, std::string* error = nullptr);
  // Reads an OBJ file: v, vt, vn and f lines (corners v, v/vt, v//vn, v/vt/vn; negative numbers count
  // back from the last element read; polygons are fan-triangulated). Numbers are read in the C locale.
  // Returns null, with the reason in *error when given, for a file that cannot be opened, a malformed
  // or non-finite number, an index out of range or corners that disagree in form. Safe for untrusted
  // input.
  static std::unique_ptr<Mesh> loadWavefrontObj(const std::string& path, std::string* error = nullptr);

 private:
  bool intersectTriangle(const Vector3& origin, const Vector3& direction, uint32_t triangle,
                         bool inclusiveDet, float& distance) const;
};

// Unit face normal of triangle `t` from its corner positions (cross product of p1 - p0 and p2 - p0
// times the reciprocal of its length). False, with `normal` zero, when it is not finite (no area).
bool faceNormal(const Mesh& mesh, uint32_t t, Vector3& normal);

}  // namespace bake
