/*
 * Frames a point writer's output: open() checks the scene, counts its vertices and opens a
 * temporary file, and writeInPlace() ends in finishInPlace(), or in abandonInPlace() when the
 * writer throws. The destination is replaced only by the commit, after the file has been closed
 * without an error.
 */
#include "io/PointExportFile.h"

#include "core/Core.h"
#include "scene/Model.h"
#include "scene/Scene.h"

PointExportFile::PointExportFile(CIoPlugin& plugin, const char* context, const QString& path)
    : m_plugin(plugin)
    , m_context(context)
    , m_path(path)
{
}

bool PointExportFile::open(const Options& options)
{
    m_scene = core()->scene();
    if (!m_scene) {
        emit m_plugin.error(translate("No scene object present!"));
        return false;
    }
    m_total = 0;
    for (const CModel* model : m_scene->models())
        m_total += model->verticesCount();
    if (options.requireVertices && m_total == 0) {
        emit m_plugin.error(translate("Total verticies count is zero, nothing to export!"));
        return false;
    }

    // Never written over in place: a process killed halfway would leave the
    // destination cut short, with the old content gone.
    m_temporary = std::make_unique<TemporaryFile>(m_path);
    m_file.setFileName(m_temporary->tempFileName());
    // Unbuffered because writeInPlace() puts its own OutputBuffer in front of the file.
    QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered;
    if (options.text)
        mode |= QIODevice::Text;
    if (!m_file.open(mode)) {
        const QString prefix = options.openErrorPrefix ? translate(options.openErrorPrefix) : QString();
        emit m_plugin.error(prefix + m_file.errorString());
        return false;
    }
    return true;
}

void PointExportFile::abandonInPlace()
{
    // The result is ignored, as the writer's exception is already on its way to the caller.
    // Closing comes first because some platforms cannot delete an open file.
    closeChecked(m_file);
    m_temporary.reset();
}

bool PointExportFile::finishInPlace(const std::atomic<bool>& cancel, bool ok, QString failure)
{
    // Closing can still reveal a write error, so it comes before the commit. An earlier failure
    // keeps its own message.
    if (!closeChecked(m_file) && ok) {
        ok = false;
        failure = m_file.errorString();
    }
    if (!cancel && ok && !m_temporary->commit()) {
        ok = false;
        failure = translate("cannot replace the file");
    }
    if (cancel || !ok) {
        m_temporary.reset();
        // A plain cancel ends with false and no error message.
        if (!ok)
            emit m_plugin.error(translate("Fail to write file %1: %2").arg(m_path, failure));
        return false;
    }
    emit m_plugin.progress(100);
    return true;
}
