// The collection's progress and input dialogs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "CollectionTestSupport.h"
#include "collection/QivInputDialog.h"
#include "collection/QivProgressDialog.h"

// Builds real Qt widgets and reads back what a user would meet: window flags, sizes, fonts,
// selected text and result codes. The progress dialog is examined straight after construction,
// with no call to show(), and then closed to see that this counts as a cancel. The input dialog is
// built anew in each block, so no length limit or typed text carries over. Both tests call
// ensureApp() first, because Qt needs an application object before any widget exists.
TEST(QivProgressDialog, IsATopLevelWindowShownAtOnceAndCloseCancels)
{
    collectiontest::ensureApp();
    QMainWindow owner;
    owner.show();
    QivProgressDialog dialog("Exporting", "Cancel", 0, 10, &owner);
    EXPECT_EQ(dialog.parentWidget(), nullptr);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(dialog.isWindow());
    EXPECT_GE(dialog.minimumWidth(), 500);
    EXPECT_EQ(dialog.windowModality(), Qt::WindowModal);
    EXPECT_FALSE(dialog.windowFlags() & Qt::WindowContextHelpButtonHint);
    const auto labels = dialog.findChildren<QLabel*>();
    ASSERT_FALSE(labels.isEmpty());
    EXPECT_EQ(labels.first()->font().pixelSize(), 14);
    const auto buttons = dialog.findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons.first()->maximumWidth(), 200);

    // A spy records only signals emitted after it is attached, so it has to exist before close().
    QSignalSpy canceled(&dialog, &QProgressDialog::canceled);
    dialog.close();
    EXPECT_GE(canceled.count(), 1);
    EXPECT_TRUE(dialog.wasCanceled());
}

TEST(QivInputDialog, PromptLimitsAndWidths)
{
    collectiontest::ensureApp();
    {
        QivInputDialog dialog("Rename", "Old name", QString());
        EXPECT_EQ(dialog.lineEdit()->placeholderText(), "");
        EXPECT_TRUE(dialog.lineEdit()->hasSelectedText());
        EXPECT_EQ(dialog.lineEdit()->selectedText(), "Old name");
        EXPECT_EQ(dialog.windowModality(), Qt::WindowModal);
        dialog.lineEdit()->clear();
        // Sixty keystrokes against a limit of 50 leave 50 characters. With the limit raised to 70,
        // ten more all fit, giving 50 + 10 = 60, so raising the limit keeps the text already
        // typed.
        QTest::keyClicks(dialog.lineEdit(), QString(60, 'x'));
        EXPECT_EQ(dialog.text().size(), 50);
        dialog.setMaxInputLength(70);
        QTest::keyClicks(dialog.lineEdit(), QString(10, 'y'));
        EXPECT_EQ(dialog.text().size(), 60);
    }
    {
        const QString longTitle = QString("A very long title for the rename prompt ").repeated(3);
        QivInputDialog dialog(longTitle, "short", "Type a name");
        EXPECT_EQ(dialog.lineEdit()->placeholderText(), "Type a name");
        dialog.show();
        // The title bar is measured with the application name and one more character added. The
        // dialog must then exceed that by a fifth plus 100 pixels: a measured 600 asks for 600 *
        // 120 / 100 + 100 = 820.
        const int titleWidth =
            QFontMetrics(dialog.font()).boundingRect(longTitle + QCoreApplication::applicationName() + QChar(3)).width();
        EXPECT_GE(dialog.width(), titleWidth * 120 / 100 + 100);
    }
    {
        const QString longText = QString("w").repeated(50);
        QivInputDialog dialog("T", longText, QString());
        dialog.show();
        EXPECT_GE(dialog.width(), QFontMetrics(dialog.lineEdit()->font()).boundingRect(longText).width() + 60);
    }
    {
        QivInputDialog dialog("T", "name", QString());
        // exec() blocks in its own event loop, so the click is queued beforehand and fires once
        // that loop runs.
        QTimer::singleShot(0, [&] {
            for (QPushButton* b : dialog.findChildren<QPushButton*>())
                if (b->text() == "OK")
                    b->click();
        });
        EXPECT_EQ(dialog.exec(), QDialog::Accepted);
        // The same dialog runs a second time, which shows that an accepted dialog can be reopened
        // and that Cancel leaves the text as it was.
        QTimer::singleShot(0, [&] {
            for (QPushButton* b : dialog.findChildren<QPushButton*>())
                if (b->text() == "Cancel")
                    b->click();
        });
        EXPECT_EQ(dialog.exec(), QDialog::Rejected);
        EXPECT_EQ(dialog.text(), "name");
    }
}
