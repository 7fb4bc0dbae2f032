#include "PiecewiseFlattener.h"

namespace atlasgen {
namespace internal {

void PiecewiseFlattener::reset(const Mesh* mesh, u32 faceCount) {
  m_mesh = mesh;
  m_faceCount = faceCount;
  const u32 vertexCount = mesh->vertexCount();
  m_pieceUvs.clear();
  m_pieceUvs.resize(vertexCount);
  m_vertexInPiece.resize(vertexCount);
  m_faceTaken.resize(faceCount);
  m_faceInPiece.resize(faceCount);
  m_faceRejected.resize(faceCount);
  m_faceQueued.resize(faceCount);
  m_pieceFaces.clear();
  m_pieceFaces.reserve(faceCount);
  m_faceTaken.clearAll();
}

void PiecewiseFlattener::projectFaceFlat(u32 face, Vector2 uvs[3]) const {
  const Vector3 n = m_mesh->computeFaceNormal(face);
  const Vector3 p0 = m_mesh->position(m_mesh->vertexAt(3 * face + 0));
  const Vector3 p1 = m_mesh->position(m_mesh->vertexAt(3 * face + 1));
  const Vector3 p2 = m_mesh->position(m_mesh->vertexAt(3 * face + 2));
  const Vector3 tangent = normalize(p1 - p0);
  ATLAS_ASSERT(isNormalized(tangent));
  const Vector3 bitangent = cross(n, tangent);
  uvs[0] = Vector2(dot(tangent, p0), dot(bitangent, p0));
  uvs[1] = Vector2(dot(tangent, p1), dot(bitangent, p1));
  uvs[2] = Vector2(dot(tangent, p2), dot(bitangent, p2));
}

bool PiecewiseFlattener::computeChart() {
  m_pieceFaces.clear();
  m_faceRejected.clearAll();
  m_faceInPiece.clearAll();
  m_vertexInPiece.clearAll();
  u32 seed = kNone;
  for (u32 f = 0; f < m_faceCount; f++) {
    if (!m_faceTaken.get(f)) {
      seed = f;
      break;
    }
  }
  if (seed == kNone) return false;
  m_pieceFaces.push_back(seed);
  m_faceInPiece.set(seed);
  m_faceTaken.set(seed);
  {
    Vector2 uvs[3];
    projectFaceFlat(seed, uvs);
    for (u32 k = 0; k < 3; k++) {
      const u32 v = m_mesh->vertexAt(3 * seed + k);
      m_vertexInPiece.set(v);
      m_pieceUvs[v] = uvs[k];
    }
    // Every face the piece takes later must wind like its seed.
    m_pieceOrientation = uvArea(seed) < 0.0f ? -1.0f : 1.0f;
  }
  m_boundaryGrid.reset(m_pieceUvs.data(), m_mesh->indices());
  m_pieceEdges.clear();
  m_wideEdges.clear();
  m_cellSize = 0.0f;
  m_rebuildAt = 0;  // the seed's edges size the first cells
  addPieceFace(seed);
  findCandidates();
  for (;;) {
    if (m_candidates.isEmpty()) return true;
    u32 best = kNone;
    float bestCost = FLT_MAX;
    for (u32 i = 0; i < m_candidates.size(); i++) {
      const GrowthCandidate& c = m_candidates[i];
      if (m_faceRejected.get(c.face)) continue;
      if (c.chainCost < bestCost) {
        bestCost = c.chainCost;
        best = i;
      }
    }
    if (best == kNone) {
      findCandidates();
      continue;
    }
    m_chain.clear();
    Vector2 position(0.0f, 0.0f);
    for (u32 i = best; i != kNone; i = m_candidates[i].nextSameVertex) {
      m_chain.push_back(i);
      position += m_candidates[i].position;
    }
    position *= 1.0f / float(m_chain.size());
    ATLAS_ASSERT(!hasNan(position));
    const u32 freeVertex = m_candidates[best].freeVertex;
    m_pieceUvs[freeVertex] = position;
    bool invalid = false;
    for (u32 i = 0; i < m_chain.size() && !invalid; i++) {
      const GrowthCandidate& c = m_candidates[m_chain[i]];
      const u32 va = m_mesh->vertexAt(c.patchEdge);
      const u32 vb = m_mesh->vertexAt(nextCorner(c.patchEdge));
      const float o = orient(m_pieceUvs[va], m_pieceUvs[vb], position);
      if ((c.pieceSideOrientation < 0.0f && o < 0.0f) || (c.pieceSideOrientation > 0.0f && o > 0.0f)) invalid = true;
      // The side test alone passes a face placed on a degenerate neighbour, and the mean of a chain
      // can flatten a face that was fine on its own: test the winding of each face where it ends up.
      if (!windsWithPiece(c.face)) invalid = true;
    }
    if (!invalid) {
      m_chainFaces.clear();
      for (u32 i = 0; i < m_chain.size(); i++) m_chainFaces.push_back(m_candidates[m_chain[i]].face);
      invalid = boundaryCrosses(m_chainFaces);
    }
    if (invalid) {
      for (u32 i = 0; i < m_chain.size(); i++) m_faceRejected.set(m_candidates[m_chain[i]].face);
      continue;
    }
    for (u32 i = 0; i < m_chain.size(); i++) {
      const u32 face = m_candidates[m_chain[i]].face;
      m_pieceFaces.push_back(face);
      m_faceInPiece.set(face);
      m_faceTaken.set(face);
    }
    for (u32 i = 0; i < m_chain.size(); i++) addPieceFace(m_candidates[m_chain[i]].face);
    m_vertexInPiece.set(freeVertex);
    findCandidates();
  }
}

float PiecewiseFlattener::uvArea(u32 face) const {
  const Vector2& t0 = m_pieceUvs[m_mesh->vertexAt(3 * face + 0)];
  const Vector2& t1 = m_pieceUvs[m_mesh->vertexAt(3 * face + 1)];
  const Vector2& t2 = m_pieceUvs[m_mesh->vertexAt(3 * face + 2)];
  return 0.5f * ((t1.x - t0.x) * (t2.y - t0.y) - (t1.y - t0.y) * (t2.x - t0.x));
}

bool PiecewiseFlattener::windsWithPiece(u32 face) const {
  // The same floor as the candidates' area test: a face flatter than that has no reliable winding.
  const Vector2 t[3] = {m_pieceUvs[m_mesh->vertexAt(3 * face + 0)], m_pieceUvs[m_mesh->vertexAt(3 * face + 1)],
                        m_pieceUvs[m_mesh->vertexAt(3 * face + 2)]};
  return uvArea(face) * m_pieceOrientation > windingFloor(face, t);
}

float PiecewiseFlattener::windingFloor(u32 face, const Vector2 t[3]) const {
  // Faces of ordinary size keep the fixed floor. A face whose own area is below it would never fit
  // in a piece (and would end up a chart of its own, blown up to a whole texel): its floor is the
  // rounding of its corners instead, a few float steps of their magnitude times its longest edge.
  if (m_mesh->computeFaceArea(face) > kEpsilon) return kEpsilon;
  float magnitude = 0.0f, longest = 0.0f;
  for (u32 k = 0; k < 3; k++) {
    magnitude = maxf(magnitude, maxf(std::fabs(t[k].x), std::fabs(t[k].y)));
    longest = maxf(longest, length(t[(k + 1) % 3] - t[k]));
  }
  return magnitude * longest * 0x1p-20f;
}

bool PiecewiseFlattener::boundaryCrosses(const Array<u32>& chainFaces) {
  // A face joins the piece only when no two edges of the boundary with it cross, and an edge leaves
  // the boundary without coming back: only the chain's boundary edges can cross, each against the
  // piece's boundary and against the chain's edges before it.
  const float epsilon = m_mesh->epsilon();
  m_newEdges.clear();
  for (u32 i = 0; i < chainFaces.size(); i++)
    for (u32 k = 0; k < 3; k++)
      if (isBoundaryEdge(3 * chainFaces[i] + k)) m_newEdges.push_back(3 * chainFaces[i] + k);
  for (u32 i = 0; i < m_newEdges.size(); i++) {
    for (u32 j = 0; j < i; j++)
      if (m_boundaryGrid.edgesIntersect(m_newEdges[j], m_newEdges[i], epsilon)) return true;
    if (crossesPieceBoundary(m_newEdges[i])) return true;
  }
  return false;
}

bool PiecewiseFlattener::isBoundaryEdge(u32 edge) const {
  const u32 twin = m_mesh->oppositeEdge(edge);
  return twin == kNone || twin / 3 >= m_faceCount || !m_faceInPiece.get(twin / 3);
}

bool PiecewiseFlattener::crossesPieceBoundary(u32 edge) {
  const float epsilon = m_mesh->epsilon();
  i32 r[4];
  if (!edgeCells(edge, r)) {
    for (u32 i = 0; i < m_pieceEdges.size(); i++) {
      const u32 e = m_pieceEdges[i];
      if (isBoundaryEdge(e) && m_boundaryGrid.edgesIntersect(e, edge, epsilon)) return true;
    }
    return false;
  }
  for (u32 i = 0; i < m_wideEdges.size(); i++) {
    const u32 e = m_wideEdges[i];
    if (isBoundaryEdge(e) && m_boundaryGrid.edgesIntersect(e, edge, epsilon)) return true;
  }
  // Two crossing edges have overlapping bounds, so they share a cell; one cell more on each side
  // keeps crossings decided at the rounding of a cell border.
  for (i32 y = r[1] - 1; y <= r[3] + 1; y++) {
    for (i32 x = r[0] - 1; x <= r[2] + 1; x++) {
      for (u32 n = m_cellHeads[cellBucket(x, y)]; n != kNone; n = m_cellNodes[n + 1]) {
        const u32 e = m_cellNodes[n];
        if (isBoundaryEdge(e) && m_boundaryGrid.edgesIntersect(e, edge, epsilon)) return true;
      }
    }
  }
  return false;
}

void PiecewiseFlattener::addPieceFace(u32 face) {
  for (u32 k = 0; k < 3; k++) {
    const u32 edge = 3 * face + k;
    if (!isBoundaryEdge(edge)) continue;
    m_pieceEdges.push_back(edge);
    addToCells(edge);
  }
  if (m_pieceEdges.size() >= m_rebuildAt) rebuildCells();
}

void PiecewiseFlattener::addToCells(u32 edge) {
  i32 r[4];
  if (!edgeCells(edge, r)) {
    m_wideEdges.push_back(edge);
    return;
  }
  for (i32 y = r[1]; y <= r[3]; y++) {
    for (i32 x = r[0]; x <= r[2]; x++) {
      u32& head = m_cellHeads[cellBucket(x, y)];
      const u32 node = m_cellNodes.size();
      m_cellNodes.push_back(edge);
      m_cellNodes.push_back(head);
      head = node;
    }
  }
}

bool PiecewiseFlattener::edgeCells(u32 edge, i32 range[4]) const {
  if (!(m_cellSize > 0.0f)) return false;
  const Vector2 a = m_pieceUvs[m_mesh->vertexAt(edge)];
  const Vector2 b = m_pieceUvs[m_mesh->vertexAt(nextCorner(edge))];
  if (!isFinite(a) || !isFinite(b)) return false;
  // Monotone in the coordinate, so overlapping bounds give overlapping cell ranges.
  auto cell = [this](float v, float origin) {
    const double c = std::floor((double(v) - double(origin)) / double(m_cellSize));
    return i32(c < -0x1p30 ? -0x1p30 : c > 0x1p30 ? 0x1p30 : c);
  };
  range[0] = cell(minf(a.x, b.x), m_cellOrigin.x);
  range[1] = cell(minf(a.y, b.y), m_cellOrigin.y);
  range[2] = cell(maxf(a.x, b.x), m_cellOrigin.x);
  range[3] = cell(maxf(a.y, b.y), m_cellOrigin.y);
  return u64(i64(range[2]) - range[0] + 1) * u64(i64(range[3]) - range[1] + 1) <= 16;
}

u32 PiecewiseFlattener::cellBucket(i32 x, i32 y) const {
  u32 h = u32(x) * 0x9E3779B1u ^ u32(y) * 0x85EBCA77u;
  h ^= h >> 15;
  return h & (m_cellHeads.size() - 1);
}

void PiecewiseFlattener::rebuildCells() {
  u32 live = 0;
  double total = 0.0;
  u32 measured = 0;
  m_cellOrigin = Vector2(0.0f, 0.0f);
  for (u32 i = 0; i < m_pieceEdges.size(); i++) {
    const u32 e = m_pieceEdges[i];
    if (!isBoundaryEdge(e)) continue;
    m_pieceEdges[live++] = e;
    const Vector2 a = m_pieceUvs[m_mesh->vertexAt(e)];
    const Vector2 b = m_pieceUvs[m_mesh->vertexAt(nextCorner(e))];
    const float len = length(b - a);
    if (!isFinite(a) || !isFinite(b) || !std::isfinite(len)) continue;
    if (measured == 0) m_cellOrigin = a;
    total += len;
    measured++;
  }
  m_pieceEdges.resize(live);
  // Cells about as large as the mean boundary edge; rebuilt when the edges have doubled.
  m_cellSize = measured ? float(total / measured) : 0.0f;
  if (!std::isfinite(m_cellSize)) m_cellSize = 0.0f;
  m_rebuildAt = 2 * live + 64;
  u32 buckets = 64;
  while (buckets < 4 * m_rebuildAt) buckets *= 2;
  m_cellHeads.clear();
  m_cellHeads.resize(buckets, kNone);
  m_cellNodes.clear();
  m_wideEdges.clear();
  for (u32 i = 0; i < m_pieceEdges.size(); i++) addToCells(m_pieceEdges[i]);
}

void PiecewiseFlattener::findCandidates() {
  m_candidates.clear();
  m_faceQueued.clearAll();
  for (u32 i = 0; i < m_pieceFaces.size(); i++) {
    const u32 f = m_pieceFaces[i];
    for (u32 k = 0; k < 3; k++) {
      const u32 edge = 3 * f + k;
      const u32 twin = m_mesh->oppositeEdge(edge);
      if (twin == kNone) continue;
      const u32 g = twin / 3;
      if (g >= m_faceCount || m_faceTaken.get(g) || m_faceQueued.get(g)) continue;
      const u32 va = m_mesh->vertexAt(edge);
      const u32 vb = m_mesh->vertexAt(nextCorner(edge));
      u32 freeVertex = kNone;
      for (u32 j = 0; j < 3; j++) {
        const u32 v = m_mesh->vertexAt(3 * g + j);
        if (v != va && v != vb) {
          freeVertex = v;
          break;
        }
      }
      ATLAS_ASSERT(freeVertex != kNone);
      if (m_vertexInPiece.get(freeVertex)) {
        // Enclosed: every corner already has its UV. A face that would fold there, or whose edges
        // would cross the piece's boundary (it would lie over faces of the piece), is left for
        // another piece; a crossing face is remembered so it is tested once per piece.
        if (!windsWithPiece(g) || m_faceRejected.get(g)) continue;
        m_chainFaces.clear();
        m_chainFaces.push_back(g);
        if (boundaryCrosses(m_chainFaces)) {
          m_faceRejected.set(g);
          continue;
        }
        m_pieceFaces.push_back(g);
        m_faceTaken.set(g);
        addPieceFace(g);
        continue;
      }
      if (m_faceRejected.get(g)) continue;
      const u32 w = m_mesh->vertexAt(3 * f + (k + 2) % 3);
      tryCandidate(edge, g, twin, freeVertex, orient(m_pieceUvs[va], m_pieceUvs[vb], m_pieceUvs[w]));
    }
  }
  // Candidates with the same free vertex form one chain in list order.
  const u32 n = m_candidates.size();
  m_linked.clear();
  m_linked.resize(n, 0);
  for (u32 i = 0; i < n; i++) {
    if (m_linked[i]) continue;
    u32 end = i;
    for (u32 j = i + 1; j < n; j++) {
      if (m_candidates[j].freeVertex != m_candidates[i].freeVertex) continue;
      m_candidates[end].nextSameVertex = j;
      m_linked[j] = 1;
      end = j;
    }
  }
  // Chain costs: each candidate takes the largest cost of itself and its successors.
  for (u32 i = 0; i < n; i++) {
    float m = 0.0f;
    for (u32 j = i; j != kNone; j = m_candidates[j].nextSameVertex) m = maxf(m, m_candidates[j].cost);
    m_candidates[i].chainCost = m;
  }
}

void PiecewiseFlattener::tryCandidate(u32 patchEdge, u32 face, u32 twinEdge, u32 freeVertex,
                                      float pieceSideOrientation) {
  (void)twinEdge;
  const u32 va = m_mesh->vertexAt(patchEdge);
  const u32 vb = m_mesh->vertexAt(nextCorner(patchEdge));
  Vector2 q[3];
  projectFaceFlat(face, q);
  u32 ca = kNone, cb = kNone, cc = kNone;
  for (u32 k = 0; k < 3; k++) {
    const u32 v = m_mesh->vertexAt(3 * face + k);
    if (v == va) ca = k;
    else if (v == vb) cb = k;
    else cc = k;
  }
  ATLAS_ASSERT(ca != kNone && cb != kNone && cc != kNone);
  const Vector2 pa = m_pieceUvs[va];
  const Vector2 pb = m_pieceUvs[vb];
  const float angle = std::atan2(pb.y - pa.y, pb.x - pa.x) - std::atan2(q[cb].y - q[ca].y, q[cb].x - q[ca].x);
  const float scale = length(pb - pa) / length(q[cb] - q[ca]);
  ATLAS_CHECK(scale > 0.0f);
  for (u32 k = 0; k < 3; k++) q[k] *= scale;
  const Vector2 offset = pa - q[ca];
  for (u32 k = 0; k < 3; k++) q[k] += offset;
  const float c = std::cos(angle), s = std::sin(angle);
  for (u32 k = 0; k < 3; k++) {
    if (k == ca) continue;
    const Vector2 d = q[k] - pa;
    q[k] = Vector2(pa.x + c * d.x - s * d.y, pa.y + s * d.x + c * d.y);
  }
  const Vector2 position = q[cc];
  const float o = orient(pa, pb, position);
  if ((pieceSideOrientation < 0.0f && o < 0.0f) || (pieceSideOrientation > 0.0f && o > 0.0f)) {
    m_faceRejected.set(face);
    return;
  }
  const float area = std::fabs(0.5f * ((q[2].x - q[0].x) * (q[1].y - q[0].y) - (q[2].y - q[0].y) * (q[1].x - q[0].x)));
  if (!(area > windingFloor(face, q))) {
    m_faceRejected.set(face);
    return;
  }
  const Vector3& p = m_mesh->position(freeVertex);
  const Vector3& a = m_mesh->position(va);
  const Vector3& b = m_mesh->position(vb);
  const float surfaceArea = 0.5f * length(cross(p - a, b - a));
  const float ratio = area <= surfaceArea ? area / surfaceArea : surfaceArea / area;
  if (!(ratio < FLT_MAX)) {
    m_faceRejected.set(face);
    return;
  }
  GrowthCandidate candidate;
  candidate.face = face;
  candidate.freeVertex = freeVertex;
  candidate.nextSameVertex = kNone;
  candidate.position = position;
  candidate.cost = std::fabs(ratio - 1.0f);
  candidate.chainCost = 0.0f;
  candidate.patchEdge = patchEdge;
  candidate.pieceSideOrientation = pieceSideOrientation;
  m_candidates.push_back(candidate);
  m_faceQueued.set(face);
}

}  // namespace internal
}  // namespace atlasgen
