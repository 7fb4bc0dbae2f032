/*
 * Turns the hits recorded by the mapping pass into one normal per texel, on the mapping's OpenCL
 * context. init builds both kernels into one program and binds the mapping's buffers and a results
 * buffer, runStep works through the texels slice by slice, and getResults copies the vectors back
 * for the image writer. The second kernel rewrites the first one's output in place, so it must
 * follow it within a slice.
 */
#include "Baking/solver_normals.h"

#include "Baking/image.h"

#include <QDebug>

#include <cassert>
#include <memory>
#include <new>

namespace bake {

namespace {

// k is the first of three consecutive corner normals: k = 6 blends vectors 6, 7 and 8 with the
// weights y, z and w. A miss (4294967295) stores a zero vector. Slices have a fixed size, so the
// gid check stops the last one from running past the buffers.
const char* const kBakeNormalsSource = R"CLC(
kernel void bake_normals(uint workCount, global const float* normals, global const float4* coords,
                         global const uint* coords_tidx, global float* results) {
  size_t gid = get_global_id(0);
  if (gid >= workCount) return;
  uint k = coords_tidx[gid];
  float3 n = (float3)(0.0f);
  if (k != 4294967295u) {
    float4 c = coords[gid];
    n = normalize(vload3(k, normals) * c.y + vload3(k + 1, normals) * c.z + vload3(k + 2, normals) * c.w);
  }
  vstore3(n, gid, results);
}
)CLC";

// Applies the inverse of the matrix with columns T, B and N. The cross products are its rows times
// the determinant, of which only the sign matters because the result is normalised. With T =
// (1,0,0), B = (0,-1,0), N = (0,0,1), row0 is (-1,0,0), the sign is -1 and (x,y,z) becomes
// (x,-y,z). A miss stays zero, since normalize returns a zero vector unchanged.
const char* const kWorld2TangentSource = R"CLC(
typedef struct { float3 n; float3 t; float3 b; } PixelT;
kernel void world2tangent(uint workCount, global const PixelT* pixelst, global float* results) {
  size_t gid = get_global_id(0);
  if (gid >= workCount) return;
  float3 normal = vload3(gid, results);
  float3 N = pixelst[gid].n;
  float3 T = pixelst[gid].t;
  float3 B = pixelst[gid].b;
  float3 row0 = cross(B, N);
  float3 row1 = cross(N, T);
  float3 row2 = cross(T, B);
  float sign = dot(T, row0) < 0.0f ? -1.0f : 1.0f;
  float3 r = sign * (float3)(dot(normal, row0), dot(normal, row1), dot(normal, row2));
  vstore3(normalize(r), gid, results);
}
)CLC";

}  // namespace

const char* NormalsSolverCL::bakeNormalsSource() { return kBakeNormalsSource; }
const char* NormalsSolverCL::world2tangentSource() { return kWorld2TangentSource; }

// init may stop at any stage, hence the null checks. A kernel holds its own reference to the
// program, so the program can go first.
NormalsSolverCL::~NormalsSolverCL() {
  if (program) clReleaseProgram(program);
  if (world2tangent) clReleaseKernel(world2tangent);
  if (bakeNormals) clReleaseKernel(bakeNormals);
  if (queue) clReleaseCommandQueue(queue);
  mapping.reset();
  results.reset();
  map.reset();
}

bool NormalsSolverCL::init(std::shared_ptr<const CompressedMapUV> map_, std::shared_ptr<MeshMapping> mapping_) {
  qDebug() << "Initializing normals solver";
  map = std::move(map_);
  processed = 0;
  total = map ? map->size() : 0;
  mapping = std::dynamic_pointer_cast<MeshMappingCL>(mapping_);
  if (!mapping) {
    qDebug() << "Fail to create program: " << int(CL_INVALID_CONTEXT);
    return false;
  }
  // The caller owns the returned reference, so each later exit from init has to release it once.
  cl_context context = mapping->context();
  cl_device_id device = mapping->device();
  if (!context) {
    qDebug() << "Fail to create program: " << int(CL_INVALID_CONTEXT);
    return false;
  }
  const char* sources[] = {kBakeNormalsSource, kWorld2TangentSource};
  program = buildProgramCL(context, device, sources, 2, "Error building normals kernel: ");
  if (!program) {
    clReleaseContext(context);
    return false;
  }
  cl_int status = CL_SUCCESS;
  queue = clCreateCommandQueue(context, device, 0, &status);
  if (status != CL_SUCCESS) {
    qDebug() << "Fail to create CommandQueue: " << int(status);
    queue = nullptr;
    clReleaseContext(context);
    return false;
  }
  results.reset(
      createBufferCL(context, queue, CL_MEM_READ_WRITE, size_t(total) * 3, static_cast<const float*>(nullptr)));
  clReleaseContext(context);
  if (!results) return false;

  auto memOf = [](ComputeBuffer* b) {
    auto* cl = dynamic_cast<ComputeBufferCL*>(b);
    return cl ? cl->mem : cl_mem(nullptr);
  };
  const cl_uint workCount = cl_uint(total);
  const cl_mem normalsMem = memOf(mapping->normalsBuffer()), coordsMem = memOf(mapping->coordsBuffer()),
               tidxMem = memOf(mapping->tidxBuffer()), pixTMem = memOf(mapping->pixelsTBuffer()),
               resultsMem = results ? results->mem : nullptr;

  // Status codes are OR-ed together: one failure leaves the sum non-zero, but several different
  // ones log a mixed number.
  cl_int codes = 0;
  bakeNormals = clCreateKernel(program, "bake_normals", &status);
  if (status != CL_SUCCESS) bakeNormals = nullptr;
  codes |= status;
  codes |= clSetKernelArg(bakeNormals, 0, sizeof(cl_uint), &workCount);
  codes |= clSetKernelArg(bakeNormals, 1, sizeof(cl_mem), &normalsMem);
  codes |= clSetKernelArg(bakeNormals, 2, sizeof(cl_mem), &coordsMem);
  codes |= clSetKernelArg(bakeNormals, 3, sizeof(cl_mem), &tidxMem);
  codes |= clSetKernelArg(bakeNormals, 4, sizeof(cl_mem), &resultsMem);
  if (codes != 0) {
    qDebug() << "Fail to set normal kernel arguments: " << int(codes);
    return false;
  }
  codes = 0;
  world2tangent = clCreateKernel(program, "world2tangent", &status);
  if (status != CL_SUCCESS) world2tangent = nullptr;
  codes |= status;
  codes |= clSetKernelArg(world2tangent, 0, sizeof(cl_uint), &workCount);
  codes |= clSetKernelArg(world2tangent, 1, sizeof(cl_mem), &pixTMem);
  codes |= clSetKernelArg(world2tangent, 2, sizeof(cl_mem), &resultsMem);
  codes |= clFinish(queue);
  if (codes != 0) {
    qDebug() << "Fail to set tangent kernel arguments: " << int(codes);
    return false;
  }
  return true;
}

bool NormalsSolverCL::runStep(bool& ok) {
  const size_t offset = size_t(processed);
  const size_t global = kSliceSize;
  cl_event done = nullptr;
  cl_int status = clEnqueueNDRangeKernel(queue, bakeNormals, 1, &offset, &global, nullptr, 0, nullptr, &done);
  if (!checkClError(status, "Normals enqueueNDRangeKernel failure: ")) {
    ok = false;
    return true;
  }
  if (tangentSpace) {
    // Waits on the first kernel's event, because it reads the normals that kernel writes.
    status = clEnqueueNDRangeKernel(queue, world2tangent, 1, &offset, &global, nullptr, 1, &done, nullptr);
    if (!checkClError(status, "Normals world to tangent enqueueNDRangeKernel failure: ")) {
      // The first kernel is already queued, so it is drained before leaving.
      clFinish(queue);
      clReleaseEvent(done);
      ok = false;
      return true;
    }
  }
  status = clFinish(queue);
  clReleaseEvent(done);
  if (!checkClError(status, "Normals step failure: ")) {
    ok = false;
    return true;
  }
  // Advances by whole slices and may pass total: with slices of 16384, 20000 texels end at 32768
  // after two steps.
  processed += kSliceSize;
  return processed >= total;
}

Vector3* NormalsSolverCL::getResults() {
  return gatherResultsCL(queue, results.get(), size_t(total), "normals finish error: ",
                         "Normal kernels has finished, gathering results", "Fail to gather normals buffer: ");
}

NormalsTask::NormalsTask(std::unique_ptr<NormalsSolver> solver, const char* path, int dilation)
    : SolverTask(std::move(solver), path, dilation, exportNormalImage) {}

}  // namespace bake
