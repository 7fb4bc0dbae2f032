// Vertex welding against a brute-force oracle.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "remesh/weldmesh.h"

namespace {

// `remap` has one entry per input vertex, while `output` keeps the input's full length, so only
// its first `count` * `floats` values are welded vertices.
struct Welded
{
    int count;
    std::vector<int> remap;
    std::vector<float> output;
};

// The input length must be a multiple of `floats`, since the division drops any remainder.
Welded weld(const std::vector<float>& input, int floats)
{
    const int n = int(input.size()) / floats;
    // The fills -7 and -99 mark unwritten entries: a remap slot left alone fails the tests' check
    // for >= 0.
    Welded w{0, std::vector<int>(size_t(n), -7), std::vector<float>(input.size(), -99.0f)};
    w.count = WeldMesh(w.remap.data(), w.output.data(), input.data(), n, floats);
    return w;
}

// Compares by value, not by bits: -0.0 matches +0.0, and a NaN matches nothing, not even itself.
bool sameVertex(const float* a, const float* b, int floats)
{
    for (int i = 0; i < floats; ++i)
        if (!(a[i] == b[i]))
            return false;
    return true;
}

} // namespace

TEST(WeldMesh, EdgeCases)
{
    EXPECT_EQ(weld({}, 3).count, 0);
    std::vector<int> remap(1, 5);
    EXPECT_EQ(WeldMesh(remap.data(), nullptr, nullptr, 0, 3), 0);
    EXPECT_EQ(remap[0], 5); // nothing written

    const Welded one = weld({1, 2, 3}, 3);
    EXPECT_EQ(one.count, 1);
    EXPECT_EQ(one.remap[0], 0);
    EXPECT_EQ(std::vector<float>(one.output.begin(), one.output.begin() + 3), (std::vector<float>{1, 2, 3}));

    const Welded same = weld({4, 4, 4, 4, 4, 4, 4, 4, 4}, 3);
    EXPECT_EQ(same.count, 1);
    EXPECT_EQ(same.remap, (std::vector<int>{0, 0, 0}));

    // -0.0 and +0.0 are one vertex; the first met is written.
    const Welded zeros = weld({-0.0f, 1, 0.0f, 1}, 2);
    EXPECT_EQ(zeros.count, 1);
    EXPECT_TRUE(std::signbit(zeros.output[0]));

    // Vertices differing only in their last float stay apart.
    const Welded last = weld({1, 2, 3, 1, 2, 4, 1, 2, 3}, 3);
    EXPECT_EQ(last.count, 2);
    // Entries are compared with each other, so the test does not fix how welded vertices are
    // numbered.
    EXPECT_EQ(last.remap[0], last.remap[2]);
    EXPECT_NE(last.remap[0], last.remap[1]);
}

TEST(WeldMesh, NonFiniteValuesEndTheSplitting)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Welded w = weld({nan, 0, 1, 0, nan, 0, inf, 5, -inf, 5, 1, 0}, 2);
    // Of the six vertices, (nan, 0) and (1, 0) occur twice. The count is 4 if the NaN pair merges
    // and 5 if it stays apart; both pass.
    EXPECT_GE(w.count, 4);
    for (int r : w.remap) {
        EXPECT_GE(r, 0);
        EXPECT_LT(r, w.count);
    }
    EXPECT_EQ(w.remap[1], w.remap[5]); // (1, 0) twice
}

TEST(WeldMesh, MatchesBruteForceOnRandomVertices)
{
    std::mt19937 rng(7);
    for (int trial = 0; trial < 40; ++trial) {
        const int floats = 1 + int(rng() % 5);
        const int n = 1 + int(rng() % 400);
        // Few distinct values per channel, so duplicates and near-ties are common.
        std::uniform_int_distribution<int> pick(0, 3);
        std::vector<float> input(size_t(n * floats));
        // Picks 0 to 3 become -0.5, 0, 0.5 and 1, all exact in a float, so with one float per
        // vertex at most four are distinct.
        for (float& v : input)
            v = float(pick(rng)) * 0.5f - 0.5f;
        const Welded w = weld(input, floats);

        // Only the map's size matters. Without NaNs its ordering treats vertices as equal exactly
        // when `sameVertex` does.
        std::map<std::vector<float>, int> distinct;
        for (int i = 0; i < n; ++i)
            distinct.emplace(std::vector<float>(input.begin() + i * floats, input.begin() + (i + 1) * floats), 0);
        ASSERT_EQ(w.count, int(distinct.size()));
        for (int i = 0; i < n; ++i) {
            // The range is asserted first because the entry indexes `output` below.
            ASSERT_GE(w.remap[size_t(i)], 0);
            ASSERT_LT(w.remap[size_t(i)], w.count);
            EXPECT_TRUE(sameVertex(&input[size_t(i * floats)], &w.output[size_t(w.remap[size_t(i)] * floats)], floats));
        }
        // With the matching count and remap, pairwise difference shows that the output holds each
        // distinct vertex exactly once, in whatever order.
        for (int a = 0; a < w.count; ++a)
            for (int b = a + 1; b < w.count; ++b)
                ASSERT_FALSE(sameVertex(&w.output[size_t(a * floats)], &w.output[size_t(b * floats)], floats));
    }
}
