// Multi-colour Gauss-Seidel relaxation of one depth, whole or in blocks of z slices.

#include <atomic>
#include <cmath>
#include <cstdlib>

#include "core/Platform.h"
#include "fem/PointInterpolation.h"
#include "solver/SolverInfo.h"

namespace surface_fit {

void FEMTree::_setMultiColorIndices(int nodeBegin, int nodeEnd, std::vector<std::vector<int>>& colourSets) const
{
    _setFEM1ValidityFlags();
    colourSets.resize(8);
    std::atomic<int> counts[8];
    for (auto& c : counts)
        c.store(0);
    auto colourOf = [&](const RegularTreeNode* n) {
        int d, o[3];
        localDepthAndOffset(n, d, o);
        return (std::abs(o[0]) % 2) + 2 * (std::abs(o[1]) % 2) + 4 * (std::abs(o[2]) % 2);
    };
    ParallelFor(nodeBegin, nodeEnd, [&](long long i) {
        const RegularTreeNode* n = _sNodes[static_cast<int>(i)];
        if (IsValidFEM1Node(n))
            counts[colourOf(n)].fetch_add(1, std::memory_order_relaxed);
    });
    for (int c = 0; c < 8; c++)
        colourSets[static_cast<size_t>(c)].reserve(colourSets[static_cast<size_t>(c)].size() +
                                                    static_cast<size_t>(counts[c].load()));
    for (int i = nodeBegin; i < nodeEnd; i++)
    {
        const RegularTreeNode* n = _sNodes[i];
        if (IsValidFEM1Node(n))
            colourSets[static_cast<size_t>(colourOf(n))].push_back(i - nodeBegin);
    }
}

namespace {
// Sums of b_i^2 and (A x - b)_i^2 over the rows of a block (x offset to its first node).
void Norms(const SparseMatrix& m, const double* b, const double* x, double& b2, double& r2)
{
    double s[2];
    ParallelSums<2>(0, static_cast<long long>(m.rows()), s, [&](long long i, double (&acc)[2]) {
        size_t r = static_cast<size_t>(i);
        double ax = 0;
        for (const MatrixEntry* e = m.begin(r); e != m.end(r); e++)
            ax += e->value * x[e->column];
        acc[0] += b[r] * b[r];
        acc[1] += (ax - b[r]) * (ax - b[r]);
    });
    b2 = s[0], r2 = s[1];
}

double Residual2(const SparseMatrix& m, const double* b, const double* x)
{
    double b2, r2;
    Norms(m, b, x, b2, r2);
    return r2;
}

template <class Weights>
void FormRightHandSide(const SparseMatrix& m, int nb, const double* constraints, double* b, double* diagonalR,
                       const Weights& weights)
{
    ParallelFor(0, static_cast<long long>(m.rows()), [&](long long i) { b[i] = constraints[nb + i] - b[i]; });
    if (!Weights::Trivial)
        ParallelFor(0, static_cast<long long>(m.rows()), [&](long long i) {
            if (m.rowSize(static_cast<size_t>(i)))
                diagonalR[i] *= weights(nb + static_cast<int>(i));
        });
}
} // namespace

template <class Weights>
int FEMTree::_solveFullSystemGS(BaseFEMIntegrator::System& F, const PointEvaluator<4, 0>& evaluator, int depth,
                                double* solution, const double* prolongedSolution, const double* constraints,
                                int iterations, bool upPass, Weights weights, _SolverStats& stats, bool computeNorms,
                                const InterpolationInfo* iInfo) const
{
    stats.buildSeconds = stats.relaxSeconds = 0;
    BaseFEMIntegrator::System::CCStencil ccStencil;
    BaseFEMIntegrator::System::PCStencils pcStencils;
    F.setStencil(ccStencil);
    F.setStencils(pcStencils);
    double b2 = 0, r2Start = 0, r2End = 0;
    if (depth >= 0)
    {
        int begin, end;
        checkedRange(depth, begin, end);
        double t = WallTime();
        size_t n = static_cast<size_t>(end - begin);
        std::vector<double> diagonalR(n, 0.), b(n, 0.);
        SparseMatrix matrix;
        _getSliceMatrixAndProlongationConstraints(F, matrix, diagonalR.data(), evaluator, depth, begin, end,
                                                  prolongedSolution, b.data(), ccStencil, pcStencils, iInfo);
        FormRightHandSide(matrix, begin, constraints, b.data(), diagonalR.data(), weights);
        stats.buildSeconds += WallTime() - t;
        std::vector<std::vector<int>> colours;
        _setMultiColorIndices(begin, end, colours);
        double* x = solution + begin;
        if (computeNorms)
            Norms(matrix, b.data(), x, b2, r2Start);
        t = WallTime();
        MemoryUsage();
        for (int it = 0; it < iterations; it++)
            matrix.gsIteration(colours, diagonalR.data(), b.data(), x, upPass, true);
        stats.relaxSeconds += WallTime() - t;
        if (computeNorms)
            r2End = Residual2(matrix, b.data(), x);
    }
    if (computeNorms)
    {
        stats.rhsNorm2 = b2;
        stats.startResidual2 = r2Start;
        stats.endResidual2 = r2End;
    }
    MemoryUsage();
    return iterations;
}

template <class Weights>
int FEMTree::_solveSlicedSystemGS(BaseFEMIntegrator::System& F, const PointEvaluator<4, 0>& evaluator, int depth,
                                  double* solution, const double* prolongedSolution, const double* constraints,
                                  int iterations, bool upPass, unsigned blockSize, Weights weights,
                                  _SolverStats& stats, bool computeNorms, const InterpolationInfo* iInfo) const
{
    if (blockSize == 0)
        return _solveFullSystemGS(F, evaluator, depth, solution, prolongedSolution, constraints, iterations, upPass,
                                  weights, stats, computeNorms, iInfo);
    if (iterations < 0)
        iterations = 0;
    BaseFEMIntegrator::System::CCStencil ccStencil;
    BaseFEMIntegrator::System::PCStencils pcStencils;
    F.setStencil(ccStencil);
    F.setStencils(pcStencils);
    stats.buildSeconds = stats.relaxSeconds = 0;
    double b2 = 0, r2Start = 0, r2End = 0;

    const int S = static_cast<int>(blockSize);
    const int slices = depth >= 0 ? (1 << depth) : 0;
    const int g = depth + _depthOffset;
    const bool haveDepth = depth >= 0 && g >= 0 && g < _sNodes.levels();
    if (!haveDepth)
        std::printf("uhoh\n");
    auto firstSlice = [&](int b) { return std::max(b * S, 1); };
    auto lastSlice = [&](int b) { return std::min((b + 1) * S - 1, slices - 1); };
    const int bBegin = (2 - S) / S, bEnd = haveDepth ? (S - 1 + slices) / S : bBegin;
    const int N = bEnd - bBegin;
    const int I = iterations;
    const int n = computeNorms ? 1 : 0;
    const int C = std::max(0, std::min(I, N));
    const int W = std::max(1, std::min(N, C + 2 * n));
    auto isBlock = [&](int b) { return b >= bBegin && b < bEnd; };
    auto sliceNode = [&](int localSlice) {
        int gs = localSlice + inset(g);
        int top = 1 << g;
        gs = gs < 0 ? 0 : (gs > top ? top : gs);
        return _sNodes.sliceStart(g)[gs];
    };
    auto blockBegin = [&](int b) { return sliceNode(firstSlice(b)); };
    auto blockEnd = [&](int b) { return sliceNode(lastSlice(b) + 1); };
    auto mod = [](int a, int m) { return ((a % m) + m) % m; };

    std::vector<SparseMatrix> matrices(static_cast<size_t>(W));
    std::vector<std::vector<double>> diagonals(static_cast<size_t>(W)), rhs(static_cast<size_t>(W));
    std::vector<std::vector<std::vector<int>>> colours(static_cast<size_t>(C > 0 ? C : 1));

    const int dir = upPass ? -1 : 1;
    const int start = upPass ? bEnd - 1 : bBegin;
    for (int k = 0; k < N + I + 2 * n; k++)
    {
        int L = start + k * dir;
        if (isBlock(L))
        {
            double t = WallTime();
            size_t slot = static_cast<size_t>(mod(L, W));
            int nb = blockBegin(L), ne = blockEnd(L);
            diagonals[slot].assign(static_cast<size_t>(ne - nb), 0.);
            rhs[slot].assign(static_cast<size_t>(ne - nb), 0.);
            _getSliceMatrixAndProlongationConstraints(F, matrices[slot], diagonals[slot].data(), evaluator, depth, nb,
                                                      ne, prolongedSolution, rhs[slot].data(), ccStencil, pcStencils,
                                                      iInfo);
            FormRightHandSide(matrices[slot], nb, constraints, rhs[slot].data(), diagonals[slot].data(), weights);
            stats.buildSeconds += WallTime() - t;
            if (computeNorms)
            {
                double bb, rr;
                Norms(matrices[slot], rhs[slot].data(), solution + nb, bb, rr);
                b2 += bb;
                r2Start += rr;
            }
        }
        double t = WallTime();
        int G = L - n * dir;
        if (isBlock(G) && I != 0)
        {
            auto& set = colours[static_cast<size_t>(mod(G, C))];
            for (auto& list : set)
                list.clear();
            _setMultiColorIndices(blockBegin(G), blockEnd(G), set);
        }
        for (int j = 0; j < I; j++)
        {
            int B = G - j * dir;
            if (!isBlock(B))
                continue;
            size_t slot = static_cast<size_t>(mod(B, W));
            matrices[slot].gsIteration(colours[static_cast<size_t>(mod(B, C))], diagonals[slot].data(),
                                       rhs[slot].data(), solution + blockBegin(B), upPass, true);
        }
        stats.relaxSeconds += WallTime() - t;
        int E = L - (I + 1) * dir;
        if (computeNorms && isBlock(E))
        {
            size_t slot = static_cast<size_t>(mod(E, W));
            r2End += Residual2(matrices[slot], rhs[slot].data(), solution + blockBegin(E));
        }
    }
    if (computeNorms)
    {
        stats.rhsNorm2 = b2;
        stats.startResidual2 = r2Start;
        stats.endResidual2 = r2End;
    }
    MemoryUsage();
    return iterations;
}

template int FEMTree::_solveFullSystemGS<SORWeights>(BaseFEMIntegrator::System&, const PointEvaluator<4, 0>&, int,
                                                     double*, const double*, const double*, int, bool, SORWeights,
                                                     _SolverStats&, bool, const InterpolationInfo*) const;
template int FEMTree::_solveFullSystemGS<TrivialSORWeights>(BaseFEMIntegrator::System&, const PointEvaluator<4, 0>&,
                                                            int, double*, const double*, const double*, int, bool,
                                                            TrivialSORWeights, _SolverStats&, bool,
                                                            const InterpolationInfo*) const;
template int FEMTree::_solveSlicedSystemGS<SORWeights>(BaseFEMIntegrator::System&, const PointEvaluator<4, 0>&, int,
                                                       double*, const double*, const double*, int, bool, unsigned,
                                                       SORWeights, _SolverStats&, bool,
                                                       const InterpolationInfo*) const;
template int FEMTree::_solveSlicedSystemGS<TrivialSORWeights>(BaseFEMIntegrator::System&, const PointEvaluator<4, 0>&,
                                                              int, double*, const double*, const double*, int, bool,
                                                              unsigned, TrivialSORWeights, _SolverStats&, bool,
                                                              const InterpolationInfo*) const;

} // namespace surface_fit
