// Rows of one depth's system matrix (diagonal first) and the constraint correction
// from the prolonged coarser solution.

#include "fem/PointInterpolation.h"
#include "tree/FEMTree.h"

namespace surface_fit {

namespace {
// Lists, for each of the eight child corners, the cells of the parent's 3x3x3 window whose
// functions can overlap that child's function. The table is a function-local static, so it is
// built once on first use, and concurrent first calls from the row loops wait for it to finish.
const WindowLoopData<3>& ParentOverlapLoopData()
{
    static const WindowLoopData<3> data([](int c, int start[3], int end[3]) {
        for (int a = 0; a < 3; a++)
        {
            // Bit a of the corner index is the child's side along axis a, so c = 5 (binary 101)
            // means the upper side on axes 0 and 2 and the lower side on axis 1.
            int bit = (c >> a) & 1;
            // The table's offsets are relative to the parent; adding 1 puts offset 0 on the
            // window's middle cell. The end gets 2 because the range is half-open.
            start[a] = BSplineOverlapSizes<1, 1>::ParentOverlapStart[bit] + 1;
            end[a] = BSplineOverlapSizes<1, 1>::ParentOverlapEnd[bit] + 2;
        }
    });
    return data;
}
} // namespace

// Sums the coupling of this node with each overlapping coarser function, weighted by that
// function's prolonged coefficient, and adds the matching term of the interpolation points. Nodes
// at depth 0 or above have no coarser level in the system and give 0.
double FEMTree::_getConstraintFromProlongedSolution(const BaseFEMIntegrator::System& F,
                                                    const ConstNeighbors<3>& window,
                                                    const ConstNeighbors<3>& parentWindow, const RegularTreeNode* node,
                                                    const double* prolongedSolution,
                                                    const BaseFEMIntegrator::System::CCStencil& pcStencil,
                                                    const PointEvaluator<4, 0>& evaluator,
                                                    const InterpolationInfo* iData) const
{
    int d, o[3];
    localDepthAndOffset(node, d, o);
    if (d <= 0)
        return 0;
    const RegularTreeNode* parent = node->parent;
    int pd, po[3];
    localDepthAndOffset(parent, pd, po);
    // The parent's offset decides here, not the node's: the stencil can stand in for the integrals
    // only where the parent's window keeps clear of the domain boundary. Near the boundary each
    // pair is integrated from its actual offsets.
    bool interior = IsInteriorOffset(pd, po, 2, 2);
    int c = node->childIndex();
    const WindowLoopData<3>& loop = ParentOverlapLoopData();
    double sum = 0;
    for (unsigned k = 0; k < loop.cellCount[c]; k++)
    {
        int cell = static_cast<int>(loop.cellIndices[c][k]);
        const RegularTreeNode* q = parentWindow.flat(cell);
        if (!IsValidFEM1Node(q))
            continue;
        double w;
        if (interior)
            w = pcStencil.flat(cell);
        else
        {
            int qd, qo[3];
            localDepthAndOffset(q, qd, qo);
            w = F.pcIntegrate(qo, o);
        }
        // The prolonged solution is indexed by the tree-wide node index, unlike matrix columns,
        // which are relative to a block's first node.
        sum += w * prolongedSolution[q->nodeData.nodeIndex];
    }
    return sum + _getInterpolationConstraintFromProlongedSolution(window, node, evaluator, iData);
}

// Fills one matrix row for the window's centre node and returns its constraint correction. The row
// must already hold as many entries as CountValid finds in the same window. Without a prolonged
// solution the correction stays 0 and neither parentWindow nor pcStencils is read.
double FEMTree::_setMatrixRowAndGetConstraintFromProlongation(
    const BaseFEMIntegrator::System& F, const ConstNeighbors<3>& parentWindow, const ConstNeighbors<3>& window,
    MatrixEntry* row, int columnOffset, const BaseFEMIntegrator::System::PCStencils& pcStencils,
    const BaseFEMIntegrator::System::CCStencil& ccStencil, const PointEvaluator<4, 0>& evaluator,
    const double* prolongedSolution, const InterpolationInfo* iData) const
{
    // Cell 13 is the centre of the 27-cell window, 1 * 9 + 1 * 3 + 1.
    const RegularTreeNode* n = window.flat(13);
    int d, o[3];
    localDepthAndOffset(n, d, o);
    double correction = 0;
    if (prolongedSolution && d > 0)
    {
        int c = n->childIndex();
        correction = _getConstraintFromProlongedSolution(F, window, parentWindow, n, prolongedSolution,
                                                         pcStencils(c & 1, (c >> 1) & 1, (c >> 2) & 1), evaluator,
                                                         iData);
    }
    // Point terms for all 27 neighbours are gathered up front, so each entry below is its integral
    // plus p at the same cell.
    double p[27] = {};
    _addPointValues(p, window, evaluator, iData);
    bool interior = IsInteriorOffset(d, o, 2, 2);
    int res = 1 << d;
    size_t count = 0;
    // The diagonal goes first because the slice builder reads entry 0 to form the reciprocal.
    // Columns count from columnOffset: with an offset of 100, node 103 becomes column 3 and node
    // 95, from an earlier slice, becomes column -5.
    row[count].column = n->nodeData.nodeIndex - columnOffset;
    row[count].value = (interior ? ccStencil.flat(13) : F.ccIntegrate(o, o)) + p[13];
    count++;
    for (int k = 0; k < 27; k++)
    {
        if (k == 13)
            continue;
        const RegularTreeNode* m = window.flat(k);
        if (!IsValidFEM1Node(m))
            continue;
        double value;
        if (interior)
            value = ccStencil.flat(k) + p[k];
        else
        {
            int md, mo[3];
            localDepthAndOffset(m, md, mo);
            // Offsets 0 and res lie on the domain boundary and carry no unknown; at depth 3 only 1
            // to 7 pass. CountValid does not apply this test, so a neighbour dropped here would
            // leave a zero-filled entry at the row's tail.
            if (!(mo[0] > 0 && mo[0] < res && mo[1] > 0 && mo[1] < res && mo[2] > 0 && mo[2] < res))
                continue;
            value = F.ccIntegrate(o, mo) + p[k];
        }
        row[count].column = m->nodeData.nodeIndex - columnOffset;
        row[count].value = value;
        count++;
    }
    return correction;
}

namespace {
// Uses the same validity test as the row filler and includes the centre node, so the count covers
// the diagonal as well.
int CountValid(const ConstNeighbors<3>& w)
{
    int n = 0;
    for (int k = 0; k < 27; k++)
        if (FEMTree::IsValidFEM1Node(w.flat(k)))
            n++;
    return n;
}
} // namespace

// Assembles the matrix of a whole depth, with rows and columns both counted from the depth's first
// node. Invalid nodes keep a row of length 0, so row numbers still match node order.
SparseMatrix FEMTree::systemMatrix(BaseFEMIntegrator::System& F, int depth, const InterpolationInfo* iData) const
{
    // Row sizes and row contents both depend on these flags, so they must be current before the
    // loop starts.
    _setFEM1ValidityFlags();
    if (depth < 0 || depth > _maxDepth)
        FatalError("System depth out of bounds: %d <= %d <= %d\n", 0, depth, _maxDepth);
    F.depth = depth;
    F.init();
    PointEvaluator<4, 0> evaluator(depth);
    BaseFEMIntegrator::System::CCStencil stencil;
    BaseFEMIntegrator::System::PCStencils pcStencils;
    F.setStencil(stencil);
    int begin, end;
    checkedRange(depth, begin, end);
    SparseMatrix matrix;
    matrix.resize(static_cast<size_t>(end - begin));
    // One key per thread, since getNeighbors hands out a reference to a window that must not
    // change under another thread. Keys are sized by global depth, hence the added _depthOffset.
    std::vector<ConstNeighborKey<1, 1>> keys(static_cast<size_t>(ThreadCount()));
    for (auto& k : keys)
        k.set(depth + _depthOffset);
    ParallelFor(begin, end, [&](long long i) {
        const RegularTreeNode* node = _sNodes[static_cast<int>(i)];
        if (!IsValidFEM1Node(node))
            return;
        auto& window = keys[static_cast<size_t>(ThreadNum())].getNeighbors(node);
        matrix.setRowSize(i - begin, static_cast<size_t>(CountValid(window)));
        // The null solution skips the coarser-level correction, so the node's own window can fill
        // the parentWindow argument and pcStencils can stay unfilled.
        _setMatrixRowAndGetConstraintFromProlongation(F, window, window, matrix[static_cast<size_t>(i - begin)], begin,
                                                      pcStencils, stencil, evaluator, nullptr, iData);
    });
    return matrix;
}

// Builds the rows of nodes nodeBegin to nodeEnd - 1; the matrix, diagonalR and
// prolongationConstraints are all indexed from nodeBegin. Either output array may be null.
int FEMTree::_getSliceMatrixAndProlongationConstraints(
    const BaseFEMIntegrator::System& F, SparseMatrix& matrix, double* diagonalR, const PointEvaluator<4, 0>& evaluator,
    int depth, int nodeBegin, int nodeEnd, const double* prolongedSolution, double* prolongationConstraints,
    const BaseFEMIntegrator::System::CCStencil& ccStencil, const BaseFEMIntegrator::System::PCStencils& pcStencils,
    const InterpolationInfo* iInfo, ConstNeighborKey<1, 1>* serialKey) const
{
    matrix.resize(static_cast<size_t>(nodeEnd - nodeBegin));
    auto row = [&](long long i, ConstNeighborKey<1, 1>& key) {
        const RegularTreeNode* node = _sNodes[nodeBegin + static_cast<int>(i)];
        // An invalid node keeps an empty row and gets a zero constraint, while its diagonalR entry
        // is left as the caller had it.
        if (!IsValidFEM1Node(node))
        {
            if (prolongationConstraints)
                prolongationConstraints[i] = 0;
            return;
        }
        ConstNeighbors<3> parentWindow, window;
        key.getNeighbors(node, parentWindow, window);
        matrix.setRowSize(i, static_cast<size_t>(CountValid(window)));
        double c = _setMatrixRowAndGetConstraintFromProlongation(F, parentWindow, window,
                                                                 matrix[static_cast<size_t>(i)], nodeBegin, pcStencils,
                                                                 ccStencil, evaluator, prolongedSolution, iInfo);
        if (prolongationConstraints)
            prolongationConstraints[i] = c;
        // Entry 0 is the diagonal, as the row filler guarantees.
        if (diagonalR)
            diagonalR[i] = 1. / matrix[static_cast<size_t>(i)][0].value;
    };
    if (serialKey)
    {
        // One task of a parallel schedule: the caller's key, no team of its own.
        if (serialKey->depth() != depth + _depthOffset)
            serialKey->set(depth + _depthOffset);
        for (long long i = 0; i < nodeEnd - nodeBegin; i++)
            row(i, *serialKey);
        return 1;
    }
    std::vector<ConstNeighborKey<1, 1>> keys(static_cast<size_t>(ThreadCount()));
    for (auto& k : keys)
        k.set(depth + _depthOffset);
    // Each iteration writes only its own row and array entries, so the loop needs no locking.
    ParallelFor(0, nodeEnd - nodeBegin, [&](long long i) { row(i, keys[static_cast<size_t>(ThreadNum())]); });
    MemoryUsage();
    return 1;
}

// Counts active nodes strictly inside the domain from their offsets, without needing the validity
// flags. At depth 2 offsets 1 to 3 qualify on each axis, at most 27 nodes; at depth 0 none can.
unsigned long FEMTree::validFEMNodes(int depth) const
{
    if (depth < 0)
        return 0;
    unsigned long count = 0;
    int res = 1 << depth;
    _rootBrood[0].processNodes([&](const RegularTreeNode* n) {
        int d, o[3];
        localDepthAndOffset(n, d, o);
        if (d == depth && IsActiveNode(n) && o[0] > 0 && o[0] < res && o[1] > 0 && o[1] < res && o[2] > 0 &&
            o[2] < res)
            count++;
    });
    return count;
}

} // namespace surface_fit
