#include "BoundaryEdgeGrid.h"

namespace atlasgen {
namespace internal {

void BoundaryEdgeGrid::reset(const Vector2* positions, const u32* indices) {
  m_edges.clear();
  m_cellDataOffsets.clear();
  m_positions = positions;
  m_indices = indices;
}

void BoundaryEdgeGrid::append(u32 edge) {
  ATLAS_ASSERT(m_cellDataOffsets.isEmpty());
  m_edges.push_back(edge);
}

bool BoundaryEdgeGrid::createGrid() {
  const u32 edgeCount = m_edges.size();
  if (edgeCount == 0) return false;
  Vector2 minCorner(FLT_MAX, FLT_MAX);
  Vector2 maxCorner(-FLT_MAX, -FLT_MAX);
  for (u32 i = 0; i < edgeCount; i++) {
    const Vector2 a = edgeStart(m_edges[i]);
    const Vector2 b = edgeEnd(m_edges[i]);
    // Non-finite points cannot be placed in cells; the pairwise test handles them.
    if (!isFinite(a) || !isFinite(b)) return false;
    minCorner = min(minCorner, min(a, b));
    maxCorner = max(maxCorner, max(a, b));
  }
  m_gridOrigin = minCorner;
  const Vector2 extent = maxCorner - minCorner;
  m_cellSize = minf(extent.x, extent.y) / std::sqrt(float(edgeCount));
  if (!(m_cellSize > 0.0f) || !isFinite(m_cellSize)) return false;
  // Cap the cell count: bounds much longer than wide would otherwise ask for huge grids.
  const double cap = double(maxf(float(kMinCellCap), float(edgeCount) * float(kMaxCellsPerEdge)));
  double w = std::ceil(double(extent.x) / double(m_cellSize));
  double h = std::ceil(double(extent.y) / double(m_cellSize));
  while (w * h > cap) {
    m_cellSize = float(double(m_cellSize) * std::sqrt(w * h / cap) * 1.001);
    w = std::ceil(double(extent.x) / double(m_cellSize));
    h = std::ceil(double(extent.y) / double(m_cellSize));
  }
  m_gridWidth = u32(w);
  m_gridHeight = u32(h);
  if (m_gridWidth == 0 || m_gridHeight == 0) return false;
  m_cellDataOffsets.clear();
  m_cellDataOffsets.resize(m_gridWidth * m_gridHeight, kNone);
  m_cellData.clear();
  m_cellData.reserve(edgeCount * 4);
  // Tail of each cell's list while filling, so pairs stay in edge order.
  Array<u32>& cellTails = m_cellTails;
  cellTails.clear();
  cellTails.resize(m_gridWidth * m_gridHeight, kNone);
  for (u32 i = 0; i < edgeCount; i++) {
    const u32 edge = m_edges[i];
    traverse(edgeStart(edge), edgeEnd(edge));
    for (u32 j = 0; j < m_traversedCellOffsets.size(); j++) {
      const u32 cell = m_traversedCellOffsets[j];
      const u32 position = m_cellData.size();
      m_cellData.push_back(edge);
      m_cellData.push_back(kNone);
      if (m_cellDataOffsets[cell] == kNone) {
        m_cellDataOffsets[cell] = position;
      } else {
        m_cellData[cellTails[cell] + 1] = position;
      }
      cellTails[cell] = position;
    }
  }
  return true;
}

void BoundaryEdgeGrid::traverse(Vector2 a, Vector2 b) {
  m_traversedCellOffsets.clear();
  if (m_gridWidth == 0 || m_gridHeight == 0) return;
  if (!isFinite(a) || !isFinite(b)) return;
  const Vector2 gridMax = m_gridOrigin + Vector2(float(m_gridWidth) * m_cellSize, float(m_gridHeight) * m_cellSize);
  const bool inside = a.x >= m_gridOrigin.x && a.y >= m_gridOrigin.y && b.x >= m_gridOrigin.x &&
                      b.y >= m_gridOrigin.y && a.x <= gridMax.x && a.y <= gridMax.y && b.x <= gridMax.x &&
                      b.y <= gridMax.y;
  // Clip the segment to the grid's bounds: outside them there are no edges.
  if (!inside) {
    float t0 = 0.0f, t1 = 1.0f;
    const Vector2 d = b - a;
    const float p[4] = {-d.x, d.x, -d.y, d.y};
    const float q[4] = {a.x - m_gridOrigin.x, gridMax.x - a.x, a.y - m_gridOrigin.y, gridMax.y - a.y};
    for (int i = 0; i < 4; i++) {
      if (p[i] == 0.0f) {
        if (q[i] < 0.0f) return;
      } else {
        const float r = q[i] / p[i];
        if (p[i] < 0.0f) {
          if (r > t1) return;
          if (r > t0) t0 = r;
        } else {
          if (r < t0) return;
          if (r < t1) t1 = r;
        }
      }
    }
    if (t0 > 0.0f || t1 < 1.0f) {
      const Vector2 na = a + d * t0;
      const Vector2 nb = a + d * t1;
      a = na;
      b = nb;
    }
  }
  auto cellCoord = [this](float v, float origin, u32 count) {
    float c = (v - origin) / m_cellSize;
    if (!(c > 0.0f)) return i32(0);
    i32 ic = c >= float(count) ? i32(count - 1) : i32(c);
    return ic;
  };
  i32 x = cellCoord(a.x, m_gridOrigin.x, m_gridWidth);
  i32 y = cellCoord(a.y, m_gridOrigin.y, m_gridHeight);
  const i32 x1 = cellCoord(b.x, m_gridOrigin.x, m_gridWidth);
  const i32 y1 = cellCoord(b.y, m_gridOrigin.y, m_gridHeight);
  if (x == x1 && y == y1) {
    // Both ends in one (convex) cell: so is the whole segment.
    m_traversedCellOffsets.push_back(u32(x) + u32(y) * m_gridWidth);
    return;
  }
  if ((x == x1 && (y1 == y + 1 || y1 + 1 == y)) || (y == y1 && (x1 == x + 1 || x1 + 1 == x))) {
    // Two cells sharing a side form a convex rectangle holding the segment.
    m_traversedCellOffsets.push_back(u32(x) + u32(y) * m_gridWidth);
    m_traversedCellOffsets.push_back(u32(x1) + u32(y1) * m_gridWidth);
    return;
  }
  const Vector2 d = b - a;
  const float len = length(d);
  // Any non-zero direction component is followed: an absolute cut-off would skip cells of long,
  // nearly axis-parallel segments or of charts whose cells are smaller than it.
  const Vector2 dir = len > 0.0f ? d / len : Vector2(0.0f, 0.0f);
  const i32 stepX = d.x >= 0.0f ? 1 : -1;
  const i32 stepY = d.y >= 0.0f ? 1 : -1;
  const float ax = a.x - m_gridOrigin.x;
  const float ay = a.y - m_gridOrigin.y;
  float tMaxX, tDeltaX, tMaxY, tDeltaY;
  if (dir.x != 0.0f) {
    tMaxX = (stepX > 0 ? (float(x + 1) * m_cellSize - ax) : (ax - float(x) * m_cellSize)) / std::fabs(dir.x);
    tDeltaX = m_cellSize / std::fabs(dir.x);
  } else {
    tMaxX = tDeltaX = FLT_MAX;
  }
  if (dir.y != 0.0f) {
    tMaxY = (stepY > 0 ? (float(y + 1) * m_cellSize - ay) : (ay - float(y) * m_cellSize)) / std::fabs(dir.y);
    tDeltaY = m_cellSize / std::fabs(dir.y);
  } else {
    tMaxY = tDeltaY = FLT_MAX;
  }
  const i32 w = i32(m_gridWidth), h = i32(m_gridHeight);
  auto record = [&](i32 cx, i32 cy) {
    if (cx < 0 || cy < 0 || cx >= w || cy >= h) return;
    const u32 cell = u32(cx) + u32(cy) * m_gridWidth;
    if (!m_traversedCellOffsets.isEmpty() && m_traversedCellOffsets.back() == cell) return;
    m_traversedCellOffsets.push_back(cell);
  };
  record(x, y);
  // Near-ties between the two borders (a path through a cell corner) also take the cell on the
  // x side, so that rounding never loses a cell the segment touches.
  const float tieTolerance = m_cellSize * 1e-4f;
  const u32 maxSteps = m_gridWidth + m_gridHeight + 2;
  for (u32 steps = 0; (x != x1 || y != y1) && steps < maxSteps; steps++) {
    if (tMaxY > tMaxX) {
      x += stepX;
      tMaxX += tDeltaX;
    } else {
      if (tMaxX != FLT_MAX && std::fabs(tMaxX - tMaxY) <= tieTolerance) record(x + stepX, y);
      y += stepY;
      tMaxY += tDeltaY;
    }
    if (x < 0 || y < 0 || x >= w || y >= h) break;
    if ((stepY > 0 && y > y1) || (stepX > 0 && x > x1)) break;
    record(x, y);
  }
  // Rounding may end the walk beside the end cell: the end point's cell always belongs to the path.
  record(x1, y1);
}

void BoundaryEdgeGrid::gatherCandidateEdges(Vector2 a, Vector2 b) {
  m_candidateEdges.clear();
  traverse(a, b);
  for (u32 i = 0; i < m_traversedCellOffsets.size(); i++) {
    for (u32 p = m_cellDataOffsets[m_traversedCellOffsets[i]]; p != kNone; p = m_cellData[p + 1])
      m_candidateEdges.push_back(m_cellData[p]);
  }
  u32* e = m_candidateEdges.data();
  const u32 n = m_candidateEdges.size();
  for (u32 i = 1; i < n; i++) {
    const u32 v = e[i];
    u32 j = i;
    while (j > 0 && e[j - 1] > v) {
      e[j] = e[j - 1];
      j--;
    }
    e[j] = v;
  }
}

bool BoundaryEdgeGrid::edgesIntersect(u32 edge0, u32 edge1, float epsilon) const {
  if (edge0 == edge1) return false;
  const u32 a0 = vertexAt(edge0);
  const u32 a1 = vertexAt(3 * (edge0 / 3) + (edge0 + 1) % 3);
  const u32 b0 = vertexAt(edge1);
  const u32 b1 = vertexAt(3 * (edge1 / 3) + (edge1 + 1) % 3);
  if (a0 == b0 || a0 == b1 || a1 == b0 || a1 == b1) return false;
  const Vector2 pa0 = m_positions[a0];
  const Vector2 r = m_positions[a1] - pa0;
  const Vector2 pb0 = m_positions[b0];
  const Vector2 s = m_positions[b1] - pb0;
  const Vector2 w = pa0 - pb0;
  const float denom = r.x * s.y - r.y * s.x;
  if (std::fabs(denom) <= epsilon * maxf(1.0f, std::fabs(denom))) return false;
  const float u = (r.x * w.y - r.y * w.x) / denom;
  if (!(u > epsilon && u < 1.0f - epsilon)) return false;
  const float t = (s.x * w.y - s.y * w.x) / denom;
  return t > epsilon && t < 1.0f - epsilon;
}

bool BoundaryEdgeGrid::ensureGrid() { return isGridBuilt() || createGrid(); }

bool BoundaryEdgeGrid::intersect(float epsilon) {
  const u32 n = m_edges.size();
  if (n == 0) return false;
  if (n > 64 && ensureGrid()) {
    // Two crossing edges share the cell of their crossing point, so testing the pairs within each
    // cell finds every crossing that testing each edge against its cells' edges would.
    const u32 cellCount = m_gridWidth * m_gridHeight;
    for (u32 cell = 0; cell < cellCount; cell++) {
      for (u32 a = m_cellDataOffsets[cell]; a != kNone; a = m_cellData[a + 1]) {
        for (u32 b = m_cellData[a + 1]; b != kNone; b = m_cellData[b + 1]) {
          if (edgesIntersect(m_cellData[a], m_cellData[b], epsilon)) return true;
        }
      }
    }
    return false;
  }
  // The test is symmetric, so each unordered pair is tested once.
  for (u32 i = 0; i < n; i++)
    for (u32 j = i + 1; j < n; j++)
      if (edgesIntersect(m_edges[i], m_edges[j], epsilon)) return true;
  return false;
}

bool BoundaryEdgeGrid::segmentsCross(Vector2 a, Vector2 r, Vector2 e0, Vector2 e1, float epsilon) {
  const Vector2 s = e1 - e0;
  const Vector2 w = a - e0;
  const float denom = r.x * s.y - r.y * s.x;
  if (std::fabs(denom) <= epsilon * maxf(1.0f, std::fabs(denom))) return false;
  const float alongEdge = (w.y * r.x - w.x * r.y) / denom;
  if (!(alongEdge > epsilon && alongEdge < 1.0f - epsilon)) return false;
  const float alongSegment = (w.y * s.x - w.x * s.y) / denom;
  return alongSegment > epsilon && alongSegment < 1.0f - epsilon;
}

bool BoundaryEdgeGrid::segmentIntersects(Vector2 a, Vector2 b, float epsilon) {
  const u32 n = m_edges.size();
  if (n == 0) return false;
  const Vector2 r = b - a;
  if (n > 64 && ensureGrid()) {
    gatherCandidateEdges(a, b);
    u32 previous = kNone;
    for (u32 j = 0; j < m_candidateEdges.size(); j++) {
      const u32 candidate = m_candidateEdges[j];
      if (candidate == previous) continue;
      previous = candidate;
      if (segmentsCross(a, r, edgeStart(candidate), edgeEnd(candidate), epsilon)) return true;
    }
    return false;
  }
  for (u32 i = 0; i < n; i++)
    if (segmentsCross(a, r, edgeStart(m_edges[i]), edgeEnd(m_edges[i]), epsilon)) return true;
  return false;
}

}  // namespace internal
}  // namespace atlasgen
