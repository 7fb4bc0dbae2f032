/*
 * Condenses a parameterised chart into the record the packer works with: areas, an oriented
 * bounding box and pointers to the indices and UVs. buildPackChart gathers the boundary UVs, and
 * the box code takes their convex hull and tries each usable hull edge as a box direction. The
 * record borrows the chart mesh's arrays, so the mesh must outlive it, and its boundaries must
 * have been created beforehand.
 */
#include "PackChart.h"

#include "Chart.h"
#include "RankSort.h"

namespace atlasgen {
namespace internal {

// Sorts by x and builds the upper chain left to right, then the lower chain back, so the hull runs
// clockwise with y up. Fewer than three points are copied as they are.
void OrientedBox::convexHull(const Vector2* points, u32 count, Array<Vector2>& hull, float epsilon) {
  hull.clear();
  if (count == 0) return;
  if (count < 3) {
    for (u32 i = 0; i < count; i++) hull.push_back(points[i]);
    return;
  }
  Array<float> keys;
  keys.resize(count);
  for (u32 i = 0; i < count; i++) keys[i] = points[i].x;
  RankSort sorter;
  sorter.sort(keys.data(), count);
  const u32* ranks = sorter.ranks();
  const float yA = points[ranks[0]].y;
  const float yB = points[ranks[count - 1]].y;
  Array<Vector2> upper, lower;
  const float lowY = minf(yA, yB), highY = maxf(yA, yB);
  for (u32 i = 0; i < count; i++) {
    const Vector2& p = points[ranks[i]];
    // The upper chain cannot dip below the lower of the two end points, nor the lower chain rise
    // above the higher one, so other points are discarded early.
    if (p.y >= lowY) upper.push_back(p);
  }
  for (u32 i = count; i-- > 0;) {
    const Vector2& p = points[ranks[i]];
    if (p.y <= highY) lower.push_back(p);
  }
  auto area = [](const Vector2& a, const Vector2& b, const Vector2& p) {
    return ((b.y - p.y) * (a.x - p.x) - (a.y - p.y) * (b.x - p.x)) * 0.5f;
  };
  auto addPoint = [&](const Vector2& p, u32 floor) {
    while (hull.size() > floor && hull.size() >= 2) {
      // The signed area is negative for a clockwise turn. Other turns, and those straight within
      // epsilon, drop the middle point: (0,0), (1,0), (2,1) gives +0.5, so (1,0) goes.
      if (area(hull[hull.size() - 2], hull[hull.size() - 1], p) >= -epsilon) hull.pop_back();
      else break;
    }
    hull.push_back(p);
  };
  hull.push_back(upper[0]);
  if (upper.size() > 1) hull.push_back(upper[1]);
  for (u32 i = 2; i < upper.size(); i++) addPoint(upper[i], 1);
  const u32 upperLength = hull.size();
  // lower[0] is the right end point, already in the hull. Using upperLength as the floor keeps the
  // lower chain from removing it.
  if (lower.size() > 1) hull.push_back(lower[1]);
  for (u32 i = 2; i < lower.size(); i++) addPoint(lower[i], upperLength);
  // The lower chain ends at the left end point, which is also hull[0].
  if (hull.size() > 1) hull.pop_back();
}

void OrientedBox::compute(const Vector2* vertices, u32 vertexCount) {
  convexHull(boundaryPoints.data(), boundaryPoints.size(), m_hull, 1e-5f);
  // The hull supplies directions, but extents are measured over all given vertices, since interior
  // ones may lie outside the boundary.
  const Vector2* measured = vertices && vertexCount > 0 ? vertices : boundaryPoints.data();
  const u32 measuredCount = vertices && vertexCount > 0 ? vertexCount : boundaryPoints.size();
  float bestArea = FLT_MAX;
  Vector2 bestAxis, bestMin, bestMax;
  bool found = false;
  const u32 hullCount = m_hull.size();
  for (u32 i = 0; i < hullCount; i++) {
    const u32 j = i == 0 ? hullCount - 1 : i - 1;
    // The direction of such a short edge is mostly rounding.
    if (equal(m_hull[i], m_hull[j], 1e-4f)) continue;
    const Vector2 axis = normalize(m_hull[i] - m_hull[j]);
    ATLAS_ASSERT(isNormalized(axis) && isFinite(axis));
    Vector2 lo(FLT_MAX, FLT_MAX), hi(-FLT_MAX, -FLT_MAX);
    for (u32 v = 0; v < measuredCount; v++) {
      const Vector2& p = measured[v];
      const float major = dot(axis, p);
      // Extents are coordinates along the axes, not UV corners. With axis (0.6,0.8), point (1,2)
      // has major 2.2 and minor 0.4.
      const float minor = p.y * axis.x - p.x * axis.y;
      lo = Vector2(minf(lo.x, major), minf(lo.y, minor));
      hi = Vector2(maxf(hi.x, major), maxf(hi.y, minor));
    }
    const float area = (hi.x - lo.x) * (hi.y - lo.y);
    // On equal areas the earlier hull edge wins.
    if (area < bestArea) {
      bestArea = area;
      bestAxis = axis;
      bestMin = lo;
      bestMax = hi;
      found = true;
    }
  }
  if (found) {
    majorAxis = bestAxis;
    minorAxis = Vector2(-bestAxis.y, bestAxis.x);
    minCorner = bestMin;
    maxCorner = bestMax;
  } else if (measuredCount > 0) {
    // Every hull edge is shorter than the comparison tolerance (a tiny or degenerate chart): the
    // axis-aligned box keeps tiny charts their size instead of collapsing them to a point.
    Vector2 lo(FLT_MAX, FLT_MAX), hi(-FLT_MAX, -FLT_MAX);
    for (u32 v = 0; v < measuredCount; v++) {
      const Vector2& p = measured[v];
      lo = Vector2(minf(lo.x, p.x), minf(lo.y, p.y));
      hi = Vector2(maxf(hi.x, p.x), maxf(hi.y, p.y));
    }
    majorAxis = Vector2(1.0f, 0.0f);
    minorAxis = Vector2(-0.0f, 1.0f);
    minCorner = lo;
    maxCorner = hi;
  } else {
    majorAxis = minorAxis = minCorner = maxCorner = Vector2(0.0f, 0.0f);
  }
  ATLAS_CHECK(isFinite(majorAxis) && isFinite(minorAxis) && isFinite(minCorner));
}

void buildPackChart(PackChart& record, Chart& chart, OrientedBox& box) {
  // Must come first, as everything below reads the mesh's UVs.
  chart.copyUvsToChartMesh();
  Mesh* mesh = chart.chartMesh;
  record.atlasIndex = -1;
  record.material = 0;
  record.indexCount = mesh->indexCount();
  record.indices = mesh->indices();
  record.vertices = mesh->texcoords();
  record.vertexCount = mesh->vertexCount();
  record.allowRotate = true;
  record.boundaryEdges = &mesh->boundaryEdges();
  const u32 faceCount = mesh->faceCount();
  float parametricArea = 0.0f;
  float surfaceArea = 0.0f;
  for (u32 f = 0; f < faceCount; f++) {
    const Vector2& t0 = mesh->texcoord(mesh->vertexAt(3 * f + 0));
    const Vector2& t1 = mesh->texcoord(mesh->vertexAt(3 * f + 1));
    const Vector2& t2 = mesh->texcoord(mesh->vertexAt(3 * f + 2));
    // Areas are signed, so faces wound the other way subtract. The absolute value is taken after
    // the sum, which lets a wholly mirrored chart count in full.
    parametricArea += ((t1.y - t2.y) * (t0.x - t2.x) - (t1.x - t2.x) * (t0.y - t2.y)) * 0.5f;
    surfaceArea += mesh->computeFaceArea(f);
  }
  parametricArea = std::fabs(parametricArea);
  if (parametricArea < kEpsilon) {
    Vector2 lo(FLT_MAX, FLT_MAX), hi(-FLT_MAX, -FLT_MAX);
    for (u32 v = 0; v < mesh->vertexCount(); v++) {
      lo = min(lo, mesh->texcoord(v));
      hi = max(hi, mesh->texcoord(v));
    }
    // A quarter of the bounding rectangle stands in for a vanishing area: 4 by 2 gives 2 * 1 = 2.
    parametricArea = ((hi.y - lo.y) * 0.5f) * ((hi.x - lo.x) * 0.5f);
  }
  record.parametricArea = parametricArea;
  ATLAS_ASSERT(surfaceArea >= 0.0f);
  record.surfaceArea = surfaceArea;
  box.boundaryPoints.clear();
  for (u32 v = 0; v < mesh->vertexCount(); v++)
    if (mesh->isBoundaryVertex(v)) box.boundaryPoints.push_back(mesh->texcoord(v));
  // A closed chart has no boundary vertices, so all its UVs feed the hull.
  if (box.boundaryPoints.isEmpty()) {
    for (u32 v = 0; v < mesh->vertexCount(); v++) box.boundaryPoints.push_back(mesh->texcoord(v));
  }
  box.compute(mesh->texcoords(), mesh->vertexCount());
  record.majorAxis = box.majorAxis;
  record.minorAxis = box.minorAxis;
  record.minCorner = box.minCorner;
  record.maxCorner = box.maxCorner;
}

}  // namespace internal
}  // namespace atlasgen
