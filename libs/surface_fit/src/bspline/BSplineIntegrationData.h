#pragma once

// Exact integrals of products of one-dimensional basis functions (or their first
// derivatives) and the per-depth tables of the distinct values the stencils need.

#include <memory>
#include <vector>

#include "bspline/BSplineElements.h"

namespace surface_fit {

// Integral over [0,1] of (d^deriv1 function index1 of signature s1 at depth1) times
// (d^deriv2 function index2 of s2 at depth2), each folded by its boundary type.
// Any depths and indices are accepted; only first derivatives of degree >= 1.
double BSplineDot(unsigned s1, unsigned s2, int deriv1, int deriv2, int depth1, int index1, int depth2, int index2);

template <unsigned S1, unsigned S2>
struct BSplineIntegrationData
{
    template <int D1, int D2>
    static double Dot(int depth1, int index1, int depth2, int index2)
    {
        return BSplineDot(S1, S2, D1, D2, depth1, index1, depth2, index2);
    }
};

// The valid, non-vanishing index range of a signature at a depth.
inline void ValidIndexRange(unsigned signature, int depth, int& first, int& last)
{
    int res = 1 << depth;
    unsigned degree = SignatureDegree(signature);
    if (degree == 1)
    {
        bool dirichlet = SignatureBType(signature) == BoundaryType::Dirichlet;
        first = dirichlet ? 1 : 0;
        last = dirichlet ? res - 1 : res;
    }
    else
    {
        first = 0;
        last = res - 1;
    }
}

// One tabulated integral flavour at one depth: the first function (the reference,
// at `depth`) against the second (at `depth`, or at depth + 1 for a child table),
// for derivative orders up to maxD1 / maxD2. Entries are kept for the offset
// classes of the reference: a few left indices, one interior representative and a
// few right indices.
class IntegralTable
{
public:
    struct Spec
    {
        unsigned s1, s2;
        bool child;              // second function one depth finer
        int maxD1, maxD2;        // derivative orders tabulated
        int first, leftCount;    // left classes first .. first + leftCount - 1, interior first + leftCount
        int rightCount;          // right classes res - rightCount .. res - 1
        int windowStart, count;  // second index - (child ? 2 : 1) * first index in [start, start + count)
    };

    IntegralTable(const Spec& spec, int depth);

    // Integral for reference index i1 (at depth) and other index i2, orders (a, b);
    // 0 outside the valid ranges or the overlap window.
    double value(int i1, int i2, int a, int b) const
    {
        if (i1 < _first1 || i1 > _last1 || i2 < _first2 || i2 > _last2 || a > _spec.maxD1 || b > _spec.maxD2)
            return 0;
        int k = i2 - (_spec.child ? 2 : 1) * i1 - _spec.windowStart;
        if (k < 0 || k >= _spec.count)
            return 0;
        return _values[static_cast<size_t>(((a * (_spec.maxD2 + 1) + b) * _classes + classOf(i1)) * _spec.count + k)];
    }
    int depth() const { return _depth; }
    int classOf(int i) const
    {
        int res = 1 << _depth;
        if (i < _spec.first + _spec.leftCount)
            return i - _spec.first < 0 ? 0 : i - _spec.first;
        if (i >= res - _spec.rightCount)
            return _spec.leftCount + 1 + (i - (res - _spec.rightCount));
        return _spec.leftCount;
    }
    int classRepresentative(int cls) const;
    int classCount() const { return _classes; }

    // Shared, lazily built tables of the five integral pairs (thread-safe).
    static std::shared_ptr<const IntegralTable> Get(const Spec& spec, int depth);

    // The tables of the library's integrators.
    static const Spec SystemCC, SystemChild;         // <4,4> Integrator<1,1>, ChildIntegrator<1,1>
    static const Spec DivergenceCC, DivergenceChild; // <4,8> Integrator<1,0>, ChildIntegrator<1,0>
    static const Spec NormalChild;                   // <8,4> ChildIntegrator<0,1>
    static const Spec SupportCC, SupportChild;       // <4,0> same depth / child (one class)
    static const Spec BoxChild;                      // <0,4> ChildIntegrator<0,0>

private:
    Spec _spec;
    int _depth;
    int _classes;
    int _first1, _last1, _first2, _last2;
    std::vector<double> _values;
};

} // namespace surface_fit
