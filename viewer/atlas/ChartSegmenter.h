// Cuts one chart group into charts: cost-driven region growing over planar regions, seed relocation
// and chart merging. One segmenter per thread, reused from group to group.
#pragma once

#include "BoundaryEdgeGrid.h"
#include "Mesh.h"

namespace atlasgen {
namespace internal {

// Pairs popped cheapest first; among equal costs the one pushed last comes first. A bounded queue
// keeps its pairs in non-increasing cost order (the back holds the cheapest) and drops the costliest
// when an insertion takes it over the bound (an append at the back is never dropped). An unbounded
// queue is a binary heap on (cost, push number) with the same pop order, so a rebuilt candidate list
// costs O(log n) per pair instead of a sorted insertion.
class CostQueue {
 public:
  static constexpr u32 kUnbounded = 0xFFFFFFFFu;
  explicit CostQueue(u32 maxSize = kUnbounded) : m_maxSize(maxSize) {}
  void push(u32 face, float cost);
  bool isEmpty() const { return m_pairs.isEmpty(); }
  u32 count() const { return m_pairs.size(); }
  float peekCost() const { return top().cost; }
  u32 peekFace() const { return top().face; }
  u32 pop();
  void clear() {
    m_pairs.clear();
    m_pushCount = 0;
  }

 private:
  struct Pair {
    float cost;
    u32 face;
    u32 order;  // push number (heap only)
  };
  bool isHeap() const { return m_maxSize == kUnbounded; }
  const Pair& top() const { return isHeap() ? m_pairs[0] : m_pairs.back(); }
  u32 m_maxSize;
  u32 m_pushCount = 0;
  Array<Pair> m_pairs;
};

// Running sums of the chart's corner positions (relative to the group's origin, in double) from which
// the plane fit is taken without visiting every face again.
struct PointSums {
  double s1[3] = {0.0, 0.0, 0.0};
  double s2[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};  // xx xy xz yy yz zz
  u32 count = 0;
};

struct SegmentChart {
  u32 id = 0;
  Basis basis;
  float area = 0.0f;
  float boundaryLength = 0.0f;
  Vector3 centroidSum;
  Vector3 centroid;
  Array<u32> seeds;
  Array<u32> faces;
  Array<u32> failedPlanarRegions;
  CostQueue candidates;
  // Maintained alongside the faces: the corner sums of the plane fit, the boundary edges (no twin or
  // twin outside the chart) ordered by face position and corner, and a cone that holds every face
  // normal (dot(normal, coneAxis) >= coneMinDot).
  PointSums sums;
  Array<u32> boundary;
  Vector3 coneAxis;
  float coneMinDot = 1.0f;
};

// Least-squares plane fits used by segmentation.
bool computeLeastSquaresNormal(const Vector3* points, u32 count, Vector3* normal);
Vector3 computeTangent(const Vector3& normal);
bool computeEigenBasis(const Vector3* points, u32 count, Basis* basis);
// Symmetric 3x3 eigen decomposition (upper triangle m00 m01 m02 m11 m12 m22); values descending.
bool eigenSolveSymmetric3(const float matrix[6], float eigenValues[3], Vector3 eigenVectors[3]);

class ChartSegmenter {
 public:
  ChartSegmenter();
  ~ChartSegmenter();
  ChartSegmenter(const ChartSegmenter&) = delete;
  ChartSegmenter& operator=(const ChartSegmenter&) = delete;

  void reset(const Mesh* mesh, const ChartOptions& options);
  void buildAtlas(const ChartOptions& options);

  u32 facesLeft() const { return m_facesLeft; }
  u32 chartCount() const { return m_charts.size(); }
  const Array<u32>& chartFaces(u32 chart) const { return m_charts[chart]->faces; }
  const Basis& chartBasis(u32 chart) const { return m_charts[chart]->basis; }
  i32 faceChart(u32 face) const { return m_faceCharts[face]; }
  u32 planarRegion(u32 face) const { return m_facePlanarRegionId[face]; }

 private:
  void destroyCharts();
  void createChart(float threshold);
  void growCharts(float threshold);
  void resetCharts();
  bool relocateSeed(SegmentChart* chart);
  void mergeCharts();
  bool mergeChart(SegmentChart* owner, SegmentChart* chart, float sharedBoundaryLength);
  bool addFaceToChart(SegmentChart* chart, u32 face);
  void rebuildCandidates(SegmentChart* chart);
  bool computeChartBasis(SegmentChart* chart, Basis* basis);
  void addFaceToSums(PointSums& sums, u32 face) const;
  void projectChartFaces(const SegmentChart* chart);
  bool isChartProjectionValid(SegmentChart* chart);
  bool hasMixedOrientation(SegmentChart* chart);
  // Boundary list changes, logged so that a failed addition or merge can be undone.
  u32 boundaryKey(u32 edge) const { return m_facePositionInChart[edge / 3] * 3 + edge % 3; }
  u32 findBoundaryEdge(const SegmentChart* chart, u32 edge) const;
  void removeBoundaryEdge(SegmentChart* chart, u32 edge);
  void insertBoundaryEdge(SegmentChart* chart, u32 edge);
  void addFacesToBoundary(SegmentChart* chart, u32 firstFace);
  void undoBoundaryChanges(SegmentChart* chart);
  float computeBoundaryLength(const SegmentChart* chart, u32 face) const;
  float evaluateCost(const SegmentChart* chart, u32 face) const;
  bool isSeam(u32 edge) const;
  bool isNormalSeam(u32 edge) const;
  bool isTextureSeam(u32 edge) const;
  bool failedRegion(const SegmentChart* chart, u32 region) const;

  const Mesh* m_mesh = nullptr;
  Array<float> m_edgeLengths;
  Array<float> m_faceAreas;
  Array<Vector3> m_faceNormals;
  Array<Vector2> m_texcoords;
  u32 m_facesLeft = 0;
  Array<i32> m_faceCharts;
  Array<SegmentChart*> m_charts;
  CostQueue m_bestTriangles;
  KissRandom m_rand;
  ChartOptions m_options;
  Array<u32> m_nextPlanarRegionFace;
  Array<u32> m_facePlanarRegionId;
  BoundaryEdgeGrid m_boundaryGrid;
  Array<float> m_sharedBoundaryLengthsNoSeams;
  Array<float> m_sharedBoundaryLengths;
  Array<u32> m_sharedBoundaryEdgeCount;
  // Scratch of the global growing step and of merging.
  struct HeapEntry {
    float cost;
    u32 chart;
    u32 version;
  };
  Array<HeapEntry> m_heap;
  Array<u32> m_chartVersion;
  Array<u32> m_touchedCharts;
  Array<u32> m_stack;
  Array<u32> m_facePositionInChart;
  struct BoundaryChange {
    u32 edge;
    bool added;
  };
  Array<BoundaryChange> m_boundaryLog;
  Array<float> m_candidateCost;  // per face, cost within one candidate rebuild (FLT_MAX: none)
  Array<u32> m_costedFaces;
  double m_origin[3] = {0.0, 0.0, 0.0};
};

}  // namespace internal
}  // namespace atlasgen
