// The modal file questions and the proxy style of the status-bar buttons.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QPainter>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#include "testing/ModalAnswerer.h"
#include "ui/MacFileDialogs.h"
#include "UiTestSupport.h"

namespace {

// Creates or truncates the file and leaves one byte in it. The data is on disk when the helper
// returns, because the QFile closes as it goes out of scope. ASSERT_TRUE only leaves this helper:
// a failed open marks the test as failed, but the caller carries on.
void touch(const QString& path)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
}

// The call under test blocks until the dialog is answered, so the expectations about the dialog
// sit in the handler and run in the middle of that call. `seen` shows afterwards that the handler
// met a file dialog at all.
TEST(FileDialogs, OpenReturnsTheChosenFileAndShowsTheRequestedDialog)
{
    QTemporaryDir dir;
    // The space in the name makes the path one that has to survive being typed and returned as a
    // single name.
    const QString existing = dir.filePath(QStringLiteral("scan one.obj"));
    touch(existing);

    qivtest::ModalAnswerer answerer;
    QFileDialog* seen = nullptr;
    answerer.setHandler([&](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        // Widgets declined with false are left to the answerer's own reply.
        if (!dialog)
            return false;
        seen = dialog;
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Open file"));
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);
        EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
        // Application-modal, shown with open(), which makes it window-modal while it is up.
        EXPECT_TRUE(dialog->isModal());
        EXPECT_EQ(dialog->viewMode(), QFileDialog::Detail);
        // Canonical paths are compared because the temporary folder may be reached through a
        // symbolic link.
        EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(dir.path()).canonicalPath());
        // The single filter string passed below has to arrive as two entries, split at the double
        // semicolon.
        EXPECT_EQ(dialog->nameFilters(),
                  (QStringList{QStringLiteral("Meshes (*.obj *.ply)"), QStringLiteral("All (*)")}));
        qivui::typeIntoFileDialog(dialog, existing);
        return true;
    });
    // Timers keep running while the dialog waits for its answer.
    bool ticked = false;
    // Nothing else in this test processes events between here and the check, so the timer can only
    // fire inside the blocking call.
    QTimer::singleShot(10, [&] { ticked = true; });
    const QString chosen = CMacFileDialogs::getOpenFileName(nullptr, QStringLiteral("Open file"), dir.path(),
                                                            QStringLiteral("Meshes (*.obj *.ply);;All (*)"));
    EXPECT_NE(seen, nullptr);
    EXPECT_TRUE(ticked);
    EXPECT_EQ(QFileInfo(chosen).canonicalFilePath(), QFileInfo(existing).canonicalFilePath());
}

TEST(FileDialogs, OpenOnlyAcceptsExistingFiles)
{
    QTemporaryDir dir;
    qivtest::ModalAnswerer answerer; // answers the "file not found" box with OK
    int asked = 0;
    answerer.setHandler([&](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        if (!dialog)
            return false;
        // The refused name leaves the same dialog open, so the handler meets it again. The first
        // meeting types the missing name and later ones reject; without that reject the question
        // would never end.
        if (++asked == 1) {
            qivui::typeIntoFileDialog(dialog, dir.filePath(QStringLiteral("missing.obj"))); // refused: it stays
        } else {
            dialog->reject();
        }
        return true;
    });
    const QString chosen =
        CMacFileDialogs::getOpenFileName(nullptr, QStringLiteral("Open file"), dir.path(), QString());
    EXPECT_TRUE(chosen.isEmpty()) << chosen.toStdString();
    // Had the missing name been accepted, the handler would have been asked just once.
    EXPECT_GE(asked, 2);
}

TEST(FileDialogs, SaveReturnsANameThatNeedNotExistAndAnEmptyFilterShowsAllFiles)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("new model.ply"));
    qivtest::ModalAnswerer answerer;
    answerer.setHandler([&](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        if (!dialog)
            return false;
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(dialog->fileMode(), QFileDialog::AnyFile);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Save file"));
        // Compared with a newly made dialog instead of a literal, so the expectation follows Qt's
        // own default filter.
        EXPECT_EQ(dialog->nameFilters(), QFileDialog(nullptr).nameFilters());
        qivui::typeIntoFileDialog(dialog, target);
        return true;
    });
    const QString chosen = CMacFileDialogs::getSaveFileName(nullptr, QStringLiteral("Save file"), dir.path(), QString());
    EXPECT_EQ(chosen, target);
    // Asking for a name must not create the file.
    EXPECT_FALSE(QFile::exists(target));
}

TEST(FileDialogs, CancelGivesAnEmptyAnswerEvenWithASelection)
{
    QTemporaryDir dir;
    const QString existing = dir.filePath(QStringLiteral("a.obj"));
    touch(existing);
    qivtest::ModalAnswerer answerer;
    answerer.setHandler([&](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        if (!dialog)
            return false;
        // Selecting before rejecting gives the dialog a path that could leak into the answer.
        dialog->selectFile(existing);
        dialog->reject();
        return true;
    });
    EXPECT_TRUE(CMacFileDialogs::getOpenFileName(nullptr, QStringLiteral("x"), QString(), QString()).isEmpty());
    EXPECT_TRUE(CMacFileDialogs::getSaveFileName(nullptr, QStringLiteral("x"), QString(), QString()).isEmpty());
    EXPECT_TRUE(CMacFileDialogs::getExistingDirectory(nullptr, QStringLiteral("x"), QString(), QFileDialog::Directory)
                    .isEmpty());
}

TEST(FileDialogs, TheDirectoryQuestionUsesTheCallersModeAndNoFilter)
{
    QTemporaryDir dir;
    qivtest::ModalAnswerer answerer;
    answerer.setHandler([&](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        if (!dialog)
            return false;
        EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);
        qivui::typeIntoFileDialog(dialog, dir.path());
        return true;
    });
    const QString chosen =
        CMacFileDialogs::getExistingDirectory(nullptr, QStringLiteral("Folder"), dir.path(), QFileDialog::Directory);
    EXPECT_EQ(QDir(chosen).canonicalPath(), QDir(dir.path()).canonicalPath());
}

// Bounding box of the pixels of one colour.
QRect colourBox(const QImage& image, QRgb colour)
{
    // Starts null, and uniting a null rectangle with a pixel gives that pixel. Matches at (2,3)
    // and (5,4) give a box 4 wide and 2 high at (2,3). Without a match the result stays empty. The
    // mask drops the alpha byte, so only red, green and blue count.
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if ((image.pixel(x, y) & 0xffffff) == (colour & 0xffffff))
                box |= QRect(x, y, 1, 1);
    return box;
}

// Renders the button off screen, so it need not be shown. setDown() changes the look without
// emitting a click.
QRect iconPlace(QToolButton& button, bool down)
{
    button.setDown(down);
    return colourBox(button.grab().toImage(), qRgb(255, 0, 255));
}

TEST(PreventShiftProxyStyle, APressedButtonsIconStaysWhereItWas)
{
    // A base style that shifts pressed buttons, so that the proxy has something to prevent.
    const QString previous = QApplication::style()->objectName();
    // The application takes ownership of the style it is given, so the earlier one is remembered
    // by name and created anew at the end.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Windows")));
    {
        // This block destroys the widgets and the local style before the application style is
        // replaced.
        QPixmap magenta(16, 16);
        magenta.fill(qRgb(255, 0, 255));
        QToolButton plain;
        plain.setIcon(QIcon(magenta));
        plain.resize(32, 32);
        const QRect plainUp = iconPlace(plain, false);
        const QRect plainDown = iconPlace(plain, true);
        // An empty box would mean that the icon was not drawn, and the comparisons of places would
        // prove nothing.
        ASSERT_FALSE(plainUp.isEmpty());
        EXPECT_NE(plainUp, plainDown) << "the base style does not shift";

        CPreventShiftProxyStyle style;
        EXPECT_EQ(style.pixelMetric(QStyle::PM_ButtonShiftHorizontal), 0);
        EXPECT_EQ(style.pixelMetric(QStyle::PM_ButtonShiftVertical), 0);
        // A metric other than the two shifts has to come through from the base style unchanged.
        EXPECT_EQ(style.pixelMetric(QStyle::PM_ButtonMargin), QApplication::style()->pixelMetric(QStyle::PM_ButtonMargin));
        QToolButton button;
        // QWidget::setStyle() takes no ownership. `style` is declared before `button`, so it
        // outlives it.
        button.setStyle(&style);
        button.setIcon(QIcon(magenta));
        button.resize(32, 32);
        EXPECT_EQ(iconPlace(button, false), iconPlace(button, true));
    }
    QApplication::setStyle(QStyleFactory::create(previous));
}

} // namespace
