/*
 * Builds indexed triangle meshes by formula or from OFF files, runs them through the atlas
 * generator and measures the result. A TestMesh goes through decl() into generate(), which copies
 * the atlas into a self-contained AtlasOutput before destroying it; the check and count functions
 * then work on that copy alone. The functions that walk triangles index out.vertices through
 * out.indices without a bounds test, so checkFacesAndVertices, which does test it, belongs first.
 * Captured print text lives in one mutex-guarded global string, so two PrintCapture objects alive
 * together would share and clear the same text.
 */
#include "TestMeshes.h"

#include "TaskScheduler.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

namespace atlastest {

namespace {

// Double precision, so that winding tests and normals computed from the float positions lose as
// little as possible to rounding.
struct V3 {
  double x, y, z;
};
V3 sub(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 crossV(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double dotV(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

V3 vertexOf(const TestMesh& m, uint32_t v) {
  return {m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]};
}

// Adds a triangle wound so that its normal points along `outward`.
void addOriented(TestMesh& m, uint32_t a, uint32_t b, uint32_t c, V3 outward) {
  // The cross product of the two edges leaving a points to the side from which a, b, c appears
  // counter-clockwise. When it opposes `outward`, swapping b and c turns it round. A zero dot
  // product, as from a degenerate triangle, keeps the given order, so a face is added either way.
  // The three vertices must already be in the mesh.
  const V3 n = crossV(sub(vertexOf(m, b), vertexOf(m, a)), sub(vertexOf(m, c), vertexOf(m, a)));
  if (dotV(n, outward) >= 0.0) m.addFace(a, b, c);
  else m.addFace(a, c, b);
}

// Deterministic bit mixer: the same input gives the same value in each run, so meshes built with
// it are reproducible. The products wrap modulo 2^32, which is well defined for unsigned integers,
// and the shifts carry high bits back into the low ones that a later modulo depends on.
uint32_t hashNoise(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

}  // namespace

// Returns the index of the new vertex, ready to be passed to addFace. It touches positions only,
// so normals or uvs filled earlier would no longer match the vertex count.
uint32_t TestMesh::addVertex(float x, float y, float z) {
  positions.insert(positions.end(), {x, y, z});
  return vertexCount() - 1;
}

// The declaration holds pointers into this mesh's vectors, not copies: the mesh has to outlive its
// use, and adding vertices or faces in between may reallocate the arrays and leave the pointers
// dangling. Strides are in bytes, 12 for three floats and 8 for two. Empty normals or uvs leave
// the corresponding fields at their defaults.
atlasgen::MeshDecl TestMesh::decl() const {
  atlasgen::MeshDecl d;
  d.vertexCount = vertexCount();
  d.vertexPositionData = positions.data();
  d.vertexPositionStride = 12;
  if (!normals.empty()) {
    d.vertexNormalData = normals.data();
    d.vertexNormalStride = 12;
  }
  if (!uvs.empty()) {
    d.vertexUvData = uvs.data();
    d.vertexUvStride = 8;
  }
  d.indexCount = uint32_t(indices.size());
  d.indexData = indices.data();
  d.indexFormat = atlasgen::IndexFormat::UInt32;
  return d;
}

// Both axes span `size`, so the cells are square only when nx equals ny. There are (nx + 1)(ny +
// 1) vertices stored row by row, and nx and ny must be positive because they are divisors.
TestMesh makeGrid(int nx, int ny, float size) {
  TestMesh m;
  for (int j = 0; j <= ny; j++)
    for (int i = 0; i <= nx; i++) m.addVertex(size * float(i) / float(nx), size * float(j) / float(ny), 0.0f);
  // Vertex index from column and row. With nx = 3 a row holds 4 vertices, so at(1, 2) is 2 * 4 + 1
  // = 9.
  const auto at = [&](int i, int j) { return uint32_t(j * (nx + 1) + i); };
  for (int j = 0; j < ny; j++) {
    for (int i = 0; i < nx; i++) {
      // Both triangles share the diagonal from (i, j) to (i + 1, j + 1) and run counter-clockwise
      // seen from +z, so the whole grid faces one way for a positive size.
      m.addFace(at(i, j), at(i + 1, j), at(i + 1, j + 1));
      m.addFace(at(i, j), at(i + 1, j + 1), at(i, j + 1));
    }
  }
  return m;
}

TestMesh makeMixedWinding(int nx, int ny, float size) {
  TestMesh m = makeGrid(nx, ny, size);
  // Relies on makeGrid emitting the two triangles of a quad one after the other: f steps over
  // whole quads and f / 2 is the quad number. Odd quads get both triangles reversed. With nx = 4
  // these are quads 1, 3, 5, 7, which line up in columns; with nx = 3 they are 1, 3, 5, which form
  // a checkerboard.
  for (uint32_t f = 0; f < m.faceCount(); f += 2) {
    if (((f / 2) % 2) == 1) {
      std::swap(m.indices[3 * f + 1], m.indices[3 * f + 2]);
      std::swap(m.indices[3 * f + 4], m.indices[3 * f + 5]);
    }
  }
  return m;
}

// Gives 2 * segments * rings side triangles, plus 2 * segments with caps. The caps reuse the rim
// vertices of the side, so the capped mesh is closed without duplicate vertices.
TestMesh makeCylinder(int segments, int rings, float radius, float height, bool caps) {
  TestMesh m;
  const double pi = 3.14159265358979323846;
  for (int r = 0; r <= rings; r++) {
    for (int s = 0; s < segments; s++) {
      const double a = 2.0 * pi * s / segments;
      m.addVertex(float(radius * std::cos(a)), float(radius * std::sin(a)), float(height * r / rings));
    }
  }
  // The modulo joins the last segment to the first: with 8 segments, at(8, r) is at(0, r). No
  // second column of vertices is stored at angle 2 pi, so the tube has no seam.
  const auto at = [&](int s, int r) { return uint32_t(r * segments + (s % segments)); };
  for (int r = 0; r < rings; r++) {
    for (int s = 0; s < segments; s++) {
      // The outward direction is taken at the middle of the segment, where it is perpendicular to
      // the flat quad.
      const double a = 2.0 * pi * (s + 0.5) / segments;
      const V3 out{std::cos(a), std::sin(a), 0.0};
      addOriented(m, at(s, r), at(s + 1, r), at(s + 1, r + 1), out);
      addOriented(m, at(s, r), at(s + 1, r + 1), at(s, r + 1), out);
    }
  }
  if (caps) {
    const uint32_t bottom = m.addVertex(0.0f, 0.0f, 0.0f);
    const uint32_t top = m.addVertex(0.0f, 0.0f, height);
    for (int s = 0; s < segments; s++) {
      addOriented(m, bottom, at(s, 0), at(s + 1, 0), {0, 0, -1});
      addOriented(m, top, at(s, rings), at(s + 1, rings), {0, 0, 1});
    }
  }
  return m;
}

// With shared corners the cube has 6 n^2 + 2 vertices, with split seams 6 (n + 1)^2: for n = 2
// that is 26 against 54. Vertices inside one face are shared in both cases, because each face
// looks them up in its own `ids`.
TestMesh makeCube(float size, int n, bool splitSeams) {
  TestMesh m;
  // Keyed by integer lattice coordinates rather than float positions, so that corners met from
  // different faces match exactly.
  std::map<std::tuple<int, int, int>, uint32_t> shared;
  // Each row names the two axes that run across a face and, last, the axis held fixed. Faces come
  // in pairs with the same axes: the even one lies at lattice coordinate 0, the odd one at n.
  const int axes[6][3] = {{0, 1, 2}, {0, 1, 2}, {1, 2, 0}, {1, 2, 0}, {2, 0, 1}, {2, 0, 1}};
  for (int face = 0; face < 6; face++) {
    const int u = axes[face][0], v = axes[face][1], w = axes[face][2];
    const int side = (face % 2) ? n : 0;
    std::vector<uint32_t> ids((n + 1) * (n + 1));
    for (int j = 0; j <= n; j++) {
      for (int i = 0; i <= n; i++) {
        int c[3];
        c[u] = i;
        c[v] = j;
        c[w] = side;
        const auto key = std::make_tuple(c[0], c[1], c[2]);
        uint32_t id;
        auto it = shared.find(key);
        // With split seams nothing is ever stored in `shared`, so each face makes its own copy of
        // the vertices on the cube's edges and corners.
        if (!splitSeams && it != shared.end()) {
          id = it->second;
        } else {
          id = m.addVertex(size * float(c[0]) / float(n), size * float(c[1]) / float(n), size * float(c[2]) / float(n));
          if (!splitSeams) shared[key] = id;
        }
        ids[j * (n + 1) + i] = id;
      }
    }
    V3 out{0, 0, 0};
    (&out.x)[w] = (face % 2) ? 1.0 : -1.0;
    for (int j = 0; j < n; j++) {
      for (int i = 0; i < n; i++) {
        const uint32_t a = ids[j * (n + 1) + i], b = ids[j * (n + 1) + i + 1], c = ids[(j + 1) * (n + 1) + i + 1],
                       d = ids[(j + 1) * (n + 1) + i];
        // The u and v axes give the same winding on both faces of a pair, although these look in
        // opposite directions; addOriented reverses the ones at coordinate 0.
        addOriented(m, a, b, c, out);
        addOriented(m, a, c, d, out);
      }
    }
  }
  return m;
}

// Vertices are created on first use and found again by lattice coordinates, so neighbouring cube
// faces share their border and the surface is closed. Both relief and noise depend only on the
// lattice point, never on the face asking for it.
TestMesh makeCubeSphere(int n, float radius, float bump) {
  TestMesh m;
  std::map<std::tuple<int, int, int>, uint32_t> ids;
  auto vertex = [&](int i, int j, int k) {
    const auto key = std::make_tuple(i, j, k);
    auto it = ids.find(key);
    if (it != ids.end()) return it->second;
    double x = 2.0 * i / n - 1.0, y = 2.0 * j / n - 1.0, z = 2.0 * k / n - 1.0;
    // Cannot be zero: the faces request only points on the cube's surface, where at least one of
    // x, y, z is -1 or 1.
    const double len = std::sqrt(x * x + y * y + z * z);
    x /= len;
    y /= len;
    z /= len;
    double r = radius;
    if (bump > 0.0f) {
      // Relief at many scales, amplitude halving as the frequency doubles (as on natural surfaces),
      // plus a little per-vertex noise, like a scanned object.
      static const double dirs[6][2][3] = {
          {{0.6, 0.8, 0.0}, {0.0, 0.6, 0.8}},  {{0.8, 0.0, 0.6}, {-0.6, 0.8, 0.0}}, {{0.0, -0.8, 0.6}, {0.8, 0.6, 0.0}},
          {{-0.6, 0.0, 0.8}, {0.0, 0.8, -0.6}}, {{0.48, 0.6, 0.64}, {0.8, -0.6, 0.0}}, {{0.0, 0.6, -0.8}, {-0.8, 0.0, 0.6}}};
      // Six octaves, with frequencies from 5 to 160 and amplitudes from 0.5 to 1/64. The
      // amplitudes add up to 63/64, so relief stays within (-1, 1) and the radius remains positive
      // for a moderate bump such as 0.15.
      double relief = 0.0, amplitude = 0.5, frequency = 5.0;
      for (int o = 0; o < 6; o++) {
        const double a = dirs[o][0][0] * x + dirs[o][0][1] * y + dirs[o][0][2] * z;
        const double b = dirs[o][1][0] * x + dirs[o][1][1] * y + dirs[o][1][2] * z;
        relief += amplitude * std::sin(frequency * a + 0.7 * o) * std::sin(frequency * b + 1.3 * o);
        amplitude *= 0.5;
        frequency *= 2.0;
      }
      const uint32_t h = hashNoise(uint32_t(i * 73856093) ^ uint32_t(j * 19349663) ^ uint32_t(k * 83492791));
      // Maps the remainder 0..2000 to -1..1 in steps of 0.001 and scales it to at most 0.02 either
      // way, which bump then scales again.
      const double noise = (double(h % 2001) / 1000.0 - 1.0) * 0.02;
      r = radius * (1.0 + bump * (relief + noise));
    }
    const uint32_t id = m.addVertex(float(x * r), float(y * r), float(z * r));
    ids[key] = id;
    return id;
  };
  const int axes[6][3] = {{0, 1, 2}, {0, 1, 2}, {1, 2, 0}, {1, 2, 0}, {2, 0, 1}, {2, 0, 1}};
  for (int face = 0; face < 6; face++) {
    const int u = axes[face][0], v = axes[face][1], w = axes[face][2];
    const int side = (face % 2) ? n : 0;
    auto at = [&](int i, int j) {
      int c[3];
      c[u] = i;
      c[v] = j;
      c[w] = side;
      return vertex(c[0], c[1], c[2]);
    };
    for (int j = 0; j < n; j++) {
      for (int i = 0; i < n; i++) {
        // All four corners must be requested before vertexOf reads a position, since a request may
        // append the vertex.
        const uint32_t a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
        // The sphere is centred on the origin, so the position of a corner also serves as the
        // outward direction there.
        const V3 centre = vertexOf(m, a);
        addOriented(m, a, b, c, centre);
        addOriented(m, a, c, d, centre);
      }
    }
  }
  return m;
}

// Makes 20 * s * segments triangles from the ten section edges. Each edge builds s + 1 rings of
// its own, so neighbouring bands have coincident but separate vertices where they meet, and
// computeNormals cannot smooth across the corner.
TestMesh makeTurnedPart(int segments, int s, float scale) {
  // Closed section in (r, z), counter-clockwise; each segment is its own band of faces (hard edges).
  const double section[][2] = {{5, 0},  {30, 0},  {30, 8},  {28, 10}, {15, 10},
                               {15, 35}, {13, 37}, {12, 37}, {12, 50}, {5, 50}};
  const int count = int(sizeof(section) / sizeof(section[0]));
  TestMesh m;
  const double pi = 3.14159265358979323846;
  for (int e = 0; e < count; e++) {
    const double* a = section[e];
    // The last edge returns to the first point, (5, 50) to (5, 0), and forms the wall of the bore.
    const double* b = section[(e + 1) % count];
    const double dr = b[0] - a[0], dz = b[1] - a[1];
    const uint32_t base = m.vertexCount();
    for (int t = 0; t <= s; t++) {
      const double r = a[0] + dr * t / s, z = a[1] + dz * t / s;
      for (int k = 0; k < segments; k++) {
        const double angle = 2.0 * pi * k / segments;
        m.addVertex(float(scale * r * std::cos(angle)), float(scale * r * std::sin(angle)), float(scale * z));
      }
    }
    // Indices are relative to the first vertex of this band; only the angular direction wraps
    // round.
    const auto at = [&](int t, int k) { return base + uint32_t(t * segments + (k % segments)); };
    for (int t = 0; t < s; t++) {
      for (int k = 0; k < segments; k++) {
        const double angle = 2.0 * pi * (k + 0.5) / segments;
        // Outward normal of the section edge, revolved.
        const V3 out{dz * std::cos(angle), dz * std::sin(angle), -dr};
        addOriented(m, at(t, k), at(t, k + 1), at(t + 1, k + 1), out);
        addOriented(m, at(t, k), at(t + 1, k + 1), at(t + 1, k), out);
      }
    }
  }
  return m;
}

TestMesh makeMechanicalPart(uint32_t targetFaces, float scale) {
  // 10 bands of s * segments quads; s = segments / 8 gives 2.5 segments^2 triangles.
  int segments = int(std::lround(std::sqrt(double(targetFaces) / 2.5)));
  if (segments < 8) segments = 8;
  int s = segments / 8;
  if (s < 1) s = 1;
  TestMesh m = makeTurnedPart(segments, s, scale);
  computeNormals(m);
  return m;
}

TestMesh makeBumpySphere(uint32_t targetFaces, float radius) {
  // Inverts the 12 n^2 triangles of the cube sphere: 5000 faces give sqrt(416.7), rounded to n =
  // 20, hence 4800 triangles. The lower bound of 2 makes 48 faces the smallest result.
  int n = int(std::lround(std::sqrt(double(targetFaces) / 12.0)));
  if (n < 2) n = 2;
  TestMesh m = makeCubeSphere(n, radius, 0.15f);
  computeNormals(m);
  return m;
}

// Normals, uvs and indices are copied unchanged, which is right for a positive s, as uniform
// scaling leaves directions alone.
TestMesh scaled(const TestMesh& mesh, float s) {
  TestMesh m = mesh;
  for (float& p : m.positions) p *= s;
  return m;
}

// Accumulates in double and replaces any normals already present. Dividing each face normal by its
// length first gives tiny and large faces the same weight.
void computeNormals(TestMesh& mesh) {
  std::vector<double> n(mesh.positions.size(), 0.0);
  for (uint32_t f = 0; f < mesh.faceCount(); f++) {
    const uint32_t a = mesh.indices[3 * f], b = mesh.indices[3 * f + 1], c = mesh.indices[3 * f + 2];
    V3 fn = crossV(sub(vertexOf(mesh, b), vertexOf(mesh, a)), sub(vertexOf(mesh, c), vertexOf(mesh, a)));
    const double len = std::sqrt(dotV(fn, fn));
    // A face of zero area has no direction; dividing by its length would put NaN into all three of
    // its vertices.
    if (len == 0.0) continue;
    for (uint32_t v : {a, b, c}) {
      n[3 * v] += fn.x / len;
      n[3 * v + 1] += fn.y / len;
      n[3 * v + 2] += fn.z / len;
    }
  }
  mesh.normals.assign(mesh.positions.size(), 0.0f);
  for (uint32_t v = 0; v < mesh.vertexCount(); v++) {
    const double len = std::sqrt(n[3 * v] * n[3 * v] + n[3 * v + 1] * n[3 * v + 1] + n[3 * v + 2] * n[3 * v + 2]);
    // A vertex with no usable face, or whose face normals cancel out, keeps the zero normal
    // assigned above.
    if (len == 0.0) continue;
    for (int k = 0; k < 3; k++) mesh.normals[3 * v + k] = float(n[3 * v + k] / len);
  }
}

// Exact comparison without tolerance, for telling whether two runs gave the same result. The order
// of vertices, charts and faces within a chart counts too. Sizes are compared first, which lets
// the loops below index both sides.
bool AtlasOutput::operator==(const AtlasOutput& o) const {
  if (width != o.width || height != o.height || atlasCount != o.atlasCount || chartCount != o.chartCount ||
      meshCount != o.meshCount || texelsPerUnit != o.texelsPerUnit || utilization != o.utilization ||
      indices != o.indices || vertices.size() != o.vertices.size() || charts.size() != o.charts.size())
    return false;
  for (size_t i = 0; i < vertices.size(); i++) {
    const atlasgen::AtlasVertex& a = vertices[i];
    const atlasgen::AtlasVertex& b = o.vertices[i];
    if (a.atlasIndex != b.atlasIndex || a.chartIndex != b.chartIndex || a.sourceVertex != b.sourceVertex ||
        std::memcmp(a.uv, b.uv, sizeof(a.uv)) != 0)
      return false;
  }
  for (size_t i = 0; i < charts.size(); i++) {
    if (charts[i].atlasIndex != o.charts[i].atlasIndex || charts[i].type != o.charts[i].type ||
        charts[i].faces != o.charts[i].faces)
      return false;
  }
  return true;
}

// Deep copy, so the result stays valid after the atlas is destroyed. A meshIndex beyond the
// atlas's meshes leaves vertices, indices and charts empty, with the atlas-wide fields still
// filled in.
AtlasOutput captureOutput(const atlasgen::Atlas* atlas, uint32_t meshIndex) {
  AtlasOutput out;
  out.width = atlas->width;
  out.height = atlas->height;
  out.atlasCount = atlas->atlasCount;
  out.chartCount = atlas->chartCount;
  out.meshCount = atlas->meshCount;
  out.texelsPerUnit = atlas->texelsPerUnit;
  if (atlas->utilization) out.utilization.assign(atlas->utilization, atlas->utilization + atlas->atlasCount);
  if (meshIndex < atlas->meshCount) {
    const atlasgen::AtlasMesh& mesh = atlas->meshes[meshIndex];
    out.vertices.assign(mesh.vertices, mesh.vertices + mesh.vertexCount);
    out.indices.assign(mesh.indices, mesh.indices + mesh.indexCount);
    for (uint32_t c = 0; c < mesh.chartCount; c++) {
      OutputChart chart;
      chart.atlasIndex = mesh.charts[c].atlasIndex;
      chart.type = uint32_t(mesh.charts[c].type);
      chart.faces.assign(mesh.charts[c].faces, mesh.charts[c].faces + mesh.charts[c].faceCount);
      out.charts.push_back(chart);
    }
  }
  return out;
}

// Fields not set here keep the generator's defaults.
atlasgen::ChartOptions viewerChartOptions() {
  atlasgen::ChartOptions options;
  options.growIterations = 3;
  return options;
}

atlasgen::PackOptions viewerPackOptions() {
  atlasgen::PackOptions options;
  options.bilinearMargin = true;
  options.padding = 8;
  return options;
}

AtlasOutput generate(const TestMesh& mesh, const atlasgen::ChartOptions& chartOptions,
                     const atlasgen::PackOptions& packOptions, uint32_t hardwareThreads) {
  // The override has to be in place while Create runs, as this is where the pool gets its size. It
  // goes back to 0, the platform's own count, right afterwards so that later atlases are
  // unaffected.
  atlasgen::internal::setHardwareThreadCountOverride(hardwareThreads);
  atlasgen::Atlas* atlas = atlasgen::Create();
  atlasgen::internal::setHardwareThreadCountOverride(0);
  const atlasgen::MeshDecl decl = mesh.decl();
  atlasgen::AddMesh(atlas, decl, 0);
  atlasgen::Generate(atlas, chartOptions, nullptr, packOptions);
  // Must come before Destroy, because the copy reads the arrays the atlas points to.
  AtlasOutput out = captureOutput(atlas);
  atlasgen::Destroy(atlas);
  return out;
}

// Works in stages, each leaning on the one before: corners map back to the input in order, faces
// and vertices stay within one chart, no output vertex is unused or duplicated, and the charts'
// face lists agree with the vertices. It stops at the first violation and describes it.
std::string checkFacesAndVertices(const TestMesh& mesh, const AtlasOutput& out) {
  std::ostringstream err;
  if (out.indices.size() != mesh.indices.size()) {
    err << "index count " << out.indices.size() << " != " << mesh.indices.size();
    return err.str();
  }
  // Chart of each output vertex as its faces report it; -2 means that no face has used the vertex
  // yet.
  std::vector<int> vertexChart(out.vertices.size(), -2);
  for (uint32_t f = 0; f < mesh.faceCount(); f++) {
    int chart = -2;
    for (int k = 0; k < 3; k++) {
      const uint32_t v = out.indices[3 * f + k];
      if (v >= out.vertices.size()) return "index beyond the vertices";
      if (out.vertices[v].sourceVertex != mesh.indices[3 * f + k]) {
        err << "face " << f << " corner " << k << " source vertex " << out.vertices[v].sourceVertex
            << " != " << mesh.indices[3 * f + k];
        return err.str();
      }
      const int c = out.vertices[v].chartIndex;
      if (chart == -2) chart = c;
      else if (chart != c) return "face spans charts";
      if (vertexChart[v] == -2) vertexChart[v] = c;
      else if (vertexChart[v] != c) return "vertex shared by charts";
    }
  }
  for (size_t v = 0; v < vertexChart.size(); v++)
    if (vertexChart[v] == -2) return "unused output vertex";
  // One output vertex per input vertex and chart: seams are split.
  std::set<std::pair<uint32_t, int>> seen;
  for (const auto& v : out.vertices)
    if (!seen.insert({v.sourceVertex, v.chartIndex}).second) return "duplicate vertex within a chart";
  std::vector<int> faceSeen(mesh.faceCount(), 0);
  for (size_t c = 0; c < out.charts.size(); c++) {
    for (uint32_t f : out.charts[c].faces) {
      if (f >= mesh.faceCount()) return "chart face out of range";
      faceSeen[f]++;
    }
  }
  for (uint32_t f = 0; f < mesh.faceCount(); f++) {
    // One corner is enough, since the first loop has established that all three share a chart. A
    // charted face must be listed exactly once over all charts, and an uncharted one, with a
    // negative chartIndex, not at all.
    const bool charted = out.vertices[out.indices[3 * f]].chartIndex >= 0;
    if (faceSeen[f] != (charted ? 1 : 0)) {
      err << "face " << f << " listed " << faceSeen[f] << " times";
      return err.str();
    }
  }
  return "";
}

std::string checkUvsInsidePage(const AtlasOutput& out) {
  for (const auto& v : out.vertices) {
    // Comes before the uncharted vertices are skipped, so their UVs must be finite as well. It is
    // also needed for the range test below, where comparisons with NaN are false and would let it
    // pass.
    if (!std::isfinite(v.uv[0]) || !std::isfinite(v.uv[1])) return "non-finite uv";
    if (v.chartIndex < 0) continue;
    if (v.atlasIndex < 0 || uint32_t(v.atlasIndex) >= out.atlasCount) return "page out of range";
    // UVs are in texels and the far border is included: u = 1024 passes on a page 1024 wide.
    if (v.uv[0] < 0.0f || v.uv[1] < 0.0f || v.uv[0] > float(out.width) || v.uv[1] > float(out.height)) {
      std::ostringstream err;
      err << "uv (" << v.uv[0] << ", " << v.uv[1] << ") outside " << out.width << "x" << out.height;
      return err.str();
    }
  }
  return "";
}

std::string checkNoFlippedCharts(const AtlasOutput& out) {
  // For each chart, the number of triangles with positive and with negative UV area. A chart
  // mirrored as a whole passes; only a mixture of both signs fails.
  std::map<int, std::pair<int, int>> signs;
  for (size_t f = 0; f < out.indices.size() / 3; f++) {
    const auto& a = out.vertices[out.indices[3 * f]];
    const auto& b = out.vertices[out.indices[3 * f + 1]];
    const auto& c = out.vertices[out.indices[3 * f + 2]];
    if (a.chartIndex < 0) continue;
    const double area = (double(b.uv[0]) - a.uv[0]) * (double(c.uv[1]) - a.uv[1]) -
                        (double(b.uv[1]) - a.uv[1]) * (double(c.uv[0]) - a.uv[0]);
    // This is twice the triangle's area. Slivers this small are ignored because rounding may
    // decide their sign; countFlippedTriangles is the variant without such a tolerance.
    if (std::fabs(area) < 1e-6) continue;
    auto& s = signs[a.chartIndex];
    (area > 0 ? s.first : s.second)++;
  }
  for (const auto& entry : signs) {
    if (entry.second.first > 0 && entry.second.second > 0) {
      std::ostringstream err;
      err << "chart " << entry.first << " has " << entry.second.first << " faces one way and " << entry.second.second
          << " the other";
      return err.str();
    }
  }
  return "";
}

// Needs two passes, because the majority of a chart is known only once all its triangles have been
// seen. For a chart with areas 2, 1, -0.5 and 0, the counts are one zero-area triangle and one
// flipped, with a largest flipped area of 0.5.
FlipCount countFlippedTriangles(const AtlasOutput& out) {
  FlipCount count;
  const size_t faceCount = out.indices.size() / 3;
  std::vector<double> areas(faceCount, 0.0);
  std::map<int, std::pair<uint32_t, uint32_t>> signs;  // chart: positive, negative
  for (size_t f = 0; f < faceCount; f++) {
    const auto& a = out.vertices[out.indices[3 * f]];
    const auto& b = out.vertices[out.indices[3 * f + 1]];
    const auto& c = out.vertices[out.indices[3 * f + 2]];
    if (a.chartIndex < 0) continue;
    // Products of floats are exact in double; only the final subtraction rounds.
    areas[f] = 0.5 * ((double(b.uv[0]) - a.uv[0]) * (double(c.uv[1]) - a.uv[1]) -
                      (double(b.uv[1]) - a.uv[1]) * (double(c.uv[0]) - a.uv[0]));
    auto& s = signs[a.chartIndex];
    if (areas[f] > 0.0) s.first++;
    else if (areas[f] < 0.0) s.second++;
  }
  std::map<int, uint32_t> chartType;
  // Takes a vertex's chartIndex to be the position of its chart in out.charts.
  for (size_t c = 0; c < out.charts.size(); c++) chartType[int(c)] = out.charts[c].type;
  for (size_t f = 0; f < faceCount; f++) {
    const int chart = out.vertices[out.indices[3 * f]].chartIndex;
    if (chart < 0) continue;
    if (areas[f] == 0.0) {
      count.zeroArea++;
      continue;
    }
    const auto& s = signs[chart];
    // On a tie the positive side counts as the majority, so the negative triangles are reported as
    // flipped.
    const bool positiveMajority = s.first >= s.second;
    const bool flipped = positiveMajority ? areas[f] < 0.0 : areas[f] > 0.0;
    if (!flipped) continue;
    count.flipped++;
    const uint32_t type = chartType.count(chart) ? chartType[chart] : 0u;
    // The bound protects the four-element array; a chart of another type still counts in the
    // total.
    if (type < 4) count.flippedByType[type]++;
    count.largestFlippedArea = std::max(count.largestFlippedArea, std::fabs(areas[f]));
  }
  return count;
}

// Triangle (0,0), (2,0), (0,2) on a single 2 x 2 page covers the centres (0.5,0.5), (1.5,0.5) and
// (0.5,1.5), two of them lying exactly on its long edge, but not (1.5,1.5): the share is 0.75.
double coveredTexelShare(const AtlasOutput& out) {
  if (out.width == 0 || out.height == 0 || out.atlasCount == 0) return 0.0;
  // One byte per texel and page. Texels are marked rather than counted, so one on an edge shared
  // by two triangles, or under overlapping ones, adds to the share once.
  std::vector<std::vector<uint8_t>> covered(out.atlasCount, std::vector<uint8_t>(size_t(out.width) * out.height, 0));
  for (size_t f = 0; f < out.indices.size() / 3; f++) {
    const atlasgen::AtlasVertex* v[3] = {&out.vertices[out.indices[3 * f]], &out.vertices[out.indices[3 * f + 1]],
                                         &out.vertices[out.indices[3 * f + 2]]};
    if (v[0]->chartIndex < 0 || v[0]->atlasIndex < 0 || uint32_t(v[0]->atlasIndex) >= out.atlasCount) continue;
    std::vector<uint8_t>& page = covered[size_t(v[0]->atlasIndex)];
    double x[3], y[3];
    for (int k = 0; k < 3; k++) {
      x[k] = v[k]->uv[0];
      y[k] = v[k]->uv[1];
    }
    const double area = (x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]);
    // For a flat triangle all three edge values are zero along its line, so centres lying on that
    // line would be marked as covered.
    if (area == 0.0) continue;
    const double sign = area > 0.0 ? 1.0 : -1.0;
    // Texel tx has its centre at tx + 0.5, hence the shift by a half. Floor and ceil make the
    // range slightly generous: for u from 2.2 to 4.7 it is texels 1 to 5, and the edge test
    // rejects the surplus. Clamping keeps the indices on the page.
    const int x0 = std::max(0, int(std::floor(std::min({x[0], x[1], x[2]}) - 0.5)));
    const int x1 = std::min(int(out.width) - 1, int(std::ceil(std::max({x[0], x[1], x[2]}) - 0.5)));
    const int y0 = std::max(0, int(std::floor(std::min({y[0], y[1], y[2]}) - 0.5)));
    const int y1 = std::min(int(out.height) - 1, int(std::ceil(std::max({y[0], y[1], y[2]}) - 0.5)));
    for (int ty = y0; ty <= y1; ty++) {
      for (int tx = x0; tx <= x1; tx++) {
        const double px = tx + 0.5, py = ty + 0.5;
        bool inside = true;
        for (int k = 0; k < 3 && inside; k++) {
          const int j = (k + 1) % 3;
          // Positive when the centre lies on the inner side of the edge from k to j. Multiplying
          // by `sign` makes this hold for both windings, so mirrored charts are covered too.
          const double e = ((x[j] - x[k]) * (py - y[k]) - (y[j] - y[k]) * (px - x[k])) * sign;
          inside = e >= 0.0;
        }
        if (inside) page[size_t(ty) * out.width + size_t(tx)] = 1;
      }
    }
  }
  double total = 0.0;
  for (const auto& page : covered)
    for (uint8_t c : page) total += c;
  return total / (double(out.width) * double(out.height) * double(out.atlasCount));
}

// Vertices are appended while the file's corner indices are used without an offset, so `mesh` must
// be empty on entry. When reading fails midway, the part read so far stays in it.
bool readOff(const std::string& path, TestMesh& mesh) {
  std::ifstream in(path);
  std::string word;
  // Fetches the next word across line breaks. A word starting with '#' opens a comment, whose
  // remaining line is read into w merely to discard it.
  auto next = [&](std::string& w) {
    while (in >> w) {
      if (w[0] != '#') return true;
      std::getline(in, w);
    }
    return false;
  };
  if (!next(word) || word != "OFF") return false;
  std::string nv, nf, ne;
  // The edge count is not used, but has to be consumed to reach the first vertex.
  if (!next(nv) || !next(nf) || !next(ne)) return false;
  const unsigned long vertexCount = std::stoul(nv), faceCount = std::stoul(nf);
  for (unsigned long v = 0; v < vertexCount; v++) {
    double p[3];
    for (double& c : p) {
      if (!next(word)) return false;
      c = std::stod(word);
    }
    mesh.addVertex(float(p[0]), float(p[1]), float(p[2]));
  }
  for (unsigned long f = 0; f < faceCount; f++) {
    if (!next(word)) return false;
    const unsigned long n = std::stoul(word);
    std::vector<uint32_t> corners(n);
    for (uint32_t& c : corners) {
      if (!next(word)) return false;
      c = uint32_t(std::stoul(word));
      if (c >= vertexCount) return false;
    }
    // Without this, colour values after the corners would be read as the corner count of the next
    // face.
    std::getline(in, word);  // colours, if any
    // Fans around the first corner: five corners give (0,1,2), (0,2,3) and (0,3,4). Fewer than
    // three give no triangle.
    for (unsigned long k = 1; k + 1 < n; k++) mesh.addFace(corners[0], corners[k], corners[k + 1]);
  }
  return true;
}

std::string extractCgalDemoMeshes(const std::vector<std::string>& names, const std::string& folder) {
  const char* archive = "/usr/share/doc/libcgal-demo/data.tar.gz";
  if (access(archive, R_OK) != 0) return std::string(archive) + " is missing: run scripts/install-deps";
  // Stripping two components drops data/meshes/ from the stored names, so each mesh lands directly
  // in `folder` as name.off.
  std::vector<std::string> args = {"tar", "-xzf", archive, "-C", folder, "--strip-components=2"};
  for (const std::string& name : names) args.push_back("data/meshes/" + name + ".off");
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // execvp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    execvp("tar", argv.data());
    // Reached only when tar could not be started. _exit skips the exit handlers and stream
    // flushing inherited from the test process, and the non-zero status makes the parent report
    // failure.
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "tar could not extract the meshes";
  return "";
}

TempFolder::TempFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/atlasgen-test-XXXXXX";
  // mkdtemp replaces the trailing X's in place and creates the folder. If it fails, m_path stays
  // empty, which path() shows to the caller and which makes the destructor do nothing.
  if (mkdtemp(pattern.data())) m_path = pattern;
}

TempFolder::~TempFolder() {
  if (m_path.empty()) return;
  std::error_code ignored;
  // The overload with an error code is used because an exception leaving a destructor would end
  // the program.
  std::filesystem::remove_all(m_path, ignored);
}

namespace {
// Global because the hook is a plain function without an object to refer to. The mutex guards the
// text against prints arriving from several threads.
std::mutex g_printMutex;
std::string g_printed;
}  // namespace

PrintCapture::PrintCapture(bool verbose) {
  std::lock_guard<std::mutex> lock(g_printMutex);
  // Cleared before the hook is installed, so that text from an earlier capture does not mix with
  // the new one.
  g_printed.clear();
  atlasgen::SetPrint(&PrintCapture::print, verbose);
}

// Removes the hook whichever capture set it, so captures should follow one another rather than
// nest.
PrintCapture::~PrintCapture() { atlasgen::SetPrint(nullptr, false); }

std::string PrintCapture::text() const {
  std::lock_guard<std::mutex> lock(g_printMutex);
  return g_printed;
}

// Formats into a local buffer and takes the lock only to append. A message longer than 4095
// characters is cut off in the captured text, while the return value is still the full length, as
// with printf.
int PrintCapture::print(const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(g_printMutex);
  g_printed += buffer;
  return n;
}

}  // namespace atlastest
