// Multi-view registration on synthetic scans of known shapes: convergence to
// the true poses, progress, abort, validation, and independence of the
// thread count.
#include "cloud_alignment/CPointCloudRegistrater.h"
#include "cloud_alignment/math.h"
#include "cloud_alignment/utils.h"
#include "support/synthetic_scans.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace cloud_alignment;

namespace {

// Synthetic scans with known true poses are given slightly wrong starting poses, registered, and
// measured against the truth kept in scans. make_problem builds such a case, registrate runs it on
// a fresh or a supplied CPointCloudRegistrater, and worst_error reduces the poses to one distance.
// Cloud 0 is the fixed reference throughout, so the errors and the pair tables concern clouds 1
// and up. Tests that need callbacks, an abort flag or their own interpolaters set these on the
// registrater before the run, and they stay in force for later runs on the same object.
struct Problem {
    std::vector<catest::Scan> scans;
    std::vector<CSimplePointCloud> clouds;
    std::vector<cv::Mat_<double>> start; // perturbed poses; cloud 0 exact
};

// The scans and the perturbations draw from separate generators, seeded with seed and seed + 100,
// so the same arguments give the same problem again. The motion is multiplied from the left, which
// moves a scan after its true pose has placed it.
Problem make_problem(const catest::Shape& shape, int n, double spread, int pixels, double high = 0.7,
                     double low = 0.4, uint32_t seed = 1) {
    Problem p;
    p.scans = catest::scans_around(shape, n, spread, pixels, seed, 0.02, high, low);
    std::mt19937_64 rng(seed + 100);
    for (int i = 0; i < n; ++i) {
        p.clouds.push_back(p.scans[i].cloud);
        // clone gives cloud 0 its own matrix, since a plain cv::Mat copy would share elements with
        // the true pose. The conversion in the other arm gives both arms of the conditional one
        // type.
        p.start.push_back(i == 0 ? p.scans[i].pose.clone()
                                 : cv::Mat_<double>(catest::random_motion(rng, 2.0 * M_PI / 180.0, 4.0) *
                                                    p.scans[i].pose));
    }
    return p;
}

// Largest pose error over clouds 1 .. N-1, in mm of the object.
double worst_error(const Problem& p, const std::vector<cv::Mat_<double>>& poses, bool centre_only) {
    double worst = 0.0;
    // Cloud 0 is left out because it defines the frame. A drift of cloud 0 therefore does not show
    // up here and needs its own check.
    for (std::size_t i = 1; i < p.scans.size(); ++i)
        worst = std::max(worst, centre_only ? catest::centre_error(poses[i], p.scans[i].pose)
                                            : catest::placement_error(p.scans[i], poses[i], p.scans[i].pose));
    return worst;
}

// first holds the pair statistics of the first iteration and last those of the final one. After a
// run of a single iteration only first has computed entries. poses is empty when an abort ended
// the run early.
struct Outcome {
    std::vector<cv::Mat_<double>> poses;
    cresults first, last;
};

// A single factor applies to all clouds and an empty list is accepted too. Without reg the run has
// no callbacks and no abort flag. With reg, whatever was set on that object takes part, including
// its progress functions, which decide whether pairs run as passes or as tasks.
Outcome registrate(const Problem& p, int iterations, int threads = 4, std::vector<int> factors = {2},
               CPointCloudRegistrater* reg = nullptr) {
    CPointCloudRegistrater own;
    CPointCloudRegistrater& r = reg ? *reg : own;
    Outcome run;
    // This copies the vector but not the matrix elements, which cv::Mat copies share. Using one
    // Problem for several runs, and comparing results with p.start afterwards, relies on the
    // registration not writing into these matrices.
    std::vector<cv::Mat_<double>> gs = p.start;
    run.poses = r.registrate_multiple_point_clouds_parallel(p.clouds, gs, factors, iterations, 1e-7, threads, 15.0,
                                                            run.first, run.last);
    return run;
}

// Only std::invalid_argument is turned into text; other exceptions pass through and fail the test.
// Callers compare with the exact message where the wording matters, and with "no error" where only
// the rejection does.
std::string invalid_argument_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no error";
}

} // namespace

// Tolerance: 0.5 mm RMS over each scan's points (the objects measure about
// 80 mm; the start is 2 degrees and 4 mm off, about 5 mm RMS).
TEST(Registration, ConvergesToTheTruePoses) {
    struct Case {
        const char* name;
        catest::Shape shape;
        int n;
        double spread, high, low;
        bool centre_only; // a sphere fixes only where its centre goes
    };
    // The box comes with larger high and low values than the round shapes. The sphere is the one
    // case judged by its centre, because turning it about that centre leaves its surface unchanged
    // and no scan could reveal the turn.
    const Case cases[] = {
        {"blob x3", catest::bumpy_blob(45), 3, 1.4, 0.7, 0.4, false},
        {"box x3", catest::box(38, 34, 30), 3, 1.4, 1.2, 1.05, false},
        {"sphere x3", catest::sphere(45), 3, 1.4, 0.7, 0.4, true},
        {"blob x6", catest::bumpy_blob(45), 6, 3.5, 0.7, 0.4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only "blob x6" gets 50 pixels. "box x3" also starts with b, but its n is 3, so it gets
        // 60 like the others.
        const Problem p = make_problem(c.shape, c.n, c.spread, c.name[0] == 'b' && c.n == 6 ? 50 : 60, c.high, c.low);
        const double before = worst_error(p, p.start, c.centre_only);
        // Guards against an empty success: if the perturbation happened to be tiny, the final
        // limit of 0.5 could hold without any registration. From above 2.0 the error has to fall
        // at least fourfold.
        ASSERT_GT(before, 2.0);
        const Outcome run = registrate(p, 10);
        ASSERT_EQ(run.poses.size(), p.clouds.size());
        EXPECT_LT(worst_error(p, run.poses, c.centre_only), 0.5) << "from " << before;
        // Cloud 0 stays where it was.
        EXPECT_LT(cv::norm(run.poses[0] - p.start[0]), 1e-9);
        // The pair statistics shrink towards the noise level.
        EXPECT_LT(run.last.get_average_abs_signed_distance(1, 0), run.first.get_average_abs_signed_distance(1, 0));
        // The pair is asked for as (1, 0), not (0, 1), because row 0 of the tables is not
        // computed.
        EXPECT_LT(run.last.get_average_abs_signed_distance(1, 0), 0.2);
        // A small average means little if few points were matched, so the overlap must stay large
        // as well.
        EXPECT_GT(run.last.get_number_of_overlapping_points(1, 0), 100u);
    }
}

// Turntable-like views 40-75 degrees apart on exact pixel grids: the
// overlaps are narrow, and the grids' straight rows give the image-plane
// triangulations their thinnest triangles.
TEST(Registration, ConvergesForViewsFortyToSeventyFiveDegreesApart) {
    const double deg = M_PI / 180.0;
    struct Case {
        const char* name;
        catest::Shape shape;
        std::vector<double> azimuths;
        double high, low;
    };
    // The names give the gaps between neighbouring views, while the lists hold running angles: 0,
    // 45, 105 and 180 degrees are gaps of 45, 60 and 75. The box at 0, 40 and 85 has gaps of 40
    // and 45.
    const Case cases[] = {
        {"blob 45/60/75", catest::bumpy_blob(45), {0.0, 45 * deg, 105 * deg, 180 * deg}, 0.7, 0.4},
        {"blob 40 x 4", catest::bumpy_blob(45), {0.0, 40 * deg, 80 * deg, 120 * deg, 160 * deg}, 0.6, 0.45},
        {"box 40/45", catest::box(38, 34, 30), {0.0, 40 * deg, 85 * deg}, 1.2, 1.05},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built by hand because these scans come from explicit azimuths, but on the same plan as
        // make_problem: cloud 0 exact, the others moved by a seeded random motion, here with 2.5
        // degrees and 3.0 as its arguments.
        Problem p;
        p.scans = catest::scans_at(c.shape, c.azimuths, 70, 3, 0.02, c.high, c.low);
        std::mt19937_64 rng(17);
        for (std::size_t i = 0; i < p.scans.size(); ++i) {
            p.clouds.push_back(p.scans[i].cloud);
            p.start.push_back(i == 0 ? p.scans[i].pose.clone()
                                     : cv::Mat_<double>(catest::random_motion(rng, 2.5 * deg, 3.0) *
                                                        p.scans[i].pose));
        }
        const double before = worst_error(p, p.start, false);
        ASSERT_GT(before, 2.0);
        Outcome run;
        // A triangulation that fails on thin triangles surfaces as an exception. Asserting here
        // ties it to the named case and stops before the empty Outcome is indexed.
        ASSERT_NO_THROW(run = registrate(p, 15));
        ASSERT_EQ(run.poses.size(), p.clouds.size());
        EXPECT_LT(worst_error(p, run.poses, false), 0.3) << "from " << before;
        // Neighbouring views overlap: their pairs keep matches to the end
        // and reach the noise level (box edges, which the interpolation
        // rounds off, keep a little more).
        for (unsigned long j = 1; j < p.clouds.size(); ++j) {
            SCOPED_TRACE(j);
            // Matches must exist from the first iteration, with the starting poses still off.
            // Without them the pair would contribute nothing to pull the two views together.
            EXPECT_GT(run.first.get_number_of_overlapping_points(j, j - 1), 50u);
            EXPECT_GT(run.last.get_number_of_overlapping_points(j, j - 1), 50u);
            EXPECT_LT(run.last.get_average_abs_signed_distance(j, j - 1), 0.15);
        }
    }
}

TEST(Registration, ResultDoesNotDependOnTheThreadCount) {
    const Problem p = make_problem(catest::bumpy_blob(45), 4, 2.0, 40);
    // The single-threaded run is the reference. The comparisons below demand a difference of
    // exactly 0.0, and floating-point sums depend on their order, so contributions have to be
    // added in the same order however the threads share the work.
    const Outcome one = registrate(p, 3, 1);
    for (int threads : {2, 3, 8}) {
        const Outcome other = registrate(p, 3, threads);
        for (std::size_t i = 0; i < p.clouds.size(); ++i)
            EXPECT_EQ(cv::norm(one.poses[i] - other.poses[i], cv::NORM_INF), 0.0) << threads << " threads, cloud " << i;
        EXPECT_EQ(one.last.average_abs_signed_distances, other.last.average_abs_signed_distances);
    }
}

TEST(Registration, PassesAndTasksGiveTheSameResult) {
    // Without progress functions the pairs of an iteration run as one set of
    // tasks, with one the passes run one after another: bit for bit the same
    // poses and tables, whatever the thread count.
    const Problem p = make_problem(catest::box(38, 34, 30), 5, 2.0, 40, 1.2, 1.05);
    CPointCloudRegistrater with_progress;
    int calls = 0;
    // Having a progress function is what selects the passes, so this callback matters even apart
    // from its count.
    with_progress.add_progress_callback([&](int, int) { ++calls; });
    const Outcome passes = registrate(p, 3, 3, {2}, &with_progress);
    // An iteration over N clouds has N - 1 passes, one for each moving cloud, and each pass
    // reports once: 3 iterations of 4 passes for 5 clouds make 12 calls.
    EXPECT_EQ(calls, 12);
    for (int threads : {1, 2, 5, 8}) {
        SCOPED_TRACE(threads);
        // No registrater is handed over, so a fresh one without callbacks runs the pairs as tasks.
        const Outcome tasks = registrate(p, 3, threads);
        for (std::size_t i = 0; i < p.clouds.size(); ++i)
            EXPECT_EQ(cv::norm(passes.poses[i] - tasks.poses[i], cv::NORM_INF), 0.0) << "cloud " << i;
        EXPECT_EQ(passes.first.computed, tasks.first.computed);
        EXPECT_EQ(passes.first.overlapping_points, tasks.first.overlapping_points);
        EXPECT_EQ(passes.last.average_abs_signed_distances, tasks.last.average_abs_signed_distances);
    }
}

TEST(Registration, ProgressAndResultTables) {
    const Problem p = make_problem(catest::bumpy_blob(45), 3, 1.4, 30);
    CPointCloudRegistrater reg;
    std::vector<std::pair<int, int>> calls;
    const std::function<void(int, int)> record = [&](int d, int t) { calls.push_back({d, t}); };
    reg.add_progress_callback(record);
    const Outcome run = registrate(p, 3, 2, {}, &reg);
    // Three clouds give 2 passes per iteration, so 3 iterations announce a total of 6. The count
    // runs on across iterations and does not restart in each.
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{1, 6}, {2, 6}, {3, 6}, {4, 6}, {5, 6}, {6, 6}}));
    for (unsigned long r = 0; r < 3; ++r)
        for (unsigned long c = 0; c < 3; ++c) {
            // Row r is the cloud being moved and column c the surface it is matched against. Cloud
            // 0 does not move and no cloud is matched with itself, so 4 of the 9 entries are
            // computed: (1,0), (1,2), (2,0) and (2,1).
            const bool expected = r >= 1 && r != c;
            EXPECT_EQ(run.first.computed[r][c] != 0, expected) << r << c;
            EXPECT_EQ(run.last.computed[r][c] != 0, expected) << r << c;
        }

    // Registered twice: called twice; the callbacks stay for later runs.
    reg.add_progress_callback(record);
    // The stored copies of record still refer to the local calls vector, so clearing it is enough
    // to start a new count.
    calls.clear();
    registrate(p, 1, 2, {}, &reg);
    // One iteration with 2 passes gives a total of 2. Both registrations are served for pass 1
    // before pass 2 is reported, hence the paired entries.
    EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{1, 2}, {1, 2}, {2, 2}, {2, 2}}));
}

TEST(Registration, ZeroAndOneIterations) {
    const Problem p = make_problem(catest::bumpy_blob(45), 3, 1.4, 30);
    CPointCloudRegistrater reg;
    int progress = 0;
    reg.add_progress_callback([&](int, int) { ++progress; });
    Outcome zero = registrate(p, 0, 2, {}, &reg);
    EXPECT_EQ(progress, 0);
    ASSERT_EQ(zero.poses.size(), 3u);
    // No step is taken, so the starting poses come back. The small tolerance leaves room for
    // rounding on the way through the call.
    for (int i = 0; i < 3; ++i)
        EXPECT_LT(cv::norm(zero.poses[i] - p.start[i], cv::NORM_INF), 1e-9);
    // The table has its full 3 x 3 size even when nothing was evaluated, so callers can index it
    // and read the zero flags.
    ASSERT_EQ(zero.first.computed.size(), 3u);
    for (const auto& row : zero.first.computed)
        for (unsigned char f : row)
            EXPECT_EQ(f, 0);

    // A single iteration counts as the first and not also as the last: first is filled while the
    // flags in last stay zero.
    Outcome one = registrate(p, 1, 2, {}, &reg);
    EXPECT_NE(one.first.computed[1][0], 0);
    for (const auto& row : one.last.computed)
        for (unsigned char f : row)
            EXPECT_EQ(f, 0);
}

TEST(Registration, AbortFlag) {
    const Problem p = make_problem(catest::bumpy_blob(45), 3, 1.4, 30);
    CPointCloudRegistrater reg;
    bool flag = true;
    reg.set_pointer_to_abort_flag(&flag);
    // Deliberately 2 x 2 with one marked entry. A call that had started on three clouds would have
    // replaced it with a 3 x 3 table, so size and mark together show that an abort before the
    // start leaves the caller's results alone.
    cresults first(2, 2), last(2, 2);
    first.add_result(1, 0, {1.0});
    std::vector<cv::Mat_<double>> gs = p.start;
    // The abort is announced on standard output. Each capture must be closed by GetCapturedStdout
    // before another can begin.
    testing::internal::CaptureStdout();
    auto out = reg.registrate_multiple_point_clouds_parallel(p.clouds, gs, {}, 5, 1e-7, 2, 15.0, first, last);
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(reg.aborted());
    EXPECT_NE(text.find("Aborting point cloud registration\n"), std::string::npos);
    EXPECT_EQ(first.computed.size(), 2u); // untouched
    EXPECT_NE(first.computed[1][0], 0);

    // Set from a progress function during the first iteration: that iteration
    // finishes, the next one ends the call.
    flag = false;
    // The registrater keeps the address of flag and the callback refers to the same variable, so
    // setting it here acts on the running call. This callback is registered before the recording
    // one.
    reg.add_progress_callback([&](int done, int) {
        if (done == 1)
            flag = true;
    });
    std::vector<int> seen;
    reg.add_progress_callback([&](int done, int) { seen.push_back(done); });
    out = reg.registrate_multiple_point_clouds_parallel(p.clouds, gs, {}, 5, 1e-7, 2, 15.0, first, last);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(reg.aborted());
    // With 5 iterations of 2 passes, 10 reports would be due. The flag is raised at report 1, and
    // pass 2 is still reported although its pairs are skipped. The next iteration then ends the
    // call before it reports anything.
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_NE(first.computed[1][0], 0);
    EXPECT_EQ(first.computed[2][0], 0); // skipped after the flag was set

    // Null pointer: never stops; aborted is reset by the next run.
    reg.set_pointer_to_abort_flag(nullptr);
    // The earlier callback still runs and flag is still true, but with a null pointer the
    // registrater no longer looks at it. That leaves all three poses returned.
    out = reg.registrate_multiple_point_clouds_parallel(p.clouds, gs, {}, 1, 1e-7, 2, 15.0, first, last);
    EXPECT_EQ(out.size(), 3u);
    EXPECT_FALSE(reg.aborted());
}

// Mean squared point-to-plane distance of cloud j's (thinned) points against
// surface m at the given poses, with fresh matches.
double mean_squared_pair(const Problem& p, const std::vector<cv::Mat_<double>>& poses, int j, int m) {
    // Thinning by 2 matches the default factor of registrate, so the distance is measured on the
    // same points the optimisation used. The surface is still built from the full cloud.
    const auto thinned = utils::downsample_point_cloud(p.clouds[static_cast<std::size_t>(j)], 2);
    interpolation::CInterpolater surface(p.clouds[static_cast<std::size_t>(m)].points);
    // Both poses are expressed relative to cloud 0, which makes its pose the identity and the pair
    // independent of where the whole set lies.
    const cv::Mat_<double> P0inv = math::invert_rigid_body_transformation(poses[0]);
    std::vector<double> d;
    std::vector<cv::Mat_<double>> J;
    std::vector<nn::point> a, b, n;
    CPointCloudRegistrater reg;
    reg.registrate_point_cloud_pair(thinned, P0inv * poses[static_cast<std::size_t>(j)],
                                    P0inv * poses[static_cast<std::size_t>(m)], surface, d, J, a, b, n, 15.0, 0, 0, 0);
    double sum = 0.0;
    for (double v : d)
        sum += v * v;
    // With no matches the mean is NAN rather than 0. Every ordered comparison with NAN is false,
    // so an EXPECT_LT on it fails instead of taking an empty pair for a perfect fit.
    return d.empty() ? NAN : sum / static_cast<double>(d.size());
}

TEST(Registration, AbortInTheLastIterationStillAppliesItsStep) {
    // The flag set after the first pass of the last iteration: the second
    // pass's pairs are skipped, the step from the first pass's pairs is
    // applied and the poses come back. It is not the result of one iteration
    // fewer, and it brings the evaluated pairs closer.
    const Problem p = make_problem(catest::bumpy_blob(45), 3, 1.4, 40);
    const int K = 3;
    // The baseline has one iteration fewer. It shows where the poses would be if the interrupted
    // iteration had been dropped.
    const Outcome fewer = registrate(p, K - 1, 2);

    CPointCloudRegistrater reg;
    bool flag = false;
    reg.set_pointer_to_abort_flag(&flag);
    reg.add_progress_callback([&](int done, int) {
        // With K = 3 and 2 passes per iteration this is report 5: reports 1 to 4 belong to the
        // first two iterations, and 5 is the first pass of the third.
        if (done == 2 * (K - 1) + 1)
            flag = true;
    });
    const Outcome stopped = registrate(p, K, 2, {2}, &reg);
    // Unlike an abort in an earlier iteration, which returns no poses, one in the last iteration
    // still returns all of them.
    ASSERT_EQ(stopped.poses.size(), 3u);
    EXPECT_TRUE(reg.aborted());
    // Row 1 was finished before the flag rose and row 2 was skipped, so only cloud 1 has
    // measurements behind its final step.
    EXPECT_TRUE(stopped.last.computed[1][0] && stopped.last.computed[1][2]);
    EXPECT_FALSE(stopped.last.computed[2][0] || stopped.last.computed[2][1]);
    EXPECT_GT(cv::norm(stopped.poses[1] - fewer.poses[1], cv::NORM_INF), 1e-9);
    // These are the two surfaces cloud 1 was matched against in the pass that ran, so both
    // distances should have shrunk.
    for (int m : {0, 2}) {
        SCOPED_TRACE(m);
        EXPECT_LT(mean_squared_pair(p, stopped.poses, 1, m), mean_squared_pair(p, fewer.poses, 1, m));
    }
}

TEST(Registration, ValidationMessages) {
    const Problem p = make_problem(catest::bumpy_blob(45), 3, 1.4, 20);
    CPointCloudRegistrater reg;
    cresults first, last;
    std::vector<cv::Mat_<double>> gs = p.start;
    const std::string where = "CPointCloudRegistrater::registrate_multiple_point_clouds_parallel";

    // gs still has three entries, so the sizes disagree as well. The expected message shows that
    // the minimum of two clouds is checked first.
    std::vector<CSimplePointCloud> one(p.clouds.begin(), p.clouds.begin() + 1);
    EXPECT_EQ(invalid_argument_of([&] {
                  reg.registrate_multiple_point_clouds_parallel(one, gs, {}, 1, 1e-7, 1, 15.0, first, last);
              }),
              where + ": error point_clouds.size() < 2");

    // Here the message alone does not give the sizes; they are printed on standard output, which
    // is why the call is captured.
    std::vector<cv::Mat_<double>> two(gs.begin(), gs.begin() + 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(invalid_argument_of([&] {
                  reg.registrate_multiple_point_clouds_parallel(p.clouds, two, {}, 1, 1e-7, 1, 15.0, first, last);
              }),
              where + ": point_clouds.size() != gs.size()");
    const std::string lines = testing::internal::GetCapturedStdout();
    EXPECT_NE(lines.find(where + ": gs.size() 2\n"), std::string::npos);
    EXPECT_NE(lines.find(where + ": point_clouds.size() 3\n"), std::string::npos);

    // One factor or none fits any number of clouds, as other tests rely on; a longer list needs
    // one factor per cloud. This message has no method name in front.
    EXPECT_EQ(invalid_argument_of([&] {
                  reg.registrate_multiple_point_clouds_parallel(p.clouds, gs, {2, 2}, 1, 1e-7, 1, 15.0, first, last);
              }),
              "factors.size() != point_clouds.size()");
    // For a zero factor, zero threads and a negative iteration count only the rejection is fixed,
    // not the wording. Zero iterations remain valid.
    EXPECT_NE(invalid_argument_of([&] {
                  reg.registrate_multiple_point_clouds_parallel(p.clouds, gs, {0}, 1, 1e-7, 1, 15.0, first, last);
              }),
              "no error");
    EXPECT_NE(invalid_argument_of([&] {
                  reg.registrate_multiple_point_clouds_parallel(p.clouds, gs, {}, 1, 1e-7, 0, 15.0, first, last);
              }),
              "no error");
    EXPECT_NE(invalid_argument_of([&] {
                  reg.registrate_multiple_point_clouds_parallel(p.clouds, gs, {}, -1, 1e-7, 1, 15.0, first, last);
              }),
              "no error");

    interpolation::CInterpolater a, b;
    // Two interpolaters for three clouds. The registration and the separate building call both
    // refuse the list, each with its own message.
    std::vector<interpolation::CInterpolater*> short_list = {&a, &b};
    EXPECT_EQ(invalid_argument_of([&] {
                  reg.registrate_multiple_point_clouds_parallel(p.clouds, short_list, true, gs, {}, 1, 1e-7, 1, 15.0,
                                                                first, last);
              }),
              where + ": point_clouds.size() != interpolaters.size()");
    EXPECT_EQ(invalid_argument_of([&] { reg.create_interpolaters_parallel(p.clouds, short_list, 1); }),
              "point_clouds.size() != interpolaters.size(), point_clouds.size() = 3, interpolaters.size() = 2");
}

TEST(Registration, CallersInterpolatersAndOwnOnes) {
    const Problem p = make_problem(catest::bumpy_blob(45), 3, 1.4, 30);
    CPointCloudRegistrater reg;
    std::vector<interpolation::CInterpolater> surfaces(3);
    // The pointers refer into surfaces, so that vector must not grow or go away while they are in
    // use.
    std::vector<interpolation::CInterpolater*> ptrs = {&surfaces[0], &surfaces[1], &surfaces[2]};
    cresults first, last;
    std::vector<cv::Mat_<double>> gs = p.start;
    // This call has to come first: passing true builds the surfaces through the pointers, and the
    // two calls after it depend on them being built.
    const auto with_create =
        reg.registrate_multiple_point_clouds_parallel(p.clouds, ptrs, true, gs, {2}, 2, 1e-7, 2, 15.0, first, last);
    // Already built: the same result without rebuilding.
    const auto reuse =
        reg.registrate_multiple_point_clouds_parallel(p.clouds, ptrs, false, gs, {2}, 2, 1e-7, 2, 15.0, first, last);
    // The optimisation overload with the thinned clouds gives the same again.
    const auto thinned = utils::downsample_multiple_point_clouds(p.clouds, 2);
    // This overload takes no factors and expects the poses before the interpolaters. Thinning by 2
    // beforehand replaces the {2} of the other calls, and the surfaces still come from the full
    // clouds.
    const auto direct =
        reg.registrate_multiple_point_clouds_parallel(thinned, gs, ptrs, 2, 1e-7, 2, 15.0, first, last);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cv::norm(with_create[i] - reuse[i], cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(with_create[i] - direct[i], cv::NORM_INF), 0.0);
    }

    // The overload with its own interpolaters rebuilds them on every call.
    testing::internal::CaptureStdout();
    // Both runs use the same registrater and the same clouds, so a cached set of surfaces would
    // show up as a single build.
    registrate(p, 1, 2, {2}, &reg);
    registrate(p, 1, 2, {2}, &reg);
    const std::string text = testing::internal::GetCapturedStdout();
    std::size_t count = 0;
    // Each build prints its name on a line of its own, so counting that line counts the builds.
    // Searching on from pos + 1 avoids finding the same one again.
    for (std::size_t pos = text.find("create_interpolaters_parallel\n"); pos != std::string::npos;
         pos = text.find("create_interpolaters_parallel\n", pos + 1))
        ++count;
    EXPECT_EQ(count, 2u);
}

TEST(Registration, FailuresInsideParallelLoopsReachTheCaller) {
    Problem p = make_problem(catest::bumpy_blob(45), 3, 1.4, 20);
    // Two points cannot form a triangle. Normals and colours are cut to the same length, so the
    // arrays still match and the failure comes from the triangulation.
    p.clouds[2].points.resize(2); // cannot be triangulated
    p.clouds[2].normals.resize(2);
    p.clouds[2].colors.resize(2);
    cresults first, last;
    std::vector<cv::Mat_<double>> gs = p.start;
    CPointCloudRegistrater reg;
    try {
        // An exception may not leave an OpenMP parallel region, or the program terminates. It has
        // to be caught inside the loop and thrown again afterwards, with its type and message
        // kept, as the check below requires.
        reg.registrate_multiple_point_clouds_parallel(p.clouds, gs, {}, 1, 1e-7, 3, 15.0, first, last);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "not triangulation");
    }

    CPointCloudRegistrater empty_callback;
    // An empty function is accepted when registered and fails only when called. Two clouds and one
    // iteration give one pass, which is enough to call it.
    empty_callback.add_progress_callback(std::function<void(int, int)>());
    const Problem q = make_problem(catest::bumpy_blob(45), 2, 0.7, 20);
    std::vector<cv::Mat_<double>> qs = q.start;
    EXPECT_THROW(empty_callback.registrate_multiple_point_clouds_parallel(q.clouds, qs, {}, 1, 1e-7, 1, 15.0, first,
                                                                          last),
                 std::bad_function_call);
}

TEST(Registration, LevenbergMarquardtStepAndPoseUpdate) {
    CPointCloudRegistrater reg;
    const cv::Mat_<double> A = (cv::Mat_<double>(2, 2) << 4, 1, 1, 3);
    const cv::Mat_<double> b = (cv::Mat_<double>(2, 1) << 1, 2);
    // The damping is added to the diagonal of A: (A + 1.0 * I) h = b. Here the matrix is 5, 1, 1,
    // 4 and the solution is h = (2/19, 9/19).
    const cv::Mat_<double> h = reg.Levenberg_Marquardt_Optimization_step(A, b, 1.0);
    const cv::Mat_<double> M = A + cv::Mat_<double>::eye(2, 2);
    EXPECT_LT(cv::norm(M * h - b), 1e-12);
    // A singular system without damping gives a zero step instead of infinities or NaN, so
    // applying it leaves the pose where it is.
    const cv::Mat_<double> zero = reg.Levenberg_Marquardt_Optimization_step(cv::Mat_<double>::zeros(2, 2), b, 0.0);
    EXPECT_EQ(cv::norm(zero), 0.0);

    // A pure translation step moves the pose by -delta.
    cv::Mat_<double> g = cv::Mat_<double>::eye(4, 4);
    g(0, 3) = 5;
    // The first three entries of a step are the rotation and the last three the translation. The
    // step is subtracted: 5 - 1 = 4, 0 - 2 = -2 and 0 - 3 = -3.
    const cv::Mat_<double> d = (cv::Mat_<double>(6, 1) << 0, 0, 0, 1, 2, 3);
    const cv::Mat_<double> moved = reg.update_g(d, g);
    EXPECT_DOUBLE_EQ(moved(0, 3), 4.0);
    EXPECT_DOUBLE_EQ(moved(1, 3), -2.0);
    EXPECT_DOUBLE_EQ(moved(2, 3), -3.0);
    // A rotation step turns the pose about the reference origin.
    const cv::Mat_<double> r = (cv::Mat_<double>(6, 1) << 0, 0, M_PI / 2, 0, 0, 0);
    // g still has its 5 along x, because update_g returned the moved pose separately. The step is
    // applied negatively here too: a quarter turn about z in reverse takes (5, 0, 0) to (0, -5,
    // 0).
    const cv::Mat_<double> turned = reg.update_g(r, g);
    EXPECT_NEAR(turned(0, 3), 0.0, 1e-12);
    EXPECT_NEAR(turned(1, 3), -5.0, 1e-12);
}
