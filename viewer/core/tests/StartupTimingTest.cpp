// The start-up timing lines: kept until the log is up, then written in order,
// with times that add up and cover the time before main.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRegularExpression>
#include <QStringList>

#include <chrono>
#include <thread>

#include "core/StartupTiming.h"

namespace {

// Taken before main runs: the process had started by then.
const auto g_beforeMain = std::chrono::steady_clock::now();

// Qt takes the message handler as a plain function pointer, which cannot carry state, so the
// captured lines live in a global that SetUp empties before each test.
QStringList g_written;

void capture(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtDebugMsg)
        g_written.append(message);
}

struct Line
{
    QString step;
    double total = 0;
    double delta = 0;
};

// For example, "start-up: core 41.3 ms (+0.2 ms)" gives step "core", total 41.3 and delta 0.2. The
// pattern accepts a minus sign in the delta, so a negative one reaches the tests' own checks. A
// line of another form records a failure and comes back with an empty step and zeros.
Line parse(const QString& line)
{
    static const QRegularExpression form(
        QStringLiteral("^start-up: (.+) (\\d+\\.\\d) ms \\(\\+(-?\\d+\\.\\d) ms\\)$"));
    const QRegularExpressionMatch m = form.match(line);
    EXPECT_TRUE(m.hasMatch()) << line.toStdString();
    return {m.captured(1), m.captured(2).toDouble(), m.captured(3).toDouble()};
}

class StartupTimingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_written.clear();
        m_previous = qInstallMessageHandler(capture);
    }
    // Puts the earlier handler back so that messages logged after this test are no longer
    // captured.
    void TearDown() override { qInstallMessageHandler(m_previous); }

    QtMessageHandler m_previous = nullptr;
};

} // namespace

TEST_F(StartupTimingTest, StepsWaitForTheLogThenFollowInOrder)
{
    StartupTiming::begin();
    StartupTiming::mark(QStringLiteral("platform prepared"));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    StartupTiming::mark(QStringLiteral("application object"));
    EXPECT_TRUE(g_written.isEmpty()) << "written before the log exists";

    StartupTiming::flush();
    // Two marks give three lines because begin() itself adds "process start to main". The
    // assertion stops the test before the fixed indexes below are used.
    ASSERT_EQ(g_written.size(), 3);
    StartupTiming::mark(QStringLiteral("core"));
    ASSERT_EQ(g_written.size(), 4) << "a mark after the flush is written at once";
    EXPECT_EQ(g_written, StartupTiming::lines());

    const QStringList steps = {QStringLiteral("process start to main"), QStringLiteral("platform prepared"),
                               QStringLiteral("application object"), QStringLiteral("core")};
    double sum = 0;
    double previousTotal = 0;
    for (int i = 0; i < g_written.size(); ++i) {
        const Line line = parse(g_written.at(i));
        EXPECT_EQ(line.step, steps.at(i));
        EXPECT_GE(line.delta, 0.0);
        EXPECT_GE(line.total, previousTotal);
        // Each delta counts from the line before it, so the deltas together should reach the last
        // total.
        sum += line.delta;
        previousTotal = line.total;
    }
    // Each delta is rounded to 0.1 ms on its own.
    EXPECT_NEAR(sum, previousTotal, 0.05 * g_written.size() + 1e-9);
    // Index 2 is "application object", the mark made after the sleep. The bound of 29 leaves a
    // millisecond of slack.
    EXPECT_GE(parse(g_written.at(2)).delta, 29.0) << "the 30 ms between the two marks";
}

TEST_F(StartupTimingTest, TheClockCountsTheTimeBeforeMain)
{
    StartupTiming::begin();
    // The static g_beforeMain was set after the process started, so this figure should be the
    // larger one, apart from the clock tick.
    const double since = StartupTiming::sinceProcessStart();
    const double sinceStaticInit =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_beforeMain).count();
    // The process start is known to a clock tick (10 ms where ticks are 100 Hz).
    EXPECT_GE(since, sinceStaticInit - 20.0);
    EXPECT_LT(since, sinceStaticInit + 60.0 * 1000.0);
    // value(0) gives an empty string for an empty list, so a missing line fails in parse() instead
    // of reading out of range.
    const Line first = parse(StartupTiming::lines().value(0));
    EXPECT_EQ(first.step, QStringLiteral("process start to main"));
    EXPECT_DOUBLE_EQ(first.total, first.delta);
}

TEST_F(StartupTimingTest, BeginForgetsAnEarlierStart)
{
    StartupTiming::begin();
    StartupTiming::mark(QStringLiteral("old"));
    StartupTiming::flush();
    g_written.clear();
    StartupTiming::begin();
    StartupTiming::mark(QStringLiteral("new"));
    EXPECT_TRUE(g_written.isEmpty()) << "a new start keeps its lines until its own flush";
    // The two lines are the one begin() adds and "new", so "old" is gone.
    ASSERT_EQ(StartupTiming::lines().size(), 2);
    EXPECT_EQ(parse(StartupTiming::lines().at(1)).step, QStringLiteral("new"));
}
