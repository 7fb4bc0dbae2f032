#include "UiTestSupport.h"

#include <QApplication>
#include <QAbstractButton>
#include <QCheckBox>
#include <QDesktopServices>
#include <QTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QGuiApplication>
#include <QThread>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/Core.h"
#include "testing/CoreStreams.h"
#include "testing/ModalAnswerer.h"
#include "core/GraphicCard.h"
#include "ui/Resources.h"

namespace qivui {

namespace {

const char* const ChildVariable = "QIV_UI_CHILD_TEST";
// Set from static initialisers of the test files: built on first use.
std::string& childPlatform()
{
    static std::string platform = "offscreen";
    return platform;
}

// The child's main: the application and the core as the program builds them,
// the standard streams and Qt's messages handed back to the test, then the
// one requested test.
int childMain(int argc, char** argv)
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    GraphicCard::SetGLVersion(3, 3);
    QApplication app(argc, argv);
    qivInitResources();
    QCoreApplication::setApplicationName(QStringLiteral("QIV Viewer"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("QIV Viewer"));
    QCoreApplication::setOrganizationName(QStringLiteral("Mardoxa"));

    qivtest::createCoreKeepingStreams([] { CCore::create(); });

    QFile style(QStringLiteral(":/style/morvane.qss"));
    if (style.open(QIODevice::ReadOnly))
        app.setStyleSheet(QString::fromUtf8(style.readAll()));

    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

} // namespace

QIV_SCENARIO(ui_child)
{
    return childMain(argc, argv);
}

ChildSetup::ChildSetup(qivtest::TempHome& h)
    : home(h)
    , env(h.env())
{
    // A private temporary folder: the file-open socket and the instance
    // counter's shared memory are keyed below it, so parallel tests do not meet.
    const std::string tmp = h.path() + "/tmp";
    std::filesystem::create_directories(tmp);
    env.emplace_back("TMPDIR", tmp);
    env.emplace_back("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (!std::getenv("LIBGL_ALWAYS_SOFTWARE"))
        env.emplace_back("LIBGL_ALWAYS_SOFTWARE", "1");
}

PrivateDisplay::PrivateDisplay()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    const pid_t pid = fork();
    if (pid == 0) {
        // The server writes its display number to this descriptor once it accepts clients.
        const int out = dup(fds[1]);
        const std::string fd = std::to_string(out);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return;
    }
    m_pid = pid;
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (poll(&p, 1, 30000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos)
        m_name = ":" + number;
}

PrivateDisplay::~PrivateDisplay()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
}

void setChildPlatform(const char* platform)
{
    childPlatform() = platform;
}

bool isChild(const char* fullName)
{
    const char* value = std::getenv(ChildVariable);
    return value && std::string(value) == fullName;
}

void runChild(const char* fullName, const ChildSetup& setup)
{
    qivtest::EnvList env = setup.env;
    env.emplace_back(ChildVariable, fullName);
    env.emplace_back("QT_QPA_PLATFORM", childPlatform());
    const auto r = qivtest::runScenario("ui_child", env, {std::string("--gtest_filter=") + fullName},
                                        setup.timeoutSeconds);
    EXPECT_FALSE(r.timedOut) << fullName << " timed out\n" << r.out << r.err;
    EXPECT_EQ(r.signal, 0) << "child ended by signal " << r.signal << "\n" << r.out << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.out << "\n--- stderr ---\n" << r.err;
    // A child whose filter matched nothing would pass silently.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

QString sampleScanPath()
{
    return QStringLiteral(QIV_SAMPLES_DIR "/sample_scan/sample_scan.obj");
}

void typeIntoFileDialog(QFileDialog* dialog, const QString& path)
{
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    EXPECT_NE(name, nullptr);
    if (name)
        name->setText(path);
    // Later, from the event loop: an accept that opens a box of its own
    // ("file not found") must not run inside the answerer's own timer slot.
    QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
}

UrlCatcher::UrlCatcher()
{
    for (const char* scheme : {"http", "https", "file"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
}

UrlCatcher::~UrlCatcher()
{
    for (const char* scheme : {"http", "https", "file"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

void UrlCatcher::open(const QUrl& url)
{
    urls << url.toString();
}

BoxRecorder::BoxRecorder(QObject* parent)
    : QObject(parent)
    , m_timer(new QTimer(this))
{
    qApp->installEventFilter(this);
    connect(m_timer, &QTimer::timeout, this, &BoxRecorder::poll);
    m_timer->start(10);
}

BoxRecorder::~BoxRecorder()
{
    qApp->removeEventFilter(this);
}

// ShowToParent follows the box's own show event, which adds its automatic
// buttons; everything the box shows is set by then.
bool BoxRecorder::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ShowToParent) {
        // A marker, not the address: the next box may be made where the last one was.
        auto* box = qobject_cast<QMessageBox*>(watched);
        if (box && !box->property("qivSeen").toBool()) {
            box->setProperty("qivSeen", true);
            record(box);
        }
    }
    return false;
}

void BoxRecorder::record(QMessageBox* box)
{
    SeenBox seen;
    seen.title = box->windowTitle();
    seen.text = box->text();
    seen.rich = qivtest::showsRichText(box);
    seen.informative = box->informativeText();
    seen.checkBox = box->checkBox() ? box->checkBox()->text() : QString();
    for (QAbstractButton* button : box->buttons())
        seen.buttons << button->text();
    seen.iconSize = box->iconPixmap().size();
    seen.icon = box->icon();
    seen.parentClass =
        box->parentWidget() ? QString::fromLatin1(box->parentWidget()->metaObject()->className()) : QString();
    boxes << seen;
    if (tickCheckBoxes && box->checkBox())
        box->checkBox()->setChecked(true);
    const QString click = clicks.isEmpty() ? QString() : clicks.takeFirst();
    box->setProperty("qivClick", click);
    box->setProperty(qivtest::ModalAnswerer::LeftToTest, !click.isEmpty());
}

void BoxRecorder::poll()
{
    QMessageBox* box = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* b = qobject_cast<QMessageBox*>(top);
        if (b && b->isVisible() && !b->property("qivClick").toString().isEmpty())
            box = b;
    }
    if (!box)
        return;
    // Pressed from a timer, in the box's own loop (a message box's show()
    // processes no events, so the loop that waits for it runs already).
    const QString click = box->property("qivClick").toString();
    box->setProperty("qivClick", QString());
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == click) {
            button->click();
            return;
        }
    }
    ADD_FAILURE() << "no button " << click.toStdString() << " in the box " << box->text().toStdString();
    box->setProperty(qivtest::ModalAnswerer::LeftToTest, false); // the answerer ends it
}

bool waitFor(const std::function<bool()>& done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(2);
    }
    return true;
}

} // namespace qivui
