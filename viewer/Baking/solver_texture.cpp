/*
 * Samples the source picture at each texel's hit and keeps the colours for the image writer. init
 * builds the program, creates the queue, decodes and uploads the picture through that queue, then
 * binds the image together with the mapping's buffers. runStep processes one slice per call until
 * it reports the end, after which getResults reads the colours back. The mapping has to be
 * initialised first, since its context and buffers are used throughout.
 */
#include "Baking/solver_texture.h"

#include "Baking/image.h"
#include "io/TextureLoader.h"

#include <QCoreApplication>
#include <QDebug>

#include <cassert>
#include <climits>
#include <memory>
#include <new>

namespace bake {

namespace {

const char* const kDiffuseTextureSource = R"CLC(
kernel void diffuse_texture(uint workCount, global const float* uvs, read_only image2d_t sourceTexture,
                            global const float4* coords, global const uint* coords_tidx, global float* results) {
  const sampler_t smp = CLK_NORMALIZED_COORDS_TRUE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_LINEAR;
  size_t gid = get_global_id(0);
  if (gid >= workCount) return;
  uint k = coords_tidx[gid];
  float3 colour = (float3)(0.0f);
  if (k != 4294967295u) {
    float4 c = coords[gid];
    float2 uv = vload2(k, uvs) * c.y + vload2(k + 1, uvs) * c.z + vload2(k + 2, uvs) * c.w;
    colour = read_imagef(sourceTexture, smp, uv).xyz;
  }
  vstore3(colour, gid, results);
}
)CLC";

}  // namespace

const char* TextureSolverCL::kernelSource() { return kDiffuseTextureSource; }

// Resetting sourceFile drops only this solver's share; the file closes when its last owner lets
// go.
TextureSolverCL::~TextureSolverCL() {
  if (image) clReleaseMemObject(image);
  if (program) clReleaseProgram(program);
  if (kernel) clReleaseKernel(kernel);
  if (queue) clReleaseCommandQueue(queue);
  mapping.reset();
  results.reset();
  map.reset();
  sourceFile.reset();
}

// On failure the text goes into `failure` and the `image` member keeps its former value. The queue
// must already exist, as the upload goes through it.
bool TextureSolverCL::loadImage(cl_context context, cl_device_id device, QString& failure) {
  qDebug() << "Loading image file: " << (sourceFile ? sourceFile->fileName() : QString());
  // A file that someone else has already opened is used as it is; only a closed one is opened
  // here.
  if (!sourceFile || (!sourceFile->isOpen() && !sourceFile->open(QIODevice::ReadOnly))) {
    failure = QCoreApplication::translate("QObject", "file not found or inaccessible", "Baker Image Loader");
    return false;
  }
  // Decoded from the file's bytes: the handle stays open and owned by whoever shares it.
  sourceFile->seek(0);
  const QByteArray bytes = sourceFile->readAll();
  if (bytes.isEmpty() || bytes.size() > INT_MAX) {
    failure = QStringLiteral("can't open file");
    return false;
  }
  TextureLoader::Decoded decoded;
  std::string error;
  // Four channels are requested whatever the file holds, to match the CL_RGBA layout of the image
  // below.
  if (!TextureLoader::decode(bytes, 4, decoded, error)) {
    failure = QString::fromStdString(error);
    return false;
  }
  const int width = decoded.width, height = decoded.height;
  // The limits start at false and zero, so a device query that fails leads to a refusal rather
  // than to an unchecked size.
  cl_bool imageSupport = CL_FALSE;
  clGetDeviceInfo(device, CL_DEVICE_IMAGE_SUPPORT, sizeof(imageSupport), &imageSupport, nullptr);
  size_t maxW = 0, maxH = 0;
  clGetDeviceInfo(device, CL_DEVICE_IMAGE2D_MAX_WIDTH, sizeof(maxW), &maxW, nullptr);
  clGetDeviceInfo(device, CL_DEVICE_IMAGE2D_MAX_HEIGHT, sizeof(maxH), &maxH, nullptr);
  if (!imageSupport || size_t(width) > maxW || size_t(height) > maxH) {
    failure = QStringLiteral("can not create cl::Image2D: ") +
              QString::number(imageSupport ? CL_INVALID_IMAGE_SIZE : CL_INVALID_OPERATION);
    return false;
  }
  // CL_UNORM_INT8 makes the kernel read bytes as 0..1, so 51 arrives as 0.2; the results are
  // therefore already in that range.
  const cl_image_format format = {CL_RGBA, CL_UNORM_INT8};
  cl_int status = CL_SUCCESS;
  cl_image_desc desc = {};
  desc.image_type = CL_MEM_OBJECT_IMAGE2D;
  desc.image_width = size_t(width);
  desc.image_height = size_t(height);
  cl_mem created = clCreateImage(context, CL_MEM_READ_ONLY, &format, &desc, nullptr, &status);
  if (status != CL_SUCCESS || !created) {
    if (created) clReleaseMemObject(created);
    failure = QStringLiteral("can not create cl::Image2D: ") + QString::number(status);
    return false;
  }
  const size_t origin[3] = {0, 0, 0};
  const size_t region[3] = {size_t(width), size_t(height), 1};
  // The write blocks (CL_TRUE) because decoded.pixels is freed when this function returns. A row
  // pitch of 0 means tightly packed rows, width * 4 bytes each.
  status =
      clEnqueueWriteImage(queue, created, CL_TRUE, origin, region, 0, 0, decoded.pixels.get(), 0, nullptr, nullptr);
  if (status != CL_SUCCESS) {
    clReleaseMemObject(created);
    failure = QStringLiteral("enqueueWriteImage error: ") + QString::number(status);
    return false;
  }
  // The previous image is replaced only once the new one is completely uploaded.
  if (image) clReleaseMemObject(image);
  image = created;
  return true;
}

bool TextureSolverCL::init(std::shared_ptr<const CompressedMapUV> map_, std::shared_ptr<MeshMapping> mapping_) {
  qDebug() << "Initializng texture solver";
  map = std::move(map_);
  processed = 0;
  total = map ? map->size() : 0;
  mapping = std::dynamic_pointer_cast<MeshMappingCL>(mapping_);
  // One null test covers both a mapping that is not an OpenCL one and a mapping without a context.
  cl_context context = mapping ? mapping->context() : nullptr;
  if (!context) {
    qDebug() << "Fail to create program: " << int(CL_INVALID_CONTEXT);
    return false;
  }
  cl_device_id device = mapping->device();
  const char* sources[] = {kDiffuseTextureSource};
  program = buildProgramCL(context, device, sources, 1, "Error building texture solver kernel: ");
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
  QString failure;
  if (!loadImage(context, device, failure)) {
    qDebug() << "Fail to load source texture: " << failure;
    clReleaseContext(context);
    return false;
  }
  // Three floats per texel, packed without padding, which is the layout vstore3 writes.
  results.reset(
      createBufferCL(context, queue, CL_MEM_READ_WRITE, size_t(total) * 3, static_cast<const float*>(nullptr)));
  // The queue and the program hold their own references to the context, so the one taken from the
  // mapping can be given up here.
  clReleaseContext(context);
  if (!results) return false;

  auto memOf = [](ComputeBuffer* b) {
    auto* cl = dynamic_cast<ComputeBufferCL*>(b);
    return cl ? cl->mem : cl_mem(nullptr);
  };
  // Narrowed to 32 bits to match the kernel's uint argument, whose size clSetKernelArg checks.
  const cl_uint workCount = cl_uint(total);
  const cl_mem uvsMem = memOf(mapping->uvsBuffer()), coordsMem = memOf(mapping->coordsBuffer()),
               tidxMem = memOf(mapping->tidxBuffer()), resultsMem = results ? results->mem : nullptr;
  cl_int codes = 0;
  kernel = clCreateKernel(program, "diffuse_texture", &status);
  // With a null kernel the argument calls below fail too, and the combined check reports it.
  if (status != CL_SUCCESS) kernel = nullptr;
  codes |= status;
  codes |= clSetKernelArg(kernel, 0, sizeof(cl_uint), &workCount);
  codes |= clSetKernelArg(kernel, 1, sizeof(cl_mem), &uvsMem);
  codes |= clSetKernelArg(kernel, 2, sizeof(cl_mem), &image);
  codes |= clSetKernelArg(kernel, 3, sizeof(cl_mem), &coordsMem);
  codes |= clSetKernelArg(kernel, 4, sizeof(cl_mem), &tidxMem);
  codes |= clSetKernelArg(kernel, 5, sizeof(cl_mem), &resultsMem);
  codes |= clFinish(queue);
  if (codes != 0) {
    qDebug() << "Fail to set texture kernel arguments: " << int(codes);
    return false;
  }
  return true;
}

bool TextureSolverCL::runStep(bool& ok) {
  const size_t offset = size_t(processed);
  const size_t global = kSliceSize;
  // The global offset makes get_global_id start at `processed`, so the kernel indexes the full
  // buffers directly.
  cl_int status = clEnqueueNDRangeKernel(queue, kernel, 1, &offset, &global, nullptr, 0, nullptr, nullptr);
  if (!checkClError(status, "Texture solver enqueueNDRangeKernel error:")) {
    // Returning true together with ok = false ends the caller's loop; `processed` stays at the
    // failed slice.
    ok = false;
    return true;
  }
  if (!checkClError(clFinish(queue), "Texture solver step error: ")) {
    ok = false;
    return true;
  }
  processed += kSliceSize;
  return processed >= total;
}

Vector3* TextureSolverCL::getResults() {
  return gatherResultsCL(queue, results.get(), size_t(total), "texture solver finish error: ",
                         "Texture kernel has finished, gathering results", "texture solver gather result error: ");
}

// exportRgbImage is the only thing that sets this task apart from the shared stepping and
// finishing in SolverTask, besides its name.
TextureTask::TextureTask(std::unique_ptr<TextureSolver> solver, const char* path, int dilation)
    : SolverTask(std::move(solver), path, dilation, exportRgbImage) {}

}  // namespace bake
