/*
 * Fills the lookup tables used to evaluate the solution at cell corners. One-dimensional
 * evaluators are set up for each depth first, then multiplied together into corner stencils around
 * one reference cell per depth, so that readers can replace three lookups and their products by
 * one table entry. Rebuilding drops the earlier tables first, and the evaluator owns all of them.
 */
#include "eval/Evaluator.h"

namespace surface_fit {

template <int P>
FEMTree::_Evaluator<P>::~_Evaluator()
{
    release();
}

template <int P>
void FEMTree::_Evaluator<P>::release()
{
    pointEvaluator.reset();
    depthStencils.reset();
    depthEvaluators.reset();
    depthChildEvaluators.reset();
    _maxDepth = -1;
}

template <int P>
template <int I>
void FEMTree::_Evaluator<P>::_setEvaluators(unsigned maxDepth)
{
    // Recursion over the dimensions x, y, z; it stops at I = 3, where the body is empty.
    if constexpr (I < 3)
    {
        for (unsigned d = 0; d <= maxDepth; d++)
            BSplineEvaluationData<4>::SetCornerEvaluator<P>(depthEvaluators[d].dimension[I], int(d));
        // Starts at 1 because record d pairs depth d - 1 functions with depth d corners, and depth
        // 0 has no parent.
        for (unsigned d = 1; d <= maxDepth; d++)
            BSplineEvaluationData<4>::SetChildCornerEvaluator<P>(depthChildEvaluators[d].dimension[I], int(d) - 1);
        _setEvaluators<I + 1>(maxDepth);
    }
}

template <int P>
void FEMTree::_Evaluator<P>::set(int maxDepth)
{
    release();
    // A negative depth leaves the evaluator empty, with maxDepth() at -1.
    if (maxDepth < 0)
        return;
    size_t n = static_cast<size_t>(maxDepth) + 1;
    depthStencils.reset(new StencilData[n]);
    depthEvaluators.reset(new DepthEvaluators[n]);
    depthChildEvaluators.reset(new DepthChildEvaluators[n]);
    // Must come before the stencil loop, since product() reads these evaluators.
    _setEvaluators<0>(static_cast<unsigned>(maxDepth));

    for (int d = 0; d <= maxDepth; d++)
    {
        StencilData& s = depthStencils[static_cast<size_t>(d)];
        // r is the middle cell of the depth and p the middle cell one depth coarser: depth 3 gives
        // r = 4, p = 2.
        int r = (1 << d) >> 1, p = r >> 1;
        int C[3] = {r, r, r};
        for (int c = 0; c < 8; c++)
        {
            int O[3] = {c & 1, (c >> 1) & 1, (c >> 2) & 1};
            for (int i = 0; i < 2; i++)
                for (int j = 0; j < 2; j++)
                    for (int k = 0; k < 2; k++)
                    {
                        int F[3] = {r + i, r + j, r + k};
                        s.cornerStencils[c][4 * i + 2 * j + k] = product(unsigned(d), F, C, O, false);
                    }
            for (int i = 0; i < 4; i++)
                for (int j = 0; j < 4; j++)
                    for (int k = 0; k < 4; k++)
                    {
                        // The wide window starts one function before the cell: at depth 3 it
                        // covers 3 to 6, against 4 to 5 for the narrow one.
                        int F[3] = {r - 1 + i, r - 1 + j, r - 1 + k};
                        s.wideCornerStencils[c][16 * i + 4 * j + k] = product(unsigned(d), F, C, O, false);
                    }
        }
        for (int b = 0; b < 8; b++)
        {
            // From depth 2 on r = 2p, so r and r + 1 are the two children of cell p along an axis;
            // at depth 3, cells 4 and 5 lie in cell 2.
            int CB[3] = {r + (b & 1), r + ((b >> 1) & 1), r + ((b >> 2) & 1)};
            for (int c = 0; c < 8; c++)
            {
                int O[3] = {c & 1, (c >> 1) & 1, (c >> 2) & 1};
                for (int i = 0; i < 2; i++)
                    for (int j = 0; j < 2; j++)
                        for (int k = 0; k < 2; k++)
                        {
                            int F[3] = {p + i, p + j, p + k};
                            s.childCornerStencils[b][c][4 * i + 2 * j + k] = product(unsigned(d), F, CB, O, true);
                        }
                for (int i = 0; i < 4; i++)
                    for (int j = 0; j < 4; j++)
                        for (int k = 0; k < 4; k++)
                        {
                            int F[3] = {p - 1 + i, p - 1 + j, p - 1 + k};
                            s.childWideCornerStencils[b][c][16 * i + 4 * j + k] =
                                product(unsigned(d), F, CB, O, true);
                        }
            }
        }
    }
    pointEvaluator.reset(new PointEvaluator<4, P>(maxDepth));
    _maxDepth = maxDepth;
}

// The header declares these two instantiations extern, so the out-of-line members are generated
// here; another P would need its own line.
template class FEMTree::_Evaluator<0>;
template class FEMTree::_Evaluator<1>;

} // namespace surface_fit
