// Meshes made for the atlas tests and benchmarks, and functions that run the generator on them.
#pragma once

#include "atlasgen.h"

#include <cstdint>
#include <string>
#include <vector>

namespace atlastest {

struct TestMesh {
  std::vector<float> positions;  // three per vertex
  std::vector<float> normals;    // three per vertex or empty
  std::vector<float> uvs;        // two per vertex or empty
  std::vector<uint32_t> indices;

  uint32_t vertexCount() const { return uint32_t(positions.size() / 3); }
  uint32_t faceCount() const { return uint32_t(indices.size() / 3); }
  uint32_t addVertex(float x, float y, float z);
  void addFace(uint32_t a, uint32_t b, uint32_t c) { indices.insert(indices.end(), {a, b, c}); }
  // Declaration over this mesh's arrays (32-bit indices).
  atlasgen::MeshDecl decl() const;
};

// Flat n x m grid of quads (two triangles each) in the z = 0 plane, side `size`.
TestMesh makeGrid(int nx, int ny, float size);
// Open tube around the z axis; with caps, closed by two fans.
TestMesh makeCylinder(int segments, int rings, float radius, float height, bool caps);
// Cube with `subdivisions` quads per edge; with splitSeams every face has its own vertices (as meshes
// with per-face normals are stored), else corners are shared.
TestMesh makeCube(float size, int subdivisions, bool splitSeams);
// Sphere from a subdivided cube projected onto the sphere: 12 n^2 triangles. bump > 0 adds a smooth
// bumpy relief and a little per-vertex noise, like a scan.
TestMesh makeCubeSphere(int n, float radius, float bump);
// Grid whose every other quad is wound the other way.
TestMesh makeMixedWinding(int nx, int ny, float size);
// Turned part (revolved profile with steps, chamfers and a bore), hard edges split like a CAD export.
// About 4 * segments * profileSubdivisions * 14 triangles.
TestMesh makeTurnedPart(int segments, int profileSubdivisions, float scale);
// Mechanical part of about `targetFaces` faces (turned part tessellation chosen to match).
TestMesh makeMechanicalPart(uint32_t targetFaces, float scale);
// Bumpy sphere of about `targetFaces` faces.
TestMesh makeBumpySphere(uint32_t targetFaces, float radius);
TestMesh scaled(const TestMesh& mesh, float s);
// Smooth per-vertex normals from the faces (unweighted mean of unit face normals).
void computeNormals(TestMesh& mesh);

struct OutputChart {
  int32_t atlasIndex;
  uint32_t type;
  std::vector<uint32_t> faces;
};

struct AtlasOutput {
  uint32_t width = 0, height = 0, atlasCount = 0, chartCount = 0, meshCount = 0;
  float texelsPerUnit = 0.0f;
  std::vector<float> utilization;
  std::vector<atlasgen::AtlasVertex> vertices;  // first mesh
  std::vector<uint32_t> indices;
  std::vector<OutputChart> charts;
  bool operator==(const AtlasOutput& o) const;
};

AtlasOutput captureOutput(const atlasgen::Atlas* atlas, uint32_t meshIndex = 0);

// Remeshing's options: padding 8, bilinear margin, resolution grown from the estimate; three growth
// iterations.
atlasgen::ChartOptions viewerChartOptions();
atlasgen::PackOptions viewerPackOptions();

// One mesh through Generate at the viewer's options with the given weld epsilon: the output and
// everything the atlas printed (QuietRun.cpp, for the tests only).
struct Outcome {
  AtlasOutput out;
  std::string printed;
};
Outcome generateQuietly(const TestMesh& mesh, float epsilon);

// Runs Generate on a fresh atlas whose pool is sized for `hardwareThreads` (0 = platform).
AtlasOutput generate(const TestMesh& mesh, const atlasgen::ChartOptions& chartOptions,
                     const atlasgen::PackOptions& packOptions, uint32_t hardwareThreads = 0);

// Checks of an output against its input; each returns an empty string when the check holds.
std::string checkFacesAndVertices(const TestMesh& mesh, const AtlasOutput& out);
std::string checkUvsInsidePage(const AtlasOutput& out);
std::string checkNoFlippedCharts(const AtlasOutput& out);

// Orientation of every output triangle against the majority of its chart, from the float UVs in
// double precision: no tolerance, a triangle of exactly zero area has no orientation.
struct FlipCount {
  uint32_t flipped = 0;
  uint32_t zeroArea = 0;
  uint32_t flippedByType[4] = {0, 0, 0, 0};  // by atlasgen::ChartType
  double largestFlippedArea = 0.0;           // texels
};
FlipCount countFlippedTriangles(const AtlasOutput& out);
// Texels of all pages whose centre lies inside some charted triangle (edges included), over the
// pages' area; rasterised here, independently of the generator's masks.
double coveredTexelShare(const AtlasOutput& out);

// Reads an OFF file (polygons are fanned into triangles); false when it is not one.
bool readOff(const std::string& path, TestMesh& mesh);
// Real meshes: the data of Debian's libcgal-demo package (installed by scripts/install-deps).
// Extracts the named meshes ("bunny00", "camel", ...) of its data archive into `folder` and returns
// an empty string, or what went wrong.
std::string extractCgalDemoMeshes(const std::vector<std::string>& names, const std::string& folder);
// A fresh private folder under the temporary folder, removed with its contents by the destructor.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// Collects everything printed through the print hook while alive.
class PrintCapture {
 public:
  explicit PrintCapture(bool verbose);
  ~PrintCapture();
  std::string text() const;
  static int print(const char* format, ...);
};

}  // namespace atlastest
