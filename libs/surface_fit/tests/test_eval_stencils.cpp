// The evaluation stencils against values of the hats computed from their formula.

#include <gtest/gtest.h>

#include "EvalTestUtil.h"
#include "eval/Evaluator.h"

using namespace surface_fit;
using namespace sfeval;

namespace {

// Value and gradient (mean of the one-sided slopes) at corner point q / 2^cd of the
// tensor hat of depth fd and indices f.
Point<double, 4> HatProduct(int fd, const int f[3], int cd, const int q[3])
{
    Point<double, 4> r;
    double h[3], g[3];
    for (int a = 0; a < 3; a++)
    {
        double x = double(q[a]) / (1 << cd);
        h[a] = Hat(fd, f[a], x);
        g[a] = 0.5 * (HatSlope(fd, f[a], x, -1) + HatSlope(fd, f[a], x, 1));
    }
    r[0] = h[0] * h[1] * h[2];
    r[1] = g[0] * h[1] * h[2];
    r[2] = h[0] * g[1] * h[2];
    r[3] = h[0] * h[1] * g[2];
    return r;
}

void ExpectEntry(const DerivativeValues<1>& e, const Point<double, 4>& want, double scale)
{
    for (int k = 0; k < 4; k++)
        EXPECT_NEAR(e[k], want[k], 1e-12 * scale) << "component " << k;
}

} // namespace

TEST(EvaluatorTest, StencilEntriesAreProductsOfHatValues)
{
    const int maxDepth = 5;
    FEMTree::_Evaluator<1> ev;
    ev.set(maxDepth);
    ASSERT_EQ(ev.maxDepth(), maxDepth);
    for (int d = 0; d <= maxDepth; d++)
    {
        SCOPED_TRACE(d);
        const auto& s = ev.depthStencils[d];
        int r = (1 << d) >> 1, p = r >> 1;
        double scale = 1 << (d + 1);
        for (int c = 0; c < 8; c++)
        {
            int q[3] = {r + (c & 1), r + ((c >> 1) & 1), r + ((c >> 2) & 1)};
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    for (int k = 0; k < 4; k++)
                    {
                        int f[3] = {r - 1 + i, r - 1 + j, r - 1 + k};
                        ExpectEntry(s.wideCornerStencils[c][16 * i + 4 * j + k], HatProduct(d, f, d, q), scale);
                        if (i < 2 && j < 2 && k < 2)
                        {
                            int g[3] = {r + i, r + j, r + k};
                            ExpectEntry(s.cornerStencils[c][4 * i + 2 * j + k], HatProduct(d, g, d, q), scale);
                        }
                    }
            for (int b = 0; b < 8; b++)
            {
                int qb[3] = {q[0] + (b & 1), q[1] + ((b >> 1) & 1), q[2] + ((b >> 2) & 1)};
                for (int i = 0; i < 4; i++)
                    for (int j = 0; j < 4; j++)
                        for (int k = 0; k < 4; k++)
                        {
                            int f[3] = {p - 1 + i, p - 1 + j, p - 1 + k};
                            // Depth 0 has no parent: the child windows stay zero.
                            Point<double, 4> want = d == 0 ? Point<double, 4>() : HatProduct(d - 1, f, d, qb);
                            ExpectEntry(s.childWideCornerStencils[b][c][16 * i + 4 * j + k], want, scale);
                            if (i < 2 && j < 2 && k < 2)
                            {
                                int g[3] = {p + i, p + j, p + k};
                                Point<double, 4> want2 = d == 0 ? Point<double, 4>() : HatProduct(d - 1, g, d, qb);
                                ExpectEntry(s.childCornerStencils[b][c][4 * i + 2 * j + k], want2, scale);
                            }
                        }
            }
        }
    }
}

TEST(EvaluatorTest, ShallowDepthsAndValueOrder)
{
    FEMTree::_Evaluator<1> one;
    FEMTree::_Evaluator<0> zero;
    one.set(4);
    zero.set(4);
    // Depth 0: no function at all. Depth 1: only function 1 (window position 0) exists;
    // every parent-to-child window is zero at depths 0 and 1.
    for (int c = 0; c < 8; c++)
        for (int w = 0; w < 64; w++)
        {
            for (int k = 0; k < 4; k++)
                EXPECT_EQ(one.depthStencils[0].wideCornerStencils[c][w][k], 0);
            for (int b = 0; b < 8; b++)
                for (int d = 0; d < 2; d++)
                {
                    EXPECT_EQ(one.depthStencils[d].childWideCornerStencils[b][c][w][0], 0);
                    if (w < 8)
                    {
                        EXPECT_EQ(one.depthStencils[d].childCornerStencils[b][c][w][0], 0);
                    }
                }
            if (w < 8 && w != 0)
            {
                for (int k = 0; k < 4; k++)
                    EXPECT_EQ(one.depthStencils[1].cornerStencils[c][w][k], 0) << c << " " << w;
            }
        }
    // Corner 0 of cell 1 is function 1's peak (value 1, flat); corner 7 lies on the boundary.
    EXPECT_EQ(one.depthStencils[1].cornerStencils[0][0][0], 1);
    EXPECT_EQ(one.depthStencils[1].cornerStencils[0][0][1], 0);
    EXPECT_EQ(one.depthStencils[1].cornerStencils[7][0][0], 0);
    // The value component of the order-1 entries is the order-0 entry.
    for (int d = 0; d <= 4; d++)
        for (int c = 0; c < 8; c++)
            for (int w = 0; w < 64; w++)
            {
                EXPECT_EQ(one.depthStencils[d].wideCornerStencils[c][w][0], zero.depthStencils[d].wideCornerStencils[c][w][0]);
                for (int b = 0; b < 8; b++)
                    EXPECT_EQ(one.depthStencils[d].childWideCornerStencils[b][c][w][0],
                              zero.depthStencils[d].childWideCornerStencils[b][c][w][0]);
            }
    EXPECT_EQ(zero.pointEvaluator->maxDepth(), 4);
}

TEST(EvaluatorTest, OneDimensionalLookUpsOutOfRangeAreZero)
{
    FEMTree::_Evaluator<1> ev;
    ev.set(3);
    const int m[3] = {2, 2, 2}, o[3] = {0, 0, 0};
    double v[3][2];
    // Depth 3 (n = 8): boundary functions 0 and 8, a corner beyond the range.
    const int cases[][3] = {{0, 2, 2}, {2, 8, 2}, {2, 2, 9}};
    for (auto& f : cases)
    {
        ev._setDValues<1, 0>(3, f, m, o, false, v);
        double product = v[0][0] * v[1][0] * v[2][0];
        EXPECT_EQ(product, 0);
    }
    const int far[3] = {9, -1, 2};
    ev._setDValues<1, 0>(3, far, far, o, false, v);
    EXPECT_EQ(v[0][0], 0);
    EXPECT_EQ(v[1][0], 0);
    EXPECT_EQ(v[0][1], 0);
    // In range: the hat at its own corner and its slopes around a neighbour corner.
    const int f[3] = {2, 2, 2}, q[3] = {2, 1, 3};
    ev._setDValues<1, 0>(3, f, q, o, false, v);
    EXPECT_DOUBLE_EQ(v[0][0], 1);
    EXPECT_DOUBLE_EQ(v[0][1], 0);
    EXPECT_DOUBLE_EQ(v[1][0], 0);
    EXPECT_DOUBLE_EQ(v[1][1], 4); // mean of 0 and +8
    EXPECT_DOUBLE_EQ(v[2][1], -4);
    // Parent to child: depth-2 function 1 at depth-3 corner 3 (half way down its right side).
    const int fp[3] = {1, 1, 1}, qc[3] = {3, 2, 4}, oc[3] = {0, 0, 0};
    ev._setDValues<1, 0>(3, fp, qc, oc, true, v);
    EXPECT_DOUBLE_EQ(v[0][0], 0.5);
    EXPECT_DOUBLE_EQ(v[0][1], -4);
    EXPECT_DOUBLE_EQ(v[1][0], 1);
    EXPECT_DOUBLE_EQ(v[2][0], 0);
    // Corner index beyond 2n for the parent-to-child look-up.
    const int beyond[3] = {17, 17, 17};
    ev._setDValues<1, 0>(3, fp, beyond, oc, true, v);
    EXPECT_EQ(v[0][0], 0);
}

TEST(EvaluatorTest, SetAgainReplacesTheTables)
{
    FEMTree::_Evaluator<1> ev;
    ev.set(6);
    EXPECT_EQ(ev.pointEvaluator->maxDepth(), 6);
    ev.set(2);
    EXPECT_EQ(ev.maxDepth(), 2);
    EXPECT_EQ(ev.pointEvaluator->maxDepth(), 2);
    // The depth-2 tables are the same as those of a fresh evaluator.
    FEMTree::_Evaluator<1> fresh;
    fresh.set(2);
    for (int c = 0; c < 8; c++)
        for (int w = 0; w < 64; w++)
            for (int k = 0; k < 4; k++)
                EXPECT_EQ(ev.depthStencils[2].wideCornerStencils[c][w][k], fresh.depthStencils[2].wideCornerStencils[c][w][k]);
    FEMTree::_Evaluator<0> empty;
    EXPECT_FALSE(empty.depthStencils);
    EXPECT_FALSE(empty.pointEvaluator);
    empty.set(0);
    for (int c = 0; c < 8; c++)
        for (int w = 0; w < 8; w++)
            EXPECT_EQ(empty.depthStencils[0].cornerStencils[c][w][0], 0);
    EXPECT_EQ(empty.pointEvaluator->maxDepth(), 0);
}
