// The private part of an atlas: mesh bookkeeping, the chart registry, UV meshes and the worker pool.
#pragma once

#include "ChartGroup.h"
#include "RankSort.h"
#include "TaskScheduler.h"

#include <mutex>

namespace atlasgen {
namespace internal {

struct ChartRegistry {
  std::mutex mutex;
  u32 meshCount = 0;
  bool chartsComputed = false;
  bool chartsParameterized = false;
  Array<ChartGroup*> chartGroups;
  RankSort chartGroupRanks;
  Array<u32> chartGroupSourceMeshes;
};

struct UvChart {
  Array<u32> faces;
  Array<u32> indices;
  u32 material = 0;
};

struct UvSourceMesh {
  UvMeshDecl decl;
  Array<u32> indices;
  Array<u32> vertexToChartMap;
  Array<UvChart*> charts;
};

struct UvMeshUse {
  UvSourceMesh* mesh = nullptr;
  Array<Vector2> texcoords;
  bool rotateCharts = true;
};

struct AtlasState : public Atlas {
  AtlasState();
  ~AtlasState();

  u32 addedMeshCount = 0;
  // Unit exponent of the first added mesh: the packer works in its units (Mesh::unitExponent).
  i32 unitExponent = 0;
  StageProgress* addMeshProgress = nullptr;
  GroupHandle addMeshTaskGroup;
  ChartRegistry registry;
  ProgressCallback progressFunc = nullptr;
  void* progressUserData = nullptr;
  TaskScheduler* taskScheduler = nullptr;
  Array<UvSourceMesh*> uvSourceMeshes;
  Array<UvMeshUse*> uvMeshUses;
};

inline AtlasState* state(Atlas* atlas) { return static_cast<AtlasState*>(atlas); }

// Chart stages over the registry (after their checks); false when cancelled.
bool runChartComputingStage(AtlasState* atlas, const ChartOptions& options);
bool runParameterizingStage(AtlasState* atlas, ParameterizeCallback callback);
void printChartStatistics(AtlasState* atlas);
void printParameterizationStatistics(AtlasState* atlas);
// Frees the results of a packing and zeroes the public fields.
void clearPackResults(AtlasState* atlas);

}  // namespace internal
}  // namespace atlasgen
