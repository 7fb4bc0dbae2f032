/*
 * Picks a plug-in for a path and lets one file operation run at a time. loadFile() and saveFile()
 * start the plug-in and record it in m_running with m_state 1 or 2; its queued finished() signal
 * later leads to onFinished(), which clears both. Messages for the caller gather in m_errorString,
 * whether set here or emitted by a plug-in.
 */
#include "io/SceneIO.h"

#include <QDebug>

CSceneIO::CSceneIO(QObject* parent)
    : QObject(parent)
{
}

CSceneIO::~CSceneIO()
{
    // Registered plug-ins are owned here. The duplicate check on registration therefore also
    // prevents a double delete, besides doubled signal connections.
    for (CImportPlugin* plugin : qAsConst(m_importPlugins))
        delete plugin;
    for (CExportPlugin* plugin : qAsConst(m_exportPlugins))
        delete plugin;
}

void CSceneIO::registerImportPlugin(CImportPlugin* plugin)
{
    if (!plugin || m_importPlugins.contains(plugin))
        return;
    makeConnections(plugin);
    m_importPlugins.append(plugin);
}

void CSceneIO::registerExportPlugin(CExportPlugin* plugin)
{
    if (!plugin || m_exportPlugins.contains(plugin))
        return;
    makeConnections(plugin);
    m_exportPlugins.append(plugin);
}

void CSceneIO::makeConnections(CIoPlugin* plugin)
{
    connect(plugin, &CIoPlugin::progress, this, &CSceneIO::progress, Qt::QueuedConnection);
    connect(plugin, &CIoPlugin::warning, this, &CSceneIO::warning, Qt::QueuedConnection);
    // Not forced to be queued: an error emitted on this object's thread inside read() or write()
    // is stored before loadFile() or saveFile() returns false. One from a worker thread is queued
    // ahead of the finished() that follows it.
    connect(plugin, &CIoPlugin::error, this, [this](const QString& message) {
        m_errorString = message;
        emit error(message);
    });
    // Only the plug-in of the operation under way may end it.
    connect(
        plugin, &CIoPlugin::finished, this,
        [this, plugin](bool result) {
            if (plugin == m_running)
                onFinished(result);
        },
        Qt::QueuedConnection);
}

// Sets the error text without emitting error(), so the caller has to read it after the false
// result.
bool CSceneIO::refuseWhileBusy(const QString& path)
{
    if (m_state == 0)
        return false;
    qDebug() << "Refusing" << path << "while another file operation is in progress";
    m_errorString = tr("Another file operation is in progress!");
    return true;
}

bool CSceneIO::loadFile(const QString& path)
{
    if (refuseWhileBusy(path))
        return false;
    CImportPlugin* plugin = getImportPlugin(path);
    if (!plugin) {
        m_errorString = tr("File format is not supported!");
        return false;
    }
    if (!plugin->read(path))
        return false;
    qDebug() << "Opening file " << path << " using " << plugin->metaObject()->className() << " plugin";
    // Recorded only after read() has accepted the file, so a refusal leaves the object idle. Both
    // are set before started(), whose listeners can then rely on the state.
    m_running = plugin;
    m_state = 1;
    emit started();
    return true;
}

bool CSceneIO::saveFile(const QString& path)
{
    if (refuseWhileBusy(path))
        return false;
    CExportPlugin* plugin = getExportPlugin(path);
    if (!plugin) {
        m_errorString = tr("File format is not supported!");
        return false;
    }
    if (!plugin->write(path))
        return false;
    m_running = plugin;
    m_state = 2;
    emit started();
    return true;
}

// Only passes the request on. The operation counts as busy until the plug-in's finished() arrives.
bool CSceneIO::cancel()
{
    return m_running ? m_running->cancel() : false;
}

QList<SFormat> CSceneIO::importFormats() const
{
    QList<SFormat> list;
    for (const CImportPlugin* plugin : m_importPlugins)
        list += plugin->formats();
    return list;
}

QList<SFormat> CSceneIO::exportFormats() const
{
    QList<SFormat> list;
    for (const CExportPlugin* plugin : m_exportPlugins)
        list += plugin->formats();
    return list;
}

CImportPlugin* CSceneIO::getImportPlugin(const QString& path) const
{
    // The first registered plug-in that supports the path wins, so registration order decides
    // between overlapping formats.
    for (CImportPlugin* plugin : m_importPlugins) {
        if (plugin->supports(path))
            return plugin;
    }
    return nullptr;
}

CExportPlugin* CSceneIO::getExportPlugin(const QString& path) const
{
    for (CExportPlugin* plugin : m_exportPlugins) {
        if (plugin->supports(path))
            return plugin;
    }
    return nullptr;
}

void CSceneIO::onFinished(bool result)
{
    // Listeners read state() in their handlers to tell a load from a save.
    emit finished(result);
    // Cleared after the signal, so a directly connected listener that starts another load or save
    // from its handler is refused as busy.
    m_state = 0;
    m_running = nullptr;
}

void CSceneIO::onStarted()
{
    emit started();
}
