// Crossing tests over a set of 2-D edges: pair by pair for small sets, through a uniform grid above 64.
#pragma once

#include "AtlasCommon.h"

namespace atlasgen {
namespace internal {

class BoundaryEdgeGrid {
 public:
  // Edges are corners c of the caller's mesh, from point V(c) to V(next(c)), with V(c) = indices[c]
  // when an index table is bound, else c.
  void reset(const Vector2* positions, const u32* indices = nullptr);
  void append(u32 edge);
  u32 edgeCount() const { return m_edges.size(); }
  // Builds the cells; false when the edges do not span an area.
  bool createGrid();
  bool isGridBuilt() const { return !m_cellDataOffsets.isEmpty(); }
  // Whether any two edges cross.
  bool intersect(float epsilon);
  // Whether the segment a-b crosses any edge.
  bool segmentIntersects(Vector2 a, Vector2 b, float epsilon);
  // Proper crossing of two edges.
  bool edgesIntersect(u32 edge0, u32 edge1, float epsilon) const;

  void traverse(Vector2 a, Vector2 b);
  void gatherCandidateEdges(Vector2 a, Vector2 b);
  const Array<u32>& traversedCells() const { return m_traversedCellOffsets; }
  const Array<u32>& candidateEdges() const { return m_candidateEdges; }
  u32 gridWidth() const { return m_gridWidth; }
  u32 gridHeight() const { return m_gridHeight; }
  float cellSize() const { return m_cellSize; }

  // Upper bound of the cell count, relative to the edge count (long thin bounds would otherwise ask
  // for an unbounded number of cells).
  static constexpr u32 kMaxCellsPerEdge = 4;
  static constexpr u32 kMinCellCap = 1024;

 private:
  u32 vertexAt(u32 corner) const { return m_indices ? m_indices[corner] : corner; }
  Vector2 edgeStart(u32 edge) const { return m_positions[vertexAt(edge)]; }
  Vector2 edgeEnd(u32 edge) const { return m_positions[vertexAt(3 * (edge / 3) + (edge + 1) % 3)]; }
  bool ensureGrid();
  static bool segmentsCross(Vector2 a, Vector2 r, Vector2 e0, Vector2 e1, float epsilon);

  Array<u32> m_edges;
  const Vector2* m_positions = nullptr;
  const u32* m_indices = nullptr;
  float m_cellSize = 0.0f;
  Vector2 m_gridOrigin;
  u32 m_gridWidth = 0;
  u32 m_gridHeight = 0;
  Array<u32> m_cellDataOffsets;
  Array<u32> m_cellData;
  Array<u32> m_candidateEdges;
  Array<u32> m_traversedCellOffsets;
  Array<u32> m_cellTails;
};

}  // namespace internal
}  // namespace atlasgen
