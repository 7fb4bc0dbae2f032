// The bake driver on PoCL: whole bakes of a bumpy sphere onto a coarse sphere, the normal map against the shape's analytic normals and the colour map against
// a CPU bilinear sample of the generated source picture, both read back from their PNG files.
#include <gtest/gtest.h>

#include <QFile>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Baking/Bakery.h"
#include "Baking/tests/BakeTestSupport.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Radius of the bumpy sphere along the unit direction (theta from +z, phi around z).
double radius(double theta, double phi) { return 1.0 + 0.04 * std::sin(5 * theta) * std::cos(4 * phi); }
// The implicit function |p| - r(direction of p); its gradient is the shape's analytic normal.
double implicitAt(double x, double y, double z) {
  const double len = std::sqrt(x * x + y * y + z * z);
  return len - radius(std::acos(z / len), std::atan2(y, x));
}
glm::vec3 analyticNormal(glm::vec3 p) {
  const double h = 1e-5;
  const double gx = implicitAt(p.x + h, p.y, p.z) - implicitAt(p.x - h, p.y, p.z);
  const double gy = implicitAt(p.x, p.y + h, p.z) - implicitAt(p.x, p.y - h, p.z);
  const double gz = implicitAt(p.x, p.y, p.z + h) - implicitAt(p.x, p.y, p.z - h);
  return glm::normalize(glm::vec3(float(gx), float(gy), float(gz)));
}

// Latitude-longitude sphere, u = phi / 2pi and v = 1 - theta / pi, with a seam column of its own;
// bumpy vertices get the analytic normal, round ones the radial normal and the phi tangent.
CMeshData sphere(int lon, int lat, bool bumpy) {
  CMeshData m;
  for (int i = 0; i <= lat; ++i)
    for (int k = 0; k <= lon; ++k) {
      const double theta = kPi * i / lat, phi = 2 * kPi * (k % lon) / lon;  // the seam closes exactly
      const glm::vec3 dir(float(std::sin(theta) * std::cos(phi)), float(std::sin(theta) * std::sin(phi)),
                          float(std::cos(theta)));
      const glm::vec3 p = dir * float(bumpy ? radius(theta, phi) : 1.0);
      m.positions.push_back(p);
      m.normals.push_back(bumpy && i > 0 && i < lat ? analyticNormal(p) : dir);
      m.texCoords.emplace_back(float(k) / lon, 1.0f - float(i) / lat, 0.0f);
      m.tangents.emplace_back(float(-std::sin(phi)), float(std::cos(phi)), 0.0f, 1.0f);
    }
  for (int i = 0; i < lat; ++i)
    for (int k = 0; k < lon; ++k) {
      const uint32_t a = uint32_t(i * (lon + 1) + k), b = a + 1, c = a + uint32_t(lon + 1), d = c + 1;
      for (uint32_t v : {a, c, b, b, c, d}) m.indices.push_back(v);
    }
  m.vertexCount = m.positions.size();
  m.indexCount = m.indices.size();
  return m;
}

struct Picture {
  int w = 0, h = 0;
  std::vector<unsigned char> rgb;
  bool load(const std::string& path) {
    int c = 0;
    unsigned char* p = stbi_load(path.c_str(), &w, &h, &c, 3);
    if (!p) return false;
    rgb.assign(p, p + size_t(w) * h * 3);
    stbi_image_free(p);
    return true;
  }
  // The texel (x, y) of the map: rows are stored top to bottom, v = 0 at the bottom.
  const unsigned char* texel(int x, int y) const { return &rgb[(size_t(h - 1 - y) * w + x) * 3]; }
};

}  // namespace

TEST(BakeryCL, BumpySphereNormalAndColourMaps) {
  // The environment of the OpenCL tests stores PoCL's device as chosen.
  const int size = 256;
  const std::string dir = baketest::tempDir();
  const std::string normalPath = dir + "/normals.png", colourPath = dir + "/colour.png";
  std::remove(normalPath.c_str());
  std::remove(colourPath.c_str());
  // A smooth generated source picture.
  const int tw = 128, th = 64;
  std::vector<unsigned char> src(size_t(tw) * th * 3);
  for (int y = 0; y < th; ++y)
    for (int x = 0; x < tw; ++x) {
      unsigned char* px = &src[(size_t(y) * tw + x) * 3];
      px[0] = (unsigned char)(40 + x * 180 / (tw - 1));
      px[1] = (unsigned char)(30 + y * 200 / (th - 1));
      px[2] = 128;
    }
  const std::string srcPath = dir + "/sphere_source.png";
  ASSERT_NE(stbi_write_png(srcPath.c_str(), tw, th, 3, src.data(), tw * 3), 0);

  const CMeshData low = sphere(24, 12, false);  // 12 latitude bands
  const CMeshData high = sphere(256, 128, true);
  bake::Bakery bakery;
  bakery.setLowPolyMesh(low);
  bakery.setHighPolyMesh(high);
  std::vector<std::string> names;
  bakery.setProgressCallback([&](const char* name, float) {
    if (names.empty() || names.back() != name) names.push_back(name);
    return true;
  });
  bake::BakeryParameters p;
  p.width = p.height = size;
  p.dilation = 0;
  p.bvhLeafSize = 8;
  p.mappingMode = 1;
  p.bakeNormals = true;
  p.tangentSpaceNormals = false;
  p.normalMapPath = normalPath;
  p.bakeDiffuse = true;
  p.diffuseMapPath = colourPath;
  p.sourceDiffuseTexture = std::make_shared<QFile>(QString::fromStdString(srcPath));
  ASSERT_TRUE(bakery.run(p));
  EXPECT_FALSE(bakery.stopped());
  EXPECT_EQ(names, (std::vector<std::string>{"Mesh mapping", "Diffuse Texture", "Normals"}));

  Picture normals, colours;
  ASSERT_TRUE(normals.load(normalPath));
  ASSERT_TRUE(colours.load(colourPath));
  ASSERT_EQ(normals.w, size);
  ASSERT_EQ(colours.h, size);

  // Each texel's ray leaves the coarse sphere radially; the hit lies on the bumpy sphere at (nearly)
  // the same direction, where the analytic normal is known.
  double sumAngle = 0, maxAngle = 0;
  size_t count = 0;
  // Away from the polar bands, where the coarse sphere's quads fold into zero-area triangles that
  // still cover texels.
  for (int y = size / 12 + 2; y < size - size / 12 - 2; ++y)
    for (int x = 2; x < size - 2; ++x) {
      const double u = (x + 0.5) / size, v = (y + 0.5) / size;
      const double theta = kPi * (1 - v), phi = 2 * kPi * u;
      const unsigned char* px = normals.texel(x, y);
      const glm::vec3 got = glm::normalize(glm::vec3(px[0], px[1], px[2]) / 255.0f * 2.0f - 1.0f);
      const glm::vec3 dirv(float(std::sin(theta) * std::cos(phi)), float(std::sin(theta) * std::sin(phi)),
                           float(std::cos(theta)));
      const glm::vec3 want = analyticNormal(dirv * float(radius(theta, phi)));
      const double angle = std::acos(std::min(1.0f, std::max(-1.0f, glm::dot(got, want)))) * 180 / kPi;
      sumAngle += angle;
      maxAngle = std::max(maxAngle, angle);
      ++count;
      // Colour: the hit's texture coordinate equals the texel's up to the facet's sag.
      const unsigned char* c = colours.texel(x, y);
      const double fx = u * tw - 0.5, fy = (1 - v) * th - 0.5;  // picture rows top to bottom
      const double r = 40 + std::min(std::max(fx, 0.0), tw - 1.0) * 180 / (tw - 1);
      const double g = 30 + std::min(std::max(fy, 0.0), th - 1.0) * 200 / (th - 1);
      EXPECT_NEAR(c[0], r, 4.0) << x << "," << y;
      EXPECT_NEAR(c[1], g, 6.0) << x << "," << y;
      EXPECT_NEAR(c[2], 128, 1.5) << x << "," << y;
    }
  const double mean = sumAngle / double(count);
  std::printf("normal map: mean angular error %.3f deg, max %.3f deg over %zu texels\n", mean, maxAngle, count);
  RecordProperty("mean_angular_error_deg", std::to_string(mean));
  EXPECT_LT(mean, 1.5);
  EXPECT_LT(maxAngle, 8.0);
}

TEST(BakeryCL, InitFailures) {
  const CMeshData low = sphere(8, 4, false);
  struct Case {
    const char* what;
    bool lowSet, highSet;
    int mode;
    bool dropUvs;
    std::string texture;
  } cases[] = {
      {"no low mesh", false, true, 1, false, ""},
      {"no high mesh", true, false, 1, false, ""},
      {"unknown texel-map mode", true, true, 7, false, ""},
      {"missing source texture", true, true, 1, false, "/nonexistent/source.png"},
  };
  for (const Case& c : cases) {
    bake::Bakery bakery;
    if (c.lowSet) bakery.setLowPolyMesh(low);
    if (c.highSet) bakery.setHighPolyMesh(low);
    bake::BakeryParameters p;
    p.width = p.height = 32;
    p.mappingMode = c.mode;
    p.bakeNormals = true;
    p.normalMapPath = baketest::tempDir() + "/never.png";
    p.bakeDiffuse = !c.texture.empty();
    p.sourceDiffuseTexture = std::make_shared<QFile>(QString::fromStdString(c.texture));
    EXPECT_FALSE(bakery.run(p)) << c.what;
    EXPECT_EQ(bakery.taskCount(), 0u) << c.what;
  }
  EXPECT_FALSE(QFile::exists(QString::fromStdString(baketest::tempDir() + "/never.png")));
  // A record whose index count is not a multiple of three, or without normals, is not taken.
  CMeshData broken = low;
  broken.indices.pop_back();
  broken.indexCount = broken.indices.size();
  EXPECT_EQ(bake::meshFromMeshData(broken), nullptr);
  CMeshData bare = low;
  bare.normals.clear();
  EXPECT_EQ(bake::meshFromMeshData(bare), nullptr);
  auto mesh = bake::meshFromMeshData(low);
  ASSERT_NE(mesh, nullptr);
  // Bitangent = cross(normal, tangent) * sign.
  const glm::vec3 want = glm::cross(low.normals[10], glm::vec3(low.tangents[10])) * low.tangents[10].w;
  EXPECT_NEAR(mesh->bitangents[10].x, want.x, 1e-6f);
  EXPECT_NEAR(mesh->bitangents[10].y, want.y, 1e-6f);
  EXPECT_NEAR(mesh->bitangents[10].z, want.z, 1e-6f);
}

TEST(BakeryCL, AStopIsNoSuccessAndWritesNothing) {
  const CMeshData low = sphere(12, 6, false);
  const CMeshData high = sphere(48, 24, true);
  const std::string path = baketest::tempDir() + "/stopped_normals.png";
  std::remove(path.c_str());
  for (int stopAt : {0, 1}) {
    bake::Bakery bakery;
    bakery.setLowPolyMesh(low);
    bakery.setHighPolyMesh(high);
    int calls = 0;
    bakery.setProgressCallback([&](const char*, float) { return calls++ != stopAt; });
    bake::BakeryParameters p;
    p.width = p.height = 128;
    p.bakeNormals = true;
    p.normalMapPath = path;
    EXPECT_FALSE(bakery.run(p)) << stopAt;
    EXPECT_TRUE(bakery.stopped()) << stopAt;
    EXPECT_EQ(calls, stopAt + 1);
    // 128 x 128 texels map in one slice: stopping after it leaves the normal task for the destructor.
    EXPECT_EQ(bakery.taskCount(), stopAt == 0 ? 2u : 1u);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(path)));
  }
}
