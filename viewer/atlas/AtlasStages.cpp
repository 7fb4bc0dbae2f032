// The chart-computing and parameterising stages over all chart groups, and their statistics.
#include "AtlasState.h"

namespace atlasgen {
namespace internal {

namespace {

// Runs the two chart stages, segmenting and flattening, with one task per charted group, and
// prints statistics about their outcome. Both stages follow the same path: collect the charted
// groups, prepare one argument record for each, run the tasks from the largest group down, wait,
// and set the stage's flag in the registry only if nothing was cancelled. The computing stage must
// come first, since it also leaves the group ranks that the parameterizing stage reuses. The
// scratch objects are kept per thread and shared by the tasks of one stage.
struct ComputeChartsTaskArgs {
  TaskScheduler* scheduler;
  ChartGroup* chartGroup;
  PerThread<ChartSegmenter>* segmenters;
  PerThread<ChartBuildScratch>* buildScratch;
  const ChartOptions* options;
  StageProgress* progress;
};

void computeChartsTask(void* userData) {
  ComputeChartsTaskArgs* args = static_cast<ComputeChartsTaskArgs*>(userData);
  // Cancelling does not remove tasks already queued. They still run, but return here without
  // touching their group, so the wait ends soon.
  if (args->progress->cancelled()) return;
  args->chartGroup->computeCharts(args->scheduler, *args->options, args->segmenters->current(), args->buildScratch);
  args->progress->itemDone();
}

struct ParameterizeChartsTaskArgs {
  TaskScheduler* scheduler;
  ChartGroup* chartGroup;
  ParameterizeCallback callback;
  PerThread<BoundaryEdgeGrid>* grids;
  PerThread<ChartBuildScratch>* buildScratch;
  PerThread<PiecewiseFlattener>* flatteners;
  StageProgress* progress;
};

void flattenChartGroupTask(void* userData) {
  ParameterizeChartsTaskArgs* args = static_cast<ParameterizeChartsTaskArgs*>(userData);
  if (args->progress->cancelled()) return;
  args->chartGroup->flattenCharts(args->scheduler, args->callback, args->grids, args->buildScratch, args->flatteners);
  args->progress->itemDone();
}

// The default covers LSCM and also any value without a case, so the result is never null and can
// go straight to a %s.
const char* chartTypeLabel(ChartType type) {
  switch (type) {
    case ChartType::Planar: return "planar";
    case ChartType::Ortho: return "ortho";
    case ChartType::Piecewise: return "piecewise";
    default: return "LSCM";
  }
}

// The chart groups that are segmented and flattened (all but the groups of ignored faces).
void collectChartedGroups(const ChartRegistry& registry, Array<ChartGroup*>& charted) {
  charted.clear();
  for (u32 i = 0; i < registry.chartGroups.size(); i++)
    if (!registry.chartGroups[i]->m_holdsIgnoredFaces) charted.push_back(registry.chartGroups[i]);
}

// One task per charted group, the largest group first (the rank order of the groups' index counts),
// and waits for them.
template <typename Args>
void runGroupTasksByRank(TaskScheduler* scheduler, const RankSort& ranks, void (*task)(void*), Array<Args>& args) {
  // The ranks must come from a list with the same groups in the same order as args, as they are
  // used to index it. They ascend, so the loop runs backwards: index counts of 30, 900 and 120
  // rank as 0, 2, 1 and start as 1, 2, 0. Starting large groups early avoids a long one running
  // alone at the end. Testing before decrementing keeps the unsigned counter right when n is 0.
  const u32 n = args.size();
  GroupHandle group = scheduler->createTaskGroup(n);
  for (u32 i = n; i-- > 0;) {
    const u32 g = ranks.ranks()[i];
    scheduler->run(group, task, &args[g]);
  }
  // Must stay before the return, since the tasks use args and the per-thread scratch that the
  // caller holds on its stack.
  scheduler->wait(&group);
}

}  // namespace

bool runChartComputingStage(AtlasState* atlas, const ChartOptions& options) {
  ChartRegistry& registry = atlas->registry;
  // Both flags drop before any work, because new charts make an earlier parameterization
  // worthless. If this run is cancelled they stay false, and PackCharts refuses the half-finished
  // charts.
  registry.chartsComputed = false;
  registry.chartsParameterized = false;
  Array<ChartGroup*> charted;
  collectChartedGroups(registry, charted);
  const u32 n = charted.size();
  bool result;
  {
    StageProgress progress(ProgressCategory::ComputeCharts, n, atlas->progressFunc, atlas->progressUserData);
    PerThread<ChartSegmenter> segmenters(*atlas->taskScheduler);
    PerThread<ChartBuildScratch> buildScratch(*atlas->taskScheduler);
    Array<ComputeChartsTaskArgs> args;
    args.resize(n);
    for (u32 i = 0; i < n; i++)
      args[i] = ComputeChartsTaskArgs{atlas->taskScheduler, charted[i], &segmenters, &buildScratch, &options, &progress};
    registry.chartGroupRanks.reset();
    Array<float> keys;
    keys.resize(n);
    // A float holds integers exactly up to 2^24. Larger index counts may round to equal keys,
    // which affects only the order in which tasks start, not their results.
    for (u32 i = 0; i < n; i++) keys[i] = float(charted[i]->m_groupMesh->indexCount());
    registry.chartGroupRanks.sort(keys.data(), n);
    runGroupTasksByRank(atlas->taskScheduler, registry.chartGroupRanks, computeChartsTask, args);
    // Read after all tasks have ended, so a cancellation during the last of them still counts.
    result = !progress.cancelled();
    if (result) registry.chartsComputed = true;
  }
  return result;
}

// Flattens the charts found by the computing stage and can be repeated without running that stage
// again. It does not check chartsComputed itself, so the caller has to.
bool runParameterizingStage(AtlasState* atlas, ParameterizeCallback callback) {
  ChartRegistry& registry = atlas->registry;
  registry.chartsParameterized = false;
  Array<ChartGroup*> charted;
  collectChartedGroups(registry, charted);
  const u32 n = charted.size();
  bool result;
  {
    StageProgress progress(ProgressCategory::ParameterizeCharts, n, atlas->progressFunc, atlas->progressUserData);
    PerThread<BoundaryEdgeGrid> grids(*atlas->taskScheduler);
    PerThread<PiecewiseFlattener> flatteners(*atlas->taskScheduler);
    PerThread<ChartBuildScratch> buildScratch(*atlas->taskScheduler);
    Array<ParameterizeChartsTaskArgs> args;
    args.resize(n);
    for (u32 i = 0; i < n; i++)
      args[i] = ParameterizeChartsTaskArgs{atlas->taskScheduler, charted[i], callback, &grids,
                                           &buildScratch, &flatteners, &progress};
    // Uses the ranks stored by the computing stage. They fit because the charted groups are
    // collected again by the same rule, provided that the registry's groups have not changed in
    // between.
    runGroupTasksByRank(atlas->taskScheduler, registry.chartGroupRanks, flattenChartGroupTask, args);
    result = !progress.cancelled();
    if (result) registry.chartsParameterized = true;
  }
  return result;
}

void printChartStatistics(AtlasState* atlas) {
  ChartRegistry& registry = atlas->registry;
  u32 chartCount = 0, holes = 0, chartsWithHoles = 0, tJunctions = 0, chartsWithTJunctions = 0;
  for (u32 i = 0; i < registry.chartGroups.size(); i++) {
    const ChartGroup* group = registry.chartGroups[i];
    if (group->m_holdsIgnoredFaces) continue;
    for (u32 c = 0; c < group->chartCount(); c++) {
      const Chart* chart = group->chartAt(c);
      chartCount++;
      holes += chart->closedHoleCount;
      // Totals and affected charts are counted apart: a chart with 3 closed holes adds 3 to holes
      // but 1 to chartsWithHoles.
      if (chart->closedHoleCount) chartsWithHoles++;
      tJunctions += chart->fixedTJunctionCount;
      if (chart->fixedTJunctionCount) chartsWithTJunctions++;
    }
  }
  if (holes > 0) ATLAS_VERBOSE("   Closed %u holes in %u charts\n", holes, chartsWithHoles);
  if (tJunctions > 0) ATLAS_VERBOSE("   Fixed %u t-junctions in %u charts\n", tJunctions, chartsWithTJunctions);
  ATLAS_VERBOSE("   %u charts\n", chartCount);
}

void printParameterizationStatistics(AtlasState* atlas) {
  ChartRegistry& registry = atlas->registry;
  u32 typeCount[4] = {0, 0, 0, 0};
  u32 chartCount = 0, invalid = 0, replacements = 0;
  for (u32 i = 0; i < registry.chartGroups.size(); i++) {
    const ChartGroup* group = registry.chartGroups[i];
    if (group->m_holdsIgnoredFaces) continue;
    for (u32 c = 0; c < group->chartCount(); c++) {
      const u32 type = u32(group->chartAt(c)->type);
      // The type's numeric value picks the counter, so the labels printed below must follow the
      // enum's order. A value of 4 or more is left out of the four counters but still counts as a
      // chart.
      if (type < 4) typeCount[type]++;
      chartCount++;
    }
    invalid += group->m_invalidChartCount;
    replacements += group->m_replacementChartCount;
  }
  ATLAS_VERBOSE("   %u planar charts, %u ortho charts, %u LSCM charts, %u piecewise charts\n", typeCount[0],
                typeCount[1], typeCount[2], typeCount[3]);
  if (invalid > 0) {
    ATLAS_VERBOSE("   %u charts with invalid parameterizations replaced with %u new charts\n", invalid, replacements);
    ATLAS_VERBOSE("   %u charts\n", chartCount);
  }
  // Charts that are still invalid.
  u32 invalidCount = 0;
  // Runs on across meshes and skips ignored groups, as the output meshes do, so the printed number
  // is the chartIndex that PackCharts later writes to the vertices.
  u32 chartIndex = 0;
  for (u32 m = 0; m < atlas->addedMeshCount; m++) {
    u32 groupNumber = 0;
    for (u32 i = 0; i < registry.chartGroups.size(); i++) {
      const ChartGroup* group = registry.chartGroups[i];
      if (registry.chartGroupSourceMeshes[i] != m) continue;
      // Numbered before ignored groups are skipped, so the number is the group's position among
      // all groups of its mesh. If the second of three is ignored, the charted ones print as 0 and
      // 2.
      const u32 groupIndex = groupNumber++;
      if (group->m_holdsIgnoredFaces) continue;
      for (u32 c = 0; c < group->chartCount(); c++, chartIndex++) {
        const Chart* chart = group->chartAt(c);
        const FlatteningQuality& q = chart->quality;
        const char* label = chartTypeLabel(chart->type);
        if (q.crossesBoundary)
          ATLAS_PRINT("   Chart %u (mesh %u, group %u, id %u) (%s): invalid parameterization, self-intersecting "
                      "boundary.\n",
                      chartIndex, m, groupIndex, c, label);
        if (q.flippedFaceCount > 0)
          ATLAS_PRINT("   Chart %u  (mesh %u, group %u, id %u) (%s): invalid parameterization, %u / %u flipped "
                      "triangles.\n",
                      chartIndex, m, groupIndex, c, label, q.flippedFaceCount, q.faceCount);
        // A chart with both a crossing boundary and flipped faces prints two lines, but adds at
        // most one to this count.
        if (isInvalid(q)) invalidCount++;
      }
    }
  }
  if (invalidCount > 0) ATLAS_PRINT("   %u charts with invalid parameterizations\n", invalidCount);
}

}  // namespace internal
}  // namespace atlasgen
