// The progress dialog of long operations: bar, cancel, log and its ending.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>

#include "ui/ProgressDialog.h"
#include "UiTestSupport.h"

namespace {

struct Parts
{
    QLabel* label;
    QProgressBar* bar;
    QPushButton* cancel;
    QPushButton* ok;
    QTextEdit* log;
};

Parts parts(ProgressDialog& d)
{
    return {d.findChild<QLabel*>(QStringLiteral("label")), d.findChild<QProgressBar*>(QStringLiteral("progressBar")),
            d.findChild<QPushButton*>(QStringLiteral("cancelButton")),
            d.findChild<QPushButton*>(QStringLiteral("okButton")), d.findChild<QTextEdit*>(QStringLiteral("logEdit"))};
}

TEST(ProgressDialog, StartsFramelessApplicationModalWithLogAndOkHidden)
{
    ProgressDialog dialog(nullptr);
    Parts p = parts(dialog);
    ASSERT_TRUE(p.label && p.bar && p.cancel && p.ok && p.log);
    EXPECT_EQ(dialog.windowModality(), Qt::ApplicationModal);
    EXPECT_TRUE(dialog.isModal());
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_FALSE(p.bar->isTextVisible());
    EXPECT_EQ(p.label->text(), QStringLiteral("TextLabel"));
    EXPECT_EQ(p.cancel->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(p.ok->text(), QStringLiteral("Ok"));
    EXPECT_TRUE(p.log->isReadOnly());
    EXPECT_EQ(p.log->minimumHeight(), 200);
    EXPECT_FALSE(dialog.hasLog());

    dialog.setMinimumDuration(500);
    EXPECT_FALSE(dialog.isVisible()); // only show() shows it
    dialog.show();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_FALSE(p.log->isVisible());
    EXPECT_FALSE(p.ok->isVisible());
    // The log takes the window's colour.
    EXPECT_EQ(p.log->palette().color(QPalette::Base), p.log->palette().color(QPalette::Window));
}

TEST(ProgressDialog, NegativeValuesGiveABusyBarAndPercentsADeterminateOne)
{
    ProgressDialog dialog(nullptr);
    Parts p = parts(dialog);
    dialog.setValue(-1);
    EXPECT_EQ(p.bar->minimum(), 0);
    EXPECT_EQ(p.bar->maximum(), 0);
    dialog.setValue(40);
    EXPECT_EQ(p.bar->maximum(), 100);
    EXPECT_EQ(p.bar->value(), 40);
    dialog.setRange(0, 0);
    EXPECT_EQ(p.bar->maximum(), 0);
}

TEST(ProgressDialog, EndingWithoutLogClosesAtOnceAndDeletesADeleteOnCloseDialog)
{
    QPointer<ProgressDialog> dialog = new ProgressDialog(nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    QSignalSpy accepted(dialog.data(), &QDialog::accepted);
    dialog->done(false);
    EXPECT_EQ(accepted.size(), 1);
    EXPECT_TRUE(qivui::waitFor([&] { return dialog.isNull(); }, 3000));
}

TEST(ProgressDialog, EndingWithLogWaitsForOkWithDoneOrFail)
{
    for (const bool success : {true, false}) {
        ProgressDialog dialog(nullptr);
        Parts p = parts(dialog);
        dialog.show();
        dialog.setValue(-1);
        if (success)
            dialog.warning(QStringLiteral("texture missing"));
        else
            dialog.error(QStringLiteral("cannot read"));
        EXPECT_TRUE(dialog.hasLog());
        EXPECT_TRUE(p.log->isVisible());
        dialog.done(success);
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(p.label->text(), success ? QStringLiteral("Done!") : QStringLiteral("Fail!"));
        EXPECT_EQ(p.bar->maximum(), 100);
        EXPECT_EQ(p.bar->value(), 100);
        EXPECT_TRUE(p.ok->isVisible());
        EXPECT_FALSE(p.cancel->isEnabled());
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        QTest::mouseClick(p.ok, Qt::LeftButton);
        EXPECT_EQ(accepted.size(), 1);
        EXPECT_FALSE(dialog.isVisible());
    }
}

TEST(ProgressDialog, CancelIsAskedOnceAndNeverClosesTheDialog)
{
    ProgressDialog dialog(nullptr);
    Parts p = parts(dialog);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QSignalSpy cancel(&dialog, &ProgressDialog::cancel);
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_EQ(cancel.size(), 1);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_FALSE(p.cancel->isEnabled());
    QTest::mouseClick(p.cancel, Qt::LeftButton);
    QTest::keyClick(&dialog, Qt::Key_Escape);
    dialog.reject();
    EXPECT_EQ(cancel.size(), 1);
    EXPECT_TRUE(dialog.isVisible());

    dialog.setCancelEnabled(true);
    QTest::mouseClick(p.cancel, Qt::LeftButton);
    QTest::mouseClick(p.cancel, Qt::LeftButton);
    EXPECT_EQ(cancel.size(), 2);
    EXPECT_TRUE(dialog.isVisible());
}

TEST(ProgressDialog, LogLinesShowMessagesAsTextWithColouredLabels)
{
    ProgressDialog dialog(nullptr);
    Parts p = parts(dialog);
    const QString hostile = QStringLiteral("<b>bold</b> & <img src='x'> %1 %2 %3 %4 <table>");
    dialog.error(hostile);
    dialog.warning(QStringLiteral("line one\nline two"));
    dialog.info(QStringLiteral("note"));
    const QString text = p.log->toPlainText();
    EXPECT_TRUE(text.contains(QStringLiteral("ERROR:"))) << text.toStdString();
    EXPECT_TRUE(text.contains(hostile)) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("WARNING:")));
    EXPECT_TRUE(text.contains(QStringLiteral("line one")));
    EXPECT_TRUE(text.contains(QStringLiteral("line two")));
    EXPECT_TRUE(text.contains(QStringLiteral("INFO:")));
    EXPECT_FALSE(p.log->toHtml().contains(QStringLiteral("<b>bold")));

    const QString html = p.log->toHtml();
    EXPECT_TRUE(html.contains(QStringLiteral("#dc3545"))) << html.toStdString();
    EXPECT_TRUE(html.contains(QStringLiteral("#f09030"))) << html.toStdString();
    EXPECT_TRUE(html.contains(dialog.palette().color(QPalette::WindowText).name()));

    // The label column holds the widest label plus 10 pixels.
    const QFontMetrics metrics(p.log->font());
    int widest = 0;
    for (const char* label : {"INFO:", "WARNING:", "ERROR:"})
        widest = std::max(widest, metrics.horizontalAdvance(QString::fromLatin1(label)));
    EXPECT_TRUE(html.contains(QStringLiteral("width=\"%1\"").arg(widest + 10))) << html.toStdString();
}

TEST(ProgressDialog, TheFirstLogLineGrowsTheDialogAndCentresItOverItsParent)
{
    QWidget parent;
    parent.setGeometry(100, 80, 1000, 800);
    parent.show();
    ProgressDialog dialog(&parent);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    const int before = dialog.height();
    dialog.warning(QStringLiteral("first"));
    EXPECT_GT(dialog.height(), before + 150);
    const QPoint centre = dialog.frameGeometry().center();
    const QPoint expected = parent.frameGeometry().center();
    EXPECT_LE((centre - expected).manhattanLength(), 4)
        << centre.x() << "," << centre.y() << " vs " << expected.x() << "," << expected.y();
    const QRect placed = dialog.geometry();
    dialog.warning(QStringLiteral("second"));
    dialog.error(QStringLiteral("third"));
    EXPECT_EQ(dialog.geometry(), placed);
}

} // namespace
