// Menu tool tips: the delay, the switch between entries, and what hides them.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include "ui/ToolTip.h"
#include "UiTestSupport.h"

namespace {

// Drives the ToolTip helper on a menu bar with two menus and checks when a tip appears, changes
// and goes. SetUp() builds entries that differ in their tips, creates the helper and opens the
// first menu; the tests then emit QMenu::hovered themselves or pass events to the filter, so no
// real pointer is needed. QToolTip's state belongs to the whole process, so hideAll() runs before
// and after each test. Positive checks poll with a time limit, while checks that nothing appears
// first let the delay run out.
class ToolTipTest : public ::testing::Test
{
protected:
    // The menus and their actions exist before the ToolTip is created on the menu bar, and the
    // popup comes last because it needs a window that is on screen. A failed ASSERT here makes
    // GoogleTest skip the test body.
    void SetUp() override
    {
        window.resize(400, 300);
        menu = window.menuBar()->addMenu(QStringLiteral("&File"));
        menu->setToolTipsVisible(true);
        own = menu->addAction(QStringLiteral("&Open..."));
        own->setToolTip(QStringLiteral("Open file from disk"));
        other = menu->addAction(QStringLiteral("&Save As..."));
        other->setToolTip(QStringLiteral("Save file"));
        repeating = menu->addAction(QStringLiteral("E&xit"));
        // Equals the entry's text once the mnemonic mark is dropped ("E&xit" gives "Exit"), so it
        // counts as no tip of its own.
        repeating->setToolTip(QStringLiteral("Exit"));
        untipped = menu->addAction(QStringLiteral("&Import Collection..."));
        submenu = menu->addMenu(QStringLiteral("Recent &Files"));
        submenu->setToolTip(QStringLiteral("List of recently opened files"));
        quiet = window.menuBar()->addMenu(QStringLiteral("&Language"));
        quietAction = quiet->addAction(QStringLiteral("English"));
        quietAction->setToolTip(QStringLiteral("Shown nowhere"));
        tips = new ToolTip(window.menuBar());
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        menu->popup(window.mapToGlobal(QPoint(10, 30)));
        hideAll();
    }
    void TearDown() override { hideAll(); }

    static void hideAll()
    {
        QToolTip::hideText();
        // QToolTip hides a tip after a short delay of its own, so its end has to be waited for.
        qivui::waitFor([] { return !QToolTip::isVisible(); }, 2000);
    }
    // Requires the exact text as well, so a tip left over from another entry does not count.
    static bool shows(const QString& text)
    {
        return QToolTip::isVisible() && QToolTip::text() == text;
    }
    // Processes events until a timer started now with twice the tips' delay has
    // fired: timers fire in the order they fall due, so a tip whose delay was
    // started before has had its turn by then, however slow the machine.
    static void waitPastTheDelay()
    {
        bool passed = false;
        QTimer::singleShot(2 * ToolTip::DelayMs, Qt::PreciseTimer, qApp, [&passed] { passed = true; });
        // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs
        // on.
        ASSERT_TRUE(qivui::waitFor([&] { return passed; }, 60000));
    }

    QMainWindow window;
    // The menus and actions belong to their Qt parents and go with the window; these pointers only
    // refer to them.
    QMenu* menu = nullptr;
    QMenu* submenu = nullptr;
    QMenu* quiet = nullptr;
    QAction* own = nullptr;
    QAction* other = nullptr;
    QAction* repeating = nullptr;
    QAction* untipped = nullptr;
    QAction* quietAction = nullptr;
    ToolTip* tips = nullptr;
};

TEST_F(ToolTipTest, DefaultTipsAreThoseThatRepeatTheText)
{
    EXPECT_TRUE(ToolTip::isDefaultToolTip(nullptr));
    EXPECT_FALSE(ToolTip::isDefaultToolTip(own));
    EXPECT_TRUE(ToolTip::isDefaultToolTip(repeating));
    EXPECT_TRUE(ToolTip::isDefaultToolTip(untipped)); // never given a tip of its own
    EXPECT_FALSE(ToolTip::isDefaultToolTip(submenu->menuAction()));
    // Neither text nor tip: an empty tip counts as a default one too.
    QAction empty;
    EXPECT_TRUE(ToolTip::isDefaultToolTip(&empty));
    EXPECT_EQ(ToolTip::toolTip(submenu->menuAction()), QStringLiteral("List of recently opened files"));
    EXPECT_EQ(ToolTip::toolTip(own), QStringLiteral("Open file from disk"));
    EXPECT_TRUE(ToolTip::toolTip(nullptr).isEmpty());
}

TEST_F(ToolTipTest, ATipShowsAfterTheDelayAndNotBefore)
{
    QElapsedTimer clock;
    clock.start();
    emit menu->hovered(own);
    QCoreApplication::processEvents();
    // Not at once (unless this thread stood still for the whole delay).
    const bool atOnce = QToolTip::isVisible();
    // Multiplying before dividing keeps the integer bound within 1 ms of nine tenths of the delay.
    EXPECT_TRUE(!atOnce || clock.elapsed() >= ToolTip::DelayMs * 9 / 10);
    ASSERT_TRUE(qivui::waitFor([&] { return shows(QStringLiteral("Open file from disk")); }, 5000));
    // A coarse timer may fire up to 5 % early.
    EXPECT_GE(clock.elapsed(), ToolTip::DelayMs * 9 / 10);
}

TEST_F(ToolTipTest, LeavingTheEntryBeforeTheDelayShowsNothing)
{
    emit menu->hovered(own);
    QEvent leave(QEvent::HoverLeave);
    // sendEvent() delivers before it returns, so the event may live on the stack and the running
    // delay is cancelled before the wait starts.
    QCoreApplication::sendEvent(menu, &leave); // through the installed filter
    waitPastTheDelay();
    EXPECT_FALSE(QToolTip::isVisible());
}

TEST_F(ToolTipTest, WhileATipIsUpTheNextEntrysTipShowsAtOnce)
{
    emit menu->hovered(own);
    ASSERT_TRUE(qivui::waitFor([&] { return shows(QStringLiteral("Open file from disk")); }, 5000));
    emit menu->hovered(other);
    // No events are processed since the signal, so the text must have been replaced inside the
    // signal's handler, without a new delay.
    EXPECT_TRUE(shows(QStringLiteral("Save file")));
    emit menu->hovered(submenu->menuAction());
    EXPECT_TRUE(shows(QStringLiteral("List of recently opened files")));
}

TEST_F(ToolTipTest, AnEntryWithoutItsOwnTipHidesTheTipAndShowsNone)
{
    emit menu->hovered(own);
    ASSERT_TRUE(qivui::waitFor([&] { return shows(QStringLiteral("Open file from disk")); }, 5000));
    emit menu->hovered(repeating);
    EXPECT_TRUE(qivui::waitFor([] { return !QToolTip::isVisible(); }, 2000));
    // The tip is already gone here, so this checks that such an entry starts no delay either.
    emit menu->hovered(untipped);
    waitPastTheDelay();
    EXPECT_FALSE(QToolTip::isVisible());
}

TEST_F(ToolTipTest, AMenuWithoutToolTipsNeverShowsThem)
{
    // This action has a tip of its own; what keeps it back is the menu, where toolTipsVisible was
    // left at Qt's default, false.
    emit quiet->hovered(quietAction);
    waitPastTheDelay();
    EXPECT_FALSE(QToolTip::isVisible());
}

TEST_F(ToolTipTest, TheMenusOwnTipsAreSwallowedAndLeavingOrClosingHidesTheTip)
{
    QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), menu->mapToGlobal(QPoint(5, 5)));
    // True means the event stops at the filter, so QMenu does not get to show a tip by itself.
    EXPECT_TRUE(tips->eventFilter(menu, &help));

    emit menu->hovered(own);
    ASSERT_TRUE(qivui::waitFor([&] { return shows(QStringLiteral("Open file from disk")); }, 5000));
    QEvent leave(QEvent::HoverLeave);
    EXPECT_TRUE(tips->eventFilter(menu, &leave));
    EXPECT_TRUE(qivui::waitFor([] { return !QToolTip::isVisible(); }, 2000));

    // A delay still running when the menu closes shows nothing.
    emit menu->hovered(other);
    menu->hide();
    waitPastTheDelay();
    EXPECT_FALSE(QToolTip::isVisible());

    // Hides the fixture's action of the same name from here on, so it has to follow the last use
    // of that action. An unrelated event must pass through the filter.
    QEvent other(QEvent::Paint);
    EXPECT_FALSE(tips->eventFilter(menu, &other));
}

} // namespace
