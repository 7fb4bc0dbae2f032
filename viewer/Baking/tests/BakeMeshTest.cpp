/*
 * Unit tests for `bake::Mesh`: generation of normals and tangents, copying, ray queries and the
 * Wavefront OBJ reader. Small meshes come from the `baketest` helpers or from OBJ text written to
 * a file, and the results are read back through the corner indices into the position, normal and
 * texcoord arrays. Ray hits are also compared with a separate double-precision intersection
 * written here. The locale test changes process-wide state and has to restore it before it can
 * return.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <random>

#include "BakeTestSupport.h"
#include "Baking/mesh.h"

using bake::Mesh;
using bake::Vector2;
using bake::Vector3;

namespace {

// A NaN length fails the comparison, so this rejects NaN vectors as well as zero ones.
bool isUnit(const Vector3& v) { return std::fabs(v.length() - 1.0f) < 1e-5f; }

// Two triangles sharing an edge, folded: (0,0,0) (1,0,0) (0,1,0) and (1,0,0) (0,1,0) (1,1,1).
Mesh foldedPair() {
  // Both index triples run the shared edge in opposite directions (1 to 2, then 2 to 1), so the
  // two faces have consistent winding.
  return baketest::indexedMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}}, {0, 1, 2, 1, 3, 2});
}

// Ray-triangle hit in double precision: plane intersection and barycentric signs.
bool oracleHit(const Vector3& o, const Vector3& d, const Vector3& a, const Vector3& b, const Vector3& c, double& t,
               double& margin) {
  // The first operand is widened before subtracting, so the difference is formed in double rather
  // than rounded to float.
  auto sub = [](const Vector3& p, const Vector3& q) { return std::array<double, 3>{double(p.x) - q.x, double(p.y) - q.y, double(p.z) - q.z}; };
  auto crs = [](const std::array<double, 3>& u, const std::array<double, 3>& v) {
    return std::array<double, 3>{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  };
  auto dt = [](const std::array<double, 3>& u, const std::array<double, 3>& v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
  // The normal's length is twice the triangle's area. Reversing the winding flips it together with
  // the edge cross products below, so the weights keep their signs and both sides of a triangle
  // can be hit.
  std::array<double, 3> n = crs(sub(b, a), sub(c, a));
  std::array<double, 3> dd{d.x, d.y, d.z};
  double nd = dt(n, dd);
  if (nd == 0) return false;
  t = dt(n, sub(a, o)) / nd;
  std::array<double, 3> p{o.x + dd[0] * t, o.y + dd[1] * t, o.z + dd[2] * t};
  auto sp = [&](const Vector3& q) { return std::array<double, 3>{p[0] - q.x, p[1] - q.y, p[2] - q.z}; };
  double nn = std::sqrt(dt(n, n));
  // Dividing by the squared normal length turns the edge tests into barycentric weights that sum
  // to 1, so `margin` does not depend on triangle size. For (0,0,0) (1,0,0) (0,1,0) and a hit at
  // (0.2, 0.2, 0) the weights are 0.2, 0.6 and 0.2, giving a margin of 0.2.
  double w0 = dt(n, crs(sub(b, a), sp(a))) / nn / nn, w1 = dt(n, crs(sub(c, b), sp(b))) / nn / nn,
         w2 = dt(n, crs(sub(a, c), sp(c))) / nn / nn;
  margin = std::min(std::fabs(w0), std::min(std::fabs(w1), std::fabs(w2)));
  return w0 >= 0 && w1 >= 0 && w2 >= 0 && t > 1e-6;
}

}  // namespace

// A corner holds one normal index, while face normals are stored one per triangle. The second
// triangle therefore overwrites the index in corners 1 and 2, and only corner 0 still refers to
// the first face.
TEST(BakeMesh, FaceNormalsPointSharedCornersAtTheLastTriangle) {
  Mesh m = foldedPair();
  m.computeFaceNormals();
  ASSERT_EQ(m.normals.size(), 2u);
  EXPECT_EQ(m.normals[0], Vector3(0, 0, 1));
  EXPECT_TRUE(isUnit(m.normals[1]));
  EXPECT_EQ(m.corners[0].normal, 0u);
  EXPECT_EQ(m.corners[1].normal, 1u);  // shared by both triangles
  EXPECT_EQ(m.corners[2].normal, 1u);
  EXPECT_EQ(m.corners[3].normal, 1u);
}

TEST(BakeMesh, VertexNormalsAreTheUnweightedMeanAndNeverNaN) {
  Mesh m = foldedPair();
  m.computeVertexNormals();
  ASSERT_EQ(m.normals.size(), 4u);
  // The second face's unnormalized normal is (-1,-1,1). Averaging unit normals gives a z of about
  // 0.888 at vertex 1, whereas weighting by area would give about 0.816, so the 1e-6 tolerance
  // tells the two apart.
  Vector3 n1 = bake::normalize(bake::cross(Vector3(1, 1, 1) - Vector3(1, 0, 0), Vector3(0, 1, 0) - Vector3(1, 0, 0)));
  Vector3 mean = bake::normalize(Vector3(0, 0, 1) + n1);
  EXPECT_NEAR(m.normals[1].x, mean.x, 1e-6);
  EXPECT_NEAR(m.normals[1].z, mean.z, 1e-6);
  EXPECT_EQ(m.normals[0], Vector3(0, 0, 1));
  // The normals array runs parallel to the positions after this call, so both indices of a corner
  // must match.
  for (const Mesh::Corner& c : m.corners) EXPECT_EQ(c.normal, c.position);

  // Two opposite triangles on the same vertices: the sums cancel; each vertex takes a face normal.
  Mesh flat = baketest::indexedMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}}, {0, 1, 2, 0, 2, 1});
  flat.computeVertexNormals();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(isUnit(flat.normals[i])) << i;
  EXPECT_EQ(flat.normals[3], Vector3());  // unused: zero, not NaN
}

TEST(BakeMesh, AggressiveNormalsWeldEqualPositions) {
  // A seam: vertices 2 and 3 are at the same place, one per triangle.
  Mesh m = baketest::indexedMesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 1, 0}, {0, 1, 0}, {2, 2, 2}},
                                 {0, 1, 2, 0, 3, 4}, {{0, 0, 1}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 1}});
  m.computeVertexNormalsAggressive();
  // Six positions are given; 2 and 3 coincide and 5 belongs to no triangle, which leaves four
  // normals. The differing input normals on the seam must not keep it split.
  EXPECT_EQ(m.normals.size(), 4u);  // distinct used positions
  EXPECT_EQ(m.corners[2].normal, m.corners[3].normal);
  EXPECT_EQ(m.normals[m.corners[2].normal], Vector3(0, 0, 1));
  for (const Vector3& n : m.normals) EXPECT_TRUE(isUnit(n));

  // A zero-area triangle is skipped and keeps its normal indices where still valid.
  Mesh d = baketest::indexedMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {3, 3, 3}}, {0, 1, 2, 3, 3, 3});
  // Index 0 still lies inside the three rebuilt normals, so it has to survive although the
  // corner's only triangle has no area.
  d.corners[3].normal = 0;
  d.computeVertexNormalsAggressive();
  EXPECT_EQ(d.normals.size(), 3u);
  EXPECT_EQ(d.corners[3].normal, 0u);
}

TEST(BakeMesh, CopyHasEveryArray) {
  Mesh m = baketest::grid(3);
  // Tangents are computed first so that the comparisons below don't just match empty arrays.
  m.computeTangentSpace();
  auto c = Mesh::createCopy(&m);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->positions, m.positions);
  EXPECT_EQ(c->tangents, m.tangents);
  EXPECT_EQ(c->bitangents, m.bitangents);
  EXPECT_EQ(c->corners.size(), m.corners.size());
  EXPECT_EQ(c->triangles.size(), m.triangles.size());
  EXPECT_EQ(Mesh::createCopy(nullptr), nullptr);
}

TEST(BakeMesh, TangentSpaceFollowsTheTextureAxes) {
  // UV axes along x and y on the z = 0 plane: tangent +x, bitangent +y.
  Mesh g = baketest::grid(2);
  g.computeTangentSpace();
  // Tangents are stored per corner, not per position.
  ASSERT_EQ(g.tangents.size(), g.corners.size());
  for (size_t i = 0; i < g.corners.size(); ++i) {
    EXPECT_NEAR(g.tangents[i].x, 1.0f, 1e-5);
    EXPECT_NEAR(g.bitangents[i].y, 1.0f, 1e-5);
  }
  // Degenerate UVs are skipped without NaN leaking into the sums of other triangles.
  Mesh d = baketest::indexedMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2}, {}, {{0, 0}, {0, 0}, {0, 0}});
  d.computeTangentSpace();
  EXPECT_EQ(d.tangents.size(), 3u);
}

TEST(BakeMesh, RayTriangleDeterminantBounds) {
  // det = -|d.z| for this triangle and a ray along z: exactly 1e-6 is a hit for intersect and a
  // miss for intersectAll.
  Mesh m = baketest::indexedMesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2});
  // The direction is deliberately not unit length. Distance is measured in multiples of it, so the
  // plane one unit away is reported at 1 / 1e-6 = 1e6.
  Vector3 o(0.2f, 0.2f, -1.0f), d(0, 0, 1e-6f);
  bake::IntersectResult r;
  ASSERT_TRUE(m.intersect(o, d, r));
  EXPECT_EQ(r.triangle, 0u);
  EXPECT_NEAR(r.distance, 1e6f, 1.0f);
  // Preset values show whether the call wrote anything. The later hit at distance 1 replaces the
  // preset -1, so the incoming distance does not act as an upper limit.
  bake::IntersectResult all{7, -1.0f};
  m.intersectAll(&o, &d, &all, 1);
  EXPECT_EQ(all.triangle, 7u);  // untouched
  Vector3 d2(0, 0, 1);
  m.intersectAll(&o, &d2, &all, 1);
  EXPECT_EQ(all.triangle, 0u);
  EXPECT_FLOAT_EQ(all.distance, 1.0f);
  // Behind the origin, parallel, and an empty mesh: no hit.
  Vector3 back(0, 0, -1);
  EXPECT_FALSE(m.intersect(o, back, r));
  Vector3 along(1, 0, 0);
  // This ray lies in the triangle's own plane, so the determinant is zero.
  EXPECT_FALSE(m.intersect(Vector3(-1, 0.2f, 0), along, r));
  EXPECT_FALSE(Mesh().intersect(o, d2, r));
}

TEST(BakeMesh, NearestHitAgreesWithADoublePrecisionOracle) {
  // The fixed seed repeats the engine's sequence, but the distribution's algorithm and the
  // evaluation order of constructor arguments vary between toolchains, so the exact rays and
  // counts may differ.
  std::mt19937 rng(7);
  Mesh soup = baketest::triangleSoup(rng, 60, 0.3f);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  int hits = 0, compared = 0;
  for (int i = 0; i < 2000; ++i) {
    Vector3 o(u(rng) * 2, u(rng) * 2, u(rng) * 2), d = bake::normalize(Vector3(u(rng), u(rng), u(rng)));
    double best = INFINITY, margin = 1;
    int bestTri = -1;
    bool ambiguous = false;
    for (uint32_t t = 0; t < soup.triangles.size(); ++t) {
      double tt, mg;
      bool h = oracleHit(o, d, soup.positions[soup.corners[soup.triangles[t][0]].position],
                         soup.positions[soup.corners[soup.triangles[t][1]].position],
                         soup.positions[soup.corners[soup.triangles[t][2]].position], tt, mg);
      // The margin is taken on the whole plane, so a point near the extension of an edge, or on a
      // triangle behind the origin, also discards the ray. That costs some rays but keeps float
      // rounding out of the comparison.
      if (mg < 1e-4) ambiguous = true;  // on an edge: rounding decides
      if (h && tt < best) best = tt, bestTri = int(t), margin = mg;
    }
    (void)margin;
    if (ambiguous) continue;
    ++compared;
    bake::IntersectResult r;
    bool hit = soup.intersect(o, d, r);
    ASSERT_EQ(hit, bestTri >= 0) << i;
    if (hit) {
      ++hits;
      EXPECT_EQ(int(r.triangle), bestTri);
      // The tolerance is absolute up to distance 1 and relative beyond it: at distance 3 it allows
      // 3e-4.
      EXPECT_NEAR(r.distance, best, 1e-4 * std::max(1.0, best));
    }
  }
  // Skipped rays are never checked, so these two limits stop the test from passing with hardly any
  // comparisons or hits.
  EXPECT_GT(compared, 1000);
  EXPECT_GT(hits, 20);
}

namespace {
// The two counts are compared only when `ok` is true; failing cases leave them at 0.
struct ObjCase {
  const char* name;
  const char* text;
  bool ok;
  size_t positions, triangles;
};
}  // namespace

TEST(BakeMesh, ObjReaderCases) {
  // Accepted variants include a fourth number on `v`, a third on `vt`, CRLF line ends and unknown
  // keywords. Negative indices count back from the latest element: with three positions, -3 is
  // index 0, while with one position -2 falls before the start and fails. The "\x7f" literal is
  // split from "ELF" because a hex escape would otherwise swallow the E.
  const ObjCase cases[] = {
      {"plain", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", true, 3, 1},
      {"texcoords", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1 0\nf 1/1 2/2 3/3\n", true, 3, 1},
      {"normals", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2//1 3//1\n", true, 3, 1},
      {"full", "v 0 0 0 1\nv 1 0 0\nv 0 1 0\nvt 0 0\nvn 0 0 1\nf 1/1/1 2/1/1 3/1/1\n", true, 3, 1},
      {"relative", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\n", true, 3, 1},
      {"quad fan", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n", true, 4, 2},
      {"comments and blanks", "# x\n\n  v 0 0 0\r\nv 1 0 0\r\nv 0 1 0\r\nf 1 2 3\r\nusemtl a\n", true, 3, 1},
      {"empty", "", true, 0, 0},
      {"out of range", "v 0 0 0\nv 1 0 0\nf 1 2 9\n", false, 0, 0},
      {"zero index", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n", false, 0, 0},
      {"relative too far", "v 0 0 0\nf -1 -2 -3\n", false, 0, 0},
      {"texcoord out of range", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nf 1/1 2/2 3/3\n", false, 0, 0},
      {"nan", "v nan 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", false, 0, 0},
      {"inf", "v 0 inf 0\n", false, 0, 0},
      {"overflow", "v 1e300 0 0\n", false, 0, 0},
      {"missing number", "v 0 0\n", false, 0, 0},
      {"trailing text", "v 0 0 0 1 2\n", false, 0, 0},
      {"mixed corners", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nf 1/1 2 3\n", false, 0, 0},
      {"slash without number", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1// 2// 3//\n", false, 0, 0},
      {"two corners", "v 0 0 0\nv 1 0 0\nf 1 2\n", false, 0, 0},
      {"unknown keywords", "\x7f" "ELF\x02\x01\xff\xfe f \x01 v", true, 0, 0},
      {"garbage face", "v 0 0 0\nf \x01\xfe\xff 1 1\n", false, 0, 0},
  };
  for (const ObjCase& c : cases) {
    std::string path = baketest::writeText("case.obj", c.text);
    std::string error;
    auto mesh = Mesh::loadWavefrontObj(path, &error);
    EXPECT_EQ(bool(mesh), c.ok) << c.name << ": " << error;
    if (!mesh) {
      // A rejected file must also explain itself through the error string.
      EXPECT_FALSE(error.empty()) << c.name;
      continue;
    }
    EXPECT_TRUE(mesh->isValid()) << c.name;
    EXPECT_EQ(mesh->positions.size(), c.positions) << c.name;
    EXPECT_EQ(mesh->triangles.size(), c.triangles) << c.name;
  }
}

TEST(BakeMesh, ObjReaderSurvivesRandomBytes) {
  std::mt19937 rng(3);
  const std::string alphabet = "vtnf/ -+.0123456789e\n\r\t#";
  // Odd rounds use arbitrary bytes; even rounds draw from characters found in OBJ files, which get
  // further into number and face parsing. Rejecting the text is fine, but any mesh returned must
  // be valid.
  for (int round = 0; round < 300; ++round) {
    std::string text;
    size_t n = rng() % 400;
    for (size_t i = 0; i < n; ++i)
      text.push_back(round % 2 ? char(rng() % 256) : alphabet[rng() % alphabet.size()]);
    auto m = Mesh::loadWavefrontObj(baketest::writeText("random.obj", text));
    if (m) {
      EXPECT_TRUE(m->isValid());
    }
  }
}

TEST(BakeMesh, ObjReaderCornerNumbers) {
  std::string path = baketest::writeText(
      "corners.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 1\nvn 0 0 1\nf 1/2/1 2/1/1 3/2/1 4/1/1\nf 1//1 -3//-1 -2//1\n");
  auto m = Mesh::loadFile(path);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->triangles.size(), 3u);
  // Fan: (c0, c1, c2) and (c0, c2, c3) share the face's first corner.
  EXPECT_EQ(m->triangles[0][0], m->triangles[1][0]);
  // Corners 0 to 3 come from the quad, so the second face starts at corner 4.
  EXPECT_EQ(m->triangles[1][1], m->triangles[0][2]);
  const Mesh::Corner& c0 = m->corners[0];
  EXPECT_EQ(c0.position, 0u);
  EXPECT_EQ(c0.texcoord, 1u);
  EXPECT_EQ(c0.normal, 0u);
  // The middle corner of the second face, `-3//-1`: 4 - 3 gives position 1, and the empty texcoord
  // field must become `None` rather than index 0.
  const Mesh::Corner& c5 = m->corners[5];  // -3 of four positions
  EXPECT_EQ(c5.position, 1u);
  EXPECT_EQ(c5.texcoord, Mesh::None);
  EXPECT_EQ(Mesh::loadFile(baketest::tempDir() + "/corners.OBJ"), nullptr);
  std::string error;
  EXPECT_EQ(Mesh::loadWavefrontObj(baketest::tempDir() + "/missing.obj", &error), nullptr);
  EXPECT_FALSE(error.empty());
}

TEST(BakeMesh, ObjNumbersIgnoreTheProcessLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // The name is copied because a later `setlocale` call may overwrite the string it returned.
  std::string saved = previous ? previous : "C";
  // German uses a decimal comma, so a locale-dependent parser would stop at the point and read 1.5
  // as 1.
  ASSERT_TRUE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) << "de_DE.UTF-8 is not installed (scripts/install-deps makes it)";
  std::string path = baketest::writeText("locale.obj", "v 1.5 2.25 -0.125\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  auto m = Mesh::loadWavefrontObj(path);
  // Restored before the assertion, since a failing `ASSERT_TRUE` returns at once and would leave
  // the German locale set for later tests.
  std::setlocale(LC_NUMERIC, saved.c_str());
  ASSERT_TRUE(m);
  // All three values are exact in binary floating point, so exact equality is a fair check.
  EXPECT_EQ(m->positions[0], Vector3(1.5f, 2.25f, -0.125f));
}
