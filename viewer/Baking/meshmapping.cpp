#include "Baking/meshmapping.h"

#include <QDebug>

#include <cassert>
#include <cfloat>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "core/gpu_helper_base.h"

namespace bake {

namespace {

// Packed float3 data (positions) is read with vload3; Pix holds float3 members (16 bytes each), the
// node record is packed to 44 bytes as the host lays it out.
const char* const kMeshMappingSource = R"CLC(
typedef struct { float3 p; float3 d; } Pix;
typedef struct __attribute__((packed)) {
  float aabbMin[3]; uint pad0;
  float aabbMax[3]; uint pad1;
  uint start; uint end; uint jump;
} BVHNodeCL;

// invD = 1 / d componentwise (a zero component gives an infinity, as the IEEE division would).
float RayAABB(float3 o, float3 invD, float3 mn, float3 mx) {
  float3 t1 = (mn - o) * invD;
  float3 t2 = (mx - o) * invD;
  float3 tmin = fmin(t1, t2);
  float3 tmax = fmax(t1, t2);
  float a = fmax(fmax(tmin.x, tmin.y), tmin.z);
  float b = fmin(fmin(tmax.x, tmax.y), tmax.z);
  return (b >= 0.0f && a <= b) ? a : FLT_MAX;
}

bool barycentric(float3 p, float3 a, float3 b, float3 c, float3 N, float* u, float* v) {
  float denom = dot(N, N);
  if (denom == 0.0f) return false;
  if (dot(N, cross(b - a, p - a)) < 0.0f) return false;
  float uu = dot(N, cross(c - b, p - b));
  if (uu < 0.0f) return false;
  float vv = dot(N, cross(a - c, p - c));
  if (vv < 0.0f) return false;
  *u = uu / denom;
  *v = vv / denom;
  return true;
}

// The plane distance does not depend on the length of the normal, so the unnormalised cross product
// serves both the plane and the barycentric test.
float raycast(float3 o, float3 d, float3 a, float3 b, float3 c, float3* w) {
  float3 N = cross(b - a, c - a);
  float nd = dot(d, N);
  if (fabs(nd) == 0.0f) return FLT_MAX;
  float t = dot(a - o, N) / nd;
  if (!(t >= 0.0f)) return FLT_MAX;
  float3 p = o + d * t;
  float u, v;
  if (!barycentric(p, a, b, c, N, &u, &v)) return FLT_MAX;
  *w = (float3)(u, v, 1.0f - u - v);
  return t;
}

void raycastBVH(float3 o, float3 d, uint bvhCount, global const BVHNodeCL* bvhs, global const float* positions,
                float* best, uint* bestCorner, float3* bestW) {
  const float3 invD = (float3)(1.0f) / d;
  uint i = 0;
  while (i < bvhCount) {
    global const BVHNodeCL* node = bvhs + i;
    float3 mn = vload3(0, node->aabbMin);
    float3 mx = vload3(0, node->aabbMax);
    float boxDist = RayAABB(o, invD, mn, mx);
    if (boxDist < *best) {
      float nearest = FLT_MAX;
      uint corner = 4294967295u;
      float3 nearW = (float3)(0.0f);
      for (uint k = node->start; k < node->end; k += 3) {
        float3 w = (float3)(0.0f);
        float t = raycast(o, d, vload3(k, positions), vload3(k + 1, positions), vload3(k + 2, positions), &w);
        if (t >= 0.0f && t < nearest) {
          nearest = t;
          corner = k;
          nearW = w;
        }
      }
      if (nearest < *best) {
        *best = nearest;
        *bestCorner = corner;
        *bestW = nearW;
      }
      i = i + 1;
    } else {
      i = node->jump;
    }
  }
}

kernel void meshmapping(uint workCount, uint bvhCount, global const Pix* pixels, global const float* positions,
                        global const BVHNodeCL* bvhs, global float4* r_coords, global uint* r_tidx) {
  size_t gid = get_global_id(0);
  if (gid >= workCount) return;
  float3 o = pixels[gid].p;
  float3 d = pixels[gid].d;
  float best = FLT_MAX;
  uint corner = 4294967295u;
  float3 w = (float3)(0.0f);
  raycastBVH(o, d, bvhCount, bvhs, positions, &best, &corner, &w);
  raycastBVH(o, -d, bvhCount, bvhs, positions, &best, &corner, &w);
  if (corner == 4294967295u) {
    r_coords[gid] = (float4)(FLT_MAX, 0.0f, 0.0f, 0.0f);
  } else {
    r_coords[gid] = (float4)(fmax(best, 0.0f), w.x, w.y, w.z);
  }
  r_tidx[gid] = corner;
}
)CLC";

cl_device_id firstDeviceOf(cl_context context) {
  cl_device_id device = nullptr;
  if (clGetContextInfo(context, CL_CONTEXT_DEVICES, sizeof(device), &device, nullptr) != CL_SUCCESS)
    return nullptr;
  return device;
}

ComputeBufferCL* createBytes(cl_context context, cl_command_queue queue, cl_mem_flags flags, size_t count,
                             size_t elementSize, const void* data) {
  if (count == 0 || count > std::numeric_limits<size_t>::max() / elementSize) {
    qDebug() << "Fail to create buffer " << int(CL_INVALID_BUFFER_SIZE);
    return nullptr;
  }
  const size_t bytes = count * elementSize;
  // A size above the device's largest allocation is refused here, with the code the runtime would give.
  if (cl_device_id device = firstDeviceOf(context)) {
    cl_ulong maxAlloc = 0;
    if (clGetDeviceInfo(device, CL_DEVICE_MAX_MEM_ALLOC_SIZE, sizeof(maxAlloc), &maxAlloc, nullptr) == CL_SUCCESS &&
        maxAlloc > 0 && cl_ulong(bytes) > maxAlloc) {
      qDebug() << "Fail to create buffer " << int(CL_INVALID_BUFFER_SIZE);
      return nullptr;
    }
  }
  cl_int status = CL_SUCCESS;
  cl_mem mem = clCreateBuffer(context, flags, bytes, nullptr, &status);
  if (status != CL_SUCCESS || !mem) {
    qDebug() << "Fail to create buffer " << int(status);
    if (mem) clReleaseMemObject(mem);
    return nullptr;
  }
  if (data) {
    status = clEnqueueWriteBuffer(queue, mem, CL_TRUE, 0, bytes, data, 0, nullptr, nullptr);
    if (status != CL_SUCCESS) {
      qDebug() << "Fail to create buffer " << int(status);
      clReleaseMemObject(mem);
      return nullptr;
    }
  }
  auto* buffer = new ComputeBufferCL(mem);
  buffer->bytes = bytes;
  return buffer;
}

}  // namespace

ComputeBufferCL::~ComputeBufferCL() {
  if (mem) clReleaseMemObject(mem);
}

#define QIV_BUFFER_VARIANT(T)                                                                              \
  ComputeBufferCL* createBufferCL(cl_context context, cl_command_queue queue, cl_mem_flags flags, size_t count, \
                                  const T* data) {                                                         \
    return createBytes(context, queue, flags, count, sizeof(T), data);                                    \
  }
QIV_BUFFER_VARIANT(Pix)
QIV_BUFFER_VARIANT(PixelT)
QIV_BUFFER_VARIANT(Vector3)
QIV_BUFFER_VARIANT(BVHNodeCL)
QIV_BUFFER_VARIANT(Vector2)
QIV_BUFFER_VARIANT(Float4)
QIV_BUFFER_VARIANT(uint32_t)
QIV_BUFFER_VARIANT(float)
#undef QIV_BUFFER_VARIANT

bool checkClError(int code, const char* message) {
  if (code == CL_SUCCESS) return true;
  qDebug() << message << code;
  return false;
}

Vector3* gatherResultsCL(cl_command_queue queue, const ComputeBufferCL* results, size_t count,
                         const char* finishError, const char* announce, const char* gatherError) {
  if (!checkClError(clFinish(queue), finishError)) return nullptr;
  qDebug() << announce;
  if (!results) return nullptr;
  auto* data = new (std::nothrow) Vector3[count];
  if (!data) return nullptr;
  const cl_int status =
      clEnqueueReadBuffer(queue, results->mem, CL_TRUE, 0, count * sizeof(Vector3), data, 0, nullptr, nullptr);
  if (!checkClError(status, gatherError)) {
    delete[] data;
    return nullptr;
  }
  return data;
}

cl_program buildProgramCL(cl_context context, cl_device_id device, const char* const* sources, cl_uint count,
                          const char* buildLogMessage) {
  cl_int status = CL_SUCCESS;
  cl_program program = clCreateProgramWithSource(context, count, const_cast<const char**>(sources), nullptr, &status);
  if (status != CL_SUCCESS || !program) {
    qDebug() << "Fail to create program: " << int(status);
    if (program) clReleaseProgram(program);
    return nullptr;
  }
  status = clBuildProgram(program, 1, &device, nullptr, nullptr, nullptr);
  if (status != CL_SUCCESS) {
    qDebug() << "Error building program " << int(status);
    size_t size = 0;
    cl_int infoStatus = clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
    std::string log(size, '\0');
    if (infoStatus == CL_SUCCESS && size > 0)
      infoStatus = clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, &log[0], nullptr);
    if (infoStatus != CL_SUCCESS) {
      qDebug() << "Fail to get build info: " << int(infoStatus);
    } else {
      while (!log.empty() && log.back() == '\0') log.pop_back();
      qDebug() << buildLogMessage << QString::fromStdString(log);
    }
    clReleaseProgram(program);
    return nullptr;
  }
  return program;
}

MeshMappingCL::MeshMappingCL() : chooser(new gpu_helper_base(false)) {
  cl::Device d = chooser->device();
  deviceId = d();
  if (deviceId) clRetainDevice(deviceId);
}

MeshMappingCL::MeshMappingCL(cl_device_id device) : deviceId(device) {
  if (deviceId) clRetainDevice(deviceId);
}

MeshMappingCL::~MeshMappingCL() {
  if (kernel) clReleaseKernel(kernel);
  if (queue) clReleaseCommandQueue(queue);
  if (program) clReleaseProgram(program);
  if (ctx) clReleaseContext(ctx);
  if (deviceId) clReleaseDevice(deviceId);
  chooser.reset();
  bvhs.reset();
  uvs.reset();
  normals.reset();
  positions.reset();
  pixelsT.reset();
  pixels.reset();
  tidx.reset();
  coords.reset();
}

const char* MeshMappingCL::kernelSource() { return kMeshMappingSource; }

cl_context MeshMappingCL::context() const {
  if (ctx) clRetainContext(ctx);
  return ctx;
}

bool MeshMappingCL::init(std::shared_ptr<const CompressedMapUV> map, std::shared_ptr<const Mesh> mesh,
                         std::shared_ptr<const BVH> bvh, bool flag) {
  qDebug() << "Initializing meshmapping";
  cl_int status = CL_SUCCESS;
  if (!deviceId) {
    qDebug() << " cl::Context error code: " << int(CL_INVALID_DEVICE);
    return false;
  }
  cl_context context = clCreateContext(nullptr, 1, &deviceId, nullptr, nullptr, &status);
  if (status != CL_SUCCESS || !context) {
    qDebug() << " cl::Context error code: " << int(status);
    if (context) clReleaseContext(context);
    return false;
  }
  ctx = context;
  const char* sources[] = {kMeshMappingSource};
  program = buildProgramCL(ctx, deviceId, sources, 1, "Error building meshmaping kernel: ");
  if (!program) return false;
  queue = clCreateCommandQueue(ctx, deviceId, 0, &status);
  if (status != CL_SUCCESS || !queue) {
    qDebug() << "Fail to create CommandQueue: " << int(status);
    queue = nullptr;
    return false;
  }
  if (!map || !mesh || !bvh) {
    qDebug() << "Fail to create buffer " << int(CL_INVALID_VALUE);
    return false;
  }

  const std::vector<Pix> pix = makePixels(*map);
  pixels.reset(createBufferCL(ctx, queue, CL_MEM_READ_WRITE, pix.size(), pix.data()));
  if (!map->tangents.empty()) {
    const std::vector<PixelT> pixT = makePixelsT(*map);
    pixelsT.reset(createBufferCL(ctx, queue, CL_MEM_READ_WRITE, pixT.size(), pixT.data()));
  }

  std::vector<BVHNodeCL> nodes;
  std::vector<Vector3> cornerPositions, cornerNormals;
  std::vector<Vector2> cornerUvs;
  if (!flattenBvh(mesh.get(), bvh.get(), nodes, cornerPositions, cornerNormals, cornerUvs))
    qDebug() << "Fail to create buffer " << int(CL_INVALID_VALUE);
  positions.reset(createBufferCL(ctx, queue, CL_MEM_READ_WRITE, cornerPositions.size(), cornerPositions.data()));
  normals.reset(createBufferCL(ctx, queue, CL_MEM_READ_WRITE, cornerNormals.size(), cornerNormals.data()));
  bvhs.reset(createBufferCL(ctx, queue, CL_MEM_READ_WRITE, nodes.size(), nodes.data()));
  uvs.reset(createBufferCL(ctx, queue, CL_MEM_READ_WRITE, cornerUvs.size(), cornerUvs.data()));

  total = map->size();
  coords.reset(createBufferCL(ctx, queue, CL_MEM_READ_WRITE, size_t(total), static_cast<const Float4*>(nullptr)));
  tidx.reset(createBufferCL(ctx, queue, CL_MEM_READ_WRITE, size_t(total), static_cast<const uint32_t*>(nullptr)));
  mappingFlag = flag;
  processed = 0;

  if (total > std::numeric_limits<uint32_t>::max() || nodes.size() > std::numeric_limits<uint32_t>::max()) {
    qDebug() << "Fail to create buffer " << int(CL_INVALID_BUFFER_SIZE);
    return false;
  }
  kernel = clCreateKernel(program, "meshmapping", &status);
  if (status != CL_SUCCESS) kernel = nullptr;
  const cl_uint workCount = cl_uint(total);
  const cl_uint bvhCount = cl_uint(nodes.size());
  auto memOf = [](const std::unique_ptr<ComputeBufferCL>& b) { return b ? b->mem : cl_mem(nullptr); };
  const cl_mem pixMem = memOf(pixels), posMem = memOf(positions), bvhMem = memOf(bvhs), coordMem = memOf(coords),
               tidxMem = memOf(tidx);
  cl_int codes = 0;
  codes |= clSetKernelArg(kernel, 0, sizeof(cl_uint), &workCount);
  codes |= clSetKernelArg(kernel, 1, sizeof(cl_uint), &bvhCount);
  codes |= clSetKernelArg(kernel, 2, sizeof(cl_mem), &pixMem);
  codes |= clSetKernelArg(kernel, 3, sizeof(cl_mem), &posMem);
  codes |= clSetKernelArg(kernel, 4, sizeof(cl_mem), &bvhMem);
  codes |= clSetKernelArg(kernel, 5, sizeof(cl_mem), &coordMem);
  codes |= clSetKernelArg(kernel, 6, sizeof(cl_mem), &tidxMem);
  codes |= clFinish(queue);
  if (codes != 0) {
    qDebug() << "Fail to set kernel arguments: " << int(codes);
    return false;
  }
  return coords && tidx && pixels && pixelsT && positions && normals && uvs && bvhs;
}

bool MeshMappingCL::runStep(bool& ok) {
  const size_t offset = size_t(processed);
  const size_t global = kSliceSize;
  cl_int status = clEnqueueNDRangeKernel(queue, kernel, 1, &offset, &global, nullptr, 0, nullptr, nullptr);
  if (!checkClError(status, "meshmapping enqueueNDRangeKernel error: ")) {
    ok = false;
    return true;
  }
  status = clFinish(queue);
  if (!checkClError(status, "meshmapping finish error: ")) {
    ok = false;
    return true;
  }
  processed += kSliceSize;
  return processed >= total;
}

bool MeshMappingCL::finish() {
  if (!checkClError(clFinish(queue), "meshmapping finish erorr: ")) return false;
  qDebug() << "Mesh mapping done";
  return true;
}

MeshMappingTask::MeshMappingTask(std::shared_ptr<MeshMapping> mapping) : _meshMapping(std::move(mapping)) {
  assert(_meshMapping && "_meshMapping");
}

bool MeshMappingTask::runStep(bool& ok) { return _meshMapping->runStep(ok); }
bool MeshMappingTask::finish() { return _meshMapping->finish(); }
float MeshMappingTask::progress() const {
  return _meshMapping->total ? float(_meshMapping->processed) / float(_meshMapping->total) : 0.0f;
}

}  // namespace bake
