// Platform helpers on Linux: the open-file dialog, the dialog-style fix, the
// colour-dialog placement, application icons, the volume test, and the power
// handler against stand-in desktop services on a private D-Bus daemon.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QColorDialog>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>

#include <cstdlib>
#include <iostream>
#include <vector>

#include "core/MacSysPowerHandler.h"
#include "core/MacosStandIn.h"
#include "core/OpenFileDialog.h"
#include "testing/ModalAnswerer.h"
#include "testing/Scenario.h"
#include "testing/TempHome.h"

namespace {

// Creates the application on first use, as gtest gives these tests no common start. The platform
// is set before construction because Qt picks its plugin there; offscreen lets the dialogs open
// without a display.
QApplication* app()
{
    if (!qApp) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "core_platform_tests";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv); // lives for the whole run
    }
    return qobject_cast<QApplication*>(qApp);
}

// Keeps events flowing for the given time, so window changes take effect and child processes are
// given time to act.
void spin(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

} // namespace

TEST(OpenFileDialog, JoinsFiltersAndAlwaysClearsTheFlag)
{
    app();
    qivtest::TempHome home;
    const QString file = QString::fromStdString(home.path() + "/model.obj");
    // The file has to exist, since a dialog for opening files does not accept a name that is not
    // there.
    ASSERT_TRUE(qivtest::writeFile(file.toStdString(), "v 0 0 0\n"));

    for (bool choose : {true, false}) {
        qivtest::ModalAnswerer answerer;
        QStringList seenFilters;
        // Must be installed before the call below, which returns only when the dialog has been
        // closed; the handler acts from inside that call. It returns false for widgets other than
        // a file dialog, leaving them unanswered.
        answerer.setHandler([&](QWidget* w) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            if (!dialog)
                return false;
            // Read while the dialog is open, as the test has no access to it once the call has
            // returned.
            seenFilters = dialog->nameFilters();
            if (choose) {
                // Typed as a user would: once the dialog runs, its name field has
                // the focus and selectFile() no longer writes into it.
                auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                if (!name)
                    return false;
                name->setText(file);
                // Called by name through the meta-object, because accept() is protected in
                // QFileDialog.
                QMetaObject::invokeMethod(dialog, "accept");
            } else {
                dialog->reject();
            }
            return true;
        });
        // Starts as true in both rounds, so the check below proves that it is cleared after a
        // cancelled dialog as well as after a choice.
        bool flag = true;
        const QString got = OpenFileDialog::getOpenFileName(nullptr, QStringLiteral("Open file"),
                                                            QString::fromStdString(home.path()),
                                                            {QStringLiteral("Meshes (*.obj *.ply)"),
                                                             QStringLiteral("Points (*.xyz)")},
                                                            flag);
        EXPECT_FALSE(flag);
        // Two separate entries show that the joined filter text was split again at the right
        // place, with neither filter lost or merged.
        EXPECT_EQ(seenFilters, (QStringList{QStringLiteral("Meshes (*.obj *.ply)"), QStringLiteral("Points (*.xyz)")}));
        EXPECT_EQ(got, choose ? file : QString());
    }
}

TEST(MacosStandIn, FixModalDialogCloseSetsTitleCloseAndResizability)
{
    app();
    for (bool resizable : {false, true}) {
        QDialog dialog;
        dialog.resize(320, 200);
        // Begins without a frame, title or close button, so the flags found afterwards must come
        // from the call under test.
        dialog.setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
        dialog.show();
        macos::fixModalDialogClose(&dialog, resizable);
        const Qt::WindowFlags f = dialog.windowFlags();
        EXPECT_TRUE(f & Qt::WindowTitleHint);
        EXPECT_TRUE(f & Qt::WindowCloseButtonHint);
        EXPECT_FALSE(f & Qt::FramelessWindowHint);
        // Changing the window flags of a visible widget hides it in Qt, so the helper has to show
        // the dialog again.
        EXPECT_TRUE(dialog.isVisible()); // still shown after the flag change
        if (resizable) {
            EXPECT_NE(dialog.minimumSize(), dialog.maximumSize());
            EXPECT_TRUE(f & Qt::WindowMaximizeButtonHint);
        } else {
            // Equal minimum and maximum sizes are what make the window fixed, and it must be
            // frozen at the size it had, not at its size hint.
            EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
            EXPECT_EQ(dialog.size(), QSize(320, 200));
        }
    }
    macos::fixModalDialogClose(nullptr, true); // harmless
}

TEST(MacosStandIn, ColourDialogIsCentredOnThePrimaryScreen)
{
    app();
    macos::adjustColorPickerPosition(); // none shown: nothing happens
    QColorDialog dialog;
    // Keeps the dialog a Qt window of its own, whose position can be set and read here.
    dialog.setOption(QColorDialog::DontUseNativeDialog);
    // Placed in the corner first, so that a centred position can only result from the call.
    dialog.move(0, 0);
    dialog.show();
    spin(50);
    macos::adjustColorPickerPosition();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect frame = dialog.frameGeometry();
    // Centres are whole pixels, and halving odd and even sizes rounds differently, so a difference
    // of one is accepted.
    EXPECT_LE(std::abs(frame.center().x() - screen.center().x()), 1);
    EXPECT_LE(std::abs(frame.center().y() - screen.center().y()), 1);
}

TEST(MacosStandIn, AppIcon)
{
    qivtest::TempHome home;
    const std::string bundle = home.path() + "/Viewer.app";
    ASSERT_TRUE(qivtest::writeFile(bundle + "/Contents/Info.plist",
                                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                   "<key>CFBundleName</key><string>Viewer</string>"
                                   "<key>CFBundleIconFile</key><string>viewer</string></dict></plist>\n"));
    // No icon file is created in this bundle, so the path is put together from the property list
    // alone, with no extension added and no check that it exists.
    EXPECT_EQ(macos::getAppIcon(bundle), bundle + "/Contents/Resources/viewer"); // used as written
    const std::string plain = home.path() + "/Plain.app";
    ASSERT_TRUE(qivtest::writeFile(plain + "/Contents/Info.plist",
                                   "<plist><dict><key>CFBundleName</key><string>Plain</string></dict></plist>"));
    EXPECT_EQ(macos::getAppIcon(plain), "");
    EXPECT_EQ(macos::getAppIcon(home.path() + "/NoInfo.app"), "");
    EXPECT_EQ(macos::getAppIcon(""), "");
    EXPECT_EQ(macos::getAppIcon("meshlab"), ""); // a bare name has no icon

    const std::string icon = home.path() + "/icons/m.png";
    ASSERT_TRUE(qivtest::writeFile(icon, "png"));
    const std::string desktop = home.path() + "/meshlab.desktop";
    // Icon sits between other keys, so its value has to end at the line break and must not pick up
    // Exec.
    ASSERT_TRUE(qivtest::writeFile(desktop, "[Desktop Entry]\nName=MeshLab\nCategories=Graphics;3DGraphics;\nIcon=" +
                                                icon + "\nExec=meshlab %U\n"));
    EXPECT_EQ(macos::getAppIcon(desktop), icon);
    const std::string themed = home.path() + "/themed.desktop";
    ASSERT_TRUE(qivtest::writeFile(themed, "[Desktop Entry]\nIcon=meshlab\n"));
    EXPECT_EQ(macos::getAppIcon(themed), ""); // a theme name is no file
}

TEST(MacosStandIn, NetworkPath)
{
    // The test counts on the root folder not being a network mount. An empty path also has to give
    // false.
    EXPECT_FALSE(macos::isNetworkPath("/"));
    EXPECT_FALSE(macos::isNetworkPath("/proc/self"));
    EXPECT_FALSE(macos::isNetworkPath(""));
}

// --- Power handler ---

namespace {

// Child: builds the handler, asks the fake logind to announce sleep and wake,
// and reports what arrived. Runs against whatever buses the environment names.
int powerChild(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Declared before the handler, whose callback writes into it, so it outlives the handler.
    std::vector<int> reports;
    auto handler = std::make_unique<CMacSysPowerHandler>([&](EPowerStatus s) { reports.push_back(int(s)); });
    // Results are marked with @ to set them apart from the lines the handler itself prints; the
    // parent searches the output for both kinds.
    std::cout << "@prevents=" << handler->preventsIdleSleep() << "\n@notifications="
              << handler->receivesPowerNotifications() << std::endl;
    if (handler->receivesPowerNotifications()) {
        // True announces the coming sleep and false the wake after it, so the reports should read
        // 0 and then 1.
        for (bool start : {true, false}) {
            QDBusMessage call = QDBusMessage::createMethodCall(
                QStringLiteral("org.qivtest.Control"), QStringLiteral("/control"), QStringLiteral("org.qivtest.Control"),
                QStringLiteral("Sleep"));
            call << start;
            QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
        }
        QElapsedTimer t;
        t.start();
        // The handler's reports arrive through the event loop. If fewer than two come within 10
        // seconds, the shorter list is printed and the parent's comparison fails.
        while (reports.size() < 2 && t.elapsed() < 10000)
            app.processEvents(QEventLoop::AllEvents, 10);
    }
    std::cout << "@reports=";
    for (int r : reports)
        std::cout << r << ",";
    std::cout << std::endl;
    // Destroyed by hand while the application still exists, so the marker below appears only once
    // the destructor has returned.
    handler.reset();
    std::cout << "@destroyed" << std::endl;
    return 0;
}

class PowerBus : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // The services stop before the daemon they are connected to. A process that never started
        // is skipped, so this also works after startBus has failed halfway.
        for (QProcess* p : {&m_fake, &m_daemon}) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(5000))
                    p->kill();
                p->waitForFinished(2000);
            }
        }
    }

    // Starts a private bus and the stand-in services; false when that cannot be done here.
    bool startBus(const char* mode)
    {
        app();
        m_address = "unix:path=" + m_dir.path().toStdString() + "/bus";
        // With --nofork the daemon stays the direct child of m_daemon, so its state can be watched
        // and TearDown can end it.
        m_daemon.start(QStringLiteral("/usr/bin/dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                        QStringLiteral("--address=") + QString::fromStdString(m_address)});
        if (!m_daemon.waitForStarted(5000))
            return false;
        QElapsedTimer t;
        t.start();
        // A started process is not yet a listening one, so the socket file is awaited.
        // waitForFinished serves as a short pause that ends early if the daemon exits.
        while (!QFile::exists(m_dir.path() + QStringLiteral("/bus")) && t.elapsed() < 5000)
            m_daemon.waitForFinished(20);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromStdString(m_address));
        m_fake.setProcessEnvironment(env);
        m_fake.setProcessChannelMode(QProcess::ForwardedChannels);
        m_fake.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(QIV_FAKE_POWER_BUS), log(), QString::fromLatin1(mode)});
        if (!m_fake.waitForStarted(5000))
            return false;
        // The timer is still the one started for the daemon, so the 15 seconds cover both waits.
        while (!readLog().contains(QStringLiteral("ready")) && t.elapsed() < 15000)
            m_fake.waitForFinished(20);
        return readLog().contains(QStringLiteral("ready"));
    }

    qivtest::EnvList busEnv() const
    {
        return {{"DBUS_SESSION_BUS_ADDRESS", m_address}, {"DBUS_SYSTEM_BUS_ADDRESS", m_address}};
    }

    QString log() const { return m_dir.path() + QStringLiteral("/calls.log"); }
    // Opens the file anew on each call, so polling sees what was added since. A log that does not
    // exist yet reads as empty.
    QString readLog() const
    {
        QFile f(log());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    // Declared before the processes and therefore destroyed after them, so the folder outlasts
    // whatever uses its socket and log.
    QTemporaryDir m_dir;
    std::string m_address;
    QProcess m_daemon;
    QProcess m_fake;
};

} // namespace

// Runs as a separate process because Qt keeps one shared connection per bus and process; each test
// can thus supply its own bus addresses from the start.
QIV_SCENARIO(power_handler)
{
    return powerChild(argc, argv);
}

TEST_F(PowerBus, ScreenSaverInhibitAndSleepWakeReports)
{
    ASSERT_TRUE(startBus("screensaver"));
    const auto r = qivtest::runScenario("power_handler", busEnv());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("@prevents=1\n@notifications=1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("kIOMessageSystemWillSleep\nkIOMessageSystemWillPowerOn\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("@reports=0,1,\n@destroyed\n"), std::string::npos) << r.out;
    const QString calls = readLog();
    EXPECT_TRUE(calls.contains(QStringLiteral("Inhibit QIV Viewer|Describe Activity Type -> 42\n"))) << calls.toStdString();
    EXPECT_TRUE(calls.contains(QStringLiteral("UnInhibit 42\n"))) << calls.toStdString();
    // Once the screen saver has accepted the request, no second lock may be taken from logind.
    EXPECT_FALSE(calls.contains(QStringLiteral("logind Inhibit"))) << calls.toStdString();
}

TEST_F(PowerBus, LogindLockWithoutScreenSaverIsReleasedOnDestruction)
{
    ASSERT_TRUE(startBus("logind"));
    const auto r = qivtest::runScenario("power_handler", busEnv());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("@prevents=1\n@notifications=1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("@reports=0,1,\n"), std::string::npos) << r.out;
    QElapsedTimer t;
    t.start();
    while (!readLog().contains(QStringLiteral("released")) && t.elapsed() < 5000)
        spin(20);
    const QString calls = readLog();
    EXPECT_TRUE(calls.contains(QStringLiteral("logind Inhibit idle|QIV Viewer|Describe Activity Type|block\n")))
        << calls.toStdString();
    EXPECT_TRUE(calls.contains(QStringLiteral("logind lock released\n"))) << calls.toStdString();
}

TEST(PowerHandler, NoBusIsTolerated)
{
    // Explicit addresses without a socket behind them, so a desktop's real bus cannot be picked up
    // instead.
    const qivtest::EnvList env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qiv-bus"},
                                  {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qiv-bus"}};
    const auto r = qivtest::runScenario("power_handler", env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("IORegisterForSystemPower failed\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("@prevents=0\n@notifications=0\n"), std::string::npos) << r.out;
    // The empty list shows that no report was made up, and the marker that destruction also works
    // with nothing to release.
    EXPECT_NE(r.out.find("@reports=\n@destroyed\n"), std::string::npos) << r.out;
}
