#pragma once

#include <QHash>
#include <QString>

#include <assimp/DefaultIOSystem.h>

#include <memory>

class TemporaryFile;

// Assimp's file system for an export: every file the exporter opens is
// written into a TemporaryFile standing in for it, which the export worker
// commits once the export succeeded. The streams remember failed writes,
// flushes and closes (the exporters do not check them), so a short file is
// never committed. The exporter owns and deletes the proxy; its entries must
// be committed before that (uncommitted ones vanish).
class AssimpTemporaryIOProxy : public Assimp::DefaultIOSystem
{
public:
    AssimpTemporaryIOProxy() = default;
    ~AssimpTemporaryIOProxy() override;

    Assimp::IOStream* Open(const char* file, const char* mode = "rb") override;
    void Close(Assimp::IOStream* stream) override;

    // Path Assimp asked for -> the temporary file standing in for it.
    QHash<QString, std::shared_ptr<TemporaryFile>> openedFiles;
    // Paths whose stream failed to write, flush or close.
    bool writeFailed(const QString& path) const;

private:
    QHash<QString, std::shared_ptr<bool>> m_failures;
};
