// The main window's file commands as a user meets them: Open (menu, shortcut,
// recent files, file-open socket, drop, open-document event, command line),
// the progress dialog of every load, Save As, Reset, the title and the status
// line, and a screenshot of the window with the sample scan.
#include <gtest/gtest.h>

#include <QDataStream>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileOpenEvent>
#include <QLabel>
#include <QLocalSocket>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/Config.h"
#include "core/IpcServer.h"
#include "core/Startup.h"
#include "share/SharedBar.h"
#include "views/ViewWidget.h"
#include "WindowTestSupport.h"

namespace {

// The initialiser runs before main(), so the platform is set before a test body starts. The
// variable only gives the call a place to run.
const bool platform = [] {
    qivui::setChildPlatform("xcb");
    return true;
}();

using qivui::WindowSession;

// Reads the saved settings, not the menu, so the tests can check the two separately. A missing key
// gives an empty list.
QStringList storedRecent()
{
    return QSettings().value(QStringLiteral("recentFiles")).toStringList();
}

// Takes only visible actions, since the window can hold entries that are not in use. The texts
// include the number and its mnemonic, as in "&1 a.obj".
QStringList recentTexts(WindowSession& w)
{
    QStringList texts;
    for (QAction* a : w->recentFiles())
        if (a->isVisible())
            texts << a->text();
    return texts;
}

QString statusText(WindowSession& w)
{
    return w->statusTextLabel()->text();
}

// Always writes KB, so it fits only files from 1025 to 1048576 bytes; outside that range the
// window picks another unit. A file of 2048 bytes gives "Size: 2.00 KB".
QString expectedStatus(const QString& path, CModel* model)
{
    const double kb = double(QFileInfo(path).size()) / 1024.0;
    return QStringLiteral("Size: %1 KB / Verticies: %2 / Faces: %3")
        .arg(QString::number(kb, 'f', 2))
        .arg(model->verticesCount())
        .arg(model->facesCount());
}

// Records what the progress dialog of the next load or save showed at its start.
struct DialogWatch
{
    // The values are copied at the start because the dialog deletes itself on closing and may be
    // gone when the test checks them. Slots run in the order of connection, so a dialog that the
    // window makes in an earlier slot for the same signal is already there. The lambda keeps
    // `this` and `w`, so the watch has to live as long as loads can start.
    explicit DialogWatch(WindowSession& w)
    {
        QObject::connect(core()->sceneIO(), &CSceneIO::started, w.window.get(), [this, &w] {
            ProgressDialog* d = w->currentProgressDialog();
            if (!d)
                return;
            ++count;
            label = d->labelText();
            visible = d->isVisible();
            modal = d->windowModality();
            deleteOnClose = d->testAttribute(Qt::WA_DeleteOnClose);
            minWidth = d->minimumWidth();
            maxWidth = d->maximumWidth();
        });
    }
    // Counts the starts at which a dialog was present. The other fields hold the values of the
    // latest one.
    int count = 0;
    QString label;
    bool visible = false;
    Qt::WindowModality modal = Qt::NonModal;
    bool deleteOnClose = false;
    int minWidth = 0;
    int maxWidth = 0;
};

QIV_UI_CORE_TEST(MainWindowFiles, OpenFromTheMenuShowsProgressTitleStatusAndRecentFile)
{
    WindowSession w;
    DialogWatch watch(w);
    const QString path = qivui::sampleScanPath();
    QStringList filters;
    w.dialogHandler = [&](QWidget* widget) {
        auto* dialog = qobject_cast<QFileDialog*>(widget);
        if (!dialog)
            return false;
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Open file"));
        filters = dialog->nameFilters();
        qivui::typeIntoFileDialog(dialog, path);
        return true;
    };
    // Set up before the key press, so that even a very quick load is seen.
    QSignalSpy finished(core()->sceneIO(), &CSceneIO::finished);
    w.press(Qt::Key_O);
    ASSERT_TRUE(qivui::waitFor([&] { return !finished.isEmpty() && core()->sceneIO()->state() == 0; }, 60000));
    EXPECT_TRUE(finished.first().at(0).toBool());

    // Stops the test here, because first() must not be called on an empty list.
    ASSERT_FALSE(filters.isEmpty());
    EXPECT_TRUE(filters.first().startsWith(QStringLiteral("All supported formats (*.")));
    EXPECT_TRUE(filters.first().endsWith(QStringLiteral(" )")));
    // Each pattern in the combined filter is followed by a space, the last one included. Searching
    // with that space keeps a short extension from matching the beginning of a longer one.
    for (const SFormat& format : core()->sceneIO()->importFormats()) {
        EXPECT_TRUE(filters.contains(format.getFilterString()));
        for (const QString& extension : format.extensions)
            EXPECT_TRUE(filters.first().contains(QStringLiteral("*.") + extension + QLatin1Char(' ')));
    }

    // The dialog of the load: shown at once, application-modal, gone by itself.
    EXPECT_EQ(watch.count, 1);
    EXPECT_EQ(watch.label, QStringLiteral("Loading model, please wait..."));
    EXPECT_TRUE(watch.visible);
    EXPECT_EQ(watch.modal, Qt::ApplicationModal);
    EXPECT_TRUE(watch.deleteOnClose);
    // Both limits come from the window's width and are cut to whole pixels: a window 1000 wide
    // gives a minimum of 618, since 1000 / 1.61803398875 is 618.03.
    EXPECT_EQ(watch.minWidth, int(w->width() / 1.61803398875));
    EXPECT_EQ(watch.maxWidth, int(w->width() * 0.95));
    EXPECT_TRUE(w.progressGone());

    CModel* model = w.firstModel();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(w->windowTitle(), QDir::toNativeSeparators(path));
    EXPECT_EQ(statusText(w), expectedStatus(path, model));
    // The file is the only entry in the settings, and the menu shows it by its name alone; the
    // full path is in the tool tip.
    EXPECT_EQ(storedRecent(), QStringList{path});
    EXPECT_EQ(recentTexts(w), QStringList{QStringLiteral("&1 sample_scan.obj")});
    EXPECT_EQ(w->recentFiles().at(0)->toolTip(), QDir::toNativeSeparators(path));
    EXPECT_TRUE(w.ui()->menuRecentFiles->isEnabled());
    EXPECT_TRUE(w.ui()->actionSave->isEnabled());
    EXPECT_TRUE(w.ui()->menuOpenWith->isEnabled()); // the default list holds MeshLab
    EXPECT_EQ(w->currentIndex(), 0u);
    EXPECT_FALSE(model->collectionId().has_value());
    EXPECT_TRUE(w.answerer.texts().isEmpty()) << w.answerer.texts().join(QLatin1Char('|')).toStdString();
}

QIV_UI_CORE_TEST(MainWindowFiles, AnUnsupportedNameOpensNothingAndCancelOpensNothing)
{
    WindowSession w;
    QTemporaryDir dir;
    const QString odd = dir.filePath(QStringLiteral("notes.txt"));
    // The content is a proper mesh, so only the extension can be the reason for opening nothing.
    qivui::writeTriangle(odd);
    int asked = 0;
    w.dialogHandler = [&](QWidget* widget) {
        auto* dialog = qobject_cast<QFileDialog*>(widget);
        if (!dialog)
            return false;
        if (++asked == 1) {
            // Switches to the filter for all files, so that the dialog itself does not stand in
            // the way of the name.
            dialog->setNameFilter(QStringLiteral("All (*)"));
            qivui::typeIntoFileDialog(dialog, odd);
        } else {
            dialog->reject();
        }
        return true;
    };
    QSignalSpy started(core()->sceneIO(), &CSceneIO::started);
    w.ui()->actionOpen->trigger();
    // The second question is answered with reject(), which brings `asked` to 2.
    w.ui()->actionOpen->trigger();
    // Leaves time for a load that should not come; there is no signal to wait for.
    QTest::qWait(200);
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(started.isEmpty());
    EXPECT_EQ(w->currentProgressDialog(), nullptr);
    EXPECT_TRUE(w.answerer.texts().isEmpty());
    EXPECT_EQ(w->windowTitle(), QStringLiteral("QIV Viewer"));
}

QIV_UI_CORE_TEST(MainWindowFiles, RecentFilesKeepFiveDistinctPathsMostRecentFirst)
{
    WindowSession w;
    QTemporaryDir dir;
    QStringList files;
    for (const char* name : {"a", "b", "c", "d", "e", "f"})
        files << qivui::writeTriangle(dir.filePath(QString::fromLatin1(name) + QStringLiteral(".obj")));

    ASSERT_TRUE(w.load(files[0]));
    ASSERT_TRUE(w.load(files[1]));
    // Loading a, b and a again gives a, b: a path that is already listed moves to the top and is
    // not entered twice.
    ASSERT_TRUE(w.load(files[0]));
    EXPECT_EQ(storedRecent(), (QStringList{files[0], files[1]}));
    EXPECT_EQ(recentTexts(w), (QStringList{"&1 a.obj", "&2 b.obj"}));
    for (int i = 2; i < 6; ++i)
        ASSERT_TRUE(w.load(files[i]));
    // The list was a, b. Loading c, d and e makes it e, d, c, a, b, and f then pushes out b as the
    // sixth.
    EXPECT_EQ(storedRecent(), (QStringList{files[5], files[4], files[3], files[2], files[0]}));
    EXPECT_EQ(recentTexts(w), (QStringList{"&1 f.obj", "&2 e.obj", "&3 d.obj", "&4 c.obj", "&5 a.obj"}));

    // Opening from the menu moves the file to the top.
    EXPECT_TRUE(w.runAndWait([&] {
        // Position 3 is c, that is files[2]. After this load the order is c, f, e, d, a.
        w->recentFiles().at(3)->trigger();
        return true;
    }));
    EXPECT_EQ(w->windowTitle(), QDir::toNativeSeparators(files[2]));
    EXPECT_EQ(storedRecent().first(), files[2]);

    // A file that went away: the box, and the entry is dropped.
    ASSERT_TRUE(QFile::remove(files[4]));
    QAction* gone = nullptr;
    // Looks the entry up by its data, which holds the full path, because the text has only a
    // number and the file name.
    for (QAction* a : w->recentFiles())
        if (a->data().toString() == files[4])
            gone = a;
    ASSERT_NE(gone, nullptr);
    QSignalSpy started(core()->sceneIO(), &CSceneIO::started);
    gone->trigger();
    // The box is raised and answered within trigger(), so its text can be checked without waiting.
    EXPECT_EQ(w.answerer.texts(), QStringList{QStringLiteral("Fail to find file")});
    EXPECT_TRUE(started.isEmpty());
    // e is taken out of c, f, e, d, a, and the others keep their order. Nothing moves up to fill
    // the fifth place.
    EXPECT_EQ(storedRecent(), (QStringList{files[2], files[5], files[3], files[0]}));
    EXPECT_EQ(recentTexts(w).size(), 4);
    EXPECT_EQ(w->windowTitle(), QDir::toNativeSeparators(files[2]));
}

// Prepares a settings file that lists five recent paths, of which only the first `present` exist.
// With 2, s0.obj and s1.obj are written, while s2.obj to s4.obj are merely named. It has to run
// before the window is made, because the window reads the list.
void missingRecentFiles(qivui::ChildSetup& setup, int present)
{
    std::string list;
    for (int i = 0; i < 5; ++i) {
        std::string path = setup.home.path() + "/scans/s" + std::to_string(i) + ".obj";
        if (i < present)
            qivtest::writeFile(path, "v 0 0 0\n");
        // QSettings reads comma-separated values in an INI file as a string list, so no comma may
        // stand before the first path.
        list += (i ? ", " : "") + path;
    }
    qivtest::writeFile(setup.settingsPath(), "[General]\nrecentFiles=" + list + "\n");
}

QIV_UI_CORE_TEST_PREPARED(MainWindowFiles, RecentFilesThatVanishedAreDroppedAndAnEmptyListDisablesTheMenu,
                          missingRecentFiles(setup, 0))
{
    WindowSession w;
    EXPECT_FALSE(w.ui()->menuRecentFiles->isEnabled());
    EXPECT_TRUE(recentTexts(w).isEmpty());
    // The vanished paths have to leave the settings as well, not just the menu.
    EXPECT_TRUE(storedRecent().isEmpty());
}

QIV_UI_CORE_TEST_PREPARED(MainWindowFiles, OnlyTheRecentFilesThatStillExistAreListed, missingRecentFiles(setup, 2))
{
    WindowSession w;
    EXPECT_TRUE(w.ui()->menuRecentFiles->isEnabled());
    EXPECT_EQ(recentTexts(w), (QStringList{"&1 s0.obj", "&2 s1.obj"}));
    // The three paths without a file are gone from the settings too, so they do not return at the
    // next start.
    EXPECT_EQ(storedRecent().size(), 2);
}

QIV_UI_CORE_TEST(MainWindowFiles, SaveAsRefusesANameWithoutAWriterAndDoesNothingWithoutAModel)
{
    WindowSession w;
    // Nothing to save: no dialog at all.
    int asked = 0;
    w.dialogHandler = [&](QWidget* widget) {
        auto* dialog = qobject_cast<QFileDialog*>(widget);
        if (!dialog)
            return false;
        ++asked;
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Save file"));
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_TRUE(dialog->nameFilters().first().startsWith(QStringLiteral("Supported formats (")));
        qivui::typeIntoFileDialog(dialog, QDir::temp().filePath(QStringLiteral("model.unknown")));
        return true;
    };
    // Calls the slot itself, so the result does not depend on whether the Save action is enabled.
    QMetaObject::invokeMethod(w.window.get(), "fileSave");
    EXPECT_EQ(asked, 0);

    ASSERT_TRUE(w.load(qivui::sampleScanPath()));
    // Kept to show that a refused save changes neither the title nor the recent files.
    const QString title = w->windowTitle();
    w.press(Qt::Key_S);
    // The dialog accepts the unknown extension; the refusal comes afterwards, as a message box.
    ASSERT_TRUE(qivui::waitFor([&] { return !w.answerer.texts().isEmpty(); }, 10000));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(w.answerer.texts(), QStringList{QStringLiteral("File format is not supported!")});
    EXPECT_EQ(w->windowTitle(), title);
    EXPECT_EQ(storedRecent(), QStringList{qivui::sampleScanPath()});
}

QIV_UI_CORE_TEST(MainWindowFiles, SaveAsWritesTheSceneAndLeavesTheShownFileAlone)
{
    WindowSession w;
    DialogWatch watch(w);
    QTemporaryDir dir;
    const QString model = qivui::writeTriangle(dir.filePath(QStringLiteral("tri.obj")));
    ASSERT_TRUE(w.load(model));
    // The dialog of the load has to be gone first, so that the one found further down belongs to
    // the save.
    ASSERT_TRUE(w.progressGone());
    const QString target = dir.filePath(QStringLiteral("copy.ply"));
    w.dialogHandler = [&](QWidget* widget) {
        auto* dialog = qobject_cast<QFileDialog*>(widget);
        if (!dialog)
            return false;
        QStringList extensions;
        for (const SFormat& format : core()->sceneIO()->exportFormats())
            extensions << format.extensions;
        // Every extension of every export format must be in the first filter, again followed by a
        // space.
        for (const QString& extension : extensions)
            EXPECT_TRUE(dialog->nameFilters().first().contains(QStringLiteral("*.") + extension + QLatin1Char(' ')));
        qivui::typeIntoFileDialog(dialog, target);
        return true;
    };
    EXPECT_TRUE(w.runAndWait([&] {
        w.press(Qt::Key_S);
        return true;
    }));
    // One start for the load and one for the save; the label is that of the second.
    EXPECT_EQ(watch.count, 2);
    EXPECT_EQ(watch.label, QStringLiteral("Saving model, please wait..."));
    if (ProgressDialog* dialog = w->currentProgressDialog()) // warnings wait for OK
        dialog->findChild<QPushButton*>(QStringLiteral("okButton"))->click();
    EXPECT_TRUE(w.progressGone());
    EXPECT_TRUE(QFileInfo(target).size() > 0);
    EXPECT_EQ(w->windowTitle(), QDir::toNativeSeparators(model));
    // The written copy becomes neither the shown file nor a recent one.
    EXPECT_EQ(storedRecent(), QStringList{model});
    EXPECT_EQ(w->currentIndex(), 0u);
    EXPECT_EQ(w.firstModel()->location()->fileName(), model);
}

QIV_UI_CORE_TEST(MainWindowFiles, ResetEmptiesTheSceneAndPutsTheViewBack)
{
    WindowSession w;
    ASSERT_TRUE(w.load(qivui::sampleScanPath()));
    // This line and the next ones move the share bar, layout, rendering mode, table and axes away
    // from the state expected after a reset. Without that the checks below would pass even if the
    // reset did nothing.
    w->shareBar()->setP3dUrl(QStringLiteral("https://p3d.example/x"));
    w.ui()->actionTwinView->trigger();
    w.ui()->actionWireframe->trigger();
    core()->config()->setShowTable(false);
    core()->config()->setShowWorldAxes(false);

    w.ui()->actionFileReset->trigger();
    EXPECT_TRUE(core()->scene()->models().empty());
    EXPECT_TRUE(w->windowTitle().isEmpty());
    EXPECT_TRUE(statusText(w).isEmpty());
    // A height of 0 means that the bar takes no room in the window.
    EXPECT_EQ(w->shareBar()->height(), 0);
    EXPECT_TRUE(core()->config()->isTableShown());
    EXPECT_TRUE(core()->config()->isWorldAxisShown());
    EXPECT_TRUE(w.ui()->actionShowTable->isChecked());
    EXPECT_EQ(w.view()->viewLayout(), SingleView);
    EXPECT_TRUE(w.ui()->actionSingleView->isChecked());
    // The flags are compared as a whole, so a wireframe flag left over beside the shaded one would
    // fail.
    EXPECT_EQ(w.view()->activeView()->frame().flags, RenderingModes(Shaded));
    EXPECT_TRUE(w.ui()->actionShaded->isChecked());
    EXPECT_TRUE(w.ui()->actionWireframeOverlay->isEnabled());
    for (QAction* a : {w.ui()->actionSave, w.ui()->actionRemesh, w.ui()->actionShare_p3din,
                       w.ui()->actionShare_with_Sketchfab, w.ui()->actionShareFacebook,
                       w.ui()->actionAddToCollection})
        EXPECT_FALSE(a->isEnabled()) << a->objectName().toStdString();
    EXPECT_FALSE(w.ui()->menuOpenWith->isEnabled());
    EXPECT_FALSE(w->openWithBar()->isEnabled());
    EXPECT_EQ(w->currentIndex(), 0u);
    // The recent list stays.
    EXPECT_EQ(storedRecent(), QStringList{qivui::sampleScanPath()});
    // Rendering an empty scene after the reset works.
    QSignalSpy swapped(w.view(), &QOpenGLWidget::frameSwapped);
    // update() only schedules a repaint; the swap signal shows that a frame was really drawn.
    w.view()->update();
    EXPECT_TRUE(qivui::waitFor([&] { return !swapped.isEmpty(); }, 10000));
}

QIV_UI_CORE_TEST(MainWindowFiles, WarningsAndErrorsKeepTheDialogOpenUntilOk)
{
    WindowSession w;
    QTemporaryDir dir;
    // A texture named by an absolute path: a warning, the load succeeds.
    const QString texture = QFileInfo(qivui::sampleScanPath()).dir().filePath(QStringLiteral("sample_scan.png"));
    {
        // The files are closed at the end of this block, so their content is on disk before the
        // load reads it.
        QFile mtl(dir.filePath(QStringLiteral("abs.mtl")));
        mtl.open(QIODevice::WriteOnly);
        mtl.write("newmtl m\nKd 1 1 1\nmap_Kd " + texture.toUtf8() + "\n");
        // The name contains markup and an entity. Treated as rich text it would come out changed,
        // and the title comparison below would notice.
        QFile obj(dir.filePath(QStringLiteral("abs <b>&amp; name.obj")));
        obj.open(QIODevice::WriteOnly);
        obj.write("mtllib abs.mtl\nusemtl m\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nvn 0 0 1\n"
                  "f 1/1/1 2/2/1 3/3/1\n");
    }
    const bool loaded = w.load(dir.filePath(QStringLiteral("abs <b>&amp; name.obj")));
    // Fetched before the result is asserted, so that a failed load can print its log.
    ProgressDialog* dialog = w->currentProgressDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(loaded) << dialog->findChild<QTextEdit*>(QStringLiteral("logEdit"))->toPlainText().toStdString();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->labelText(), QStringLiteral("Done!"));
    EXPECT_TRUE(dialog->hasLog());
    auto* ok = dialog->findChild<QPushButton*>(QStringLiteral("okButton"));
    ASSERT_TRUE(ok && ok->isVisible());
    // The dialog stays until OK is pressed, even though the load has ended.
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_TRUE(w.progressGone());
    const QString title = w->windowTitle();
    EXPECT_EQ(title, QDir::toNativeSeparators(dir.filePath(QStringLiteral("abs <b>&amp; name.obj"))));

    // A damaged file: "Fail!", and the window keeps what it showed.
    const QString broken = dir.filePath(QStringLiteral("broken.ply"));
    {
        QFile ply(broken);
        ply.open(QIODevice::WriteOnly);
        // The header promises 1000 vertices and only one row follows, so reading runs out of data.
        ply.write("ply\nformat ascii 1.0\nelement vertex 1000\nproperty float x\nproperty float y\n"
                  "property float z\nend_header\n1 2 3\n");
    }
    EXPECT_FALSE(w.load(broken));
    dialog = w->currentProgressDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->labelText(), QStringLiteral("Fail!"));
    auto* log = dialog->findChild<QTextEdit*>(QStringLiteral("logEdit"));
    EXPECT_TRUE(log->toPlainText().contains(QStringLiteral("ERROR:")));
    dialog->findChild<QPushButton*>(QStringLiteral("okButton"))->click();
    EXPECT_TRUE(w.progressGone());
    // A failed load leaves the title, the top recent file and the current index as they were.
    EXPECT_EQ(w->windowTitle(), title);
    EXPECT_EQ(storedRecent().first(), dir.filePath(QStringLiteral("abs <b>&amp; name.obj")));
    EXPECT_EQ(w->currentIndex(), 0u);
}

QIV_UI_CORE_TEST(MainWindowFiles, CancelAsksTheLoadToStopOnce)
{
    WindowSession w;
    // A first load gives the window a title and one recent file, against which the cancelled load
    // is compared.
    ASSERT_TRUE(w.load(qivui::writeTriangle(QDir::temp().filePath(QStringLiteral("first.obj")))));
    const QString title = w->windowTitle();
    QSignalSpy finished(core()->sceneIO(), &CSceneIO::finished);
    // The dialog already exists when loadFile() returns, so it can be fetched without processing
    // events in between.
    ASSERT_TRUE(core()->sceneIO()->loadFile(qivui::sampleScanPath()));
    ProgressDialog* dialog = w->currentProgressDialog();
    ASSERT_NE(dialog, nullptr);
    auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("cancelButton"));
    auto* bar = dialog->findChild<QProgressBar*>(QStringLiteral("progressBar"));
    // The click is handled inside this call, so label, bar and button can be checked at once,
    // before the load can report its end to the window.
    cancel->click();
    EXPECT_EQ(dialog->labelText(), QStringLiteral("Canceling..."));
    // With minimum and maximum both 0, a QProgressBar shows a busy indicator instead of a share.
    EXPECT_EQ(bar->maximum(), 0);
    // The disabled button is what keeps the user from asking a second time.
    EXPECT_FALSE(cancel->isEnabled());
    ASSERT_TRUE(qivui::waitFor([&] { return !finished.isEmpty() && core()->sceneIO()->state() == 0; }, 60000));
    // Cancelling is a request, and the load may still complete. Only when it reports failure must
    // the window have kept its old title and its single recent file.
    if (!finished.first().at(0).toBool()) {
        EXPECT_EQ(w->windowTitle(), title);
        EXPECT_EQ(storedRecent().size(), 1);
    }
    EXPECT_TRUE(w.progressGone());
}

// --- Every source of a load ends in the same window state ---

void expectSampleShown(WindowSession& w)
{
    EXPECT_EQ(w->windowTitle(), QDir::toNativeSeparators(qivui::sampleScanPath()));
    // Leaves the helper before the status check, which reads the model's counts.
    ASSERT_NE(w.firstModel(), nullptr);
    EXPECT_EQ(statusText(w), expectedStatus(qivui::sampleScanPath(), w.firstModel()));
    EXPECT_EQ(storedRecent(), QStringList{qivui::sampleScanPath()});
}

QIV_UI_CORE_TEST(MainWindowSources, ThePathSentOverTheFileOpenSocketLoads)
{
    WindowSession w;
    QSignalSpy finished(core()->sceneIO(), &CSceneIO::finished);
    QLocalSocket client;
    // A real client connects to the window's server, so the path takes the same way as one sent by
    // another process.
    client.connectToServer(w->ipcServer()->fullServerName());
    ASSERT_TRUE(client.waitForConnected(5000));
    QByteArray message;
    QDataStream out(&message, QIODevice::WriteOnly);
    // QDataStream writes a QString as a length followed by UTF-16 data, so the message is not bare
    // text and the receiver has to read it with the same stream format.
    out << qivui::sampleScanPath();
    client.write(message);
    client.flush();
    ASSERT_TRUE(qivui::waitFor([&] { return !finished.isEmpty() && core()->sceneIO()->state() == 0; }, 60000));
    expectSampleShown(w);
}

QIV_UI_CORE_TEST(MainWindowSources, AnOpenDocumentEventLoads)
{
    WindowSession w;
    EXPECT_TRUE(w.runAndWait([&] {
        // A posted event belongs to the event queue, which deletes it after delivery, so it must
        // be allocated with new.
        QCoreApplication::postEvent(qApp, new QFileOpenEvent(qivui::sampleScanPath()));
        return true;
    }));
    expectSampleShown(w);
}

QIV_UI_CORE_TEST(MainWindowSources, AFileDroppedOnTheViewLoads)
{
    WindowSession w;
    EXPECT_TRUE(w.runAndWait([&] {
        // sendEvent() delivers at once, so the data and both events can live on the stack until
        // the drop has been handled.
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(qivui::sampleScanPath())});
        const QPoint at = w.view()->rect().center();
        // A drop is preceded by a drag-enter event, in which the widget accepts or refuses the
        // data, so both are sent in that order.
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(w.view(), &enter);
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(w.view(), &drop);
        return true;
    }));
    expectSampleShown(w);
}

// The program itself with a file argument: a start-up hook watches the window
// and reports on the real standard error (the log has the streams).
void reportWhenLoaded()
{
    // The hook is part of the test binary and runs whenever an application object is created.
    // Without this variable it does nothing, so the other tests are not affected.
    if (!std::getenv("QIV_UI_MAIN_HOOK"))
        return;
    auto* answerer = new qivtest::ModalAnswerer(QMessageBox::Ok, qApp);
    // Reports progress dialogs as handled without pressing anything; other modal widgets are left
    // to the answerer's OK.
    answerer->setHandler([](QWidget* w) { return qobject_cast<ProgressDialog*>(w) != nullptr; });
    auto* poll = new QTimer(qApp);
    // The timer's lambda outlives this function, so it shares ownership of the clock.
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    QObject::connect(poll, &QTimer::timeout, [poll, started] {
        // Searched again at each tick, because the window does not exist yet when the hook is
        // installed.
        MainWindow* window = nullptr;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* w = qobject_cast<MainWindow*>(top))
                window = w;
        // The order matters: in the first ticks the core or its scene may still be missing, and
        // each test guards the ones after it.
        const bool loaded = window && core() && core()->scene() && !core()->scene()->models().empty() &&
                            core()->sceneIO()->state() == 0;
        // Reports as soon as the model is shown; the limit only ends a run that never loads.
        if (!loaded && started->elapsed() < 60000)
            return;
        poll->stop();
        // Without a window the title is empty, and without a scene the count is -1, which tells
        // that case from an empty scene.
        std::fprintf(stderr, "TITLE: %s\nMODELS: %d\n", window ? window->windowTitle().toUtf8().constData() : "",
                     core() && core()->scene() ? int(core()->scene()->models().size()) : -1);
        std::fflush(stderr);
        // Ends the event loop, so that the program returns by itself and the test can check its
        // exit code.
        QCoreApplication::quit();
    });
    poll->start(50);
}
// Qt calls the function while the application object is being constructed, so the timer is in
// place before the window is made.
Q_COREAPP_STARTUP_FUNCTION(reportWhenLoaded)

QIV_SCENARIO(ui_viewer_main)
{
    // Runs the program's real entry point with the arguments that the test hands to runScenario().
    return qivViewerMain(argc, argv);
}

// A plain TEST, because the viewer runs in a scenario of its own and creates its own application.
// The test only reads the lines that the hook prints there.
TEST(MainWindowSources, TheProgramOpensItsOneArgumentAndIgnoresSeveral)
{
    qivtest::TempHome home;
    qivui::ChildSetup setup(home);
    setup.env.emplace_back("QIV_UI_MAIN_HOOK", "1");
    auto r = qivtest::runScenario("ui_viewer_main", setup.env, {qivui::sampleScanPath().toStdString()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The newline is part of the search, so a title that merely begins with the path does not
    // pass.
    EXPECT_NE(r.err.find("TITLE: " + QDir::toNativeSeparators(qivui::sampleScanPath()).toStdString() + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("MODELS: 1\n"), std::string::npos) << r.err;

    // With two arguments no model appears, so the hook reports only when its limit of 60 seconds
    // is over. This half of the test therefore takes about a minute.
    r = qivtest::runScenario("ui_viewer_main", setup.env,
                             {qivui::sampleScanPath().toStdString(), qivui::sampleScanPath().toStdString()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("MODELS: 0\n"), std::string::npos) << r.err;
}

// --- The size line ---

QIV_UI_CORE_TEST(MainWindowStatus, SizesAreShownInTheLargestUnitTheyExceed)
{
    WindowSession w;
    QTemporaryDir dir;
    const struct
    {
        qint64 bytes;
        // The pairs lie on both sides of each change of unit. Exactly 1024 bytes stay "1024.00
        // Bytes", while 1025 bytes are 1.00098 KB and appear as "1.00 KB".
        const char* shown;
    } cases[] = {{0, "0.00 Bytes"},          {1024, "1024.00 Bytes"},     {1025, "1.00 KB"},
                 {1048576, "1024.00 KB"},    {1048577, "1.00 MB"},        {1536 * 1024, "1.50 MB"},
                 {1073741824, "1024.00 MB"}, {1073741825, "1.00 GB"}};
    for (const auto& c : cases) {
        const QString path = dir.filePath(QStringLiteral("f%1.obj").arg(c.bytes));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(c.bytes)); // sparse
        file.close();
        // The model has no meshes, so both counts are 0 and only the size of the file behind its
        // location varies.
        CModel model;
        model.setLocation(std::make_shared<QFile>(path));
        w->displayModelInfo(&model);
        EXPECT_EQ(statusText(w), QStringLiteral("Size: %1 / Verticies: 0 / Faces: 0").arg(QString::fromLatin1(c.shown)))
            << c.bytes;
    }
    // A null model clears the line.
    w->displayModelInfo(nullptr);
    EXPECT_TRUE(statusText(w).isEmpty());
}

// --- The window on screen ---

// The screen's pixels where the window is, as the X server shows them.
QImage grabScreen(WindowSession& w)
{
    QScreen* screen = w->screen();
    // grabWindow() counts from the screen's own corner. On a screen that begins at x 1920, a
    // window at global x 2020 is grabbed from x 100.
    const QPoint origin = w->mapToGlobal(QPoint(0, 0)) - screen->geometry().topLeft();
    return screen->grabWindow(0, origin.x(), origin.y(), w->width(), w->height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// Declared ahead because grabWindow() uses both of these before they are defined.
QRect inWindow(WindowSession& w, QWidget* widget, qreal ratio);
double changed(const QImage& a, const QImage& b, const QRect& area);

// A screenshot once the screen shows the view's latest frame (the X server
// may still hold an older picture for a moment, e.g. of a closed dialog).
QImage grabWindow(WindowSession& w)
{
    // Holds the latest attempt. It is returned even when no attempt matched within the 20 seconds,
    // so callers must check the picture themselves.
    QImage shot;
    qivui::waitFor(
        [&] {
            // A new spy for each attempt, so that only a swap during this attempt counts.
            QSignalSpy swapped(w.view(), &QOpenGLWidget::frameSwapped);
            w->update();
            w.view()->update();
            qivui::waitFor([&] { return !swapped.isEmpty(); }, 5000);
            // A swapped frame may not be on the screen yet, so the X server gets a moment.
            QTest::qWait(50);
            shot = grabScreen(w);
            // The view's own frame is the reference: the screenshot is good once its part under
            // the view shows the same picture.
            const QImage frame = w.view()->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
            const qreal ratio = qreal(shot.width()) / w->width();
            const QRect view = inWindow(w, w.view(), ratio);
            // The sizes have to agree before the comparison, which reads both pictures at the same
            // coordinates.
            if (shot.isNull() || frame.size() != view.size())
                return false;
            // Allows just under 2 percent of differing pixels.
            return changed(shot.copy(view), frame, frame.rect()) < 0.02;
        },
        20000);
    return shot;
}

QRect inWindow(WindowSession& w, QWidget* widget, qreal ratio)
{
    // Converts from the widget's logical units to pixels of the screenshot. With a ratio of 2, a
    // widget of 100 by 50 at (10,30) becomes 200 by 100 at (20,60).
    const QRect r(widget->mapTo(w.window.get(), QPoint(0, 0)), widget->size());
    return QRect(int(r.x() * ratio), int(r.y() * ratio), int(r.width() * ratio), int(r.height() * ratio));
}

// Share of the pixels in `area` whose colour differs from `other` at the same place.
double changed(const QImage& a, const QImage& b, const QRect& area)
{
    // A pixel counts when its three channel differences add up to more than 30: grey 100 against
    // grey 110 gives exactly 30 and passes as equal, against 111 it gives 33 and counts. The area
    // must not be empty and must lie inside both pictures. bottom() and right() are the last row
    // and column, hence the inclusive loops.
    int differing = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            if (std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q)) > 30)
                ++differing;
        }
    return double(differing) / double(area.width() * area.height());
}

// On the test's own X server: a window of a test running beside it on the
// shared display would otherwise be stacked over this one's pixels.
QIV_UI_CORE_TEST_PREPARED(MainWindowScreenshot, TheSampleScanFillsTheViewUnderTheMenuBar,
                          ::qivui::PrivateDisplay display;
                          ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
                          setup.env.emplace_back("DISPLAY", display.name()))
{
    WindowSession w;
    // Taken before the load, as the background against which the later pictures are compared.
    const QImage empty = grabWindow(w);
    ASSERT_TRUE(w.load(qivui::sampleScanPath()));
    ASSERT_TRUE(w.progressGone());
    // The model's meshes and texture reach the view in the frames after the load
    // ends; on a loaded machine that takes a few of them.
    QImage shot;
    QRect view, middle;
    qreal ratio = 1;
    // The result of the wait is not used. The checks below repeat its conditions, so a run that
    // never gets there still saves its picture before failing.
    qivui::waitFor(
        [&] {
            shot = grabWindow(w);
            if (shot.isNull())
                return false;
            ratio = qreal(shot.width()) / w->width();
            view = inWindow(w, w.view(), ratio);
            // A quarter of the view's width and height around its centre. A view of 800 by 600 at
            // the origin has its centre at (399,299), which gives 200 by 150 pixels from
            // (299,224).
            middle = QRect(view.center() - QPoint(view.width() / 8, view.height() / 8), view.size() / 4);
            return shot.rect().contains(view) && changed(shot, empty, middle) > 0.8;
        },
        30000);
    ASSERT_FALSE(shot.isNull());
    const QString file = QStringLiteral(QIV_UI_SCREENSHOT_DIR "/main_window_sample_scan.png");
    // Saved before the checks on its content, so the file named in their messages exists.
    shot.save(file);

    // The view: the model's textured colours over much of it, where the empty view had the background.
    ASSERT_TRUE(shot.rect().contains(view)) << file.toStdString();
    EXPECT_GT(changed(shot, empty, middle), 0.8) << file.toStdString();
    // The limit for the whole view is much lower, since the model need not reach its edges.
    EXPECT_GT(changed(shot, empty, view), 0.1) << file.toStdString();
    // Counts clearly coloured pixels on the 0 to 255 scale of hsvSaturation(). Grey shades have a
    // saturation near 0, so a model drawn without its texture colours would not reach the required
    // quarter of the area.
    int saturated = 0;
    for (int y = middle.top(); y <= middle.bottom(); ++y)
        for (int x = middle.left(); x <= middle.right(); ++x)
            if (QColor(shot.pixel(x, y)).hsvSaturation() > 90)
                ++saturated;
    EXPECT_GT(saturated, middle.width() * middle.height() / 4) << file.toStdString();

    // The menu bar: the style sheet's dark blue with light item texts.
    QWidget* bar = w.ui()->menuBar;
    ASSERT_TRUE(bar->isVisible());
    const QRect menu = inWindow(w, bar, ratio);
    ASSERT_GT(menu.height(), 10);
    // `ground` counts pixels whose channels differ from (40,49,73) by less than 24 in total:
    // (45,55,80) is 5 + 6 + 7 = 18 away and counts. Of the remaining pixels, the light ones count
    // as text.
    int ground = 0;
    int text = 0;
    for (int y = menu.top(); y <= menu.bottom(); ++y)
        for (int x = menu.left(); x <= menu.right(); ++x) {
            const QColor c(shot.pixel(x, y));
            if (std::abs(c.red() - 0x28) + std::abs(c.green() - 0x31) + std::abs(c.blue() - 0x49) < 24)
                ++ground;
            else if (c.lightness() > 150)
                ++text;
        }
    // The ground has to fill more than half of the bar, which leaves room for the texts and their
    // softened edges.
    EXPECT_GT(ground, menu.width() * menu.height() / 2) << file.toStdString();
    EXPECT_GT(text, 100) << file.toStdString();
    // The title of the window names the file, the status line its figures.
    EXPECT_EQ(w->windowTitle(), QDir::toNativeSeparators(qivui::sampleScanPath()));
    EXPECT_TRUE(statusText(w).startsWith(QStringLiteral("Size: ")));
}

} // namespace
