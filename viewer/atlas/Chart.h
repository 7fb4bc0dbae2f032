// A chart: its own chart mesh (group vertices with their UVs) and unified mesh (one vertex per colocal
// ring, repaired to one boundary) that flattening and packing work on.
#pragma once

#include "Mesh.h"

namespace atlasgen {
namespace internal {

struct FlatteningQuality {
  bool crossesBoundary = false;
  // UVs that are not finite (the chart is then replaced like a folded one).
  bool hasNonFiniteUvs = false;
  u32 faceCount = 0;
  u32 flippedFaceCount = 0;
  u32 zeroAreaFaceCount = 0;
  float totalParametricArea = 0.0f;
  float totalGeometricArea = 0.0f;
  float stretchMetric = 0.0f;
  float maxStretchMetric = 0.0f;
  float conformalMetric = 0.0f;
  float authalicMetric = 0.0f;
};

// Per-thread lists reused from chart to chart.
struct ChartBuildScratch {
  Array<u32> sourceVertexToChartVertex;
  Array<u32> sourceVertexToUnifiedVertex;
  Array<u32> boundaryLoops;
  // Group vertices that keep a unified vertex of their own in the chart being built.
  BitArray ownUnifiedVertex;
  Array<u32> ownUnifiedVertexList;
};

class Chart {
 public:
  // A chart of segmentation: `faces` are faces of the group mesh.
  Chart(ChartBuildScratch& scratch, const Basis& basis, const u32* faces, u32 faceCount, const Mesh* groupMesh);
  // A piece of a piecewise-flattened chart: `pieceFaces` index the parent's faces (and the faces of
  // `flattenerMesh`), `pieceUvs` are per vertex of `flattenerMesh`.
  Chart(ChartBuildScratch& scratch, const Chart* parent, const Mesh* flattenerMesh, const u32* pieceFaces,
        u32 pieceFaceCount, const Vector2* pieceUvs, const Mesh* sourceMesh);
  ~Chart();
  Chart(const Chart&) = delete;
  Chart& operator=(const Chart&) = delete;

  Basis basis;
  Mesh* chartMesh = nullptr;
  Mesh* unifiedMesh = nullptr;
  Mesh* unmodifiedUnifiedMesh = nullptr;
  ChartType type = ChartType::LSCM;
  u32 initialFaceCount = 0;
  u32 closedHoleCount = 0;
  u32 fixedTJunctionCount = 0;
  Array<u32> faces;
  Array<u32> chartToOriginalMap;
  Array<u32> chartToUnifiedMap;
  FlatteningQuality quality;

  // Copies the unified mesh's UVs to the chart mesh through the chart-to-unified map.
  void copyUvsToChartMesh();

 private:
  bool isFlat() const;
  void fixTJunctions();
  void closeHoles(ChartBuildScratch& scratch);
};

void linkBoundaryLoops(Mesh* mesh);
// One edge per boundary loop (the first edge of the loop met in increasing edge order).
void collectBoundaryLoops(const Mesh* mesh, Array<u32>& loops);
// Ear-clipping triangulation of a closed polygon of mesh vertices; normal may be zero.
bool meshCloseHole(Mesh* mesh, const Array<u32>& holeVertices, const Vector3& normal);
// Whether p lies strictly inside segment a-b (within epsilon of its line); t receives the parameter.
bool pointOnEdge(const Vector3& p, const Vector3& a, const Vector3& b, float epsilon, float* t = nullptr);

}  // namespace internal
}  // namespace atlasgen
