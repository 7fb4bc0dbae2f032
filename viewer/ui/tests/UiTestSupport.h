#pragma once

// Support of the user-interface tests. Tests that need the core run in a
// child copy of the test binary (the core's log takes over the standard
// streams): the parent makes a fresh per-user root, may put files into it,
// and starts the child, which builds the application and the core the way
// the program does and then runs that one test's body under GoogleTest.

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <ostream>
#include <string>

#include "testing/Scenario.h"
#include "testing/TempHome.h"

class QFileDialog;
class QTimer;
class QWidget;

QT_BEGIN_NAMESPACE
// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace qivui {

// What the parent hands to a child test.
struct ChildSetup
{
    explicit ChildSetup(qivtest::TempHome& home);
    qivtest::TempHome& home;
    qivtest::EnvList env;
    int timeoutSeconds = 120;
    // "<root>/share/Mardoxa/QIV/" and files below it.
    std::string qivRoot() const { return home.qivRoot(); }
    std::string commonConfigPath() const { return home.qivRoot() + "common/commonconfig.ini"; }
    std::string configPath() const { return home.qivRoot() + "viewer/config.xml"; }
    // The Qt settings file of the application (recent files).
    std::string settingsPath() const { return home.path() + "/config/Mardoxa/QIV Viewer.conf"; }
};

// Whether this process is the child that runs `fullName`.
bool isChild(const char* fullName);
// Parent side: runs the test in a child and reports its output on failure.
void runChild(const char* fullName, const ChildSetup& setup);

// An X server of the test's own (Xvfb), for a child that reads the screen's
// pixels: the windows of tests that run beside it on the shared display
// cannot then cover its window. name() is ":N", empty when it did not start.
class PrivateDisplay
{
public:
    PrivateDisplay();
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;
    const std::string& name() const { return m_name; }

private:
    int m_pid = -1;
    std::string m_name;
};

// Platform the children use: "offscreen" (no display needed) or "xcb".
void setChildPlatform(const char* platform);

// The bundled sample scan (OBJ with material and texture).
QString sampleScanPath();

// Answers a file dialog as a user would: types the path into its file-name
// field and accepts it (from the event loop, after the handler returned).
void typeIntoFileDialog(QFileDialog* dialog, const QString& path);

// Waits (processing events) until `done` holds or `ms` passed; returns done().
bool waitFor(const std::function<bool()>& done, int ms = 20000);

// Catches every address the program hands to the system browser or file
// browser (QDesktopServices::openUrl) while it lives: http, https and file.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    UrlCatcher();
    ~UrlCatcher() override;
    QStringList urls;

public slots:
    void open(const QUrl& url);
};

// What a message box showed, read just before the answerer answered it.
struct SeenBox
{
    QString title, text, informative, checkBox;
    QStringList buttons; // texts of every button, in the box's order
    QSize iconSize;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString parentClass; // class of the box's parent widget, "" without one
    bool rich = false;   // the text was shown as markup
};

// Records every message box as it is shown; with `clicks` set it presses the
// button of that text in place of the answerer, which leaves such a box alone
// however long it stays up (boxes without one get the answerer's button).
class BoxRecorder : public QObject
{
    Q_OBJECT
public:
    explicit BoxRecorder(QObject* parent = nullptr);
    ~BoxRecorder() override;
    QList<SeenBox> boxes;
    // Button texts to press, one per box, consumed in order ("" leaves the box to the answerer).
    QStringList clicks;
    // Ticks a box's check box as soon as the box is seen.
    bool tickCheckBoxes = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void record(QMessageBox* box);
    void poll();
    QTimer* m_timer;
};

} // namespace qivui

// A test whose body runs in a child with the application and the core. The
// optional parent part before the body (`prepare`) sees `setup` and runs
// before the child starts.
#define QIV_UI_CORE_TEST_PREPARED(suite, name, prepare)                                                           \
    static void suite##_##name##_ChildBody();                                                                     \
    TEST(suite, name)                                                                                             \
    {                                                                                                             \
        if (::qivui::isChild(#suite "." #name)) {                                                                 \
            suite##_##name##_ChildBody();                                                                         \
            return;                                                                                               \
        }                                                                                                         \
        ::qivtest::TempHome home;                                                                                 \
        ::qivui::ChildSetup setup(home);                                                                          \
        prepare;                                                                                                  \
        ::qivui::runChild(#suite "." #name, setup);                                                               \
    }                                                                                                             \
    static void suite##_##name##_ChildBody()

#define QIV_UI_CORE_TEST(suite, name) QIV_UI_CORE_TEST_PREPARED(suite, name, (void)setup)
