// The normal solver: per kept texel the blended corner normal of the hit high-polygon triangle,
// optionally rewritten in the texel's low-polygon tangent frame; on the mapping's OpenCL context.
#pragma once

#include <CL/cl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Baking/compute.h"
#include "Baking/meshmapping.h"
#include "Baking/solver_task.h"

namespace bake {

class NormalsSolver {
 public:
  explicit NormalsSolver(bool tangentSpace_) : tangentSpace(tangentSpace_) {}
  virtual ~NormalsSolver() = default;
  // False on any failure (logged); the mapping must be initialised.
  virtual bool init(std::shared_ptr<const CompressedMapUV> map, std::shared_ptr<MeshMapping> mapping) = 0;
  // One slice; true when no texel is left. `ok` is cleared on failure (which also returns true).
  virtual bool runStep(bool& ok) = 0;
  // total vectors in compressed-map order, owned by the caller (delete[]); null on failure.
  virtual Vector3* getResults() = 0;

  bool tangentSpace = false;
  uint64_t processed = 0;
  uint64_t total = 0;
  std::shared_ptr<const CompressedMapUV> map;
};

class NormalsSolverCL : public NormalsSolver {
 public:
  explicit NormalsSolverCL(bool tangentSpace_) : NormalsSolver(tangentSpace_) {}
  ~NormalsSolverCL() override;
  NormalsSolverCL(const NormalsSolverCL&) = delete;
  NormalsSolverCL& operator=(const NormalsSolverCL&) = delete;

  bool init(std::shared_ptr<const CompressedMapUV> map, std::shared_ptr<MeshMapping> mapping) override;
  bool runStep(bool& ok) override;
  Vector3* getResults() override;

  static const char* bakeNormalsSource();
  static const char* world2tangentSource();

 private:
  std::unique_ptr<ComputeBufferCL> results;
  std::shared_ptr<MeshMappingCL> mapping;
  cl_command_queue queue = nullptr;
  cl_kernel bakeNormals = nullptr;
  cl_kernel world2tangent = nullptr;
  cl_program program = nullptr;
};

// Runs the solver, then writes its results with exportNormalImage.
class NormalsTask : public SolverTask<NormalsSolver> {
 public:
  NormalsTask(std::unique_ptr<NormalsSolver> solver, const char* path, int dilation);
  const char* name() const override { return "Normals"; }
};

}  // namespace bake
