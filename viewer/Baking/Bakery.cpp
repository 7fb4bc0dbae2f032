/*
 * Turns two mesh records into bake meshes and works a bake off as a list of tasks. init makes a
 * texel map from the low-polygon mesh and a hierarchy from the high-polygon one, joins both in a
 * shared mapping and hands that to the solvers. runTasks takes tasks from the back of the list, so
 * the mapping task, pushed last, goes before the solver tasks. Both meshes must be set before
 * init, which may also rewrite their normals.
 */
#include "Baking/Bakery.h"

#include <QDebug>

#include "Baking/bvh.h"
#include "Baking/compute.h"
#include "Baking/solver_normals.h"
#include "Baking/solver_texture.h"

namespace bake {

std::shared_ptr<Mesh> meshFromMeshData(const CMeshData& data) {
  // A vertex count above this limit would let a real index equal Mesh::None, the marker for a
  // missing one.
  if (!data.isValid() || data.primitive != Graphics::Triangles || data.indices.size() != data.indexCount ||
      data.indexCount % 3 != 0 || data.normals.size() != data.vertexCount || data.vertexCount >= Mesh::None)
    return nullptr;
  auto mesh = std::make_shared<Mesh>();
  const size_t n = data.vertexCount;
  const bool hasTangents = data.tangents.size() == n && n > 0;
  if (data.indexCount >= 3) {
    mesh->triangles.resize(data.indexCount / 3);
    for (size_t t = 0; t < mesh->triangles.size(); ++t)
      for (int c = 0; c < 3; ++c) mesh->triangles[t][c] = data.indices[3 * t + size_t(c)];
  }
  mesh->positions.resize(n);
  mesh->texcoords.resize(n);
  mesh->normals.resize(n);
  if (hasTangents) {
    mesh->tangents.resize(n);
    mesh->bitangents.resize(n);
  }
  mesh->corners.resize(n, Mesh::Corner{0, 0, 0});
  for (size_t i = 0; i < n; ++i) {
    mesh->positions[i] = Vector3(data.positions[i].x, data.positions[i].y, data.positions[i].z);
    mesh->normals[i] = Vector3(data.normals[i].x, data.normals[i].y, data.normals[i].z);
  }
  // Only vertices named by an index get their own corner; the others keep the zeros from the
  // resize.
  for (uint32_t k : data.indices) mesh->corners[k] = Mesh::Corner{k, k, k};
  for (size_t i = 0; i < n; ++i) {
    if (data.texCoords.size() == n) mesh->texcoords[i] = Vector2(data.texCoords[i].x, data.texCoords[i].y);
    if (hasTangents) {
      const glm::vec4& t = data.tangents[i];
      mesh->tangents[i] = Vector3(t.x, t.y, t.z);
      // w carries the handedness: normal (0,0,1) and tangent (1,0,0) give bitangent (0,1,0) for w
      // = 1 and (0,-1,0) for w = -1.
      mesh->bitangents[i] = cross(mesh->normals[i], mesh->tangents[i]) * t.w;
    }
  }
  return mesh;
}

Bakery::Bakery(QObject* parent) : QObject(parent) {}

// Frees the tasks that a stop or a failure left in the list.
Bakery::~Bakery() {
  for (BakeryTask* task : tasks) delete task;
  tasks.clear();
}

void Bakery::setLowPolyMesh(const CMeshData& data) { lowPolyMesh = meshFromMeshData(data); }
void Bakery::setHighPolyMesh(const CMeshData& data) { highPolyMesh = meshFromMeshData(data); }
void Bakery::setProgressCallback(std::function<bool(const char*, float)> callback) {
  progressCallback = std::move(callback);
}
void Bakery::addTask(BakeryTask* task) {
  if (task) tasks.push_back(task);
}

namespace {
void applyNormals(Mesh& mesh, int mode) {
  if (mode == 2)
    mesh.computeVertexNormals();
  else if (mode == 1)
    mesh.computeFaceNormals();
}
}  // namespace

bool Bakery::init(const BakeryParameters& p) {
  if (!lowPolyMesh) {
    qDebug() << "Missing low poly mesh";
    return false;
  }
  if (!highPolyMesh) {
    qDebug() << "Missing high poly mesh";
    return false;
  }
  applyNormals(*lowPolyMesh, p.lowPolyNormals);
  if (highPolyMesh != lowPolyMesh) applyNormals(*highPolyMesh, p.highPolyNormals);

  std::unique_ptr<MapUV> full;
  if (p.mappingMode == 1) {
    full = MapUV::fromMesh(lowPolyMesh.get(), p.width, p.height);
  } else if (p.mappingMode == 0 || p.mappingMode == 2) {
    std::unique_ptr<Mesh> welded;
    const Mesh* dirs = lowPolyMesh.get();
    // The welded normals go into a copy, so the low-polygon mesh keeps its own for the map's
    // normals. With mode 2 its vertex normals were just computed and serve as directions directly.
    if (p.lowPolyNormals != 2) {
      welded = Mesh::createCopy(lowPolyMesh.get());
      welded->computeVertexNormalsAggressive();
      dirs = welded.get();
    }
    full = p.mappingMode == 0 ? MapUV::fromMeshes(lowPolyMesh.get(), dirs, p.width, p.height)
                              : MapUV::fromMeshes_Hybrid(lowPolyMesh.get(), dirs, p.width, p.height, p.hybridFactor);
  }
  if (!full) {
    qDebug() << "Low poly mesh is missing texture coordinates or normals information";
    return false;
  }
  auto map = std::make_shared<const CompressedMapUV>(full.get());
  full.reset();
  // A leaf size below 1 becomes 1; cast as it stands, a negative one would turn into a huge
  // unsigned limit and leave the whole mesh in one leaf.
  std::shared_ptr<const BVH> bvh(
      BVH::createBinary(highPolyMesh.get(), static_cast<unsigned long>(p.bvhLeafSize < 1 ? 1 : p.bvhLeafSize), 8192));
  if (!bvh) {
    qDebug() << "Missing high poly mesh";
    return false;
  }
  std::shared_ptr<MeshMapping> mapping = std::make_shared<MeshMappingCL>();
  if (!mapping->init(map, highPolyMesh, bvh, p.meshMappingFlag)) return false;

  std::vector<BakeryTask*> made;
  // New tasks stay in made until every solver is ready, so a failed init deletes them and leaves
  // the task list as it was.
  auto discard = [&made] {
    for (BakeryTask* t : made) delete t;
  };
  if (p.bakeNormals) {
    std::unique_ptr<NormalsSolver> solver(new NormalsSolverCL(p.tangentSpaceNormals));
    if (!solver->init(map, mapping)) {
      discard();
      return false;
    }
    made.push_back(new NormalsTask(std::move(solver), p.normalMapPath.c_str(), p.dilation));
  }
  if (p.bakeDiffuse) {
    std::unique_ptr<TextureSolver> solver(new TextureSolverCL(p.sourceDiffuseTexture));
    if (!solver->init(map, mapping)) {
      discard();
      return false;
    }
    made.push_back(new TextureTask(std::move(solver), p.diffuseMapPath.c_str(), p.dilation));
  }
  // With both maps on, the list ends as normals, texture, mapping and is worked off as mapping,
  // texture, normals.
  made.push_back(new MeshMappingTask(mapping));
  tasks.insert(tasks.end(), made.begin(), made.end());
  return true;
}

bool Bakery::run(const BakeryParameters& parameters) {
  wasStopped = false;
  if (!init(parameters)) return false;
  return runTasks();
}

bool Bakery::runTasks() {
  wasStopped = false;
  bool ok = true;
  while (!tasks.empty() && ok) {
    BakeryTask* task = tasks.back();
    if (progressCallback && !progressCallback(task->name(), task->progress())) {
      // A stop is no success: the remaining tasks stay for the destructor.
      wasStopped = true;
      return false;
    }
    // A true result means the task is over: finish is called only if ok still holds, and the task
    // is deleted either way.
    if (task->runStep(ok)) {
      if (ok) ok = task->finish();
      delete task;
      tasks.pop_back();
    }
  }
  return ok;
}

}  // namespace bake
