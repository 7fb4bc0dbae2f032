// Restriction (_downSample) and prolongation (_upSample) of per-node vectors
// between a depth and the next finer one, for the signature-4 basis.

#include "tree/FEMTree.h"

namespace surface_fit {

namespace {
// Parent cells that contribute to each child. On an axis where the child's bit is 0 it coincides
// with parent p and needs that one alone; where the bit is 1 it lies midway between p and p + 1
// and needs both. Child 0 has 1 cell, child 1 has cells 0 and 4, and child 7 has all 8.
const WindowLoopData<2>& UpSampleLoopData()
{
    static const WindowLoopData<2> data([](int c, int start[3], int end[3]) {
        for (int a = 0; a < 3; a++)
        {
            start[a] = 0;
            end[a] = ((c >> a) & 1) ? 2 : 1;
        }
    });
    return data;
}
} // namespace

// Adds to each coarse entry the weighted fine entries of the 3x3x3 children around it. It reads
// depth highDepth and writes depth highDepth - 1 of the same vector, so both depths must lie in v
// and existing coarse values are kept.
void FEMTree::_downSample(BaseFEMIntegrator::RestrictionProlongation& rp, int highDepth, double* v) const
{
    if (highDepth <= 0)
        return;
    int lowDepth = highDepth - 1;
    // One key per thread, since getNeighbors works on state held in the key.
    std::vector<ConstNeighborKey<1, 1>> keys(static_cast<size_t>(ThreadCount()));
    for (auto& k : keys)
        k.set(lowDepth + _depthOffset);
    // The depth must be set before init(), and init() must run before the stencil and the single
    // coefficients are evaluated.
    rp.depth = highDepth;
    rp.init();
    BaseFEMIntegrator::RestrictionProlongation::UpSampleStencil stencil;
    rp.setStencil(stencil);
    int begin, end;
    checkedRange(lowDepth, begin, end);
    ParallelFor(begin, end, [&](long long i) {
        const RegularTreeNode* L = _sNodes[static_cast<int>(i)];
        if (!IsValidFEM1Node(L))
            return;
        auto& window = keys[static_cast<size_t>(ThreadNum())].getNeighbors(L);
        int d, o[3];
        localDepthAndOffset(L, d, o);
        // Offsets from 2 to res - 2 can share the stencil, so parents first qualify at local depth
        // 2, with offset 2 alone.
        bool interior = IsInteriorOffset(d, o, 2, 2);
        double sum = 0;
        for (int x = 0; x < 3; x++)
            for (int y = 0; y < 3; y++)
                for (int z = 0; z < 3; z++)
                {
                    // Child 2o - 1 + x belongs to parent o - 1 for x = 0 and to o for x = 1 and 2.
                    // The matching child bits are 1, 0, 1, as computed below for H.
                    const RegularTreeNode* p = window.neighbors[(x + 1) >> 1][(y + 1) >> 1][(z + 1) >> 1];
                    if (!p)
                        continue;
                    const RegularTreeNode* kids = p->children();
                    if (!kids)
                        continue;
                    const RegularTreeNode* H = kids + (((x + 1) & 1) | (((y + 1) & 1) << 1) | (((z + 1) & 1) << 2));
                    if (!IsValidFEM1Node(H) || H->nodeData.nodeIndex < 0)
                        continue;
                    double w;
                    if (interior)
                        w = stencil(x, y, z);
                    else
                    {
                        int hd, ho[3];
                        localDepthAndOffset(H, hd, ho);
                        w = rp.upSampleCoefficient(o, ho);
                    }
                    sum += w * v[H->nodeData.nodeIndex];
                }
        // Each iteration writes its own L and reads only the finer depth, so the threads need no
        // lock.
        v[L->nodeData.nodeIndex] += sum;
    });
}

// Adds to each fine entry the interpolated value of the coarse functions. Coarse entries are read
// and never changed, so calling it for rising highDepth carries the sum of all coarser depths
// downwards.
template <class T>
void FEMTree::_upSample(BaseFEMIntegrator::RestrictionProlongation& rp, int highDepth, T* c) const
{
    if (highDepth <= 0)
        return;
    std::vector<ConstNeighborKey<0, 1>> keys(static_cast<size_t>(ThreadCount()));
    for (auto& k : keys)
        k.set(highDepth - 1 + _depthOffset);
    rp.depth = highDepth;
    rp.init();
    BaseFEMIntegrator::RestrictionProlongation::DownSampleStencils stencils;
    rp.setStencils(stencils);
    const WindowLoopData<2>& loopData = UpSampleLoopData();
    int begin, end;
    checkedRange(highDepth, begin, end);
    ParallelFor(begin, end, [&](long long i) {
        const RegularTreeNode* H = _sNodes[static_cast<int>(i)];
        if (!IsValidFEM1Node(H) || !H->parent)
            return;
        const RegularTreeNode* P = H->parent;
        auto& window = keys[static_cast<size_t>(ThreadNum())].getNeighbors(P);
        int ch = H->childIndex();
        int pd, po[3], hd, ho[3];
        localDepthAndOffset(P, pd, po);
        localDepthAndOffset(H, hd, ho);
        // The test is made on the parent, because the stencils are laid out relative to it.
        bool interior = IsInteriorOffset(pd, po, 2, 2);
        const auto& stencil = stencils(ch & 1, (ch >> 1) & 1, (ch >> 2) & 1);
        T sum{};
        for (unsigned k = 0; k < loopData.cellCount[ch]; k++)
        {
            unsigned cell = loopData.cellIndices[ch][k];
            // The window reaches from P to its upper neighbours, so its flat cell order matches
            // both loopData and the stencil.
            const RegularTreeNode* Q = window.flat(static_cast<int>(cell));
            if (!IsValidFEM1Node(Q) || Q->nodeData.nodeIndex < 0)
                continue;
            double w;
            if (interior)
                w = stencil.flat(static_cast<int>(cell));
            else
            {
                int qd, qo[3];
                localDepthAndOffset(Q, qd, qo);
                w = rp.upSampleCoefficient(qo, ho);
            }
            sum += c[Q->nodeData.nodeIndex] * w;
        }
        c[H->nodeData.nodeIndex] += sum;
    });
}

// Used for scalar coefficients and for vectors of three components.
template void FEMTree::_upSample<double>(BaseFEMIntegrator::RestrictionProlongation&, int, double*) const;
template void FEMTree::_upSample<Point3D>(BaseFEMIntegrator::RestrictionProlongation&, int, Point3D*) const;

} // namespace surface_fit
