// Corner values of the leaves on one side of a slice, their hand-up into the
// coarser slice stores whose corners coincide, and the marching-squares cases.

#include <atomic>

#include "core/Error.h"
#include "eval/CornerValues.h"
#include "extract/IsoSurfaceExtractor.h"

namespace surface_fit {

namespace {
// The parent is a space node of the unit cube with every local offset strictly inside.
bool HasInteriorParent(const FEMTree& tree, const RegularTreeNode* node)
{
    const RegularTreeNode* parent = node->parent;
    if (!parent)
        return false;
    int d, off[3];
    tree.localDepthAndOffset(parent, d, off);
    if (d < 0)
        return false;
    int res = 1 << d;
    for (int a = 0; a < 3; a++)
        if (off[a] <= 0 || off[a] >= res)
            return false;
    return true;
}
} // namespace

void IsoSurfaceExtractor::_SetSliceIsoCorners(const FEMTree& tree, const double* coefficients,
                                              const double* coarseCoefficients, double isoValue, int depth,
                                              int slice, HyperCube::Direction side,
                                              std::vector<_SlabValues>& slabValues,
                                              const FEMTree::_Evaluator<1>& evaluator)
{
    if (side != HyperCube::BACK && side != HyperCube::FRONT)
        FatalError("Element::Element: bad direction: %d\n", int(side));
    _SliceValues& sValues = slabValues[static_cast<size_t>(depth)].sliceValues(slice);
    const SliceData::SliceTableData& table = sValues.sliceData;
    bool wide = sValues.keepsGradients();
    int begin, end;
    SlabRange(tree, depth, side == HyperCube::BACK ? slice : slice - 1, begin, end);
    if (begin >= end)
        return;

    size_t threads = static_cast<size_t>(ThreadCount());
    int keyDepth = depth + tree.depthOffset();
    std::vector<ConstCornerSupportKey1> cornerKeys(threads);
    std::vector<ConstPointSupportKey<1>> pointKeys(threads);
    if (wide)
        for (auto& k : cornerKeys)
            k.set(keyDepth);
    else
        for (auto& k : pointKeys)
            k.set(keyDepth);
    const SortedTreeNodes& sNodes = tree.sortedNodes();
    int maxDepth = tree.maxDepth();
    auto isLeaf = [](const RegularTreeNode* n) { return FEMTree::IsValidSpaceNode(n) && IsLeaf(n); };

    // Each corner is computed once: the first cell to claim it (flag 0 -> 2) evaluates
    // it and publishes it (flag 1). The value of a corner thus does not depend on
    // which of its cells reads it. Having published its own, a cell waits for the
    // corners that other cells claimed (they are being evaluated by running loop
    // bodies), then sets its marching-squares case and hands its corners up to every
    // coarser store whose corner coincides (the node is the child at that corner of
    // its parent): one loop instead of two.
    std::atomic<bool> failed{false};
    ParallelForDynamic(begin, end, kHeavyGrain, kChunk, [&](long long i) {
        const RegularTreeNode* node = sNodes[static_cast<int>(i)];
        if (!isLeaf(node))
            return;
        size_t t = static_cast<size_t>(ThreadNum());
        bool filled = false;
        bool interior = HasInteriorParent(tree, node);
        try
        {
            for (int q = 0; q < 4; q++)
            {
                int v = table.corner(static_cast<int>(i), q);
                char expected = 0;
                if (!__atomic_compare_exchange_n(&sValues.cornerSet[v], &expected, char(2), false, __ATOMIC_ACQ_REL,
                                                 __ATOMIC_ACQUIRE))
                    continue;
                int c = int(HyperCube::CubeCorner(side, unsigned(q)));
                if (wide)
                {
                    if (!filled)
                        cornerKeys[t].getNeighbors(node), filled = true;
                    DerivativeValues<1> r = tree._getCornerValues<1>(cornerKeys[t], node, c, coefficients,
                                                                     coarseCoefficients, evaluator, maxDepth, interior);
                    sValues.cornerValues[v] = r[0];
                    sValues.cornerGradients[v] = Point3D(r[1], r[2], r[3]);
                }
                else
                {
                    if (!filled)
                        pointKeys[t].getNeighbors(node), filled = true;
                    DerivativeValues<0> r = tree._getCornerValues<0>(pointKeys[t], node, c, coefficients,
                                                                     coarseCoefficients, evaluator, maxDepth, interior);
                    sValues.cornerValues[v] = r[0];
                }
                SetFlag(sValues.cornerSet[v]);
            }
        }
        catch (...)
        {
            // Its claimed corners stay unpublished: no cell may wait for them.
            failed.store(true);
            throw;
        }

        unsigned char m = 0;
        for (int q = 0; q < 4; q++)
        {
            int v = table.corner(static_cast<int>(i), q);
            while (GetFlag(sValues.cornerSet[v]) != 1)
            {
                if (failed.load(std::memory_order_relaxed))
                    return;
                SpinPause();
            }
            double value = sValues.cornerValues[v];
            if (!(value >= isoValue))
                m |= static_cast<unsigned char>(1 << q);
            int c = int(HyperCube::CubeCorner(side, unsigned(q)));
            const RegularTreeNode* cur = node;
            int d = depth, s = slice;
            while (FEMTree::IsValidSpaceNode(cur->parent) && cur->childIndex() == c)
            {
                cur = cur->parent;
                d--;
                s >>= 1;
                _SliceValues& coarse = slabValues[static_cast<size_t>(d)].sliceValues(s);
                int index = cur->nodeData.nodeIndex;
                if (!coarse.sliceData.covers(index))
                    FatalError("IsoSurfaceExtractor::_SetSliceIsoCorners: node %d outside the slice table\n", index);
                int cv = coarse.sliceData.corner(index, q);
                AtomicStore(coarse.cornerValues[cv], value);
                if (coarse.keepsGradients() && sValues.keepsGradients())
                    for (int a = 0; a < 3; a++)
                        AtomicStore(coarse.cornerGradients[cv][a], sValues.cornerGradients[v][a]);
                SetFlag(coarse.cornerSet[cv]);
            }
        }
        sValues.squareCases[static_cast<size_t>(i - table.nodeOffset)] = m;
    });
}

} // namespace surface_fit
