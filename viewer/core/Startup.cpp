#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QObject>
#include <QOpenGLWidget>
#include <QTimer>

#include <memory>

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

// Logs the first frame the 3D area shows, and the first one drawn with a model
// in the scene, then stops listening.
void watchFirstFrames(QOpenGLWidget* area)
{
    if (!area)
        return;
    auto* seen = new QObject(area);
    auto firstShown = std::make_shared<bool>(false);
    QObject::connect(area, &QOpenGLWidget::frameSwapped, seen, [seen, firstShown] {
        if (!*firstShown) {
            *firstShown = true;
            StartupTiming::mark(QStringLiteral("first frame"));
        }
        CScene* scene = core() ? core()->scene() : nullptr;
        if (scene && !scene->models().empty()) {
            StartupTiming::mark(QStringLiteral("first frame with the model"));
            seen->deleteLater();
        }
    });
}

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

    CCore::IsOpenClSupported = GraphicCard::CheckCL();
    StartupTiming::mark(QStringLiteral("OpenCL check"));

    MainWindow window(nullptr);
    StartupTiming::mark(QStringLiteral("main window created"));
    watchFirstFrames(window.findChild<QOpenGLWidget*>());
    window.showMaximized();
    StartupTiming::mark(QStringLiteral("main window shown"));

    // A file named on the command line opens once the event loop runs.
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() == 2 && QFileInfo::exists(arguments.at(1))) {
        const QString path = arguments.at(1);
        QTimer::singleShot(100, Qt::PreciseTimer, [path] {
            StartupTiming::mark(QStringLiteral("file open"));
            CSceneIO* io = core()->sceneIO();
            auto* once = new QObject(io);
            QObject::connect(io, &CSceneIO::finished, once, [once] {
                StartupTiming::mark(QStringLiteral("file loaded"));
                once->deleteLater();
            });
            if (!io->loadFile(path))
                delete once;
        });
    }

    return app.exec();
}
