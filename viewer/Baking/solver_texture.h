// The colour solver: per kept texel the high-polygon mesh's diffuse texture sampled (bilinear, clamped)
// at the blended texture coordinate of the hit; on the mapping's OpenCL context.
#pragma once

#include <CL/cl.h>

#include <QFile>

#include <cstdint>
#include <memory>
#include <string>

#include "Baking/compute.h"
#include "Baking/meshmapping.h"
#include "Baking/solver_task.h"

namespace bake {

class TextureSolver {
 public:
  explicit TextureSolver(std::shared_ptr<QFile> file) : sourceFile(std::move(file)) {}
  virtual ~TextureSolver() = default;
  virtual bool init(std::shared_ptr<const CompressedMapUV> map, std::shared_ptr<MeshMapping> mapping) = 0;
  virtual bool runStep(bool& ok) = 0;
  // total colours (0..1) in compressed-map order, owned by the caller (delete[]); null on failure.
  virtual Vector3* getResults() = 0;

  std::shared_ptr<QFile> sourceFile;
  uint64_t processed = 0;
  uint64_t total = 0;
  std::shared_ptr<const CompressedMapUV> map;
};

class TextureSolverCL : public TextureSolver {
 public:
  explicit TextureSolverCL(std::shared_ptr<QFile> file) : TextureSolver(std::move(file)) {}
  ~TextureSolverCL() override;
  TextureSolverCL(const TextureSolverCL&) = delete;
  TextureSolverCL& operator=(const TextureSolverCL&) = delete;

  bool init(std::shared_ptr<const CompressedMapUV> map, std::shared_ptr<MeshMapping> mapping) override;
  bool runStep(bool& ok) override;
  Vector3* getResults() override;

  static const char* kernelSource();

 private:
  // Decodes the source file (from its bytes) and uploads it as an RGBA image; the failure text on error.
  bool loadImage(cl_context context, cl_device_id device, QString& failure);

  std::unique_ptr<ComputeBufferCL> results;
  std::shared_ptr<MeshMappingCL> mapping;
  cl_command_queue queue = nullptr;
  cl_kernel kernel = nullptr;
  cl_program program = nullptr;
  cl_mem image = nullptr;
};

// Runs the solver, then writes its results with exportRgbImage.
class TextureTask : public SolverTask<TextureSolver> {
 public:
  TextureTask(std::unique_ptr<TextureSolver> solver, const char* path, int dilation);
  const char* name() const override { return "Diffuse Texture"; }
};

}  // namespace bake
