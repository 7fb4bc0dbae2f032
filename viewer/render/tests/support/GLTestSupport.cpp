/*
 * Brings a test process to the point where GL calls work, and supplies the helpers that tests use
 * to inspect the results. Set-up runs in a fixed order, with a temporary home, the QApplication,
 * the core and then the optional off-screen context, because the later steps rely on the earlier
 * ones. The objects are kept in one process-wide State, which makeCurrent and the accessors read
 * afterwards. The remaining helpers drain GL errors, collect Qt messages under a mutex, and turn
 * frame buffer contents into images that can be compared.
 */
#include "GLTestSupport.h"

#include "render/GLHeaders.h"

#include <QApplication>
#include <QSurfaceFormat>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

#include "core/Core.h"
#include "testing/CoreStreams.h"
#include "render/Graphics.h"
#include "testing/TempHome.h"

namespace qivgl {

namespace {

// Filled by setUpProcess. The context and surface stay null when no off-screen context is
// requested, and ready turns true only after the requested steps have succeeded.
struct State
{
    std::unique_ptr<qivtest::TempHome> home;
    QApplication* app = nullptr;
    QOffscreenSurface* surface = nullptr;
    QOpenGLContext* context = nullptr;
    bool ready = false;
};

State& state()
{
    static State s;
    return s;
}

// QApplication keeps a reference to argc and uses argv for its whole life, so these must be
// globals and not locals of setUpProcess.
int g_argc = 1;
char g_arg0[] = "qiv_gl_test";
char* g_argv[] = {g_arg0, nullptr};

// Guards the message list and the capture count, since Qt may call a message handler from any
// thread.
std::mutex g_messageMutex;
std::vector<std::string> g_messages;
int g_messageCaptures = 0;

void captureHandler(QtMsgType, const QMessageLogContext&, const QString& message)
{
    std::lock_guard<std::mutex> lock(g_messageMutex);
    g_messages.push_back(message.toStdString());
}

class Environment : public ::testing::Environment
{
public:
    explicit Environment(const Options& options)
        : m_options(options)
    {
    }
    // gtest runs no tests after a fatal failure here, so a missing display or context is reported
    // once and not by each test.
    void SetUp() override { ASSERT_TRUE(setUpProcess(m_options)) << "GL test set-up failed"; }

private:
    Options m_options;
};

// The callbacks belong to the Graphics object that the core holds after initialize, so they are
// installed after it and again on each reinitialisation.
bool initializeCore()
{
    if (!core()->initialize())
        return false;
    core()->graphics()->setMakeCurrentFunc([] { return makeCurrent(); });
    core()->graphics()->setDoneCurrentFunc([] {
        state().context->doneCurrent();
        return true;
    });
    return true;
}

// An X server without -noreset restarts whenever its last client leaves and
// refuses connections meanwhile; with test processes coming and going that
// window is hit now and then. Wait until a connection succeeds and hold it
// until the application has its own.
xcb_connection_t* holdDisplay()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return nullptr;
    // The deadline is tested after an attempt, so at least one connection is tried. With 20 ms
    // pauses that means up to about 500 tries in ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        if (!xcb_connection_has_error(c))
            return c;
        // xcb_connect returns an object even on failure, and it has to be released before the next
        // try.
        xcb_disconnect(c);
        if (std::chrono::steady_clock::now() > deadline)
            return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace

bool reinitializeCore()
{
    // Cleanup releases GL objects, which needs their context to be current.
    if (!makeCurrent())
        return false;
    core()->cleanup();
    return initializeCore();
}

void registerEnvironment(const Options& options)
{
    ::testing::AddGlobalTestEnvironment(new Environment(options));
}

bool setUpProcess(const Options& options)
{
    State& s = state();
    // A repeated call returns at once and keeps the set-up of the first one, even if its options
    // differ.
    if (s.ready)
        return true;
    // Mesa reads this variable when the driver loads, so it must be set before a context exists. A
    // value already in the environment wins.
    if (qEnvironmentVariableIsEmpty("LIBGL_ALWAYS_SOFTWARE"))
        qputenv("LIBGL_ALWAYS_SOFTWARE", "1");
    s.home = std::make_unique<qivtest::TempHome>();

    QSurfaceFormat format;
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setVersion(options.major, options.minor);
    format.setDepthBufferSize(24);
    format.setStencilBufferSize(8);
    // Contexts created elsewhere without a format of their own, such as a widget's, then ask for
    // the same version and profile.
    QSurfaceFormat::setDefaultFormat(format);
    xcb_connection_t* held = holdDisplay();
    s.app = new QApplication(g_argc, g_argv);
    if (held)
        xcb_disconnect(held);

    // The core's log takes over the standard streams and Qt's messages; hand
    // them back so the test process reports normally.
    qivtest::createCoreKeepingStreams([] { CCore::create(); });

    if (options.offscreenContext) {
        s.context = new QOpenGLContext();
        s.context->setFormat(format);
        if (!s.context->create()) {
            std::cerr << "cannot create an OpenGL " << options.major << "." << options.minor << " core context\n";
            return false;
        }
        s.surface = new QOffscreenSurface();
        // The surface takes the format the context really got, which may differ from the one
        // requested, as the two must be compatible for makeCurrent.
        s.surface->setFormat(s.context->format());
        s.surface->create();
        if (!s.context->makeCurrent(s.surface)) {
            std::cerr << "cannot make the OpenGL context current\n";
            return false;
        }
        if (options.initializeCore && !initializeCore()) {
            std::cerr << "CCore::initialize failed\n";
            return false;
        }
    }
    s.ready = true;
    return true;
}

QOpenGLContext* context()
{
    return state().context;
}

QOffscreenSurface* surface()
{
    return state().surface;
}

bool makeCurrent()
{
    State& s = state();
    return s.context && s.context->makeCurrent(s.surface);
}

int contextVersion()
{
    GLint major = 0, minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    // For example, a 4.5 context gives 4 * 10 + 5 = 45.
    return major * 10 + minor;
}

GLenum takeGlError()
{
    GLenum first = GL_NO_ERROR;
    // The bound ends the loop even if glGetError keeps reporting an error and never reaches
    // GL_NO_ERROR.
    for (int i = 0; i < 64; ++i) {
        const GLenum e = glGetError();
        if (e == GL_NO_ERROR)
            break;
        if (first == GL_NO_ERROR)
            first = e;
    }
    return first;
}

MessageCapture::MessageCapture()
{
    std::lock_guard<std::mutex> lock(g_messageMutex);
    // Captures may nest. Only the outermost one clears the list and installs the handler, so an
    // inner capture also sees messages collected before it began.
    if (g_messageCaptures++ == 0) {
        g_messages.clear();
        qInstallMessageHandler(captureHandler);
    }
}

MessageCapture::~MessageCapture()
{
    std::lock_guard<std::mutex> lock(g_messageMutex);
    // The last capture to end puts back Qt's default handler, not one that was installed before
    // the capture.
    if (--g_messageCaptures == 0)
        qInstallMessageHandler(nullptr);
}

const std::vector<std::string>& MessageCapture::messages() const
{
    return g_messages;
}

bool MessageCapture::contains(const std::string& part) const
{
    std::lock_guard<std::mutex> lock(g_messageMutex);
    return std::any_of(g_messages.begin(), g_messages.end(),
                       [&](const std::string& m) { return m.find(part) != std::string::npos; });
}

QImage readPixels(int x, int y, int width, int height)
{
    // This format stores the bytes as R, G, B, A on any platform, which matches GL_RGBA with
    // GL_UNSIGNED_BYTE, so GL can write straight into the image.
    QImage image(width, height, QImage::Format_RGBA8888);
    // RGBA rows are always 4-byte aligned; go through the wrapper's cache so
    // it stays true to the context.
    if (core() && core()->graphics())
        core()->graphics()->setPackParameters(PixelStoreParameters(), false);
    glReadPixels(x, y, width, height, GL_RGBA, GL_UNSIGNED_BYTE, image.bits());
    return image.mirrored(false, true);
}

double differingFraction(const QImage& a, const QImage& b, int tolerance)
{
    // Images of different size have no matching pixels and count as wholly different.
    if (a.size() != b.size())
        return 1.0;
    const QImage ca = a.convertToFormat(QImage::Format_RGBA8888);
    const QImage cb = b.convertToFormat(QImage::Format_RGBA8888);
    long differing = 0;
    for (int y = 0; y < ca.height(); ++y) {
        const uchar* ra = ca.constScanLine(y);
        const uchar* rb = cb.constScanLine(y);
        for (int x = 0; x < ca.width(); ++x) {
            int worst = 0;
            for (int c = 0; c < 4; ++c)
                worst = std::max(worst, std::abs(int(ra[4 * x + c]) - int(rb[4 * x + c])));
            // A pixel counts once, by its worst channel: with a tolerance of 8, differences of 3
            // in red and 10 in blue add one, while exactly 8 adds none.
            if (worst > tolerance)
                ++differing;
        }
    }
    // The floor of 1 avoids dividing by zero, so two empty images give 0.
    return double(differing) / double(std::max(1, ca.width() * ca.height()));
}

} // namespace qivgl
