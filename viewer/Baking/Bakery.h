// The bake driver: holds the low- and high-polygon meshes, builds the texel map, the hierarchy, the
// OpenCL mapping, the solvers and the tasks from the parameters, then works the tasks off step by step,
// asking the progress callback before every step. Everything runs on the caller's thread.
#pragma once

#include <QFile>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Baking/mesh.h"
#include "Baking/meshmapping.h"
#include "scene/Mesh.h"

namespace bake {

struct BakeryParameters {
  int lowPolyNormals = 0;   // 0 keep, 1 face normals, 2 vertex normals; other values keep
  int highPolyNormals = 0;  // the same codes for the high-polygon mesh
  int bvhLeafSize = 8;
  uint32_t width = 1024;
  uint32_t height = 1024;
  int dilation = 16;
  bool meshMappingFlag = false;
  int mappingMode = 1;  // 0 directions from welded normals, 1 own normals, 2 hybrid
  float hybridFactor = 0.05f;
  bool bakeNormals = true;
  bool tangentSpaceNormals = true;
  std::string normalMapPath;
  bool bakeDiffuse = false;
  std::string diffuseMapPath;
  std::shared_ptr<QFile> sourceDiffuseTexture;
};

// A bake mesh with one corner per vertex (corner k = position, texture coordinate and normal k), as
// the bake reads a CMeshData. Null for a record that is not a triangle list, breaks its invariants,
// has an index count that is not a multiple of three, or lacks normals.
std::shared_ptr<Mesh> meshFromMeshData(const CMeshData& data);

class Bakery : public QObject {
 public:
  explicit Bakery(QObject* parent = nullptr);
  ~Bakery() override;

  // Convert the record into a new bake mesh (null when it cannot be converted, see meshFromMeshData).
  void setLowPolyMesh(const CMeshData& data);
  void setHighPolyMesh(const CMeshData& data);
  // Asked before every step with the task's name and progress; false stops the run.
  void setProgressCallback(std::function<bool(const char*, float)> callback);
  // Appends a task (ignored when null); the Bakery owns it.
  void addTask(BakeryTask* task);

  // Builds the tasks; false, with the cause in the debug log, on any failure.
  bool init(const BakeryParameters& parameters);
  // init, then the tasks. True only when every task ran and finished; false on a failure and also
  // after a stop through the callback, which stopped() tells apart.
  bool run(const BakeryParameters& parameters);
  // Works off the task list from the back, as run does after init.
  bool runTasks();
  // Whether the last run ended because the callback asked to stop.
  bool stopped() const { return wasStopped; }
  size_t taskCount() const { return tasks.size(); }

 private:
  std::vector<BakeryTask*> tasks;
  std::function<bool(const char*, float)> progressCallback;
  std::shared_ptr<Mesh> lowPolyMesh;
  std::shared_ptr<Mesh> highPolyMesh;
  bool wasStopped = false;
};

}  // namespace bake
