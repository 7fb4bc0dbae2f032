#pragma once

#include <QFileInfo>
#include <QObject>
#include <QString>

#include <assimp/ProgressHandler.hpp>
#include <assimp/types.h>

#include <glm/glm.hpp>

#include <atomic>
#include <memory>
#include <vector>

#include "scene/Mesh.h"
#include "scene/Model.h"

struct aiMaterial;
struct aiMesh;
struct aiNode;
struct aiScene;
class CMaterial;
class CMesh;
class CNode;

namespace Assimp {
class Importer;
}

// Post-processing of every import: shared vertices joined, polygons
// triangulated, smooth normals where the file has none, duplicate materials
// merged, and meshes split so each holds one primitive type. It runs only on
// a scene that passed sceneDefect() (AssimpSceneCheck.h): the steps trust
// their input, and Assimp's own validation would refuse point clouds.
constexpr unsigned AssimpImportFlags = 0x104Au | 0x8000u;

// Reads one file with Assimp on the plug-in's reading thread and builds the
// model. That thread converts the first mesh (with its tangents) while the
// pool converts the others in parallel, computes the bounding sphere and the
// materials and decodes the textures; the main thread makes the node tree
// with the GL buffers and swaps the model into the scene. Lives on the main
// thread; one run at a time (the hub guarantees it).
class AssimpImportWorker : public QObject
{
    Q_OBJECT
public:
    AssimpImportWorker();

    // Pool thread: the whole run. Ends with exactly one finished(), emitted
    // here on failure or from finalize() on the main thread.
    bool importFile(const QString& path);

    // The converted meshes of a run, in the scene's mesh order.
    struct MeshJob
    {
        const aiMesh* source = nullptr;
        CMeshData data;
        QString failure;
    };
    using MeshJobs = std::vector<MeshJob>;

    // Any thread: the mesh as a CMeshData, with tangents for a triangle mesh
    // that has texture coordinates.
    CMeshData toMeshData(const aiMesh* mesh);
    // Main thread, context current. Null when cancelled.
    CNode* processNode(aiNode* node, const aiScene* scene, const MeshJobs& jobs);
    // Main thread, context current. Null when the mesh could not be made.
    CMesh* from_aiMesh(const aiMesh* mesh, const CMeshData& data);

    // Pool thread.
    void processMaterials(CModel* model, const aiScene* scene);
    CMaterial* processMaterial(const aiMaterial* material);
    BoundingSphere getBoundingSphere(const aiScene* scene) const;

    // Main thread: frees the Assimp scene, then swaps the new model into the
    // scene unless the run was cancelled or `failure` holds an error.
    void finalize(std::shared_ptr<Assimp::Importer> importer, CModel* model, const QString& failure);

    // Main thread, before the run is handed to the pool, so that a cancel
    // arriving before the pool thread starts is not lost.
    void clearCancel() { m_cancel = false; }
    void cancel() { m_cancel = true; }
    bool isCanceled() const { return m_cancel; }

signals:
    void progress(int value);
    void finished(bool result);
    void warning(const QString& message);
    void error(const QString& message);

private:
    bool run(const QString& path);

    QFileInfo m_fileInfo;
    std::atomic<bool> m_cancel{false};
    // Read by both threads during a run, so kept as plain values.
    QString m_suffix;
    QString m_folder;
};

// Relays Assimp's reading progress (0..1) as 0..99 and stops the reading once
// the worker is cancelled.
class ImportProgressHandler : public Assimp::ProgressHandler
{
public:
    explicit ImportProgressHandler(AssimpImportWorker* worker)
        : m_worker(worker)
    {
    }
    bool Update(float percentage) override;

private:
    AssimpImportWorker* m_worker;
    int m_last = -1;
};

bool checkScene(const aiScene* scene);
glm::vec3 to_vec3(const aiColor3D& color);
