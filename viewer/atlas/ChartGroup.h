// A face group of an added mesh (or its ignored faces) with its own mesh and, after the chart stages,
// its charts.
#pragma once

#include "BoundaryEdgeGrid.h"
#include "Chart.h"
#include "ChartSegmenter.h"
#include "Mesh.h"
#include "PiecewiseFlattener.h"
#include "TaskScheduler.h"

namespace atlasgen {
namespace internal {

class ChartGroup {
 public:
  // faceGroup: a face group of sourceMesh, or kInvalidFaceGroup for the group of ignored faces.
  ChartGroup(u32 groupId, const Mesh* sourceMesh, u32 faceGroup);
  ~ChartGroup();
  ChartGroup(const ChartGroup&) = delete;
  ChartGroup& operator=(const ChartGroup&) = delete;

  // Cuts the group into charts with the calling thread's segmenter; chart meshes are built in parallel.
  void computeCharts(TaskScheduler* scheduler, const ChartOptions& options, ChartSegmenter& segmenter,
                     PerThread<ChartBuildScratch>* buildScratch);
  // Flattens every chart; charts that fold or cross themselves are replaced by piecewise charts.
  void flattenCharts(TaskScheduler* scheduler, ParameterizeCallback callback, PerThread<BoundaryEdgeGrid>* grids,
                     PerThread<ChartBuildScratch>* buildScratch, PerThread<PiecewiseFlattener>* flatteners);

  u32 chartCount() const { return m_chartList.size(); }
  Chart* chartAt(u32 i) const { return m_chartList[i]; }

  u32 m_sourceMeshId;
  i32 m_unitExponent;  // of the source mesh's positions
  u32 m_groupId;
  bool m_holdsIgnoredFaces;
  Mesh* m_groupMesh = nullptr;
  Array<u32> m_sourceFaceOfFace;
  Array<u32> m_sourceVertexOfVertex;
  Array<Chart*> m_chartList;
  ChartOptions m_options;
  u32 m_replacementChartCount = 0;
  u32 m_invalidChartCount = 0;

 private:
  void destroyCharts();
};

// Flattening of one chart and its quality checks.
void flattenChart(Chart* chart, ParameterizeCallback callback, BoundaryEdgeGrid& grid);
void testBoundaryCrossing(FlatteningQuality& quality, const Mesh* mesh, BoundaryEdgeGrid& grid);
void countFlippedFaces(FlatteningQuality& quality, const Mesh* mesh, u32 faceCount, Array<u32>* flippedFaces = nullptr);
void computeMetrics(FlatteningQuality& quality, const Mesh* mesh, u32 faceCount);
// Least-squares conformal map of the mesh's vertices into its UVs; false when the system is not solved.
bool solveConformalMap(Mesh* mesh);
// Whether the flattening must be replaced by piecewise charts.
inline bool isInvalid(const FlatteningQuality& quality) {
  return quality.crossesBoundary || quality.flippedFaceCount > 0 || quality.hasNonFiniteUvs;
}

}  // namespace internal
}  // namespace atlasgen
