#pragma once

#include <atomic>
#include <memory>

#include "io/IoPlugin.h"

class AssimpExportRunner;

// Export to binary STL and COLLADA through AssimpExportWorker. Point clouds
// alone are refused: these formats would drop them.
class CAssimpExport : public CExportPlugin
{
    Q_OBJECT
public:
    CAssimpExport();
    ~CAssimpExport() override;

    QList<SFormat> formats() const override;
    QString description() const override;
    bool cancel() override;
    bool write(const QString& path) override;

private:
    std::atomic<bool> m_cancel{false};
    std::unique_ptr<AssimpExportRunner> m_runner;
};
