/*
 * Probes at start-up what OpenGL and OpenCL support the machine offers, reporting to std::cout,
 * and keeps a process-wide flag that initProxyCL() sets and check_OpenCL_library() reads.
 */
#include "core/GraphicCard.h"

#include <QOpenGLContext>
#include <QSurfaceFormat>

#include <atomic>
#include <iostream>

#include "core/gpu_helper_base.h"

namespace {
std::atomic<bool> g_openClLibrary{false};
}

void initProxyCL()
{
    g_openClLibrary = true;
}

bool check_OpenCL_library()
{
    return g_openClLibrary;
}

namespace GraphicCard {

void SetGLVersion(int major, int minor)
{
    // Starts from the current default, so its other settings, such as buffer sizes, are kept.
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setVersion(major, minor);
    QSurfaceFormat::setDefaultFormat(format);
}

bool CheckGL(int major, int minor)
{
    QSurfaceFormat format;
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setVersion(major, minor);
    QOpenGLContext context;
    context.setFormat(format);
    if (!context.create()) {
        std::cout << ":: CheckGL - nothing to report" << std::endl;
        return false;
    }
    // Creation may succeed with a different version than requested, so the context's actual format
    // is what counts.
    const QSurfaceFormat got = context.format();
    std::cout << ":: CheckGL returned " << got.majorVersion() << " " << got.minorVersion() << std::endl;
    // For a request of 3.3 the limit is 33: a 4.1 context gives 41 and passes, a 3.2 context gives
    // 32 and fails.
    return got.majorVersion() * 10 + got.minorVersion() >= major * 10 + minor;
}

bool CheckCL()
{
    // Benchmarks every usable device and stores the fastest in the common settings.
    const gpu_helper_base chooser(true);
    if (chooser.has_gpu())
        return true;
    std::cout << "No valid gpu..." << std::endl;
    return false;
}

} // namespace GraphicCard

namespace crash_handler {

bool Init(const char* /*dumpFolder*/)
{
    std::cout << " crash handler is disabled" << std::endl;
    return true;
}

bool Release()
{
    return true;
}

} // namespace crash_handler
