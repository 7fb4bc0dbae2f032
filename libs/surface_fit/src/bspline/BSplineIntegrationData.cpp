/*
 * Computes integrals of products of B-spline basis functions or their derivatives, and tabulates
 * them per depth. BSplineDot expands both functions into per-cell coefficients, refines the
 * coarser one to the finer depth, differentiates, and sums precomputed component integrals over
 * the cells both touch. An IntegralTable calls it for one representative reference index per
 * offset class and each window position. Get hands out the tables from a process-wide cache
 * guarded by a mutex.
 */
#include "bspline/BSplineIntegrationData.h"

#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>

namespace surface_fit {

namespace {

// An element table of any degree (0..2) with 64-bit coefficients.
struct Elements
{
    int degree = 0;
    long long denominator = 1;
    std::vector<std::array<long long, 3>> c;
};

template <int D>
Elements Convert(const BSplineElements<D>& e)
{
    Elements r;
    r.degree = D;
    r.denominator = e.denominator;
    r.c.resize(e.size());
    for (size_t i = 0; i < e.size(); i++)
    {
        // Slots above the degree stay zero, because NonZeroRange tests all three.
        r.c[i] = {0, 0, 0};
        for (int j = 0; j <= D; j++)
            r.c[i][static_cast<size_t>(j)] = e[i][static_cast<size_t>(j)];
    }
    return r;
}

Elements Make(unsigned signature, int depth, int index)
{
    int res = 1 << depth;
    BoundaryType b = SignatureBType(signature);
    switch (SignatureDegree(signature))
    {
    case 0:
        return Convert(BSplineElements<0>(res, index, b));
    case 1:
        return Convert(BSplineElements<1>(res, index, b));
    default:
        return Convert(BSplineElements<2>(res, index, b));
    }
}

// Halves every cell and rewrites the function in the components of the halves. The weights are
// scaled to integers, by 2 for degree 1 and 4 for degree 2, and the larger denominator
// compensates. Degree 1 with {4, 0} over 1 becomes {4, 0} and {8, 4} over 2.
void UpSample(Elements& e)
{
    std::vector<std::array<long long, 3>> h(e.c.size() * 2, std::array<long long, 3>{0, 0, 0});
    for (size_t i = 0; i < e.c.size(); i++)
    {
        const auto& c = e.c[i];
        auto& l = h[2 * i];
        auto& r = h[2 * i + 1];
        if (e.degree == 0)
            l[0] = r[0] = c[0];
        else if (e.degree == 1)
        {
            l[0] = c[0] + c[1], l[1] = 2 * c[1];
            r[0] = 2 * c[0], r[1] = c[0] + c[1];
        }
        else
        {
            l[0] = c[0] + 3 * c[1], l[1] = 3 * c[1] + c[2], l[2] = c[1] + 3 * c[2];
            r[0] = 3 * c[0] + c[1], r[1] = c[0] + 3 * c[1], r[2] = 3 * c[1] + c[2];
        }
    }
    e.c.swap(h);
    e.denominator <<= e.degree;
}

// Derivative with respect to the local coordinate, one degree lower.
void Differentiate(Elements& e)
{
    for (auto& c : e.c)
    {
        if (e.degree == 1)
            c = {c[0] - c[1], 0, 0};
        else if (e.degree == 2)
            c = {c[0] - c[1], c[1] - c[2], 0};
        else
            c = {0, 0, 0};
    }
    // Degree 0 stays 0 with its coefficients cleared, so NonZeroRange finds nothing and BSplineDot
    // returns 0.
    if (e.degree > 0)
        e.degree--;
}

// Integrals over [0,1] of products of the component polynomials of two degrees.
struct ComponentIntegrals
{
    double I[3][3][3][3]; // [degreeA][degreeB][j][k]
    ComponentIntegrals()
    {
        for (int a = 0; a <= 2; a++)
            for (int b = 0; b <= 2; b++)
                for (int j = 0; j <= a; j++)
                    for (int k = 0; k <= b; k++)
                    {
                        double pa[3] = {0, 0, 0}, pb[3] = {0, 0, 0};
                        Coefficients(a, j, pa);
                        Coefficients(b, k, pb);
                        double s = 0;
                        // The integral of x^u * x^v over [0,1] is 1 / (u + v + 1), so an x * x
                        // term has weight 1/3.
                        for (int u = 0; u < 3; u++)
                            for (int v = 0; v < 3; v++)
                                s += pa[u] * pb[v] / (u + v + 1);
                        I[a][b][j][k] = s;
                    }
    }
    static void Coefficients(int degree, int i, double p[3])
    {
        if (degree == 0)
            p[0] = 1;
        else if (degree == 1)
        {
            Polynomial<1> q = Polynomial<1>::BSplineComponent(i);
            p[0] = q.coefficients[0], p[1] = q.coefficients[1];
        }
        else
        {
            Polynomial<2> q = Polynomial<2>::BSplineComponent(i);
            p[0] = q.coefficients[0], p[1] = q.coefficients[1], p[2] = q.coefficients[2];
        }
    }
};

const ComponentIntegrals& Integrals()
{
    static const ComponentIntegrals integrals;
    return integrals;
}

// Both bounds are inclusive; they are -1, and the result false, when every coefficient is zero.
bool NonZeroRange(const Elements& e, int& first, int& last)
{
    first = -1, last = -1;
    for (size_t i = 0; i < e.c.size(); i++)
        if (e.c[i][0] || e.c[i][1] || e.c[i][2])
        {
            if (first < 0)
                first = static_cast<int>(i);
            last = static_cast<int>(i);
        }
    return first >= 0;
}

} // namespace

double BSplineDot(unsigned s1, unsigned s2, int deriv1, int deriv2, int depth1, int index1, int depth2, int index2)
{
    Elements a = Make(s1, depth1, index1), b = Make(s2, depth2, index2);
    int D = depth1 > depth2 ? depth1 : depth2;
    // Cells can be paired only on a common grid. Refinement comes before differentiation so that
    // the local unit is a cell of depth D for both, as the final scaling assumes.
    for (int d = depth1; d < D; d++)
        UpSample(a);
    for (int d = depth2; d < D; d++)
        UpSample(b);
    for (int i = 0; i < deriv1; i++)
        Differentiate(a);
    for (int i = 0; i < deriv2; i++)
        Differentiate(b);
    int fa, la, fb, lb;
    if (!NonZeroRange(a, fa, la) || !NonZeroRange(b, fb, lb))
        return 0;
    // Ranges 2..4 and 4..6 share just cell 4; disjoint ones give start > end.
    int start = fa > fb ? fa : fb, end = la < lb ? la : lb;
    if (start > end)
        return 0;
    const auto& I = Integrals().I[a.degree][b.degree];
    double sum = 0;
    for (int cell = start; cell <= end; cell++)
        for (int j = 0; j <= a.degree; j++)
            for (int k = 0; k <= b.degree; k++)
                sum += double(a.c[static_cast<size_t>(cell)][static_cast<size_t>(j)]) *
                       double(b.c[static_cast<size_t>(cell)][static_cast<size_t>(k)]) * I[j][k];
    // Each derivative order brings a factor 2^D from the local coordinate, and the cell width
    // brings 2^-D. At D = 3, two first derivatives scale by 8 and none by 1/8.
    return std::ldexp(sum, D * (deriv1 + deriv2 - 1)) / (double(a.denominator) * double(b.denominator));
}

// ---------------------------------------------------------------------------

const IntegralTable::Spec IntegralTable::SystemCC = {4, 4, false, 1, 1, 1, 1, 1, -1, 3};
// The window covers i2 - 2 * i1 from -2 to 2; the classes are index 1, the interior (represented
// by 2) and res - 1.
const IntegralTable::Spec IntegralTable::SystemChild = {4, 4, true, 1, 1, 1, 1, 1, -2, 5};
const IntegralTable::Spec IntegralTable::DivergenceCC = {4, 8, false, 1, 0, 1, 2, 2, -2, 4};
const IntegralTable::Spec IntegralTable::DivergenceChild = {4, 8, true, 1, 0, 1, 2, 2, -3, 6};
const IntegralTable::Spec IntegralTable::NormalChild = {8, 4, true, 0, 1, 0, 2, 2, -2, 7};
const IntegralTable::Spec IntegralTable::SupportCC = {4, 0, false, 0, 0, 1, 0, 0, -1, 2};
const IntegralTable::Spec IntegralTable::SupportChild = {4, 0, true, 0, 0, 1, 0, 0, -2, 4};
const IntegralTable::Spec IntegralTable::BoxChild = {0, 4, true, 0, 0, 0, 1, 1, 0, 3};

// Counterpart of classOf. NormalChild at depth 3 (res = 8) gives 0 and 1, then 2 for the interior,
// then 6 and 7; classOf sends 2 to 5 to that interior class.
int IntegralTable::classRepresentative(int cls) const
{
    int res = 1 << _depth;
    if (cls < _spec.leftCount)
        return _spec.first + cls;
    if (cls == _spec.leftCount)
        return _spec.first + _spec.leftCount;
    return res - _spec.rightCount + (cls - _spec.leftCount - 1);
}

IntegralTable::IntegralTable(const Spec& spec, int depth) : _spec(spec), _depth(depth)
{
    _classes = spec.leftCount + 1 + spec.rightCount;
    ValidIndexRange(spec.s1, depth, _first1, _last1);
    ValidIndexRange(spec.s2, spec.child ? depth + 1 : depth, _first2, _last2);
    int depth2 = spec.child ? depth + 1 : depth;
    _values.assign(static_cast<size_t>((spec.maxD1 + 1) * (spec.maxD2 + 1) * _classes * spec.count), 0.);
    for (int a = 0; a <= spec.maxD1; a++)
        for (int b = 0; b <= spec.maxD2; b++)
            for (int cls = 0; cls < _classes; cls++)
            {
                int o = classRepresentative(cls);
                for (int k = 0; k < spec.count; k++)
                {
                    int o2 = (spec.child ? 2 : 1) * o + spec.windowStart + k;
                    // This layout must match the lookup in value(). SystemChild has 3 classes and
                    // 5 offsets, so a = 1, b = 0, cls = 2, k = 3 lands at ((1 * 2 + 0) * 3 + 2) *
                    // 5 + 3 = 43 of 60.
                    _values[static_cast<size_t>(((a * (spec.maxD2 + 1) + b) * _classes + cls) * spec.count + k)] =
                        BSplineDot(spec.s1, spec.s2, a, b, depth, o, depth2, o2);
                }
            }
}

std::shared_ptr<const IntegralTable> IntegralTable::Get(const Spec& spec, int depth)
{
    static std::mutex mutex;
    static std::map<std::tuple<const Spec*, int>, std::shared_ptr<const IntegralTable>> cache;
    std::lock_guard<std::mutex> lock(mutex);
    // The key is the address of the spec, not its contents, so pass long-lived objects such as the
    // static specs. The lock is held while a table is built, so concurrent callers wait instead of
    // building it twice.
    auto key = std::make_tuple(&spec, depth);
    auto it = cache.find(key);
    if (it != cache.end())
        return it->second;
    auto table = std::make_shared<const IntegralTable>(spec, depth);
    cache[key] = table;
    return table;
}

} // namespace surface_fit
