// The OpenCL side of the bake on PoCL's processor device (the real runtime, allowed through
// "gpu_allow_cpu"): the mapping kernel against a brute-force ray cast, the normal and colour kernels
// against CPU blends and a CPU bilinear sample, the driver's task order, stop and failure with fake
// tasks, and whole bakes of small maps read back from their PNG files.
#include <gtest/gtest.h>

#include <QFile>
#include <QtGlobal>

#include <CL/cl.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "Baking/Bakery.h"
#include "Baking/bvh.h"
#include "Baking/compute.h"
#include "Baking/meshmapping.h"
#include "Baking/solver_normals.h"
#include "Baking/solver_texture.h"
#include "Baking/tests/BakeTestSupport.h"
#include "core/CommonConfig.h"
#include "core/GraphicCard.h"
#include "core/gpu_helper_base.h"
#include "testing/TempHome.h"

using bake::Vector2;
using bake::Vector3;

namespace {

// Debug lines of the bake, collected while a LogCapture lives.
std::mutex g_logMutex;
std::string* g_log = nullptr;
void collect(QtMsgType, const QMessageLogContext&, const QString& text) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  if (g_log) *g_log += text.toStdString() + "\n";
}
struct LogCapture {
  std::string text;
  QtMessageHandler previous;
  LogCapture() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log = &text;
    previous = qInstallMessageHandler(collect);
  }
  ~LogCapture() {
    qInstallMessageHandler(previous);
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log = nullptr;
  }
  bool has(const std::string& s) const { return text.find(s) != std::string::npos; }
};

// A per-user root whose commonconfig.ini allows the processor device and stores it as chosen.
class PoclHome : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("POCL_CACHE_DIR", QIV_POCL_CACHE_DIR, 0);
    home.reset(new qivtest::TempHome);
    initProxyCL();
    ASSERT_TRUE(qivtest::writeFile(CCommonConfig::commonConfigPath().toStdString(), "gpu_allow_cpu=true\n"));
    testing::internal::CaptureStdout();
    gpu_helper_base chooser(true);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(chooser.has_gpu()) << out;
  }
  void TearDown() override { home.reset(); }
  std::unique_ptr<qivtest::TempHome> home;
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new PoclHome);

// Reads a whole device buffer.
template <typename T>
std::vector<T> readBuffer(bake::MeshMappingCL& mapping, bake::ComputeBuffer* buffer, size_t count) {
  std::vector<T> out(count);
  auto* cl = dynamic_cast<bake::ComputeBufferCL*>(buffer);
  EXPECT_NE(cl, nullptr);
  if (!cl) return out;
  cl_context ctx = mapping.context();
  cl_device_id dev = mapping.device();
  cl_int status = CL_SUCCESS;
  cl_command_queue q = clCreateCommandQueue(ctx, dev, 0, &status);
  EXPECT_EQ(status, CL_SUCCESS);
  EXPECT_EQ(clEnqueueReadBuffer(q, cl->mem, CL_TRUE, 0, count * sizeof(T), out.data(), 0, nullptr, nullptr),
            CL_SUCCESS);
  clReleaseCommandQueue(q);
  clReleaseContext(ctx);
  return out;
}

// A compressed map of arbitrary texel rays (one per grid texel) with a fixed tangent frame.
std::shared_ptr<bake::CompressedMapUV> rayMap(uint32_t w, uint32_t h, const std::vector<Vector3>& origins,
                                              const std::vector<Vector3>& dirs, Vector3 t = {1, 0, 0},
                                              Vector3 b = {0, 1, 0}, Vector3 n = {0, 0, 1}) {
  bake::MapUV full(w, h);
  full.tangents.assign(size_t(w) * h, t);
  full.bitangents.assign(size_t(w) * h, b);
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    full.positions[i] = origins[i];
    full.directions[i] = dirs[i];
    full.normals[i] = n;
  }
  return std::make_shared<bake::CompressedMapUV>(&full);
}

struct Mapped {
  std::shared_ptr<bake::MeshMappingCL> mapping;
  std::vector<bake::Float4> coords;
  std::vector<uint32_t> tidx;
  int steps = 0;
};

// The mapping's kernels: the ordered walk of the wide tree, and the stackless walk that trees deeper
// than its stack take (forced with a stack limit of 0).
constexpr uint32_t kOrdered = 64, kStackless = 0;

Mapped runMapping(std::shared_ptr<const bake::CompressedMapUV> map, std::shared_ptr<const bake::Mesh> mesh,
                  unsigned leafSize = 4, uint32_t maxStack = kOrdered) {
  Mapped m;
  std::shared_ptr<const bake::BVH> bvh(bake::BVH::createBinary(mesh.get(), leafSize, 8192));
  bake::MeshMappingCL stored;
  m.mapping = std::make_shared<bake::MeshMappingCL>(stored.device(), maxStack);
  EXPECT_TRUE(m.mapping->init(map, mesh, bvh, false));
  bool ok = true;
  bool done = false;
  while (!done) {
    done = m.mapping->runStep(ok);
    ++m.steps;
  }
  EXPECT_TRUE(ok);
  EXPECT_TRUE(m.mapping->finish());
  m.coords = readBuffer<bake::Float4>(*m.mapping, m.mapping->coordsBuffer(), map->size());
  m.tidx = readBuffer<uint32_t>(*m.mapping, m.mapping->tidxBuffer(), map->size());
  return m;
}

// Nearest hit along +d, else along -d when strictly nearer, by Moeller-Trumbore over every triangle.
struct Oracle {
  bool hit = false;
  uint32_t triangle = 0;
  float distance = FLT_MAX;
};
Oracle bruteForce(const bake::Mesh& mesh, const Vector3& o, const Vector3& d) {
  Oracle r;
  bake::IntersectResult f, b;
  if (mesh.intersect(o, d, f)) r = {true, f.triangle, f.distance};
  if (mesh.intersect(o, -d, b) && b.distance < r.distance) r = {true, b.triangle, b.distance};
  return r;
}

Vector3 randomUnit(std::mt19937& rng) {
  std::normal_distribution<float> g;
  Vector3 v(g(rng), g(rng), g(rng));
  return bake::normalize(v);
}

// Smallest barycentric weight (double precision) of the point at distance t along +d or -d on the
// triangle; small values mean the ray passes near an edge.
double edgeMargin(const bake::Mesh& mesh, uint32_t tri, const Vector3& o, const Vector3& d, float t) {
  const bake::Mesh::Triangle& k = mesh.triangles[tri];
  double best = -1e9;
  for (double s : {1.0, -1.0}) {
    double p[3] = {o.x + s * d.x * t, o.y + s * d.y * t, o.z + s * d.z * t};
    double v[3][3];
    for (int c = 0; c < 3; ++c) {
      const Vector3& q = mesh.positions[mesh.corners[k[c]].position];
      v[c][0] = q.x, v[c][1] = q.y, v[c][2] = q.z;
    }
    auto sub = [](const double* a, const double* b, double* r) {
      for (int i = 0; i < 3; ++i) r[i] = a[i] - b[i];
    };
    auto crs = [](const double* a, const double* b, double* r) {
      r[0] = a[1] * b[2] - a[2] * b[1], r[1] = a[2] * b[0] - a[0] * b[2], r[2] = a[0] * b[1] - a[1] * b[0];
    };
    double e1[3], e2[3], n[3], w[3];
    sub(v[1], v[0], e1), sub(v[2], v[0], e2), crs(e1, e2, n);
    const double nn = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    for (int c = 0; c < 3; ++c) {
      double a[3], b[3], x[3];
      sub(v[(c + 2) % 3], v[(c + 1) % 3], a), sub(p, v[(c + 1) % 3], b), crs(a, b, x);
      w[c] = (x[0] * n[0] + x[1] * n[1] + x[2] * n[2]) / nn;
    }
    best = std::max(best, std::min({w[0], w[1], w[2]}));
  }
  return best;
}

// The leaf-order triangle of every corner triple, as the mapping flattens the tree.
std::vector<uint32_t> leafTriangles(const bake::Mesh& mesh, unsigned leafSize) {
  auto bvh = bake::BVH::createBinary(&mesh, leafSize, 8192);
  std::vector<bake::BVHNodeCL> nodes;
  std::vector<Vector3> p, n;
  std::vector<Vector2> uv;
  std::vector<uint32_t> tris;
  EXPECT_TRUE(bake::flattenBvh(&mesh, bvh.get(), nodes, p, n, uv, &tris));
  return tris;
}

}  // namespace

TEST(BakeMappingCL, MatchesBruteForceOverTwoSlices) {
  for (uint32_t maxStack : {kOrdered, kStackless}) {
    SCOPED_TRACE(maxStack == kOrdered ? "ordered walk" : "stackless walk");
    std::mt19937 rng(7);
    auto mesh = std::make_shared<bake::Mesh>(baketest::triangleSoup(rng, 1500, 0.15f));
    const uint32_t w = 200, h = 100;  // 20000 texels: slices at 0 and 16384
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<Vector3> o(size_t(w) * h), d(size_t(w) * h);
    for (size_t i = 0; i < o.size(); ++i) {
      o[i] = Vector3(unit(rng), unit(rng), unit(rng));
      d[i] = randomUnit(rng);
    }
    // A few rays that leave the soup's box in both directions.
    for (size_t i = 0; i < 50; ++i) {
      o[i] = Vector3(5.0f, 5.0f, float(i));
      d[i] = Vector3(0, 0, 1);
    }
    auto map = rayMap(w, h, o, d);
    ASSERT_EQ(map->size(), o.size());
    Mapped m = runMapping(map, mesh, 4, maxStack);
    EXPECT_EQ(m.steps, 2);
    EXPECT_EQ(m.mapping->processed, 32768u);
    const std::vector<uint32_t> tris = leafTriangles(*mesh, 4);
    ASSERT_EQ(tris.size() * 3, m.mapping->positionsBuffer() ? tris.size() * 3 : 0);

    size_t hits = 0, disagreements = 0;
    for (size_t i = 0; i < o.size(); ++i) {
      const Oracle want = bruteForce(*mesh, o[i], d[i]);
      const bool gotHit = m.tidx[i] != bake::kNoHit;
      if (!gotHit) {
        EXPECT_EQ(m.coords[i].x, FLT_MAX);
        EXPECT_EQ(m.coords[i].y, 0.0f);
        EXPECT_EQ(m.coords[i].z, 0.0f);
        EXPECT_EQ(m.coords[i].w, 0.0f);
      } else {
        ASSERT_EQ(m.tidx[i] % 3, 0u);
        ASSERT_LT(m.tidx[i] / 3, tris.size());
        // The weights rebuild a point of the hit triangle at the recorded distance from the origin.
        const bake::Mesh::Triangle& t = mesh->triangles[tris[m.tidx[i] / 3]];
        const Vector3 p = mesh->positions[mesh->corners[t[0]].position] * m.coords[i].y +
                          mesh->positions[mesh->corners[t[1]].position] * m.coords[i].z +
                          mesh->positions[mesh->corners[t[2]].position] * m.coords[i].w;
        EXPECT_GE(m.coords[i].x, 0.0f);
        EXPECT_NEAR(m.coords[i].y + m.coords[i].z + m.coords[i].w, 1.0f, 1e-4f);
        EXPECT_GE(std::min({m.coords[i].y, m.coords[i].z, m.coords[i].w}), -1e-6f);
        EXPECT_NEAR((p - o[i]).length(), m.coords[i].x, 2e-4f * std::max(1.0f, m.coords[i].x));
      }
      const float tol = 2e-4f * std::max(1.0f, want.distance);
      if (gotHit != want.hit || (gotHit && std::fabs(m.coords[i].x - want.distance) > tol)) {
        // Only rays that graze an edge or start on a surface may disagree: the two tests round
        // differently there (the brute force also refuses distances below 1e-6).
        const bool grazing = (want.hit && edgeMargin(*mesh, want.triangle, o[i], d[i], want.distance) < 1e-3) ||
                             (gotHit && m.coords[i].x < 1e-5f) ||
                             (gotHit && edgeMargin(*mesh, tris[m.tidx[i] / 3], o[i], d[i], m.coords[i].x) < 1e-3);
        EXPECT_TRUE(grazing) << "texel " << i << " kernel " << m.coords[i].x << " brute force " << want.distance;
        ++disagreements;
        continue;
      }
      if (!gotHit) continue;
      ++hits;
      // Equal distances may come from two triangles (shared points); otherwise the triangle must match.
      if (tris[m.tidx[i] / 3] != want.triangle) {
        bake::IntersectResult other;
        const bool fwd = mesh->intersect(o[i], d[i], tris[m.tidx[i] / 3], other);
        const bool bwd = !fwd && mesh->intersect(o[i], -d[i], tris[m.tidx[i] / 3], other);
        EXPECT_TRUE(fwd || bwd) << "texel " << i;
        EXPECT_NEAR(other.distance, want.distance, tol) << "texel " << i;
      }
    }
    EXPECT_GT(hits, o.size() / 4);
    EXPECT_LE(disagreements, o.size() / 1000) << "hits " << hits;
  }
}

TEST(BakeMappingCL, NearerPassAndMissRules) {
  // Two facing quads on z = 2 and z = -1; rays from the origin along +z.
  std::vector<Vector3> p = {{-1, -1, 2}, {1, -1, 2}, {1, 1, 2}, {-1, -1, -1}, {1, -1, -1}, {1, 1, -1},
                            {-1, -1, 3}, {1, -1, 3}, {1, 1, 3}, {-1, -1, -3}, {1, -1, -3}, {1, 1, -3}};
  std::vector<Vector3> n(p.size(), Vector3(0, 0, 1));
  std::vector<Vector2> uv(p.size());
  auto mesh = std::make_shared<bake::Mesh>(
      baketest::indexedMesh(p, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, n, uv));
  // Texel 0: forward 2, backward 1 -> backward with 1. Texel 1: forward 2 (from z=0.5: 1.5), backward
  // 1.5 -> forward stays. Texel 2: misses everything. Texel 3: along the plane of the triangles.
  std::vector<Vector3> o = {{0.5f, -0.5f, 0}, {0.5f, -0.5f, 0.5f}, {5, 5, 0}, {-2, -0.9f, 2}};
  std::vector<Vector3> d = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {1, 0, 0}};
  auto map = rayMap(4, 1, o, d);
  // Leaves of one triangle, and one leaf of all four as the root.
  for (uint32_t maxStack : {kOrdered, kStackless})
    for (unsigned leafSize : {1u, 8u}) {
      SCOPED_TRACE((maxStack == kOrdered ? "ordered walk, leaf size " : "stackless walk, leaf size ") +
                   std::to_string(leafSize));
      Mapped m = runMapping(map, mesh, leafSize, maxStack);
      const std::vector<uint32_t> tris = leafTriangles(*mesh, leafSize);
      ASSERT_NE(m.tidx[0], bake::kNoHit);
      EXPECT_FLOAT_EQ(m.coords[0].x, 1.0f);
      EXPECT_EQ(tris[m.tidx[0] / 3], 1u);
      ASSERT_NE(m.tidx[1], bake::kNoHit);
      EXPECT_FLOAT_EQ(m.coords[1].x, 1.5f);
      EXPECT_EQ(tris[m.tidx[1] / 3], 0u);
      EXPECT_EQ(m.tidx[2], bake::kNoHit);
      EXPECT_EQ(m.coords[2].x, FLT_MAX);
      EXPECT_EQ(m.tidx[3], bake::kNoHit);
    }
}

namespace {
// A generated RGBA picture with distinct neighbours, written as PNG.
std::string writeTexture(int w, int h, std::vector<unsigned char>& rgba) {
  rgba.resize(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned char* px = &rgba[(size_t(y) * w + x) * 4];
      px[0] = (unsigned char)(x * 255 / (w - 1));
      px[1] = (unsigned char)(y * 255 / (h - 1));
      px[2] = (unsigned char)((x * 37 + y * 91) % 256);
      px[3] = 255;
    }
  const std::string path = baketest::tempDir() + "/source_" + std::to_string(w) + ".png";
  EXPECT_NE(stbi_write_png(path.c_str(), w, h, 4, rgba.data(), w * 4), 0);
  return path;
}
// Bilinear sample with clamp to edge at normalised (u, v), v = 0 at the picture's bottom row.
Vector3 bilinear(const std::vector<unsigned char>& rgba, int w, int h, float u, float v) {
  auto at = [&](int x, int y, int c) {
    x = std::min(std::max(x, 0), w - 1);
    y = std::min(std::max(y, 0), h - 1);
    const int row = h - 1 - y;  // flipped on load
    return rgba[(size_t(row) * w + x) * 4 + c] / 255.0f;
  };
  const float fx = u * w - 0.5f, fy = v * h - 0.5f;
  const int x0 = int(std::floor(fx)), y0 = int(std::floor(fy));
  const float ax = fx - x0, ay = fy - y0;
  float out[3];
  for (int c = 0; c < 3; ++c)
    out[c] = (1 - ax) * (1 - ay) * at(x0, y0, c) + ax * (1 - ay) * at(x0 + 1, y0, c) +
             (1 - ax) * ay * at(x0, y0 + 1, c) + ax * ay * at(x0 + 1, y0 + 1, c);
  return {out[0], out[1], out[2]};
}
}  // namespace

TEST(BakeSolversCL, NormalsAndColourMatchCpuBlends) {
  std::mt19937 rng(11);
  bake::Mesh soup = baketest::triangleSoup(rng, 800, 0.2f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  soup.normals.resize(soup.positions.size());
  soup.texcoords.resize(soup.positions.size());
  for (size_t i = 0; i < soup.positions.size(); ++i) {
    soup.normals[i] = randomUnit(rng);
    soup.texcoords[i] = Vector2(unit(rng) * 1.2f - 0.1f, unit(rng) * 1.2f - 0.1f);  // some beyond the edges
  }
  for (size_t c = 0; c < soup.corners.size(); ++c) soup.corners[c] = {uint32_t(c), uint32_t(c), uint32_t(c)};
  auto mesh = std::make_shared<bake::Mesh>(soup);
  const uint32_t w = 64, h = 64;
  std::vector<Vector3> o(size_t(w) * h), d(size_t(w) * h);
  for (size_t i = 0; i < o.size(); ++i) {
    o[i] = Vector3(unit(rng), unit(rng), unit(rng));
    d[i] = randomUnit(rng);
  }
  auto map = rayMap(w, h, o, d);
  Mapped m = runMapping(map, mesh);
  const std::vector<uint32_t> tris = leafTriangles(*mesh, 4);

  auto normals = std::make_unique<bake::NormalsSolverCL>(false);
  ASSERT_TRUE(normals->init(map, m.mapping));
  std::vector<unsigned char> rgba;
  const int tw = 37, th = 23;
  auto file = std::make_shared<QFile>(QString::fromStdString(writeTexture(tw, th, rgba)));
  auto texture = std::make_unique<bake::TextureSolverCL>(file);
  ASSERT_TRUE(texture->init(map, m.mapping));
  bool ok = true;
  while (!normals->runStep(ok)) {
  }
  while (!texture->runStep(ok)) {
  }
  ASSERT_TRUE(ok);
  std::unique_ptr<Vector3[]> n(normals->getResults());
  std::unique_ptr<Vector3[]> c(texture->getResults());
  ASSERT_TRUE(n && c);
  size_t checked = 0;
  for (size_t i = 0; i < map->size(); ++i) {
    if (m.tidx[i] == bake::kNoHit) {
      EXPECT_EQ(n[i], Vector3());
      EXPECT_EQ(c[i], Vector3());
      continue;
    }
    const bake::Mesh::Triangle& t = mesh->triangles[tris[m.tidx[i] / 3]];
    const float* wgt = &m.coords[i].y;
    Vector3 blend;
    Vector2 uv;
    for (int k = 0; k < 3; ++k) {
      blend += mesh->normals[mesh->corners[t[k]].normal] * wgt[k];
      uv = uv + mesh->texcoords[mesh->corners[t[k]].texcoord] * wgt[k];
    }
    const Vector3 want = bake::normalize(blend);
    if (!(blend.length() > 1e-3f)) continue;
    ++checked;
    EXPECT_NEAR(n[i].x, want.x, 1e-4f);
    EXPECT_NEAR(n[i].y, want.y, 1e-4f);
    EXPECT_NEAR(n[i].z, want.z, 1e-4f);
    const Vector3 col = bilinear(rgba, tw, th, uv.x, uv.y);
    // Linear filtering of 8-bit texels: the runtime's weights carry a few bits less than ours.
    EXPECT_NEAR(c[i].x, col.x, 6e-3f) << i;
    EXPECT_NEAR(c[i].y, col.y, 6e-3f) << i;
    EXPECT_NEAR(c[i].z, col.z, 6e-3f) << i;
  }
  EXPECT_GT(checked, map->size() / 4);
}

TEST(BakeSolversCL, TangentFramesRightAndLeftHanded) {
  // One quad in z = 0 under texels looking down; the corner normals are a fixed tilted unit vector.
  const Vector3 tilt = bake::normalize(Vector3(0.3f, -0.5f, 0.8f));
  std::vector<Vector3> p = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
  auto mesh = std::make_shared<bake::Mesh>(
      baketest::indexedMesh(p, {0, 1, 2, 3, 4, 5}, std::vector<Vector3>(6, tilt), std::vector<Vector2>(6)));
  const Vector3 T = bake::normalize(Vector3(1, 1, 0)), N(0, 0, 1), B = bake::cross(N, T);
  struct Case {
    Vector3 b;
    float second;
  } cases[] = {{B, dot(tilt, B)}, {-B, dot(tilt, -B)}};
  for (const Case& k : cases) {
    std::vector<Vector3> o = {{0.2f, 0.1f, 1}, {50, 50, 1}}, d = {{0, 0, -1}, {0, 0, -1}};
    auto map = rayMap(2, 1, o, d, T, k.b, N);
    Mapped m = runMapping(map, mesh);
    bake::NormalsSolverCL solver(true);
    ASSERT_TRUE(solver.init(map, m.mapping));
    bool ok = true;
    EXPECT_TRUE(solver.runStep(ok));
    ASSERT_TRUE(ok);
    std::unique_ptr<Vector3[]> r(solver.getResults());
    ASSERT_TRUE(r);
    EXPECT_NEAR(r[0].x, dot(tilt, T), 1e-5f);
    EXPECT_NEAR(r[0].y, k.second, 1e-5f);
    EXPECT_NEAR(r[0].z, dot(tilt, N), 1e-5f);
    EXPECT_EQ(r[1], Vector3());  // a miss stays zero after the conversion
  }
}

TEST(BakeMappingCL, FailuresAreLoggedWithTheirCodes) {
  std::mt19937 rng(3);
  auto mesh = std::make_shared<bake::Mesh>(baketest::triangleSoup(rng, 10, 0.2f));
  std::shared_ptr<const bake::BVH> bvh(bake::BVH::createBinary(mesh.get(), 4, 8192));
  {
    // A map without kept texels: no buffer of zero bytes.
    LogCapture log;
    bake::MapUV full(4, 4);
    full.tangents.assign(16, Vector3());
    full.bitangents.assign(16, Vector3());
    auto empty = std::make_shared<bake::CompressedMapUV>(&full);
    bake::MeshMappingCL mapping;
    EXPECT_FALSE(mapping.init(empty, mesh, bvh, false));
    EXPECT_TRUE(log.has("Fail to create buffer  " + std::to_string(CL_INVALID_BUFFER_SIZE))) << log.text;
  }
  {
    // No device stored: the context cannot be made.
    LogCapture log;
    bake::MeshMappingCL mapping(static_cast<cl_device_id>(nullptr));
    auto map = rayMap(1, 1, {{0, 0, 0}}, {{0, 0, 1}});
    EXPECT_FALSE(mapping.init(map, mesh, bvh, false));
    EXPECT_TRUE(log.has(" cl::Context error code: ")) << log.text;
  }
  {
    // A program that does not build: the code, then the device's build log.
    bake::MeshMappingCL mapping;
    auto map = rayMap(1, 1, {{0, 0, 0}}, {{0, 0, 1}});
    ASSERT_TRUE(mapping.init(map, mesh, bvh, false));
    cl_context ctx = mapping.context();
    LogCapture log;
    const char* bad[] = {"kernel void broken(global float* x) { x[0] = undeclared_name; }"};
    EXPECT_EQ(bake::buildProgramCL(ctx, mapping.device(), bad, 1, "Error building meshmaping kernel: "), nullptr);
    clReleaseContext(ctx);
    const auto code = log.text.find("Error building program  " + std::to_string(CL_BUILD_PROGRAM_FAILURE));
    const auto buildLog = log.text.find("Error building meshmaping kernel:  \"");
    EXPECT_NE(code, std::string::npos) << log.text;
    EXPECT_NE(buildLog, std::string::npos) << log.text;
    EXPECT_LT(code, buildLog);
    EXPECT_NE(log.text.find("undeclared_name"), std::string::npos) << log.text;
  }
  {
    // A buffer above the device's largest allocation is refused before the runtime is asked.
    bake::MeshMappingCL mapping;
    auto map = rayMap(1, 1, {{0, 0, 0}}, {{0, 0, 1}});
    ASSERT_TRUE(mapping.init(map, mesh, bvh, false));
    cl_context ctx = mapping.context();
    cl_ulong maxAlloc = 0;
    ASSERT_EQ(clGetDeviceInfo(mapping.device(), CL_DEVICE_MAX_MEM_ALLOC_SIZE, sizeof(maxAlloc), &maxAlloc, nullptr),
              CL_SUCCESS);
    cl_int status = CL_SUCCESS;
    cl_command_queue q = clCreateCommandQueue(ctx, mapping.device(), 0, &status);
    ASSERT_EQ(status, CL_SUCCESS);
    LogCapture log;
    std::unique_ptr<bake::ComputeBufferCL> big(bake::createBufferCL(
        ctx, q, CL_MEM_READ_WRITE, size_t(maxAlloc / sizeof(bake::Float4)) + 1, static_cast<const bake::Float4*>(nullptr)));
    EXPECT_EQ(big, nullptr);
    EXPECT_TRUE(log.has("Fail to create buffer  " + std::to_string(CL_INVALID_BUFFER_SIZE))) << log.text;
    std::unique_ptr<bake::ComputeBufferCL> fits(
        bake::createBufferCL(ctx, q, CL_MEM_READ_WRITE, 16, static_cast<const bake::Float4*>(nullptr)));
    EXPECT_NE(fits, nullptr);
    fits.reset();
    clReleaseCommandQueue(q);
    clReleaseContext(ctx);
  }
  {
    // A source texture that is missing or not an image.
    bake::MeshMappingCL* raw = new bake::MeshMappingCL;
    std::shared_ptr<bake::MeshMapping> mapping(raw);
    auto map = rayMap(1, 1, {{0, 0, 0}}, {{0, 0, 1}});
    ASSERT_TRUE(mapping->init(map, mesh, bvh, false));
    LogCapture log;
    bake::TextureSolverCL missing(std::make_shared<QFile>(QString::fromStdString(baketest::tempDir() + "/none.png")));
    EXPECT_FALSE(missing.init(map, mapping));
    EXPECT_TRUE(log.has("Fail to load source texture:  \"file not found or inaccessible\"")) << log.text;
    const std::string junk = baketest::writeText("junk.png", "not a picture");
    bake::TextureSolverCL broken(std::make_shared<QFile>(QString::fromStdString(junk)));
    EXPECT_FALSE(broken.init(map, mapping));
    EXPECT_TRUE(log.has("Fail to load source texture: ")) << log.text;
  }
}
