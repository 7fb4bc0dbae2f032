/*
 * Builds, hands out and tears down the viewer's one set of shared services, and moves work between
 * the main thread and the thread pool. create() constructs the object behind core(), which sets up
 * scheduler, scene I/O, log, translations and settings. initialize() then adds graphics, scene and
 * shaders in that order, and cleanup() takes them down in reverse. cleanup() has to run before
 * release(), because the destructor leaves graphics and scene alone. For blocking calls to the
 * main thread, caller and posted task share a WaitState.
 */
#include "core/Core.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>
#include <QTranslator>
#include <QWaitCondition>
#include <QtConcurrent/QtConcurrentRun>

#include <GL/glew.h>

#include <exception>
#include <iostream>
#include <memory>

#include "core/CommonConfig.h"
#include "core/Config.h"
#include "core/Log.h"
#include "io/AssimpExport.h"
#include "io/AssimpImport.h"
#include "io/ObjExport.h"
#include "io/PlyExport.h"
#include "io/SceneIO.h"
#include "io/XyzExport.h"
#include "io/XyzImport.h"
#include "render/Graphics.h"
#include "render/Shaders.h"
#include "scene/Scene.h"

bool CCore::IsOpenClSupported = false;

namespace {

CCore* g_core = nullptr;

QString dataFolder(const QString& leaf, const QString& sub)
{
    // leaf brings its own trailing slash, so "viewer/" with sub "cache" ends in "viewer/cache".
    const QString path = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                         QStringLiteral("/Mardoxa/QIV/") + leaf + sub;
    // mkpath() also creates missing parents. Its result is not checked, so a returned path may
    // still not exist if creation failed.
    if (!QFileInfo::exists(path))
        QDir().mkpath(path);
    return path;
}

} // namespace

// Null before create() and after release().
CCore* core()
{
    return g_core;
}

void CCore::create()
{
    // A repeated call keeps the existing object. The pointer is assigned only after the
    // constructor returns, so core() is still null for anything the constructor calls.
    if (!g_core)
        g_core = new CCore();
}

void CCore::release()
{
    // While the destructor runs, core() still returns the object being destroyed; only afterwards
    // does it become null, and create() may then build a new one.
    delete g_core;
    g_core = nullptr;
}

CCore::CCore()
    : QObject(nullptr)
{
    m_scheduler = new Scheduler(this);
    m_sceneIO = new CSceneIO(this);
    // The log has to exist before loadTranslation(), which writes to it when a module fails to
    // load.
    m_log = new Log(localDataLocation(QString()) + QStringLiteral("/viewer.log"), this);
    m_initialized = false;
    // The language comes from the common settings, so m_config is not needed yet.
    loadTranslation(QLocale(GetCommonConfig()->language()));
    m_config = new CConfig(localDataLocation(QString()) + QStringLiteral("/config.xml"), this);
    m_log->setAsQtMessageHandler();
    m_log->setAsCoutMessageHandler();
    m_log->setAsCerrMessageHandler();
    // Registration order is priority order when two plug-ins accept a path.
    m_sceneIO->registerImportPlugin(new CAssimpImport());
    m_sceneIO->registerImportPlugin(new CXyzImport());
    m_sceneIO->registerExportPlugin(new CObjExport());
    m_sceneIO->registerExportPlugin(new CPlyExport());
    m_sceneIO->registerExportPlugin(new CXyzExport());
    m_sceneIO->registerExportPlugin(new CAssimpExport());
}

// Objects parented to this one, such as the log, are deleted by the QObject base. m_graphics and
// m_scene are plain pointers that only cleanup() frees.
CCore::~CCore() = default;

QString CCore::localDataLocation(const QString& sub)
{
    return dataFolder(QStringLiteral("viewer/"), sub);
}

QString CCore::commonDataLocation(const QString& sub)
{
    return dataFolder(QStringLiteral("common/"), sub);
}

// Removes the matching files directly in path and leaves subfolders alone. The first file that
// cannot be removed ends the run with false, with earlier ones already gone; a folder with nothing
// to remove gives true.
bool CCore::clearDirectory(const QString& path)
{
    QDir dir(path);
    const QStringList files = dir.entryList({QStringLiteral("*.*")}, QDir::Files);
    for (const QString& name : files) {
        if (!dir.remove(name))
            return false;
    }
    return true;
}

void CCore::loadTranslation(const QLocale& locale)
{
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/translations/");
    if (locale.language() == QLocale::English)
        return;
    // Qt asks the most recently installed translator first, so "custom" comes last to let its
    // texts override the other modules.
    for (const char* module : {"qt", "qtbase", "qiv_common", "qiv_viewer", "custom"}) {
        auto* translator = new QTranslator(this);
        if (translator->load(locale, QString::fromLatin1(module), QStringLiteral("_"), folder, QString())) {
            QCoreApplication::installTranslator(translator);
        } else {
            m_log->write(QStringLiteral("Fail to load translator for module: ") + QString::fromLatin1(module));
            delete translator;
        }
    }
}

bool CCore::initializeGlew()
{
    // Must be set before glewInit(), which reads it to decide whether to load entry points the
    // driver does not advertise.
    glewExperimental = GL_TRUE;
    const GLenum code = glewInit();
    // GLEW on a core profile without GLX may report a missing GLX display; the
    // GL entry points are loaded regardless, so only fail when nothing loaded.
    if (code != GLEW_OK && !(code == GLEW_ERROR_NO_GLX_DISPLAY && glGenBuffers)) {
        std::cerr << "initializeGlew" << "Fail to initialize GLEW:" << '\n'
                  << reinterpret_cast<const char*>(glewGetErrorString(code)) << std::endl;
        return false;
    }
    return true;
}

bool CCore::initializeRender()
{
    const bool debug = CConfig::DebugOpenGLContext;
    if (debug)
        qDebug() << "Debug OpenGL context requested";

    m_graphics = new Graphics();
    bool ok = m_graphics->initialize(debug);
    if (ok && debug) {
        // Performance hints and notifications would flood the log.
        m_graphics->debug()->setCallback([](Debug::Source, Debug::Type type, unsigned, Debug::Severity severity, int,
                                            const char* message) {
            if (type == Debug::TypePerformance || severity == Debug::SeverityNotification)
                return;
            qDebug() << (message ? message : "");
        });
    }
    if (ok) {
        m_graphics->info();
        // The version is compared as major * 100 + minor * 10: 3.3 gives 330 and passes, 3.2 gives
        // 320 and fails.
        if (m_graphics->version() < 330) {
            qDebug() << "OpenGL version is less than 3.3";
            ok = false;
        }
    }
    // Both kinds of failure, a failed initialize() and a too old version, end here, so m_graphics
    // is non-null only after success.
    if (!ok) {
        delete m_graphics;
        m_graphics = nullptr;
    }
    return ok;
}

bool CCore::initializeScene()
{
    // Overwrites the field without freeing it, so an earlier scene must have gone through
    // cleanup() first.
    m_scene = new CScene();
    return m_scene->init();
}

bool CCore::initialize()
{
    // What an earlier failed attempt left (a scene) goes first.
    if (m_graphics || m_scene)
        cleanup();
    if (!initializeGlew())
        return false;
    if (!initializeRender())
        return false;
    // A failed scene stays in its field until cleanup().
    if (!initializeScene())
        return false;
    // A program that fails to build stays null; the passes that need it draw nothing.
    Shaders::init();
    m_initialized = true;
    return true;
}

void CCore::cleanup()
{
    // Works from any partly initialized state: what was never created is null and skipped.
    // Graphics goes last, after the shaders and the scene.
    Shaders::clear();
    if (m_scene) {
        m_scene->destroy();
        delete m_scene;
        m_scene = nullptr;
    }
    // The context would otherwise keep calling back into the freed Debug object.
    if (m_graphics && m_graphics->debug() && m_graphics->debug()->IsEnabled())
        m_graphics->debug()->Disable();
    delete m_graphics;
    m_graphics = nullptr;
    m_initialized = false;
}

bool CCore::isMainThread() const
{
    // "Main" means the thread this QObject lives in, which is the one that called create() unless
    // the object is moved.
    return QThread::currentThread() == thread();
}

void CCore::ExecuteInMainThread(Task task)
{
    // A task run at once here can overtake tasks that other threads posted earlier and that are
    // still queued.
    if (isMainThread())
        task();
    else
        m_scheduler->schedule(std::move(task));
}

namespace {

// What a waiting caller and its posted task share. The caller waits for
// `done`, which the task sets after running, after throwing, or (through the
// Abandon guard) when the task is destroyed without ever running.
struct WaitState
{
    QMutex mutex;
    QWaitCondition condition;
    bool done = false;
    bool ran = false;
    std::exception_ptr error;

    // The first call wins. After a normal run the task reports true, and the later call from
    // ~Abandon finds done set and changes nothing. If the task is dropped unrun, ~Abandon makes
    // the first call, so ran stays false and the caller still wakes.
    void finish(bool didRun, std::exception_ptr e)
    {
        QMutexLocker lock(&mutex);
        if (done)
            return;
        done = true;
        ran = didRun;
        error = std::move(e);
        condition.wakeAll();
    }
};

struct Abandon
{
    explicit Abandon(std::shared_ptr<WaitState> s) : state(std::move(s)) {}
    Abandon(const Abandon&) = delete;
    Abandon& operator=(const Abandon&) = delete;
    ~Abandon() { state->finish(false, nullptr); }

    std::shared_ptr<WaitState> state;
};

} // namespace

bool CCore::ExecuteInMainThreadAndWait(Task task)
{
    // Waiting here on the main thread would block the very thread that has to run the task, so it
    // runs directly and an exception simply passes through.
    if (isMainThread()) {
        task();
        return true;
    }
    auto state = std::make_shared<WaitState>();
    // Held by shared pointer so that copies of the closure share one guard, which fires only when
    // the last copy is gone.
    auto guard = std::make_shared<Abandon>(state);
    m_scheduler->schedule([task = std::move(task), guard]() {
        try {
            task();
            guard->state->finish(true, nullptr);
        } catch (...) {
            guard->state->finish(true, std::current_exception());
        }
    });
    // If this reference stayed, a task destroyed unrun would not trigger ~Abandon, and the wait
    // below would never end.
    guard.reset(); // only the posted task keeps the guard now

    {
        QMutexLocker lock(&state->mutex);
        // The loop covers both spurious wake-ups and a task that finished before the wait began.
        while (!state->done)
            state->condition.wait(&state->mutex);
    }
    if (state->error)
        std::rethrow_exception(state->error);
    return state->ran;
}

void CCore::ExecuteInWorkerThread(Task task)
{
    (void)QtConcurrent::run(QThreadPool::globalInstance(), std::move(task));
}

void CCore::ExecuteInWorkerThreadAndWait(Task task)
{
    // Blocks the calling thread. From the main thread, do not pass a task that itself waits for
    // main-thread work, since that work cannot run meanwhile.
    QtConcurrent::run(QThreadPool::globalInstance(), std::move(task)).waitForFinished();
}
