/*
 * Splits a mesh into charts, groups of connected faces chosen to project onto a plane without
 * folds or crossing outlines. reset caches edge lengths, areas, normals and planar regions and has
 * to run before buildAtlas, which seeds charts, grows them by their cheapest neighbouring faces,
 * merges them and repeats from new seeds. Faces join as whole planar regions, and a rejected
 * addition or merge is rolled back. m_faceCharts tells which chart holds a face, with -1 for none,
 * and the boundary lists, costs and growth steps all read it. The first part holds the cost queue
 * and the plane fitting helpers.
 */
#include "ChartSegmenter.h"

namespace atlasgen {
namespace internal {

// ---- CostQueue ---------------------------------------------------------------------------------

namespace {

// Heap order: a pops after b.
bool popsAfter(float costA, u32 orderA, float costB, u32 orderB) {
  // On equal cost the pair pushed last pops first. The sorted list in push places equal costs so
  // that it behaves the same way.
  return costA > costB || (costA == costB && orderA < orderB);
}

}  // namespace

void CostQueue::push(u32 face, float cost) {
  // Two layouts share m_pairs: a heap, where push numbers break ties, and a list in non-increasing
  // cost that is popped from its back.
  if (isHeap()) {
    ATLAS_ASSERT(m_pushCount != 0xFFFFFFFFu);
    const Pair pair{cost, face, m_pushCount++};
    m_pairs.push_back(pair);
    Pair* heap = m_pairs.data();
    u32 i = m_pairs.size() - 1;
    // Costlier parents move down into the hole, and the new pair is written once, at its final
    // place.
    while (i > 0) {
      const u32 parent = (i - 1) / 2;
      if (!popsAfter(heap[parent].cost, heap[parent].order, pair.cost, pair.order)) break;
      heap[i] = heap[parent];
      i = parent;
    }
    heap[i] = pair;
    return;
  }
  const Pair pair{cost, face, 0};
  if (m_pairs.isEmpty() || m_pairs.back().cost > cost) {
    m_pairs.push_back(pair);
    return;
  }
  // Before the first pair that is cheaper, after every pair of equal cost (binary search over the
  // non-increasing order).
  u32 lo = 0, hi = m_pairs.size();
  while (lo < hi) {
    const u32 mid = (lo + hi) / 2;
    if (m_pairs[mid].cost < cost) hi = mid;
    else lo = mid + 1;
  }
  m_pairs.insertAt(lo, pair);
  // The front holds the costliest pair, so that is the one to drop.
  if (m_pairs.size() > m_maxSize) m_pairs.removeAt(0);
}

// The queue must not be empty. The list gives up its back; the heap gives up its root and sifts
// the last pair down from there.
u32 CostQueue::pop() {
  if (!isHeap()) {
    const u32 face = m_pairs.back().face;
    m_pairs.pop_back();
    return face;
  }
  const u32 face = m_pairs[0].face;
  const Pair last = m_pairs.back();
  m_pairs.pop_back();
  const u32 n = m_pairs.size();
  if (n == 0) return face;
  Pair* heap = m_pairs.data();
  u32 i = 0;
  for (;;) {
    const u32 l = 2 * i + 1;
    if (l >= n) break;
    u32 child = l;
    if (l + 1 < n && popsAfter(heap[l].cost, heap[l].order, heap[l + 1].cost, heap[l + 1].order)) child = l + 1;
    if (!popsAfter(last.cost, last.order, heap[child].cost, heap[child].order)) break;
    heap[i] = heap[child];
    i = child;
  }
  heap[i] = last;
  return face;
}

// ---- Plane fitting -----------------------------------------------------------------------------

namespace {

// Plane normal of a point set from its covariance (sums of products of the offsets from the mean).
bool leastSquaresNormalFromCovariance(float xx, float xy, float xz, float yy, float yz, float zz, Vector3* normal) {
  // These are 2x2 minors of the covariance, and the largest picks the best conditioned of three
  // solutions. For points in the plane z = 0, the sums xz, yz and zz are 0, so only detZ can be
  // positive and the normal is (0, 0, 1).
  const float detX = yy * zz - yz * yz;
  const float detY = xx * zz - xz * xz;
  const float detZ = xx * yy - xy * xy;
  const float detMax = maxf(detX, maxf(detY, detZ));
  // Points on one line have three zero determinants, up to rounding, and the negated test also
  // turns away NaN. computeChartBasis then tries the eigenvectors.
  if (!(detMax > 0.0f)) return false;
  Vector3 dir;
  if (detX == detMax) dir = Vector3(detX, xz * yz - xy * zz, xy * yz - xz * yy);
  else if (detY == detMax) dir = Vector3(xz * yz - xy * zz, detY, xy * xz - yz * xx);
  else dir = Vector3(xy * yz - xz * yy, xy * xz - yz * xx, detZ);
  const float len = length(dir);
  if (!(len > 1e-4f)) return false;
  *normal = dir / len;
  return isNormalized(*normal);
}

bool eigenBasisFromCovariance(const float matrix[6], Basis* basis) {
  // No spread on any axis means that the points coincide, and there is no plane to find.
  if (matrix[0] == 0.0f && matrix[3] == 0.0f && matrix[5] == 0.0f) return false;
  float values[3];
  Vector3 vectors[3];
  if (!eigenSolveSymmetric3(matrix, values, vectors)) return false;
  // The solver sorts by falling eigenvalue, so vectors[2] is the direction of least spread, which
  // is the plane normal, and vectors[0] that of most spread.
  basis->normal = normalize(vectors[2]);
  basis->tangent = normalize(vectors[0]);
  basis->bitangent = normalize(vectors[1]);
  return true;
}

}  // namespace

// The caller has to settle the sign of the normal: the points (0, 0, 0), (1, 0, 0), (0, 1, 0) give
// (0, 0, -1), against the usual counter-clockwise rule.
bool computeLeastSquaresNormal(const Vector3* points, u32 count, Vector3* normal) {
  ATLAS_ASSERT(count >= 3);
  if (count == 3) {
    *normal = normalize(cross(points[2] - points[0], points[1] - points[0]));
    return true;
  }
  const float invN = 1.0f / float(count);
  Vector3 centroid(0.0f);
  for (u32 i = 0; i < count; i++) centroid += points[i];
  centroid *= invN;
  float xx = 0.0f, xy = 0.0f, xz = 0.0f, yy = 0.0f, yz = 0.0f, zz = 0.0f;
  for (u32 i = 0; i < count; i++) {
    const Vector3 r = points[i] - centroid;
    xx += r.x * r.x;
    xy += r.x * r.y;
    xz += r.x * r.z;
    yy += r.y * r.y;
    yz += r.y * r.z;
    zz += r.z * r.z;
  }
  return leastSquaresNormalFromCovariance(xx, xy, xz, yy, yz, zz, normal);
}

// Starts from an axis on which the normal has a small component, so that something is left once
// the part along the normal is removed. For (0, 0, 1) the first test fails on the tie of x and y,
// and the y axis is used.
Vector3 computeTangent(const Vector3& normal) {
  ATLAS_CHECK(isNormalized(normal));
  Vector3 axis;
  if (std::fabs(normal.x) < std::fabs(normal.y) && std::fabs(normal.x) < std::fabs(normal.z))
    axis = Vector3(1.0f, 0.0f, 0.0f);
  else if (std::fabs(normal.y) < std::fabs(normal.z))
    axis = Vector3(0.0f, 1.0f, 0.0f);
  else
    axis = Vector3(0.0f, 0.0f, 1.0f);
  return normalize(axis - normal * dot(axis, normal));
}

// Takes the matrix as xx, xy, xz, yy, yz, zz. On success the eigenvalues come out in falling order
// with their vectors; without convergence all outputs are zero and the result is false.
bool eigenSolveSymmetric3(const float matrix[6], float eigenValues[3], Vector3 eigenVectors[3]) {
  const float a00 = matrix[0], a01 = matrix[1], a02 = matrix[2], a11 = matrix[3], a12 = matrix[4],
              a22 = matrix[5];
  float d[3], e[3];
  float z[3][3] = {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
  // Tridiagonal form by one rotation in the y-z plane.
  d[0] = a00;
  if (std::fabs(a02) < 1e-8f) {
    d[1] = a11;
    d[2] = a22;
    e[0] = a01;
    e[1] = a12;
  } else {
    // The rotation makes the a02 entry vanish and turns a01 into r, which is not zero here because
    // a02 is not. z starts out as this rotation, so the eigenvectors end up in the frame of the
    // input matrix.
    const float r = std::sqrt(a01 * a01 + a02 * a02);
    const float c = a01 / r;
    const float s = a02 / r;
    d[1] = c * c * a11 + 2.0f * c * s * a12 + s * s * a22;
    d[2] = s * s * a11 - 2.0f * c * s * a12 + c * c * a22;
    e[0] = r;
    e[1] = (c * c - s * s) * a12 + c * s * (a22 - a11);
    z[1][1] = c;
    z[1][2] = -s;
    z[2][1] = s;
    z[2][2] = c;
  }
  e[2] = 0.0f;
  // Implicit QL with shifts; column k of z is the eigenvector of d[k].
  const int n = 3;
  for (int l = 0; l < n; l++) {
    int iter = 0;
    int m;
    do {
      for (m = l; m < n - 1; m++) {
        const float dd = std::fabs(d[m]) + std::fabs(d[m + 1]);
        // An off-diagonal entry counts as zero once adding it no longer changes the sum of its
        // neighbours in float. That adapts to the scale of the matrix, which a fixed threshold
        // would not.
        if (std::fabs(e[m]) + dd == dd) break;
      }
      if (m != l) {
        if (iter++ == 32) {
          for (int k = 0; k < 3; k++) {
            eigenValues[k] = 0.0f;
            eigenVectors[k] = Vector3(0.0f);
          }
          return false;
        }
        float g = (d[l + 1] - d[l]) / (2.0f * e[l]);
        float r = std::sqrt(g * g + 1.0f);
        // The root takes the sign of g, so the two cannot cancel to a tiny divisor.
        g = d[m] - d[l] + e[l] / (g + (g >= 0.0f ? std::fabs(r) : -std::fabs(r)));
        float s = 1.0f, c = 1.0f, p = 0.0f;
        int i;
        for (i = m - 1; i >= l; i--) {
          float f = s * e[i];
          const float b = c * e[i];
          r = std::sqrt(f * f + g * g);
          e[i + 1] = r;
          // With f and g both zero there is no rotation to build: settle the pending shift on this
          // entry and split the matrix at m.
          if (r == 0.0f) {
            d[i + 1] -= p;
            e[m] = 0.0f;
            break;
          }
          s = f / r;
          c = g / r;
          g = d[i + 1] - p;
          r = (d[i] - g) * s + 2.0f * c * b;
          p = s * r;
          d[i + 1] = g + p;
          g = c * r - b;
          for (int k = 0; k < n; k++) {
            f = z[k][i + 1];
            z[k][i + 1] = s * z[k][i] + c * f;
            z[k][i] = c * z[k][i] - s * f;
          }
        }
        // In a do-while loop, continue jumps to the condition. m differs from l here, so the
        // search for a split starts again.
        if (r == 0.0f && i >= l) continue;
        d[l] -= p;
        e[l] = g;
        e[m] = 0.0f;
      }
    } while (m != l);
  }
  for (int k = 0; k < 3; k++) {
    eigenValues[k] = d[k];
    eigenVectors[k] = Vector3(z[0][k], z[1][k], z[2][k]);
  }
  auto swapPair = [&](int a, int b) {
    std::swap(eigenValues[a], eigenValues[b]);
    std::swap(eigenVectors[a], eigenVectors[b]);
  };
  // Three exchanges give falling order: (2, 1, 3) becomes (3, 1, 2) and then (3, 2, 1). Values and
  // vectors have to move together.
  if (eigenValues[0] < eigenValues[2] && eigenValues[2] > eigenValues[1]) swapPair(0, 2);
  if (eigenValues[0] < eigenValues[1]) swapPair(0, 1);
  if (eigenValues[1] < eigenValues[2]) swapPair(1, 2);
  return true;
}

// The sums are not divided by count, because scaling the matrix changes its eigenvalues but not
// the directions used here. count must be above zero.
bool computeEigenBasis(const Vector3* points, u32 count, Basis* basis) {
  Vector3 centroid(0.0f);
  for (u32 i = 0; i < count; i++) centroid += points[i];
  centroid *= 1.0f / float(count);
  float matrix[6] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  for (u32 i = 0; i < count; i++) {
    const Vector3 v = points[i] - centroid;
    matrix[0] += v.x * v.x;
    matrix[1] += v.x * v.y;
    matrix[2] += v.x * v.z;
    matrix[3] += v.y * v.y;
    matrix[4] += v.y * v.z;
    matrix[5] += v.z * v.z;
  }
  return eigenBasisFromCovariance(matrix, basis);
}

// ---- ChartSegmenter ----------------------------------------------------------------------------

ChartSegmenter::ChartSegmenter() : m_bestTriangles(10) {}

ChartSegmenter::~ChartSegmenter() { destroyCharts(); }

void ChartSegmenter::destroyCharts() {
  for (u32 i = 0; i < m_charts.size(); i++) deleteObject(m_charts[i]);
  m_charts.clear();
}

// Fills the caches for one mesh and drops the charts of the previous one. The mesh is kept by
// pointer, so it has to outlive the segmentation. m_rand is reset as well, so the choice of seeds
// does not depend on meshes handled before.
void ChartSegmenter::reset(const Mesh* mesh, const ChartOptions& options) {
  m_mesh = mesh;
  const u32 faceCount = mesh->faceCount();
  m_facesLeft = faceCount;
  m_options = options;
  m_rand.reset();
  destroyCharts();
  m_faceCharts.clear();
  m_faceCharts.resize(faceCount, -1);
  m_texcoords.resize(faceCount * 3);
  m_edgeLengths.resize(faceCount * 3);
  m_faceAreas.resize(faceCount);
  m_faceNormals.resize(faceCount);
  m_facePositionInChart.resize(faceCount);
  m_candidateCost.clear();
  // FLT_MAX marks a cost as not evaluated; rebuildCandidates relies on finding it in entries it
  // has not filled.
  m_candidateCost.resize(faceCount, FLT_MAX);
  // addFaceToSums measures positions from the first vertex, which keeps the squares small for a
  // mesh far from the origin.
  if (mesh->vertexCount() > 0) {
    const Vector3& o = mesh->position(0);
    m_origin[0] = o.x;
    m_origin[1] = o.y;
    m_origin[2] = o.z;
  }
  for (u32 f = 0; f < faceCount; f++) {
    for (u32 k = 0; k < 3; k++) {
      const Vector3& p0 = mesh->position(mesh->vertexAt(3 * f + k));
      const Vector3& p1 = mesh->position(mesh->vertexAt(3 * f + (k + 1) % 3));
      m_edgeLengths[3 * f + k] = length(p1 - p0);
      // Degenerate edges and faces are not expected: evaluateCost divides by sums of these lengths
      // and areas.
      ATLAS_ASSERT(m_edgeLengths[3 * f + k] > 0.0f);
    }
    m_faceAreas[f] = mesh->computeFaceArea(f);
    ATLAS_ASSERT(m_faceAreas[f] > 0.0f);
    m_faceNormals[f] = mesh->computeFaceNormal(f);
  }
  // Planar regions: faces connected across twin edges with agreeing normals form one cycle.
  m_nextPlanarRegionFace.resize(faceCount);
  m_facePlanarRegionId.resize(faceCount);
  // A face starts as a cycle of one, so walking a region also works for a face with no flat
  // neighbour.
  for (u32 f = 0; f < faceCount; f++) {
    m_nextPlanarRegionFace[f] = f;
    m_facePlanarRegionId[f] = kNone;
  }
  u32 regionCount = 0;
  for (u32 i = 0; i < faceCount; i++) {
    if (m_facePlanarRegionId[i] != kNone) continue;
    m_stack.clear();
    m_stack.push_back(i);
    m_facePlanarRegionId[i] = regionCount;
    while (!m_stack.isEmpty()) {
      const u32 f = m_stack.back();
      m_stack.pop_back();
      m_facePlanarRegionId[f] = regionCount;
      for (u32 k = 0; k < 3; k++) {
        const u32 twin = mesh->oppositeEdge(3 * f + k);
        if (twin == kNone) continue;
        const u32 g = twin / 3;
        if (m_facePlanarRegionId[g] != kNone) continue;
        // The normal is compared with that of the face it was reached from, not with the first
        // one, so the far ends of a region can differ by more than the tolerance.
        if (!equal(dot(m_faceNormals[f], m_faceNormals[g]), 1.0f, 1e-4f)) continue;
        // Splices g in after f. Adding g to the lone f gives the cycle f, g; adding h from f then
        // gives f, h, g, and a walk comes back to its start.
        m_nextPlanarRegionFace[g] = m_nextPlanarRegionFace[f];
        m_nextPlanarRegionFace[f] = g;
        m_facePlanarRegionId[g] = regionCount;
        m_stack.push_back(g);
      }
    }
    regionCount++;
  }
}

// Covers the mesh once at half the cost limit to obtain seeds, then regrows the charts from
// relocated seeds at the full limit, for at most growIterations rounds. With 0 rounds the first
// charts are the result.
void ChartSegmenter::buildAtlas(const ChartOptions& options) {
  m_options = options;
  if (m_facesLeft == 0) return;
  while (m_facesLeft > 0) createChart(m_options.costLimit * 0.5f);
  if (m_options.growIterations == 0) return;
  for (u32 i = 0; i < m_charts.size(); i++) relocateSeed(m_charts[i]);
  resetCharts();
  for (u32 iteration = 1;; iteration++) {
    growCharts(m_options.costLimit);
    while (m_facesLeft > 0) createChart(m_options.costLimit * 0.5f);
    mergeCharts();
    // Stops before the seeds move, since the resetCharts that follows would empty the finished
    // charts.
    if (iteration == m_options.growIterations) break;
    if (m_charts.isEmpty()) break;
    bool changed = false;
    for (u32 i = 0; i < m_charts.size(); i++)
      if (relocateSeed(m_charts[i])) changed = true;
    // With no new seed, another round would start from the same faces again.
    if (!changed) break;
    resetCharts();
  }
  ATLAS_ASSERT(m_facesLeft == 0);
}

// Strips each chart back to the planar region of its last seed. No two charts claim the same face
// this way, because a chart's last seed is one of its own faces and a planar region lies within
// one chart.
void ChartSegmenter::resetCharts() {
  const u32 faceCount = m_faceCharts.size();
  // The whole table is cleared before any seed is added, as addFaceToChart expects free faces.
  for (u32 f = 0; f < faceCount; f++) m_faceCharts[f] = -1;
  m_facesLeft = faceCount;
  for (u32 i = 0; i < m_charts.size(); i++) {
    SegmentChart* chart = m_charts[i];
    const u32 seed = chart->seeds.back();
    chart->faces.clear();
    chart->candidates.clear();
    chart->failedPlanarRegions.clear();
    chart->basis = Basis();
    chart->area = 0.0f;
    chart->boundaryLength = 0.0f;
    chart->centroidSum = Vector3(0.0f);
    chart->centroid = Vector3(0.0f);
    chart->sums = PointSums();
    chart->boundary.clear();
    chart->coneAxis = Vector3(0.0f);
    chart->coneMinDot = 1.0f;
    addFaceToChart(chart, seed);
  }
}

// Needs at least one free face, or the search for a seed below would not end. The first face is
// always accepted, so a call lowers m_facesLeft and the loops in buildAtlas finish.
void ChartSegmenter::createChart(float threshold) {
  SegmentChart* chart = newObject<SegmentChart>();
  chart->id = m_charts.size();
  m_charts.push_back(chart);
  const u32 faceCount = m_faceCharts.size();
  u32 seed = 0;
  if (faceCount != 1) {
    // For a mesh of one face the modulus would be zero, so that case keeps seed 0. The last face
    // is never drawn directly, but stepping on to the next free face can reach it.
    seed = m_rand.next() % (faceCount - 1);
    while (m_faceCharts[seed] != -1) seed = (seed + 1 == faceCount) ? 0 : seed + 1;
  }
  chart->seeds.push_back(seed);
  addFaceToChart(chart, seed);
  // A success rebuilds the queue around the larger chart. A failure keeps the rest of the queue
  // and bars the face's region from later rebuilds.
  while (!chart->candidates.isEmpty() && chart->candidates.peekCost() <= threshold) {
    const u32 face = chart->candidates.pop();
    if (m_faceCharts[face] == -1 && !addFaceToChart(chart, face))
      chart->failedPlanarRegions.push_back(m_facePlanarRegionId[face]);
  }
}

void ChartSegmenter::growCharts(float threshold) {
  // Globally cheapest candidate first, ties to the lower chart index. A heap keyed by each chart's
  // cheapest pair; keys only grow when a chart's cheapest face is taken elsewhere, so entries are
  // refreshed when they reach the top.
  const u32 chartCount = m_charts.size();
  // Each refresh raises the chart's version, so a heap entry from an earlier refresh can be
  // recognised and dropped.
  m_chartVersion.clear();
  m_chartVersion.resize(chartCount, 0);
  m_heap.clear();
  auto less = [](const HeapEntry& a, const HeapEntry& b) {
    return a.cost < b.cost || (a.cost == b.cost && a.chart < b.chart);
  };
  auto heapPush = [&](const HeapEntry& entry) {
    m_heap.push_back(entry);
    u32 i = m_heap.size() - 1;
    while (i > 0) {
      const u32 parent = (i - 1) / 2;
      if (!less(m_heap[i], m_heap[parent])) break;
      std::swap(m_heap[i], m_heap[parent]);
      i = parent;
    }
  };
  auto heapPop = [&]() {
    m_heap[0] = m_heap.back();
    m_heap.pop_back();
    const u32 n = m_heap.size();
    u32 i = 0;
    for (;;) {
      const u32 l = 2 * i + 1, r = l + 1;
      u32 smallest = i;
      if (l < n && less(m_heap[l], m_heap[smallest])) smallest = l;
      if (r < n && less(m_heap[r], m_heap[smallest])) smallest = r;
      if (smallest == i) break;
      std::swap(m_heap[i], m_heap[smallest]);
      i = smallest;
    }
  };
  // Pops taken faces off a chart's queue and queues its current key.
  auto refresh = [&](u32 c) {
    SegmentChart* chart = m_charts[c];
    while (!chart->candidates.isEmpty() && m_faceCharts[chart->candidates.peekFace()] != -1)
      chart->candidates.pop();
    m_chartVersion[c]++;
    // A chart with an empty queue gets no entry and takes no further part in this call.
    if (!chart->candidates.isEmpty()) heapPush(HeapEntry{chart->candidates.peekCost(), c, m_chartVersion[c]});
  };
  for (u32 c = 0; c < chartCount; c++) refresh(c);
  while (m_facesLeft > 0 && !m_heap.isEmpty()) {
    const HeapEntry top = m_heap[0];
    if (top.version != m_chartVersion[top.chart]) {
      heapPop();
      continue;
    }
    SegmentChart* chart = m_charts[top.chart];
    // Another chart took this face after the key was queued. The chart goes back in with its next
    // free face, at a cost no lower than before.
    if (chart->candidates.isEmpty() || m_faceCharts[chart->candidates.peekFace()] != -1) {
      heapPop();
      refresh(top.chart);
      continue;
    }
    // This is the cheapest key left, and the true keys of the other charts are no lower than their
    // entries, so nothing within the threshold remains.
    if (top.cost > threshold) break;
    heapPop();
    const u32 face = chart->candidates.pop();
    if (!addFaceToChart(chart, face)) chart->failedPlanarRegions.push_back(m_facePlanarRegionId[face]);
    // Needed after a failure as well, because the face just popped was the chart's key.
    refresh(top.chart);
  }
}

// Among the faces that m_bestTriangles kept for their small deviation from the chart's normal, the
// one farthest from the centroid becomes the seed. Returns false when that face or its planar
// region has been a seed of this chart before, which lets buildAtlas stop once no chart has a new
// one.
bool ChartSegmenter::relocateSeed(SegmentChart* chart) {
  m_bestTriangles.clear();
  for (u32 i = 0; i < chart->faces.size(); i++) {
    const u32 f = chart->faces[i];
    // The cost is 0 for a face parallel to the chart's plane and rises to 2 for one that points
    // the opposite way.
    m_bestTriangles.push(f, 1.0f - dot(m_faceNormals[f], chart->basis.normal));
  }
  float bestDistance = -1.0f;
  u32 winner = kNone;
  while (!m_bestTriangles.isEmpty()) {
    const u32 f = m_bestTriangles.pop();
    const float distance = length(m_mesh->computeFaceCentre(f) - chart->centroid);
    if (distance > bestDistance) {
      bestDistance = distance;
      winner = f;
    }
  }
  ATLAS_ASSERT(winner != kNone);
  const u32 winnerRegion = m_facePlanarRegionId[winner];
  for (u32 i = 0; i < chart->seeds.size(); i++) {
    const u32 seed = chart->seeds[i];
    if (seed == winner || m_facePlanarRegionId[seed] == winnerRegion) {
      // Moved to the back because resetCharts starts from the last seed, so an earlier seed can
      // become the current one again.
      std::swap(chart->seeds[i], chart->seeds.back());
      return false;
    }
  }
  chart->seeds.push_back(winner);
  return true;
}

// Merges charts into neighbours of lower index. Merged slots stay null until the end, so the
// indices stored in m_faceCharts remain usable during the scan.
void ChartSegmenter::mergeCharts() {
  const u32 n = m_charts.size();
  m_sharedBoundaryLengthsNoSeams.resize(n);
  m_sharedBoundaryLengths.resize(n);
  m_sharedBoundaryEdgeCount.resize(n);
  for (u32 i = 0; i < n; i++) {
    m_sharedBoundaryLengthsNoSeams[i] = 0.0f;
    m_sharedBoundaryLengths[i] = 0.0f;
    m_sharedBoundaryEdgeCount[i] = 0;
  }
  // A merge into chart i changes neither the charts above i nor their candidates (they only look at
  // higher indices), so rescanning from the top after a merge finds nothing new above i: the scan
  // continues at i itself.
  for (u32 ii = n; ii-- > 0;) {
    SegmentChart* chart = m_charts[ii];
    if (!chart) continue;
    // Collects the mesh border and the normal or texture seams, which are left out of the boundary
    // that the 20 percent test below measures against.
    float externalBoundaryLength = 0.0f;
    m_touchedCharts.clear();
    for (u32 i = 0; i < chart->faces.size(); i++) {
      const u32 f = chart->faces[i];
      for (u32 k = 0; k < 3; k++) {
        const u32 edge = 3 * f + k;
        const float len = m_edgeLengths[edge];
        const u32 twin = m_mesh->oppositeEdge(edge);
        if (twin == kNone) {
          externalBoundaryLength += len;
          continue;
        }
        const i32 other = m_faceCharts[twin / 3];
        ATLAS_ASSERT(other >= 0);
        if (u32(other) == ii) continue;
        // A count of 0 marks the first edge shared with this neighbour, so the neighbour is listed
        // once. The counts go back to 0 when the chart is done.
        if (m_sharedBoundaryEdgeCount[other] == 0) m_touchedCharts.push_back(u32(other));
        m_sharedBoundaryLengths[other] += len;
        m_sharedBoundaryEdgeCount[other]++;
        if (isSeam(edge) && (isNormalSeam(edge) || isTextureSeam(edge)))
          externalBoundaryLength += len;
        else
          m_sharedBoundaryLengthsNoSeams[other] += len;
      }
    }
    // Neighbours from the highest index down, as a full scan over j would meet them.
    u32* touched = m_touchedCharts.data();
    const u32 touchedCount = m_touchedCharts.size();
    for (u32 a = 1; a < touchedCount; a++) {
      const u32 v = touched[a];
      u32 b = a;
      while (b > 0 && touched[b - 1] < v) {
        touched[b] = touched[b - 1];
        b--;
      }
      touched[b] = v;
    }
    bool merged = false;
    for (u32 t = 0; t < touchedCount && !merged; t++) {
      const u32 j = touched[t];
      // The list falls, so only lower indices follow. Those charts meet this one when their own
      // turn comes.
      if (j <= ii) break;
      SegmentChart* other = m_charts[j];
      if (!other) continue;
      const float noSeams = m_sharedBoundaryLengthsNoSeams[j];
      const float shared = m_sharedBoundaryLengths[j];
      if (noSeams <= 0.0f) continue;
      // Rules out a merge when the chart normals are more than 60 degrees apart.
      if (dot(other->basis.normal, chart->basis.normal) < 0.5f) continue;
      if (m_options.chartAreaLimit > 0.0f && chart->area + other->area > m_options.chartAreaLimit) continue;
      if (m_options.boundaryLengthLimit > 0.0f &&
          chart->boundaryLength + other->boundaryLength - shared > m_options.boundaryLengthLimit)
        continue;
      // One test is enough to try: a single face of at most a tenth of the area, a pair of faces
      // joined by several edges, a chart enclosed by this one, or a long shared border without
      // seams. With a boundary of 20, of which 10 is border or seam, a seamless shared length
      // above 0.2 * 10 = 2 qualifies.
      bool tryMerge = false;
      if (chart->faces.size() >= 2 && other->faces.size() == 1 && other->area <= chart->area * 0.1f)
        tryMerge = true;
      else if (other->faces.size() == 2 && m_sharedBoundaryEdgeCount[j] > 1)
        tryMerge = true;
      else if (equal(shared, other->boundaryLength, 1e-4f))
        tryMerge = true;
      else if (noSeams > 0.2f * maxf(0.0f, chart->boundaryLength - externalBoundaryLength))
        tryMerge = true;
      else if (noSeams > 0.75f * other->boundaryLength)
        tryMerge = true;
      if (tryMerge && mergeChart(chart, other, shared)) {
        m_charts[j] = nullptr;
        deleteObject(other);
        merged = true;
      }
    }
    // Clears only the entries in use, so the work depends on the number of neighbours and not of
    // charts.
    for (u32 t = 0; t < touchedCount; t++) {
      const u32 j = touched[t];
      m_sharedBoundaryLengthsNoSeams[j] = 0.0f;
      m_sharedBoundaryLengths[j] = 0.0f;
      m_sharedBoundaryEdgeCount[j] = 0;
    }
    if (merged) ii++;  // scan chart ii again
  }
  // Compact: remove the merged charts and renumber.
  Array<u32>& newIndex = m_touchedCharts;
  newIndex.clear();
  newIndex.resize(n, kNone);
  u32 count = 0;
  // Keeps id equal to the index in m_charts. If chart 1 of 0, 1 and 2 was merged, chart 2 becomes
  // 1 and its faces are renumbered below. Faces of merged charts already carry their owner's
  // index, so kNone is not looked up.
  for (u32 i = 0; i < n; i++) {
    if (!m_charts[i]) continue;
    newIndex[i] = count;
    m_charts[count] = m_charts[i];
    m_charts[count]->id = count;
    count++;
  }
  if (count != n) {
    m_charts.resize(count);
    for (u32 f = 0; f < m_faceCharts.size(); f++) {
      const i32 c = m_faceCharts[f];
      if (c >= 0) m_faceCharts[f] = i32(newIndex[u32(c)]);
    }
  }
}

// Moves the faces into owner first and tests afterwards, because the plane fit, the boundary and
// the projection test read the joined state. On failure undo restores the owner and the face
// tables; on success the caller deletes chart.
bool ChartSegmenter::mergeChart(SegmentChart* owner, SegmentChart* chart, float sharedBoundaryLength) {
  const u32 oldOwnerFaceCount = owner->faces.size();
  const PointSums oldSums = owner->sums;
  const Vector3 oldConeAxis = owner->coneAxis;
  const float oldConeMinDot = owner->coneMinDot;
  for (u32 i = 0; i < chart->faces.size(); i++) {
    const u32 f = chart->faces[i];
    m_facePositionInChart[f] = owner->faces.size();
    owner->faces.push_back(f);
    m_faceCharts[f] = i32(owner->id);
    addFaceToSums(owner->sums, f);
    owner->coneMinDot = minf(owner->coneMinDot, dot(m_faceNormals[f], owner->coneAxis));
  }
  m_boundaryLog.clear();
  addFacesToBoundary(owner, oldOwnerFaceCount);
  auto undo = [&]() {
    // Must come before the face positions are put back: the boundary is ordered by them, and an
    // added edge is found through the position it was inserted with.
    undoBoundaryChanges(owner);
    owner->faces.resize(oldOwnerFaceCount);
    owner->sums = oldSums;
    // hasMixedOrientation may have moved the cone during the test, so it is restored along with
    // the sums.
    owner->coneAxis = oldConeAxis;
    owner->coneMinDot = oldConeMinDot;
    for (u32 i = 0; i < chart->faces.size(); i++) {
      m_faceCharts[chart->faces[i]] = i32(chart->id);
      m_facePositionInChart[chart->faces[i]] = i;
    }
  };
  Basis basis;
  if (!computeChartBasis(owner, &basis)) {
    undo();
    return false;
  }
  // A fitted plane has no preferred side, so the first face decides it.
  if (dot(basis.normal, m_faceNormals[owner->faces[0]]) < 0.0f) basis.normal = -basis.normal;
  if (!isChartProjectionValid(owner)) {
    undo();
    return false;
  }
  // Assigned only after the test, which therefore ran against the owner's earlier basis.
  owner->basis = basis;
  for (u32 i = 0; i < chart->failedPlanarRegions.size(); i++)
    owner->failedPlanarRegions.push_back(chart->failedPlanarRegions[i]);
  owner->area += chart->area;
  owner->boundaryLength += chart->boundaryLength - sharedBoundaryLength;
  return true;
}

// Adds the whole planar region of face, or nothing. The first region of a chart skips the fit and
// the projection test and cannot fail, which createChart and resetCharts count on. Later regions
// are appended, tested and taken out again on failure, and the caller records the failed region.
bool ChartSegmenter::addFaceToChart(SegmentChart* chart, u32 face) {
  const u32 oldFaceCount = chart->faces.size();
  const bool firstFace = oldFaceCount == 0;
  const PointSums oldSums = chart->sums;
  const Vector3 oldConeAxis = chart->coneAxis;
  const float oldConeMinDot = chart->coneMinDot;
  if (firstFace) {
    chart->coneAxis = m_faceNormals[face];
    chart->coneMinDot = 1.0f;
  }
  for (u32 f = face;;) {
    ATLAS_ASSERT(m_faceCharts[f] == -1);
    m_facePositionInChart[f] = chart->faces.size();
    chart->faces.push_back(f);
    addFaceToSums(chart->sums, f);
    chart->coneMinDot = minf(chart->coneMinDot, dot(m_faceNormals[f], chart->coneAxis));
    f = m_nextPlanarRegionFace[f];
    if (f == face) break;
  }
  auto undo = [&]() {
    chart->faces.resize(oldFaceCount);
    chart->sums = oldSums;
    chart->coneAxis = oldConeAxis;
    chart->coneMinDot = oldConeMinDot;
  };
  Basis basis;
  if (firstFace) {
    basis.normal = m_faceNormals[face];
    const Vector3& p0 = m_mesh->position(m_mesh->vertexAt(3 * face + 0));
    const Vector3& p1 = m_mesh->position(m_mesh->vertexAt(3 * face + 1));
    // An edge of the face lies in its plane, so this tangent is perpendicular to the normal and no
    // fit is needed.
    basis.tangent = normalize(p0 - p1);
    basis.bitangent = cross(basis.normal, basis.tangent);
  } else {
    if (!computeChartBasis(chart, &basis)) {
      undo();
      return false;
    }
    if (dot(basis.normal, m_faceNormals[face]) < 0.0f) basis.normal = -basis.normal;
    // The projection is tested with the chart's basis before this addition.
    for (u32 i = oldFaceCount; i < chart->faces.size(); i++) m_faceCharts[chart->faces[i]] = i32(chart->id);
    // The chart ids were set just above because addFacesToBoundary uses them to tell inner edges
    // from outer ones. A failure has to set them back to -1, or the faces would look taken.
    m_boundaryLog.clear();
    addFacesToBoundary(chart, oldFaceCount);
    if (!isChartProjectionValid(chart)) {
      undoBoundaryChanges(chart);
      for (u32 i = oldFaceCount; i < chart->faces.size(); i++) m_faceCharts[chart->faces[i]] = -1;
      undo();
      return false;
    }
  }
  chart->basis = basis;
  for (u32 i = oldFaceCount; i < chart->faces.size(); i++) chart->area += m_faceAreas[chart->faces[i]];
  chart->boundaryLength = computeBoundaryLength(chart, face);
  for (u32 i = oldFaceCount; i < chart->faces.size(); i++) {
    const u32 f = chart->faces[i];
    m_faceCharts[f] = i32(chart->id);
    m_facesLeft--;
    chart->centroidSum += m_mesh->computeFaceCentre(f);
  }
  // Only now do the faces of a first region carry the chart's id, which the boundary update needs.
  if (firstFace) {
    m_boundaryLog.clear();
    addFacesToBoundary(chart, 0);
  }
  // This is the mean of the face centres, each with the same weight whatever its area.
  chart->centroid = chart->centroidSum / float(chart->faces.size());
  rebuildCandidates(chart);
  return true;
}

// Searches for the first key that is not lower, then checks that the edge itself is there. kNone
// means it is not on the boundary.
u32 ChartSegmenter::findBoundaryEdge(const SegmentChart* chart, u32 edge) const {
  const u32 key = boundaryKey(edge);
  u32 lo = 0, hi = chart->boundary.size();
  while (lo < hi) {
    const u32 mid = (lo + hi) / 2;
    if (boundaryKey(chart->boundary[mid]) < key) lo = mid + 1;
    else hi = mid;
  }
  if (lo < chart->boundary.size() && chart->boundary[lo] == edge) return lo;
  return kNone;
}

void ChartSegmenter::removeBoundaryEdge(SegmentChart* chart, u32 edge) {
  const u32 i = findBoundaryEdge(chart, edge);
  ATLAS_ASSERT(i != kNone);
  chart->boundary.removeAt(i);
}

// Inserting at the place of the key keeps the list ordered, which the binary searches and the push
// order in rebuildCandidates depend on.
void ChartSegmenter::insertBoundaryEdge(SegmentChart* chart, u32 edge) {
  const u32 key = boundaryKey(edge);
  u32 lo = 0, hi = chart->boundary.size();
  while (lo < hi) {
    const u32 mid = (lo + hi) / 2;
    if (boundaryKey(chart->boundary[mid]) < key) lo = mid + 1;
    else hi = mid;
  }
  chart->boundary.insertAt(lo, edge);
}

// Faces from position firstFace on were just appended (their chart is set): their edges join the
// boundary unless they face the chart, and the edges of older faces they cover leave it.
void ChartSegmenter::addFacesToBoundary(SegmentChart* chart, u32 firstFace) {
  for (u32 i = firstFace; i < chart->faces.size(); i++) {
    const u32 f = chart->faces[i];
    for (u32 k = 0; k < 3; k++) {
      const u32 edge = 3 * f + k;
      const u32 twin = m_mesh->oppositeEdge(edge);
      if (twin != kNone && m_faceCharts[twin / 3] == i32(chart->id)) {
        // An edge whose twin is in the chart is an inner one. If the twin's face is older, the
        // twin was on the boundary and leaves it; if both faces are new, neither edge was
        // inserted, so there is nothing to remove.
        if (m_facePositionInChart[twin / 3] < firstFace) {
          removeBoundaryEdge(chart, twin);
          m_boundaryLog.push_back(BoundaryChange{twin, false});
        }
        continue;
      }
      insertBoundaryEdge(chart, edge);
      m_boundaryLog.push_back(BoundaryChange{edge, true});
    }
  }
}

void ChartSegmenter::undoBoundaryChanges(SegmentChart* chart) {
  // Runs backwards, so that each step meets the list as the change had left it.
  for (u32 i = m_boundaryLog.size(); i-- > 0;) {
    const BoundaryChange& change = m_boundaryLog[i];
    if (change.added) removeBoundaryEdge(chart, change.edge);
    else insertBoundaryEdge(chart, change.edge);
  }
  m_boundaryLog.clear();
}

bool ChartSegmenter::failedRegion(const SegmentChart* chart, u32 region) const {
  for (u32 i = 0; i < chart->failedPlanarRegions.size(); i++)
    if (chart->failedPlanarRegions[i] == region) return true;
  return false;
}

// Same pushes, in the same order, as visiting every chart face and corner: the edges that can lead to a
// free face are exactly the boundary edges, kept in face and corner order. A face's cost does not
// change within one rebuild, so it is evaluated once.
void ChartSegmenter::rebuildCandidates(SegmentChart* chart) {
  chart->candidates.clear();
  m_costedFaces.clear();
  for (u32 i = 0; i < chart->boundary.size(); i++) {
    const u32 twin = m_mesh->oppositeEdge(chart->boundary[i]);
    if (twin == kNone) continue;
    const u32 h = twin / 3;
    if (m_faceCharts[h] != -1) continue;
    if (failedRegion(chart, m_facePlanarRegionId[h])) continue;
    // A face that touches two boundary edges is pushed twice with the same cost. FLT_MAX stands
    // for both not evaluated and refused, so a refused face may be evaluated again but is not
    // pushed.
    float cost = m_candidateCost[h];
    if (cost == FLT_MAX) {
      cost = evaluateCost(chart, h);
      m_candidateCost[h] = cost;
      m_costedFaces.push_back(h);
    }
    if (cost < FLT_MAX) chart->candidates.push(h, cost);
  }
  // The costs hold only for this chart in its present state, so the marks are restored for the
  // next rebuild.
  for (u32 i = 0; i < m_costedFaces.size(); i++) m_candidateCost[m_costedFaces[i]] = FLT_MAX;
}

// Adds the three corners of the face, so a vertex counts once for each chart face that uses it.
// The sums are doubles because the fit later subtracts values of similar size.
void ChartSegmenter::addFaceToSums(PointSums& sums, u32 face) const {
  for (u32 k = 0; k < 3; k++) {
    const Vector3& p = m_mesh->position(m_mesh->vertexAt(3 * face + k));
    const double x = double(p.x) - m_origin[0], y = double(p.y) - m_origin[1], z = double(p.z) - m_origin[2];
    sums.s1[0] += x;
    sums.s1[1] += y;
    sums.s1[2] += z;
    sums.s2[0] += x * x;
    sums.s2[1] += x * y;
    sums.s2[2] += x * z;
    sums.s2[3] += y * y;
    sums.s2[4] += y * z;
    sums.s2[5] += z * z;
    sums.count++;
  }
}

// Plane fit over the three corners of every chart face, from the running sums.
bool ChartSegmenter::computeChartBasis(SegmentChart* chart, Basis* basis) {
  const PointSums& sums = chart->sums;
  ATLAS_ASSERT(sums.count >= 3);
  // Three corners mean a single face, whose plane needs no fit. The callers turn the normal to the
  // right side afterwards.
  if (sums.count == 3) {
    const u32 f = chart->faces[0];
    const Vector3& p0 = m_mesh->position(m_mesh->vertexAt(3 * f + 0));
    const Vector3& p1 = m_mesh->position(m_mesh->vertexAt(3 * f + 1));
    const Vector3& p2 = m_mesh->position(m_mesh->vertexAt(3 * f + 2));
    basis->normal = normalize(cross(p2 - p0, p1 - p0));
    basis->tangent = computeTangent(basis->normal);
    basis->bitangent = cross(basis->normal, basis->tangent);
    return true;
  }
  const double n = double(sums.count);
  float c[6];
  const int pairs[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
  for (int i = 0; i < 6; i++) {
    // Gives the products of offsets from the mean without visiting the points again. For x = 0, 1,
    // 2 the sums are 5 and 3, and 5 - 3 * 3 / 3 = 2 equals 1 + 0 + 1. A common shift cancels out,
    // so measuring from m_origin does not matter.
    double v = sums.s2[i] - sums.s1[pairs[i][0]] * sums.s1[pairs[i][1]] / n;
    // A sum of squares cannot be negative, but rounding can make the difference so in a flat
    // direction.
    if (pairs[i][0] == pairs[i][1] && v < 0.0) v = 0.0;
    c[i] = float(v);
  }
  Vector3 normal;
  if (leastSquaresNormalFromCovariance(c[0], c[1], c[2], c[3], c[4], c[5], &normal)) {
    basis->normal = normal;
    basis->tangent = computeTangent(normal);
    basis->bitangent = cross(normal, basis->tangent);
    return true;
  }
  // Reached when the determinants give no normal, as for corners nearly on a line; the
  // eigenvectors may still yield a frame.
  return eigenBasisFromCovariance(c, basis);
}

// Projects the corners of the chart's boundary edges onto its basis.
void ChartSegmenter::projectChartFaces(const SegmentChart* chart) {
  // Corners off the boundary keep old values in m_texcoords, which does no harm because only
  // boundary edges go into the grid.
  const Basis& basis = chart->basis;
  for (u32 i = 0; i < chart->boundary.size(); i++) {
    const u32 edge = chart->boundary[i];
    for (u32 corner : {edge, nextCorner(edge)}) {
      const Vector3& p = m_mesh->position(m_mesh->vertexAt(corner));
      m_texcoords[corner] = Vector2(dot(basis.tangent, p), dot(basis.bitangent, p));
    }
  }
}

// Whether the chart's faces project with mixed orientation onto its basis. The cone around every
// face normal usually decides it at once; otherwise every face is projected and the cone is centred
// on the projection direction.
bool ChartSegmenter::hasMixedOrientation(SegmentChart* chart) {
  const Basis& basis = chart->basis;
  const Vector3 n = cross(basis.tangent, basis.bitangent);
  const float len = length(n);
  if (len > 0.0f && isFinite(len)) {
    const Vector3 dir = n / len;
    // The clamps keep a dot product rounded above 1 from turning acos into NaN. A cone of 20
    // degrees with its axis 30 degrees off the projection direction reaches at most 50 degrees
    // from it, so no face is turned away. The second test below is the same for a chart seen
    // wholly from behind.
    const float coneAngle = std::acos(maxf(-1.0f, minf(1.0f, chart->coneMinDot)));
    const float offset = std::acos(maxf(-1.0f, minf(1.0f, dot(chart->coneAxis, dir))));
    const float margin = 1e-3f;
    if (coneAngle + offset < kPi * 0.5f - margin) return false;
    if (coneAngle + (kPi - offset) < kPi * 0.5f - margin) return false;
  }
  u32 flipped = 0;
  float minDot = 1.0f, maxDot = -1.0f, sumDot = 0.0f;
  const Vector3 dir = len > 0.0f ? n / len : Vector3(0.0f, 0.0f, 1.0f);
  const u32 faceCount = chart->faces.size();
  for (u32 i = 0; i < faceCount; i++) {
    const u32 f = chart->faces[i];
    Vector2 t[3];
    for (u32 k = 0; k < 3; k++) {
      const Vector3& p = m_mesh->position(m_mesh->vertexAt(3 * f + k));
      t[k] = Vector2(dot(basis.tangent, p), dot(basis.bitangent, p));
    }
    const float area = 0.5f * ((t[1].x - t[0].x) * (t[2].y - t[0].y) - (t[1].y - t[0].y) * (t[2].x - t[0].x));
    if (area < 0.0f) flipped++;
    const float d = dot(m_faceNormals[f], dir);
    minDot = minf(minDot, d);
    maxDot = maxf(maxDot, d);
    sumDot += d;
  }
  if (len > 0.0f && isFinite(len)) {
    // Centre the cone on the side where the faces lie.
    chart->coneAxis = sumDot >= 0.0f ? dir : -dir;
    // Reversing the axis changes the sign of the dots: values from -0.9 to -0.6 become 0.6 to 0.9,
    // so the new minimum is -maxDot.
    chart->coneMinDot = sumDot >= 0.0f ? minDot : -maxDot;
  }
  // A chart whose faces are all flipped passes, since it is merely mirrored as a whole.
  return flipped > 0 && flipped < faceCount;
}

// Works on the chart's current basis and boundary list, so the boundary must already include the
// new faces. Uniform orientation alone is not enough: the outline can still cross itself, and the
// grid looks for that.
bool ChartSegmenter::isChartProjectionValid(SegmentChart* chart) {
  if (hasMixedOrientation(chart)) return false;
  projectChartFaces(chart);
  m_boundaryGrid.reset(m_texcoords.data());
  for (u32 i = 0; i < chart->boundary.size(); i++) m_boundaryGrid.append(chart->boundary[i]);
  return !m_boundaryGrid.intersect(m_mesh->epsilon());
}

// Gives the length after the region of face joins. With a boundary of 10, a triangle with sides 3,
// 4 and 5 that touches along the 5 gives 10 - 5 + 3 + 4 = 12. Edges within the region are skipped.
float ChartSegmenter::computeBoundaryLength(const SegmentChart* chart, u32 face) const {
  float d = chart->boundaryLength;
  const u32 region = m_facePlanarRegionId[face];
  for (u32 f = face;;) {
    for (u32 k = 0; k < 3; k++) {
      const u32 edge = 3 * f + k;
      const float len = m_edgeLengths[edge];
      const u32 twin = m_mesh->oppositeEdge(edge);
      if (twin == kNone) {
        d += len;
      } else {
        const u32 g = twin / 3;
        if (m_facePlanarRegionId[g] == region) continue;
        if (m_faceCharts[g] == i32(chart->id)) d -= len;
        else d += len;
      }
    }
    f = m_nextPlanarRegionFace[f];
    if (f == face) break;
  }
  return maxf(0.0f, d);
}

// The boundary length, seam and straightness terms all walk the corners of the candidate's planar
// region; one walk gathers them, each summed in the same order as walking for it alone.
float ChartSegmenter::evaluateCost(const SegmentChart* chart, u32 face) const {
  const float d = dot(m_faceNormals[face], chart->basis.normal);
  // Refuses normals about 75 degrees or more away from the chart's. FLT_MAX keeps a face out of
  // the queue altogether.
  if (d <= 0.26f) return FLT_MAX;
  const bool needArea = m_options.chartAreaLimit > 0.0f || m_options.roundnessWeight > 0.0f;
  const bool needBoundary = m_options.boundaryLengthLimit > 0.0f || m_options.roundnessWeight > 0.0f;
  const bool hasNormals = (m_mesh->flags() & MeshFlags::HasNormals) != 0;
  const u32 region = m_facePlanarRegionId[face];
  const i32 id = i32(chart->id);
  float newChartArea = needArea ? chart->area : 0.0f;
  float boundary = chart->boundaryLength;
  float lIn = 0.0f, lOut = 0.0f;
  float sharedLength = 0.0f, normalSeam = 0.0f, textureSeam = 0.0f;
  for (u32 f = face;;) {
    if (needArea) newChartArea += m_faceAreas[f];
    for (u32 k = 0; k < 3; k++) {
      const u32 edge = 3 * f + k;
      const float len = m_edgeLengths[edge];
      const u32 twin = m_mesh->oppositeEdge(edge);
      if (twin == kNone) {
        boundary += len;
        lOut += len;
        continue;
      }
      const u32 g = twin / 3;
      if (m_facePlanarRegionId[g] == region) continue;
      if (m_faceCharts[g] != id) {
        boundary += len;
        lOut += len;
        continue;
      }
      boundary -= len;
      lIn += len;
      sharedLength += len;
      if (!isSeam(edge)) continue;
      if (isNormalSeam(edge)) {
        float gn;
        if (hasNormals) {
          const Vector3& a = m_mesh->normal(m_mesh->vertexAt(edge));
          const Vector3& b = m_mesh->normal(m_mesh->vertexAt(nextCorner(edge)));
          const Vector3& a2 = m_mesh->normal(m_mesh->vertexAt(twin));
          const Vector3& b2 = m_mesh->normal(m_mesh->vertexAt(nextCorner(twin)));
          // The twin runs the other way, so the start of one edge meets the end of the other. The
          // result is 1 for matching normals and 0 when both ends are perpendicular or worse.
          gn = (clamp01(dot(a, b2)) + clamp01(dot(b, a2))) * 0.5f;
        } else {
          gn = clamp01(dot(m_faceNormals[f], m_faceNormals[g]));
        }
        normalSeam += len * (1.0f - gn);
      }
      if (isTextureSeam(edge)) textureSeam += len;
    }
    f = m_nextPlanarRegionFace[f];
    if (f == face) break;
  }
  const float newBoundaryLength = needBoundary ? maxf(0.0f, boundary) : 0.0f;
  if (m_options.chartAreaLimit > 0.0f && newChartArea > m_options.chartAreaLimit) return FLT_MAX;
  if (m_options.boundaryLengthLimit > 0.0f && newBoundaryLength > m_options.boundaryLengthLimit) return FLT_MAX;
  float cost = 0.0f;
  if (m_options.normalSeamWeight > 0.0f) {
    // The share of the common border that is creased: with 4 units shared, 2 of them between
    // perpendicular normals, it is 0.5. A weight of 1000 or more turns a crease into a hard
    // barrier.
    const float m = normalSeam > 0.0f ? normalSeam / sharedLength : 0.0f;
    if (m > 0.0f && m_options.normalSeamWeight >= 1000.0f) return FLT_MAX;
    cost += m_options.normalSeamWeight * m;
  }
  if (m_options.normalDeviationWeight > 0.0f) cost += m_options.normalDeviationWeight * (1.0f - d);
  if (m_options.roundnessWeight > 0.0f) {
    // Charged only if the chart gets less round. 12.566371 is 4 pi, which makes the term 1 for a
    // circle and about 1.27 for a square before the weight is applied.
    const float oldRoundness = square(chart->boundaryLength) / chart->area;
    const float newRoundness = square(newBoundaryLength) / newChartArea;
    if (newRoundness > oldRoundness)
      cost += m_options.roundnessWeight * square(newBoundaryLength) / (newChartArea * 12.566371f);
  }
  // Never above 0 for a positive weight, so it acts as a discount: 7 units shared and 5 outside
  // give -2 / 12, while 5 shared and 7 outside give 0.
  if (m_options.straightnessWeight > 0.0f && lIn + lOut > 0.0f)
    cost += m_options.straightnessWeight * minf(0.0f, (lOut - lIn) / (lOut + lIn));
  if (m_options.textureSeamWeight > 0.0f && textureSeam > 0.0f)
    cost += m_options.textureSeamWeight * (textureSeam / sharedLength);
  ATLAS_ASSERT(isFinite(cost));
  return cost;
}

// The two sides of a seam use different vertices. The twin runs backwards, so the start of edge is
// compared with the end of twin. A border edge has no other side and is not a seam.
bool ChartSegmenter::isSeam(u32 edge) const {
  const u32 twin = m_mesh->oppositeEdge(edge);
  if (twin == kNone) return false;
  return m_mesh->vertexAt(edge) != m_mesh->vertexAt(nextCorner(twin)) ||
         m_mesh->vertexAt(nextCorner(edge)) != m_mesh->vertexAt(twin);
}

// Coordinates are compared exactly, so even a tiny difference across the edge counts.
bool ChartSegmenter::isTextureSeam(u32 edge) const {
  const u32 twin = m_mesh->oppositeEdge(edge);
  if (twin == kNone) return false;
  const Vector2& a = m_mesh->texcoord(m_mesh->vertexAt(edge));
  const Vector2& b = m_mesh->texcoord(m_mesh->vertexAt(nextCorner(twin)));
  const Vector2& c = m_mesh->texcoord(m_mesh->vertexAt(nextCorner(edge)));
  const Vector2& d = m_mesh->texcoord(m_mesh->vertexAt(twin));
  return a.x != b.x || a.y != b.y || c.x != d.x || c.y != d.y;
}

// With vertex normals, an edge with shared vertices is no seam, and split vertices make one if a
// component differs by more than 0.001. Without them the face normals are compared in the same
// way, and two faces of one planar region have no seam between them.
bool ChartSegmenter::isNormalSeam(u32 edge) const {
  const u32 twin = m_mesh->oppositeEdge(edge);
  if (twin == kNone) return false;
  if (m_mesh->flags() & MeshFlags::HasNormals) {
    const u32 a = m_mesh->vertexAt(edge);
    const u32 b = m_mesh->vertexAt(nextCorner(edge));
    const u32 a2 = m_mesh->vertexAt(twin);
    const u32 b2 = m_mesh->vertexAt(nextCorner(twin));
    if (b == a2 && a == b2) return false;
    auto differ = [](const Vector3& n0, const Vector3& n1) {
      return std::fabs(n0.x - n1.x) > 0.001f || std::fabs(n0.y - n1.y) > 0.001f || std::fabs(n0.z - n1.z) > 0.001f;
    };
    if (differ(m_mesh->normal(a), m_mesh->normal(b2))) return true;
    return differ(m_mesh->normal(b), m_mesh->normal(a2));
  }
  const u32 f = edge / 3, g = twin / 3;
  if (m_facePlanarRegionId[f] == m_facePlanarRegionId[g]) return false;
  const Vector3& n0 = m_faceNormals[f];
  const Vector3& n1 = m_faceNormals[g];
  return std::fabs(n0.x - n1.x) > 0.001f || std::fabs(n0.y - n1.y) > 0.001f || std::fabs(n0.z - n1.z) > 0.001f;
}

}  // namespace internal
}  // namespace atlasgen
