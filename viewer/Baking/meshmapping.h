// The OpenCL mesh mapping: for every kept texel of the low-polygon texel map, the nearest point of the
// high-polygon mesh along the texel ray, forward or backward, found on the device chosen at start-up
// by one ordered walk of a four-wide copy of the flattened hierarchy for both directions (trees too
// deep for the walk's stack take the stackless walk of the flattened nodes). The mapping owns the
// device buffers that the normal and colour solvers bind to their kernels on the same context.
#pragma once

#include <CL/cl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Baking/bvh.h"
#include "Baking/compute.h"
#include "Baking/mesh.h"

class gpu_helper_base;

namespace bake {

// Texels per kernel launch; each launch is followed by a blocking wait.
constexpr size_t kSliceSize = 16384;
constexpr uint32_t kNoHit = 4294967295u;

class ComputeBuffer {
 public:
  virtual ~ComputeBuffer() = default;
};

class ComputeBufferCL : public ComputeBuffer {
 public:
  explicit ComputeBufferCL(cl_mem m) : mem(m) {}
  ~ComputeBufferCL() override;
  ComputeBufferCL(const ComputeBufferCL&) = delete;
  ComputeBufferCL& operator=(const ComputeBufferCL&) = delete;
  cl_mem mem = nullptr;
  size_t bytes = 0;
};

// Hit record of one texel as the kernel writes it: x distance (FLT_MAX on a miss), y, z, w the
// barycentric weights of the hit triangle's corners 0, 1, 2.
struct Float4 {
  float x, y, z, w;
};
static_assert(sizeof(Float4) == 16, "float4 is 16 bytes");

// Device buffer of `count` elements, read-write as the callers pass; filled with a blocking write when
// `data` is given. Null, with "Fail to create buffer " and the code in the debug log, on any failure,
// including a size of zero bytes or one above the device's largest allocation.
ComputeBufferCL* createBufferCL(cl_context context, cl_command_queue queue, cl_mem_flags flags, size_t count,
                                const Pix* data);
ComputeBufferCL* createBufferCL(cl_context context, cl_command_queue queue, cl_mem_flags flags, size_t count,
                                const PixelT* data);
ComputeBufferCL* createBufferCL(cl_context context, cl_command_queue queue, cl_mem_flags flags, size_t count,
                                const Vector3* data);
ComputeBufferCL* createBufferCL(cl_context context, cl_command_queue queue, cl_mem_flags flags, size_t count,
                                const BVHNodeCL* data);
ComputeBufferCL* createBufferCL(cl_context context, cl_command_queue queue, cl_mem_flags flags, size_t count,
                                const Vector2* data);
ComputeBufferCL* createBufferCL(cl_context context, cl_command_queue queue, cl_mem_flags flags, size_t count,
                                const Float4* data);
ComputeBufferCL* createBufferCL(cl_context context, cl_command_queue queue, cl_mem_flags flags, size_t count,
                                const uint32_t* data);
ComputeBufferCL* createBufferCL(cl_context context, cl_command_queue queue, cl_mem_flags flags, size_t count,
                                const float* data);

// Marks a leaf in the wide copy of the tree (corner indices stay below it).
constexpr uint32_t kLeafBit = 0x80000000u;

// The wide copy of a flattened tree (flattenBvh) that the mapping kernel walks: one record of four
// Float4 per inner node, in pre-order after record 0, whose only child is the root. A record holds
// child 0's box minimum and maximum, then child 1's; the w components carry the bits of the child's
// record index and 0 for an inner child, of its first corner and its end corner | kLeafBit for a
// leaf. A missing child has NaN boxes. `depth` receives the largest number of inner nodes on a path
// from the root. False when the nodes are not a flattened tree or the indices do not fit.
bool traversalNodes(const std::vector<BVHNodeCL>& nodes, std::vector<Float4>& out, uint32_t& depth);

// True for code 0; otherwise one debug line: the message and the signed code.
bool checkClError(int code, const char* message);

// Waits for `queue`, then reads `count` results of a solver from `results`; each failure logs its
// message with the code. A new[] array the caller owns, or null.
Vector3* gatherResultsCL(cl_command_queue queue, const ComputeBufferCL* results, size_t count,
                         const char* finishError, const char* announce, const char* gatherError);

// Builds `sources` into a program for `device`; on a build failure the code and then the device's build
// log (after `buildLogMessage`) go to the debug log. Null on failure.
cl_program buildProgramCL(cl_context context, cl_device_id device, const char* const* sources, cl_uint count,
                          const char* buildLogMessage, const char* options = nullptr);

// One job of a bake, worked off in steps so that the driver can report progress and stop in between.
class BakeryTask {
 public:
  virtual ~BakeryTask() = default;
  // One step; true when the task has no more steps. A failed step clears `ok` and returns true.
  virtual bool runStep(bool& ok) = 0;
  // Delivers the task's result; false when it cannot be produced.
  virtual bool finish() = 0;
  // Work done so far, processed / total (not clamped).
  virtual float progress() const = 0;
  virtual const char* name() const = 0;
};

class MeshMapping;

// Runs the mapping; shares it with the solvers, whose kernels read its hit buffers.
class MeshMappingTask : public BakeryTask {
 public:
  explicit MeshMappingTask(std::shared_ptr<MeshMapping> mapping);
  bool runStep(bool& ok) override;
  bool finish() override;
  float progress() const override;
  const char* name() const override { return "Mesh mapping"; }

 private:
  std::shared_ptr<MeshMapping> _meshMapping;
};

class MeshMapping {
 public:
  virtual ~MeshMapping() = default;
  // Uploads the texel rays and the flattened hierarchy; false on any failure (logged).
  virtual bool init(std::shared_ptr<const CompressedMapUV> map, std::shared_ptr<const Mesh> mesh,
                    std::shared_ptr<const BVH> bvh, bool flag) = 0;
  // Runs one slice; true when no texel is left. `ok` is cleared on failure (which also returns true).
  virtual bool runStep(bool& ok) = 0;
  virtual bool finish() = 0;
  virtual ComputeBuffer* coordsBuffer() const = 0;
  virtual ComputeBuffer* tidxBuffer() const = 0;
  virtual ComputeBuffer* pixelsBuffer() const = 0;
  virtual ComputeBuffer* pixelsTBuffer() const = 0;
  virtual ComputeBuffer* positionsBuffer() const = 0;
  virtual ComputeBuffer* normalsBuffer() const = 0;
  virtual ComputeBuffer* uvsBuffer() const = 0;
  virtual ComputeBuffer* bvhsBuffer() const = 0;

  uint64_t processed = 0;
  uint64_t total = 0;
  bool mappingFlag = false;
};

// The mapping on the OpenCL device stored at start-up. One thread at a time.
class MeshMappingCL : public MeshMapping {
 public:
  MeshMappingCL();
  // For tests and tools: a given device instead of the stored one (retained here). Trees with more
  // than `maxStack` inner levels (at most the kernel's stack of 64) take the stackless walk.
  explicit MeshMappingCL(cl_device_id device, uint32_t maxStack = 64);
  ~MeshMappingCL() override;
  MeshMappingCL(const MeshMappingCL&) = delete;
  MeshMappingCL& operator=(const MeshMappingCL&) = delete;

  bool init(std::shared_ptr<const CompressedMapUV> map, std::shared_ptr<const Mesh> mesh,
            std::shared_ptr<const BVH> bvh, bool flag) override;
  bool runStep(bool& ok) override;
  bool finish() override;

  ComputeBuffer* coordsBuffer() const override { return coords.get(); }
  ComputeBuffer* tidxBuffer() const override { return tidx.get(); }
  ComputeBuffer* pixelsBuffer() const override { return pixels.get(); }
  ComputeBuffer* pixelsTBuffer() const override { return pixelsT.get(); }
  ComputeBuffer* positionsBuffer() const override { return positions.get(); }
  ComputeBuffer* normalsBuffer() const override { return normals.get(); }
  ComputeBuffer* uvsBuffer() const override { return uvs.get(); }
  ComputeBuffer* bvhsBuffer() const override { return bvhs.get(); }

  // The context, retained once more for the caller, who releases it; null before init.
  cl_context context() const;
  // The device (not retained for the caller); null when none was stored.
  cl_device_id device() const { return deviceId; }

  // The OpenCL C source of the kernels "meshmapping" and "meshmapping_skip".
  static const char* kernelSource();

 private:
  std::unique_ptr<ComputeBufferCL> coords, tidx, pixels, pixelsT, positions, normals, uvs, bvhs, traversal;
  std::unique_ptr<gpu_helper_base> chooser;
  cl_device_id deviceId = nullptr;
  cl_context ctx = nullptr;
  cl_program program = nullptr;
  cl_command_queue queue = nullptr;
  cl_kernel kernel = nullptr;
  uint32_t stackLimit = 64;
  size_t localSize = 0;  // work-group size of a launch; 0 leaves it to the runtime
};

}  // namespace bake
