// UV atlas generator: cuts triangle meshes into charts, flattens every chart and packs the charts into
// texture pages of equal size.
//
// Usage: Create, AddMesh (any number) or AddUvMesh (any number, never both kinds on one atlas), then
// Generate (or ComputeCharts, ParameterizeCharts and PackCharts in turn), read the public fields of
// Atlas, Destroy.
//
// Threads: every function is called from one thread at a time per atlas. Each atlas owns a pool of
// worker threads that lives from Create to Destroy; the progress callback may be called from any of
// them, serialised per stage. The hooks (SetAlloc, SetPrint) are process-wide and not synchronised:
// set them before the first atlas exists.
//
// Input: the declarations are copied before the call returns. Index data is validated (count and
// range); positions must be finite to be charted (faces with non-finite, degenerate or zero-area
// geometry, and connected faces that collapse onto each other so that two of their edges join the
// same corners the same way, are kept out of every chart and reach the output uncharted). Zero area
// means: no area in float, or an area below 2^-23 that is also lower, over the face's longest edge,
// than one float step (2^-23) of the mesh's largest coordinate; tiny faces above that are charted.
// Calls that break the documented preconditions (null atlas, missing position data, zero strides)
// stop the process.
//
// Any finite magnitude works: a mesh far smaller than 1/16 or larger than 65536 units (or far from the
// origin) is moved and rescaled by a power of two internally, so it gives the charts of the same mesh
// at unit size; MeshDecl::epsilon, the chart limits and texelsPerUnit stay in the caller's units (a
// tiny mesh therefore needs an epsilon to match, or its corners all count as one point). The
// ParameterizeCallback sees the positions as stored. When the pages would exceed 32768 texels on a
// side (a given texelsPerUnit too large for the mesh, or a given resolution beyond that side),
// PackCharts prints why and leaves no output (meshCount 0); the charts stay, so PackCharts may be
// called again with other options. With an estimated texelsPerUnit (0) a chart that would come out
// longer than 16384 texels (a sliver: long, with next to no area) is shrunk to that size, so the
// atlas still gets its output meshes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace atlasgen {

enum class ChartType : uint32_t { Planar = 0, Ortho = 1, LSCM = 2, Piecewise = 3 };

// One output vertex. `uv` is in texels of its page: divide by Atlas::width / height for 0..1.
struct AtlasVertex {
  int32_t atlasIndex;     // page, -1 when the vertex belongs to no chart
  int32_t chartIndex;     // chart number over the whole atlas, -1 when none
  float uv[2];
  uint32_t sourceVertex;  // index of the input vertex
};

struct AtlasChart {
  int32_t atlasIndex;  // page
  uint32_t* faces;     // input faces of the chart
  uint32_t faceCount;
  uint32_t material;   // material of UV-mesh charts, 0 otherwise
  ChartType type;
};

struct AtlasMesh {
  AtlasChart* charts;
  uint32_t chartCount;
  uint32_t* indices;  // three per triangle, input face order
  uint32_t indexCount;
  AtlasVertex* vertices;
  uint32_t vertexCount;
};

// The atlas handle. The public results come first; the generator keeps its private state behind them.
// Results stay valid until the next ParameterizeCharts, PackCharts or Destroy.
struct Atlas {
  uint32_t width;        // texels
  uint32_t height;       // texels
  uint32_t atlasCount;   // pages
  uint32_t chartCount;   // packed charts over all meshes
  uint32_t meshCount;    // one output mesh per added mesh (or per UV-mesh call)
  AtlasMesh* meshes;
  float* utilization;    // per page: share of used texels
  float texelsPerUnit;   // given or estimated
  uint32_t* image;       // width * height * atlasCount texels with PackOptions::createAtlasImage, else null
};

enum class IndexFormat : uint32_t { UInt16 = 0, UInt32 = 1 };

struct MeshDecl {
  uint32_t vertexCount = 0;
  const void* vertexPositionData = nullptr;  // three floats per vertex; required
  uint32_t vertexPositionStride = 0;         // bytes; > 0
  const void* vertexNormalData = nullptr;    // three floats per vertex, optional
  uint32_t vertexNormalStride = 0;
  const void* vertexUvData = nullptr;        // two floats per vertex, optional; marks texture seams only
  uint32_t vertexUvStride = 0;
  uint32_t indexCount = 0;                   // 0: vertices in order, three per face
  const void* indexData = nullptr;
  int32_t indexOffset = 0;                   // added to every index
  IndexFormat indexFormat = IndexFormat::UInt16;
  const bool* faceIgnoreFlags = nullptr;     // one per face; set = keep out of every chart
  float epsilon = 1.192092896e-07f;          // positions this close on every axis are one point
};

// A mesh that already has UVs; it is only packed.
struct UvMeshDecl {
  uint32_t vertexCount = 0;
  uint32_t vertexStride = 0;                 // bytes between UV pairs
  const void* vertexUvData = nullptr;        // two floats per vertex
  uint32_t indexCount = 0;                   // 0: vertices in order
  const void* indexData = nullptr;
  int32_t indexOffset = 0;
  IndexFormat indexFormat = IndexFormat::UInt16;
  const uint32_t* faceMaterialData = nullptr;  // one per face, optional
  bool rotateCharts = true;
};

enum class AddMeshError : uint32_t { Success = 0, Error = 1, IndexOutOfRange = 2, InvalidIndexCount = 3 };

struct ChartOptions {
  float chartAreaLimit = 0.0f;        // 0 = no limit
  float boundaryLengthLimit = 0.0f;   // 0 = no limit
  float normalDeviationWeight = 2.0f;
  float roundnessWeight = 0.01f;
  float straightnessWeight = 6.0f;
  float normalSeamWeight = 4.0f;      // >= 1000: never cross a normal seam
  float textureSeamWeight = 0.5f;
  float costLimit = 2.0f;
  uint32_t growIterations = 1;
};

struct PackOptions {
  bool bilinearMargin = true;
  bool alignToBlocks = false;
  bool exhaustiveSearch = false;
  bool createAtlasImage = false;
  uint32_t chartSizeLimit = 0;   // texels, 0 = none
  uint32_t padding = 0;          // texels kept free around each chart
  float texelsPerUnit = 0.0f;    // 0 = estimate
  uint32_t resolution = 0;       // atlas side, 0 = grow from an estimate
};

enum class ProgressCategory : uint32_t {
  AddMesh = 0,
  ComputeCharts = 1,
  ParameterizeCharts = 2,
  PackCharts = 3,
  BuildOutputMeshes = 4
};

// Returning false cancels the running stage. May be called from any thread of the atlas.
typedef bool (*ProgressCallback)(ProgressCategory category, int progress, void* userData);
// Flattens one chart: texcoords holds the orthogonal projection on entry and the result on return.
typedef void (*ParameterizeCallback)(const float* positions, float* texcoords, uint32_t vertexCount,
                                     const uint32_t* indices, uint32_t indexCount);
typedef void* (*ReallocFunc)(void*, size_t);
typedef void (*FreeFunc)(void*);
typedef int (*PrintFunc)(const char*, ...);

// Allocates an empty atlas and starts its worker threads.
Atlas* Create();
// Cancels and joins pending mesh tasks, joins the workers and frees everything. atlas must not be null.
void Destroy(Atlas* atlas);
// Validates and copies one mesh; its processing runs on the pool until AddMeshJoin (or ComputeCharts).
// Rejected meshes (InvalidIndexCount, IndexOutOfRange, Error) get no id.
AddMeshError AddMesh(Atlas* atlas, const MeshDecl& meshDecl, uint32_t meshCountHint = 0);
// Waits for the mesh tasks of AddMesh.
void AddMeshJoin(Atlas* atlas);
// Adds a mesh with UVs for packing only (synchronous).
AddMeshError AddUvMesh(Atlas* atlas, const UvMeshDecl& decl);
void ComputeCharts(Atlas* atlas, ChartOptions options = ChartOptions());
// A null callback selects the built-in methods.
void ParameterizeCharts(Atlas* atlas, ParameterizeCallback callback = nullptr);
void PackCharts(Atlas* atlas, PackOptions packOptions = PackOptions());
// ComputeCharts, ParameterizeCharts and PackCharts in turn.
void Generate(Atlas* atlas, ChartOptions chartOptions = ChartOptions(),
              ParameterizeCallback paramFunc = nullptr, PackOptions packOptions = PackOptions());
// Used by the stages started afterwards; null clears.
void SetProgressCallback(Atlas* atlas, ProgressCallback callback = nullptr, void* userData = nullptr);
// Process-wide allocation hooks; freeFunc may be null (then reallocFunc(ptr, 0) frees).
void SetAlloc(ReallocFunc reallocFunc, FreeFunc freeFunc = nullptr);
// Process-wide print hook (null silences everything) and the verbose flag.
void SetPrint(PrintFunc print, bool verbose);
const char* StringForEnum(AddMeshError error);
const char* StringForEnum(ProgressCategory category);

}  // namespace atlasgen
