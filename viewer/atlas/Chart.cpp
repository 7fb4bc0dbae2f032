/*
 * Builds a chart's two meshes from a set of faces and prepares the boundary for flattening.
 * chartMesh keeps the source's separate vertices, unifiedMesh merges colocal ones, and
 * chartToUnifiedMap joins them so that UVs set on the unified mesh can be copied back. A chart
 * made from group faces is tested for flatness first; otherwise its loops are linked, its
 * T-junctions split and its holes filled, in that order, as each step reads boundary data left by
 * the one before. A piece of a parent chart brings its UVs along and only gets its loops linked.
 * Scratch tables are refilled by each build, so two builds must not share one scratch at the same
 * time.
 */
#include "Chart.h"

#include <algorithm>

namespace atlasgen {
namespace internal {

namespace {

// Relative distance from the first face's plane (to the chart's size) below which a chart is flat.
constexpr float kFlatTolerance = 1e-4f;

// A boundary vertex found on the inside of a boundary edge. The edge is named by its starting
// corner, so edge / 3 is the face to split, and t is the fraction of the way from that corner to
// the next.
struct TJunctionSplit {
  u32 edge;
  float t;
  u32 vertex;
};

// Walks a boundary loop from `first` along the next-open-edge links, calling f(edge) for each edge.
template <typename F>
void walkLoop(const Mesh* mesh, u32 first, F&& f) {
  // `first` must be a valid index into the links, because f runs on it before any link is read.
  // The step limit ends a walk whose links run into a cycle that does not contain `first`.
  const Array<u32>& next = mesh->nextOpenEdges();
  u32 edge = first;
  for (u32 steps = 0; steps <= next.size(); steps++) {
    f(edge);
    edge = next[edge];
    if (edge == kNone || edge == first) break;
  }
}

// Marks group vertices that must not share the unified vertex of their ring in this chart: two corners
// of one face on one ring (possible when rings chain points that are not all within epsilon).
void markOwnUnifiedVertices(ChartBuildScratch& scratch, const u32* faces, u32 faceCount, const Mesh* mesh) {
  // Clears only the bits the previous chart recorded, so the cost follows the number of marks and
  // not the size of the group. The list must therefore name each bit that is set.
  for (u32 i = 0; i < scratch.ownUnifiedVertexList.size(); i++)
    scratch.ownUnifiedVertex.unset(scratch.ownUnifiedVertexList[i]);
  scratch.ownUnifiedVertexList.clear();
  scratch.ownUnifiedVertex.resize(mesh->vertexCount());
  if (!mesh->hasColocals()) return;
  for (u32 i = 0; i < faceCount; i++) {
    const u32 f = faces[i];
    // Each pass separates one clash and then recomputes the keys. With corners 4, 7, 9 on a ring
    // whose first vertex is 4, the keys go from 4,4,4 to 4,7,4 to 4,7,9.
    for (int pass = 0; pass < 3; pass++) {
      u32 v[3], key[3];
      for (u32 k = 0; k < 3; k++) {
        v[k] = mesh->vertexAt(3 * f + k);
        key[k] = scratch.ownUnifiedVertex.get(v[k]) ? v[k] : mesh->firstColocal(v[k]);
      }
      bool changed = false;
      for (u32 a = 0; a < 3 && !changed; a++) {
        for (u32 b = a + 1; b < 3 && !changed; b++) {
          if (key[a] != key[b]) continue;
          // Marking the ring's first vertex would leave its key unchanged, so the other corner of
          // the pair is marked in that case.
          const u32 own = v[b] != key[b] ? v[b] : v[a];
          scratch.ownUnifiedVertex.set(own);
          scratch.ownUnifiedVertexList.push_back(own);
          changed = true;
        }
      }
      if (!changed) break;
    }
  }
}

// The constructor looks vertices up by this key in both of its loops, so the marks must not change
// between them.
inline u32 unifiedKey(const ChartBuildScratch& scratch, const Mesh* mesh, u32 v) {
  return scratch.ownUnifiedVertex.get(v) ? v : mesh->firstColocal(v);
}

// dst = the edges of src in increasing order (edge indices are distinct).
void copySorted(const Array<u32>& src, Array<u32>& dst) {
  dst.copyFrom(src.data(), src.size());
  std::sort(dst.begin(), dst.end());
}

}  // namespace

Chart::Chart(ChartBuildScratch& scratch, const Basis& basis_, const u32* faces_, u32 faceCount,
             const Mesh* groupMesh)
    : basis(basis_) {
  type = ChartType::LSCM;
  faces.copyFrom(faces_, faceCount);
  const float epsilon = groupMesh->epsilon();
  chartMesh = newObject<Mesh>(epsilon, faceCount * 3, faceCount);
  unifiedMesh = newObject<Mesh>(epsilon, faceCount * 3, faceCount);
  initialFaceCount = faceCount;
  const u32 sourceVertexCount = groupMesh->vertexCount();
  scratch.sourceVertexToChartVertex.clear();
  // Maps from group vertex to new vertex, with kNone meaning not added yet. They cover the whole
  // group because the chart's faces may refer to any of its vertices.
  scratch.sourceVertexToChartVertex.resize(sourceVertexCount, kNone);
  scratch.sourceVertexToUnifiedVertex.clear();
  scratch.sourceVertexToUnifiedVertex.resize(sourceVertexCount, kNone);
  markOwnUnifiedVertices(scratch, faces_, faceCount, groupMesh);
  // Vertices are numbered in the order the faces first meet them. The unified vertex has to exist
  // before the chart vertex, whose entry in chartToUnifiedMap is read from the table just filled.
  for (u32 i = 0; i < faceCount; i++) {
    const u32 f = faces[i];
    for (u32 k = 0; k < 3; k++) {
      const u32 v = groupMesh->vertexAt(3 * f + k);
      const u32 u = unifiedKey(scratch, groupMesh, v);
      if (scratch.sourceVertexToUnifiedVertex[u] == kNone) {
        scratch.sourceVertexToUnifiedVertex[u] = unifiedMesh->vertexCount();
        // Takes the position of the first ring member met, which need not be the vertex used as
        // the key.
        unifiedMesh->addVertex(groupMesh->position(v));
      }
      if (scratch.sourceVertexToChartVertex[v] == kNone) {
        scratch.sourceVertexToChartVertex[v] = chartMesh->vertexCount();
        chartToOriginalMap.push_back(v);
        chartToUnifiedMap.push_back(scratch.sourceVertexToUnifiedVertex[u]);
        chartMesh->addVertex(groupMesh->position(v), Vector3(), groupMesh->texcoord(v));
      }
    }
  }
  for (u32 i = 0; i < faceCount; i++) {
    const u32 f = faces[i];
    u32 c[3], u[3];
    for (u32 k = 0; k < 3; k++) {
      const u32 v = groupMesh->vertexAt(3 * f + k);
      c[k] = scratch.sourceVertexToChartVertex[v];
      u[k] = scratch.sourceVertexToUnifiedVertex[unifiedKey(scratch, groupMesh, v)];
    }
    chartMesh->addFace(c[0], c[1], c[2]);
    // Holds for faces with three distinct vertices thanks to markOwnUnifiedVertices; without its
    // marks, a face with two corners on one ring would collapse here.
    ATLAS_ASSERT(u[0] != u[1] && u[0] != u[2] && u[1] != u[2]);
    unifiedMesh->addFace(u[0], u[1], u[2]);
  }
  chartMesh->createBoundaries();
  unifiedMesh->createBoundaries();
  // A planar chart leaves here without linked loops, T-junction repair or hole filling.
  if (isFlat()) {
    type = ChartType::Planar;
    return;
  }
  linkBoundaryLoops(unifiedMesh);
  fixTJunctions();
  closeHoles(scratch);
}

Chart::Chart(ChartBuildScratch& scratch, const Chart* parent, const Mesh* flattenerMesh, const u32* pieceFaces,
             u32 pieceFaceCount, const Vector2* pieceUvs, const Mesh* sourceMesh) {
  type = ChartType::Piecewise;
  initialFaceCount = pieceFaceCount;
  faces.resize(pieceFaceCount);
  // pieceFaces counts faces within the parent, and the flattener's mesh uses the same numbering.
  // If pieceFaces[0] is 2 and parent->faces[2] is 40, corner k is read at 120 + k in the source
  // mesh and at 6 + k in the flattener's.
  for (u32 i = 0; i < pieceFaceCount; i++) faces[i] = parent->faces[pieceFaces[i]];
  const float epsilon = sourceMesh->epsilon();
  chartMesh = newObject<Mesh>(epsilon, pieceFaceCount * 3, pieceFaceCount);
  unifiedMesh = newObject<Mesh>(epsilon, pieceFaceCount * 3, pieceFaceCount);
  scratch.sourceVertexToChartVertex.clear();
  scratch.sourceVertexToChartVertex.resize(sourceMesh->vertexCount(), kNone);
  // Unified vertices are keyed by the flattener's vertex: it carries the piece's UV.
  scratch.sourceVertexToUnifiedVertex.clear();
  scratch.sourceVertexToUnifiedVertex.resize(flattenerMesh->vertexCount(), kNone);
  for (u32 i = 0; i < pieceFaceCount; i++) {
    for (u32 k = 0; k < 3; k++) {
      const u32 vertex = sourceMesh->vertexAt(3 * faces[i] + k);
      const u32 flattenerVertex = flattenerMesh->vertexAt(3 * pieceFaces[i] + k);
      const Vector2 uv = pieceUvs[flattenerVertex];
      if (scratch.sourceVertexToUnifiedVertex[flattenerVertex] == kNone) {
        scratch.sourceVertexToUnifiedVertex[flattenerVertex] = unifiedMesh->vertexCount();
        unifiedMesh->addVertex(sourceMesh->position(vertex), Vector3(), uv);
      }
      // The first corner that reaches a source vertex decides the chart vertex's UV and its
      // unified partner.
      if (scratch.sourceVertexToChartVertex[vertex] == kNone) {
        scratch.sourceVertexToChartVertex[vertex] = chartMesh->vertexCount();
        chartToOriginalMap.push_back(vertex);
        chartToUnifiedMap.push_back(scratch.sourceVertexToUnifiedVertex[flattenerVertex]);
        chartMesh->addVertex(sourceMesh->position(vertex), Vector3(), uv);
      }
    }
  }
  for (u32 i = 0; i < pieceFaceCount; i++) {
    u32 c[3], u[3];
    for (u32 k = 0; k < 3; k++) {
      c[k] = scratch.sourceVertexToChartVertex[sourceMesh->vertexAt(3 * faces[i] + k)];
      u[k] = scratch.sourceVertexToUnifiedVertex[flattenerMesh->vertexAt(3 * pieceFaces[i] + k)];
    }
    ATLAS_ASSERT(u[0] != u[1] && u[0] != u[2] && u[1] != u[2]);
    chartMesh->addFace(c[0], c[1], c[2]);
    unifiedMesh->addFace(u[0], u[1], u[2]);
  }
  chartMesh->createBoundaries();
  unifiedMesh->createBoundaries();
  linkBoundaryLoops(unifiedMesh);
}

// fixTJunctions keeps the mesh it replaces in unmodifiedUnifiedMesh, so the chart owns that one as
// well as the two current meshes.
Chart::~Chart() {
  deleteObject(chartMesh);
  deleteObject(unifiedMesh);
  deleteObject(unmodifiedUnifiedMesh);
}

// Stays valid after the repairs: fixTJunctions copies the unified vertices in the same order and
// closeHoles adds only faces, so the indices in chartToUnifiedMap still fit.
void Chart::copyUvsToChartMesh() {
  for (u32 i = 0; i < chartMesh->vertexCount(); i++)
    chartMesh->texcoord(i) = unifiedMesh->texcoord(chartToUnifiedMap[i]);
}

// Flat when every unified vertex lies within a small distance of the first face's plane, measured
// relative to the chart's size so that the test means the same at every scale.
bool Chart::isFlat() const {
  const Mesh* mesh = unifiedMesh;
  if (mesh->faceCount() == 0) return true;
  const Vector3 q0 = mesh->position(mesh->vertexAt(0));
  const Vector3 q1 = mesh->position(mesh->vertexAt(1));
  const Vector3 q2 = mesh->position(mesh->vertexAt(2));
  const Vector3 n = cross(q1 - q0, q2 - q0);
  const float len = length(n);
  // A first face without area gives no plane to measure against, so the chart counts as not flat.
  // The negated test also catches NaN.
  if (!(len > 0.0f) || !isFinite(len)) return false;
  const Vector3 unitNormal = n / len;
  Vector3 lo(FLT_MAX), hi(-FLT_MAX);
  for (u32 v = 0; v < mesh->vertexCount(); v++) {
    const Vector3& p = mesh->position(v);
    lo = Vector3(minf(lo.x, p.x), minf(lo.y, p.y), minf(lo.z, p.z));
    hi = Vector3(maxf(hi.x, p.x), maxf(hi.y, p.y), maxf(hi.z, p.z));
  }
  // For bounds with a diagonal of 10 the relative part is 0.001; the mesh epsilon takes over when
  // it is larger.
  const float tolerance = maxf(mesh->epsilon(), kFlatTolerance * length(hi - lo));
  for (u32 v = 0; v < mesh->vertexCount(); v++) {
    // Written as a negated <= so that a NaN distance also makes the chart not flat.
    if (!(std::fabs(dot(unitNormal, mesh->position(v) - q0)) <= tolerance)) return false;
  }
  return true;
}

// Finds boundary vertices lying inside other boundary edges and rebuilds the unified mesh with
// those edges split, so that both sides share the vertex. Without any such vertex the mesh is left
// as it was.
void Chart::fixTJunctions() {
  Mesh* mesh = unifiedMesh;
  const float epsilon = mesh->epsilon();
  const Array<u32>& boundary = mesh->boundaryEdges();
  // Boundary edges in increasing index order with their bounds for a quick reject.
  Array<u32> edges;
  copySorted(boundary, edges);
  Array<Vector3> lo, hi;
  lo.resize(edges.size());
  hi.resize(edges.size());
  for (u32 i = 0; i < edges.size(); i++) {
    const Vector3& a = mesh->position(mesh->vertexAt(edges[i]));
    const Vector3& b = mesh->position(mesh->vertexAt(nextCorner(edges[i])));
    // The bounds grow by epsilon because pointOnEdge accepts points up to that far from the line;
    // tight bounds would reject them too early.
    lo[i] = Vector3(minf(a.x, b.x) - epsilon, minf(a.y, b.y) - epsilon, minf(a.z, b.z) - epsilon);
    hi[i] = Vector3(maxf(a.x, b.x) + epsilon, maxf(a.y, b.y) + epsilon, maxf(a.z, b.z) + epsilon);
  }
  Array<TJunctionSplit> splits;
  for (u32 v = 0; v < mesh->vertexCount(); v++) {
    if (!mesh->isBoundaryVertex(v)) continue;
    const Vector3& p = mesh->position(v);
    for (u32 i = 0; i < edges.size(); i++) {
      if (p.x < lo[i].x || p.y < lo[i].y || p.z < lo[i].z || p.x > hi[i].x || p.y > hi[i].y || p.z > hi[i].z)
        continue;
      const u32 edge = edges[i];
      float t;
      // An edge's own end points, and vertices within epsilon of them, are refused by pointOnEdge
      // and so need no check here.
      if (pointOnEdge(p, mesh->position(mesh->vertexAt(edge)), mesh->position(mesh->vertexAt(nextCorner(edge))),
                      epsilon, &t))
        splits.push_back(TJunctionSplit{edge, t, v});
    }
  }
  fixedTJunctionCount = splits.size();
  if (splits.isEmpty()) return;
  // Sorted by edge, then parameter, keeping equal keys in record order.
  for (u32 a = 1; a < splits.size(); a++) {
    // The order lets the face loop below consume the splits with one forward cursor, and puts the
    // vertices of an edge in the order they are met along it.
    const TJunctionSplit s = splits[a];
    u32 b = a;
    while (b > 0 && (splits[b - 1].edge > s.edge || (splits[b - 1].edge == s.edge && splits[b - 1].t > s.t))) {
      splits[b] = splits[b - 1];
      b--;
    }
    splits[b] = s;
  }
  Mesh* repaired = newObject<Mesh>(epsilon, mesh->vertexCount() + splits.size(), mesh->faceCount());
  // All vertices are copied under their old indices, since the splits, the faces and
  // chartToUnifiedMap refer to them by number.
  for (u32 v = 0; v < mesh->vertexCount(); v++) repaired->addVertex(mesh->position(v));
  Array<u32> polygon;
  u32 s = 0;
  for (u32 f = 0; f < mesh->faceCount(); f++) {
    while (s < splits.size() && splits[s].edge / 3 < f) s++;
    if (s >= splits.size() || splits[s].edge / 3 != f) {
      const u32 v0 = mesh->vertexAt(3 * f), v1 = mesh->vertexAt(3 * f + 1), v2 = mesh->vertexAt(3 * f + 2);
      // A face that would repeat a directed edge of the polygons split so far is left out: the
      // repaired mesh only feeds flattening, which needs no face correspondence.
      if (repaired->hasExactEdge(v0, v1) || repaired->hasExactEdge(v1, v2) || repaired->hasExactEdge(v2, v0))
        continue;
      repaired->addFace(v0, v1, v2);
      continue;
    }
    polygon.clear();
    // Walks the outline, inserting each edge's split vertices after its starting corner. For
    // corners 5, 6, 7 with vertices 9 and 11 on the second edge at t 0.25 and 0.5, the polygon
    // becomes 5, 6, 9, 11, 7.
    for (u32 k = 0; k < 3; k++) {
      const u32 corner = 3 * f + k;
      // A vertex close to a corner can lie on two edges of the face; listing it twice would give
      // the polygon a repeated point.
      auto addUnique = [&](u32 v) {
        for (u32 i = 0; i < polygon.size(); i++)
          if (polygon[i] == v) return;
        polygon.push_back(v);
      };
      addUnique(mesh->vertexAt(corner));
      for (u32 i = s; i < splits.size() && splits[i].edge / 3 == f; i++)
        if (splits[i].edge == corner) addUnique(splits[i].vertex);
    }
    // The polygon follows the face's own winding, and so do the triangles cut from it. The zero
    // normal switches off the orientation test.
    meshCloseHole(repaired, polygon, Vector3(0.0f));
  }
  unmodifiedUnifiedMesh = unifiedMesh;
  unifiedMesh = repaired;
  unifiedMesh->createBoundaries();
  linkBoundaryLoops(unifiedMesh);
  // closeHoles runs after this, so its filling faces are numbered from initialFaceCount upwards
  // and can be told from the chart's own.
  initialFaceCount = unifiedMesh->faceCount();
}

// Takes the longest boundary loop as the outer outline and fills the others. With fewer than two
// loops there is nothing to fill, and the collected list stays in the scratch.
void Chart::closeHoles(ChartBuildScratch& scratch) {
  Array<u32>& loops = scratch.boundaryLoops;
  collectBoundaryLoops(unifiedMesh, loops);
  if (loops.size() < 2) return;
  const Mesh* mesh = unifiedMesh;
  u32 longest = 0;
  float longestLength = -1.0f;
  Array<float> loopLengths;
  loopLengths.resize(loops.size());
  for (u32 i = 0; i < loops.size(); i++) {
    float len = 0.0f;
    walkLoop(mesh, loops[i], [&](u32 edge) {
      len += length(mesh->position(mesh->vertexAt(nextCorner(edge))) - mesh->position(mesh->vertexAt(edge)));
    });
    loopLengths[i] = len;
    // Starting from -1 lets a loop of zero length be chosen too; between equal lengths the first
    // loop wins.
    if (len > longestLength) {
      longestLength = len;
      longest = i;
    }
  }
  Array<u32> holeLoops;
  holeLoops.copyFrom(loops.data(), loops.size());
  Array<u32> holeVertices;
  for (u32 i = 0; i < holeLoops.size(); i++) {
    if (i == longest) continue;
    holeVertices.clear();
    walkLoop(unifiedMesh, holeLoops[i], [&](u32 edge) { holeVertices.push_back(unifiedMesh->vertexAt(edge)); });
    // Reverse walk order: the last edge's vertex first.
    for (u32 a = 0, b = holeVertices.size(); a + 1 < b; a++, b--) std::swap(holeVertices[a], holeVertices[b - 1]);
    // A boundary edge runs the way its own face winds, so the filling must run against it. A hole
    // walked as 3, 8, 5 is passed as 5, 8, 3, giving edges 5-8, 8-3 and 3-5 opposite to the
    // existing ones.
    meshCloseHole(unifiedMesh, holeVertices, basis.normal);
    closedHoleCount++;
  }
  // The filled loops are no longer open, and the added faces enlarge the index range, so
  // boundaries, links and the scratch's loop list are all renewed.
  unifiedMesh->createBoundaries();
  linkBoundaryLoops(unifiedMesh);
  collectBoundaryLoops(unifiedMesh, loops);
}

// ---- Boundary loops ----------------------------------------------------------------------------

void linkBoundaryLoops(Mesh* mesh) {
  // Links each boundary edge to the one that follows it, crossing colocal vertices where needed,
  // then splits loops that touch themselves. createBoundaries must have run on the mesh's current
  // faces.
  const u32 edgeCount = mesh->indexCount();
  HashLookup<u32> vertexToEdge(edgeCount * 2);
  for (u32 c = 0; c < edgeCount; c++) {
    // Two entries are added per corner, so entry / 2 gives the edge back: edge 5 owns entries 10
    // and 11. The search below drops the entry made for the edge's end by comparing start
    // vertices.
    vertexToEdge.add(mesh->vertexAt(c));
    vertexToEdge.add(mesh->vertexAt(nextCorner(c)));
  }
  Array<u32>& next = mesh->nextOpenEdges();
  next.clear();
  next.resize(edgeCount, kNone);
  // A set bit means that some edge already leads to this one. The start of a walk stays unset so
  // that the walk can close on it.
  BitArray linked;
  linked.resize(edgeCount);
  linked.clearAll();
  const Array<u32>& open = mesh->boundaryEdges();
  // Boundary edges in increasing order; the start of each walk is the lowest unlinked one.
  Array<u32> openSorted;
  copySorted(open, openSorted);
  u32 cursor = 0;
  for (;;) {
    while (cursor < openSorted.size() && linked.get(openSorted[cursor])) cursor++;
    if (cursor >= openSorted.size()) break;
    const u32 start = openSorted[cursor];
    u32 current = start;
    for (;;) {
      const u32 end = mesh->vertexAt(nextCorner(current));
      u32 successor = kNone;
      u32 w = end;
      do {
        for (u32 entry = vertexToEdge.get(w); entry != kNone; entry = vertexToEdge.getNext(entry)) {
          const u32 e = entry / 2;
          if (!mesh->isBoundaryEdge(e) || linked.get(e) || mesh->vertexAt(e) != w) continue;
          // Closing the loop takes priority: once the start edge is picked, no other candidate
          // replaces it.
          if (successor == start) continue;
          // An edge leaving the exact end vertex is preferred; one leaving a colocal vertex is
          // used only if nothing else was found.
          if (successor == kNone || w == end) successor = e;
        }
        w = mesh->nextColocal(w);
      } while (w != end);
      if (successor == kNone) {
        // A start with no successor is marked so that the cursor can move past it. Every walk thus
        // marks at least one edge, which ends the outer loop.
        if (current == start) linked.set(start);
        break;
      }
      next[current] = successor;
      linked.set(successor);
      if (successor == start) break;
      current = successor;
    }
  }
  // Split loops that pass twice through one place.
  Array<u32> loops;
  Array<u32> loopEdges;
  for (bool changed = true; changed;) {
    // A swap changes which edges belong to which loop, so the loops are collected anew after each
    // one.
    changed = false;
    collectBoundaryLoops(mesh, loops);
    for (u32 l = 0; l < loops.size() && !changed; l++) {
      loopEdges.clear();
      walkLoop(mesh, loops[l], [&](u32 edge) { loopEdges.push_back(edge); });
      for (u32 i = 0; i < loopEdges.size() && !changed; i++) {
        const u32 x = loopEdges[i];
        const u32 xEnd = mesh->vertexAt(nextCorner(x));
        for (u32 j = 0; j < loopEdges.size() && !changed; j++) {
          const u32 y = loopEdges[j];
          if (y == x) continue;
          const u32 yEnd = mesh->vertexAt(nextCorner(y));
          bool same = xEnd == yEnd;
          if (!same && mesh->hasColocals()) {
            for (u32 c = mesh->nextColocal(xEnd); c != xEnd; c = mesh->nextColocal(c))
              if (c == yEnd) {
                same = true;
                break;
              }
          }
          if (same) {
            // Exchanging the successors of two edges that end at one place cuts the loop in two.
            // In a loop of edges 0 to 5 where 1 and 4 end together, the result is 1, 5, 0 and 4,
            // 2, 3.
            std::swap(next[x], next[y]);
            changed = true;
          }
        }
      }
    }
  }
}

void collectBoundaryLoops(const Mesh* mesh, Array<u32>& loops) {
  loops.clear();
  const u32 edgeCount = mesh->indexCount();
  const Array<u32>& next = mesh->nextOpenEdges();
  // Links made for a different number of faces are not used: the list stays empty until
  // linkBoundaryLoops has run again.
  if (next.size() != edgeCount) return;
  BitArray visited;
  visited.resize(edgeCount);
  visited.clearAll();
  // The rising order makes the lowest edge of a closed loop its representative.
  for (u32 e = 0; e < edgeCount; e++) {
    if (visited.get(e) || !mesh->isBoundaryEdge(e)) continue;
    walkLoop(mesh, e, [&](u32 edge) { visited.set(edge); });
    loops.push_back(e);
  }
}

// Tells whether p lies within epsilon of the line a-b and strictly between its ends. *t is also
// written for some points that are refused, so it means something only when the result is true.
bool pointOnEdge(const Vector3& p, const Vector3& a, const Vector3& b, float epsilon, float* t) {
  if (t) *t = 0.0f;
  if (equalWithin(p, a, epsilon) || equalWithin(p, b, epsilon)) return false;
  const Vector3 ab = b - a;
  const float abLength = length(ab);
  // The cross product's length over the edge's length is the distance to the line: for a =
  // (0,0,0), b = (4,0,0), p = (1,0.01,0) it is 0.04 / 4 = 0.01, and t becomes 4 / 16 = 0.25. An
  // edge of zero length gives NaN and is refused by the negated test.
  if (!(length(cross(p - a, ab)) / abLength <= epsilon)) return false;
  const float tt = dot(p - a, ab) / (abLength * abLength);
  if (t) *t = tt;
  return tt > 1e-4f && tt < 0.9999f;
}

// Fills a polygon by cutting off the usable corner with the smallest angle until fewer than three
// vertices remain, so n vertices give n - 2 faces. No vertices are added. When no corner can be
// cut it returns false, and the faces added up to then stay in the mesh.
bool meshCloseHole(Mesh* mesh, const Array<u32>& holeVertices, const Vector3& normal) {
  const float epsilon = mesh->epsilon();
  const bool compareNormal =
      std::fabs(normal.x) > kEpsilon || std::fabs(normal.y) > kEpsilon || std::fabs(normal.z) > kEpsilon;
  Array<u32> front;
  front.copyFrom(holeVertices.data(), holeVertices.size());
  Array<Vector3> frontPoints;
  frontPoints.resize(front.size());
  for (u32 i = 0; i < front.size(); i++) frontPoints[i] = mesh->position(front[i]);
  while (front.size() >= 3) {
    const u32 n = front.size();
    u32 best = kNone, fallback = kNone;
    float bestAngle = kPi2, fallbackAngle = kPi2;
    for (u32 i = 0; i < n; i++) {
      const u32 prev = (i + n - 1) % n;
      const u32 next = (i + 1) % n;
      const Vector3 A = frontPoints[prev], B = frontPoints[i], C = frontPoints[next];
      const Vector3 v0 = A - B, v1 = C - B;
      // This angle is unsigned: an inner corner of 270 degrees measures 90. The tests that follow,
      // not the angle, have to rule out unsuitable corners.
      const float angle = std::atan2(length(cross(v0, v1)), dot(v0, v1));
      if (angle >= bestAngle || std::isnan(angle)) continue;
      // A directed edge may belong to one face only, so an ear that would repeat one is passed
      // over.
      if (mesh->findEdge(front[prev], front[i]) != kNone || mesh->findEdge(front[i], front[next]) != kNone ||
          mesh->findEdge(front[next], front[prev]) != kNone)
        continue;
      bool blocked = false;
      const Vector3 m = cross(B - A, C - A);
      const float planeOffset = dot(m, A);
      for (u32 j = 0; j < n && !blocked; j++) {
        if (j == prev || j == i || j == next) continue;
        const Vector3 P = frontPoints[j];
        // A vertex on the closing edge C-A would become a new T-junction.
        if (pointOnEdge(P, C, A, epsilon)) {
          blocked = true;
          break;
        }
        if (std::fabs(dot(m, P) - planeOffset) > epsilon) continue;
        // Inside the ear or on its border: on the same side of each edge as the opposite corner.
        auto sameSide = [&](const Vector3& e0, const Vector3& e1, const Vector3& opposite) {
          const Vector3 edge = e1 - e0;
          const float s0 = dot(cross(edge, P - e0), m);
          const float s1 = dot(cross(edge, opposite - e0), m);
          return s0 == 0.0f || (s0 > 0.0f) == (s1 > 0.0f);
        };
        if (sameSide(A, B, C) && sameSide(B, C, A) && sameSide(C, A, B)) blocked = true;
      }
      if (blocked) continue;
      if (compareNormal) {
        // Remembers the smallest ear that fails only the orientation test, for use when no ear
        // passes it.
        if (angle < fallbackAngle) {
          fallback = i;
          fallbackAngle = angle;
        }
        // The operand order sets the sign: A = (0,0,0), B = (1,0,0), C = (0,1,0) gives (0,0,-1). A
        // face with hardly any area gets a zero normal and fails the test.
        const Vector3 c = cross(C - A, B - A);
        const float cl = length(c);
        const Vector3 faceNormal = cl <= epsilon ? Vector3(0.0f) : c / cl;
        if (dot(normal, faceNormal) <= 0.0f) continue;
      }
      best = i;
      bestAngle = angle;
      fallback = i;
      fallbackAngle = angle;
    }
    // An angle of 0 or kPi means three points in a line, which would add a face without area.
    if (best == kNone || !(bestAngle > 0.0f && bestAngle < kPi)) {
      if (fallback != kNone && fallbackAngle > 0.0f && fallbackAngle < kPi) {
        best = fallback;
      } else {
        return false;
      }
    }
    const u32 prev = (best + n - 1) % n;
    const u32 next = (best + 1) % n;
    mesh->addFace(front[prev], front[best], front[next]);
    // Cutting the corner joins its neighbours: 5, 6, 9, 11, 7 without 6 becomes 5, 9, 11, 7. Both
    // arrays must lose the same index to stay parallel.
    front.removeAt(best);
    frontPoints.removeAt(best);
  }
  return true;
}

}  // namespace internal
}  // namespace atlasgen
