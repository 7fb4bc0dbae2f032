#pragma once

// Value (and gradient) of the solution at a corner of a leaf, from the functions
// of three depths: the leaf's, its parent's (coarse coefficients, which already
// hold every coarser depth) and the next finer one.

#include "core/Error.h"
#include "eval/Evaluator.h"

namespace surface_fit {

// For each corner c (and child index b) the positions of an S x S x S window
// (S = 4: offsets -1..+2 around the node, S = 2: 0..+1) whose functions can be
// non-zero at corner c: per dimension with corner bit a and child bit e, the same
// depth covers positions a .. a + S - 2, the parent depth the same range when
// e == a and the whole window otherwise.
template <int S>
struct FEMTree::CornerLoopData
{
    static constexpr unsigned W = S * S * S;
    unsigned sameDepthCount[8];
    unsigned parentDepthCount[8][8];
    unsigned sameDepthPositions[8][W];
    unsigned parentDepthPositions[8][8][W];

    CornerLoopData()
    {
        for (int c = 0; c < 8; c++)
        {
            int lo[3], hi[3];
            for (int a = 0; a < 3; a++)
            {
                lo[a] = (c >> a) & 1;
                hi[a] = lo[a] + S - 2;
            }
            sameDepthCount[c] = fill(lo, hi, sameDepthPositions[c]);
            for (int b = 0; b < 8; b++)
            {
                int plo[3], phi[3];
                for (int a = 0; a < 3; a++)
                {
                    bool same = ((b >> a) & 1) == ((c >> a) & 1);
                    plo[a] = same ? lo[a] : 0;
                    phi[a] = same ? hi[a] : S - 1;
                }
                parentDepthCount[c][b] = fill(plo, phi, parentDepthPositions[c][b]);
            }
        }
    }

private:
    static unsigned fill(const int lo[3], const int hi[3], unsigned* out)
    {
        unsigned n = 0;
        for (int i = lo[0]; i <= hi[0]; i++)
            for (int j = lo[1]; j <= hi[1]; j++)
                for (int k = lo[2]; k <= hi[2]; k++)
                    out[n++] = static_cast<unsigned>((i * S + j) * S + k);
        return n;
    }
};

namespace detail {
template <class Key>
struct KeyRadii;
template <int L, int R>
struct KeyRadii<ConstNeighborKey<L, R>>
{
    static constexpr int Left = L, Right = R;
};

template <int P>
inline void AddEntry(Point<double, P == 0 ? 1 : 4>& r, double coefficient, const DerivativeValues<1>& e)
{
    r[0] += coefficient * e[0];
    if constexpr (P == 1)
    {
        r[1] += coefficient * e[1];
        r[2] += coefficient * e[2];
        r[3] += coefficient * e[3];
    }
}
} // namespace detail

template <int P, class Key>
Point<double, P == 0 ? 1 : 4> FEMTree::_getCornerValues(const Key& key, const RegularTreeNode* node, int c,
                                                        const double* solution, const double* coarse,
                                                        const _Evaluator<1>& evaluator, int maxDepth,
                                                        bool isInterior) const
{
    constexpr int L = detail::KeyRadii<Key>::Left, R = detail::KeyRadii<Key>::Right;
    constexpr int S = L + R + 1;
    static_assert(S == 2 || S == 4, "corner values need a 2x2x2 or 4x4x4 window");
    static const CornerLoopData<S> loopData;
    using Window = ConstNeighbors<S>;

    Point<double, P == 0 ? 1 : 4> r;
    if constexpr (S == 2)
    {
        if (const RegularTreeNode* kids = node->children())
            if (IsActiveNode(kids) && localDepth(kids) <= maxDepth)
                Warn("getValue assumes leaf node\n");
    }
    int d, o[3];
    localDepthAndOffset(node, d, o);
    const int cornerBits[3] = {c & 1, (c >> 1) & 1, (c >> 2) & 1};
    // The parent-to-child 4x4x4 reference windows reach a boundary function below
    // depth 4 where an interior cell may have an interior one, so they are used
    // from depth 4 on only; the 1-D look-ups give the same values everywhere.
    bool stencils = isInterior && d >= 0 && (S == 2 || d >= 4);

    auto add = [&](double coefficient, unsigned depth, const int f[3], const int m[3], bool coarser) {
        detail::AddEntry<P>(r, coefficient, evaluator.product(depth, f, m, cornerBits, coarser));
    };

    // The valid nodes at the listed positions of a window, each by its stencil
    // entry or by the direct product at `depth` against the point's offsets m.
    auto addWindow = [&](const Window& win, const unsigned* positions, unsigned count,
                         const DerivativeValues<1>* stencil, const double* coefficients, unsigned depth, const int* m,
                         bool coarser) {
        for (unsigned k = 0; k < count; k++)
        {
            unsigned w = positions[k];
            const RegularTreeNode* n = win.flat(static_cast<int>(w));
            if (!IsValidFEM1Node(n))
                continue;
            double coefficient = coefficients[n->nodeData.nodeIndex];
            if (stencils)
                detail::AddEntry<P>(r, coefficient, stencil[w]);
            else
            {
                int nd, f[3];
                localDepthAndOffset(n, nd, f);
                add(coefficient, depth, f, m, coarser);
            }
        }
    };

    // Same depth.
    const Window& window = key.window(node->depth);
    {
        const auto& st = evaluator.depthStencils[static_cast<size_t>(d)];
        addWindow(window, loopData.sameDepthPositions[c], loopData.sameDepthCount[c],
                  S == 4 ? st.wideCornerStencils[c] : st.cornerStencils[c], solution, static_cast<unsigned>(d), o,
                  false);
    }

    // Parent depth (coarse coefficients hold every coarser depth).
    if (d > 0)
    {
        int b = node->childIndex();
        const auto& st = evaluator.depthStencils[static_cast<size_t>(d)];
        addWindow(key.window(node->depth - 1), loopData.parentDepthPositions[c][b], loopData.parentDepthCount[c][b],
                  S == 4 ? st.childWideCornerStencils[b][c] : st.childCornerStencils[b][c], coarse,
                  static_cast<unsigned>(d), o, true);
    }

    // Next finer depth: the children around child c of the node.
    if (d >= 0 && d < maxDepth && window.neighbors[L][L][L])
    {
        Window children;
        NoInitializer none;
        if (detail::FillFromParent<false, L, R, L>(window, children, c, nullptr, none) > 0)
        {
            const auto& st = evaluator.depthStencils[static_cast<size_t>(d) + 1];
            int m[3] = {2 * o[0] + cornerBits[0], 2 * o[1] + cornerBits[1], 2 * o[2] + cornerBits[2]};
            addWindow(children, loopData.sameDepthPositions[c], loopData.sameDepthCount[c],
                      S == 4 ? st.wideCornerStencils[c] : st.cornerStencils[c], solution,
                      static_cast<unsigned>(d) + 1, m, false);
        }
    }
    return r;
}

} // namespace surface_fit
