// Generate on meshes with tiny faces and long slivers, as CAD exports and decimated scans have them:
// every face of non-zero area is charted exactly once, placed on its page, and no two charted UV
// triangles fold over or overlap. Orientations are decided exactly (boost's cpp_int), independently of
// the generator's float arithmetic.
#include "TestMeshes.h"

#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_int.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace atlastest;

namespace {

using boost::multiprecision::cpp_int;

// A float as an exact integer in units of 2^-149 (the smallest float step).
cpp_int exactFloat(float f) {
  if (f == 0.0f) return 0;
  int e = 0;
  const float m = std::frexp(std::fabs(f), &e);  // |f| = m 2^e, m in [0.5, 1)
  cpp_int i = cpp_int(int64_t(std::ldexp(m, 24)));
  i <<= unsigned(e - 24 + 149);
  return f < 0.0f ? cpp_int(-i) : i;
}

// Sign of the orientation of (a, b, c): a double filter with Shewchuk's error bound, exact below it.
int orient(const float* a, const float* b, const float* c) {
  const double l = (double(b[0]) - a[0]) * (double(c[1]) - a[1]);
  const double r = (double(b[1]) - a[1]) * (double(c[0]) - a[0]);
  const double det = l - r, sum = std::fabs(l) + std::fabs(r);
  if (sum > 1e-280 && std::fabs(det) > 3.3306690738754716e-16 * sum) return det > 0.0 ? 1 : -1;
  const cpp_int ax = exactFloat(a[0]), ay = exactFloat(a[1]);
  const cpp_int e = (exactFloat(b[0]) - ax) * (exactFloat(c[1]) - ay) - (exactFloat(b[1]) - ay) * (exactFloat(c[0]) - ax);
  return e > 0 ? 1 : (e < 0 ? -1 : 0);
}

struct UvTriangle {
  const float* p[3];  // counter-clockwise
  float lo[2], hi[2];
  int chart;
  uint32_t face;
};

// Interiors of two counter-clockwise triangles meet unless an edge line of one weakly separates them
// (separating axes of convex polygons are edge normals).
bool interiorsOverlap(const UvTriangle& s, const UvTriangle& t) {
  for (int side = 0; side < 2; side++) {
    const UvTriangle& a = side == 0 ? s : t;
    const UvTriangle& b = side == 0 ? t : s;
    for (int k = 0; k < 3; k++) {
      bool separates = true;
      for (int j = 0; j < 3 && separates; j++) separates = orient(a.p[k], a.p[(k + 1) % 3], b.p[j]) <= 0;
      if (separates) return false;
    }
  }
  return true;
}

struct UvCheck {
  uint32_t flipped = 0, overlapping = 0;
  std::vector<uint32_t> zeroArea;  // faces
  std::string firstOverlap;
};

// Flips against each chart's orientation, zero-area triangles and overlapping pairs (any two charted
// triangles of one page, within a chart or across charts), all decided exactly.
UvCheck checkUvTriangles(const AtlasOutput& out) {
  UvCheck check;
  std::map<int, int> chartSign;
  std::map<int, std::vector<UvTriangle>> pages;
  for (size_t f = 0; f < out.indices.size() / 3; f++) {
    const atlasgen::AtlasVertex* v[3];
    for (int k = 0; k < 3; k++) v[k] = &out.vertices[out.indices[3 * f + k]];
    if (v[0]->chartIndex < 0) continue;
    const int o = orient(v[0]->uv, v[1]->uv, v[2]->uv);
    if (o == 0) {
      check.zeroArea.push_back(uint32_t(f));
      continue;
    }
    int& sign = chartSign[v[0]->chartIndex];
    if (sign == 0) sign = o;
    else if (sign != o) check.flipped++;
    UvTriangle t;
    t.chart = v[0]->chartIndex;
    t.face = uint32_t(f);
    t.p[0] = v[0]->uv;
    t.p[1] = o > 0 ? v[1]->uv : v[2]->uv;
    t.p[2] = o > 0 ? v[2]->uv : v[1]->uv;
    for (int a = 0; a < 2; a++) {
      t.lo[a] = std::min({v[0]->uv[a], v[1]->uv[a], v[2]->uv[a]});
      t.hi[a] = std::max({v[0]->uv[a], v[1]->uv[a], v[2]->uv[a]});
    }
    pages[v[0]->atlasIndex].push_back(t);
  }
  // Only boxes whose interiors meet can hold triangles whose interiors meet: sweep along u.
  for (auto& page : pages) {
    std::vector<UvTriangle>& tris = page.second;
    std::sort(tris.begin(), tris.end(), [](const UvTriangle& a, const UvTriangle& b) { return a.lo[0] < b.lo[0]; });
    for (size_t i = 0; i < tris.size(); i++) {
      for (size_t j = i + 1; j < tris.size() && tris[j].lo[0] < tris[i].hi[0]; j++) {
        if (!(tris[j].lo[1] < tris[i].hi[1] && tris[i].lo[1] < tris[j].hi[1])) continue;
        if (!interiorsOverlap(tris[i], tris[j])) continue;
        if (check.overlapping++ == 0) {
          std::ostringstream s;
          s.precision(9);
          for (const UvTriangle* t : {&tris[i], &tris[j]}) {
            s << "face " << t->face << " chart " << t->chart << " type " << out.charts[size_t(t->chart)].type << ": ";
            for (int k = 0; k < 3; k++) s << "(" << t->p[k][0] << " " << t->p[k][1] << ") ";
          }
          check.firstOverlap = s.str();
        }
      }
    }
  }
  return check;
}

// Grid over a curved surface `extent` across, with grid lines `gap` apart at two places in each
// direction: the columns and rows between them are long slivers, and the cells where they cross are
// tiny faces with every edge about `gap` long. The surface bends in both directions (several
// charts); with `closed` it is a tube instead (a cylinder with the same thin rings and strips).
TestMesh slivered(double extent, double gap, bool closed) {
  std::vector<double> us;
  const int n = 10;
  for (int i = 0; i <= n; i++) us.push_back(double(i) / n);
  // Thin lines just past two grid lines, and one through the middle of a cell.
  const double g = gap / extent;
  for (double at : {0.3, 0.65}) us.push_back(at + g);
  us.push_back(0.45 + g);
  us.push_back(0.45 + 2.0 * g);
  std::sort(us.begin(), us.end());
  TestMesh m;
  const size_t count = us.size();
  const size_t columns = closed ? count - 1 : count;  // the tube's last column is its first
  for (size_t j = 0; j < count; j++) {
    for (size_t i = 0; i < columns; i++) {
      const double u = us[i], v = us[j];
      if (closed) {
        const double a = 2.0 * M_PI * u, r = 0.25 * extent * (1.0 + 0.2 * std::sin(3.0 * M_PI * v));
        m.addVertex(float(r * std::cos(a)), float(r * std::sin(a)), float(extent * (v - 0.5)));
      } else {
        const double x = u * 2.0 - 1.0, y = v * 2.0 - 1.0;
        m.addVertex(float(0.5 * extent * x), float(0.5 * extent * y), float(0.3 * extent * (x * x - y * y)));
      }
    }
  }
  for (size_t j = 0; j + 1 < count; j++) {
    for (size_t i = 0; i + 1 < count; i++) {
      const uint32_t a = uint32_t(j * columns + i), b = uint32_t(j * columns + (i + 1) % columns);
      const uint32_t c = uint32_t(a + columns), d = uint32_t(b + columns);
      m.addFace(a, b, d);
      m.addFace(a, d, c);
    }
  }
  return m;
}

// Faces whose float corners are exactly collinear (the only ones that may stay uncharted).
std::vector<bool> zeroAreaFaces(const TestMesh& m) {
  std::vector<bool> zero(m.faceCount(), false);
  for (uint32_t f = 0; f < m.faceCount(); f++) {
    cpp_int p[3][3];
    for (int k = 0; k < 3; k++)
      for (int a = 0; a < 3; a++) p[k][a] = exactFloat(m.positions[3 * m.indices[3 * f + k] + a]);
    cpp_int e1[3], e2[3];
    for (int a = 0; a < 3; a++) {
      e1[a] = p[1][a] - p[0][a];
      e2[a] = p[2][a] - p[0][a];
    }
    zero[f] = e1[1] * e2[2] == e1[2] * e2[1] && e1[2] * e2[0] == e1[0] * e2[2] && e1[0] * e2[1] == e1[1] * e2[0];
  }
  return zero;
}

void expectEveryFaceCharted(const TestMesh& mesh, const Outcome& r, const std::string& what) {
  ASSERT_GT(r.out.meshCount, 0u) << what << ": " << r.printed;
  EXPECT_EQ(checkFacesAndVertices(mesh, r.out), "") << what;
  EXPECT_EQ(checkUvsInsidePage(r.out), "") << what;
  EXPECT_EQ(r.printed.find("ASSERT"), std::string::npos) << what << ": " << r.printed;
  const std::vector<bool> zero = zeroAreaFaces(mesh);
  uint32_t uncharted = 0;
  for (uint32_t f = 0; f < mesh.faceCount(); f++) {
    ASSERT_FALSE(zero[f]) << what << ": the mesh itself has a face of zero area";
    if (r.out.vertices[r.out.indices[3 * f]].chartIndex < 0) uncharted++;
  }
  EXPECT_EQ(uncharted, 0u) << what;
  const UvCheck uv = checkUvTriangles(r.out);
  EXPECT_EQ(uv.flipped, 0u) << what;
  // A UV triangle may come out flat only where the float coordinates of the page cannot tell its
  // corners apart: a face whose height in texels is a few float steps of the page's size.
  const double pageStep = std::ldexp(1.0, std::ilogb(double(std::max(r.out.width, r.out.height))) - 23);
  for (uint32_t f : uv.zeroArea) {
    double e[3][3], longest = 0.0;
    for (int k = 0; k < 3; k++) {
      const float* a = &mesh.positions[3 * mesh.indices[3 * f + k]];
      const float* b = &mesh.positions[3 * mesh.indices[3 * f + (k + 1) % 3]];
      for (int c = 0; c < 3; c++) e[k][c] = double(b[c]) - a[c];
      longest = std::max(longest, std::sqrt(e[k][0] * e[k][0] + e[k][1] * e[k][1] + e[k][2] * e[k][2]));
    }
    const double cx = e[0][1] * e[1][2] - e[0][2] * e[1][1], cy = e[0][2] * e[1][0] - e[0][0] * e[1][2],
                 cz = e[0][0] * e[1][1] - e[0][1] * e[1][0];
    const double height = std::sqrt(cx * cx + cy * cy + cz * cz) / longest * double(r.out.texelsPerUnit);
    EXPECT_LT(height, 4.0 * pageStep) << what << ": face " << f << " is flat in UV";
  }
  EXPECT_EQ(uv.overlapping, 0u) << what << ": " << uv.firstOverlap;
}

TEST(TinyFaces, OverlapOracleFindsOverlapsAndAcceptsTouches) {
  // Two triangles sharing an edge or a corner touch; moved by one float step into each other they overlap.
  const float a[2] = {0.0f, 0.0f}, b[2] = {1.0f, 0.0f}, c[2] = {0.0f, 1.0f}, d[2] = {1.0f, 1.0f};
  const float inside[2] = {std::nextafter(1.0f, 0.0f), std::nextafter(1.0f, 0.0f)};
  UvTriangle s{{a, b, c}, {0, 0}, {1, 1}, 0, 0};
  UvTriangle t{{b, d, c}, {0, 0}, {1, 1}, 0, 0};
  EXPECT_FALSE(interiorsOverlap(s, t));
  const float e[2] = {2.0f, 1.0f}, f[2] = {1.0f, 2.0f};
  UvTriangle corner{{d, e, f}, {1, 1}, {2, 2}, 0, 0};
  EXPECT_FALSE(interiorsOverlap(s, corner));
  const float g[2] = {0.5f, 0.5f};  // on the shared edge: still a touch
  UvTriangle onEdge{{g, d, c}, {0, 0}, {1, 1}, 0, 0};
  EXPECT_FALSE(interiorsOverlap(s, onEdge));
  const float h[2] = {std::nextafter(0.5f, 0.0f), 0.5f};
  UvTriangle past{{h, d, c}, {0, 0}, {1, 1}, 0, 0};
  EXPECT_TRUE(interiorsOverlap(s, past));
  UvTriangle into{{inside, e, f}, {0, 0}, {2, 2}, 0, 0};
  EXPECT_FALSE(interiorsOverlap(s, into));  // (1-, 1-) is still outside the hypotenuse x + y <= 1
  const float deep[2] = {0.25f, 0.25f};
  UvTriangle pierce{{deep, e, f}, {0, 0}, {2, 2}, 0, 0};
  EXPECT_TRUE(interiorsOverlap(s, pierce));
  // Exact orientation where doubles cannot tell.
  const float p[2] = {1e30f, 1e30f}, q[2] = {std::nextafter(1e30f, 2e30f), 1e30f};
  const float r[2] = {1e-30f, 0.0f};
  EXPECT_NE(orient(a, p, q), 0);
  EXPECT_EQ(orient(a, p, p), 0);
  EXPECT_EQ(orient(r, r, q), 0);
}

TEST(TinyFaces, EveryFaceOfNonZeroAreaIsCharted) {
  // Models of several sizes (kept as given, and rescaled internally) with gaps from a thousandth of
  // the model down to a few float steps of its coordinates.
  const double extents[] = {1.0, 100.0, 5000.0, 1e-3, 1e6};
  const double relativeGaps[] = {3e-2, 1e-3, 2e-6, 1e-6, 2e-7};
  for (bool closed : {false, true}) {
    for (double extent : extents) {
      for (double relative : relativeGaps) {
        const double gap = relative * extent;
        const TestMesh mesh = slivered(extent, gap, closed);
        std::ostringstream what;
        what << (closed ? "tube " : "saddle ") << extent << " across, gap " << gap;
        const Outcome r = generateQuietly(mesh, float(1.1920929e-7 * std::min(1.0, extent) * 1e-3));
        expectEveryFaceCharted(mesh, r, what.str());
      }
    }
  }
}

TEST(TinyFaces, RealMeshesWithTinyFaces) {
  // Two of libcgal-demo's meshes, each about one unit across, have faces of areas below 2^-23 (12 in
  // the camel, over 300 in the man); every one of them is charted.
  TempFolder folder;
  const std::vector<std::string> names = {"camel", "man"};
  const std::string error = extractCgalDemoMeshes(names, folder.path());
  ASSERT_EQ(error, "");
  for (const std::string& name : names) {
    TestMesh mesh;
    ASSERT_TRUE(readOff(folder.path() + "/" + name + ".off", mesh)) << name;
    expectEveryFaceCharted(mesh, generateQuietly(mesh, 1.1920929e-7f), name);
  }
}

}  // namespace
