// The program entry: the OpenGL floor, the critical box, the log of a start.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <QWidget>
#ifdef QT_WEBENGINEWIDGETS_LIB
#include <QWebEngineProfile>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include <unistd.h>

#include "core/GraphicCard.h"
#include "core/Startup.h"
#include "core/WebProfile.h"
#include "testing/ModalAnswerer.h"
#include "testing/Scenario.h"
#include "testing/TempHome.h"

namespace {

// Direct child processes of this one whose name starts with `prefix` (the
// kernel keeps 15 characters of a name).
int childProcesses(const std::string& prefix)
{
    int count = 0;
    const std::string self = std::to_string(getpid());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        const std::string stat = qivtest::readFile("/proc/" + entry.toStdString() + "/stat");
        const size_t open = stat.find('(');
        const size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        const std::string name = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self && name.rfind(prefix, 0) == 0)
            ++count;
    }
    return count;
}

// At quit time: whether the browser engine runs, then its first use.
void reportWebEngine()
{
    std::fprintf(stderr, "WEBPROCS-BEFORE: %d\n", childProcesses("QtWebEngine"));
#ifdef QT_WEBENGINEWIDGETS_LIB
    QWebEngineProfile* profile = qivWebProfile();
    std::fprintf(stderr, "WEBPROFILE: %s|%s|%d|%d\n", profile->persistentStoragePath().toUtf8().constData(),
                 profile->cachePath().toUtf8().constData(), int(profile == QWebEngineProfile::defaultProfile()),
                 int(profile == qivWebProfile()));
    QElapsedTimer waited;
    waited.start();
    while (childProcesses("QtWebEngine") == 0 && waited.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
#endif
    std::fprintf(stderr, "WEBPROCS-AFTER: %d\n", childProcesses("QtWebEngine"));
}

void quitNow()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->objectName() == QStringLiteral("MainWindow"))
            std::fprintf(stderr, "MAINWINDOW: maximized=%d\n", int(w->isMaximized()));
    if (std::getenv("QIV_TEST_WEB"))
        reportWebEngine();
    QCoreApplication::quit();
}

// Installed when the application object is built inside the start-up
// sequence: answers every box with OK, reports what it saw on the real
// standard error, and ends the event loop after QIV_TEST_QUIT_MS, or, with
// QIV_TEST_QUIT_AFTER, once the log file QIV_TEST_LOG holds that text (a
// busy machine may take far longer than usual for a start; a fixed time
// would cut it short).
void installTestHooks()
{
    if (!std::getenv("QIV_TEST_HOOKS"))
        return;
    auto* answerer = new qivtest::ModalAnswerer(QMessageBox::Ok, qApp);
    QObject::connect(answerer, &qivtest::ModalAnswerer::boxSeen, [](const QString& title, const QString& text) {
        std::fprintf(stderr, "BOX: %s | %s\n", title.toUtf8().constData(), text.toUtf8().constData());
    });
    const char* after = std::getenv("QIV_TEST_QUIT_AFTER");
    const char* log = std::getenv("QIV_TEST_LOG");
    if (after && log) {
        auto* poll = new QTimer(qApp);
        QElapsedTimer waited;
        waited.start();
        QObject::connect(poll, &QTimer::timeout, [poll, waited, text = std::string(after), path = std::string(log)] {
            if (qivtest::readFile(path).find(text) == std::string::npos && waited.elapsed() < 100000)
                return;
            poll->stop();
            quitNow();
        });
        poll->start(50);
    } else if (const char* quit = std::getenv("QIV_TEST_QUIT_MS")) {
        QTimer::singleShot(std::atoi(quit), quitNow);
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

namespace {

// Where each text first stands in the log; npos when it is missing.
std::vector<size_t> positions(const std::string& log, const std::vector<std::string>& texts)
{
    std::vector<size_t> at;
    for (const std::string& text : texts)
        at.push_back(log.find(text));
    return at;
}

void expectInOrder(const std::string& log, const std::vector<std::string>& texts)
{
    const std::vector<size_t> at = positions(log, texts);
    for (size_t i = 0; i < texts.size(); ++i) {
        ASSERT_NE(at[i], std::string::npos) << "missing: " << texts[i] << "\n" << log;
        if (i > 0) {
            EXPECT_LT(at[i - 1], at[i]) << texts[i - 1] << " should come before " << texts[i] << "\n" << log;
        }
    }
}

qivtest::EnvList viewerEnv(const qivtest::TempHome& home, const char* quitMs)
{
    auto env = home.env();
    env.emplace_back("QIV_TEST_HOOKS", "1");
    // The tests may run as root, where the embedded browser's sandbox cannot start.
    env.emplace_back("QTWEBENGINE_DISABLE_SANDBOX", "1");
    env.emplace_back("QIV_TEST_QUIT_MS", quitMs);
    return env;
}

// A start that ends once the device check after the first frame is logged.
qivtest::EnvList untilDeviceCheck(const qivtest::TempHome& home)
{
    auto env = viewerEnv(home, "0");
    env.emplace_back("QIV_TEST_QUIT_AFTER", "start-up: OpenCL check ");
    env.emplace_back("QIV_TEST_LOG", home.qivRoot() + "viewer/viewer.log");
    return env;
}

} // namespace

TEST(Startup, TheBrowserEngineStartsWithTheFirstPageInTheViewersWebFolder)
{
    qivtest::TempHome home;
    auto env = viewerEnv(home, "3000");
    env.emplace_back("QIV_TEST_WEB", "1");
    const auto r = qivtest::runScenario("viewer_main", env, {}, 120);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("MAINWINDOW: maximized=1"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("WEBPROCS-BEFORE: 0\n"), std::string::npos) << "the engine ran before any page\n" << r.err;
#ifdef QT_WEBENGINEWIDGETS_LIB
    const std::string web = home.qivRoot() + "viewer/web";
    // Qt may drop the last separator; both paths name the viewer's folder.
    const std::string line = r.err.substr(r.err.find("WEBPROFILE: ") + 12);
    const std::string storage = line.substr(0, line.find('|'));
    const std::string rest = line.substr(storage.size() + 1);
    const std::string cache = rest.substr(0, rest.find('|'));
    EXPECT_EQ(QDir::cleanPath(QString::fromStdString(storage)).toStdString(), web) << r.err;
    EXPECT_EQ(QDir::cleanPath(QString::fromStdString(cache)).toStdString(), web) << r.err;
    EXPECT_EQ(rest.substr(cache.size(), 5), "|1|1\n") << "the default profile, set up once\n" << r.err;
    EXPECT_EQ(r.err.find("WEBPROCS-AFTER: 0\n"), std::string::npos) << "the engine did not start on first use\n"
                                                                     << r.err;
#endif
}

TEST(Startup, StepsAreLoggedInOrderAndTheDeviceCheckFollowsTheFirstFrame)
{
    qivtest::TempHome home;
    const auto r = qivtest::runScenario("viewer_main", untilDeviceCheck(home), {}, 180);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string log = qivtest::readFile(home.qivRoot() + "viewer/viewer.log");
    expectInOrder(log, {"Starting QIVViewer", "start-up: process start to main ", "start-up: platform prepared ",
                        "start-up: application object ", "start-up: core ", " crash handler is disabled\n",
                        "start-up: crash handler ", "start-up: icon and style sheet ", ":: CheckGL returned ",
                        "start-up: OpenGL check ", "start-up: main window created ", "start-up: main window shown ",
                        "start-up: first frame ", "OpenCL inititialization", "No valid gpu...\n",
                        "start-up: OpenCL check "});
    // Steps of the command-line file appear only with one.
    EXPECT_EQ(log.find("start-up: file open"), std::string::npos) << log;
    EXPECT_EQ(log.find("Opening file"), std::string::npos) << log;
}

namespace {

// The log of a start on one triangle in ASCII PLY whose header declares
// `faces` faces, ended once the device check is logged.
std::string logOfAStartOn(const std::string& name, int faces)
{
    qivtest::TempHome home;
    const std::string model = home.path() + "/" + name;
    EXPECT_TRUE(qivtest::writeFile(model, "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\n"
                                          "property float y\nproperty float z\nelement face " +
                                              std::to_string(faces) +
                                              "\nproperty list uchar int vertex_indices\nend_header\n"
                                              "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"));
    const auto r = qivtest::runScenario("viewer_main", untilDeviceCheck(home), {model}, 180);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return qivtest::readFile(home.qivRoot() + "viewer/viewer.log");
}

} // namespace

TEST(Startup, ACommandLineFileOpensFromTheEventLoopAndTheDeviceCheckFollowsItsFrame)
{
    const std::string log = logOfAStartOn("triangle.ply", 1);
    expectInOrder(log, {":: CheckGL returned ", "start-up: main window shown ", "start-up: file open ",
                        "Opening file", "start-up: first frame with the model ", "OpenCL inititialization",
                        "No valid gpu...\n", "start-up: OpenCL check "});
    EXPECT_NE(log.find("start-up: first frame "), std::string::npos) << log;
}

TEST(Startup, AFileThatFailsToLoadStillLetsTheDeviceCheckRun)
{
    // The header declares more faces than the file holds.
    const std::string log = logOfAStartOn("damaged.ply", 9);
    expectInOrder(log, {"start-up: main window shown ", "Opening file", "start-up: file loaded ",
                        "OpenCL inititialization", "No valid gpu...\n", "start-up: OpenCL check "});
    EXPECT_EQ(log.find("start-up: first frame with the model"), std::string::npos) << log;
}

TEST(Startup, AStartThatQuitsAtOnceStillRunsTheDeviceCheck)
{
    qivtest::TempHome home;
    const auto r = qivtest::runScenario("viewer_main", viewerEnv(home, "0"), {}, 120);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string log = qivtest::readFile(home.qivRoot() + "viewer/viewer.log");
    expectInOrder(log, {"start-up: main window shown ", "OpenCL inititialization", "No valid gpu...\n",
                        "start-up: OpenCL check "});
}
