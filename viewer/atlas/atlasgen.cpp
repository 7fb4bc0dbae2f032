// Public entry points of the atlas generator: atlas lifetime, mesh input, stage calls and hooks.
#include "atlasgen.h"

#include "AtlasState.h"

#include <algorithm>

namespace atlasgen {

using namespace internal;

namespace internal {

AtlasState::AtlasState() {
  // With meshCount at 0, destroyOutputMeshes has no meshes to walk on an atlas that was never
  // packed.
  width = height = atlasCount = chartCount = meshCount = 0;
  meshes = nullptr;
  utilization = nullptr;
  texelsPerUnit = 0.0f;
  image = nullptr;
}

// The objects behind the raw pointers are released by Destroy, which has to run its steps in order
// before this.
AtlasState::~AtlasState() {}

namespace {

// Handed from AddMesh to one runMeshTask call, which deletes the mesh and frees this struct.
struct MeshTaskArgs {
  AtlasState* atlas;
  Mesh* mesh;
};

// Input of one createChartGroupTask call. Tasks write to separate slots, so they need no lock, but
// the array behind `slot` must not move until they are done.
struct ChartGroupTaskArgs {
  const Mesh* mesh;
  u32 faceGroup;
  u32 groupId;
  ChartGroup** slot;
};

void createChartGroupTask(void* userData) {
  ChartGroupTaskArgs* args = static_cast<ChartGroupTaskArgs*>(userData);
  *args->slot = newObject<ChartGroup>(args->groupId, args->mesh, args->faceGroup);
}

// Moves the faces of unchartable face groups to the group of uncharted faces (made anew), so every
// input vertex has one uncharted output vertex at most.
void mergeUnchartableGroups(Mesh* mesh, u32 faceGroupCount, Array<ChartGroup*>& groups) {
  bool any = false;
  // The first faceGroupCount entries are the real face groups; an entry after them holds the
  // ignored faces.
  for (u32 i = 0; i < faceGroupCount; i++) any = any || groups[i]->m_unchartable;
  if (!any) return;
  Array<ChartGroup*> kept;
  for (u32 i = 0; i < groups.size(); i++) {
    ChartGroup* group = groups[i];
    if (i < faceGroupCount && !group->m_unchartable) {
      // Ids are renumbered without gaps. With groups 0 to 2, group 1 unchartable and an ignored
      // group 3, groups 0 and 2 become 0 and 1, and the new uncharted group becomes 2.
      group->m_groupId = kept.size();
      kept.push_back(group);
      continue;
    }
    if (group->m_unchartable) {
      ATLAS_VERBOSE("   face group %u of mesh %u: faces collapse onto each other, left uncharted\n", i, mesh->id());
      // The faces must lose their face group before the new group for kInvalidFaceGroup is built
      // at the end.
      for (u32 f = 0; f < group->m_sourceFaceOfFace.size(); f++) mesh->clearFaceGroup(group->m_sourceFaceOfFace[f]);
    }
    // This also drops the old group of ignored faces; the new group replaces it.
    deleteObject(group);
  }
  kept.push_back(newObject<ChartGroup>(kept.size(), mesh, kInvalidFaceGroup));
  groups.clear();
  for (u32 i = 0; i < kept.size(); i++) groups.push_back(kept[i]);
}

// Builds the chart groups of one mesh on a pool thread. A cancel is checked between the steps and
// skips the remaining ones, but the mesh and the arguments are released either way.
void runMeshTask(void* userData) {
  MeshTaskArgs* args = static_cast<MeshTaskArgs*>(userData);
  AtlasState* atlas = args->atlas;
  Mesh* mesh = args->mesh;
  StageProgress* progress = atlas->addMeshProgress;
  if (!progress->cancelled()) mesh->createColocals();
  if (!progress->cancelled()) mesh->createFaceGroups();
  if (!progress->cancelled()) {
    const u32 faceGroupCount = mesh->faceGroupCount();
    // Ignored faces get one extra group behind the face groups, if there are such faces.
    const u32 groupCount = faceGroupCount + (mesh->ignoredFaceCount() != 0 ? 1 : 0);
    Array<ChartGroup*> groups;
    // Both arrays get their final size before the loop takes addresses of their elements; growing
    // them later would leave the tasks with stale pointers.
    groups.resize(groupCount);
    Array<ChartGroupTaskArgs> taskArgs;
    taskArgs.resize(groupCount);
    GroupHandle handle = atlas->taskScheduler->createTaskGroup(groupCount);
    for (u32 i = 0; i < groupCount; i++) {
      taskArgs[i] = ChartGroupTaskArgs{mesh, i < faceGroupCount ? i : kInvalidFaceGroup, i, &groups[i]};
      atlas->taskScheduler->run(handle, createChartGroupTask, &taskArgs[i]);
    }
    // This thread works on the nested group itself while waiting, so the mesh task finishes even
    // when no other worker is idle. The groups are read after this point.
    atlas->taskScheduler->wait(&handle);
    mergeUnchartableGroups(mesh, faceGroupCount, groups);
    {
      // Mesh tasks run side by side. Adding the groups of a mesh under one lock keeps them
      // together and in order, which AddMeshJoin relies on.
      std::lock_guard<std::mutex> lock(atlas->registry.mutex);
      for (u32 i = 0; i < groups.size(); i++) {
        atlas->registry.chartGroups.push_back(groups[i]);
        atlas->registry.chartGroupSourceMeshes.push_back(mesh->id());
      }
      atlas->registry.meshCount++;
    }
  }
  if (!progress->cancelled()) progress->itemDone();
  deleteObject(mesh);
  freeMem(args);
}

// The offset is added in the width of the index format: a 16-bit index 65535 with offset 2 wraps
// to 1. Callers compare the result with the vertex count, not the raw index.
u32 decodeIndex(const MeshDecl& decl, u32 i) {
  ATLAS_ASSERT_AS(decl.indexData, "DecodeIndex", "indexData");
  if (decl.indexFormat == IndexFormat::UInt16)
    return u32(u16(u32(static_cast<const u16*>(decl.indexData)[i]) + u32(decl.indexOffset)));
  return static_cast<const u32*>(decl.indexData)[i] + u32(decl.indexOffset);
}

// Follows the same wrapping rule as decodeIndex, for the UV declaration.
u32 decodeUvIndex(const UvMeshDecl& decl, u32 i) {
  ATLAS_ASSERT_AS(decl.indexData, "DecodeIndex", "indexData");
  if (decl.indexFormat == IndexFormat::UInt16)
    return u32(u16(u32(static_cast<const u16*>(decl.indexData)[i]) + u32(decl.indexOffset)));
  return static_cast<const u32*>(decl.indexData)[i] + u32(decl.indexOffset);
}

Vector3 decodePosition(const MeshDecl& decl, u32 v) {
  ATLAS_ASSERT_AS(decl.vertexPositionData, "DecodePosition", "meshDecl.vertexPositionData");
  ATLAS_ASSERT_AS(decl.vertexPositionStride > 0, "DecodePosition", "meshDecl.vertexPositionStride > 0");
  float f[3];
  // The stride counts bytes and may put floats at unaligned addresses, which memcpy allows and a
  // float pointer would not.
  std::memcpy(f, static_cast<const u8*>(decl.vertexPositionData) + size_t(v) * decl.vertexPositionStride, sizeof(f));
  return Vector3(f[0], f[1], f[2]);
}

// Callers test vertexNormalData for null first; only the stride is asserted here.
Vector3 decodeNormal(const MeshDecl& decl, u32 v) {
  ATLAS_ASSERT_AS(decl.vertexNormalStride > 0, "DecodeNormal", "meshDecl.vertexNormalStride > 0");
  float f[3];
  std::memcpy(f, static_cast<const u8*>(decl.vertexNormalData) + size_t(v) * decl.vertexNormalStride, sizeof(f));
  return Vector3(f[0], f[1], f[2]);
}

// As with normals, the caller must have checked that UV data exists.
Vector2 decodeUv(const MeshDecl& decl, u32 v) {
  ATLAS_ASSERT_AS(decl.vertexUvStride > 0, "DecodeUv", "meshDecl.vertexUvStride > 0");
  float f[2];
  std::memcpy(f, static_cast<const u8*>(decl.vertexUvData) + size_t(v) * decl.vertexUvStride, sizeof(f));
  return Vector2(f[0], f[1]);
}

// How the positions of one mesh are stored: (p - origin) * 2^exponent. Meshes of ordinary size near
// the origin are kept exactly as given. Far larger or smaller ones (or ones far from the origin) are
// moved to the origin and scaled by a power of two to a size between 256 and 512, so that areas,
// squared lengths and plane fits stay well inside float range, and the fixed area and length floors
// of the chart stages stay far below the size of the faces.
struct PositionTransform {
  // Subtracted before the scaling; choosePositionTransform sets it to the middle of the bounding
  // box.
  double origin[3] = {0.0, 0.0, 0.0};
  int exponent = 0;
  bool identity = true;
};

// The range of sizes and coordinates kept as given.
constexpr double kSmallestKeptExtent = 1.0 / 16.0;
// From here up, neighbouring floats lie at least 1/128 apart.
constexpr double kLargestKeptCoordinate = 65536.0;
constexpr int kRescaledExtentExponent = 8;

// Measures the vertices that faces refer to, so a stray unused vertex does not change the scale.
// There are three outcomes: positions kept as given, moved only (good size but far away), or moved
// and scaled (too large or too small).
PositionTransform choosePositionTransform(const MeshDecl& decl, u32 indexCount, bool hasIndices) {
  PositionTransform t;
  double lo[3] = {DBL_MAX, DBL_MAX, DBL_MAX}, hi[3] = {-DBL_MAX, -DBL_MAX, -DBL_MAX};
  bool any = false;
  for (u32 i = 0; i < indexCount; i++) {
    const Vector3 p = decodePosition(decl, hasIndices ? decodeIndex(decl, i) : i);
    // One infinite or NaN corner would spoil the bounds; its faces are dropped later by
    // isFaceUnchartable.
    if (!isFinite(p)) continue;
    const double c[3] = {double(p.x), double(p.y), double(p.z)};
    for (int k = 0; k < 3; k++) {
      lo[k] = c[k] < lo[k] ? c[k] : lo[k];
      hi[k] = c[k] > hi[k] ? c[k] : hi[k];
    }
    any = true;
  }
  // Without a finite position there are no bounds, so the identity is returned.
  if (!any) return t;
  double extent = 0.0, magnitude = 0.0;
  for (int k = 0; k < 3; k++) {
    extent = std::max(extent, hi[k] - lo[k]);
    magnitude = std::max(magnitude, std::max(std::fabs(lo[k]), std::fabs(hi[k])));
  }
  const bool sizeKept = extent >= kSmallestKeptExtent && extent <= kLargestKeptCoordinate;
  // When the points all coincide there is no size to scale from.
  if (extent == 0.0 || (sizeKept && magnitude <= kLargestKeptCoordinate)) return t;
  // An extent of 0.01 has binary exponent -7, so it is scaled by 2^15 to about 328. An extent of
  // 100000 has 16, so it is scaled by 2^-8 to about 391.
  t.identity = false;
  // Centring halves the largest coordinate, so rescaled positions stay within about 256 of the
  // origin.
  for (int k = 0; k < 3; k++) t.origin[k] = 0.5 * (lo[k] + hi[k]);
  // extent * 2^exponent in [256, 512).
  if (!sizeKept) t.exponent = kRescaledExtentExponent - std::ilogb(extent);
  return t;
}

Vector3 transformPosition(const PositionTransform& t, const Vector3& p) {
  // Positions that are not finite pass unchanged, so the face test can still recognise them.
  if (t.identity || !isFinite(p)) return p;
  // The origin is subtracted in double and the result rounded once to float, which keeps fine
  // detail of meshes far from the origin. Scaling by a power of two adds no rounding of its own in
  // the normal float range.
  return Vector3(float(std::ldexp(double(p.x) - t.origin[0], t.exponent)),
                 float(std::ldexp(double(p.y) - t.origin[1], t.exponent)),
                 float(std::ldexp(double(p.z) - t.origin[2], t.exponent)));
}

// Faces that cannot take part in a chart; prints the verbose reason. `magnitude` is the largest
// coordinate of the stored positions.
bool isFaceUnchartable(const Mesh& mesh, const MeshDecl& decl, u32 face, const u32 tri[3], float magnitude) {
  // Repeated indices and zero length edges come first. A NaN position gives a NaN length, which
  // fails this comparison and is caught by the finite tests below.
  for (u32 i = 0; i < 3; i++) {
    const u32 a = tri[i], b = tri[(i + 1) % 3];
    if (a == b) {
      ATLAS_VERBOSE("   Degenerate edge: index %d, index %d\n", int(a), int(a));
      return true;
    }
    const Vector3& pa = mesh.position(a);
    const Vector3& pb = mesh.position(b);
    if (length(pb - pa) <= 0.0f) {
      ATLAS_VERBOSE("   Zero length edge: index %d position (%g %g %g), index %d position (%g %g %g)\n", int(a),
                    double(pa.x), double(pa.y), double(pa.z), int(b), double(pb.x), double(pb.y), double(pb.z));
      return true;
    }
  }
  // Non-finite values (NaN, and infinities, which the geometry cannot use either) keep the face out.
  for (u32 i = 0; i < 3; i++) {
    if (!isFinite(mesh.position(tri[i]))) {
      ATLAS_VERBOSE("   NAN position in face: %d\n", int(face));
      return true;
    }
    // Normals and UVs are tested when the caller supplied them; otherwise AddMesh stored default
    // values.
    if (decl.vertexNormalData && !isFinite(mesh.normal(tri[i]))) {
      ATLAS_VERBOSE("   NAN normal in face: %d\n", int(face));
      return true;
    }
    if (decl.vertexUvData && !isFinite(mesh.texcoord(tri[i]))) {
      ATLAS_VERBOSE("   NAN texture coordinate in face: %d\n", int(face));
      return true;
    }
  }
  const Vector3& p0 = mesh.position(tri[0]);
  const Vector3& p1 = mesh.position(tri[1]);
  const Vector3& p2 = mesh.position(tri[2]);
  // A face is left out when it has no area, or when it is both below the fixed floor and lower (over
  // its longest edge) than one float step of the mesh's coordinates, so that no float arithmetic can
  // tell its winding. Tiny faces of CAD exports and decimated scans that are well resolved get charted;
  // faces above the fixed floor are charted as ever.
  const float area = length(cross(p1 - p0, p2 - p0)) * 0.5f;
  const float longest = maxf(length(p1 - p0), maxf(length(p2 - p1), length(p0 - p2)));
  // At magnitude 100 a face with longest edge 1 meets the fixed floor kEpsilon, while one with
  // longest edge 0.01 is allowed down to half of it.
  const float floor = minf(kEpsilon, 0.5f * longest * magnitude * kEpsilon);
  // Written as a negated comparison so that a NaN area is rejected too.
  if (!(area > floor)) {
    ATLAS_VERBOSE("   Zero area face: %d, indices (%d %d %d), area is %f\n", int(face), int(tri[0]), int(tri[1]),
                  int(tri[2]), double(area));
    return true;
  }
  // Corners within the colocal tolerance count as one point, which leaves an edge or a point
  // instead of a triangle. The tolerance is already scaled like the positions.
  const float eps = mesh.epsilon();
  if (equalWithin(p0, p1, eps) || equalWithin(p0, p2, eps) || equalWithin(p1, p2, eps)) {
    ATLAS_VERBOSE("   Degenerate face: %d, area is %f\n", int(face), double(area));
    return true;
  }
  return false;
}

void destroyOutputMeshes(AtlasState* atlas) {
  for (u32 i = 0; i < atlas->meshCount; i++) {
    AtlasMesh& mesh = atlas->meshes[i];
    // Inner arrays go first, because the pointers to them live in the arrays freed next.
    for (u32 c = 0; c < mesh.chartCount; c++) freeMem(mesh.charts[c].faces);
    freeMem(mesh.charts);
    freeMem(mesh.indices);
    freeMem(mesh.vertices);
  }
  freeMem(atlas->meshes);
  atlas->meshes = nullptr;
  // Resetting the count along with the pointer lets a later call find no meshes to release.
  atlas->meshCount = 0;
}

}  // namespace

// Drops what packing produced and leaves the chart groups in the registry, so charts can be
// parameterized again without being recomputed.
void clearPackResults(AtlasState* atlas) {
  destroyOutputMeshes(atlas);
  freeMem(atlas->utilization);
  atlas->utilization = nullptr;
  freeMem(atlas->image);
  atlas->image = nullptr;
  atlas->width = atlas->height = atlas->atlasCount = 0;
  atlas->chartCount = 0;
  atlas->texelsPerUnit = 0.0f;
}

}  // namespace internal

// The pool starts its threads here, sized once. A later setHardwareThreadCountOverride does not
// change this atlas. The calling thread becomes index 0 for per-thread arrays.
Atlas* Create() {
  AtlasState* atlas = newObject<AtlasState>();
  atlas->taskScheduler = newObject<TaskScheduler>(hardwareThreadCount());
  return atlas;
}

void Destroy(Atlas* atlasHandle) {
  ATLAS_ASSERT_AS(atlasHandle, "Destroy", "atlas");
  AtlasState* atlas = state(atlasHandle);
  clearPackResults(atlas);
  // Mesh tasks may still be running and use the registry and the progress object, so they have to
  // end before anything they touch is deleted.
  if (atlas->addMeshProgress) {
    // Cancelling makes the queued tasks skip their work, but the join still runs each of them,
    // because they own the meshes and arguments to release.
    atlas->addMeshProgress->setCancelled();
    AddMeshJoin(atlas);
  }
  // Deleting the pool joins its threads, so no worker is left when the data below goes.
  deleteObject(atlas->taskScheduler);
  for (u32 i = 0; i < atlas->uvSourceMeshes.size(); i++) {
    UvSourceMesh* mesh = atlas->uvSourceMeshes[i];
    for (u32 c = 0; c < mesh->charts.size(); c++) deleteObject(mesh->charts[c]);
    deleteObject(mesh);
  }
  // Uses are deleted apart from the sources, since several uses can point to one source.
  for (u32 i = 0; i < atlas->uvMeshUses.size(); i++) deleteObject(atlas->uvMeshUses[i]);
  for (u32 i = 0; i < atlas->registry.chartGroups.size(); i++) deleteObject(atlas->registry.chartGroups[i]);
  deleteObject(atlas);
}

// Checks and copies the mesh on the calling thread, then queues the slower grouping as a task. The
// task gets the copied Mesh and not the declaration, so the caller's buffers are no longer read
// after the return. Results are complete after AddMeshJoin.
AddMeshError AddMesh(Atlas* atlasHandle, const MeshDecl& meshDecl, uint32_t meshCountHint) {
  ATLAS_ASSERT_AS(atlasHandle, "AddMesh", "atlas");
  AtlasState* atlas = state(atlasHandle);
  if (!atlas->uvMeshUses.isEmpty()) {
    ATLAS_PRINT("AddMesh: Meshes and UV meshes cannot be added to the same atlas.\n");
    return AddMeshError::Error;
  }
  if (!atlas->addMeshProgress) {
    atlas->addMeshProgress = newObject<StageProgress>(ProgressCategory::AddMesh, 1u, atlas->progressFunc,
                                                      atlas->progressUserData);
  } else {
    const u32 total = atlas->addedMeshCount + 1;
    // With a hint of 10 the third mesh keeps the total at 10; with a hint of 2 it raises it to 3,
    // so the total is not below the number of meshes.
    atlas->addMeshProgress->setTotal(total > meshCountHint ? total : meshCountHint);
  }
  const u32 meshId = atlas->addedMeshCount;
  const bool hasIndices = meshDecl.indexCount > 0;
  // Without indices, each three consecutive vertices form a face.
  const u32 indexCount = hasIndices ? meshDecl.indexCount : meshDecl.vertexCount;
  ATLAS_VERBOSE("Adding mesh %d: %u vertices, %u triangles\n", int(meshId), meshDecl.vertexCount, indexCount / 3);
  // This and the index check come before the mesh is allocated, so an error return has no mesh to
  // release and uses up no mesh id.
  if (indexCount % 3 != 0) return AddMeshError::InvalidIndexCount;
  if (hasIndices) {
    for (u32 i = 0; i < indexCount; i++) {
      if (decodeIndex(meshDecl, i) >= meshDecl.vertexCount) return AddMeshError::IndexOutOfRange;
    }
  }
  const u32 faceCount = indexCount / 3;
  u32 flags = MeshFlags::HasFaceGroups | MeshFlags::HasIgnoreFlags;
  if (meshDecl.vertexNormalData) flags |= MeshFlags::HasNormals;
  const PositionTransform transform = choosePositionTransform(meshDecl, indexCount, hasIndices);
  // The colocal tolerance is a distance in the caller's units: it scales with the positions.
  float epsilon = meshDecl.epsilon;
  if (!transform.identity) {
    epsilon = float(std::ldexp(double(meshDecl.epsilon), transform.exponent));
    ATLAS_VERBOSE("   positions moved by (%g %g %g) and scaled by 2^%d\n", -transform.origin[0], -transform.origin[1],
                  -transform.origin[2], transform.exponent);
  }
  Mesh* mesh = newObject<Mesh>(epsilon, meshDecl.vertexCount, faceCount, flags, meshId);
  mesh->setUnitExponent(transform.exponent);
  // Later meshes may be scaled differently; the atlas takes its unit from the first one.
  if (atlas->addedMeshCount == 0) atlas->unitExponent = transform.exponent;
  float magnitude = 0.0f;
  // Vertices go in before faces because the face test reads positions by index, and its area floor
  // needs the largest coordinate of the whole mesh.
  for (u32 v = 0; v < meshDecl.vertexCount; v++) {
    const Vector3 position = transformPosition(transform, decodePosition(meshDecl, v));
    const Vector3 normal = meshDecl.vertexNormalData ? decodeNormal(meshDecl, v) : Vector3();
    Vector2 uv = meshDecl.vertexUvData ? decodeUv(meshDecl, v) : Vector2();
    mesh->addVertex(position, normal, uv);
    if (isFinite(position))
      magnitude = maxf(magnitude, maxf(std::fabs(position.x), maxf(std::fabs(position.y), std::fabs(position.z))));
  }
  for (u32 f = 0; f < faceCount; f++) {
    u32 tri[3];
    for (u32 k = 0; k < 3; k++) tri[k] = hasIndices ? decodeIndex(meshDecl, 3 * f + k) : 3 * f + k;
    bool ignore = isFaceUnchartable(*mesh, meshDecl, f, tri, magnitude);
    if (!ignore && meshDecl.faceIgnoreFlags && meshDecl.faceIgnoreFlags[f]) ignore = true;
    // Ignored faces are added too, so face numbers stay equal to those of the input.
    mesh->addFace(tri[0], tri[1], tri[2], ignore);
  }
  // The meshes share one group until the next join. wait resets the handle to kNone, so a mesh
  // added after that opens a new group.
  if (atlas->addMeshTaskGroup.value == kNone)
    atlas->addMeshTaskGroup = atlas->taskScheduler->createTaskGroup(meshCountHint);
  MeshTaskArgs* args = static_cast<MeshTaskArgs*>(reallocMem(nullptr, sizeof(MeshTaskArgs)));
  args->atlas = atlas;
  args->mesh = mesh;
  atlas->taskScheduler->run(atlas->addMeshTaskGroup, runMeshTask, args);
  atlas->addedMeshCount++;
  return AddMeshError::Success;
}

// Can be called repeatedly: without a progress object there is nothing pending and it returns at
// once.
void AddMeshJoin(Atlas* atlasHandle) {
  ATLAS_ASSERT_AS(atlasHandle, "AddMeshJoin", "atlas");
  AtlasState* atlas = state(atlasHandle);
  if (!atlas->addMeshProgress) return;
  // An AddMesh call that failed its checks leaves a progress object but may leave no group to wait
  // for.
  if (atlas->addMeshTaskGroup.value != kNone) atlas->taskScheduler->wait(&atlas->addMeshTaskGroup);
  // Deleted after the wait because the tasks use it; its destructor makes the final report of 100.
  deleteObject(atlas->addMeshProgress);
  atlas->addMeshProgress = nullptr;
  // Mesh tasks finish in any order: group the chart groups by mesh, keeping each mesh's order.
  ChartRegistry& registry = atlas->registry;
  const u32 groupCount = registry.chartGroups.size();
  if (groupCount == 0) return;
  u32 maxMesh = 0;
  for (u32 i = 0; i < groupCount; i++)
    maxMesh = registry.chartGroupSourceMeshes[i] > maxMesh ? registry.chartGroupSourceMeshes[i] : maxMesh;
  // A counting sort by mesh id. For groups from meshes 1, 0, 1 the sums give starts 0, 1, 3: mesh
  // 0 begins at position 0 and mesh 1 at position 1.
  Array<u32> starts;
  starts.resize(maxMesh + 2, 0);
  for (u32 i = 0; i < groupCount; i++) starts[registry.chartGroupSourceMeshes[i] + 1]++;
  for (u32 m = 1; m < starts.size(); m++) starts[m] += starts[m - 1];
  Array<ChartGroup*> groups;
  groups.resize(groupCount);
  Array<u32> meshes;
  meshes.resize(groupCount);
  for (u32 i = 0; i < groupCount; i++) {
    const u32 m = registry.chartGroupSourceMeshes[i];
    // Taking the next position in input order keeps the groups of one mesh in the order their task
    // added them.
    const u32 at = starts[m]++;
    groups[at] = registry.chartGroups[i];
    meshes[at] = m;
  }
  registry.chartGroups.swap(groups);
  registry.chartGroupSourceMeshes.swap(meshes);
}

// Runs wholly on the calling thread. Each call makes a use with its own texcoords, while the
// indices and charts live in a source that equal declarations share, so instances are not charted
// again.
AddMeshError AddUvMesh(Atlas* atlasHandle, const UvMeshDecl& decl) {
  ATLAS_ASSERT_AS(atlasHandle, "AddUvMesh", "atlas");
  AtlasState* atlas = state(atlasHandle);
  if (atlas->addedMeshCount > 0) {
    ATLAS_PRINT("AddUvMesh: Meshes and UV meshes cannot be added to the same atlas.\n");
    return AddMeshError::Error;
  }
  const bool hasIndices = decl.indexCount > 0;
  const u32 indexCount = hasIndices ? decl.indexCount : decl.vertexCount;
  ATLAS_VERBOSE("Adding UV mesh %d: %u vertices, %u triangles\n", int(atlas->uvMeshUses.size()),
                decl.vertexCount, indexCount / 3);
  if (indexCount % 3 != 0) return AddMeshError::InvalidIndexCount;
  if (hasIndices) {
    for (u32 i = 0; i < indexCount; i++)
      if (decodeUvIndex(decl, i) >= decl.vertexCount) return AddMeshError::IndexOutOfRange;
  }
  UvMeshUse* use = newObject<UvMeshUse>();
  use->texcoords.resize(decl.vertexCount);
  for (u32 v = 0; v < decl.vertexCount; v++) {
    float f[2];
    std::memcpy(f, static_cast<const u8*>(decl.vertexUvData) + size_t(v) * decl.vertexStride, sizeof(f));
    // Pairs that are not finite become (0, 0); -0 is stored as +0 so that equal pairs hash alike.
    if (!std::isfinite(f[0]) || !std::isfinite(f[1])) f[0] = f[1] = 0.0f;
    use->texcoords[v] = Vector2(f[0] + 0.0f, f[1] + 0.0f);
  }
  use->rotateCharts = decl.rotateCharts;
  UvSourceMesh* source = nullptr;
  for (u32 i = 0; i < atlas->uvSourceMeshes.size(); i++) {
    const UvMeshDecl& d = atlas->uvSourceMeshes[i]->decl;
    // Data is compared by address and not by content, so the buffers must keep their values
    // between calls that are meant as instances.
    if (d.vertexCount == decl.vertexCount && d.vertexStride == decl.vertexStride &&
        d.vertexUvData == decl.vertexUvData && d.indexCount == decl.indexCount && d.indexData == decl.indexData &&
        d.indexOffset == decl.indexOffset && d.indexFormat == decl.indexFormat &&
        d.faceMaterialData == decl.faceMaterialData && d.rotateCharts == decl.rotateCharts) {
      source = atlas->uvSourceMeshes[i];
      ATLAS_VERBOSE("   instance of a previous UV mesh\n");
      break;
    }
  }
  if (!source) {
    source = newObject<UvSourceMesh>();
    source->decl = decl;
    source->indices.resize(indexCount);
    for (u32 i = 0; i < indexCount; i++) source->indices[i] = hasIndices ? decodeUvIndex(decl, i) : i;
    // Vertices that no face refers to keep kNone.
    source->vertexToChartMap.resize(decl.vertexCount, kNone);
    const u32 faceCount = indexCount / 3;
    struct UvKey {
      float u, v;
      bool operator==(const UvKey& o) const { return u == o.u && v == o.v; }
    };
    HashLookup<UvKey> lookup(indexCount);
    // Corners are added in index order, so entry e of the lookup is corner e and belongs to face e
    // / 3.
    for (u32 i = 0; i < indexCount; i++) {
      const Vector2& t = use->texcoords[source->indices[i]];
      lookup.add(UvKey{t.x, t.y});
    }
    Array<u32> faceChart;
    faceChart.resize(faceCount, kNone);
    // Grows a chart from the first free face to the faces that share a UV pair with it, one shared
    // corner being enough. If A touches B and B touches C, pass one adds B, pass two adds C, and
    // pass three finds nothing and ends.
    for (u32 f = 0; f < faceCount; f++) {
      if (faceChart[f] != kNone) continue;
      UvChart* chart = newObject<UvChart>();
      const u32 chartIndex = source->charts.size();
      chart->material = decl.faceMaterialData ? decl.faceMaterialData[f] : 0;
      chart->faces.push_back(f);
      faceChart[f] = chartIndex;
      // Faces of earlier passes can add nothing new, so each pass only visits the previous pass's faces.
      for (u32 previousStart = 0;;) {
        const u32 passStart = chart->faces.size();
        for (u32 i = previousStart; i < passStart; i++) {
          // Held by value, because the push_back below can move the array being walked.
          const u32 face = chart->faces[i];
          for (u32 k = 0; k < 3; k++) {
            const Vector2& t = use->texcoords[source->indices[3 * face + k]];
            const UvKey key{t.x, t.y};
            const u32 vertex = source->indices[3 * face + k];
            for (u32 e = lookup.get(key); e != kNone; e = lookup.getNext(key, e)) {
              const u32 other = e / 3;
              if (faceChart[other] != kNone) continue;
              // Another material starts another chart, unless the faces share this very vertex: a
              // vertex has one UV, so two charts holding it could not be placed apart.
              if (decl.faceMaterialData && decl.faceMaterialData[other] != chart->material &&
                  source->indices[e] != vertex)
                continue;
              // Marked when it is added, so a face reached through several corners enters the
              // chart once.
              faceChart[other] = chartIndex;
              chart->faces.push_back(other);
            }
          }
        }
        if (chart->faces.size() == passStart) break;
        previousStart = passStart;
      }
      for (u32 i = 0; i < chart->faces.size(); i++) {
        const u32 face = chart->faces[i];
        // A vertex belongs to one chart, as faces that share it are joined even across materials;
        // a single map entry per vertex is therefore enough.
        for (u32 k = 0; k < 3; k++) {
          const u32 v = source->indices[3 * face + k];
          chart->indices.push_back(v);
          source->vertexToChartMap[v] = chartIndex;
        }
      }
      source->charts.push_back(chart);
    }
    atlas->uvSourceMeshes.push_back(source);
  }
  use->mesh = source;
  atlas->uvMeshUses.push_back(use);
  ATLAS_VERBOSE("   %u charts\n", source->charts.size());
  return AddMeshError::Success;
}

void ComputeCharts(Atlas* atlasHandle, ChartOptions options) {
  if (!atlasHandle) {
    ATLAS_PRINT("ComputeCharts: atlas is null.\n");
    return;
  }
  AtlasState* atlas = state(atlasHandle);
  if (!atlas->uvMeshUses.isEmpty()) {
    ATLAS_PRINT("ComputeCharts: This function should not be called with UV meshes.\n");
    return;
  }
  // Chart groups must be complete and sorted by mesh before charts are computed from them.
  AddMeshJoin(atlas);
  if (atlas->addedMeshCount == 0) {
    ATLAS_PRINT("ComputeCharts: No meshes. Call AddMesh first.\n");
    return;
  }
  if (!runChartComputingStage(atlas, options)) {
    ATLAS_VERBOSE("   Cancelled by user\n");
    return;
  }
  printChartStatistics(atlas);
}

void ParameterizeCharts(Atlas* atlasHandle, ParameterizeCallback callback) {
  if (!atlasHandle) {
    ATLAS_PRINT("ParameterizeCharts: atlas is null.\n");
    return;
  }
  AtlasState* atlas = state(atlasHandle);
  if (!atlas->uvMeshUses.isEmpty()) {
    ATLAS_PRINT("ParameterizeCharts: This function should not be called with UV meshes.\n");
    return;
  }
  // Tests the registry and not the mesh count, because meshes may have been added without charts
  // having been computed.
  if (!atlas->registry.chartsComputed) {
    ATLAS_PRINT("ParameterizeCharts: ComputeCharts must be called first.\n");
    return;
  }
  // Packed output depends on the parameterization about to change. It is gone even if the stage is
  // then cancelled.
  clearPackResults(atlas);
  if (!runParameterizingStage(atlas, callback)) {
    ATLAS_VERBOSE("   Cancelled by user\n");
    return;
  }
  printParameterizationStatistics(atlas);
}

void Generate(Atlas* atlasHandle, ChartOptions chartOptions, ParameterizeCallback paramFunc, PackOptions packOptions) {
  if (!atlasHandle) {
    ATLAS_PRINT("Generate: atlas is null.\n");
    return;
  }
  AtlasState* atlas = state(atlasHandle);
  if (!atlas->uvMeshUses.isEmpty()) {
    ATLAS_PRINT("Generate: This function should not be called with UV meshes.\n");
    return;
  }
  if (atlas->addedMeshCount == 0) {
    ATLAS_PRINT("Generate: No meshes. Call AddMesh first.\n");
    return;
  }
  // The three steps run in this order because each builds on the one before. Their outcome is not
  // tested here; ParameterizeCharts checks for computed charts itself.
  ComputeCharts(atlas, chartOptions);
  ParameterizeCharts(atlas, paramFunc);
  PackCharts(atlas, packOptions);
}

void SetProgressCallback(Atlas* atlasHandle, ProgressCallback callback, void* userData) {
  if (!atlasHandle) {
    ATLAS_PRINT("SetProgressCallback: atlas is null.\n");
    return;
  }
  AtlasState* atlas = state(atlasHandle);
  // A progress object copies the callback when it is built, so a change after the first AddMesh
  // misses the running add stage. Reports can arrive on worker threads, as itemDone is called from
  // tasks.
  atlas->progressFunc = callback;
  atlas->progressUserData = userData;
}

void SetAlloc(ReallocFunc reallocFunc, FreeFunc freeFunc) {
  // A null allocation function restores the C library's pair: allocation must always be possible.
  if (!reallocFunc) {
    g_realloc = std::realloc;
    g_free = std::free;
    return;
  }
  // The pair is global to all atlases. It should change while no atlas exists, since a block has
  // to be freed by the pair that allocated it.
  g_realloc = reallocFunc;
  g_free = freeFunc;
}

// Both settings are global and apply to all atlases.
void SetPrint(PrintFunc print, bool verbose) {
  g_print = print;
  g_verbose = verbose;
}

const char* StringForEnum(AddMeshError error) {
  switch (error) {
    case AddMeshError::Error: return "Unspecified error";
    case AddMeshError::IndexOutOfRange: return "Index out of range";
    case AddMeshError::InvalidIndexCount: return "Invalid index count";
    // Success and values outside the enum share this text.
    default: return "Success";
  }
}

const char* StringForEnum(ProgressCategory category) {
  switch (category) {
    case ProgressCategory::AddMesh: return "Adding mesh(es)";
    case ProgressCategory::ComputeCharts: return "Computing charts";
    case ProgressCategory::ParameterizeCharts: return "Parameterizing charts";
    case ProgressCategory::PackCharts: return "Packing charts";
    case ProgressCategory::BuildOutputMeshes: return "Building output meshes";
    // An unknown category gives an empty string and not null, so the result can be printed
    // directly.
    default: return "";
  }
}

}  // namespace atlasgen
