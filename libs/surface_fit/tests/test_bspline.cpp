/*
 * Checks the B-spline code from the bottom up: element coefficient tables, their refinement and
 * differentiation, the evaluators built for each depth, and the integrals of products. Expected
 * values come from hand-worked cases, from a second route to the same result, or from a table of
 * exact fractions. Most worked numbers use signature 4, whose functions are hats of height 1 at
 * the cell corners, with the two boundary hats forced to zero. Signature 8 appears where quadratic
 * functions are mirrored at the ends of the interval.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "bspline/BSplineElements.h"
#include "bspline/BSplineEvaluationData.h"
#include "bspline/BSplineIntegrationData.h"

using namespace surface_fit;

namespace {
// Value of an element table at x in [0,1].
template <int D>
double Evaluate(const BSplineElements<D>& e, double x)
{
    // The clamp puts x = 1 in the last cell, with t = 1. For x = 0.3 and four cells, the cell is 1
    // and t is 0.2.
    int res = e.resolution();
    int cell = std::min(static_cast<int>(std::floor(x * res)), res - 1);
    double t = x * res - cell, v = 0;
    for (int j = 0; j <= D; j++)
        v += e[static_cast<size_t>(cell)][static_cast<size_t>(j)] * Polynomial<D>::BSplineComponent(j)(t);
    // Coefficients are whole numbers over one common denominator, so it is applied once at the
    // end.
    return v / e.denominator;
}

// One integral of a product: signature, derivative order, depth and index of both factors, with
// the exact result as the fraction num / den.
struct OracleCase
{
    unsigned s1, s2;
    int d1, d2, depth1, index1, depth2, index2;
    long long num, den;
};
const OracleCase kOracle[] = {
#include "oracle/bspline_integrals.inc"
};
} // namespace

TEST(BSplineElementsTest, WorkedCases)
{
    for (int res : {1, 2, 4, 8})
    {
        // Hats 0 and res peak on the ends of the interval, where the Dirichlet condition leaves
        // nothing of them.
        BSplineElements<1> a(res, 0, BoundaryType::Dirichlet), b(res, res, BoundaryType::Dirichlet);
        for (size_t i = 0; i < a.size(); i++)
            for (int j = 0; j < 2; j++)
            {
                EXPECT_EQ(a[i][j], 0);
                EXPECT_EQ(b[i][j], 0);
            }
    }
    // Component 0 rises across a cell and component 1 falls, so the hat at x = 1/4 has one
    // coefficient in cell 0 and one in cell 1.
    BSplineElements<1> h(4, 1, BoundaryType::Dirichlet);
    EXPECT_EQ(h[0][0], 1);
    EXPECT_EQ(h[1][1], 1);
    EXPECT_EQ(h[0][1] + h[1][0] + h[2][0] + h[2][1] + h[3][0] + h[3][1], 0);
    BSplineElements<1> n(4, 0, BoundaryType::Neumann);
    EXPECT_EQ(n[0][1], 1);
    EXPECT_EQ(n[0][0], 0);
    // Quadratic 0 covers cells -1 to 1. Its piece in cell -1 is mirrored into cell 0 and becomes
    // component 2 there, giving {0, 1, 1}. Quadratic -1 is the mirror image of quadratic 0, hence
    // the same table.
    BSplineElements<2> q(4, 0, BoundaryType::Neumann), qm(4, -1, BoundaryType::Neumann);
    EXPECT_EQ(q[0], (BSplineElementCoefficients<2>{0, 1, 1}));
    EXPECT_EQ(q[1], (BSplineElementCoefficients<2>{0, 0, 1}));
    EXPECT_EQ(qm[0], q[0]);
    EXPECT_EQ(qm[1], q[1]);
    // With a single cell, the pieces on both sides fold back into it. All three components are
    // then present, and they add up to the constant 1.
    BSplineElements<2> one(1, 0, BoundaryType::Neumann);
    EXPECT_EQ(one[0], (BSplineElementCoefficients<2>{1, 1, 1}));
    for (double x : {0.0, 0.3, 0.99})
    {
        EXPECT_NEAR(Evaluate(one, x), 1.0, 1e-15);
    }
}

TEST(BSplineElementsTest, UpSampleKeepsTheFunction)
{
    // Offsets -1 and 5 lie beyond the four cells, so functions that reach the interval only
    // partly, or not at all, are covered too.
    for (int o = -1; o <= 5; o++)
        for (BoundaryType b : {BoundaryType::Free, BoundaryType::Dirichlet, BoundaryType::Neumann})
        {
            BSplineElements<1> e1(4, o, b), h1;
            e1.upSample(h1);
            BSplineElements<2> e2(4, o, b), h2;
            e2.upSample(h2);
            BSplineElements<0> e0(4, o, BoundaryType::Free), h0;
            e0.upSample(h0);
            // Refinement weights are 1, 2, 1 over 2 for degree 1 and 1, 3, 3, 1 over 4 for degree
            // 2.
            EXPECT_EQ(h1.denominator, 2);
            EXPECT_EQ(h2.denominator, 4);
            for (int k = 0; k < 64; k++)
            {
                // The shift by 0.37 keeps x off the cell borders of both resolutions, where the
                // degree 0 functions jump.
                double x = (k + 0.37) / 64;
                EXPECT_NEAR(Evaluate(e1, x), Evaluate(h1, x), 1e-14);
                EXPECT_NEAR(Evaluate(e2, x), Evaluate(h2, x), 1e-14);
                EXPECT_NEAR(Evaluate(e0, x), Evaluate(h0, x), 1e-14);
            }
        }
}

TEST(BSplineElementsTest, DifferentiateCommutesWithUpSample)
{
    BSplineElements<1> e(4, 2, BoundaryType::Dirichlet), up;
    e.upSample(up);
    BSplineElements<0> d1, d2, d2up;
    // Differentiation takes differences per cell and does not divide by the cell width. The two
    // routes therefore agree in their coefficients but not in their denominators.
    Differentiator<1, 0>::Differentiate(up, d1);
    Differentiator<1, 0>::Differentiate(e, d2);
    d2.upSample(d2up);
    ASSERT_EQ(d1.size(), d2up.size());
    for (size_t i = 0; i < d1.size(); i++)
        EXPECT_EQ(d1[i][0], d2up[i][0]) << i;
    EXPECT_EQ(d1.denominator, 2 * d2up.denominator); // child cells are half as wide
}

TEST(BSplineEvaluationTest, UpSampleEvaluators)
{
    BSplineEvaluationData<4>::UpSampleEvaluator e4;
    // At depth 0 the only hats are the two boundary ones, so every weight is zero.
    e4.set(0);
    for (int p = -1; p <= 2; p++)
        for (int c = -1; c <= 3; c++)
        {
            EXPECT_EQ(e4.value(p, c), 0);
        }
    for (int d = 1; d <= 4; d++)
    {
        e4.set(d);
        int res = 1 << d;
        if (res > 1)
        {
            // A hat is half its child neighbour, plus the child at its own peak, plus half the
            // other neighbour; parent 1 peaks at child 2.
            EXPECT_EQ(e4.value(1, 1), 0.5);
            EXPECT_EQ(e4.value(1, 2), 1);
            EXPECT_EQ(e4.value(1, 3), 0.5);
        }
        for (int c = -1; c <= 2 * res + 1; c++)
        {
            EXPECT_EQ(e4.value(0, c), 0);
            EXPECT_EQ(e4.value(res, c), 0);
        }
    }
    BSplineEvaluationData<8>::UpSampleEvaluator e8;
    for (int d = 1; d <= 4; d++)
    {
        e8.set(d);
        // Parent 0 has quarter weights 1, 3, 3, 1 for children -1 to 2. Child -1 mirrors onto
        // child 0, so that weight becomes (1 + 3) / 4 = 1, while child 1 keeps 3 / 4.
        EXPECT_EQ(e8.value(0, 0), 1.0);
        EXPECT_EQ(e8.value(0, 1), 0.75);
    }
    e8.set(0);
    // At depth 0 the mirroring acts at both ends, so each of the two children gets (1 + 3) / 4.
    EXPECT_EQ(e8.value(0, 0), 1.0);
    EXPECT_EQ(e8.value(0, 1), 1.0);
    // Function 7 is the last of eight at depth 3: its outermost weight folds onto its neighbour,
    // turning 3, 1 into 4, 0. Function 3 is far enough inside to keep 1, 3, 3, 1.
    EXPECT_EQ(BSplineUpSamplingCoefficients(8, 3, 7), (std::vector<int>{1, 3, 4, 0}));
    EXPECT_EQ(BSplineUpSamplingCoefficients(8, 3, 3), (std::vector<int>{1, 3, 3, 1}));
    // For hats, the weight of a child on or beyond the boundary is dropped instead of mirrored.
    EXPECT_EQ(BSplineUpSamplingCoefficients(4, 3, 0), (std::vector<int>{0, 2, 1}));
    EXPECT_EQ(BSplineUpSamplingCoefficients(4, 3, 8), (std::vector<int>{1, 2, 0}));
}

TEST(BSplineEvaluationTest, PointValueTables)
{
    using E = BSplineEvaluationData<4>;
    for (int d = 1; d <= 4; d++)
    {
        double res = 1 << d;
        E::CenterEvaluator<1>::Evaluator ce;
        ce.set(d);
        // Row 0 holds values and row 1 first derivatives. At a cell centre both hats of the cell
        // are at half height, with slopes of plus and minus res.
        EXPECT_DOUBLE_EQ(ce.rows[0][0], 0.5);
        EXPECT_DOUBLE_EQ(ce.rows[0][1], 0.5);
        EXPECT_DOUBLE_EQ(ce.rows[1][0], res);
        EXPECT_DOUBLE_EQ(ce.rows[1][1], -res);
        E::CornerEvaluator<1>::Evaluator co;
        co.set(d);
        EXPECT_DOUBLE_EQ(co.rows[0][0], 0);
        EXPECT_DOUBLE_EQ(co.rows[0][1], 1);
        EXPECT_DOUBLE_EQ(co.rows[0][2], 0);
        // The slope jumps at a corner, so the table holds the mean of both sides: (0 + res) / 2 at
        // the foot of the hat and (res - res) / 2 = 0 at its peak.
        EXPECT_DOUBLE_EQ(co.rows[1][0], res / 2);
        EXPECT_DOUBLE_EQ(co.rows[1][1], 0);
        EXPECT_DOUBLE_EQ(co.rows[1][2], -res / 2);
        E::CenterEvaluator<1>::ChildEvaluator cc;
        E::SetChildCenterEvaluator<1>(cc, d);
        // Child centres lie at 1/4 and 3/4 of a cell, which gives four positions over the two
        // cells of a hat.
        double cv[4] = {0.25, 0.75, 0.75, 0.25}, cd[4] = {res, res, -res, -res};
        for (int i = 0; i < 4; i++)
        {
            EXPECT_DOUBLE_EQ(cc.rows[0][i], cv[i]);
            EXPECT_DOUBLE_EQ(cc.rows[1][i], cd[i]);
        }
        E::CornerEvaluator<1>::ChildEvaluator ck;
        E::SetChildCornerEvaluator<1>(ck, d);
        // Child corners step by half a cell. Slopes are again means of both sides at the feet and
        // the peak, and the plain slope halfway between.
        double kv[5] = {0, 0.5, 1, 0.5, 0}, kd[5] = {res / 2, res, 0, -res, -res / 2};
        for (int i = 0; i < 5; i++)
        {
            EXPECT_DOUBLE_EQ(ck.rows[0][i], kv[i]);
            EXPECT_DOUBLE_EQ(ck.rows[1][i], kd[i]);
        }
        // Lookups: a boundary function never returns a value.
        int r = 1 << d;
        for (int c = 0; c <= r; c++)
        {
            EXPECT_EQ(co.value(0, c, 0), 0);
            EXPECT_EQ(co.value(r, c, 0), 0);
        }
        // At depth 1 function 2 is the right boundary hat, so an inner function of that index
        // exists only from depth 2.
        if (r > 2)
        {
            EXPECT_EQ(co.value(2, 2, 0), 1);
        }
    }
    E::CornerEvaluator<1>::Evaluator z;
    z.set(0);
    for (int i = 0; i < 3; i++)
    {
        EXPECT_EQ(z.rows[0][i] + z.rows[1][i], 0);
    }
}

TEST(BSplineEvaluationTest, PointEvaluatorMatchesHats)
{
    PointEvaluator<4, 1> ev(4);
    for (int d = 1; d <= 4; d++)
    {
        int res = 1 << d;
        for (double x : {0.01, 0.26, 0.5, 0.74, 0.99})
        {
            PointEvaluatorState<1> s;
            double p[3] = {x, 1 - x, 0.5 * x};
            // The first cell on each axis is set by the caller before setEvaluationState; the
            // clamp guards against a cell index of res.
            for (int a = 0; a < 3; a++)
                s.first[a] = std::min(static_cast<int>(p[a] * res), res - 1);
            ev.setEvaluationState(p, d, s);
            for (int a = 0; a < 3; a++)
                for (int k = 0; k < 2; k++)
                {
                    // A cell is touched by just two hats, those at its left and right corners.
                    int f = s.first[a] + k;
                    // Dirichlet hats: 0 for the boundary functions.
                    double hat = (f <= 0 || f >= res) ? 0 : std::max(0.0, 1 - std::fabs(p[a] * res - f));
                    EXPECT_NEAR(s.values[a][k][0], hat, 1e-12) << d << " " << x << " " << a << " " << k;
                    // On a corner the expected slope is that of the cell to its right: with p =
                    // 0.5 and res = 4, hat 2 has slope -4 and hat 3 has slope 4.
                    double slope = (f <= 0 || f >= res) ? 0 : (p[a] * res < f ? res : -res);
                    EXPECT_NEAR(s.values[a][k][1], slope, 1e-9);
                }
            // One axis outside the support is enough to make the product over the axes zero.
            int idx[3] = {s.first[0] + 3, s.first[1], s.first[2]};
            EXPECT_EQ(s.value(idx), 0);
        }
    }
}

TEST(BSplineIntegrationTest, WorkedValuesAndSymmetry)
{
    // Starts at depth 2 because at depth 1 the neighbour o + 1 would already be a boundary hat.
    for (int d = 2; d <= 5; d++)
    {
        double res = 1 << d;
        int o = (1 << d) / 2;
        // With cell width 1 / res, a squared hat integrates to 2/3 of a cell and two neighbours to
        // 1/6. Slopes of size res give res per shared cell: 2 * res for a hat with itself, -res
        // for neighbours, which slope oppositely in their one common cell.
        EXPECT_NEAR((BSplineIntegrationData<4, 4>::Dot<0, 0>(d, o, d, o)), 2 / (3 * res), 1e-15);
        EXPECT_NEAR((BSplineIntegrationData<4, 4>::Dot<0, 0>(d, o, d, o + 1)), 1 / (6 * res), 1e-15);
        EXPECT_NEAR((BSplineIntegrationData<4, 4>::Dot<1, 1>(d, o, d, o)), 2 * res, 1e-12);
        EXPECT_NEAR((BSplineIntegrationData<4, 4>::Dot<1, 1>(d, o, d, o + 1)), -res, 1e-12);
        EXPECT_EQ((BSplineIntegrationData<4, 4>::Dot<0, 0>(d, 0, d, 1)), 0);
    }
    // Swapping the factors together with their derivative orders must not change the integral, at
    // equal depths or one level apart, including indices just outside the valid range.
    for (int d = 0; d <= 3; d++)
        for (int e = d; e <= d + 1; e++)
            for (int a = -1; a <= (1 << d) + 1; a++)
                for (int b = -1; b <= (1 << e) + 1; b++)
                {
                    EXPECT_NEAR((BSplineIntegrationData<4, 8>::Dot<0, 0>(d, a, e, b)),
                                (BSplineIntegrationData<8, 4>::Dot<0, 0>(e, b, d, a)), 1e-15);
                    EXPECT_NEAR((BSplineIntegrationData<4, 4>::Dot<1, 0>(d, a, e, b)),
                                (BSplineIntegrationData<4, 4>::Dot<0, 1>(e, b, d, a)), 1e-13);
                }
}

TEST(BSplineIntegrationTest, DotEqualsExactOracle)
{
    int n = 0;
    for (const OracleCase& c : kOracle)
    {
        double expected = double(c.num) / double(c.den);
        double got = BSplineDot(c.s1, c.s2, c.d1, c.d2, c.depth1, c.index1, c.depth2, c.index2);
        // The tolerance is absolute for small integrals and relative for large ones, since
        // derivative products grow with the resolution.
        EXPECT_NEAR(got, expected, 1e-12 * (1 + std::fabs(expected)))
            << c.s1 << "," << c.s2 << " d" << c.d1 << c.d2 << " (" << c.depth1 << "," << c.index1 << ") ("
            << c.depth2 << "," << c.index2 << ")";
        n++;
    }
    // Guards against an oracle file that is empty or cut short, with which the loop would pass
    // without testing much.
    EXPECT_GT(n, 1000);
}

TEST(BSplineIntegrationTest, TablesEqualDirectIntegrals)
{
    struct T
    {
        const IntegralTable::Spec* spec;
    };
    const IntegralTable::Spec* specs[] = {&IntegralTable::SystemCC,        &IntegralTable::SystemChild,
                                          &IntegralTable::DivergenceCC,    &IntegralTable::DivergenceChild,
                                          &IntegralTable::NormalChild,     &IntegralTable::SupportCC,
                                          &IntegralTable::SupportChild,    &IntegralTable::BoxChild};
    for (const IntegralTable::Spec* spec : specs)
        for (int depth = 0; depth <= 5; depth++)
        {
            auto table = IntegralTable::Get(*spec, depth);
            int f1, l1, f2, l2, depth2 = spec->child ? depth + 1 : depth;
            ValidIndexRange(spec->s1, depth, f1, l1);
            ValidIndexRange(spec->s2, depth2, f2, l2);
            for (int i1 = f1; i1 <= l1; i1++)
                for (int k = 0; k < spec->count; k++)
                {
                    // A table row stores a window of partners. It starts windowStart away from i1
                    // at the same depth, or from 2 * i1 when the partner is one level finer.
                    int i2 = (spec->child ? 2 : 1) * i1 + spec->windowStart + k;
                    // Windows near the ends reach past the valid functions; those entries are not
                    // compared.
                    if (i2 < f2 || i2 > l2)
                        continue;
                    for (int a = 0; a <= spec->maxD1; a++)
                        for (int b = 0; b <= spec->maxD2; b++)
                            EXPECT_NEAR(table->value(i1, i2, a, b),
                                        BSplineDot(spec->s1, spec->s2, a, b, depth, i1, depth2, i2), 1e-9)
                                << spec->s1 << "," << spec->s2 << " depth " << depth << " " << i1 << " " << i2;
                }
        }
    // Depth 0: signature-4 same-depth entries vanish; <8,4> child entries do not.
    auto sys0 = IntegralTable::Get(IntegralTable::SystemCC, 0);
    EXPECT_EQ(sys0->value(0, 0, 1, 1), 0);
    auto nc0 = IntegralTable::Get(IntegralTable::NormalChild, 0);
    // The signature 8 function at depth 0 is the constant 1, and child hat 1 peaks at x = 1/2, so
    // the integral is 1/2.
    EXPECT_NE(nc0->value(0, 1, 0, 0), 0);
    // Interior (1,1) and (0,0) blocks.
    auto sys = IntegralTable::Get(IntegralTable::SystemCC, 4);
    // Depth 4 has 16 cells, so the formulas for inner hats give -res = -16, 2 * res = 32 and 1 /
    // (6 * res) = 1/96.
    EXPECT_NEAR(sys->value(8, 7, 1, 1), -16, 1e-12);
    EXPECT_NEAR(sys->value(8, 8, 1, 1), 32, 1e-12);
    EXPECT_NEAR(sys->value(8, 9, 0, 0), 1 / 96., 1e-15);
}
