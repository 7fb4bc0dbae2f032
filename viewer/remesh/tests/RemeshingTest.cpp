/*
 * Exercises mesh decimation, its cleanup steps and UV unwrapping through Google Test, mostly on
 * generated meshes written to temporary OBJ files. A model carrying such a path goes through
 * Decimate, and the resulting mesh feeds UnwrapUV, which fills an output mesh and a temporary OBJ
 * file that is then parsed line by line and read back with Assimp. The cleanup steps and the atlas
 * writer are also called directly on small hand-made inputs. Two kinds of state matter: Simplify's
 * global containers, which must be empty after a decimation, and the cancel request, which sticks
 * to a Remeshing object and makes its later calls fail.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryFile>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <clocale>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <tuple>

#include "DecimationTestMeshes.h"
#include "remesh/DecimateCleanup.h"
#include "remesh/Remeshing.h"
#include "scene/Model.h"

namespace {

// Nothing is loaded here: the model carries just its file location, so Decimate has to get the
// geometry from that path.
std::unique_ptr<CModel> modelOf(const std::string& path) {
  auto model = std::make_unique<CModel>("source");
  model->setLocation(std::make_shared<QFile>(QString::fromStdString(path)));
  return model;
}

float len(const glm::vec3& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

Simplify::Vertex vertexAt(double x, double y, double z) {
  Simplify::Vertex v;
  v.position = {x, y, z};
  return v;
}

Simplify::Triangle tri(int a, int b, int c) {
  Simplify::Triangle t;
  t.indices[0] = a, t.indices[1] = b, t.indices[2] = c;
  return t;
}

// The decimated sphere, shared by the unwrapping tests.
const CMeshData& decimatedSphere() {
  // The static initializer runs once, on the first call, so the unwrapping tests pay for one
  // decimation between them. They get a const reference and must copy the mesh before changing it.
  static CMeshData mesh = [] {
    std::string path = dectest::writeFile("unwrap_source.obj", dectest::objText(dectest::uvSphere(40, 80, 0.05), false));
    Remeshing r;
    return r.Decimate(modelOf(path).get());
  }();
  return mesh;
}

}  // namespace

TEST(Decimate, SphereToFivePercentWithWeldedSeamsAndUnitNormals) {
  dectest::ObjMesh sphere = dectest::uvSphere(60, 120, 0.05);
  std::string path = dectest::writeFile("decimate.obj", dectest::objText(sphere, false));
  Remeshing r;
  CMeshData m = r.Decimate(modelOf(path).get());
  ASSERT_TRUE(m.isValid());
  EXPECT_EQ(m.primitive, int(Graphics::Triangles));
  // Decimate is given no ratio, so 5 percent is its own setting; the cast rounds the target down.
  // The result must lie above half the target, which catches a mesh collapsed much too far, and at
  // or below the target itself.
  const size_t target = size_t(double(sphere.triangleCount()) * 0.05);
  EXPECT_LE(m.indexCount / 3, target);
  EXPECT_GT(m.indexCount / 3, target / 2);
  EXPECT_EQ(m.indexCount, m.indices.size());
  EXPECT_TRUE(m.texCoords.empty());
  // The set drops repeated positions, so its size equals the vertex count only when no two
  // vertices share one.
  std::set<std::tuple<float, float, float>> distinct;
  for (size_t i = 0; i < m.vertexCount; ++i) {
    distinct.insert({m.positions[i].x, m.positions[i].y, m.positions[i].z});
    EXPECT_NEAR(len(m.normals[i]), 1.0f, 1e-5) << i;
    // Smooth normals of a sphere point outwards.
    EXPECT_GT(m.normals[i].x * m.positions[i].x + m.normals[i].y * m.positions[i].y + m.normals[i].z * m.positions[i].z, 0.5f);
  }
  EXPECT_EQ(distinct.size(), m.vertexCount) << "equal positions are welded";
  for (size_t i = 0; i < m.indices.size(); i += 3) {
    glm::vec3 a = m.positions[m.indices[i]], b = m.positions[m.indices[i + 1]], c = m.positions[m.indices[i + 2]];
    glm::vec3 e1 = b - a, e2 = c - a;
    // Cross product of two edges, whose length is twice the triangle's area; a zero length would
    // mean a degenerate triangle survived the cleanup.
    glm::vec3 n(e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z, e1.x * e2.y - e1.y * e2.x);
    EXPECT_GT(len(n), 0.0f);
  }
  // Simplify works in namespace-level containers, so Decimate has to empty them or its mesh data
  // would outlive the call.
  EXPECT_TRUE(Simplify::vertices.empty());
  EXPECT_TRUE(Simplify::triangles.empty());
  EXPECT_TRUE(Simplify::refs.empty());
}

TEST(Decimate, UnreadableModelsGiveAnEmptyMesh) {
  Remeshing r;
  // Three ways to get no triangles: no file at all, a face naming vertices 2 and 3 when one vertex
  // exists, and a vertex without faces. Each must still return a mesh marked as triangles.
  for (const std::string& path : {dectest::tempDir() + "/missing.obj", dectest::writeFile("bad.obj", "v 0 0 0\nf 1 2 3\n"),
                                  dectest::writeFile("nofaces.obj", "v 0 0 0\n")}) {
    CMeshData m = r.Decimate(modelOf(path).get());
    EXPECT_EQ(m.vertexCount, 0u) << path;
    EXPECT_EQ(m.indexCount, 0u) << path;
    EXPECT_EQ(m.primitive, int(Graphics::Triangles));
  }
  CMeshData none = r.Decimate(nullptr);
  EXPECT_EQ(none.vertexCount, 0u);
  // The request is made before the call and must not be reset on entry, so even a valid grid comes
  // back empty.
  r.cancel();
  std::string path = dectest::writeFile("cancel.obj", dectest::objText(dectest::flatGrid(10), false));
  EXPECT_EQ(r.Decimate(modelOf(path).get()).indexCount, 0u);
  EXPECT_TRUE(Simplify::vertices.empty());
}

TEST(DecimateCleanup, ZeroAreaTrianglesGoInOrder) {
  std::vector<Simplify::Vertex> v = {vertexAt(0, 0, 0), vertexAt(1, 0, 0), vertexAt(0, 1, 0), vertexAt(2, 0, 0),
                                     vertexAt(1e-30, 0, 0)};
  // Vertices 0, 1, 3 and 4 lie on the x axis, so (0, 1, 3) and (0, 4, 1) have no area, and (1, 1,
  // 2) repeats a corner. That leaves (0, 1, 2) and (2, 1, 0), in their original order.
  std::vector<Simplify::Triangle> t = {tri(0, 1, 3), tri(0, 1, 2), tri(1, 1, 2), tri(0, 4, 1), tri(2, 1, 0)};
  EXPECT_EQ(decimation::removeZeroAreaTriangles(t, v), 3u);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].indices[2], 2);
  EXPECT_EQ(t[1].indices[0], 2);
}

TEST(DecimateCleanup, WeldingMatchesAQuadraticOracle) {
  std::mt19937 rng(17);
  for (int round = 0; round < 30; ++round) {
    std::vector<Simplify::Vertex> v;
    for (int i = 0; i < 60; ++i) {
      // Sixty vertices are drawn from twelve lattice points, so duplicates are certain. For
      // example, k = 7 gives x = 1, y = 0, z = 1.
      int k = int(rng() % 12);
      double x = k % 3, y = k / 3 % 2, z = k / 6;
      // The offset is lost in float at x = 1 or 2. At x = 0 it remains as a distinct tiny float,
      // so such a vertex counts as a separate position.
      if (rng() % 4 == 0) x += 1e-12;  // rounds to the same float
      // Negative zero compares equal to zero although its bits differ, so welding must merge the
      // two.
      if (rng() % 5 == 0 && x == 0) x = -0.0;
      // NaN equals nothing, itself included, so the oracle keeps this vertex as one of its own.
      if (round % 7 == 0 && i == 5) x = NAN;
      v.push_back(vertexAt(x, y, z));
    }
    std::vector<Simplify::Triangle> t;
    for (int i = 0; i < 40; ++i) t.push_back(tri(int(rng() % 60), int(rng() % 60), int(rng() % 60)));
    // Oracle: the first vertex with the same float position, by linear search.
    std::vector<glm::vec3> corners;
    // Corner positions are recorded in triangle order before welding. The counter c below walks
    // the welded triangles in the same order, which requires welding to keep every triangle, even
    // one whose corners have merged.
    for (const auto& tr : t)
      for (int idx : tr.indices) corners.push_back(glm::vec3(float(v[size_t(idx)].position.x), float(v[size_t(idx)].position.y),
                                                             float(v[size_t(idx)].position.z)));
    size_t expectedKept = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      bool dup = false;
      for (size_t j = 0; j < i && !dup; ++j)
        dup = float(v[i].position.x) == float(v[j].position.x) && float(v[i].position.y) == float(v[j].position.y) &&
              float(v[i].position.z) == float(v[j].position.z);
      if (!dup) ++expectedKept;
    }
    // Welding edits both vectors in place, so it gets copies and the originals stay available for
    // comparison.
    std::vector<Simplify::Vertex> w = v;
    std::vector<Simplify::Triangle> u = t;
    size_t removed = decimation::weldEqualPositions(w, u);
    EXPECT_EQ(w.size(), expectedKept);
    EXPECT_EQ(removed, v.size() - expectedKept);
    for (size_t i = 0; i < w.size(); ++i)
      for (size_t j = 0; j < i; ++j)
        EXPECT_FALSE(float(w[i].position.x) == float(w[j].position.x) && float(w[i].position.y) == float(w[j].position.y) &&
                     float(w[i].position.z) == float(w[j].position.z));
    size_t c = 0;
    for (const auto& tr : u)
      for (int idx : tr.indices) {
        ASSERT_LT(size_t(idx), w.size());
        glm::vec3 p(float(w[size_t(idx)].position.x), float(w[size_t(idx)].position.y), float(w[size_t(idx)].position.z));
        // A NaN corner would fail the equality test even when it is right, so it is skipped, but c
        // still advances to stay aligned.
        if (!std::isnan(p.x)) {
          EXPECT_TRUE(p == corners[c]);
        }
        ++c;
      }
  }
}

TEST(DecimateCleanup, NormalsNeverNaN) {
  // Two triangles on the same vertices with opposite windings cancel; vertex 3 is unused.
  std::vector<Simplify::Vertex> v = {vertexAt(0, 0, 0), vertexAt(1, 0, 0), vertexAt(0, 1, 0), vertexAt(5, 5, 5)};
  std::vector<Simplify::Triangle> t = {tri(0, 1, 2), tri(0, 2, 1)};
  CMeshData m = decimation::toMeshData(v, t);
  ASSERT_EQ(m.normals.size(), 4u);
  // The face normals +z and -z sum to zero at these vertices, and normalizing that would divide by
  // zero. The expected fallback is +z, as for the unused vertex 3.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m.normals[size_t(i)], glm::vec3(0, 0, 1)) << i;
  EXPECT_EQ(m.normals[3], glm::vec3(0, 0, 1));
  EXPECT_TRUE(m.isValid());
}

TEST(Unwrap, AtlasMeshAndItsObjFile) {
  const CMeshData& low = decimatedSphere();
  ASSERT_GT(low.indexCount, 0u);
  Remeshing r;
  CMeshData out;
  // QTemporaryFile by default deletes its file when destroyed, so this pointer must stay alive
  // until both reads below are done.
  std::shared_ptr<QTemporaryFile> file;
  ASSERT_TRUE(r.UnwrapUV(low, Remeshing::Options(), out, file));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->fileName().contains("/remeshed_"));
  EXPECT_TRUE(file->fileName().endsWith(".obj"));
  ASSERT_TRUE(out.isValid());
  // Unwrapping may duplicate vertices but must neither add nor drop triangles.
  EXPECT_EQ(out.indexCount, low.indexCount);
  EXPECT_GE(out.vertexCount, low.vertexCount);  // split along the seams
  EXPECT_EQ(out.texCoords.size(), out.vertexCount);
  std::set<std::tuple<float, float, float>> sourcePositions;
  for (const glm::vec3& p : low.positions) sourcePositions.insert({p.x, p.y, p.z});
  for (size_t i = 0; i < out.vertexCount; ++i) {
    EXPECT_GE(out.texCoords[i].x, 0.0f);
    EXPECT_LE(out.texCoords[i].x, 1.0f);
    EXPECT_GE(out.texCoords[i].y, 0.0f);
    EXPECT_LE(out.texCoords[i].y, 1.0f);
    EXPECT_EQ(out.texCoords[i].z, 0.0f);
    // The lookup is exact, so output positions must be copied from the input bit for bit, not
    // recomputed.
    EXPECT_TRUE(sourcePositions.count({out.positions[i].x, out.positions[i].y, out.positions[i].z}));
  }

  // Line order: every v/vn/vt line, then "o name", "s off", then the faces.
  std::ifstream f(file->fileName().toStdString());
  std::string line;
  std::vector<std::string> kinds;
  size_t v = 0, vn = 0, vt = 0, faces = 0;
  std::string firstFace;
  while (std::getline(f, line)) {
    std::string k = line.substr(0, line.find(' '));
    if (k == "v") ++v;
    if (k == "vn") ++vn;
    if (k == "vt") ++vt;
    if (k == "f" && faces++ == 0) firstFace = line;
    // Runs of the same keyword collapse into one entry, so the whole face block at the end counts
    // once and the last three entries can be checked as o, s, f.
    if (kinds.empty() || kinds.back() != k) kinds.push_back(k);
  }
  EXPECT_EQ(v, out.vertexCount);
  EXPECT_EQ(vn, out.vertexCount);
  EXPECT_EQ(vt, out.vertexCount);
  EXPECT_EQ(faces, out.indexCount / 3);
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds[kinds.size() - 3], "o");
  EXPECT_EQ(kinds[kinds.size() - 2], "s");
  EXPECT_EQ(kinds.back(), "f");
  int a, b, c;
  // Position, texture and normal share one number because each output vertex writes one line of
  // each kind. OBJ counts from 1, so index 0 is written as 1/1/1.
  ASSERT_EQ(std::sscanf(firstFace.c_str(), "f %d/%d/%d", &a, &b, &c), 3);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b, c);
  EXPECT_EQ(a, int(out.indices[0]) + 1);

  // Assimp reads the file back with the same vertex and face counts.
  Assimp::Importer importer;
  // Without joining, Assimp gives each face corner its own vertex, and the count would match the
  // indices instead of the vertices.
  const aiScene* scene = importer.ReadFile(file->fileName().toStdString(), aiProcess_JoinIdenticalVertices);
  ASSERT_TRUE(scene) << importer.GetErrorString();
  ASSERT_EQ(scene->mNumMeshes, 1u);
  EXPECT_EQ(scene->mMeshes[0]->mNumFaces, out.indexCount / 3);
  EXPECT_EQ(scene->mMeshes[0]->mNumVertices, out.vertexCount);
}

TEST(Unwrap, CancelAndBadMeshesLeaveTheOutputAlone) {
  const CMeshData& low = decimatedSphere();
  CMeshData out;
  // A marker value: any write to the output by a failing call would show.
  out.vertexCount = 42;
  std::shared_ptr<QTemporaryFile> file;
  Remeshing r;
  r.cancel();
  EXPECT_FALSE(r.UnwrapUV(low, Remeshing::Options(), out, file));
  EXPECT_EQ(out.vertexCount, 42u);
  EXPECT_FALSE(file);
  // The cancelled object would refuse every mesh, so a new one is needed for the failures below to
  // come from the meshes themselves.
  Remeshing fresh;
  CMeshData noNormals = low;
  noNormals.normals.clear();
  EXPECT_FALSE(fresh.UnwrapUV(noNormals, Remeshing::Options(), out, file));
  CMeshData badIndex = low;
  // Points past the last vertex, so the mesh must be refused before the index is used.
  badIndex.indices[4] = uint32_t(low.vertexCount + 3);
  EXPECT_FALSE(fresh.UnwrapUV(badIndex, Remeshing::Options(), out, file));
  EXPECT_FALSE(fresh.UnwrapUV(CMeshData(), Remeshing::Options(), out, file));
  EXPECT_EQ(out.vertexCount, 42u);

  std::atomic<bool> flag{false};
  // The last argument is an optional pointer to the cancel flag: null or a false flag lets the
  // work continue, a true one stops it.
  EXPECT_TRUE(unwrapProgressCallback(atlasgen::ProgressCategory::PackCharts, 50, nullptr));
  EXPECT_TRUE(unwrapProgressCallback(atlasgen::ProgressCategory::PackCharts, 50, &flag));
  flag = true;
  EXPECT_FALSE(unwrapProgressCallback(atlasgen::ProgressCategory::PackCharts, 50, &flag));
}

TEST(Unwrap, AtlasNumbersIgnoreTheProcessLocale) {
  // A hand-made atlas of one triangle: numbers with fractions are written with a decimal point.
  atlasgen::AtlasVertex verts[3] = {{0, 0, {0.5f, 1.0f}, 0}, {0, 0, {3.0f, 1.0f}, 1}, {0, 0, {0.5f, 3.0f}, 2}};
  uint32_t idx[3] = {0, 1, 2};
  atlasgen::AtlasMesh mesh{nullptr, 0, idx, 3, verts, 3};
  atlasgen::Atlas atlas{};
  // Atlas coordinates are divided by these sizes: (0.5, 1) becomes 0.125 0.25 and (3, 1) becomes
  // 0.75 0.25.
  atlas.width = 4;
  atlas.height = 4;
  atlas.meshCount = 1;
  atlas.meshes = &mesh;
  CMeshData src;
  src.vertexCount = 3;
  src.positions = {{0.25f, 0, 0}, {1.5f, 0, 0}, {0, -2.75f, 0}};
  src.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  src.indexCount = 3;
  src.indices = {0, 1, 2};
  // Copied into a string because a later setlocale call may overwrite the returned buffer.
  std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  ASSERT_TRUE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) << "de_DE.UTF-8 is not installed (scripts/install-deps makes it)";
  std::string path = dectest::tempDir() + "/atlas_locale.obj";
  bool ok = writeAtlas(&atlas, src, path.c_str());
  // Restored before the assertion, which returns on failure and would leave the comma locale set
  // for later tests.
  std::setlocale(LC_NUMERIC, saved.c_str());
  ASSERT_TRUE(ok);
  std::ifstream f(path);
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_EQ(text.str(),
            "v 0.25 0 0\nvn 0 0 1\nvt 0.125 0.25\n"
            "v 1.5 0 0\nvn 0 0 1\nvt 0.75 0.25\n"
            "v 0 -2.75 0\nvn 0 0 1\nvt 0.125 0.75\n"
            "o name\ns off\nf 1/1/1 2/2/2 3/3/3\n");
  EXPECT_FALSE(writeAtlas(&atlas, src, "/nonexistent-dir/a.obj"));
  // The atlas points at this array, so the change reaches writeAtlas, which must refuse index 7
  // when the source has three vertices.
  verts[2].sourceVertex = 7;  // names no input vertex
  EXPECT_FALSE(writeAtlas(&atlas, src, path.c_str()));
}
