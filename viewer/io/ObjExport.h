#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include "io/IoPlugin.h"

class AssimpExportRunner;
class CNode;
class OutputBuffer;
class TemporaryFile;
struct WorldTransform;

// Export to OBJ: a scene with any mesh model goes through Assimp (OBJ with
// MTL and textures); a scene of point clouds only is written by the own
// writer as vertex lines ("v" with an optional colour, "vn", "vt"), through a
// temporary file that replaces the destination at the end.
class CObjExport : public CExportPlugin
{
    Q_OBJECT
public:
    CObjExport();
    ~CObjExport() override;

    QList<SFormat> formats() const override;
    QString description() const override;
    bool cancel() override;
    bool write(const QString& path) override;

    // Pool thread: the point-cloud writer; ends with exactly one finished().
    bool writePointCloud(const QString& path);

private:
    bool run(const QString& path);
    void processNode(CNode* node, const WorldTransform& parent, OutputBuffer& out, size_t& written, size_t total);

    std::atomic<bool> m_cancel{false};
    std::unique_ptr<AssimpExportRunner> m_runner;
    float m_writeShare = 100.0f;
    std::mutex m_commitMutex;
    TemporaryFile* m_committing = nullptr;
    int m_progress = 0;
};
