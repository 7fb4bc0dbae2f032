#pragma once

#include <QFileInfo>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>

#include <assimp/ProgressHandler.hpp>

#include <atomic>
#include <mutex>
#include <vector>

#include "io/FileIO.h"
#include "render/Graphics.h"

struct aiMaterial;
struct aiMesh;
struct aiNode;
class CIoPlugin;
class CMaterial;
class CMesh;
class CModel;
class CNode;

// Writes the shown models of the scene through Assimp: converts them into an
// Assimp scene (nodes, meshes, materials with texture references, metadata),
// lets the exporter write into temporary files, moves those over their
// destinations and copies the textures beside the model, asking first when
// files of those names exist there. Made by a plug-in on the main thread, runs
// exportFile() once on a pool thread.
class AssimpExportWorker : public QObject
{
    Q_OBJECT
public:
    AssimpExportWorker();

    // Pool thread: the whole export; ends with exactly one finished().
    bool exportFile(const QString& path);

    // The texture-name conflict check; false when nothing may be copied over
    // existing files (the clashing names are then skipped) or on cancel.
    bool resolveConflicts();
    aiMaterial* to_aiMaterial(const CMaterial* material, const CModel* model);
    aiNode* processNode(CNode* node, std::vector<aiMesh*>& meshes);
    aiMesh* to_aiMesh(CMesh* mesh);

    // Any thread.
    bool cancel();
    bool isCanceled() const { return m_cancel; }

    // The name a texture gets in the destination folder: the destination's
    // name when the shown models carry one set of maps (one diffuse map, or
    // only one normal map), else the texture's own file name.
    QString textureName(const QString& textureFile, const char* suffix) const;

signals:
    void warning(const QString& message);
    void error(const QString& message);
    void progress(int value);
    void finished(bool result);

private:
    bool run(const QString& path);
    void emitProgress(int value);

    QFileInfo m_destination;
    unsigned materialOffset = 0;
    unsigned m_materialLimit = 0; // materials collected so far: the valid mesh indices
    std::atomic<bool> m_cancel{false};
    int diffuseMapCount = 0;
    int normalMapCount = 0;
    bool copyTextures = true;
    QSet<QString> m_keep; // texture names the user chose not to overwrite
    QList<QPair<QString, QString>> textureCopies;
    FileIO m_fileIO{nullptr};
    int m_progress = -2;
};

// Stops an export once its worker is cancelled; reports no percentage.
class ExportProgressHandler : public Assimp::ProgressHandler
{
public:
    explicit ExportProgressHandler(AssimpExportWorker* worker)
        : m_worker(worker)
    {
    }
    bool Update(float percentage) override;

private:
    AssimpExportWorker* m_worker;
};

unsigned to_aiPrimitiveType(Graphics::PrimitiveType type);
unsigned elementsForPrimitive(Graphics::PrimitiveType type);

// Runs mesh exports for one plug-in: each export gets a new worker, owned by
// the pool task that runs it and deleted when it is done; cancel() reaches the
// running worker under a lock, so never one being deleted. Main thread.
class AssimpExportRunner
{
public:
    explicit AssimpExportRunner(CIoPlugin* plugin);
    AssimpExportRunner(const AssimpExportRunner&) = delete;
    AssimpExportRunner& operator=(const AssimpExportRunner&) = delete;

    void start(const QString& path);
    // The running worker's cancel(); false when none runs.
    bool cancel(bool& running);

private:
    CIoPlugin* m_plugin;
    std::mutex m_mutex;
    AssimpExportWorker* m_worker = nullptr;
};
