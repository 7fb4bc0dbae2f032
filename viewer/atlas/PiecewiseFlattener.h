// Cuts a chart whose flattening folds into pieces that each unfold face by face without folding.
#pragma once

#include "BoundaryEdgeGrid.h"
#include "Mesh.h"

namespace atlasgen {
namespace internal {

class PiecewiseFlattener {
 public:
  // faceCount: the mesh's faces that take part (the first faceCount faces).
  void reset(const Mesh* mesh, u32 faceCount);
  // Builds the next piece; false when every face is taken.
  bool computeChart();

  const Array<u32>& pieceFaces() const { return m_pieceFaces; }
  const Array<Vector2>& pieceUvs() const { return m_pieceUvs; }
  const Mesh* mesh() const { return m_mesh; }

 private:
  struct GrowthCandidate {
    u32 face;
    u32 freeVertex;
    u32 nextSameVertex;
    Vector2 position;
    float cost;
    float chainCost;
    u32 patchEdge;
    float pieceSideOrientation;
  };

  void findCandidates();
  void tryCandidate(u32 patchEdge, u32 face, u32 twinEdge, u32 freeVertex, float pieceSideOrientation);
  void projectFaceFlat(u32 face, Vector2 uvs[3]) const;
  // Whether the piece's boundary with the chain's faces added has two edges that cross.
  bool boundaryCrosses(const Array<u32>& chainFaces);
  // An edge of a piece face is on the boundary while the face across it is not grown into the piece.
  bool isBoundaryEdge(u32 edge) const;
  // Whether `edge` crosses an edge of the piece's boundary.
  bool crossesPieceBoundary(u32 edge);
  // Records the edges of a face that joined the piece in the edge cells.
  void addPieceFace(u32 face);
  void addToCells(u32 edge);
  // Cells (x0, y0, x1, y1) over the edge's bounds; false when they are too many or not finite.
  bool edgeCells(u32 edge, i32 range[4]) const;
  u32 cellBucket(i32 x, i32 y) const;
  // Drops the edges that left the boundary and sizes the cells for the ones on it.
  void rebuildCells();
  // Signed UV area of a face with the current piece UVs.
  float uvArea(u32 face) const;
  // Whether the face, with the current piece UVs, winds like the piece's seed and is not flat.
  bool windsWithPiece(u32 face) const;
  // Smallest UV area whose winding counts for `face` placed at corners t.
  float windingFloor(u32 face, const Vector2 t[3]) const;

  const Mesh* m_mesh = nullptr;
  u32 m_faceCount = 0;
  float m_pieceOrientation = 1.0f;  // sign of the seed's UV area
  Array<Vector2> m_pieceUvs;
  Array<u32> m_pieceFaces;
  Array<GrowthCandidate> m_candidates;
  BitArray m_faceTaken;
  BitArray m_faceInPiece;
  BitArray m_vertexInPiece;
  BitArray m_faceRejected;
  BitArray m_faceQueued;
  BoundaryEdgeGrid m_boundaryGrid;  // bound to the piece UVs for its edge crossing test
  // Every edge of the piece's faces that was on the boundary when its face joined (faces only join,
  // so an edge that leaves the boundary never returns), in hashed square cells of its bounds; edges
  // over too many cells are kept apart and tested against every new edge.
  Array<u32> m_pieceEdges;
  Array<u32> m_wideEdges;
  Array<u32> m_cellHeads;
  Array<u32> m_cellNodes;  // (edge, next node) pairs
  Array<u32> m_newEdges;
  Vector2 m_cellOrigin;
  float m_cellSize = 0.0f;
  u32 m_rebuildAt = 0;
  Array<u32> m_chain;
  Array<u32> m_chainFaces;
  Array<u8> m_linked;
};

inline float orient(Vector2 a, Vector2 b, Vector2 c) {
  return (b.y - c.y) * (a.x - c.x) - (b.x - c.x) * (a.y - c.y);
}

}  // namespace internal
}  // namespace atlasgen
