#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QObject>
#include <QTimer>

#include "core/Core.h"
#include "core/Startup.h"
#include "core/GraphicCard.h"
#include "core/MacosStandIn.h"
#include "io/SceneIO.h"
#include "ui/MainWindow.h"
#include "ui/Resources.h"

int qivViewerMain(int argc, char** argv)
{
    initProxyCL();
    macos::removeMacosSpecificMenuItems();
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    GraphicCard::SetGLVersion(3, 3);

    QApplication app(argc, argv);
    qivInitResources();
    QCoreApplication::setApplicationName(QStringLiteral("QIV Viewer"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("QIV Viewer"));
    QCoreApplication::setOrganizationName(QStringLiteral("Mardoxa"));

    CCore::create();
    crash_handler::Init(QDir::toNativeSeparators(CCore::localDataLocation(QStringLiteral("CrashDumps/")))
                            .toLocal8Bit()
                            .constData());
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/UI/icons/application.png")));

    QFile style(QStringLiteral(":/style/morvane.qss"));
    if (style.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = style.readAll();
        app.setStyleSheet(QString::fromUtf8(bytes.constData(), int(qstrnlen(bytes.constData(), uint(bytes.size())))));
    }

    if (!GraphicCard::CheckGL(3, 3)) {
        QMessageBox::critical(nullptr, QObject::tr("Critical error"),
                              QObject::tr("Error: The PC does not have a recommended graphics card. [Err. 0xD000:09]"),
                              QMessageBox::Ok, QMessageBox::NoButton);
        return 1;
    }

    CCore::IsOpenClSupported = GraphicCard::CheckCL();

    MainWindow window(nullptr);
    window.showMaximized();

    // A file named on the command line opens once the event loop runs.
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() == 2 && QFileInfo::exists(arguments.at(1))) {
        const QString path = arguments.at(1);
        QTimer::singleShot(100, Qt::PreciseTimer, [path] { core()->sceneIO()->loadFile(path); });
    }

    return app.exec();
}
