// Packing of all charts and the construction of the output meshes.
#include "AtlasState.h"
#include "ChartPacker.h"

#include <algorithm>

namespace atlasgen {

using namespace internal;

namespace {

// Packs the charts of an atlas onto pages and writes the result as output meshes, page figures
// and, on request, an image. PackCharts drives it: it checks that the earlier stages have run,
// clears the former results, fills a local packer from either chart groups or UV meshes, and then
// copies out what the packer decided. Records and output meshes are linked only by position: the
// n-th chart added to the packer is looked up again as number n, so adding and output must visit
// charts in the same order. One cursor, handed from mesh to mesh, carries that number.
struct BuildPackChartTaskArgs {
  Chart* chart;
  PackChart* record;
  PerThread<OrientedBox>* boxes;
};

// Runs as a task, several of which may be active at once. Each writes only to its own record, and
// the box it computes with belongs to the thread it runs on, so no locking is done here.
void buildPackChartTask(void* userData) {
  BuildPackChartTaskArgs* args = static_cast<BuildPackChartTaskArgs*>(userData);
  buildPackChart(*args->record, *args->chart, args->boxes->current());
}

// Charts of charted groups in global chart order: mesh by mesh, group by group, chart by chart.
template <typename F>
void forEachChartInOrder(AtlasState* atlas, F&& f) {
  ChartRegistry& registry = atlas->registry;
  for (u32 i = 0; i < registry.chartGroups.size(); i++) {
    ChartGroup* group = registry.chartGroups[i];
    if (group->m_holdsIgnoredFaces) continue;
    for (u32 c = 0; c < group->chartCount(); c++) f(group, group->chartAt(c));
  }
}

// Counts the charts first so that both arrays get their final size before tasks take pointers into
// them. Records are built in parallel but added to the packer afterwards in index order, which
// keeps chart numbers independent of the order in which tasks finish.
void addChartsFromGroups(AtlasState* atlas, pack::Atlas& packer) {
  u32 chartCount = 0;
  forEachChartInOrder(atlas, [&](ChartGroup*, Chart*) { chartCount++; });
  if (chartCount == 0) return;
  PerThread<OrientedBox> boxes(*atlas->taskScheduler);
  Array<BuildPackChartTaskArgs> args;
  args.resize(chartCount);
  Array<PackChart*> records;
  records.resize(chartCount);
  u32 index = 0;
  forEachChartInOrder(atlas, [&](ChartGroup*, Chart* chart) {
    records[index] = newObject<PackChart>();
    args[index] = BuildPackChartTaskArgs{chart, records[index], &boxes};
    index++;
  });
  GroupHandle group = atlas->taskScheduler->createTaskGroup(chartCount);
  for (u32 i = 0; i < chartCount; i++) atlas->taskScheduler->run(group, buildPackChartTask, &args[i]);
  // The tasks hold pointers into args and boxes, both local to this function, so it must not go on
  // to return before they are done. The loop below also changes areas that the tasks have written.
  atlas->taskScheduler->wait(&group);
  // Charts of meshes rescaled unlike the first mesh are measured in the first mesh's units.
  index = 0;
  forEachChartInOrder(atlas, [&](ChartGroup* chartGroup, Chart*) {
    PackChart* record = records[index++];
    // Lengths scale by 2^shift and areas by its square. With an atlas exponent of 3 and a group
    // exponent of 1, shift is 2: unitLength becomes 4 and both areas grow 16 times. A group whose
    // exponent equals that of the atlas keeps its record as built.
    const int shift = atlas->unitExponent - chartGroup->m_unitExponent;
    if (shift == 0) return;
    record->unitLength = float(std::ldexp(1.0, shift));
    record->surfaceArea = float(std::ldexp(double(record->surfaceArea), 2 * shift));
    record->parametricArea = float(std::ldexp(double(record->parametricArea), 2 * shift));
  });
  for (u32 i = 0; i < chartCount; i++) packer.addChart(records[i]);
}

// Makes one packing record for each chart of each UV mesh use. Uses are visited in order and
// charts in order within them, the numbering that buildOutputMeshOfUvMesh relies on. A use has
// texture coordinates of its own, while indices and charts come from the mesh it points to.
void addChartsFromUvMeshes(AtlasState* atlas, pack::Atlas& packer) {
  BitArray vertexUsed;
  for (u32 u = 0; u < atlas->uvMeshUses.size(); u++) {
    UvMeshUse* use = atlas->uvMeshUses[u];
    const UvSourceMesh* mesh = use->mesh;
    vertexUsed.resize(use->texcoords.size());
    for (u32 c = 0; c < mesh->charts.size(); c++) {
      const UvChart* uvChart = mesh->charts[c];
      PackChart* chart = newObject<PackChart>();
      chart->atlasIndex = -1;
      chart->material = uvChart->material;
      chart->indexCount = uvChart->indices.size();
      // Indices and vertices are borrowed, not copied: they point into the mesh's chart and the
      // use's texcoords. Those arrays must not be resized or freed while the packer works with the
      // record.
      chart->indices = uvChart->indices.data();
      chart->vertices = use->texcoords.data();
      chart->vertexCount = use->texcoords.size();
      chart->allowRotate = use->rotateCharts;
      chart->boundaryEdges = nullptr;
      uvChart->faces.copyTo(chart->faces);
      // The bits are indexed by vertex of the whole use, so they are cleared for each chart.
      // Otherwise a vertex shared with an earlier chart would be missing from this one's
      // uniqueVertices.
      vertexUsed.clearAll();
      for (u32 i = 0; i < uvChart->indices.size(); i++) {
        const u32 v = uvChart->indices[i];
        // Keeps the first occurrence of each vertex. Indices 4, 5, 6, 6, 5, 7 give the unique
        // vertices 4, 5, 6, 7.
        if (vertexUsed.get(v)) continue;
        vertexUsed.set(v);
        chart->uniqueVertices.push_back(v);
      }
      float area = 0.0f;
      for (u32 f = 0; f < chart->indexCount / 3; f++) {
        const Vector2& t0 = chart->vertices[chart->indices[3 * f + 0]];
        const Vector2& t1 = chart->vertices[chart->indices[3 * f + 1]];
        const Vector2& t2 = chart->vertices[chart->indices[3 * f + 2]];
        const Vector2 a = t1 - t2, b = t0 - t2;
        area += std::fabs((a.x * b.y - a.y * b.x) * 0.5f);
      }
      area *= 0.5f;
      OrientedBox box;
      // A chart without indices has no vertices of its own, so the box is then taken around all
      // vertices of the use.
      if (chart->uniqueVertices.isEmpty()) {
        for (u32 v = 0; v < chart->vertexCount; v++) box.boundaryPoints.push_back(chart->vertices[v]);
      } else {
        for (u32 i = 0; i < chart->uniqueVertices.size(); i++)
          box.boundaryPoints.push_back(chart->vertices[chart->uniqueVertices[i]]);
      }
      // Charts whose triangles have collapsed, for instance onto a line, get an area from their
      // bounding box instead. The factor of a quarter matches the figure above for a right
      // triangle that fills half its box: in a 1 by 1 box both give 0.25. The area is still zero
      // if the box has no width or no height, and the check for no points keeps the FLT_MAX start
      // values out of the product.
      if (area < kEpsilon) {
        Vector2 lo(FLT_MAX, FLT_MAX), hi(-FLT_MAX, -FLT_MAX);
        for (u32 i = 0; i < box.boundaryPoints.size(); i++) {
          lo = min(lo, box.boundaryPoints[i]);
          hi = max(hi, box.boundaryPoints[i]);
        }
        area = box.boundaryPoints.isEmpty() ? 0.0f : (hi.x - lo.x) * (hi.y - lo.y) * 0.25f;
      }
      chart->parametricArea = chart->surfaceArea = area;
      box.compute(nullptr, 0);
      chart->majorAxis = box.majorAxis;
      chart->minorAxis = box.minorAxis;
      chart->minCorner = box.minCorner;
      chart->maxCorner = box.maxCorner;
      packer.addChart(chart);
    }
  }
}

// Works in two passes over the groups of the mesh: the first counts, so that each buffer is
// allocated once at its exact size, and the second fills. Meshes must be handled in ascending
// order with the same globalChart, and the registry must hold its groups mesh by mesh, or the
// cursor would point at the record of another chart.
void buildOutputMeshOfAddedMesh(AtlasState* atlas, u32 meshIndex, const pack::Atlas& packer, u32* globalChart) {
  ChartRegistry& registry = atlas->registry;
  AtlasMesh& out = atlas->meshes[meshIndex];
  u32 vertexCount = 0, indexCount = 0, chartCount = 0;
  for (u32 i = 0; i < registry.chartGroups.size(); i++) {
    if (registry.chartGroupSourceMeshes[i] != meshIndex) continue;
    const ChartGroup* group = registry.chartGroups[i];
    // Ignored faces are not packed, yet their vertices and triangles count, since the output index
    // buffer has a place for every source face. They add nothing to chartCount.
    if (group->m_holdsIgnoredFaces) {
      vertexCount += group->m_groupMesh->vertexCount();
      indexCount += group->m_groupMesh->faceCount() * 3;
      continue;
    }
    for (u32 c = 0; c < group->chartCount(); c++) {
      const Chart* chart = group->chartAt(c);
      chartCount++;
      vertexCount += chart->chartMesh->vertexCount();
      indexCount += chart->chartMesh->faceCount() * 3;
    }
  }
  out.vertexCount = vertexCount;
  out.indexCount = indexCount;
  out.chartCount = chartCount;
  out.vertices = vertexCount ? static_cast<AtlasVertex*>(reallocMem(nullptr, sizeof(AtlasVertex) * vertexCount)) : nullptr;
  out.indices = indexCount ? static_cast<u32*>(reallocMem(nullptr, sizeof(u32) * indexCount)) : nullptr;
  out.charts = chartCount ? static_cast<AtlasChart*>(reallocMem(nullptr, sizeof(AtlasChart) * chartCount)) : nullptr;
  ATLAS_VERBOSE("   mesh %u: %u vertices, %u triangles, %u charts\n", meshIndex, vertexCount, indexCount / 3, chartCount);
  u32 firstVertex = 0, meshChart = 0;
  for (u32 i = 0; i < registry.chartGroups.size(); i++) {
    if (registry.chartGroupSourceMeshes[i] != meshIndex) continue;
    const ChartGroup* group = registry.chartGroups[i];
    const Mesh* groupMesh = group->m_groupMesh;
    if (group->m_holdsIgnoredFaces) {
      for (u32 v = 0; v < groupMesh->vertexCount(); v++) {
        AtlasVertex& vertex = out.vertices[firstVertex + v];
        // An index of -1 marks a vertex that lies on no page and in no chart. The cursor
        // globalChart does not move for these groups, because the packer never got a record for
        // them.
        vertex.atlasIndex = -1;
        vertex.chartIndex = -1;
        vertex.uv[0] = vertex.uv[1] = 0.0f;
        vertex.sourceVertex = group->m_sourceVertexOfVertex[v];
      }
      for (u32 f = 0; f < groupMesh->faceCount(); f++) {
        const u32 s = group->m_sourceFaceOfFace[f];
        // Triangles are written at the place of their source face, so the output keeps the
        // triangle order of the input whatever group or chart a face went to. Source face 5 fills
        // indices 15 to 17, which needs an indexCount of at least 18. The buffer is filled
        // completely only if each source face occurs once among the groups.
        ATLAS_ASSERT(3 * s + 2 < indexCount);
        for (u32 k = 0; k < 3; k++) out.indices[3 * s + k] = firstVertex + groupMesh->vertexAt(3 * f + k);
      }
      firstVertex += groupMesh->vertexCount();
      continue;
    }
    for (u32 c = 0; c < group->chartCount(); c++) {
      const Chart* chart = group->chartAt(c);
      const Mesh* chartMesh = chart->chartMesh;
      const i32 page = packer.getChart(*globalChart)->atlasIndex;
      ATLAS_ASSERT_AS(page >= 0, "BuildOutputMeshes", "vertex.atlasIndex >= 0");
      for (u32 v = 0; v < chartMesh->vertexCount(); v++) {
        AtlasVertex& vertex = out.vertices[firstVertex + v];
        vertex.atlasIndex = page;
        vertex.chartIndex = i32(*globalChart);
        const Vector2 uv = chartMesh->texcoord(v);
        // Clamps coordinates below zero, so that a value such as -0.001 is written as 0.
        vertex.uv[0] = maxf(0.0f, uv.x);
        vertex.uv[1] = maxf(0.0f, uv.y);
        // Two steps lead back to the input: chart vertex to group vertex, then group vertex to
        // source vertex. Faces take the same route below, through chart->faces and
        // m_sourceFaceOfFace.
        vertex.sourceVertex = group->m_sourceVertexOfVertex[chart->chartToOriginalMap[v]];
      }
      AtlasChart& outChart = out.charts[meshChart];
      ATLAS_ASSERT_AS(page >= 0, "BuildOutputMeshes", "atlasIndex >= 0");
      outChart.atlasIndex = page;
      outChart.type = chart->type;
      outChart.faceCount = chartMesh->faceCount();
      outChart.faces = outChart.faceCount ? static_cast<u32*>(reallocMem(nullptr, sizeof(u32) * outChart.faceCount)) : nullptr;
      outChart.material = 0;
      for (u32 f = 0; f < chartMesh->faceCount(); f++) {
        const u32 s = group->m_sourceFaceOfFace[chart->faces[f]];
        ATLAS_ASSERT(3 * s + 2 < indexCount);
        for (u32 k = 0; k < 3; k++) out.indices[3 * s + k] = firstVertex + chartMesh->vertexAt(3 * f + k);
        outChart.faces[f] = s;
      }
      meshChart++;
      firstVertex += chartMesh->vertexCount();
      (*globalChart)++;
    }
  }
  // Both passes must have seen the same groups and charts, as the buffers were sized by the first
  // and filled by the second.
  ATLAS_ASSERT_AS(out.vertexCount == firstVertex, "BuildOutputMeshes", "outputMesh.vertexCount == firstVertex");
  ATLAS_ASSERT_AS(out.chartCount == meshChart, "BuildOutputMeshes", "outputMesh.chartCount == meshChartIndex");
}

// Vertices and indices keep their input order here, so sourceVertex is simply the vertex's own
// number. Chart numbers within the mesh become global by adding chartBase, which is moved past
// this mesh's charts at the end: with a base of 4, chart 2 is looked up as 6.
void buildOutputMeshOfUvMesh(AtlasState* atlas, u32 useIndex, const pack::Atlas& packer, u32* chartBase) {
  const UvMeshUse* use = atlas->uvMeshUses[useIndex];
  const UvSourceMesh* mesh = use->mesh;
  AtlasMesh& out = atlas->meshes[useIndex];
  out.vertexCount = use->texcoords.size();
  out.indexCount = mesh->indices.size();
  out.chartCount = mesh->charts.size();
  out.vertices = out.vertexCount ? static_cast<AtlasVertex*>(reallocMem(nullptr, sizeof(AtlasVertex) * out.vertexCount)) : nullptr;
  out.indices = out.indexCount ? static_cast<u32*>(reallocMem(nullptr, sizeof(u32) * out.indexCount)) : nullptr;
  out.charts = out.chartCount ? static_cast<AtlasChart*>(reallocMem(nullptr, sizeof(AtlasChart) * out.chartCount)) : nullptr;
  ATLAS_VERBOSE("   UV mesh %u: %u vertices, %u triangles, %u charts\n", useIndex, out.vertexCount, out.indexCount / 3,
                out.chartCount);
  for (u32 v = 0; v < out.vertexCount; v++) {
    AtlasVertex& vertex = out.vertices[v];
    vertex.uv[0] = use->texcoords[v].x;
    vertex.uv[1] = use->texcoords[v].y;
    vertex.sourceVertex = v;
    const u32 c = mesh->vertexToChartMap[v];
    // A vertex that belongs to no chart has no page to refer to, but it still gets the coordinates
    // of the use.
    if (c == kNone) {
      vertex.atlasIndex = -1;
      vertex.chartIndex = -1;
    } else {
      vertex.chartIndex = i32(*chartBase + c);
      vertex.atlasIndex = packer.getChart(*chartBase + c)->atlasIndex;
    }
  }
  for (u32 i = 0; i < out.indexCount; i++) out.indices[i] = mesh->indices[i];
  for (u32 k = 0; k < out.chartCount; k++) {
    const UvChart* uvChart = mesh->charts[k];
    AtlasChart& chart = out.charts[k];
    chart.atlasIndex = packer.getChart(*chartBase + k)->atlasIndex;
    ATLAS_ASSERT_AS(chart.atlasIndex >= 0, "BuildOutputMeshes", "chart->atlasIndex >= 0");
    chart.faceCount = uvChart->faces.size();
    chart.faces = chart.faceCount ? static_cast<u32*>(reallocMem(nullptr, sizeof(u32) * chart.faceCount)) : nullptr;
    for (u32 f = 0; f < chart.faceCount; f++) chart.faces[f] = uvChart->faces[f];
    chart.material = uvChart->material;
    // UV-mesh charts keep their given UVs, which are flat by definition.
    chart.type = ChartType::Planar;
  }
  *chartBase += out.chartCount;
}

}  // namespace

void PackCharts(Atlas* atlasHandle, PackOptions packOptions) {
  if (!atlasHandle) {
    ATLAS_PRINT("PackCharts: atlas is null.\n");
    return;
  }
  AtlasState* atlas = state(atlasHandle);
  if (atlas->addedMeshCount == 0) {
    if (atlas->uvMeshUses.isEmpty()) {
      ATLAS_PRINT("PackCharts: No meshes. Call AddMesh or AddUvMesh first.\n");
      return;
    }
  } else if (!atlas->registry.chartsComputed) {
    ATLAS_PRINT("PackCharts: ComputeCharts must be called first.\n");
    return;
  } else if (!atlas->registry.chartsParameterized) {
    ATLAS_PRINT("PackCharts: ParameterizeCharts must be called first.\n");
    return;
  }
  // Packing goes on with zero instead of failing. The options were passed by value, so the
  // caller's copy is unchanged.
  if (packOptions.texelsPerUnit < 0.0f) {
    ATLAS_PRINT("PackCharts: PackOptions::texelsPerUnit is negative.\n");
    packOptions.texelsPerUnit = 0.0f;
  }
  // Comes after the checks above, so a call they reject leaves the results of an earlier packing
  // in place.
  clearPackResults(atlas);
  // Texels per unit of the caller's coordinates, and per unit of the (possibly rescaled) positions
  // that the packer sees.
  const i32 unitExponent = atlas->addedMeshCount > 0 ? atlas->unitExponent : 0;
  // With an exponent of 3, one caller's unit is 8 units to the packer, so 16 texels per unit
  // become 2. The reverse step below turns the packer's 2 back into 16 for the caller.
  if (unitExponent != 0) packOptions.texelsPerUnit = float(std::ldexp(double(packOptions.texelsPerUnit), -unitExponent));
  pack::Atlas packer;
  if (atlas->addedMeshCount > 0) addChartsFromGroups(atlas, packer);
  else addChartsFromUvMeshes(atlas, packer);
  // On failure nothing is copied out, and the atlas stays as clearPackResults left it.
  if (!packer.packCharts(packOptions, atlas->progressFunc, atlas->progressUserData)) return;
  atlas->atlasCount = packer.getNumAtlases();
  atlas->chartCount = packer.getChartCount();
  atlas->width = packer.getWidth();
  atlas->height = packer.getHeight();
  // Saturates for meshes so small that the figure leaves float range.
  atlas->texelsPerUnit = float(std::min(std::ldexp(double(packer.getTexelsPerUnit()), unitExponent), double(FLT_MAX)));
  if (atlas->atlasCount > 0) {
    atlas->utilization = static_cast<float*>(reallocMem(nullptr, sizeof(float) * atlas->atlasCount));
    for (u32 i = 0; i < atlas->atlasCount; i++) atlas->utilization[i] = packer.getUtilization(i);
  }
  if (packOptions.createAtlasImage) {
    // Multiplied in 64 bits, because one page of 65536 by 65536 texels already has 2^32 of them,
    // which would wrap to 0 in 32 bits.
    const u64 texels = u64(atlas->width) * atlas->height * atlas->atlasCount;
    atlas->image = texels ? static_cast<u32*>(reallocMem(nullptr, sizeof(u32) * texels)) : nullptr;
    // Page images carry a margin that the output leaves out, except when aligning to blocks. With
    // a padding of 2 and a width of 100, output row 0 comes from page row 2, columns 2 to 101.
    const u32 offset = packOptions.alignToBlocks ? 0 : packOptions.padding;
    for (u32 p = 0; p < atlas->atlasCount; p++) {
      const ChartIdImage* pageImage = packer.getPageImage(p);
      ATLAS_ASSERT(pageImage);
      u32* dst = atlas->image + u64(p) * atlas->width * atlas->height;
      for (u32 y = 0; y < atlas->height; y++) {
        ATLAS_ASSERT(y + offset < pageImage->height() && offset + atlas->width <= pageImage->width());
        std::memcpy(dst + u64(y) * atlas->width, pageImage->data() + u64(y + offset) * pageImage->width() + offset,
                    sizeof(u32) * atlas->width);
      }
    }
  }
  ATLAS_VERBOSE("Building output meshes\n");
  ProgressCallback callback = atlas->progressFunc;
  void* userData = atlas->progressUserData;
  if (callback && !callback(ProgressCategory::BuildOutputMeshes, 0, userData)) return;
  // The output is chosen by uvMeshUses while the charts were added by addedMeshCount, so an atlas
  // must hold only one of the two kinds of mesh for chart numbers to fit.
  const u32 meshCount = atlas->uvMeshUses.isEmpty() ? atlas->addedMeshCount : atlas->uvMeshUses.size();
  atlas->meshes = static_cast<AtlasMesh*>(reallocMem(nullptr, sizeof(AtlasMesh) * (meshCount ? meshCount : 1)));
  // Zeroed before meshCount is set and the loop starts: if the callback cancels midway, the meshes
  // not yet built have null pointers and zero counts instead of random memory.
  std::memset(atlas->meshes, 0, sizeof(AtlasMesh) * meshCount);
  atlas->meshCount = meshCount;
  u32 chartCursor = 0;
  u32 lastPercent = 0;
  for (u32 i = 0; i < meshCount; i++) {
    if (atlas->uvMeshUses.isEmpty()) buildOutputMeshOfAddedMesh(atlas, i, packer, &chartCursor);
    else buildOutputMeshOfUvMesh(atlas, i, packer, &chartCursor);
    if (callback) {
      const u32 percent = u32(float(i + 1) / float(meshCount) * 100.0f);
      // Reports only when the whole percentage changes. Three meshes give 33, 66 and 100, while
      // many small meshes share a single call.
      if (percent != lastPercent) {
        lastPercent = percent;
        if (!callback(ProgressCategory::BuildOutputMeshes, int(percent), userData)) return;
      }
    }
  }
  if (callback && lastPercent != 100) callback(ProgressCategory::BuildOutputMeshes, 100, userData);
}

}  // namespace atlasgen
