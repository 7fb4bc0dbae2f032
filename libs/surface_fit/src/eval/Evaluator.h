#pragma once

// Per-depth evaluation tables of the solution (signature-4 hats in x, y and z).
//
// For every local depth d the evaluator holds the one-dimensional corner and
// child-corner evaluators and the corner stencils: the products of those values
// for the reference cell (r, r, r), r = 2^d / 2, for every window position that a
// reader of a 2x2x2 or 4x4x4 neighbour window needs. Every interior hat of a
// depth is a translate of the others, so a stencil entry holds for any cell whose
// window functions all lie in 1 .. 2^d - 1; readers fall back to _setDValues
// elsewhere. Entries are a value (P = 0) or a value and the gradient (P = 1).
//
// Window order: entry (i, j, k) at 4i + 2j + k (2x2x2) or 16i + 4j + k (4x4x4), the
// order of the neighbour keys' windows. Corner / child index: bit 0 x, 1 y, 2 z.

#include <memory>

#include "bspline/BSplineEvaluationData.h"
#include "tree/FEMTree.h"

namespace surface_fit {

template <unsigned Dim, int P>
struct CumulativeDerivatives;
template <>
struct CumulativeDerivatives<3, 0>
{
    static constexpr unsigned Size = 1; // value
};
template <>
struct CumulativeDerivatives<3, 1>
{
    static constexpr unsigned Size = 4; // value, d/dx, d/dy, d/dz
};

template <int P>
using DerivativeValues = Point<double, CumulativeDerivatives<3, P>::Size>;

template <int P>
class FEMTree::_Evaluator
{
public:
    using Entry = DerivativeValues<P>;
    using CornerEvaluator = typename BSplineEvaluationData<4>::template CornerEvaluator<P>::Evaluator;
    using ChildCornerEvaluator = typename BSplineEvaluationData<4>::template CornerEvaluator<P>::ChildEvaluator;

    // End of a cell at which a one-dimensional value is taken.
    enum _CenterOffset
    {
        LowerEnd = 0, // corner index = cell index
        UpperEnd = 1  // corner index = cell index + 1
    };

    struct StencilData
    {
        Entry cornerStencils[8][8];                // [c]: depth-d functions r..r+1 at corner c of the reference cell
        Entry childCornerStencils[8][8][8];        // [b][c]: depth-(d-1) functions p..p+1 at corner c of child b
        Entry wideCornerStencils[8][64];           // [c]: depth-d functions r-1..r+2
        Entry childWideCornerStencils[8][8][64];   // [b][c]: depth-(d-1) functions p-1..p+2
    };
    struct DepthEvaluators
    {
        CornerEvaluator dimension[3];
    };
    struct DepthChildEvaluators
    {
        ChildCornerEvaluator dimension[3]; // record d: depth-(d-1) functions at depth-d corners
    };

    std::unique_ptr<StencilData[]> depthStencils;
    std::unique_ptr<DepthEvaluators[]> depthEvaluators;
    std::unique_ptr<DepthChildEvaluators[]> depthChildEvaluators;
    std::unique_ptr<PointEvaluator<4, P>> pointEvaluator;

    _Evaluator() = default;
    _Evaluator(const _Evaluator&) = delete;
    _Evaluator& operator=(const _Evaluator&) = delete;
    ~_Evaluator();

    // Builds every table for local depths 0 .. maxDepth (earlier tables released first).
    void set(int maxDepth);
    int maxDepth() const { return _maxDepth; }

    // Sets the one-dimensional evaluators of dimension I and the following ones.
    template <int I>
    void _setEvaluators(unsigned maxDepth);

    // One-dimensional values (entry 0) and, for D = 1, first derivatives (entry 1) of
    // function f[i] at corner m[i] + o[i], for dimension I and the following ones.
    // coarser: f is one depth coarser than m (read through the child evaluators of
    // record `depth`). Out-of-range look-ups give 0.
    template <int D, int I>
    void _setDValues(unsigned depth, const int f[3], const int m[3], const int o[3], bool coarser,
                     double dValues[3][D + 1]) const
    {
        static_assert(D <= P, "derivative order beyond the evaluator's");
        for (int i = I; i < 3; i++)
        {
            int q = m[i] + o[i];
            for (int k = 0; k <= D; k++)
                dValues[i][k] = coarser ? depthChildEvaluators[depth].dimension[i].value(f[i], q, k)
                                        : depthEvaluators[depth].dimension[i].value(f[i], q, k);
        }
    }

    // The product entry of three one-dimensional look-ups.
    Entry product(unsigned depth, const int f[3], const int m[3], const int o[3], bool coarser) const
    {
        double v[3][P + 1];
        _setDValues<P, 0>(depth, f, m, o, coarser, v);
        Entry e;
        e[0] = v[0][0] * v[1][0] * v[2][0];
        if constexpr (P == 1)
        {
            e[1] = v[0][1] * v[1][0] * v[2][0];
            e[2] = v[0][0] * v[1][1] * v[2][0];
            e[3] = v[0][0] * v[1][0] * v[2][1];
        }
        return e;
    }

private:
    int _maxDepth = -1;
    void release();
};

extern template class FEMTree::_Evaluator<0>;
extern template class FEMTree::_Evaluator<1>;

} // namespace surface_fit
