/*
 * Fills the tables behind the one-dimensional basis evaluators: integer weights linking a function
 * to those one depth finer, and values and slopes of the signature-4 functions.
 * RepresentativeValue evaluates the index-1 function, the Set functions sample it at centres,
 * corners and child positions, and the header's value() methods look the rows up by relative
 * offset. An evaluator's set() must run before its value() is used.
 */
#include "bspline/BSplineEvaluationData.h"

#include <algorithm>

namespace surface_fit {

// Signature 4 takes the first branch, anything else the second. Weights stay unscaled; the
// header's evaluators divide them by 2 or 4.
std::vector<int> BSplineUpSamplingCoefficients(unsigned signature, int depth, int o)
{
    int res = 1 << depth;
    if (signature == 4)
    {
        // Degree 1, Dirichlet: fold with sign; the vanishing boundary functions drop
        // the children that would need folding.
        std::vector<int> w(3, 0);
        int period = 2 * res;
        // The double modulo brings a negative o into [0, period). With res 4, o = -1 gives 7,
        // which then mirrors to 1 with sign -1.
        int f = ((o % period) + period) % period;
        int sign = 1;
        if (f > res)
            f = period - f, sign = -1;
        static const int binomial[3] = {1, 2, 1};
        int childRes = 2 * res;
        for (int i = 0; i < 3; i++)
        {
            int c = 2 * f - 1 + i;
            if (c < 0 || c > childRes)
                continue; // would need folding
            w[static_cast<size_t>(i)] += sign * binomial[i];
        }
        // A boundary function vanishes; only its unfolded children are kept.
        return w;
    }
    // Degree 2, Neumann.
    std::vector<int> w(4, 0);
    int period = 2 * res;
    int f = ((o % period) + period) % period;
    if (f >= res)
        f = period - 1 - f;
    static const int binomial[4] = {1, 3, 3, 1};
    int childPeriod = 4 * res;
    for (int i = 0; i < 4; i++)
    {
        int c = 2 * f - 1 + i;
        int k = ((c % childPeriod) + childPeriod) % childPeriod;
        if (k >= 2 * res)
            k = childPeriod - 1 - k;
        // A child mirrored back inside adds to its image's slot. For f = 0 and res of at least 2,
        // child -1 lands on child 0, giving weights 0, 4, 3, 1.
        int slot = k - (2 * f - 1);
        if (slot >= 0 && slot < 4)
            w[static_cast<size_t>(slot)] += binomial[i];
    }
    return w;
}

double BSplineEvaluationData<4>::RepresentativeValue(int depth, double x, int k)
{
    int res = 1 << depth;
    if (res == 1 || x < 0 || x > 1)
        return 0;
    // x = 1 would floor to res, one past the last cell, hence the clamp.
    int cell = std::min(static_cast<int>(std::floor(x * res)), res - 1);
    if (cell != 0 && cell != 1)
        return 0;
    // Function 1 is supported on cells 0 and 1, so the cell number also selects its piece; k must
    // be 0 or 1.
    BSplineComponentSet<1> set = BSplineData<4, 1>::BSplineComponents(depth, 1);
    return set.values[cell][k](x);
}

namespace {
using Eval4 = BSplineEvaluationData<4>;

// Derivative at a corner: the mean of the derivatives half a cell to either side.
double CornerDerivative(int depth, double x, double h)
{
    // A hat has kinks at corners, so the slopes on both sides are averaged, counting zero outside
    // [0, 1]. At depth 2 with h = 1/4, corner 0 gives (0 + 4) / 2 = 2 and corner 1 gives (4 - 4) /
    // 2 = 0.
    double a = x - h / 2, b = x + h / 2;
    double da = (a < 0 || a > 1) ? 0 : Eval4::RepresentativeValue(depth, a, 1);
    double db = (b < 0 || b > 1) ? 0 : Eval4::RepresentativeValue(depth, b, 1);
    return (da + db) / 2;
}
} // namespace

template <int D>
void BSplineEvaluationData<4>::SetCenterEvaluator(typename CenterEvaluator<D>::Evaluator& e, int depth)
{
    e.depth = depth;
    int res = 1 << depth;
    // For function 1 the column c - f + 1 read by value() equals the cell c. At depth 2 the value
    // row is 0.5, 0.5 and the slope row 4, -4.
    for (int i = 0; i < 2; i++)
        for (int k = 0; k <= D; k++)
            e.rows[k][i] = RepresentativeValue(depth, (i + 0.5) / res, k);
}

template <int D>
void BSplineEvaluationData<4>::SetCornerEvaluator(typename CornerEvaluator<D>::Evaluator& e, int depth)
{
    e.depth = depth;
    int res = 1 << depth;
    for (int i = 0; i < 3; i++)
    {
        double x = double(i) / res;
        e.rows[0][i] = RepresentativeValue(depth, x, 0);
        // The inner conditional keeps the row index in range for D = 0, where this line is still
        // compiled.
        if (D >= 1)
            e.rows[D >= 1 ? 1 : 0][i] = res == 1 ? 0 : CornerDerivative(depth, x, 1. / res);
    }
}

template <int D>
void BSplineEvaluationData<4>::SetChildCenterEvaluator(typename CenterEvaluator<D>::ChildEvaluator& e,
                                                       int parentDepth)
{
    e.depth = parentDepth;
    int childRes = 2 << parentDepth;
    for (int i = 0; i < 4; i++)
        for (int k = 0; k <= D; k++)
            e.rows[k][i] = RepresentativeValue(parentDepth, (i + 0.5) / childRes, k);
}

template <int D>
void BSplineEvaluationData<4>::SetChildCornerEvaluator(typename CornerEvaluator<D>::ChildEvaluator& e,
                                                       int parentDepth)
{
    e.depth = parentDepth;
    int res = 1 << parentDepth, childRes = 2 * res;
    for (int i = 0; i < 5; i++)
    {
        double x = double(i) / childRes;
        e.rows[0][i] = RepresentativeValue(parentDepth, x, 0);
        // The step is one child cell, so a corner midway through a parent cell gets that cell's
        // plain slope.
        if (D >= 1)
            e.rows[D >= 1 ? 1 : 0][i] = res == 1 ? 0 : CornerDerivative(parentDepth, x, 1. / childRes);
    }
}

template <int D>
void BSplineEvaluationData<4>::CenterEvaluator<D>::Evaluator::set(int depth)
{
    SetCenterEvaluator<D>(*this, depth);
}
template <int D>
void BSplineEvaluationData<4>::CenterEvaluator<D>::ChildEvaluator::set(int depth)
{
    SetChildCenterEvaluator<D>(*this, depth);
}
template <int D>
void BSplineEvaluationData<4>::CornerEvaluator<D>::Evaluator::set(int depth)
{
    SetCornerEvaluator<D>(*this, depth);
}
template <int D>
void BSplineEvaluationData<4>::CornerEvaluator<D>::ChildEvaluator::set(int depth)
{
    SetChildCornerEvaluator<D>(*this, depth);
}

// The template bodies live in this source file, so other sources can link only against the
// derivative orders instantiated here.
template void BSplineEvaluationData<4>::SetCenterEvaluator<0>(CenterEvaluator<0>::Evaluator&, int);
template void BSplineEvaluationData<4>::SetCenterEvaluator<1>(CenterEvaluator<1>::Evaluator&, int);
template void BSplineEvaluationData<4>::SetCornerEvaluator<0>(CornerEvaluator<0>::Evaluator&, int);
template void BSplineEvaluationData<4>::SetCornerEvaluator<1>(CornerEvaluator<1>::Evaluator&, int);
template void BSplineEvaluationData<4>::SetChildCenterEvaluator<0>(CenterEvaluator<0>::ChildEvaluator&, int);
template void BSplineEvaluationData<4>::SetChildCenterEvaluator<1>(CenterEvaluator<1>::ChildEvaluator&, int);
template void BSplineEvaluationData<4>::SetChildCornerEvaluator<0>(CornerEvaluator<0>::ChildEvaluator&, int);
template void BSplineEvaluationData<4>::SetChildCornerEvaluator<1>(CornerEvaluator<1>::ChildEvaluator&, int);
template struct BSplineEvaluationData<4>::CenterEvaluator<0>;
template struct BSplineEvaluationData<4>::CenterEvaluator<1>;
template struct BSplineEvaluationData<4>::CornerEvaluator<0>;
template struct BSplineEvaluationData<4>::CornerEvaluator<1>;

} // namespace surface_fit
