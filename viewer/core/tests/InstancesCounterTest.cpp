// The running-instance counter with several real viewer-like processes: each
// child creates the core and a counter, reports what it saw, and stays alive
// until told to quit, so the count goes up and down across processes.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QSharedMemory>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

#include <cstring>
#include <memory>
#include <vector>

#include "core/ApplicationInstancesCounter.h"
#include "core/Core.h"
#include "testing/Scenario.h"
#include "testing/TempHome.h"

namespace {

// Child: argv[1] report file, argv[2] quit file, argv[3] "ok" or "tick" (how to answer the box).
int viewerChild(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    const QString report = QString::fromLocal8Bit(argv[1]);
    const QString quit = QString::fromLocal8Bit(argv[2]);
    const bool tick = std::strcmp(argv[3], "tick") == 0;

    QApplication app(argc, argv);
    CCore::create();

    int boxes = 0;
    QString boxText;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&]() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible())
                continue;
            ++boxes;
            boxText = box->text() + QStringLiteral("|") + (box->checkBox() ? box->checkBox()->text() : QString());
            if (tick && box->checkBox())
                box->checkBox()->setChecked(true);
            box->button(QMessageBox::Ok)->click();
        }
    });
    answer.start(20);

    auto counter = std::make_unique<ApplicationInstancesCounter>();
    QElapsedTimer timer;
    timer.start();
    while (!counter->isIncrementFinished() && timer.elapsed() < 20000)
        app.processEvents(QEventLoop::AllEvents, 10);

    // Written under another name and renamed, so the parent never reads a half-written line.
    QSaveFile out(report);
    if (!out.open(QIODevice::WriteOnly))
        return 3;
    out.write(QStringLiteral("count=%1 boxes=%2 show=%3 text=%4\n")
                  .arg(counter->count())
                  .arg(boxes)
                  .arg(counter->showWarning() ? 1 : 0)
                  .arg(boxText)
                  .toUtf8());
    if (!out.commit())
        return 3;

    while (!QFile::exists(quit) && timer.elapsed() < 60000)
        app.processEvents(QEventLoop::AllEvents, 20);
    counter.reset();
    return 0;
}

class InstancesCounterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The segment's key files live in the temporary folder: one per test.
        ASSERT_TRUE(m_tmp.isValid());
        m_hadTmp = qEnvironmentVariableIsSet("TMPDIR");
        m_oldTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", m_tmp.path().toLocal8Bit());
    }

    void TearDown() override
    {
        quitAll();
        if (m_hadTmp)
            qputenv("TMPDIR", m_oldTmp);
        else
            qunsetenv("TMPDIR");
    }

    struct Child
    {
        std::unique_ptr<QProcess> process;
        QString report;
        QString quit;
    };

    // Starts a viewer and waits until it has counted itself; returns its report line.
    std::string start(const char* answer = "ok")
    {
        const int n = int(m_children.size());
        Child c;
        c.report = m_tmp.path() + QStringLiteral("/report%1").arg(n);
        c.quit = m_tmp.path() + QStringLiteral("/quit%1").arg(n);
        c.process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const auto& [k, v] : m_home.env())
            env.insert(QString::fromStdString(k), QString::fromStdString(v));
        env.insert(QStringLiteral("TMPDIR"), m_tmp.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QIV_SCENARIO"), QStringLiteral("instances_viewer"));
        c.process->setProcessEnvironment(env);
        c.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        c.process->start(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")),
                         {c.report, c.quit, QString::fromLatin1(answer)});
        EXPECT_TRUE(c.process->waitForStarted(5000));
        QElapsedTimer timer;
        timer.start();
        while (!QFile::exists(c.report) && timer.elapsed() < 30000 &&
               c.process->state() == QProcess::Running)
            c.process->waitForFinished(20);
        QFile f(c.report);
        std::string line;
        if (f.open(QIODevice::ReadOnly))
            line = f.readAll().trimmed().toStdString();
        m_children.push_back(std::move(c));
        return line;
    }

    // Ends child i normally (its counter is destroyed first).
    void quit(size_t i)
    {
        Child& c = m_children.at(i);
        if (!c.process)
            return;
        QFile f(c.quit);
        f.open(QIODevice::WriteOnly);
        f.close();
        EXPECT_TRUE(c.process->waitForFinished(30000));
        EXPECT_EQ(c.process->exitCode(), 0);
        c.process.reset();
    }

    // Kills child i: its counter never decrements.
    void kill(size_t i)
    {
        Child& c = m_children.at(i);
        if (!c.process)
            return;
        c.process->kill();
        EXPECT_TRUE(c.process->waitForFinished(30000));
        c.process.reset();
    }

    void quitAll()
    {
        for (size_t i = 0; i < m_children.size(); ++i)
            quit(i);
    }

    // The segment as an independent reader sees it: count, show byte; -1 when there is none.
    std::pair<int, int> segment()
    {
        QSharedMemory memory(QString::fromLatin1(ApplicationInstancesCounter::Key));
        if (!memory.attach(QSharedMemory::ReadOnly))
            return {-1, -1};
        EXPECT_GE(memory.size(), 5);
        memory.lock();
        qint32 count = 0;
        std::memcpy(&count, memory.constData(), 4);
        const int show = static_cast<const unsigned char*>(memory.constData())[4];
        memory.unlock();
        memory.detach();
        return {count, show};
    }

    qivtest::TempHome m_home;
    QTemporaryDir m_tmp;
    QByteArray m_oldTmp;
    bool m_hadTmp = false;
    std::vector<Child> m_children;
};

const std::string kBoxText =
    "text=Looks like you have many QIV Viewers running, this can slow down your PC.|Do not show this message again";

} // namespace

QIV_SCENARIO(instances_viewer)
{
    return viewerChild(argc, argv);
}

TEST_F(InstancesCounterTest, CountsUpAndDownAndWarnsTheSixth)
{
    EXPECT_EQ(segment().first, -1);
    for (int i = 1; i <= 5; ++i) {
        const std::string r = start();
        EXPECT_EQ(r, "count=" + std::to_string(i) + " boxes=0 show=1 text=") << "viewer " << i;
    }
    EXPECT_EQ(segment(), std::make_pair(5, 1));

    const std::string sixth = start();
    EXPECT_EQ(sixth, "count=6 boxes=1 show=1 " + kBoxText);
    EXPECT_EQ(segment(), std::make_pair(6, 1));

    quit(2);
    EXPECT_EQ(segment(), std::make_pair(5, 1));
    quit(0);
    EXPECT_EQ(segment().first, 4);

    // Four running: a fifth starts without a box.
    EXPECT_EQ(start(), "count=5 boxes=0 show=1 text=");
    quitAll();
    EXPECT_EQ(segment().first, -1); // the last viewer's detach removes the segment
}

TEST_F(InstancesCounterTest, CountsLeftByKilledViewersAreNotCounted)
{
    for (int i = 1; i <= 6; ++i)
        start();
    for (size_t i = 0; i < 5; ++i)
        kill(i);
    EXPECT_EQ(segment().first, 6); // the killed viewers' counts are still there

    // One viewer still runs: the next one counts two and is not warned.
    EXPECT_EQ(start(), "count=2 boxes=0 show=1 text=");
    quit(5);
    EXPECT_EQ(segment().first, 1);
    quitAll();
    EXPECT_EQ(segment().first, -1);
}

TEST_F(InstancesCounterTest, DoNotShowAgainHoldsUntilTheLastViewerQuits)
{
    for (int i = 1; i <= 5; ++i)
        start();
    EXPECT_EQ(start("tick"), "count=6 boxes=1 show=0 " + kBoxText);
    EXPECT_EQ(segment(), std::make_pair(6, 0));
    EXPECT_EQ(start(), "count=7 boxes=0 show=0 text="); // nobody is warned now
    quitAll();
    EXPECT_EQ(segment().first, -1);

    // A new first viewer starts a fresh segment that warns again.
    EXPECT_EQ(start(), "count=1 boxes=0 show=1 text=");
    EXPECT_EQ(segment(), std::make_pair(1, 1));
}

TEST_F(InstancesCounterTest, DestroyedWhileCountingNeverCounts)
{
    // Five counted viewers make the next counter wait on its box; destroy that
    // counter before the box is answered: the box still closes, nothing is counted.
    for (int i = 1; i <= 5; ++i)
        start();
    qivtest::EnvList env = m_home.env();
    env.push_back({"TMPDIR", m_tmp.path().toStdString()});
    env.push_back({"QT_QPA_PLATFORM", "offscreen"});
    const auto r = qivtest::runScenario("instances_destroy_early", env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(segment().first, 5);
}

QIV_SCENARIO(instances_destroy_early)
{
    QApplication app(argc, argv);
    CCore::create();
    auto counter = std::make_unique<ApplicationInstancesCounter>();
    bool answered = false;
    // The box runs in a nested loop of a main-thread task: destroy the counter
    // from inside that loop, then answer the box.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&]() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible() || answered)
                continue;
            counter.reset();
            answered = true;
            box->button(QMessageBox::Ok)->click();
        }
    });
    poll.start(20);
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 20000 && !(answered && QThreadPool::globalInstance()->activeThreadCount() == 0))
        app.processEvents(QEventLoop::AllEvents, 10);
    return answered && QThreadPool::globalInstance()->activeThreadCount() == 0 ? 0 : 5;
}
