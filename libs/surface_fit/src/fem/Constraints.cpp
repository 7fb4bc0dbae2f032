// Assembly of the divergence constraints b_i = integral grad(phi_i) . V over the
// octree: one pass fine to coarse (same depth, then pushes to the parent depth and
// restriction), one pass coarse to fine for normals above the finest depth.

#include <atomic>

#include "tree/FEMTree.h"

namespace surface_fit {

namespace {
// Adds to each constraint the integrals against normals of its own depth, of finer depths and of
// coarser depths, each handled by its own route. Finer normals are pushed into an upward buffer at
// the parent depth and restricted further down the levels; coarser normals are prolonged in a
// downward buffer and read one depth above the node. The two loop tables list, for each child
// position, which cells of the parent's 4 x 4 x 4 window overlap it. The validity flags must be
// set before either pass.
const WindowLoopData<4>& CFEMLoopData()
{
    static const WindowLoopData<4> data([](int c, int start[3], int end[3]) {
        for (int a = 0; a < 3; a++)
        {
            int bit = (c >> a) & 1;
            // The window reaches one cell below the parent, so the parent sits at index 1 and a
            // relative offset of -1 becomes 0. The end is exclusive, hence one more.
            start[a] = BSplineOverlapSizes<2, 1>::ParentOverlapStart[bit] + 1;
            end[a] = BSplineOverlapSizes<2, 1>::ParentOverlapEnd[bit] + 2;
        }
    });
    return data;
}
const WindowLoopData<4>& FEMCLoopData()
{
    static const WindowLoopData<4> data([](int c, int start[3], int end[3]) {
        for (int a = 0; a < 3; a++)
        {
            int bit = (c >> a) & 1;
            // Here the window reaches two cells below the parent, which puts the parent at index
            // 2.
            start[a] = BSplineOverlapSizes<1, 2>::ParentOverlapStart[bit] + 2;
            end[a] = BSplineOverlapSizes<1, 2>::ParentOverlapEnd[bit] + 3;
        }
    });
    return data;
}
} // namespace

// The results are added to constraints, which is not cleared here and needs an entry for every
// node up to maxDepth.
void FEMTree::_addFEMConstraints(BaseFEMIntegrator::Constraint<3>& F, const _SparseOrDenseNodeData<Point3D>& normals,
                                 double* constraints, int maxDepth) const
{
    _setFEM1ValidityFlags();
    _setFEM2ValidityFlags();
    if (maxDepth > _maxDepth)
        maxDepth = _maxDepth;
    if (maxDepth < 0)
        return;
    // Only depths coarser than maxDepth receive pushed values, so the buffer ends with the nodes
    // of maxDepth - 1 and is empty for maxDepth 0.
    size_t bufferSize = maxDepth > 0 ? static_cast<size_t>(nodesEnd(maxDepth - 1)) : 0;
    std::vector<double> upward(bufferSize, 0.);
    MemoryUsage();
    const WindowLoopData<4>& cfem = CFEMLoopData();
    const WindowLoopData<4>& femc = FEMCLoopData();
    std::atomic<bool> coarseNormals{false};

    // Fine to coarse is required: when depth d is reached, upward already holds everything from
    // finer normals for its nodes. With maxDepth 3, depth 3 normals are pushed to depth 2, then
    // restricted to depth 1 together with the pushes from depth 2.
    for (int d = maxDepth; d >= 0; d--)
    {
        // The integrator must be set to this depth before the stencils are computed from it.
        F.depth = d;
        F.init();
        DivergenceStencils::CCStencil ccStencil;
        DivergenceStencils::PCStencils pcStencils;
        DivergenceStencils::SetStencil(F, ccStencil);
        DivergenceStencils::SetPCStencils(F, pcStencils);
        std::vector<ConstNeighborKey<1, 1>> keys(static_cast<size_t>(ThreadCount()));
        for (auto& k : keys)
            k.set(d + _depthOffset);
        int begin, end;
        checkedRange(d, begin, end);
        ChunkSums<double> upwardSums;
        ParallelFor(begin, end, [&](long long idx) {
            int i = static_cast<int>(idx);
            const RegularTreeNode* node = _sNodes[i];
            ConstNeighborKey<1, 1>& key = keys[static_cast<size_t>(ThreadNum())];
            if (d < maxDepth && static_cast<size_t>(i) < upward.size())
                constraints[i] += upward[static_cast<size_t>(i)];
            int nd, no[3];
            localDepthAndOffset(node, nd, no);
            if (IsValidFEM1Node(node))
            {
                ConstNeighbors<4> window;
                key.getNeighbors<2, 1>(node, window);
                // Away from the boundary the integral depends only on relative position, so one
                // precomputed stencil serves all such nodes. Near it, each integral is evaluated
                // from the actual offsets.
                bool interior = IsInteriorOffset(nd, no, 3, 3);
                double sum = 0;
                for (int c = 0; c < 64; c++)
                {
                    const RegularTreeNode* j = window.flat(c);
                    if (!IsValidFEM2Node(j))
                        continue;
                    const Point3D* nj = normals(j);
                    if (!nj)
                        continue;
                    Point3D s;
                    if (interior)
                        s = ccStencil.flat(c);
                    else
                    {
                        int jd, jo[3];
                        localDepthAndOffset(j, jd, jo);
                        s = F.ccIntegrate(no, jo);
                    }
                    sum += Point3D::Dot(s, *nj);
                }
                constraints[i] += sum;
            }
            if (IsValidFEM2Node(node))
                if (const Point3D* ni = normals(node))
                {
                    // Normals at maxDepth have no finer constraints to reach; a normal at any
                    // coarser depth makes the second pass necessary. Relaxed order suffices, as
                    // the flag is read only after the loop.
                    if (d < maxDepth)
                        coarseNormals.store(true, std::memory_order_relaxed);
                    if (d > 0 && ((*ni)[0] != 0 || (*ni)[1] != 0 || (*ni)[2] != 0))
                    {
                        const RegularTreeNode* parent = node->parent;
                        ConstNeighbors<4> window;
                        key.getNeighbors<1, 2>(parent, window);
                        int ch = node->childIndex();
                        int pd, po[3];
                        localDepthAndOffset(parent, pd, po);
                        bool interior = IsInteriorOffset(pd, po, 2, 3);
                        // The bits of the child index choose the stencil along x, y and z: child 5
                        // uses (1, 0, 1).
                        const auto& stencil = pcStencils(ch & 1, (ch >> 1) & 1, (ch >> 2) & 1);
                        for (unsigned k = 0; k < cfem.cellCount[ch]; k++)
                        {
                            int cell = static_cast<int>(cfem.cellIndices[ch][k]);
                            const RegularTreeNode* J = window.flat(cell);
                            if (!J || J->nodeData.nodeIndex < 0 ||
                                static_cast<size_t>(J->nodeData.nodeIndex) >= upward.size())
                                continue;
                            Point3D s;
                            if (interior)
                                s = stencil.flat(cell);
                            else
                            {
                                int jd, jo[3];
                                localDepthAndOffset(J, jd, jo);
                                // The coarser constraint function comes first and the finer normal
                                // second; cpIntegrate below takes the finer constraint function
                                // first.
                                s = F.pcIntegrate(jo, no);
                            }
                            size_t j = static_cast<size_t>(J->nodeData.nodeIndex);
                            // Several nodes of this loop can push to the same coarser node, so the
                            // sums are collected and combined after it. The loop itself reads
                            // upward only at depth d, while the pushes go to depth d - 1.
                            upwardSums.add(upward[j], j, Point3D::Dot(s, *ni));
                        }
                    }
                }
        });
        upwardSums.combine([&](size_t j, double v) { upward[j] += v; });
        // Depth maxDepth has no entries in upward, so restriction starts one depth below it.
        if (d > 0 && d < maxDepth)
            _downSample(F.tRestrictionProlongation(), d, upward.data());
        MemoryUsage();
    }
    // Frees this buffer before downward, of the same length, is allocated.
    upward.clear();
    upward.shrink_to_fit();

    if (coarseNormals.load() && maxDepth > 0)
    {
        std::vector<Point3D> downward(bufferSize);
        // Each normal is first placed at its own depth; nodes without one stay at zero.
        for (int d = maxDepth - 1; d >= 0; d--)
        {
            int begin, end;
            checkedRange(d, begin, end);
            ParallelFor(begin, end, [&](long long idx) {
                const RegularTreeNode* node = _sNodes[static_cast<int>(idx)];
                if (IsValidFEM2Node(node))
                    if (const Point3D* n = normals(node))
                        downward[static_cast<size_t>(idx)] += *n;
            });
        }
        // Must run coarse to fine, so that each depth passes on what it received from above.
        // Afterwards depth d holds the normals of depths 0 .. d combined.
        for (int d = 1; d < maxDepth; d++)
            _upSample(F.tRestrictionProlongation(), d, downward.data());
        // Reading downward at depth d - 1 covers all coarser normals at once and leaves out those
        // of depth d, which the first pass has counted. For d = 3 that is depths 0, 1 and 2.
        for (int d = 1; d <= maxDepth; d++)
        {
            F.depth = d;
            F.init();
            DivergenceStencils::CPStencils cpStencils;
            DivergenceStencils::SetCPStencils(F, cpStencils);
            std::vector<ConstNeighborKey<1, 1>> keys(static_cast<size_t>(ThreadCount()));
            // The keys are set one depth coarser because the window is taken around the parent.
            for (auto& k : keys)
                k.set(d - 1 + _depthOffset);
            int begin, end;
            checkedRange(d, begin, end);
            ParallelFor(begin, end, [&](long long idx) {
                const RegularTreeNode* node = _sNodes[static_cast<int>(idx)];
                if (!IsValidFEM1Node(node))
                    return;
                const RegularTreeNode* parent = node->parent;
                ConstNeighbors<4> window;
                keys[static_cast<size_t>(ThreadNum())].getNeighbors<2, 1>(parent, window);
                int ch = node->childIndex();
                int nd, no[3], pd, po[3];
                localDepthAndOffset(node, nd, no);
                localDepthAndOffset(parent, pd, po);
                bool interior = IsInteriorOffset(pd, po, 3, 3);
                const auto& stencil = cpStencils(ch & 1, (ch >> 1) & 1, (ch >> 2) & 1);
                double sum = 0;
                for (unsigned k = 0; k < femc.cellCount[ch]; k++)
                {
                    int cell = static_cast<int>(femc.cellIndices[ch][k]);
                    const RegularTreeNode* J = window.flat(cell);
                    // The size test keeps the lookup inside downward, which has no entries for
                    // maxDepth.
                    if (!IsValidFEM2Node(J) || static_cast<size_t>(J->nodeData.nodeIndex) >= downward.size())
                        continue;
                    Point3D s;
                    if (interior)
                        s = stencil.flat(cell);
                    else
                    {
                        int jd, jo[3];
                        localDepthAndOffset(J, jd, jo);
                        s = F.cpIntegrate(no, jo);
                    }
                    sum += Point3D::Dot(downward[static_cast<size_t>(J->nodeData.nodeIndex)], s);
                }
                constraints[idx] += sum;
            });
        }
    }
    MemoryUsage();
}

} // namespace surface_fit
