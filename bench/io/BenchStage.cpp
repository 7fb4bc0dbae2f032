/*
 * Runs the core without a window, on an offscreen OpenGL 4.5 context, so that scene loading and
 * saving can be measured. setUp has to succeed before scratch, load or save is used, as it creates
 * the objects they share. Loading and saving go through one loop that turns the scene IO's
 * finished signal into a plain result. The memory functions stand apart and read the process
 * status in bytes.
 */
#include "BenchStage.h"

#include "render/GLHeaders.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSurfaceFormat>
#include <QTemporaryDir>
#include <QThread>

#include <fstream>
#include <iostream>
#include <memory>

#include "core/Core.h"
#include "testing/CoreStreams.h"
#include "io/SceneIO.h"
#include "render/Graphics.h"
#include "testing/TempHome.h"

namespace iobench {

namespace {

std::unique_ptr<qivtest::TempHome> g_home;
std::unique_ptr<QTemporaryDir> g_scratch;
QOpenGLContext* g_context = nullptr;
QOffscreenSurface* g_surface = nullptr;

// Blocks until the operation reports its end. The signal is connected before the start, so one
// sent during the call itself is not missed; if the start is refused, nothing is waited for.
bool run(bool loading, const QString& path)
{
    CSceneIO* hub = core()->sceneIO();
    bool done = false, result = false;
    const auto connection = QObject::connect(hub, &CSceneIO::finished, [&](bool r) {
        done = true;
        result = r;
    });
    const bool started = loading ? hub->loadFile(path) : hub->saveFile(path);
    while (started && !done) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!done)
            QThread::usleep(200);
    }
    QObject::disconnect(connection);
    // The core can release the context through the function given to it in setUp, so it is made
    // current again for the caller.
    g_context->makeCurrent(g_surface);
    return started && result;
}

long long statusField(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The status gives KiB, so 2 kB is returned as 2048; a missing key gives -1.
        if (line.rfind(key, 0) == 0)
            return std::stoll(line.substr(std::string(key).size())) * 1024;
    }
    return -1;
}

} // namespace

// argc is a reference because QApplication keeps one for as long as it lives.
bool setUp(int& argc, char** argv)
{
    qputenv("LIBGL_ALWAYS_SOFTWARE", "1");
    g_home = std::make_unique<qivtest::TempHome>();
    QSurfaceFormat format;
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setVersion(4, 5);
    format.setDepthBufferSize(24);
    // Has to come before the QApplication so that contexts created later pick it up.
    QSurfaceFormat::setDefaultFormat(format);
    new QApplication(argc, argv);

    qivtest::createCoreKeepingStreams([] { CCore::create(); });
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});

    g_context = new QOpenGLContext();
    g_context->setFormat(format);
    g_surface = new QOffscreenSurface();
    if (!g_context->create())
        return false;
    g_surface->setFormat(g_context->format());
    g_surface->create();
    if (!g_context->makeCurrent(g_surface) || !core()->initialize()) {
        std::cerr << "cannot set up the core's GL side\n";
        return false;
    }
    core()->graphics()->setMakeCurrentFunc([] { return g_context->makeCurrent(g_surface); });
    core()->graphics()->setDoneCurrentFunc([] {
        g_context->doneCurrent();
        return true;
    });
    g_scratch = std::make_unique<QTemporaryDir>();
    return true;
}

QString scratch()
{
    return g_scratch->path();
}

bool load(const QString& path)
{
    return run(true, path);
}

bool save(const QString& path)
{
    return run(false, path);
}

void resetPeakMemory()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

long long peakMemory()
{
    return statusField("VmHWM:");
}

long long currentMemory()
{
    return statusField("VmRSS:");
}

} // namespace iobench
