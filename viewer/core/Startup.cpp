#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QIcon>
#include <QMessageBox>
#include <QObject>
#include <QOpenGLWidget>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <functional>
#include <utility>

#include "core/Core.h"
#include "core/Startup.h"
#include "core/GraphicCard.h"
#include "core/MacosStandIn.h"
#include "core/StartupTiming.h"
#include "io/SceneIO.h"
#include "scene/Scene.h"
#include "ui/MainWindow.h"
#include "ui/Resources.h"

namespace {

// The OpenCL device check (and its benchmark) once the window shows what the
// start-up waits for, on a worker thread so the window stays responsive; its
// result lands in CCore::IsOpenClSupported on the main thread.
class DeviceCheck
{
public:
    void start()
    {
        if (m_started)
            return;
        m_started = true;
        QObject::connect(&m_watcher, &QFutureWatcher<bool>::finished, &m_watcher, [this] { store(); });
        m_future = QtConcurrent::run(&GraphicCard::CheckCL);
        m_watcher.setFuture(m_future);
    }

    // Runs the check if nothing started it, and waits for it: every start
    // chooses its device, even one that quits at once.
    void finish()
    {
        start();
        m_future.waitForFinished();
        store();
    }

private:
    void store()
    {
        if (m_stored)
            return;
        m_stored = true;
        CCore::IsOpenClSupported = m_future.result();
        StartupTiming::mark(QStringLiteral("OpenCL check"));
    }

    bool m_started = false;
    bool m_stored = false;
    QFuture<bool> m_future;
    QFutureWatcher<bool> m_watcher;
};

// Logs the first frame the 3D area shows and the first one drawn with a model
// in the scene. `ready` runs once, at the first frame with the model while a
// command-line file is on its way (or when its load fails), else at the first
// frame.
class FirstFrames : public QObject
{
public:
    FirstFrames(QOpenGLWidget* area, std::function<void()> ready)
        : QObject(area)
        , m_ready(std::move(ready))
    {
        connect(area, &QOpenGLWidget::frameSwapped, this, &FirstFrames::onFrame);
    }

    void expectModel() { m_modelExpected = true; }

    // A loaded model shows in a coming frame; a failed load shows none.
    void loadEnded(bool loaded)
    {
        if (loaded)
            return;
        m_modelExpected = false;
        if (m_firstShown)
            callReady();
    }

private:
    void onFrame()
    {
        if (!m_firstShown) {
            m_firstShown = true;
            StartupTiming::mark(QStringLiteral("first frame"));
        }
        CScene* scene = core() ? core()->scene() : nullptr;
        if (!m_modelShown && scene && !scene->models().empty()) {
            m_modelShown = true;
            StartupTiming::mark(QStringLiteral("first frame with the model"));
            m_modelExpected = false;
        }
        if (!m_modelExpected)
            callReady();
        if (m_modelShown && m_readyCalled)
            disconnect(parent(), nullptr, this, nullptr);
    }

    void callReady()
    {
        if (m_readyCalled)
            return;
        m_readyCalled = true;
        m_ready();
    }

    std::function<void()> m_ready;
    bool m_modelExpected = false;
    bool m_firstShown = false;
    bool m_modelShown = false;
    bool m_readyCalled = false;
};

} // namespace

int qivViewerMain(int argc, char** argv)
{
    StartupTiming::begin();
    initProxyCL();
    macos::removeMacosSpecificMenuItems();
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    GraphicCard::SetGLVersion(3, 3);
    StartupTiming::mark(QStringLiteral("platform prepared"));

    QApplication app(argc, argv);
    QElapsedTimer sinceStart; // the command-line file's delay counts from here
    sinceStart.start();
    qivInitResources();
    StartupTiming::mark(QStringLiteral("application object"));
    QCoreApplication::setApplicationName(QStringLiteral("QIV Viewer"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("QIV Viewer"));
    QCoreApplication::setOrganizationName(QStringLiteral("Mardoxa"));

    CCore::create();
    StartupTiming::mark(QStringLiteral("core"));
    StartupTiming::flush();
    crash_handler::Init(QDir::toNativeSeparators(CCore::localDataLocation(QStringLiteral("CrashDumps/")))
                            .toLocal8Bit()
                            .constData());
    StartupTiming::mark(QStringLiteral("crash handler"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/UI/icons/application.png")));

    QFile style(QStringLiteral(":/style/morvane.qss"));
    if (style.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = style.readAll();
        app.setStyleSheet(QString::fromUtf8(bytes.constData(), int(qstrnlen(bytes.constData(), uint(bytes.size())))));
    }
    StartupTiming::mark(QStringLiteral("icon and style sheet"));

    if (!GraphicCard::CheckGL(3, 3)) {
        QMessageBox::critical(nullptr, QObject::tr("Critical error"),
                              QObject::tr("Error: The PC does not have a recommended graphics card. [Err. 0xD000:09]"),
                              QMessageBox::Ok, QMessageBox::NoButton);
        return 1;
    }
    StartupTiming::mark(QStringLiteral("OpenGL check"));

    // The OpenCL device check follows the first frame (see DeviceCheck).
    DeviceCheck deviceCheck;

    MainWindow window(nullptr);
    StartupTiming::mark(QStringLiteral("main window created"));
    auto* area = window.findChild<QOpenGLWidget*>();
    FirstFrames* frames = area ? new FirstFrames(area, [&deviceCheck] { deviceCheck.start(); }) : nullptr;
    window.showMaximized();
    StartupTiming::mark(QStringLiteral("main window shown"));
    // Should no frame come (a window that is never exposed), the check runs anyway.
    QTimer::singleShot(5000, &window, [&deviceCheck] { deviceCheck.start(); });

    // A file named on the command line opens once the event loop runs.
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() == 2 && QFileInfo::exists(arguments.at(1))) {
        const QString path = arguments.at(1);
        if (frames)
            frames->expectModel();
        QPointer<FirstFrames> watch(frames);
        // 100 ms after start, so the file is read while the first frame is
        // made; it still opens from the event loop, after the window shows.
        const int delay = int(std::max<qint64>(0, 100 - sinceStart.elapsed()));
        QTimer::singleShot(delay, Qt::PreciseTimer, [path, watch] {
            StartupTiming::mark(QStringLiteral("file open"));
            CSceneIO* io = core()->sceneIO();
            auto* once = new QObject(io);
            QObject::connect(io, &CSceneIO::finished, once, [once, watch](bool loaded) {
                StartupTiming::mark(QStringLiteral("file loaded"));
                if (watch)
                    watch->loadEnded(loaded);
                once->deleteLater();
            });
            if (!io->loadFile(path)) {
                delete once;
                if (watch)
                    watch->loadEnded(false);
            }
        });
    }

    const int code = app.exec();
    deviceCheck.finish();
    return code;
}
