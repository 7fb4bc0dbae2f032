// The log file: banner, timed lines, redirected streams, and whole lines under
// concurrent writers.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDebug>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <atomic>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "testing/Scenario.h"
#include "testing/TempHome.h"

namespace {

// The final newline is cut off first, because split would otherwise add an empty last entry:
// "a\nb\n" gives two lines, not three. An empty file still gives one empty line.
QStringList fileLines(const std::string& path)
{
    QString text = QString::fromStdString(qivtest::readFile(path));
    if (text.endsWith('\n'))
        text.chop(1);
    return text.split('\n');
}

// Date, time and the text between "on" and "build from" may vary; the rest must match exactly, so
// a change to the banner's version or build text needs a change here.
const QRegularExpression kBanner(
    QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d Starting QIVViewer 22\\.04\\.21\\.1220 on .+ build from "
                   "0xe526287b$"));
// Captures the message behind a time with milliseconds: "12:34:56.789 first" yields "first". A
// line without a time does not match at all.
const QRegularExpression kTimed(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d (.*)$"));

} // namespace

TEST(Log, BannerThenTimedLinesAndPlaceholdersKept)
{
    qivtest::TempHome home;
    const std::string path = home.path() + "/viewer.log";
    {
        // The inner scope destroys the log before the file is read, so the check does not depend
        // on when lines are flushed.
        Log log(QString::fromStdString(path), nullptr);
        // The text looks like a QString::arg pattern on purpose: a log that filled in the time
        // after joining the message would replace %1 or %2.
        log.write(QStringLiteral("first %1 %2 line"));
        log.write(QStringLiteral("two\nparts"));
    }
    const QStringList lines = fileLines(path);
    // Banner, the first message, and two lines for the message with a line break inside.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(kBanner.match(lines[0]).hasMatch()) << lines[0].toStdString();
    const auto m = kTimed.match(lines[1]);
    ASSERT_TRUE(m.hasMatch()) << lines[1].toStdString();
    EXPECT_EQ(m.captured(1), QStringLiteral("first %1 %2 line"));
    EXPECT_TRUE(kTimed.match(lines[2]).hasMatch());
    EXPECT_EQ(lines[3], QStringLiteral("parts")); // later lines of a message carry no time
}

TEST(Log, NewStartEmptiesTheFile)
{
    qivtest::TempHome home;
    const std::string path = home.path() + "/viewer.log";
    {
        Log log(QString::fromStdString(path), nullptr);
        log.write(QStringLiteral("from the first run"));
    }
    {
        Log log(QString::fromStdString(path), nullptr);
        log.write(QStringLiteral("from the second run"));
    }
    const QStringList lines = fileLines(path);
    // Banner and one message: had the second start appended, there would be four lines.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("from the second run")));
}

TEST(Log, UnwritableFileIsSilentlyIgnored)
{
    // The parent folder does not exist, so the file cannot be opened. The test passes when both
    // construction and writing return normally.
    Log log(QStringLiteral("/nonexistent-folder/deeper/viewer.log"), nullptr);
    log.write(QStringLiteral("lost"));
    SUCCEED();
}

// Streams and Qt messages are redirected in a child, so this process keeps its own.
QIV_SCENARIO(log_redirection)
{
    QCoreApplication app(argc, argv);
    Log log(QString::fromLocal8Bit(argv[1]), nullptr);
    // From here on Qt messages, cout and cerr of this process all go to the file named by the
    // first argument.
    log.setAsQtMessageHandler();
    log.setAsCoutMessageHandler();
    log.setAsCerrMessageHandler();
    std::cout << "plain out " << 42 << std::endl;
    std::cerr << "plain err" << std::endl;
    // Joined at once, so that this line lands before the debug message. The parent checks these
    // first four messages by fixed position.
    std::thread([] { qWarning("warning from a worker"); }).join();
    qDebug() << "debug message";

    // Many writers at once: stream lines made of several pieces, Qt messages and direct writes.
    constexpr int kThreads = 8, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &log] {
            for (int i = 0; i < kLines; ++i) {
                // Each thread rotates through the four routes, 75 lines on each. The stream lines
                // are built from several insertions, so another thread can get in between the
                // pieces unless they are gathered per thread.
                switch (i % 4) {
                case 0: std::cout << "cout " << t << ' ' << i << " end" << std::endl; break;
                case 1: std::cerr << "cerr " << t << ' ' << i << " end\n"; break;
                case 2: qDebug("qt %d %d end", t, i); break;
                default: log.write(QStringLiteral("direct %1 %2 end").arg(t).arg(i)); break;
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // A thread that ends in the middle of a line still delivers its text, as a line of its own.
    std::thread([] { std::cout << "partial from a worker"; }).join();
    // Written after the worker has been joined, so its place in the file shows whether the
    // unfinished text was delivered by the time the thread ended.
    log.write(QStringLiteral("after the worker"));
    return 0;
}

TEST(Log, RedirectedStreamsAndQtMessagesLandWholeLines)
{
    qivtest::TempHome home;
    const std::string path = home.path() + "/viewer.log";
    const auto r = qivtest::runScenario("log_redirection", {}, {path});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, ""); // nothing reached the real standard output
    const QStringList lines = fileLines(path);
    ASSERT_GE(lines.size(), 5);
    EXPECT_EQ(lines[1], QStringLiteral("plain out 42")); // no time on stream output
    EXPECT_EQ(lines[2], QStringLiteral("plain err"));
    EXPECT_TRUE(kTimed.match(lines[3]).hasMatch());
    EXPECT_TRUE(lines[3].endsWith(QStringLiteral(" warning from a worker")));
    EXPECT_TRUE(lines[4].endsWith(QStringLiteral(" debug message")));

    // Stream lines carry no time while Qt messages and direct writes do, hence two patterns. In
    // both, group 2 is the thread and group 3 its line counter.
    const QRegularExpression stream(QStringLiteral("^(cout|cerr) (\\d+) (\\d+) end$"));
    const QRegularExpression timed(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d (qt|direct) (\\d+) (\\d+) end$"));
    int counted = 0;
    // The counter expected next from each thread. Lines of different threads may mix freely, but
    // those of one thread must keep their order even across the four routes.
    std::vector<int> next(8, 0);
    // Starts behind the banner and the four messages checked above.
    for (int i = 5; i < lines.size(); ++i) {
        const QString& l = lines[i];
        if (l.startsWith(QStringLiteral("partial")) || l.endsWith(QStringLiteral(" after the worker")))
            continue;
        auto m = stream.match(l);
        if (!m.hasMatch())
            m = timed.match(l);
        ASSERT_TRUE(m.hasMatch()) << "mixed or broken line: " << l.toStdString();
        const int t = m.captured(2).toInt(), n = m.captured(3).toInt();
        EXPECT_EQ(n, next[t]) << "lines of one thread out of order";
        // Set from the line just read and not merely incremented, so one missing line is reported
        // once and not again for every later line of that thread.
        next[t] = n + 1;
        ++counted;
    }
    // The order check cannot notice lines missing from the end of a thread's output; the total of
    // 2400 does.
    EXPECT_EQ(counted, 8 * 300);
    // Looks for an entry equal to the whole text, so a partial line glued to something else counts
    // as not found and gives -1.
    const int partial = lines.indexOf(QStringLiteral("partial from a worker"));
    ASSERT_GE(partial, 0);
    ASSERT_LT(partial + 1, lines.size());
    EXPECT_TRUE(lines[partial + 1].endsWith(QStringLiteral(" after the worker"))) << lines[partial + 1].toStdString();
}
