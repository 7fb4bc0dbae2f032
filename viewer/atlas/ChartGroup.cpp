/*
 * Copies one face group of a source mesh into a standalone mesh, cuts it into charts and gives the
 * charts UVs. The group mesh is built on construction, computeCharts then fills the chart list,
 * and flattenCharts works on that list. Flattening starts from an orthographic projection; a
 * non-planar chart whose projection stretches or crosses itself too much goes on to the caller's
 * callback or a least-squares conformal solve. The quality record stored in the chart carries the
 * verdict, and charts that isInvalid rejects are swapped for piecewise ones. Building and
 * flattening run as parallel tasks, while replacement stays on the calling thread because it edits
 * the shared chart list.
 */
#include "ChartGroup.h"

#include "SparseSolver.h"

namespace atlasgen {
namespace internal {

ChartGroup::ChartGroup(u32 groupId, const Mesh* sourceMesh, u32 faceGroup)
    : m_sourceMeshId(sourceMesh->id()),
      m_unitExponent(sourceMesh->unitExponent()),
      m_groupId(groupId),
      m_holdsIgnoredFaces(faceGroup == kInvalidFaceGroup) {
  // A real face group is walked through its linked list of faces; ignored faces are found by
  // scanning the whole mesh for the invalid group id.
  if (!m_holdsIgnoredFaces) {
    const u32 count = sourceMesh->faceGroupFaceCount(faceGroup);
    m_sourceFaceOfFace.reserve(count);
    for (u32 f = sourceMesh->faceGroupHeadFace(faceGroup); f != kNone; f = sourceMesh->faceGroupNextFace(f))
      m_sourceFaceOfFace.push_back(f);
  } else {
    for (u32 f = 0; f < sourceMesh->faceCount(); f++)
      if (sourceMesh->faceGroupAt(f) == kInvalidFaceGroup) m_sourceFaceOfFace.push_back(f);
  }
  const u32 faceCount = m_sourceFaceOfFace.size();
  ATLAS_ASSERT_AS(faceCount > 0, "ChartGroup", "faceCount > 0");
  const bool hasNormals = (sourceMesh->flags() & MeshFlags::HasNormals) != 0;
  // Three vertices per face is the upper bound, reached when no two faces share a vertex.
  m_groupMesh = newObject<Mesh>(sourceMesh->epsilon(), faceCount * 3, faceCount,
                                hasNormals ? u32(MeshFlags::HasNormals) : 0u);
  // Vertices are renumbered in order of first use. Source faces (7, 9, 4) and (4, 9, 12) become
  // (0, 1, 2) and (2, 1, 3), with 7, 9, 4, 12 recorded as the source vertices.
  HashLookup<u32> sourceVertexToVertex(faceCount * 3);
  Array<u32> faceVertices;
  faceVertices.resize(faceCount * 3);
  for (u32 f = 0; f < faceCount; f++) {
    const u32 sourceFace = m_sourceFaceOfFace[f];
    for (u32 k = 0; k < 3; k++) {
      const u32 sourceVertex = sourceMesh->vertexAt(3 * sourceFace + k);
      u32 vertex = sourceVertexToVertex.get(sourceVertex);
      if (vertex == kNone) {
        // The index handed out by the lookup must equal the position of the entries appended to
        // m_sourceVertexOfVertex and to the group mesh, so the three additions have to stay
        // together and in step.
        vertex = sourceVertexToVertex.add(sourceVertex);
        m_sourceVertexOfVertex.push_back(sourceVertex);
        m_groupMesh->addVertex(sourceMesh->position(sourceVertex),
                               hasNormals ? sourceMesh->normal(sourceVertex) : Vector3(),
                               sourceMesh->texcoord(sourceVertex));
      }
      faceVertices[3 * f + k] = vertex;
    }
  }
  for (u32 f = 0; f < faceCount; f++) {
    const Mesh::AddFaceResult result = m_groupMesh->addFace(faceVertices[3 * f], faceVertices[3 * f + 1],
                                                            faceVertices[3 * f + 2], false, !m_holdsIgnoredFaces);
    ATLAS_ASSERT_AS(result == Mesh::AddFaceResult::OK, "ChartGroup", "result == Mesh::AddFaceResult::OK");
  }
  // The group of ignored faces stops here, without colocal or boundary data.
  if (!m_holdsIgnoredFaces) {
    m_groupMesh->createColocals();
    m_groupMesh->createBoundaries();
  }
}

ChartGroup::~ChartGroup() {
  destroyCharts();
  deleteObject(m_groupMesh);
}

void ChartGroup::destroyCharts() {
  for (u32 i = 0; i < m_chartList.size(); i++) deleteObject(m_chartList[i]);
  m_chartList.clear();
}

namespace {

// Arguments of one build task. The pointers are borrowed, so what they point at must outlive the
// wait on the task group.
struct BuildChartTaskArgs {
  const Mesh* groupMesh;
  const Basis* basis;
  const u32* faces;
  u32 faceCount;
  u32 sourceMeshId;
  u32 groupId;
  u32 chartIndex;
  PerThread<ChartBuildScratch>* buildScratch;
  // Element of the chart list reserved for this task; since no two tasks share a slot, results are
  // stored without locking.
  Chart** slot;
};

// The scratch is fetched inside the task so that it belongs to the thread running it, not to the
// thread that queued it.
void buildChartTask(void* userData) {
  BuildChartTaskArgs* args = static_cast<BuildChartTaskArgs*>(userData);
  *args->slot = newObject<Chart>(args->buildScratch->current(), *args->basis, args->faces, args->faceCount,
                                 args->groupMesh);
}

struct FlattenChartTaskArgs {
  Chart* chart;
  ParameterizeCallback callback;
  PerThread<BoundaryEdgeGrid>* grids;
};

void flattenChartTask(void* userData) {
  FlattenChartTaskArgs* args = static_cast<FlattenChartTaskArgs*>(userData);
  flattenChart(args->chart, args->callback, args->grids->current());
}

}  // namespace

void ChartGroup::computeCharts(TaskScheduler* scheduler, const ChartOptions& options, ChartSegmenter& segmenter,
                               PerThread<ChartBuildScratch>* buildScratch) {
  // The limits are in the caller's units; the group mesh may be rescaled.
  m_options = options;
  // Positions scaled by 2^e scale lengths by 2^e and areas by 2^(2e). With an exponent of 3, a
  // boundary limit of 2 becomes 16 and an area limit of 5 becomes 320.
  if (m_unitExponent != 0) {
    m_options.chartAreaLimit = float(std::ldexp(double(options.chartAreaLimit), 2 * m_unitExponent));
    m_options.boundaryLengthLimit = float(std::ldexp(double(options.boundaryLengthLimit), m_unitExponent));
  }
  destroyCharts();
  segmenter.reset(m_groupMesh, m_options);
  segmenter.buildAtlas(m_options);
  const u32 chartCount = segmenter.chartCount();
  // Sized before any task starts, because the tasks hold addresses of its elements and a later
  // reallocation would leave them dangling.
  m_chartList.resize(chartCount);
  if (chartCount == 0) return;
  Array<BuildChartTaskArgs> args;
  args.resize(chartCount);
  GroupHandle group = scheduler->createTaskGroup(chartCount);
  for (u32 i = 0; i < chartCount; i++) {
    BuildChartTaskArgs& a = args[i];
    a.groupMesh = m_groupMesh;
    // Basis and face list are read straight from the segmenter, so it must not be reset before the
    // wait below returns.
    a.basis = &segmenter.chartBasis(i);
    a.faces = segmenter.chartFaces(i).data();
    a.faceCount = segmenter.chartFaces(i).size();
    a.sourceMeshId = m_sourceMeshId;
    a.groupId = m_groupId;
    a.chartIndex = i;
    a.buildScratch = buildScratch;
    a.slot = &m_chartList[i];
    scheduler->run(group, buildChartTask, &a);
  }
  // Also keeps args alive until the last task has read its entry.
  scheduler->wait(&group);
}

void ChartGroup::flattenCharts(TaskScheduler* scheduler, ParameterizeCallback callback,
                               PerThread<BoundaryEdgeGrid>* grids, PerThread<ChartBuildScratch>* buildScratch,
                               PerThread<PiecewiseFlattener>* flatteners) {
  // Works in two phases: all charts are flattened in parallel, then the rejected ones are split
  // and replaced one after another. Replacement pieces are appended without passing through
  // flattenChart.
  m_replacementChartCount = 0;
  const u32 chartCount = m_chartList.size();
  if (chartCount == 0) return;
  {
    Array<FlattenChartTaskArgs> args;
    args.resize(chartCount);
    GroupHandle group = scheduler->createTaskGroup(chartCount);
    for (u32 i = 0; i < chartCount; i++) {
      args[i] = FlattenChartTaskArgs{m_chartList[i], callback, grids};
      scheduler->run(group, flattenChartTask, &args[i]);
    }
    scheduler->wait(&group);
  }
  // Holds pointers rather than indices, since appending pieces and removing charts below shifts
  // positions in the list.
  Array<Chart*> invalid;
  for (u32 i = 0; i < chartCount; i++)
    if (isInvalid(m_chartList[i]->quality)) invalid.push_back(m_chartList[i]);
  if (invalid.isEmpty()) return;
  PiecewiseFlattener& flattener = flatteners->current();
  ChartBuildScratch& scratch = buildScratch->current();
  for (u32 i = 0; i < invalid.size(); i++) {
    Chart* chart = invalid[i];
    // When the unified mesh had its t-junctions repaired, the copy from before the repair is split
    // instead, so that piece faces still index the parent chart's own faces.
    const Mesh* mesh = chart->unmodifiedUnifiedMesh ? chart->unmodifiedUnifiedMesh : chart->unifiedMesh;
    // The unified mesh can hold faces past initialFaceCount that do not belong to the chart's
    // original faces; the limit keeps them out of the pieces.
    const u32 faceCount = chart->unmodifiedUnifiedMesh ? mesh->faceCount() : chart->initialFaceCount;
    flattener.reset(mesh, faceCount);
    while (flattener.computeChart()) {
      const Array<u32>& pieceFaces = flattener.pieceFaces();
      Chart* piece = newObject<Chart>(scratch, chart, mesh, pieceFaces.data(), pieceFaces.size(),
                                      flattener.pieceUvs().data(), m_groupMesh);
      m_chartList.push_back(piece);
      m_replacementChartCount++;
    }
  }
  // Rejected charts are deleted after all pieces exist, because a piece is constructed from its
  // parent. A list of three charts with one rejected and split in two ends with four.
  for (u32 i = 0; i < invalid.size(); i++) {
    for (u32 j = 0; j < m_chartList.size(); j++) {
      if (m_chartList[j] == invalid[i]) {
        m_chartList.removeAt(j);
        break;
      }
    }
    deleteObject(invalid[i]);
    m_invalidChartCount++;
  }
}

// ---- Flattening of one chart -------------------------------------------------------------------

void flattenChart(Chart* chart, ParameterizeCallback callback, BoundaryEdgeGrid& grid) {
  Mesh* mesh = chart->unifiedMesh;
  const Basis& basis = chart->basis;
  // Projects the vertices onto the chart's tangent plane. This is the final map for planar and
  // ortho charts; for the conformal solve it supplies the starting values and the fixed positions
  // of the two pins.
  for (u32 v = 0; v < mesh->vertexCount(); v++) {
    const Vector3& p = mesh->position(v);
    mesh->texcoord(v) = Vector2(dot(basis.tangent, p), dot(basis.bitangent, p));
  }
  FlatteningQuality& quality = chart->quality;
  if (chart->type != ChartType::Planar) {
    testBoundaryCrossing(quality, mesh, grid);
    countFlippedFaces(quality, mesh, chart->initialFaceCount);
    computeMetrics(quality, mesh, chart->initialFaceCount);
    // The area test matters because a chart whose faces were all skipped by computeMetrics has
    // zero stretch and would otherwise pass. Flipped faces do not block the ortho type, but their
    // count stays in the quality record and makes the chart invalid.
    if (!quality.crossesBoundary && quality.totalGeometricArea > 0.0f && quality.stretchMetric <= 1.1f &&
        quality.maxStretchMetric <= 1.25f)
      chart->type = ChartType::Ortho;
  } else {
    // Planar charts keep their projection; a projection that flips faces still needs replacing.
    countFlippedFaces(quality, mesh, chart->initialFaceCount);
  }
  if (chart->type == ChartType::LSCM) {
    if (callback) {
      // The callback gets the vertex data as raw floats and is expected to overwrite the UVs in
      // place; they still hold the projection at this point.
      callback(&mesh->positions()->x, &mesh->texcoords()->x, mesh->vertexCount(), mesh->indices(),
               mesh->indexCount());
    } else {
      // If the solve is refused, the projected UVs stay in place and are judged by the tests below
      // like a solved map.
      solveConformalMap(mesh);
    }
    // The earlier results describe the projection, so both tests are repeated on the new UVs.
    testBoundaryCrossing(quality, mesh, grid);
    countFlippedFaces(quality, mesh, chart->initialFaceCount);
  }
  // A separate scan is needed because comparisons with NaN are false: a face with NaN area is
  // counted neither as flipped nor as zero-area.
  quality.hasNonFiniteUvs = false;
  for (u32 v = 0; v < mesh->vertexCount(); v++) {
    if (!isFinite(mesh->texcoord(v))) {
      quality.hasNonFiniteUvs = true;
      break;
    }
  }
  chart->copyUvsToChartMesh();
  // After t-junction repair the faces tested above are pieces of the output triangles, which are the
  // chart mesh's: an output triangle can fold while its pieces do not.
  if (chart->unmodifiedUnifiedMesh && !isInvalid(quality)) {
    // A separate record keeps the counts of the unified mesh from being overwritten. The chart
    // mesh's UVs must already have been copied, as this check reads them.
    FlatteningQuality output;
    countFlippedFaces(output, chart->chartMesh, chart->chartMesh->faceCount());
    quality.flippedFaceCount += output.flippedFaceCount;
  }
}

void testBoundaryCrossing(FlatteningQuality& quality, const Mesh* mesh, BoundaryEdgeGrid& grid) {
  // The grid is shared by the charts a thread handles, so it is reset to this mesh's UVs before
  // the boundary edges go in.
  grid.reset(mesh->texcoords(), mesh->indices());
  const Array<u32>& boundary = mesh->boundaryEdges();
  for (u32 i = 0; i < boundary.size(); i++) grid.append(boundary[i]);
  quality.crossesBoundary = grid.intersect(mesh->epsilon());
}

void countFlippedFaces(FlatteningQuality& quality, const Mesh* mesh, u32 faceCount, Array<u32>* flippedFaces) {
  // Classifies faces by the sign of their UV area, then decides which sign is the chart's own, so
  // a chart mirrored as a whole is not reported as folded. The optional list receives the flipped
  // faces in increasing order.
  quality.faceCount = 0;
  quality.flippedFaceCount = 0;
  quality.zeroAreaFaceCount = 0;
  if (flippedFaces) flippedFaces->clear();
  // Negative for counterclockwise UVs: (0,0), (1,0), (0,1) gives -0.5.
  auto signedArea = [mesh](u32 f) {
    const Vector2& t0 = mesh->texcoord(mesh->vertexAt(3 * f + 0));
    const Vector2& t1 = mesh->texcoord(mesh->vertexAt(3 * f + 1));
    const Vector2& t2 = mesh->texcoord(mesh->vertexAt(3 * f + 2));
    return ((t2.x - t0.x) * (t1.y - t0.y) - (t1.x - t0.x) * (t2.y - t0.y)) * 0.5f;
  };
  // Faces under the area floor, split by sign; an area of exactly zero has no winding and enters
  // neither count.
  u32 smallNegative = 0, smallPositive = 0;
  for (u32 f = 0; f < faceCount; f++) {
    const float area = signedArea(f);
    quality.faceCount++;
    if (std::fabs(area) <= kEpsilon) {
      quality.zeroAreaFaceCount++;
      smallNegative += area < 0.0f ? 1 : 0;
      smallPositive += area > 0.0f ? 1 : 0;
    } else if (area < 0.0f) {
      quality.flippedFaceCount++;
      if (flippedFaces) flippedFaces->push_back(f);
    }
  }
  // Faces below the zero-area floor still have a winding, and the packer scales them up to whole
  // texels: one that winds against the chart is a fold too. The chart's winding is negative (in
  // these coordinates) when it is mirrored, as decided below.
  bool mirrored = false;
  if (quality.faceCount == quality.flippedFaceCount + quality.zeroAreaFaceCount) {
    // Every face mirrored or degenerate: a consistently mirrored chart (when only degenerate faces,
    // the winding of most of them).
    mirrored = quality.flippedFaceCount > 0 || smallNegative > smallPositive;
    quality.flippedFaceCount = 0;
    if (flippedFaces) flippedFaces->clear();
  } else if (quality.flippedFaceCount > quality.faceCount / 2) {
    // The zero-area faces are already among the flipped ones here.
    quality.flippedFaceCount = quality.faceCount - quality.flippedFaceCount;
    if (flippedFaces) {
      Array<u32> others;
      // The list is in increasing order, so one cursor is enough to collect the faces missing from
      // it.
      u32 j = 0;
      for (u32 f = 0; f < faceCount; f++) {
        if (j < flippedFaces->size() && (*flippedFaces)[j] == f) {
          j++;
          continue;
        }
        others.push_back(f);
      }
      flippedFaces->swap(others);
    }
    return;
  }
  if (smallNegative + smallPositive == 0) return;
  Array<u32> small;
  for (u32 f = 0; f < faceCount; f++) {
    const float area = signedArea(f);
    if (std::fabs(area) > kEpsilon || area == 0.0f) continue;
    // A tiny face counts as flipped when its sign disagrees with the chart's winding: a negative
    // one in an unmirrored chart or a positive one in a mirrored chart.
    if ((area < 0.0f) != mirrored) {
      quality.flippedFaceCount++;
      if (flippedFaces) small.push_back(f);
    }
  }
  if (flippedFaces && !small.isEmpty()) {
    // Merge into the list in increasing face order.
    Array<u32> merged;
    // Both lists are sorted and share no face. The takeListed test checks each cursor against its
    // end before reading through it.
    u32 i = 0, j = 0;
    while (i < flippedFaces->size() || j < small.size()) {
      const bool takeListed = j == small.size() || (i < flippedFaces->size() && (*flippedFaces)[i] < small[j]);
      merged.push_back(takeListed ? (*flippedFaces)[i++] : small[j++]);
    }
    flippedFaces->swap(merged);
  }
}

void computeMetrics(FlatteningQuality& quality, const Mesh* mesh, u32 faceCount) {
  // Sums area-weighted distortion per face and normalizes at the end. The singular values of the
  // UV-to-surface map are the largest and smallest factors by which a UV length grows on the
  // surface.
  quality.totalParametricArea = 0.0f;
  quality.totalGeometricArea = 0.0f;
  quality.stretchMetric = 0.0f;
  quality.maxStretchMetric = 0.0f;
  quality.conformalMetric = 0.0f;
  quality.authalicMetric = 0.0f;
  for (u32 f = 0; f < faceCount; f++) {
    const Vector3& p0 = mesh->position(mesh->vertexAt(3 * f + 0));
    const Vector3& p1 = mesh->position(mesh->vertexAt(3 * f + 1));
    const Vector3& p2 = mesh->position(mesh->vertexAt(3 * f + 2));
    const Vector2& t0 = mesh->texcoord(mesh->vertexAt(3 * f + 0));
    const Vector2& t1 = mesh->texcoord(mesh->vertexAt(3 * f + 1));
    const Vector2& t2 = mesh->texcoord(mesh->vertexAt(3 * f + 2));
    const float parametricArea = std::fabs(((t1.y - t0.y) * (t2.x - t0.x) - (t1.x - t0.x) * (t2.y - t0.y)) * 0.5f);
    // Avoids dividing by a vanishing area. A skipped face adds nothing to the geometric area
    // either, so it does not dilute the averages.
    if (parametricArea <= kEpsilon) continue;
    // Ss and St are the derivatives of the surface position along u and v. Using the absolute area
    // flips the sign of both in a mirrored face, which cancels in the products below.
    const Vector3 Ss = (p0 * (t1.y - t2.y) + p1 * (t2.y - t0.y) + p2 * (t0.y - t1.y)) / (2.0f * parametricArea);
    const Vector3 St = (p0 * (t2.x - t1.x) + p1 * (t0.x - t2.x) + p2 * (t1.x - t0.x)) / (2.0f * parametricArea);
    const float a = dot(Ss, Ss), b = dot(Ss, St), c = dot(St, St);
    // With a = 4, b = 0, c = 1 the root is 3, giving sigma2 = 2 and sigma1 = 1. The clamp two
    // lines down absorbs rounding that would put a negative value under the square root.
    const float root = std::sqrt(square(a - c) + 4.0f * b * b);
    const float sigma2 = std::sqrt(0.5f * (a + c + root));
    const float sigma1 = std::sqrt(0.5f * maxf(0.0f, a + c - root));
    ATLAS_CHECK(sigma2 > sigma1 || equal(sigma1, sigma2, kEpsilon));
    const float rmsStretch = std::sqrt((a + c) * 0.5f);
    const float geometricArea = length(cross(p1 - p0, p2 - p0)) * 0.5f;
    quality.stretchMetric += square(rmsStretch) * geometricArea;
    quality.maxStretchMetric = maxf(quality.maxStretchMetric, sigma2);
    if (std::fabs(sigma1) > 1e-6f) quality.conformalMetric += (sigma2 / sigma1) * geometricArea;
    quality.authalicMetric += (sigma1 * sigma2) * geometricArea;
    quality.totalGeometricArea += geometricArea;
    quality.totalParametricArea += parametricArea;
  }
  // Non-finite sums (coordinates beyond float range) simply never qualify for the ortho method.
  if (quality.totalGeometricArea > 0.0f) {
    // Removes uniform scale. UVs at twice the true size have sigmas of 0.5 and an area ratio of 4,
    // so the factor is 2 and stretch comes out as 1, the undistorted value that the ortho limits
    // are measured against.
    const float normFactor = std::sqrt(quality.totalParametricArea / quality.totalGeometricArea);
    quality.stretchMetric = std::sqrt(quality.stretchMetric / quality.totalGeometricArea) * normFactor;
    quality.maxStretchMetric *= normFactor;
    quality.conformalMetric = std::sqrt(quality.conformalMetric / quality.totalGeometricArea);
    quality.authalicMetric = std::sqrt(quality.authalicMetric / quality.totalGeometricArea);
  }
}

namespace {

float vectorAngle(const Vector3& a, const Vector3& b) {
  float d = dot(normalize(a), normalize(b));
  // Rounding can push the dot product of unit vectors just past 1 or -1, where acos returns NaN.
  if (d > 1.0f) d = 1.0f;
  if (d < -1.0f) d = -1.0f;
  return std::acos(d);
}

// Picks two boundary vertices far apart to pin the conformal map. It finds the extreme vertices
// along x, y and z and takes the pair with the largest 3D distance, which avoids comparing all
// pairs. Returns false when no boundary vertex is found.
bool findDiameterPins(const Mesh* mesh, u32* pin0, u32* pin1) {
  const u32 vertexCount = mesh->vertexCount();
  u32 first = kNone;
  for (u32 v = 1; v < vertexCount; v++) {
    if (mesh->isBoundaryVertex(v)) {
      first = v;
      break;
    }
  }
  if (first == kNone) return false;
  u32 minX = first, maxX = first, minY = first, maxY = first, minZ = first, maxZ = first;
  for (u32 v = first; v < vertexCount; v++) {
    if (!mesh->isBoundaryVertex(v)) continue;
    const Vector3& p = mesh->position(v);
    // Minimum and maximum start at the same vertex, so a position below the minimum cannot also
    // exceed the maximum and the else is sufficient.
    if (p.x < mesh->position(minX).x) minX = v;
    else if (p.x > mesh->position(maxX).x) maxX = v;
    if (p.y < mesh->position(minY).y) minY = v;
    else if (p.y > mesh->position(maxY).y) maxY = v;
    if (p.z < mesh->position(minZ).z) minZ = v;
    else if (p.z > mesh->position(maxZ).z) maxZ = v;
  }
  const float lx = length(mesh->position(maxX) - mesh->position(minX));
  const float ly = length(mesh->position(maxY) - mesh->position(minY));
  const float lz = length(mesh->position(maxZ) - mesh->position(minZ));
  // On ties the later axis wins: lengths 5, 5, 2 choose the y pair.
  if (lx > ly && lx > lz) {
    *pin0 = minX;
    *pin1 = maxX;
  } else if (ly > lz) {
    *pin0 = minY;
    *pin1 = maxY;
  } else {
    *pin0 = minZ;
    *pin1 = maxZ;
  }
  return true;
}

}  // namespace

// Each vertex contributes two unknowns, u at 2v and v at 2v + 1, and each face two equations
// asking its UV triangle to keep the shape of the 3D one. UVs are left untouched when it returns
// false.
bool solveConformalMap(Mesh* mesh) {
  const u32 vertexCount = mesh->vertexCount();
  const u32 faceCount = mesh->indexCount() / 3;
  const u32 unknowns = 2 * vertexCount;
  const u32 equations = 2 * faceCount;
  // The four pinned values count towards the equations. A single triangle just qualifies, with 2 +
  // 4 against 6 unknowns. Two vertices or fewer would leave nothing to solve for.
  if (u64(equations) + 4 < u64(unknowns) || unknowns <= 4) return false;
  u32 pin0, pin1;
  if (!findDiameterPins(mesh, &pin0, &pin1)) return false;
  const Vector2 uv0 = mesh->texcoord(pin0), uv1 = mesh->texcoord(pin1);
  // Pins at the same UV would let the whole chart collapse to that point, which satisfies every
  // equation.
  if (uv0.x == uv1.x && uv0.y == uv1.y) return false;
  sparse::RowSparseMatrix A(unknowns, equations);
  sparse::DenseVector b(equations);
  sparse::DenseVector x(unknowns);
  for (u32 v = 0; v < vertexCount; v++) {
    x[2 * v + 0] = mesh->texcoord(v).x;
    x[2 * v + 1] = mesh->texcoord(v).y;
  }
  for (u32 f = 0; f < faceCount; f++) {
    u32 id0 = mesh->vertexAt(3 * f + 0), id1 = mesh->vertexAt(3 * f + 1), id2 = mesh->vertexAt(3 * f + 2);
    const Vector3 p0 = mesh->position(id0), p1 = mesh->position(id1), p2 = mesh->position(id2);
    float a0 = vectorAngle(p1 - p0, p2 - p0);
    float a1 = vectorAngle(p2 - p1, p0 - p1);
    float a2 = kPi - a0 - a1;
    float s0 = std::sin(a0), s1 = std::sin(a1), s2 = std::sin(a2);
    // A single largest sine is moved to s2, the divisor below, to keep the ratio small. The two
    // swaps form a cyclic rotation, so the winding survives: sines 0.5, 1, 0.87 become 0.87, 0.5,
    // 1. Angles and vertex ids must move along with the sines.
    if (s1 > s0 && s1 > s2) {
      std::swap(s1, s2);
      std::swap(s0, s1);
      std::swap(a1, a2);
      std::swap(a0, a1);
      std::swap(id1, id2);
      std::swap(id0, id1);
    } else if (s0 > s1 && s0 > s2) {
      std::swap(s0, s2);
      std::swap(s0, s1);
      std::swap(a0, a2);
      std::swap(a0, a1);
      std::swap(id0, id2);
      std::swap(id0, id1);
    }
    // By the law of sines this is the length of edge 0-2 over edge 0-1. A zero sine marks a
    // degenerate triangle, and 1 avoids the division.
    const float ratio = s2 == 0.0f ? 1.0f : s1 / s2;
    const float cosine = std::cos(a0) * ratio;
    const float sine = s0 * ratio;
    // The two rows state that edge 0-2 is edge 0-1 rotated by a0 and scaled by the ratio. With
    // angles of 45, 45 and 90 degrees, cosine and sine are both 0.5, so vertices at (0,0) and
    // (1,0) put the third at (0.5,0.5).
    const u32 row = 2 * f;
    A.setCoefficient(2 * id0, row, cosine - 1.0f);
    A.setCoefficient(2 * id0 + 1, row, -sine);
    A.setCoefficient(2 * id1, row, -cosine);
    A.setCoefficient(2 * id1 + 1, row, sine);
    A.setCoefficient(2 * id2, row, 1.0f);
    A.setCoefficient(2 * id0, row + 1, sine);
    A.setCoefficient(2 * id0 + 1, row + 1, cosine - 1.0f);
    A.setCoefficient(2 * id1, row + 1, -sine);
    A.setCoefficient(2 * id1 + 1, row + 1, -cosine);
    A.setCoefficient(2 * id2 + 1, row + 1, 1.0f);
  }
  // Fixing both coordinates of two vertices settles translation, rotation and scale, which the
  // equations leave open.
  const u32 locked[4] = {2 * pin0 + 0, 2 * pin0 + 1, 2 * pin1 + 0, 2 * pin1 + 1};
  sparse::LeastSquaresSolver(A, b, x, locked, 4, 1e-6f);
  for (u32 v = 0; v < vertexCount; v++) mesh->texcoord(v) = Vector2(x[2 * v + 0], x[2 * v + 1]);
  return true;
}

}  // namespace internal
}  // namespace atlasgen
