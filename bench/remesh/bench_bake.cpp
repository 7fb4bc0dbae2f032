// Whole remesh of a 1M-triangle textured scan-like mesh (a bumpy sphere with a generated 2048 picture)
// at textureSize 2048 on the OpenCL device (PoCL's processor device here): the time of every stage (the
// upload on an offscreen OpenGL context, so under Xvfb without a display) and the peak memory; then the mesh-mapping rays per second beside Embree 3 casting the same texel rays,
// forward and backward, on the same cores.
//   bench_bake [triangles] [textureSize]
#include <CL/cl.h>
#include <embree3/rtcore.h>
#include <omp.h>
#include <sys/resource.h>

#include "render/GLHeaders.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QTemporaryDir>
#include <QtGlobal>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Baking/Bakery.h"
#include "Baking/bvh.h"
#include "Baking/compute.h"
#include "Baking/image.h"
#include "Baking/meshmapping.h"
#include "Baking/solver_normals.h"
#include "Baking/solver_texture.h"
#include "remesh/Remeshing.h"
#include "core/Core.h"
#include "core/GraphicCard.h"
#include "io/TextureLoader.h"
#include "remesh/TangentCalculator.h"
#include "render/Graphics.h"
#include "render/Texture.h"
#include "scene/Mesh.h"
#include "scene/Model.h"
#include "testing/TempHome.h"

namespace {

using Clock = std::chrono::steady_clock;
// The steady clock does not follow changes of the system time, so an interval cannot come out
// negative or stretched.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
// Processor seconds of every thread of the process so far: beside the wall time, it shows what a
// stage costs apart from how many cores the shared machine gave it.
double cpuSeconds() {
  // User and system time are summed, whole seconds and microseconds apart: 2 s + 1 s and 300000 us
  // + 400000 us give 3.7.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}
// ru_maxrss is the largest resident size so far, in KiB on Linux, and does not fall when memory is
// freed. The figure covers the whole process up to the call; main asks for it before the Embree
// scene exists, so that scene is not in it.
double peakMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

// Drops Qt's messages so that they don't mix with the printed table. It has to be installed again
// after CCore::create, which puts its own handler in place.
void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

// Latitude-longitude bumpy sphere with analytic-looking relief, UVs and smooth normals.
CMeshData scan(size_t triangles) {
  // A grid of lat by 2 lat cells with two triangles per cell has 4 lat² triangles. 1000000 gives
  // lat 500 and lon 1000, which is exactly 1000000 again; other requests are rounded down.
  const int lat = int(std::sqrt(double(triangles) / 4.0)), lon = 2 * lat;
  CMeshData m;
  for (int i = 0; i <= lat; ++i)
    for (int k = 0; k <= lon; ++k) {
      // Column lon wraps to the angle of column 0, so both ends of a row get identical positions.
      // They stay separate vertices because their u differs (0 and 1); with a shared vertex the
      // last cell would run backwards through the whole picture.
      const double th = M_PI * i / lat, ph = 2 * M_PI * (k % lon) / lon;
      // The two waves add at most 0.02 and 0.005, which keeps the radius between 0.975 and 1.025.
      const double r = 1.0 + 0.02 * std::sin(9 * th) * std::cos(7 * ph) + 0.005 * std::sin(41 * th + 3 * ph);
      const glm::vec3 d(float(std::sin(th) * std::cos(ph)), float(std::sin(th) * std::sin(ph)), float(std::cos(th)));
      m.positions.push_back(d * float(r));
      // The normal is the plain radial direction; the relief does not tilt it.
      m.normals.push_back(d);
      m.texCoords.emplace_back(float(k) / lon, 1.0f - float(i) / lat, 0.0f);
    }
  for (int i = 0; i < lat; ++i)
    for (int k = 0; k < lon; ++k) {
      // A row holds lon + 1 vertices because of the doubled seam column, so that is the step from
      // a to c below it. Both triangles share the diagonal b-c and wind so that they face
      // outwards.
      const uint32_t a = uint32_t(i * (lon + 1) + k), b = a + 1, c = a + uint32_t(lon + 1), d = c + 1;
      for (uint32_t v : {a, c, b, b, c, d}) m.indices.push_back(v);
    }
  m.vertexCount = m.positions.size();
  m.indexCount = m.indices.size();
  return m;
}

// The three vertex arrays run in parallel, so one number serves as position, UV and normal index
// of a corner. The result of fclose counts as well, because buffered text may fail to reach the
// disk only then.
bool writeObj(const CMeshData& m, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fprintf(f, "mtllib scan.mtl\nusemtl scan\n");
  for (const auto& p : m.positions) std::fprintf(f, "v %.6f %.6f %.6f\n", p.x, p.y, p.z);
  for (const auto& t : m.texCoords) std::fprintf(f, "vt %.6f %.6f\n", t.x, t.y);
  for (const auto& n : m.normals) std::fprintf(f, "vn %.6f %.6f %.6f\n", n.x, n.y, n.z);
  for (size_t i = 0; i < m.indices.size(); i += 3) {
    // OBJ numbers its vertices from 1.
    const uint32_t a = m.indices[i] + 1, b = m.indices[i + 1] + 1, c = m.indices[i + 2] + 1;
    std::fprintf(f, "f %u/%u/%u %u/%u/%u %u/%u/%u\n", a, a, a, b, b, b, c, c, c);
  }
  return std::fclose(f) == 0;
}

// Takes the first device of any type on the first platform, or null when there is no platform or
// no device.
cl_device_id firstDevice() {
  cl_platform_id platform = nullptr;
  cl_device_id device = nullptr;
  if (clGetPlatformIDs(1, &platform, nullptr) != CL_SUCCESS) return nullptr;
  if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr) != CL_SUCCESS) return nullptr;
  return device;
}

// The viewer's core with an offscreen OpenGL context, for the upload stage; absent without a display.
struct GLSide {
  // Made before the core and reset after its release, so the folder is there for as long as the
  // core runs.
  std::unique_ptr<qivtest::TempHome> home;
  std::unique_ptr<QOpenGLContext> context;
  std::unique_ptr<QOffscreenSurface> surface;
  // Set only once setUp has got to its end; it decides whether the upload is measured and whether
  // the destructor has a core to clean up.
  bool ready = false;

  // Builds up in a fixed order: folder, core, context, surface, then the core's own
  // initialisation, which runs with the context current. A failure returns early with ready still
  // false, and the destructor copes with that half-built state.
  bool setUp() {
    // A scratch per-user folder for the core's log and settings; its start-up lines are not shown.
    home = std::make_unique<qivtest::TempHome>();
    // Both buffers are kept because the core replaces them. Between here and the restoring calls
    // std::cout has no buffer and discards what is written; setting a buffer again also clears the
    // error state this leaves behind.
    std::streambuf* out = std::cout.rdbuf();
    std::streambuf* err = std::cerr.rdbuf();
    std::cout.rdbuf(nullptr);
    CCore::create();  // its log takes the standard streams and the message handler over
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
    qInstallMessageHandler(quiet);
    context = std::make_unique<QOpenGLContext>();
    context->setFormat(QSurfaceFormat::defaultFormat());
    surface = std::make_unique<QOffscreenSurface>();
    if (!context->create()) return false;
    // The surface takes the format the context really got, which may differ from the requested
    // one, so the context has to be created first.
    surface->setFormat(context->format());
    surface->create();
    if (!context->makeCurrent(surface.get()) || !core()->initialize()) return false;
    // The callbacks hold plain pointers to objects this struct owns. They stay valid for the core
    // because the destructor body releases the core before the members are destroyed.
    QOpenGLContext* c = context.get();
    QOffscreenSurface* f = surface.get();
    core()->graphics()->setMakeCurrentFunc([c, f] { return c->makeCurrent(f); });
    core()->graphics()->setDoneCurrentFunc([c] {
      c->doneCurrent();
      return true;
    });
    context->doneCurrent();
    ready = true;
    return true;
  }
  // Does nothing if no core was ever created, as in a run without a display. Otherwise the core's
  // cleanup needs the context current, and the folder goes last, after the core has been released.
  ~GLSide() {
    if (!core()) return;
    if (ready) {
      context->makeCurrent(surface.get());
      core()->cleanup();
      context->doneCurrent();
    }
    CCore::release();
    home.reset();
  }
};

// Drives the mapping and both solvers alike: runStep does one portion of the work and returns true
// when there is nothing left, so the loop needs no body.
template <typename Solver>
bool runAll(Solver& s) {
  bool ok = true;
  while (!s.runStep(ok)) {
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t faces = argc > 1 ? size_t(std::strtoull(argv[1], nullptr, 10)) : 1000000;
  const int size = argc > 2 ? std::atoi(argv[2]) : 2048;
  qInstallMessageHandler(quiet);
  // The upload stage needs an OpenGL context, hence a display (scripts/bench runs this under Xvfb).
  std::unique_ptr<QApplication> app;
  // Declared after app and therefore destroyed before it: the context and the surface must go
  // while the QApplication still exists.
  GLSide gl;
  // Qt on X11 ends the process when it can't reach a display, so the variable is checked before a
  // QApplication is made.
  if (std::getenv("DISPLAY")) {
    GraphicCard::SetGLVersion(3, 3);
    app = std::make_unique<QApplication>(argc, argv);
    if (!gl.setUp()) std::printf("no OpenGL context: the upload stage is not measured\n");
  }
  // Removes itself with all the pictures and meshes in it when main returns, on the early error
  // returns too.
  QTemporaryDir dir;
  const std::string root = dir.path().toStdString();

  // The mesh is used twice: written as an OBJ for the model that is decimated, and straight from
  // memory as the bake's high mesh and Embree's input. All of this is prepared before total0,
  // outside the timings.
  const CMeshData high = scan(faces);
  const std::string obj = root + "/scan.obj", png = root + "/scan.png";
  {
    std::vector<unsigned char> px(size_t(size) * size * 3);
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        unsigned char* p = &px[(size_t(y) * size + x) * 3];
        // Red grows to the right and green downwards, up to 254 at size 2048 (2047 * 255 / 2048).
        // Blue is a checkerboard of 64-pixel squares: 30 where x / 64 + y / 64 is even, 230 where
        // it is odd.
        p[0] = (unsigned char)(x * 255 / size), p[1] = (unsigned char)(y * 255 / size);
        p[2] = (unsigned char)(((x / 64) + (y / 64)) % 2 * 200 + 30);
      }
    stbi_write_png(png.c_str(), size, size, 3, px.data(), size * 3);
    std::FILE* mtl = std::fopen((root + "/scan.mtl").c_str(), "w");
    // The material name must match the usemtl line of writeObj, and the picture is named relative
    // to the same folder.
    std::fprintf(mtl, "newmtl scan\nKd 1 1 1\nmap_Kd scan.png\n");
    std::fclose(mtl);
    writeObj(high, obj);
  }
  std::printf("== remesh of a %zu-triangle textured scan at textureSize %d, %d threads ==\n", high.indices.size() / 3,
              size, omp_get_max_threads());

  CModel model("scan");
  model.setLocation(std::make_shared<QFile>(QString::fromStdString(obj)));
  Remeshing remeshing;
  Remeshing::Options options;
  options.textureSize = size;
  const auto total0 = Clock::now();

  auto t0 = Clock::now();
  const CMeshData low = remeshing.Decimate(&model);
  const double tDecimate = since(t0);
  t0 = Clock::now();
  CMeshData unwrapped;
  std::shared_ptr<QTemporaryFile> atlasFile;
  if (!remeshing.UnwrapUV(low, options, unwrapped, atlasFile)) {
    std::printf("unwrap failed\n");
    return 1;
  }
  const double tUnwrap = since(t0);
  t0 = Clock::now();
  // Tangents follow the UV directions, so they can only be computed once the new atlas coordinates
  // exist.
  TangentCalculator::Calculate(unwrapped);
  const double tTangents = since(t0);

  // The bake, stage by stage as Bakery::init and run work them.
  t0 = Clock::now();
  std::shared_ptr<bake::Mesh> lowMesh = bake::meshFromMeshData(unwrapped), highMesh = bake::meshFromMeshData(high);
  auto full = bake::MapUV::fromMesh(lowMesh.get(), unsigned(size), unsigned(size));
  auto map = std::make_shared<const bake::CompressedMapUV>(full.get());
  // The full map is not needed once the compressed one is made; dropping it here keeps it from
  // adding to the memory of the hierarchy and the mapping.
  full.reset();
  // bench_remesh builds its hierarchy with the same two numbers, so both programs measure the same
  // kind of tree.
  std::shared_ptr<const bake::BVH> bvh(bake::BVH::createBinary(highMesh.get(), 8, 8192));
  auto mapping = std::make_shared<bake::MeshMappingCL>(firstDevice());
  if (!mapping->init(map, highMesh, bvh, true)) {
    std::printf("mapping init failed\n");
    return 1;
  }
  const double tPrepare = since(t0);
  t0 = Clock::now();
  // Processor time is taken for this stage and for the Embree loop only, the two that are compared
  // at the end.
  double c0 = cpuSeconds();
  if (!runAll(*mapping) || !mapping->finish()) return 1;
  const double tMap = since(t0), cMap = cpuSeconds() - c0;

  t0 = Clock::now();
  auto normals = std::make_unique<bake::NormalsSolverCL>(true);
  if (!normals->init(map, mapping) || !runAll(*normals)) return 1;
  // The solver hands over an array that the caller must free with delete[], which the unique_ptr
  // does.
  std::unique_ptr<bake::Vector3[]> n(normals->getResults());
  bake::exportNormalImage(n.get(), map.get(), (root + "/normal.png").c_str(), 16);
  const double tNormals = since(t0);
  t0 = Clock::now();
  auto texture = std::make_unique<bake::TextureSolverCL>(std::make_shared<QFile>(QString::fromStdString(png)));
  if (!texture->init(map, mapping) || !runAll(*texture)) return 1;
  std::unique_ptr<bake::Vector3[]> c(texture->getResults());
  bake::exportRgbImage(c.get(), map.get(), (root + "/diffuse.png").c_str(), 16);
  const double tColour = since(t0);

  // Upload as the pipeline's last step does it: both maps decoded and made GL textures, the remeshed
  // mesh made GPU buffers.
  double tUpload = -1;
  if (gl.ready) {
    t0 = Clock::now();
    Graphics* graphics = core()->graphics();
    graphics->makeCurrent();
    std::shared_ptr<Texture> normalTexture =
        TextureLoader::fromFile(std::make_shared<QFile>(QString::fromStdString(root + "/normal.png")));
    std::shared_ptr<Texture> diffuseTexture =
        TextureLoader::fromFile(std::make_shared<QFile>(QString::fromStdString(root + "/diffuse.png")));
    graphics->makeCurrent();  // the loader's upload ends with doneCurrent
    std::unique_ptr<CMesh> uploaded(CMesh::fromMeshData(unwrapped));
    // OpenGL may return before it has carried out a command. Waiting here makes the time cover the
    // finished uploads rather than just their submission.
    glFinish();
    tUpload = since(t0);
    // The GL objects are deleted while the context is still current, as their deletion needs it.
    uploaded.reset();
    normalTexture.reset();
    diffuseTexture.reset();
    graphics->doneCurrent();
  }
  const double tTotal = since(total0);

  std::printf("%-28s %10s\n", "stage", "seconds");
  std::printf("%-28s %10.3f  (%zu -> %zu triangles)\n", "decimate", tDecimate, high.indices.size() / 3,
              low.indices.size() / 3);
  std::printf("%-28s %10.3f  (%zu vertices)\n", "unwrap", tUnwrap, size_t(unwrapped.vertexCount));
  std::printf("%-28s %10.3f\n", "tangents", tTangents);
  std::printf("%-28s %10.3f  (texel map, hierarchy, OpenCL set-up)\n", "bake set-up", tPrepare);
  std::printf("%-28s %10.3f  (%zu texels)\n", "map", tMap, map->size());
  std::printf("%-28s %10.3f  (with PNG export)\n", "bake normals", tNormals);
  std::printf("%-28s %10.3f  (with PNG export)\n", "bake colour", tColour);
  // tUpload stays at -1 when the stage was left out, and the table then shows a dash.
  if (tUpload >= 0)
    std::printf("%-28s %10.3f  (two %dx%d maps decoded to GL textures, the mesh to GPU buffers)\n", "upload", tUpload,
                size, size);
  else
    std::printf("%-28s %10s  (no display for an OpenGL context)\n", "upload", "-");
  std::printf("%-28s %10.3f  (target 60 s)\n", "whole remesh", tTotal);
  std::printf("%-28s %10.1f MiB\n", "peak memory", peakMiB());

  // Embree 3 casting the same texel rays, forward and backward, on every core.
  RTCDevice device = rtcNewDevice(nullptr);
  RTCScene scene = rtcNewScene(device);
  RTCGeometry geom = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
  auto* vb = static_cast<float*>(
      rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12, high.positions.size()));
  auto* ib = static_cast<unsigned*>(
      rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, high.indices.size() / 3));
  for (size_t i = 0; i < high.positions.size(); ++i)
    vb[3 * i] = high.positions[i].x, vb[3 * i + 1] = high.positions[i].y, vb[3 * i + 2] = high.positions[i].z;
  for (size_t i = 0; i < high.indices.size(); ++i) ib[i] = high.indices[i];
  // The buffers must be filled before the commit. The scene keeps its own reference, so ours can
  // be released after attaching. Committing the scene builds Embree's hierarchy, which therefore
  // stays out of the ray timing.
  rtcCommitGeometry(geom);
  rtcAttachGeometry(scene, geom);
  rtcReleaseGeometry(geom);
  rtcCommitScene(scene);
  const long texels = long(map->size());
  // Our hit distances, to be checked against Embree's.
  std::vector<bake::Float4> coords(map->size());
  {
    cl_context ctx = mapping->context();
    // A buffer can only be read through a queue of its own context, hence a queue on the mapping's
    // context and device. The read is blocking, so coords is filled when the call returns.
    cl_command_queue q = clCreateCommandQueue(ctx, mapping->device(), 0, nullptr);
    auto* buffer = dynamic_cast<bake::ComputeBufferCL*>(mapping->coordsBuffer());
    if (!q || !buffer ||
        clEnqueueReadBuffer(q, buffer->mem, CL_TRUE, 0, coords.size() * sizeof(bake::Float4), coords.data(), 0,
                            nullptr, nullptr) != CL_SUCCESS)
      std::printf("reading the mapping back failed\n");
    if (q) clReleaseCommandQueue(q);
    clReleaseContext(ctx);
  }
  std::vector<float> embreeBest(map->size(), FLT_MAX);
  size_t hits = 0;
  t0 = Clock::now();
  c0 = cpuSeconds();
#pragma omp parallel for schedule(dynamic, 4096) reduction(+ : hits)
  // Iterations are independent: each writes its own slot of embreeBest, and hits is summed per
  // thread and joined at the end.
  for (long i = 0; i < texels; ++i) {
    float best = FLT_MAX;
    for (float s : {1.0f, -1.0f}) {
      RTCIntersectContext ctx;
      rtcInitIntersectContext(&ctx);
      RTCRayHit rh;
      const bake::Vector3& o = map->positions[size_t(i)];
      const bake::Vector3& d = map->directions[size_t(i)];
      rh.ray.org_x = o.x, rh.ray.org_y = o.y, rh.ray.org_z = o.z;
      rh.ray.dir_x = s * d.x, rh.ray.dir_y = s * d.y, rh.ray.dir_z = s * d.z;
      rh.ray.tnear = 0.0f;
      // The backward ray starts with the forward hit as its limit. After a forward hit at 0.03 it
      // can only find something nearer, so best ends up as the nearer of the two sides.
      rh.ray.tfar = best;
      rh.ray.mask = 0xFFFFFFFFu;
      rh.ray.flags = 0;
      rh.ray.time = 0.0f;
      // Embree writes the hit only when there is one, so the field must hold the invalid mark
      // before the call.
      rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
      rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
      rtcIntersect1(scene, &ctx, &rh);
      if (rh.hit.geomID != RTC_INVALID_GEOMETRY_ID) best = rh.ray.tfar;
    }
    hits += best != FLT_MAX;
    embreeBest[size_t(i)] = best;
  }
  const double tEmbree = since(t0), cEmbree = cpuSeconds() - c0;
  size_t differ = 0;
  for (size_t i = 0; i < coords.size(); ++i) {
    const float a = coords[i].x, b = embreeBest[i];
    // A texel differs if just one side missed, or if both hit and the gap exceeds 1e-4, scaled up
    // for distances above 1: at 3 the limit is 3e-4, at 0.02 it stays 1e-4.
    if ((a == FLT_MAX) != (b == FLT_MAX) || (a != FLT_MAX && std::fabs(a - b) > 1e-4f * std::max(1.0f, b))) ++differ;
  }
  rtcReleaseScene(scene);
  rtcReleaseDevice(device);
  // A texel counts once although it stands for two rays, on both sides alike.
  const double ours = double(texels) / tMap, theirs = double(texels) / tEmbree;
  std::printf("\n%-22s %16s %20s %10s\n", "texel rays (fwd+back)", "Mtexels/s", "processor us/texel", "cores");
  // Processor time over wall time is the average number of busy cores: 12 s of work in 3 s gives
  // 4.0.
  std::printf("%-22s %16.3f %20.3f %10.1f\n", "ours (OpenCL, PoCL)", ours / 1e6, 1e6 * cMap / double(texels),
              cMap / tMap);
  std::printf("%-22s %16.3f %20.3f %10.1f  (%zu of %ld texels hit)\n", "Embree 3", theirs / 1e6,
              1e6 * cEmbree / double(texels), cEmbree / tEmbree, hits, texels);
  // Above 1 means ours is faster. The second ratio turns the processor times upside down because
  // both sides did the same number of texels, which cancels out.
  std::printf("ratio ours/Embree: %.3f (target: at least 0.5); per processor second: %.3f\n", ours / theirs,
              cEmbree / cMap);
  std::printf("texels whose hit distance differs from Embree's by more than 1e-4: %zu of %ld\n", differ, texels);
  return 0;
}
