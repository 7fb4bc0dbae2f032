// Quadric edge-collapse decimator (Garland-Heckbert error quadrics) over process-wide arrays, with
// its OBJ reader and writer. Arithmetic is in double precision.
//
// The arrays are one set per process. Every function below takes the module's lock for its own call,
// so two threads never touch the arrays at once; a caller that runs a sequence (load, simplify, read
// the arrays, clear) holds a `Simplify::Session` for the whole sequence, which keeps every other
// thread out until it ends. Sessions may nest on one thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Simplify {

struct vec3f {
  double x = 0.0, y = 0.0, z = 0.0;
  vec3f() = default;
  vec3f(double x_, double y_, double z_) : x(x_), y(y_), z(z_) {}
  vec3f operator+(const vec3f& o) const { return {x + o.x, y + o.y, z + o.z}; }
  vec3f operator-(const vec3f& o) const { return {x - o.x, y - o.y, z - o.z}; }
  vec3f operator*(double s) const { return {x * s, y * s, z * s}; }
  double dot(const vec3f& o) const { return x * o.x + y * o.y + z * o.z; }
  vec3f cross(const vec3f& o) const { return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x}; }
  vec3f normalized() const {
    const double inv = 1.0 / std::sqrt(x * x + y * y + z * z);
    return {x * inv, y * inv, z * inv};
  }
};

// Symmetric 4x4 quadric, upper triangle row by row.
struct SymetricMatrix {
  double m[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  SymetricMatrix() = default;
  explicit SymetricMatrix(double c) {
    for (double& v : m) v = c;
  }
  // Plane (a, b, c, d).
  SymetricMatrix(double a, double b, double c, double d) {
    m[0] = a * a, m[1] = a * b, m[2] = a * c, m[3] = a * d;
    m[4] = b * b, m[5] = b * c, m[6] = b * d;
    m[7] = c * c, m[8] = c * d;
    m[9] = d * d;
  }
  double operator[](int i) const { return m[i]; }
  double det(int a11, int a12, int a13, int a21, int a22, int a23, int a31, int a32, int a33) const {
    return m[a11] * m[a22] * m[a33] + m[a13] * m[a21] * m[a32] + m[a12] * m[a23] * m[a31] -
           m[a13] * m[a22] * m[a31] - m[a11] * m[a23] * m[a32] - m[a12] * m[a21] * m[a33];
  }
  SymetricMatrix operator+(const SymetricMatrix& n) const {
    SymetricMatrix r;
    for (int i = 0; i < 10; ++i) r.m[i] = m[i] + n.m[i];
    return r;
  }
};

struct Vertex {
  vec3f position;
  int firstRef = 0;
  int refCount = 0;
  SymetricMatrix quadric;
  int onBorder = 0;
};

struct Triangle {
  int indices[3] = {0, 0, 0};
  double edgeError[4] = {0, 0, 0, 0};
  int removed = 0;
  int changed = 0;
  int attributes = 0;  // bit 4: carries texture coordinates
  vec3f normal;
  vec3f texcoords[3];
  int material = -1;
};

struct TriangleRef {
  int triangle = 0;
  int corner = 0;
};

extern std::vector<Triangle> triangles;
extern std::vector<Vertex> vertices;
extern std::vector<TriangleRef> refs;
extern std::vector<std::string> materials;
extern std::string mtllib;

// Holds the module for the calling thread until destroyed.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

};

// Reads an OBJ file into `vertices` and `triangles` (cleared first). Corners may be v, v/vt, v//vn or
// v/vt/vn; negative numbers count back from the last element read; polygons are fan-triangulated;
// numbers are read in the C locale. Texture coordinates are kept only when `process_uv` is set. On an
// unreadable file, a malformed or non-finite number or an index out of range it prints the reason,
// leaves both arrays empty and returns false. Safe for untrusted input.
bool load_obj(const char* filename, bool process_uv = false);
// Collapses edges until at most `target_count` triangles are left or 100 passes have run; the arrays
// are compacted afterwards. An edge is collapsed only when that keeps a manifold surface manifold (the
// link condition, no edge of three triangles, no border pinched, no piece collapsed away), turns no
// moved triangle by more than the flip limit and makes no moved corner a sliver (nor a sliver corner
// thinner), so a closed, oriented input stays closed, oriented and of its genus, and an open one keeps
// its border loops and Euler characteristic.
void simplify_mesh(int target_count, double agressiveness = 7, bool verbose = false);
// Collapses only edges of (near) zero error until a pass removes nothing.
void simplify_mesh_lossless(bool verbose = false);
// Writes the arrays as OBJ text (C locale). False, with a message, when the file cannot be written.
bool write_obj(const char* filename);

// The steps, exposed for the tests.
void update_mesh(int iteration);
double calculate_error(int id_v1, int id_v2, vec3f& p_result);
double vertex_error(const SymetricMatrix& q, double x, double y, double z);
bool flipped(const vec3f& p, int i0, int i1, const Vertex& v0, const Vertex& v1, std::vector<int>& deleted);
void update_uvs(int i0, const Vertex& v, const vec3f& p, std::vector<int>& deleted);
void update_triangles(int i0, Vertex& v, std::vector<int>& deleted, int& deleted_triangles);
void compact_mesh();
char* trimwhitespace(char* str);

}  // namespace Simplify
