// Main-thread and worker-thread hand-off through the core.
#include <gtest/gtest.h>

#include <ostream>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/Core.h"
#include "testing/Scenario.h"
#include "testing/TempHome.h"

// Each scenario here is the body of a child process: it builds its own application and core,
// passes tasks between threads, and returns an exit code. The parameterized test at the end starts
// the scenarios by name and expects exit code 0, no signal and no timeout. A failed check prints
// its expression to standard error, which the test shows as r.err, and returns 1 from the
// enclosing function. The macro therefore belongs in the scenario body itself, not in the task
// lambdas, which pass their findings out through shared variables.
#define CHILD_CHECK(cond)                                                                                      \
    do {                                                                                                       \
        if (!(cond)) {                                                                                         \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__);                            \
            return 1;                                                                                          \
        }                                                                                                      \
    } while (0)

QIV_SCENARIO(exec_order)
{
    QCoreApplication app(argc, argv);
    CCore::create();
    CCore* c = core();
    QThread* mainThread = QThread::currentThread();

    // On the main thread both forms run at once, without the event queue.
    bool ran = false;
    c->ExecuteInMainThreadAndWait([&] { ran = QThread::currentThread() == mainThread; });
    CHILD_CHECK(ran);
    ran = false;
    // No event loop has run yet, so a task that was merely queued would leave ran false at the
    // next check.
    c->ExecuteInMainThread([&] { ran = true; });
    CHILD_CHECK(ran);

    // From a pool thread: ExecuteInMainThread returns before the task runs, and
    // tasks run on the main thread in the order posted.
    std::mutex m;
    std::vector<int> order;
    std::atomic<bool> returnedBeforeRun{false};
    std::atomic<int> wrongThread{0};
    std::atomic<bool> posted{false};
    std::atomic<bool> firstPosted{false};
    c->ExecuteInWorkerThread([&] {
        // The first task writes this worker local through a reference. The waiting task below runs
        // after the first one, so the local is still alive at that write.
        std::atomic<bool> firstRan{false};
        c->ExecuteInMainThread([&] {
            firstRan = true;
            if (QThread::currentThread() != mainThread)
                ++wrongThread;
            std::lock_guard<std::mutex> l(m);
            order.push_back(0);
        });
        // The main thread sits in the sleep loop below until firstPosted is set. If the post
        // waited for its task, neither thread could go on and the scenario would time out.
        returnedBeforeRun = !firstRan;
        firstPosted = true;
        for (int i = 1; i < 50; ++i) {
            // The index is captured by value because the task may run after the loop has moved on.
            c->ExecuteInMainThread([&, i] {
                if (QThread::currentThread() != mainThread)
                    ++wrongThread;
                std::lock_guard<std::mutex> l(m);
                order.push_back(i);
            });
        }
        // A waiting task posted last runs after all of them.
        c->ExecuteInMainThreadAndWait([&] {
            std::lock_guard<std::mutex> l(m);
            order.push_back(50);
        });
        posted = true;
        // The quit request takes the same queue as the tasks, so exec() ends only after posted is
        // set and all entries are recorded.
        c->ExecuteInMainThread([] { QCoreApplication::quit(); });
    });
    // The main loop is not running yet, so the first task cannot have run before the post returned.
    while (!firstPosted)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    app.exec();
    CHILD_CHECK(posted);
    CHILD_CHECK(wrongThread == 0);
    // The first task adds 0, the loop adds 1 to 49 and the waiting task adds 50, which makes 51
    // entries.
    CHILD_CHECK(order.size() == 51);
    for (int i = 0; i <= 50; ++i)
        CHILD_CHECK(order[size_t(i)] == i);
    CHILD_CHECK(returnedBeforeRun);
    return 0;
}

QIV_SCENARIO(exec_wait_exception)
{
    QCoreApplication app(argc, argv);
    CCore::create();
    CCore* c = core();
    // Tells the outcomes apart: 0 unfinished, 1 no exception, 2 the expected exception and text, 3
    // another text, 4 a later hand-off that failed.
    std::atomic<int> result{0};
    std::thread worker([&] {
        try {
            c->ExecuteInMainThreadAndWait([] { throw std::runtime_error("task failed"); });
            result = 1; // not reached
        } catch (const std::runtime_error& e) {
            result = std::string(e.what()) == "task failed" ? 2 : 3;
        }
        // After the exception the hand-off still works.
        int value = 0;
        c->ExecuteInMainThreadAndWait([&] { value = 7; });
        if (value != 7)
            result = 4;
        c->ExecuteInMainThread([] { QCoreApplication::quit(); });
    });
    app.exec();
    // The loop can end while the worker is still returning from its last post, so the join comes
    // before result is read.
    worker.join();
    if (result != 2)
        std::fprintf(stderr, "result %d\n", int(result));
    CHILD_CHECK(result == 2);
    return 0;
}

QIV_SCENARIO(exec_wait_shutdown)
{
    // These variables and the thread live outside the inner block because the worker still uses
    // them after the application is destroyed.
    std::atomic<bool> loopEnded{false};
    std::atomic<int> outcome{0};
    std::atomic<bool> taskRan{false};
    std::thread worker;
    {
        QCoreApplication app(argc, argv);
        CCore::create();
        CCore* c = core();
        worker = std::thread([&] {
            while (!loopEnded)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Posted after the event loop ended: destroyed unrun with the application.
            const bool ran = c->ExecuteInMainThreadAndWait([&] { taskRan = true; });
            // The return value tells whether the task ran: 1 means it did, 2 means the wait ended
            // without it.
            outcome = ran ? 1 : 2;
        });
        QTimer::singleShot(0, [] { QCoreApplication::quit(); });
        app.exec();
        loopEnded = true;
        // Gives the worker, which polls every millisecond, time to post its task before the block
        // ends and destroys the application.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The join returns only if destroying the application released the waiting call. Otherwise the
    // scenario hangs and the test reports a timeout.
    worker.join();
    CHILD_CHECK(!taskRan);
    CHILD_CHECK(outcome == 2);
    return 0;
}

struct ExecCase
{
    const char* scenario;
};

// GoogleTest uses this operator to print the parameter when a case fails.
std::ostream& operator<<(std::ostream& os, const ExecCase& c)
{
    return os << c.scenario;
}


class Execution : public ::testing::TestWithParam<ExecCase>
{
};

TEST_P(Execution, Scenario)
{
    qivtest::TempHome home;
    const auto r = qivtest::runScenario(GetParam().scenario, home.env(), {}, 60);
    EXPECT_FALSE(r.timedOut) << "hung";
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Core, Execution,
                         ::testing::Values(ExecCase{"exec_order"}, ExecCase{"exec_wait_exception"},
                                           ExecCase{"exec_wait_shutdown"}),
                         [](const auto& info) { return std::string(info.param.scenario); });
