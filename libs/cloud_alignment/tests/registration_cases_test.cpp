// Registration of recorded scan sets (four depth scans of one object, 0.02 mm
// depth noise, starting poses about 3 degrees and 3 mm off) with the call a
// scanning program makes: every overlapping pair keeps its matches from the
// first to the last iteration and ends at the noise level.
#include "cloud_alignment/CPointCloudRegistrater.h"
#include "support/case_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace cloud_alignment;

namespace {

struct CaseRun {
    std::vector<cv::Mat_<double>> poses;
    cresults first, last;
};

CaseRun registrate_case(const catest::CaseFiles& c, int threads = 4) {
    CaseRun run;
    CPointCloudRegistrater reg;
    std::vector<cv::Mat_<double>> gs = c.start;
    run.poses = reg.registrate_multiple_point_clouds_parallel(c.clouds, gs, {2}, 15, 1e-12, threads, 20.0, run.first,
                                                              run.last);
    return run;
}

void print_table(const char* title, const cresults& t) {
    std::printf("%s\n", title);
    for (std::size_t r = 0; r < t.computed.size(); ++r) {
        for (std::size_t c = 0; c < t.computed[r].size(); ++c)
            std::printf("  %5lu/%7.4f", t.computed[r][c] ? t.overlapping_points[r][c] : 0ul,
                        t.computed[r][c] ? t.average_abs_signed_distances[r][c] : 0.0);
        std::printf("\n");
    }
}

class RecordedCase : public testing::TestWithParam<const char*> {};

} // namespace

TEST_P(RecordedCase, EveryPairKeepsItsMatchesAndEndsAtTheNoiseLevel) {
    const catest::CaseFiles c = catest::load_case(GetParam());
    ASSERT_EQ(c.clouds.size(), 4u);
    for (const auto& cloud : c.clouds)
        ASSERT_GT(cloud.points.size(), 3000u);

    CaseRun run;
    ASSERT_NO_THROW(run = registrate_case(c));
    ASSERT_EQ(run.poses.size(), 4u);
    print_table("first iteration (matches / mean |d| mm)", run.first);
    print_table("last iteration", run.last);

    // Cloud 0 stays; every ordered pair (j >= 1, m != j) overlaps in these
    // sets and keeps matches in the first and the last iteration.
    EXPECT_LT(cv::norm(run.poses[0] - c.start[0], cv::NORM_INF), 1e-9);
    for (unsigned long j = 1; j < 4; ++j)
        for (unsigned long m = 0; m < 4; ++m) {
            if (m == j)
                continue;
            SCOPED_TRACE("pair (" + std::to_string(j) + ", " + std::to_string(m) + ")");
            EXPECT_TRUE(run.first.computed[j][m]);
            EXPECT_TRUE(run.last.computed[j][m]);
            EXPECT_GT(run.first.get_number_of_overlapping_points(j, m), 200u);
            EXPECT_GT(run.last.get_number_of_overlapping_points(j, m), 200u);
            const double d = run.last.get_average_abs_signed_distance(j, m);
            EXPECT_TRUE(std::isfinite(d));
            EXPECT_LE(d, 0.15);
        }
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordedCase, testing::Values("close-views", "spread-views"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });
