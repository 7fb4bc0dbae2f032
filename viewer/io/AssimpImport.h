#pragma once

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
};
