// Level operators, the regular multigrid of the complete coarse levels, and the
// conjugate-gradient relaxation of one depth.

#include "core/Platform.h"
#include "fem/PointInterpolation.h"
#include "solver/SolveCG.h"
#include "solver/SolverInfo.h"

namespace surface_fit {

namespace {
// Solves the coarse depths together by multigrid and offers conjugate gradients as the relaxation
// of a single depth. Restriction matrices link each depth to the next finer one, their transposes
// prolong, and coarse system matrices are products of these with the finest matrix. A V-cycle
// smooths and restricts residuals down to depth 0, solves there by conjugate gradients, then adds
// corrections back up. A separate step carries the solution of one depth into the constraint sums
// of the depth above its nodes. Matrix rows and columns count from the first node of their depth,
// while solution and constraint arrays use tree-wide node indices.
struct MatrixOperator
{
    const SparseMatrix& m;
    void operator()(const double* in, double* out) const { m.multiply(in, out, 0); }
};

// The depth-(d+1) node of the child window position (i, j, k) of a depth-d window.
inline const RegularTreeNode* ChildAt(const ConstNeighbors<3>& window, int i, int j, int k)
{
    // Positions 0, 1, 2 along an axis stand for child offsets 2o - 1, 2o and 2o + 1 around a node
    // at offset o. Position 0 gives neighbour 0 and its upper child, position 1 the centre's lower
    // child, position 2 the centre's upper child. A missing neighbour or one without children
    // yields null.
    const RegularTreeNode* p = window.neighbors[(i + 1) >> 1][(j + 1) >> 1][(k + 1) >> 1];
    if (!p || !p->children())
        return nullptr;
    return p->children() + (((i + 1) & 1) | (((j + 1) & 1) << 1) | (((k + 1) & 1) << 2));
}
} // namespace

// Row = node of depth - 1, column = node of depth, value = product of the three per-axis
// up-sampling weights. Depth 0 has nothing coarser and gives an empty matrix. Rows of nodes that
// carry no unknown stay empty, so row numbers still match node positions.
SparseMatrix FEMTree::downSampleMatrix(int depth) const
{
    _setFEM1ValidityFlags();
    SparseMatrix R;
    if (depth <= 0)
        return R;
    int lowBegin, lowEnd, highBegin, highEnd;
    checkedRange(depth - 1, lowBegin, lowEnd);
    checkedRange(depth, highBegin, highEnd);
    R.resize(static_cast<size_t>(lowEnd - lowBegin));
    BSplineEvaluationData<4>::UpSampleEvaluator ev;
    ev.set(depth - 1);
    // The weights are sampled once at the middle of the coarse depth and reused for interior
    // nodes, where they do not depend on position. For depth 4, c is 4 and the fine offsets are 7,
    // 8 and 9.
    int c = (1 << (depth - 1)) >> 1;
    double s[3][3][3];
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++)
                s[i][j][k] = ev.value(c, 2 * c - 1 + i) * ev.value(c, 2 * c - 1 + j) * ev.value(c, 2 * c - 1 + k);
    // A neighbour lookup updates its key, so each thread has its own. The keys are sized for the
    // coarse depth, since the windows are taken around coarse nodes.
    std::vector<ConstNeighborKey<1, 1>> keys(static_cast<size_t>(ThreadCount()));
    for (auto& key : keys)
        key.set(depth - 1 + _depthOffset);
    ParallelFor(lowBegin, lowEnd, [&](long long idx) {
        const RegularTreeNode* node = _sNodes[static_cast<int>(idx)];
        if (!IsValidFEM1Node(node))
            return;
        auto& window = keys[static_cast<size_t>(ThreadNum())].getNeighbors(node);
        int d, o[3];
        localDepthAndOffset(node, d, o);
        bool interior = IsInteriorOffset(d, o, 2, 2);
        // The valid children are gathered first because the row must have its final size before
        // entries are written.
        const RegularTreeNode* kids[27];
        size_t count = 0;
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                for (int k = 0; k < 3; k++)
                {
                    const RegularTreeNode* h = ChildAt(window, i, j, k);
                    kids[(i * 3 + j) * 3 + k] = IsValidFEM1Node(h) ? h : nullptr;
                    if (kids[(i * 3 + j) * 3 + k])
                        count++;
                }
        size_t row = static_cast<size_t>(idx - lowBegin);
        R.setRowSize(static_cast<long long>(row), count);
        size_t e = 0;
        for (int i = 0; i < 3; i++)
            for (int j = 0; j < 3; j++)
                for (int k = 0; k < 3; k++)
                    if (const RegularTreeNode* h = kids[(i * 3 + j) * 3 + k])
                    {
                        R[row][e].column = h->nodeData.nodeIndex - highBegin;
                        // Near the boundary the weights depend on the node's own offset and are
                        // evaluated directly.
                        R[row][e].value = interior ? s[i][j][k]
                                                   : ev.value(o[0], 2 * o[0] - 1 + i) * ev.value(o[1], 2 * o[1] - 1 + j) *
                                                         ev.value(o[2], 2 * o[2] - 1 + k);
                        e++;
                    }
    });
    return R;
}

// Covers depths 0 to D in one solve, improving the values already in solution at depth D. Coarser
// depths use private arrays, so only the finest part of solution is written. With D = 0 each cycle
// is just the conjugate-gradient solve.
void FEMTree::_solveRegularMG(BaseFEMIntegrator::System& F, const PointEvaluator<4, 0>&, int D, double* solution,
                              const double* constraints, int vCycles, int iters, _SolverStats& stats, bool computeNorms,
                              double cgAccuracy, const InterpolationInfo* iData) const
{
    double t = WallTime();
    std::vector<SparseMatrix> M(static_cast<size_t>(D) + 1), R(static_cast<size_t>(D)), P(static_cast<size_t>(D));
    // Only the finest matrix is assembled, interpolation terms included; the triple product
    // carries these terms down to each coarser depth.
    M[static_cast<size_t>(D)] = systemMatrix(F, D, iData);
    for (int d = D; d >= 1; d--)
    {
        R[static_cast<size_t>(d - 1)] = downSampleMatrix(d);
        P[static_cast<size_t>(d - 1)] = R[static_cast<size_t>(d - 1)].transpose();
        M[static_cast<size_t>(d - 1)] =
            (R[static_cast<size_t>(d - 1)] * M[static_cast<size_t>(d)]) * P[static_cast<size_t>(d - 1)];
    }
    std::vector<std::vector<double>> diagR(static_cast<size_t>(D) + 1), r(static_cast<size_t>(D) + 1),
        xs(static_cast<size_t>(D) + 1), bs(static_cast<size_t>(D) + 1);
    std::vector<std::vector<std::vector<int>>> colours(static_cast<size_t>(D) + 1);
    std::vector<double*> x(static_cast<size_t>(D) + 1);
    std::vector<const double*> bptr(static_cast<size_t>(D) + 1);
    // bptr is the read view of a right-hand side and bw the writable one. Below D both point to
    // the same array, so a residual restricted through bw becomes the next depth's right-hand
    // side. At D bw stays null, as the caller's constraints are const.
    std::vector<double*> bw(static_cast<size_t>(D) + 1, nullptr);
    for (int l = 0; l <= D; l++)
    {
        size_t rows = M[static_cast<size_t>(l)].rows();
        diagR[static_cast<size_t>(l)].assign(rows, 0.);
        M[static_cast<size_t>(l)].setDiagonalR(diagR[static_cast<size_t>(l)].data());
        int begin, end;
        checkedRange(l, begin, end);
        _setMultiColorIndices(begin, end, colours[static_cast<size_t>(l)]);
        r[static_cast<size_t>(l)].assign(rows, 0.);
        if (l < D)
        {
            xs[static_cast<size_t>(l)].assign(rows, 0.);
            bs[static_cast<size_t>(l)].assign(rows, 0.);
            x[static_cast<size_t>(l)] = xs[static_cast<size_t>(l)].data();
            bptr[static_cast<size_t>(l)] = bw[static_cast<size_t>(l)] = bs[static_cast<size_t>(l)].data();
        }
        else
        {
            x[static_cast<size_t>(l)] = solution + begin;
            bptr[static_cast<size_t>(l)] = constraints + begin;
        }
    }
    stats.buildSeconds = WallTime() - t;

    t = WallTime();
    const SparseMatrix& top = M[static_cast<size_t>(D)];
    // Returns the squared norm of the right-hand side and of the residual at depth D, reading x as
    // it is at the time of the call.
    auto residualNorm = [&]() {
        std::vector<double> ax(top.rows());
        top.multiply(x[static_cast<size_t>(D)], ax.data());
        double s[2];
        ParallelSums<2>(0, static_cast<long long>(top.rows()), s, [&](long long i, double (&acc)[2]) {
            double b = bptr[static_cast<size_t>(D)][i];
            acc[0] += b * b;
            acc[1] += (ax[static_cast<size_t>(i)] - b) * (ax[static_cast<size_t>(i)] - b);
        });
        return std::make_pair(s[0], s[1]);
    };
    double rhs2 = 0, start2 = 0;
    if (computeNorms)
    {
        auto n = residualNorm();
        rhs2 = n.first, start2 = n.second;
    }
    for (int cycle = 0; cycle < vCycles; cycle++)
    {
        for (int d = D; d >= 1; d--)
        {
            size_t l = static_cast<size_t>(d);
            for (int it = 0; it < iters; it++)
                M[l].gsIteration(colours[l], diagR[l].data(), bptr[l], x[l], true, true);
            // r first receives the product M x and is then turned into b - M x in place, so the
            // two statements must stay together.
            M[l].multiply(x[l], r[l].data());
            ParallelFor(0, static_cast<long long>(M[l].rows()),
                        [&](long long i) { r[l][static_cast<size_t>(i)] = bptr[l][i] - r[l][static_cast<size_t>(i)]; });
            R[l - 1].multiply(r[l].data(), bw[l - 1]);
            // The coarser unknown is a correction to the finer solution, not a solution itself, so
            // it starts from zero in each cycle.
            std::fill(xs[l - 1].begin(), xs[l - 1].end(), 0.);
        }
        const SparseMatrix& M0 = M[0];
        // In exact arithmetic conjugate gradients need at most as many iterations as there are
        // unknowns, so the number of non-empty rows bounds them.
        SolveCG(MatrixOperator{M0}, M0.rows(), bptr[0], static_cast<int>(M0.nonEmptyRows()), x[0], cgAccuracy);
        for (int d = 1; d <= D; d++)
        {
            size_t l = static_cast<size_t>(d);
            // The last argument makes the product add to x[l], keeping the values smoothed on the
            // way down. The sweeps that follow use the opposite colour order to those before the
            // restriction.
            P[l - 1].multiply(x[l - 1], x[l], 1);
            for (int it = 0; it < iters; it++)
                M[l].gsIteration(colours[l], diagR[l].data(), bptr[l], x[l], false, true);
        }
    }
    if (computeNorms)
    {
        stats.rhsNorm2 = rhs2;
        stats.startResidual2 = start2;
        stats.endResidual2 = residualNorm().second;
    }
    stats.relaxSeconds = WallTime() - t;
    MemoryUsage();
}

// Adds, for each node of this depth, its solution value times the coarse-fine integral to the up
// to 27 nodes around its parent. Existing sums in restricted are kept and added to; depth 0 has no
// parents to update.
void FEMTree::_updateRestrictedIntegralConstraints(BaseFEMIntegrator::System& F, int depth, const double* solution,
                                                   double* restricted) const
{
    if (depth <= 0)
        return;
    BaseFEMIntegrator::System::PCStencils stencils;
    F.setStencils(stencils);
    std::vector<ConstNeighborKey<1, 1>> keys(static_cast<size_t>(ThreadCount()));
    for (auto& k : keys)
        k.set(depth + _depthOffset);
    int begin, end;
    checkedRange(depth, begin, end);
    // Nodes with nearby parents add to the same targets from different threads, so contributions
    // go through sums and combine folds in the rest after the loop.
    ChunkSums<double> sums;
    ParallelFor(begin, end, [&](long long idx) {
        const RegularTreeNode* n = _sNodes[static_cast<int>(idx)];
        if (!IsValidFEM1Node(n))
            return;
        double v = solution[n->nodeData.nodeIndex];
        const RegularTreeNode* parent = n->parent;
        auto& window = keys[static_cast<size_t>(ThreadNum())].getNeighbors(parent);
        int ch = n->childIndex();
        int nd, no[3], pd, po[3];
        localDepthAndOffset(n, nd, no);
        localDepthAndOffset(parent, pd, po);
        bool interior = IsInteriorOffset(pd, po, 2, 2);
        // The coarse-fine stencil depends on which child n is, one bit per axis: child 5 selects
        // (1, 0, 1).
        const auto& stencil = stencils(ch & 1, (ch >> 1) & 1, (ch >> 2) & 1);
        for (int k = 0; k < 27; k++)
        {
            const RegularTreeNode* q = window.flat(k);
            if (!IsValidFEM1Node(q))
                continue;
            double w;
            // Whether the stencil applies is decided by the parent's position, since the window is
            // centred there; otherwise the integral is computed from both offsets.
            if (interior)
                w = stencil.flat(k);
            else
            {
                int qd, qo[3];
                localDepthAndOffset(q, qd, qo);
                w = F.pcIntegrate(qo, no);
            }
            size_t j = static_cast<size_t>(q->nodeData.nodeIndex);
            sums.add(restricted[j], j, w * v);
        }
    });
    sums.combine([&](size_t j, double v) { restricted[j] += v; });
}

// Solves one depth as a whole, starting from the values already in solution. The unnamed flag has
// no effect here, as there is no sweep direction. The return value is what SolveCG reports, or 0
// if it was not called.
int FEMTree::_solveSystemCG(BaseFEMIntegrator::System& F, const PointEvaluator<4, 0>& evaluator, int depth,
                            double* solution, const double* prolongedSolution, const double* constraints,
                            int iterations, bool, _SolverStats& stats, bool computeNorms, double cgAccuracy,
                            const InterpolationInfo* iInfo) const
{
    int begin, end;
    checkedRange(depth, begin, end);
    double* x = solution + begin;
    stats.buildSeconds = stats.relaxSeconds = 0;
    double t = WallTime();
    std::vector<double> b(static_cast<size_t>(end - begin), 0.);
    BaseFEMIntegrator::System::CCStencil ccStencil;
    BaseFEMIntegrator::System::PCStencils pcStencils;
    F.setStencil(ccStencil);
    F.setStencils(pcStencils);
    SparseMatrix matrix;
    // No diagonal is requested, since this solver does not use one. b comes back as the coarser
    // solution's contribution and is then subtracted from the constraints.
    _getSliceMatrixAndProlongationConstraints(F, matrix, nullptr, evaluator, depth, begin, end, prolongedSolution,
                                              b.data(), ccStencil, pcStencils, iInfo);
    ParallelFor(0, end - begin, [&](long long i) { b[static_cast<size_t>(i)] = constraints[begin + i] - b[static_cast<size_t>(i)]; });
    stats.buildSeconds = WallTime() - t;
    t = WallTime();
    size_t valid = matrix.nonEmptyRows();
    auto norms = [&](double& b2, double& r2) {
        std::vector<double> ax(matrix.rows());
        matrix.multiply(x, ax.data());
        double s[2];
        ParallelSums<2>(0, static_cast<long long>(matrix.rows()), s, [&](long long i, double (&acc)[2]) {
            size_t k = static_cast<size_t>(i);
            acc[0] += b[k] * b[k];
            acc[1] += (ax[k] - b[k]) * (ax[k] - b[k]);
        });
        b2 = s[0], r2 = s[1];
    };
    double b2 = 0, r2Start = 0;
    if (computeNorms)
        norms(b2, r2Start);
    // Empty rows are no unknowns, so they do not count toward the limit. If none is left, or no
    // iterations were asked for, x stays as it was.
    int its = std::min(iterations, static_cast<int>(valid));
    int result = 0;
    // The tolerance grows with the row count, empty rows included: 1000 rows and an accuracy of
    // 0.001 give 1e-5.
    if (its > 0)
        result = SolveCG(MatrixOperator{matrix}, matrix.rows(), b.data(), its, x,
                         static_cast<double>(matrix.rows()) * cgAccuracy * 1e-5);
    stats.relaxSeconds = WallTime() - t;
    if (computeNorms)
    {
        // The right-hand side has not changed, so bb repeats the earlier b2 and is dropped.
        double bb, r2End;
        norms(bb, r2End);
        stats.rhsNorm2 = b2;
        stats.startResidual2 = r2Start;
        stats.endResidual2 = r2End;
    }
    MemoryUsage();
    return result;
}

} // namespace surface_fit
