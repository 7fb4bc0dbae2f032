#pragma once

// The main window as a user meets it, for tests that run in a child with the
// core (see UiTestSupport.h): shown on the X server, its GL side up, every
// message box answered, progress dialogs left to their own end.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "core/Core.h"
#include "io/SceneIO.h"
#include "scene/Model.h"
#include "scene/Scene.h"
#include "testing/ModalAnswerer.h"
#include "ui/MainWindow.h"
#include "ui/ProgressDialog.h"
#include "ui_MainWindow.h"
#include "views/OpenGLWidget.h"
#include "UiTestSupport.h"

namespace qivui {

class WindowSession
{
public:
    WindowSession()
        : answerer(QMessageBox::Ok)
    {
        answerer.setHandler([this](QWidget* w) {
            if (qobject_cast<ProgressDialog*>(w))
                return true; // it ends by itself, or a test presses OK
            return dialogHandler && dialogHandler(w);
        });
        window = std::make_unique<MainWindow>();
        window->resize(1000, 700);
        window->show();
        // The X server is shared with the tests beside this one; with every core
        // busy under the address sanitizer, showing the window has taken close
        // to Qt's default limit of 5 s.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get(), 60000));
        // Shortcuts need the window to be the active one; without a window
        // manager the application is told so directly.
        window->activateWindow();
        QApplication::setActiveWindow(window.get());
        EXPECT_TRUE(waitFor([] { return core()->isInitialized(); }));
    }
    ~WindowSession() { window.reset(); }

    MainWindow* operator->() const { return window.get(); }
    Ui_MainWindow* ui() const { return window->form(); }
    OpenGLWidget* view() const { return window->viewHost(); }

    // Presses a key combination in the window, as its active window (there
    // is no window manager to give it the focus back after a dialog).
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::ControlModifier)
    {
        QApplication::setActiveWindow(window.get());
        QTest::keyClick(window.get(), key, modifiers);
    }

    // Starts a load through the hub (as the file-open server, drops and the
    // command line do) and waits for its end; the result of the run.
    bool load(const QString& path) { return runAndWait([&] { return core()->sceneIO()->loadFile(path); }); }

    // Runs `start`, which may start a hub operation, and waits for that
    // operation's finished(); false when it started nothing or failed.
    bool runAndWait(const std::function<bool()>& start)
    {
        QSignalSpy finished(core()->sceneIO(), &CSceneIO::finished);
        if (!start() && finished.isEmpty())
            return false;
        if (!waitFor([&] { return !finished.isEmpty() && core()->sceneIO()->state() == 0; }, 60000)) {
            ADD_FAILURE() << "the file operation did not finish";
            return false;
        }
        QCoreApplication::processEvents();
        return finished.first().at(0).toBool();
    }

    // Waits until no progress dialog remains.
    bool progressGone() { return waitFor([&] { return window->currentProgressDialog() == nullptr; }, 10000); }

    CModel* firstModel() const
    {
        CScene* scene = core()->scene();
        return scene && !scene->models().empty() ? scene->models().front() : nullptr;
    }

    qivtest::ModalAnswerer answerer;
    // Answers dialogs other than message boxes and progress dialogs.
    std::function<bool(QWidget*)> dialogHandler;
    std::unique_ptr<MainWindow> window;
};

// A one-triangle OBJ file (no material): loads without any log line.
inline QString writeTriangle(const QString& path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write("v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2//1 3//1\n");
    return path;
}

} // namespace qivui
