#pragma once

#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>

#include "io/IoPlugin.h"
#include "io/OutputBuffer.h"
#include "io/TemporaryFile.h"

class CScene;

// The frame the program's own point writers (XYZ, OBJ and PLY point clouds)
// share: the scene check and vertex count, the destination opened as a
// temporary file beside it, and the end of a write that replaces it. Errors
// are emitted through the plug-in, translated in the context the plug-in's
// own messages use. Pool thread.
class PointExportFile
{
public:
    enum class Destination
    {
        // Written beside the destination and renamed over it once complete, so
        // the old file stays whole until then (even when the process dies).
        InPlace,
        Temporary, // written beside it; the caller commits the temporary file
    };
    struct Options
    {
        Destination destination = Destination::InPlace;
        bool requireVertices = true; // refuse a scene without vertices
        bool text = false;           // open in text mode
        const char* openErrorPrefix = nullptr; // source text put before the file's error text
    };

    PointExportFile(CIoPlugin& plugin, const char* context, const QString& path);
    PointExportFile(const PointExportFile&) = delete;
    PointExportFile& operator=(const PointExportFile&) = delete;

    // Checks the scene and its vertex count, makes the temporary file and
    // opens it to write. False after an error.
    bool open(const Options& options);

    CScene* scene() const { return m_scene; }
    // Vertices of every model of the scene.
    size_t total() const { return m_total; }
    QFile& file() { return m_file; }
    // The temporary file of a Destination::Temporary open.
    TemporaryFile* temporary() const { return m_temporary.get(); }

    // An InPlace write: runs `write` on a buffer in front of the file, then
    // flushes (unless cancelled), closes it and moves it over the destination.
    // On cancel or failure the temporary file goes and the destination is
    // untouched, a failure is reported as "Fail to write file %1: %2", and the
    // result is false; on success progress 100 is emitted. When `write`
    // throws, the temporary file goes and the exception goes on.
    template <typename Write>
    bool writeInPlace(const std::atomic<bool>& cancel, Write&& write);

    QString translate(const char* text) const { return QCoreApplication::translate(m_context, text); }

private:
    bool finishInPlace(const std::atomic<bool>& cancel, bool ok, QString failure);
    void abandonInPlace();

    CIoPlugin& m_plugin;
    const char* m_context;
    QString m_path;
    CScene* m_scene = nullptr;
    size_t m_total = 0;
    // Declared before the file, so that the file is closed before the
    // temporary file goes.
    std::unique_ptr<TemporaryFile> m_temporary;
    QFile m_file;
};

template <typename Write>
bool PointExportFile::writeInPlace(const std::atomic<bool>& cancel, Write&& write)
{
    bool ok = true;
    QString failure;
    try {
        OutputBuffer out(m_file);
        write(out);
        if (!cancel && !out.flush()) {
            ok = false;
            failure = out.errorString();
        }
    } catch (...) {
        abandonInPlace();
        throw;
    }
    return finishInPlace(cancel, ok, failure);
}

// A point writer's whole pool task: exceptions end in an error ("Not enough
// memory to export the scene!" or the exception's text), and finished(result)
// is emitted exactly once.
template <typename Run>
bool runPointExport(CIoPlugin& plugin, const char* context, Run&& run)
{
    bool result = false;
    try {
        result = run();
    } catch (const std::bad_alloc&) {
        emit plugin.error(QCoreApplication::translate(context, "Not enough memory to export the scene!"));
    } catch (const std::exception& e) {
        emit plugin.error(QString::fromUtf8(e.what()));
    }
    emit plugin.finished(result);
    return result;
}
