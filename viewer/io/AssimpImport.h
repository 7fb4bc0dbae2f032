#pragma once

#include <QThreadPool>

#include "io/IoPlugin.h"

class AssimpImportWorker;

// Import of OBJ (with MTL materials and textures), PLY, STL and COLLADA files
// through Assimp; the work is done by its AssimpImportWorker.
class CAssimpImport : public CImportPlugin
{
    Q_OBJECT
public:
    CAssimpImport();
    ~CAssimpImport() override;

    QList<SFormat> formats() const override;
    QString description() const override;
    bool cancel() override;
    bool read(const QString& path) override;

private:
    AssimpImportWorker* m_worker = nullptr;
    // Every file is read on this one thread, kept for the plug-in's life:
    // the allocator keeps the pages a read freed for that thread's next read,
    // where a thread new to the reading would fault in hundreds of
    // megabytes of fresh pages for a large mesh.
    QThreadPool m_reader;
};
