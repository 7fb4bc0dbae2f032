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
  m_boundaryGrid.reset(m_pieceUvs.data(), m_mesh->indices());
  const u32 oldCount = m_pieceFaces.size();
  for (u32 i = 0; i < chainFaces.size(); i++) m_pieceFaces.push_back(chainFaces[i]);
  for (u32 i = 0; i < m_pieceFaces.size(); i++) {
    const u32 f = m_pieceFaces[i];
    for (u32 k = 0; k < 3; k++) {
      const u32 edge = 3 * f + k;
      const u32 twin = m_mesh->oppositeEdge(edge);
      if (twin == kNone || twin / 3 >= m_faceCount || !m_faceInPiece.get(twin / 3)) m_boundaryGrid.append(edge);
    }
  }
  const bool crosses = m_boundaryGrid.intersect(m_mesh->epsilon());
  m_pieceFaces.resize(oldCount);
  return crosses;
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
