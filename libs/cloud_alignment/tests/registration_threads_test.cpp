// The registration with several threads, small enough for the thread
// sanitizer: the OpenMP thinning, interpolater building and pair loops (as
// tasks and as passes), the shared result tables, and an abort flag set by
// another thread while the loops run.
#include "cloud_alignment/CPointCloudRegistrater.h"
#include "support/synthetic_scans.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

using namespace cloud_alignment;

namespace {

// A small four-scan problem is registered repeatedly under different threading, and the outcomes
// are compared with those of one thread. run covers both ways of scheduling pairs, since adding a
// progress function switches from tasks to passes. The abort test instead starts a long run and
// lets a second thread raise the flag once the loops are known to be busy.
struct Small {
    std::vector<CSimplePointCloud> clouds;
    std::vector<cv::Mat_<double>> start;
};

// Fixed seeds make each call return the same problem. Cloud 0 keeps its true pose and the other
// three are moved slightly.
Small small_problem() {
    Small s;
    const auto scans = catest::scans_around(catest::bumpy_blob(45), 4, 2.0, 24, 21, 0.02);
    std::mt19937_64 rng(4);
    for (std::size_t i = 0; i < scans.size(); ++i) {
        s.clouds.push_back(scans[i].cloud);
        s.start.push_back(i == 0 ? scans[i].pose.clone()
                                 : cv::Mat_<double>(catest::random_motion(rng, 0.03, 3.0) * scans[i].pose));
    }
    return s;
}

struct Result {
    std::vector<cv::Mat_<double>> poses;
    cresults first, last;
};

Result run(const Small& s, int threads, bool with_progress) {
    CPointCloudRegistrater reg;
    int calls = 0;
    if (with_progress)
        reg.add_progress_callback([&](int, int) { ++calls; });
    Result r;
    std::vector<cv::Mat_<double>> gs = s.start;
    r.poses = reg.registrate_multiple_point_clouds_parallel(s.clouds, gs, {2}, 3, 1e-7, threads, 15.0, r.first,
                                                            r.last);
    if (with_progress) {
        // Three iterations of 3 passes, one for each cloud except cloud 0.
        EXPECT_EQ(calls, 9);
    }
    return r;
}

} // namespace

TEST(RegistrationThreads, SeveralThreadsGiveTheResultOfOne) {
    const Small s = small_problem();
    const Result one = run(s, 1, false);
    ASSERT_EQ(one.poses.size(), 4u);
    // The reference ran as tasks on one thread, so the true case also compares passes with tasks.
    for (bool progress : {false, true})
        for (int threads : {3, 8}) {
            SCOPED_TRACE(std::to_string(threads) + (progress ? " threads, passes" : " threads, tasks"));
            const Result many = run(s, threads, progress);
            ASSERT_EQ(many.poses.size(), 4u);
            for (std::size_t i = 0; i < 4; ++i)
                EXPECT_EQ(cv::norm(one.poses[i] - many.poses[i], cv::NORM_INF), 0.0) << i;
            EXPECT_EQ(one.first.computed, many.first.computed);
            EXPECT_EQ(one.last.overlapping_points, many.last.overlapping_points);
            EXPECT_EQ(one.last.average_abs_signed_distances, many.last.average_abs_signed_distances);
        }
}

TEST(RegistrationThreads, AbortFlagSetFromAnotherThread) {
    const Small s = small_problem();
    for (int delay_ms : {0, 2, 10}) {
        SCOPED_TRACE(delay_ms);
        CPointCloudRegistrater reg;
        // The registrater takes a pointer to a plain bool, so the flag cannot be a std::atomic.
        // The host thread writes it through the compiler's atomic built-in. Relaxed order is
        // enough, as no other data is handed over with the flag.
        bool flag = false;
        reg.set_pointer_to_abort_flag(&flag);
        std::atomic<bool> started{false};
        // The host waits for started, so the delay counts from the first finished pass and not
        // from the start of the thread.
        std::thread host([&] {
            while (!started.load())
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            __atomic_store_n(&flag, true, __ATOMIC_RELAXED);
        });
        // This callback must run at least once, otherwise the host would spin for ever and join
        // would not return. It also makes the run use passes.
        reg.add_progress_callback([&](int, int) { started.store(true); });
        cresults first, last;
        std::vector<cv::Mat_<double>> gs = s.start;
        // Many iterations: the flag always arrives before the end.
        const auto out =
            reg.registrate_multiple_point_clouds_parallel(s.clouds, gs, {2}, 1000, 1e-7, 4, 15.0, first, last);
        // The host writes to flag, a local of this loop body, so it must be finished before the
        // body ends.
        host.join();
        // No poses come back because the flag stops the run before its last iteration.
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(reg.aborted());
    }
}
