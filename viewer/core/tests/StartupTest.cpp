// The program entry: the OpenGL floor, the critical box, the log of a start.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "core/GraphicCard.h"
#include "core/Startup.h"
#include "testing/ModalAnswerer.h"
#include "testing/Scenario.h"
#include "testing/TempHome.h"

namespace {

// Installed when the application object is built inside the start-up
// sequence: answers every box with OK, reports what it saw on the real
// standard error, and ends the event loop after QIV_TEST_QUIT_MS.
void installTestHooks()
{
    if (!std::getenv("QIV_TEST_HOOKS"))
        return;
    auto* answerer = new qivtest::ModalAnswerer(QMessageBox::Ok, qApp);
    QObject::connect(answerer, &qivtest::ModalAnswerer::boxSeen, [](const QString& title, const QString& text) {
        std::fprintf(stderr, "BOX: %s | %s\n", title.toUtf8().constData(), text.toUtf8().constData());
    });
    if (const char* quit = std::getenv("QIV_TEST_QUIT_MS")) {
        QTimer::singleShot(std::atoi(quit), [] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && w->objectName() == QStringLiteral("MainWindow"))
                    std::fprintf(stderr, "MAINWINDOW: maximized=%d\n", int(w->isMaximized()));
            QCoreApplication::quit();
        });
    }
}
Q_COREAPP_STARTUP_FUNCTION(installTestHooks)

} // namespace

QIV_SCENARIO(viewer_main)
{
    return qivViewerMain(argc, argv);
}

QIV_SCENARIO(check_gl)
{
    QApplication app(argc, argv);
    return GraphicCard::CheckGL(std::atoi(argv[1]), std::atoi(argv[2])) ? 0 : 3;
}

TEST(Startup, CheckGLPassesTheFloorAndHigherRequestsFailHonestly)
{
    auto r = qivtest::runScenario("check_gl", {}, {"3", "3"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(":: CheckGL returned "), std::string::npos);
    r = qivtest::runScenario("check_gl", {}, {"9", "9"});
    EXPECT_EQ(r.exitCode, 3) << r.out;
}

TEST(Startup, StartsShowsTheMainWindowMaximisedAndLogs)
{
    qivtest::TempHome home;
    auto env = home.env();
    env.emplace_back("QIV_TEST_HOOKS", "1");
    // The tests may run as root, where the embedded browser's sandbox cannot start.
    env.emplace_back("QTWEBENGINE_DISABLE_SANDBOX", "1");
    env.emplace_back("QIV_TEST_QUIT_MS", "3000");
    const auto r = qivtest::runScenario("viewer_main", env, {}, 120);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("MAINWINDOW: maximized=1"), std::string::npos) << r.err;
    // No box, except the many-viewers warning when other test processes run viewers
    // at the same time (the instance count is machine-wide).
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("BOX:", 0) == 0) {
            EXPECT_NE(line.find("many QIV Viewers running"), std::string::npos) << line;
        }
    }
    const std::string log = qivtest::readFile(home.qivRoot() + "viewer/viewer.log");
    EXPECT_NE(log.find(" crash handler is disabled\n"), std::string::npos) << log;
    EXPECT_NE(log.find(":: CheckGL returned "), std::string::npos) << log;
    EXPECT_NE(log.find("No valid gpu...\n"), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::is_directory(home.qivRoot() + "viewer/CrashDumps/"));
}

TEST(Startup, WithoutOpenGL33TheCriticalBoxAppearsAndTheExitCodeIsOne)
{
    qivtest::TempHome home;
    auto env = home.env();
    env.emplace_back("QIV_TEST_HOOKS", "1");
    // The tests may run as root, where the embedded browser's sandbox cannot start.
    env.emplace_back("QTWEBENGINE_DISABLE_SANDBOX", "1");
    env.emplace_back("MESA_GL_VERSION_OVERRIDE", "3.0");
    const auto r = qivtest::runScenario("viewer_main", env, {}, 120);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("BOX: Critical error | Error: The PC does not have a recommended graphics card. "
                         "[Err. 0xD000:09]"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("MAINWINDOW"), std::string::npos);
    const std::string log = qivtest::readFile(home.qivRoot() + "viewer/viewer.log");
    EXPECT_NE(log.find("Starting QIVViewer"), std::string::npos);
    EXPECT_NE(log.find(":: CheckGL"), std::string::npos) << log;
}
