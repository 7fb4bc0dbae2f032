/*
 * Connects the plug-in interface to a worker that does the loading. The constructor forwards the
 * worker's signals as the plug-in's own, and read() queues one import on a private pool and
 * returns at once, so the outcome arrives through finished() and not through the return value.
 * cancel() only raises a flag that the running import polls.
 */
#include "io/AssimpImport.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include "io/AssimpImportWorker.h"

CAssimpImport::CAssimpImport()
    : m_worker(new AssimpImportWorker())
{
    connect(m_worker, &AssimpImportWorker::progress, this, &CIoPlugin::progress);
    connect(m_worker, &AssimpImportWorker::finished, this, &CIoPlugin::finished);
    connect(m_worker, &AssimpImportWorker::warning, this, &CIoPlugin::warning);
    connect(m_worker, &AssimpImportWorker::error, this, &CIoPlugin::error);
    m_reader.setMaxThreadCount(1);
    // A negative expiry keeps the idle thread alive between reads; by default Qt ends it after a
    // while.
    m_reader.setExpiryTimeout(-1);
}

CAssimpImport::~CAssimpImport()
{
    // A read still running uses the worker: stop it first.
    m_worker->cancel();
    m_reader.waitForDone();
    delete m_worker;
}

QList<SFormat> CAssimpImport::formats() const
{
    return {
        {{QStringLiteral("obj")}, tr("Wavefront OBJ file format")},
        {{QStringLiteral("ply")}, tr("Polygon file format")},
        {{QStringLiteral("stl")}, tr("Stereolithography file format")},
        {{QStringLiteral("dae")}, tr("Khronos Group COLLADA file format")},
    };
}

QString CAssimpImport::description() const
{
    return QStringLiteral("Asset Import backended import plugin");
}

bool CAssimpImport::cancel()
{
    if (!m_worker)
        return false;
    m_worker->cancel();
    return true;
}

bool CAssimpImport::read(const QString& path)
{
    m_worker->clearCancel();
    emit progress(0);
    AssimpImportWorker* worker = m_worker;
    (void)QtConcurrent::run(&m_reader, [worker, path] { worker->importFile(path); });
    return true;
}
