#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <clocale>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "DecimationTestMeshes.h"
#include "remesh/Simplify.h"

namespace {

void clearAll() {
  Simplify::vertices.clear();
  Simplify::triangles.clear();
  Simplify::refs.clear();
  Simplify::materials.clear();
  Simplify::mtllib.clear();
}

struct Loaded {
  bool ok = false;
  size_t vertices = 0, triangles = 0;
};

Loaded load(const std::string& text, bool uv = false) {
  Simplify::Session s;
  std::string path = dectest::writeFile("simplify.obj", text);
  Loaded r;
  r.ok = Simplify::load_obj(path.c_str(), uv);
  r.vertices = Simplify::vertices.size();
  r.triangles = Simplify::triangles.size();
  return r;
}

// Every index in range, every vertex used.
std::string checkCompact() {
  std::vector<int> used(Simplify::vertices.size(), 0);
  for (const Simplify::Triangle& t : Simplify::triangles)
    for (int i : t.indices) {
      if (i < 0 || size_t(i) >= used.size()) return "index out of range";
      used[size_t(i)] = 1;
    }
  for (int u : used)
    if (!u) return "unused vertex";
  return "";
}

}  // namespace

TEST(Simplify, ObjReaderCases) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    size_t vertices, triangles;
  } cases[] = {
      {"plain", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", true, 3, 1},
      {"v//vn", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2//1 3//1\n", true, 3, 1},
      {"v/vt", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nf 1/1 2/1 3/1\n", true, 3, 1},
      {"v/vt/vn", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvn 0 0 1\nf 1/1/1 2/1/1 3/1/1\n", true, 3, 1},
      {"relative", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\n", true, 3, 1},
      {"pentagon fan", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv -1 0 0\nf 1 2 3 4 5\n", true, 5, 3},
      {"materials", "mtllib  lib.mtl \nusemtl a\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", true, 3, 1},
      {"empty", "", true, 0, 0},
      {"out of range", "v 0 0 0\nv 1 0 0\nf 1 2 4\n", false, 0, 0},
      {"relative too far", "v 0 0 0\nf -1 -2 -3\n", false, 0, 0},
      {"nan", "v 0 nan 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", false, 0, 0},
      {"infinite", "v 0 0 -inf\n", false, 0, 0},
      {"short vertex", "v 0 0\n", false, 0, 0},
      {"garbage corner", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 x 3\n", false, 0, 0},
      {"two corners", "v 0 0 0\nv 1 0 0\nf 1 2\n", false, 0, 0},
  };
  for (const auto& c : cases) {
    Loaded r = load(c.text);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.vertices, c.vertices) << c.name;
    EXPECT_EQ(r.triangles, c.triangles) << c.name;
  }
  EXPECT_EQ(Simplify::mtllib, "lib.mtl");
  ASSERT_FALSE(Simplify::materials.empty());
  EXPECT_EQ(Simplify::materials[0], "a");
  Simplify::Session s;
  EXPECT_FALSE(Simplify::load_obj((dectest::tempDir() + "/missing.obj").c_str()));
  EXPECT_FALSE(Simplify::load_obj(nullptr));
  clearAll();
}

TEST(Simplify, ObjReaderKeepsTextureCoordinatesWhenAsked) {
  Simplify::Session s;
  std::string path = dectest::writeFile("uv.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0.5 0.25\nvt 1 1\nf 1/1 2/2 3/-1\nf 1 2 3\n");
  ASSERT_TRUE(Simplify::load_obj(path.c_str(), true));
  ASSERT_EQ(Simplify::triangles.size(), 2u);
  EXPECT_EQ(Simplify::triangles[0].attributes & 4, 4);
  EXPECT_EQ(Simplify::triangles[0].texcoords[0].x, 0.5);
  EXPECT_EQ(Simplify::triangles[0].texcoords[2].y, 1.0);
  EXPECT_EQ(Simplify::triangles[1].attributes & 4, 0);
  ASSERT_TRUE(Simplify::load_obj(path.c_str(), false));
  EXPECT_EQ(Simplify::triangles[0].attributes & 4, 0);
  clearAll();
}

TEST(Simplify, NumbersIgnoreTheProcessLocale) {
  std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  ASSERT_TRUE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) << "de_DE.UTF-8 is not installed (scripts/install-deps makes it)";
  Simplify::Session s;
  std::string in = dectest::writeFile("de.obj", "v 1.5 -2.25 0.125\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  bool loaded = Simplify::load_obj(in.c_str());
  std::string out = dectest::tempDir() + "/de_out.obj";
  bool written = Simplify::write_obj(out.c_str());
  std::setlocale(LC_NUMERIC, saved.c_str());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(Simplify::vertices[0].position.x, 1.5);
  EXPECT_EQ(Simplify::vertices[0].position.y, -2.25);
  ASSERT_TRUE(written);
  std::ifstream f(out);
  std::string first;
  std::getline(f, first);
  EXPECT_EQ(first, "v 1.5 -2.25 0.125");
  clearAll();
}

TEST(Simplify, CollapseTargetOnTheEdgeCases) {
  Simplify::Session s;
  // Zero quadrics: det 0, all three candidates cost 0, the midpoint wins.
  Simplify::vertices.assign(2, Simplify::Vertex());
  Simplify::vertices[0].position = {0, 0, 0};
  Simplify::vertices[1].position = {2, 0, 0};
  Simplify::vec3f p;
  EXPECT_EQ(Simplify::calculate_error(0, 1, p), 0.0);
  EXPECT_EQ(p.x, 1.0);
  // Plane x = 2 through the second end: that end is cheapest.
  Simplify::vertices[0].quadric = Simplify::SymetricMatrix(1, 0, 0, -2);
  Simplify::calculate_error(0, 1, p);
  EXPECT_EQ(p.x, 2.0);
  // Three planes meeting at (1, 2, 3), not on the border: the solved optimum.
  Simplify::vertices[0].quadric = Simplify::SymetricMatrix(1, 0, 0, -1) + Simplify::SymetricMatrix(0, 1, 0, -2);
  Simplify::vertices[1].quadric = Simplify::SymetricMatrix(0, 0, 1, -3);
  double e = Simplify::calculate_error(0, 1, p);
  EXPECT_NEAR(p.x, 1.0, 1e-12);
  EXPECT_NEAR(p.y, 2.0, 1e-12);
  EXPECT_NEAR(p.z, 3.0, 1e-12);
  EXPECT_NEAR(e, 0.0, 1e-12);
  // Both ends on the border: only the three candidates.
  Simplify::vertices[0].onBorder = Simplify::vertices[1].onBorder = 1;
  Simplify::calculate_error(0, 1, p);
  EXPECT_TRUE(p.x == 0.0 || p.x == 1.0 || p.x == 2.0);
  EXPECT_EQ(Simplify::vertex_error(Simplify::SymetricMatrix(0, 0, 1, -3), 5, 5, 1), 4.0);
  clearAll();
}

TEST(Simplify, SphereReachesTheTargetAndStaysOnTheSurface) {
  dectest::ObjMesh sphere = dectest::uvSphere(60, 120, 0.0);
  Simplify::Session s;
  std::string path = dectest::writeFile("sphere.obj", dectest::objText(sphere, false));
  ASSERT_TRUE(Simplify::load_obj(path.c_str()));
  const size_t before = Simplify::triangles.size();
  ASSERT_EQ(before, sphere.triangleCount());
  const int target = int(before * 0.05);
  Simplify::simplify_mesh(target, 7.0, false);
  EXPECT_LE(Simplify::triangles.size(), size_t(target));
  EXPECT_GT(Simplify::triangles.size(), size_t(target) * 8 / 10);
  EXPECT_EQ(checkCompact(), "");
  for (const Simplify::Vertex& v : Simplify::vertices)
    EXPECT_NEAR(std::sqrt(v.position.dot(v.position)), 1.0, 0.02);
  // No triangle turned inside out: normals point away from the centre.
  size_t outward = 0;
  for (const Simplify::Triangle& t : Simplify::triangles) {
    const auto& a = Simplify::vertices[size_t(t.indices[0])].position;
    const auto& b = Simplify::vertices[size_t(t.indices[1])].position;
    const auto& c = Simplify::vertices[size_t(t.indices[2])].position;
    if ((b - a).cross(c - a).dot(a + b + c) > 0) ++outward;
    EXPECT_EQ(t.removed, 0);
  }
  EXPECT_EQ(outward, Simplify::triangles.size());
  clearAll();
}

TEST(Simplify, TargetZeroOnATinyMeshEnds) {
  Simplify::Session s;
  std::string path = dectest::writeFile("tiny.obj", dectest::objText(dectest::flatGrid(2), false));
  ASSERT_TRUE(Simplify::load_obj(path.c_str()));
  ASSERT_EQ(Simplify::triangles.size(), 8u);
  Simplify::simplify_mesh(0, 7.0, true);
  EXPECT_EQ(checkCompact(), "");
  EXPECT_LT(Simplify::triangles.size(), 8u);
  clearAll();
}

TEST(Simplify, TextureCoordinatesFollowTheCollapses) {
  // uv = (x, y) on a flat grid is affine in the position, so after any collapse each corner's
  // interpolated uv equals its vertex's x and y.
  Simplify::Session s;
  std::string path = dectest::writeFile("uvgrid.obj", dectest::objText(dectest::flatGrid(20), true));
  ASSERT_TRUE(Simplify::load_obj(path.c_str(), true));
  Simplify::simplify_mesh(200, 7.0, false);
  EXPECT_LE(Simplify::triangles.size(), 200u);
  for (const Simplify::Triangle& t : Simplify::triangles) {
    ASSERT_EQ(t.attributes & 4, 4);
    for (int j = 0; j < 3; ++j) {
      const auto& p = Simplify::vertices[size_t(t.indices[j])].position;
      EXPECT_NEAR(t.texcoords[j].x, p.x, 1e-9);
      EXPECT_NEAR(t.texcoords[j].y, p.y, 1e-9);
      EXPECT_EQ(p.z, 0.0);
    }
  }
  // Written with texture numbers per triangle corner.
  std::string out = dectest::tempDir() + "/uvgrid_out.obj";
  ASSERT_TRUE(Simplify::write_obj(out.c_str()));
  std::ifstream f(out);
  std::string line, lastFace;
  size_t vt = 0, faces = 0;
  while (std::getline(f, line)) {
    if (line.rfind("vt ", 0) == 0) ++vt;
    if (line.rfind("f ", 0) == 0) ++faces, lastFace = line;
  }
  EXPECT_EQ(vt, 3 * Simplify::triangles.size());
  EXPECT_EQ(faces, Simplify::triangles.size());
  std::istringstream last(lastFace.substr(2));
  std::string corner;
  last >> corner;
  EXPECT_EQ(corner.substr(corner.find('/') + 1), std::to_string(vt - 2));
  clearAll();
}

TEST(Simplify, LosslessKeepsAFlatGridFlatAndUnfolded) {
  Simplify::Session s;
  std::string path = dectest::writeFile("lossless.obj", dectest::objText(dectest::flatGrid(10), false));
  ASSERT_TRUE(Simplify::load_obj(path.c_str()));
  Simplify::simplify_mesh_lossless(false);
  EXPECT_LT(Simplify::triangles.size(), 200u);
  EXPECT_EQ(checkCompact(), "");
  // Plane quadrics alone let border vertices slide within the plane, so only flatness and the
  // orientation of every triangle are kept.
  for (const Simplify::Triangle& t : Simplify::triangles) {
    const auto& a = Simplify::vertices[size_t(t.indices[0])].position;
    const auto& b = Simplify::vertices[size_t(t.indices[1])].position;
    const auto& c = Simplify::vertices[size_t(t.indices[2])].position;
    EXPECT_GT((b - a).cross(c - a).z, 0.0);
  }
  for (const Simplify::Vertex& v : Simplify::vertices) EXPECT_EQ(v.position.z, 0.0);
  clearAll();
}

TEST(Simplify, WriteObjRoundTripAndFailures) {
  Simplify::Session s;
  dectest::ObjMesh sphere = dectest::uvSphere(10, 20, 0.1);
  std::string path = dectest::writeFile("rt.obj", dectest::objText(sphere, false));
  ASSERT_TRUE(Simplify::load_obj(path.c_str()));
  std::vector<Simplify::Vertex> verts = Simplify::vertices;
  std::vector<Simplify::Triangle> tris = Simplify::triangles;
  std::string out = dectest::tempDir() + "/rt_out.obj";
  ASSERT_TRUE(Simplify::write_obj(out.c_str()));
  ASSERT_TRUE(Simplify::load_obj(out.c_str()));
  ASSERT_EQ(Simplify::vertices.size(), verts.size());
  ASSERT_EQ(Simplify::triangles.size(), tris.size());
  for (size_t i = 0; i < verts.size(); ++i) EXPECT_NEAR(Simplify::vertices[i].position.x, verts[i].position.x, 1e-5);
  for (size_t i = 0; i < tris.size(); ++i) EXPECT_EQ(Simplify::triangles[i].indices[2], tris[i].indices[2]);

  // A file that cannot be written is an error, not the end of the process.
  EXPECT_FALSE(Simplify::write_obj("/nonexistent-dir/out.obj"));
  // An empty mesh with a library name writes only that line.
  clearAll();
  Simplify::mtllib = "m.mtl";
  ASSERT_TRUE(Simplify::write_obj(out.c_str()));
  std::ifstream f(out);
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_EQ(text.str(), "mtllib m.mtl\n");
  clearAll();
}

TEST(Simplify, SessionsKeepConcurrentRunsApart) {
  // Two threads decimate different meshes at the same time; each must see exactly its own result.
  const std::string a = dectest::writeFile("ta.obj", dectest::objText(dectest::uvSphere(30, 60, 0.05), false));
  const std::string b = dectest::writeFile("tb.obj", dectest::objText(dectest::flatGrid(40), false));
  auto run = [](const std::string& path, int target) {
    Simplify::Session s;
    Simplify::load_obj(path.c_str());
    Simplify::simplify_mesh(target, 7.0, false);
    std::vector<double> out;
    for (const auto& v : Simplify::vertices) out.insert(out.end(), {v.position.x, v.position.y, v.position.z});
    for (const auto& t : Simplify::triangles) out.insert(out.end(), {double(t.indices[0]), double(t.indices[1]), double(t.indices[2])});
    clearAll();
    return out;
  };
  const std::vector<double> expectA = run(a, 300), expectB = run(b, 500);
  std::vector<double> gotA[3], gotB[3];
  std::thread ta([&] {
    for (auto& g : gotA) g = run(a, 300);
  });
  std::thread tb([&] {
    for (auto& g : gotB) g = run(b, 500);
  });
  ta.join();
  tb.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(gotA[i], expectA);
    EXPECT_EQ(gotB[i], expectB);
  }
}

TEST(Simplify, ACornerOfATriangleWithoutAreaKeepsItsTextureCoordinates) {
  // A collapse moves a vertex to p; each triangle around it interpolates the moved corner's
  // coordinates in its own barycentric frame. A triangle whose corners lie on one line has none:
  // the corner keeps what it has (it became NaN, and the written OBJ could not be read back).
  Simplify::Session s;
  clearAll();
  struct Case {
    Simplify::vec3f a, b, c, p;
    bool flat;
  };
  for (const Case& k : {Case{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0.5, 0, 0}, true},
                        Case{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, true},
                        Case{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.25, 0.25, 0}, false}}) {
    clearAll();
    for (const Simplify::vec3f& q : {k.a, k.b, k.c}) {
      Simplify::Vertex v;
      v.position = q;
      Simplify::vertices.push_back(v);
    }
    Simplify::Triangle t;
    t.indices[0] = 0;
    t.indices[1] = 1;
    t.indices[2] = 2;
    t.attributes = 4;
    t.texcoords[0] = {k.a.x, k.a.y, 0};
    t.texcoords[1] = {k.b.x, k.b.y, 0};
    t.texcoords[2] = {k.c.x, k.c.y, 0};
    Simplify::triangles.push_back(t);
    Simplify::TriangleRef r;
    r.triangle = 0;
    r.corner = 0;
    Simplify::refs.push_back(r);
    Simplify::vertices[0].firstRef = 0;
    Simplify::vertices[0].refCount = 1;
    std::vector<int> deleted(1, 0);
    Simplify::update_uvs(0, Simplify::vertices[0], k.p, deleted);
    const Simplify::vec3f& uv = Simplify::triangles[0].texcoords[0];
    ASSERT_TRUE(std::isfinite(uv.x) && std::isfinite(uv.y) && std::isfinite(uv.z));
    // Flat: unchanged; proper: uv = (x, y) interpolates to the new position.
    EXPECT_NEAR(uv.x, k.flat ? k.a.x : k.p.x, 1e-12);
    EXPECT_NEAR(uv.y, k.flat ? k.a.y : k.p.y, 1e-12);
  }
  clearAll();
}

TEST(Simplify, ACollapseMakesNoSliverNorASliverThinner) {
  // One triangle (v0, q1, q2) around the moving vertex v0; the sine of its corner at v0 is worked out
  // here by hand. A corner that is a sliver already (a long thin CAD triangle, base 0.07 and height 4,
  // sine 0.0175) may slide along its strip, which narrows it by (slide / side)^2, but may not be made
  // thinner than that; a corner that is no sliver may not become one, and no corner may vanish.
  Simplify::Session s;
  struct Case {
    const char* name;
    Simplify::vec3f v0, q2, p;
    bool refused;
  };
  const Case cases[] = {
      {"sliver slid by one base", {0, 4, 0}, {0.07, 0, 0}, {-0.07, 4, 0}, false},     // loses 0.06 %
      {"sliver slid back across", {0, 4, 0}, {0.07, 0, 0}, {0.035, 4, 0}, false},     // widens
      {"sliver moved nearer", {0, 4, 0}, {0.07, 0, 0}, {0.035, 3, 0}, false},         // widens
      {"sliver slid by ten bases", {0, 4, 0}, {0.07, 0, 0}, {0.7, 4, 0}, true},       // loses 3 %
      {"sliver moved twice as far", {0, 4, 0}, {0.07, 0, 0}, {0.035, 8, 0}, true},    // halves
      {"corner of 45 degrees made a sliver", {0, 1, 0}, {1, 0, 0}, {0.5, 40, 0}, true},
      {"corner of 45 degrees moved", {0, 1, 0}, {1, 0, 0}, {0.2, 1.5, 0}, false},
      {"sliver landing on a corner", {0, 4, 0}, {0.07, 0, 0}, {0, 0, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearAll();
    for (const Simplify::vec3f& q : {c.v0, Simplify::vec3f(0, 0, 0), c.q2, Simplify::vec3f(-1, 5, 0)}) {
      Simplify::Vertex v;
      v.position = q;
      Simplify::vertices.push_back(v);
    }
    // (v0, q1, q2) and the collapsed edge's triangle (v0, v1, q1), both facing +z.
    for (const std::array<int, 3>& f : {std::array<int, 3>{0, 1, 2}, std::array<int, 3>{0, 3, 1}}) {
      Simplify::Triangle t;
      std::copy(f.begin(), f.end(), t.indices);
      Simplify::triangles.push_back(t);
    }
    Simplify::update_mesh(0);
    ASSERT_GT(Simplify::triangles[0].normal.z, 0.99);
    ASSERT_GT(Simplify::triangles[1].normal.z, 0.99);
    std::vector<int> deleted;
    EXPECT_EQ(Simplify::flipped(c.p, 0, 3, Simplify::vertices[0], Simplify::vertices[3], deleted), c.refused);
  }
  clearAll();
}
