// Multi-colour Gauss-Seidel relaxation of one depth, whole or in blocks of z slices.

#include <atomic>
#include <memory>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "core/Platform.h"
#include "fem/PointInterpolation.h"
#include "solver/SolverInfo.h"

namespace surface_fit {

// Relaxes the unknowns of one depth by Gauss-Seidel, with rows split into eight classes by offset
// parity so that two rows of one class never couple. Each solver assembles a matrix, turns the
// prolonged coarse contribution into a right-hand side, then sweeps the classes, updating the
// solution array in place. The sliced solver works on blocks of z slices in a staggered order, so
// that later iterations follow earlier ones closely and few matrices are held at once. The
// colouring helper appends to the lists it is given, with indices counted from the first node of
// the range, so reused lists must be cleared first.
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
    // Both sums come from one pass, each row adding to the accumulator it is handed. A row without
    // entries still adds b squared to both, since its product is 0.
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

// Repeats the sum over b and drops it; callers use this after relaxation, when b has not changed
// and its norm is already known.
double Residual2(const SparseMatrix& m, const double* b, const double* x)
{
    double b2, r2;
    Norms(m, b, x, b2, r2);
    return r2;
}

// One Gauss-Seidel sweep over the colour classes on the calling thread: the same
// row updates, in the same order within each row, as SparseMatrix::gsIteration.
void SerialGSIteration(const SparseMatrix& m, const std::vector<std::vector<int>>& colourSets, const double* diagonal,
                       const double* b, double* x, bool forward)
{
    // The colour order is reversed when forward is false, so classes run 7 to 0 instead of 0 to 7.
    // Rows of a later class read the values just written by earlier ones, which makes this order
    // part of the result.
    int n = static_cast<int>(colourSets.size());
    for (int k = 0; k < n; k++)
        for (int i : colourSets[static_cast<size_t>(forward ? k : n - 1 - k)])
        {
            // s becomes the full residual of the row, diagonal term included, so the update is a
            // correction to x[i] and not a replacement. With a diagonal entry of 2, b = 4, x = 1
            // and a factor of 0.5, s is 2 and x becomes 2; a weight of 1.5 folded into the factor
            // would give 2.5.
            double s = b[i];
            for (const MatrixEntry* e = m.begin(static_cast<size_t>(i)); e != m.end(static_cast<size_t>(i)); e++)
                s -= e->value * x[e->column];
            x[i] += s * diagonal[i];
        }
}

// Waits until ready() holds or the schedule failed (false then). Spins briefly,
// then yields: under load the thread being waited for may be descheduled.
template <class Ready>
bool WaitFor(const Ready& ready, const detail::FirstException& first)
{
    // Readiness is tested before failure, so a task whose inputs are complete still runs after
    // another has failed. The failure test inside the loop is what ends a wait for a task that
    // will no longer finish.
    for (int spins = 0; !ready(); spins++)
    {
        if (first.failed())
            return false;
        if (spins < 2000)
        {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        else
            std::this_thread::yield();
    }
    return true;
}

// On entry b holds what the coarser solution already contributes to each row; on return it holds
// the constraints minus that part. constraints is indexed by tree node and b by row, hence the
// shift by nb. Non-trivial weights scale the diagonal factors once here, so the sweeps need no
// knowledge of them. Empty rows are skipped, and the weight is never asked for a node without an
// equation.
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

// Handles the depth as a single block: one matrix, one right-hand side, then the requested sweeps.
// A negative depth does no work and reports zero norms if norms are wanted, yet still returns the
// iteration count passed in.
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
        // The assembly below receives b as its prolongation output, which FormRightHandSide then
        // subtracts from the constraints, so the two calls must stay in this order.
        std::vector<double> diagonalR(n, 0.), b(n, 0.);
        SparseMatrix matrix;
        _getSliceMatrixAndProlongationConstraints(F, matrix, diagonalR.data(), evaluator, depth, begin, end,
                                                  prolongedSolution, b.data(), ccStencil, pcStencils, iInfo);
        FormRightHandSide(matrix, begin, constraints, b.data(), diagonalR.data(), weights);
        stats.buildSeconds += WallTime() - t;
        std::vector<std::vector<int>> colours;
        _setMultiColorIndices(begin, end, colours);
        // Rows and colour indices count from the first node of the depth, so the solution pointer
        // is shifted to match.
        double* x = solution + begin;
        // The starting residual has to be taken before the first sweep, because x is overwritten
        // in place.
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

// Has two schedules for the same row updates: a task-based one when no norms are wanted, and a
// step loop that can also measure residuals at the right moments. A block size of 0 falls back to
// the full solver.
template <class Weights>
int FEMTree::_solveSlicedSystemGS(BaseFEMIntegrator::System& F, const PointEvaluator<4, 0>& evaluator, int depth,
                                  double* solution, const double* prolongedSolution, const double* constraints,
                                  int iterations, bool upPass, unsigned blockSize, Weights weights,
                                  _SolverStats& stats, bool computeNorms, const InterpolationInfo* iInfo) const
{
    if (blockSize == 0)
        return _solveFullSystemGS(F, evaluator, depth, solution, prolongedSolution, constraints, iterations, upPass,
                                  weights, stats, computeNorms, iInfo);
    // The count feeds the window sizes and loop bounds below, so a negative value is turned into
    // 0, which is then also the value returned.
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
    // Slice 0 is left out of the blocks, and the last block is cut at the final slice. With 8
    // slices and S = 3 the blocks cover slices 1 to 2, 3 to 5 and 6 to 7.
    auto firstSlice = [&](int b) { return std::max(b * S, 1); };
    auto lastSlice = [&](int b) { return std::min((b + 1) * S - 1, slices - 1); };
    // Integer division truncates toward zero, so bBegin is 1 for S = 1, where block 0 would hold
    // only the skipped slice 0, and 0 for larger S. bEnd rounds up: 8 slices with S = 3 give 10 /
    // 3 = 3. Without a usable depth the range is empty.
    const int bBegin = (2 - S) / S, bEnd = haveDepth ? (S - 1 + slices) / S : bBegin;
    const int N = bEnd - bBegin;
    const int I = iterations;
    const int n = computeNorms ? 1 : 0;
    const int C = std::max(0, std::min(I, N));
    const int W = std::max(1, std::min(N, C + 2 * n));
    auto isBlock = [&](int b) { return b >= bBegin && b < bEnd; };
    // Maps a slice of the depth to its first node index. The upper clamp allows top itself, since
    // blockEnd asks for the slice after the last one to get an end index.
    auto sliceNode = [&](int localSlice) {
        int gs = localSlice + inset(g);
        int top = 1 << g;
        gs = gs < 0 ? 0 : (gs > top ? top : gs);
        return _sNodes.sliceStart(g)[gs];
    };
    auto blockBegin = [&](int b) { return sliceNode(firstSlice(b)); };
    auto blockEnd = [&](int b) { return sliceNode(lastSlice(b) + 1); };
    // The plain remainder is negative for negative a, which would be no valid slot: mod(-1, 3) is
    // 2.
    auto mod = [](int a, int m) { return ((a % m) + m) % m; };

    if (!computeNorms && I > 0 && N > 0)
    {
        // The same row updates as the step loop below, in a dataflow order. Sweep
        // position p (p = 0 first) gets iteration j after iteration j - 1 on p + 1 and
        // iteration j on p - 1 (its neighbours' latest values at that point of the
        // step loop), so the result does not depend on the thread count. Positions
        // p, p - 2, p - 4, ... relax concurrently, each block on one thread (its
        // colours in turn), and a block's matrix is built as a task of its own.
        double t0 = WallTime();
        // The build tasks test node validity from several threads, so the flags are brought up to
        // date before the team starts.
        _setFEM1ValidityFlags();
        // An up pass starts at the last block: with blocks 0 to 3, position 0 is block 3. From
        // here on dependencies are stated in positions, which makes them the same for both
        // directions.
        auto blockOf = [&](int p) { return upPass ? bEnd - 1 - p : bBegin + p; };
        // Everything one block needs for its sweeps, with rows counted from its first node. It is
        // filled by build and emptied by the block's last relax.
        struct Block
        {
            SparseMatrix matrix;
            std::vector<double> diagonal, rhs;
            std::vector<std::vector<int>> colours;
        };
        std::vector<Block> blocks(static_cast<size_t>(N));
        // Atomics cannot be moved or copied, so these are plain arrays and not vectors. built[p]
        // turns 1 once the matrix exists; sweeps[p] counts the finished iterations of position p.
        std::unique_ptr<std::atomic<int>[]> built(new std::atomic<int>[static_cast<size_t>(N)]);
        std::unique_ptr<std::atomic<int>[]> sweeps(new std::atomic<int>[static_cast<size_t>(N)]);
        for (int p = 0; p < N; p++)
            built[p].store(0, std::memory_order_relaxed), sweeps[p].store(0, std::memory_order_relaxed);
        // Tasks in an order in which every task depends only on earlier ones
        // (j = -1: build block p).
        struct Task
        {
            int p, j;
        };
        std::vector<Task> tasks;
        tasks.reserve(static_cast<size_t>(N) * static_cast<size_t>(I + 1));
        // Iteration j of position p belongs to time t = p + 2j, after (p - 1, j) and (p + 1, j -
        // 1), which both fall at t - 1. Position t + 1 is built one time earlier than its first
        // sweep. For N = 3 and I = 2 the list is build 0, (0,0), build 1, (1,0), build 2, (0,1),
        // (2,0), (1,1), (2,1).
        for (int t = -1; t <= N - 1 + 2 * (I - 1); t++)
        {
            for (int j = I - 1; j >= 0; j--)
                if (t - 2 * j >= 0 && t - 2 * j < N)
                    tasks.push_back({t - 2 * j, j});
            if (t + 1 < N)
                tasks.push_back({t + 1, -1});
        }
        // Runs wholly on one thread, with that thread's own neighbour key. It reads the prolonged
        // solution and the constraints but not the values being relaxed, so it needs no ordering
        // against the sweeps.
        auto build = [&](int p, ConstNeighborKey<1, 1>& key) {
            Block& k = blocks[static_cast<size_t>(p)];
            int B = blockOf(p), nb = blockBegin(B), ne = blockEnd(B);
            size_t rows = static_cast<size_t>(ne - nb);
            k.diagonal.assign(rows, 0.);
            k.rhs.assign(rows, 0.);
            _getSliceMatrixAndProlongationConstraints(F, k.matrix, k.diagonal.data(), evaluator, depth, nb, ne,
                                                      prolongedSolution, k.rhs.data(), ccStencil, pcStencils, iInfo,
                                                      &key);
            for (size_t i = 0; i < rows; i++)
                k.rhs[i] = constraints[nb + static_cast<int>(i)] - k.rhs[i];
            if (!Weights::Trivial)
                for (size_t i = 0; i < rows; i++)
                    if (k.matrix.rowSize(i))
                        k.diagonal[i] *= weights(nb + static_cast<int>(i));
            // Colour classes by offset parity, each in node order (as _setMultiColorIndices).
            k.colours.assign(8, {});
            for (int i = nb; i < ne; i++)
            {
                const RegularTreeNode* node = _sNodes[i];
                if (!IsValidFEM1Node(node))
                    continue;
                int d, o[3];
                localDepthAndOffset(node, d, o);
                int c = (std::abs(o[0]) % 2) + 2 * (std::abs(o[1]) % 2) + 4 * (std::abs(o[2]) % 2);
                k.colours[static_cast<size_t>(c)].push_back(i - nb);
            }
        };
        auto relax = [&](int p, int j) {
            Block& k = blocks[static_cast<size_t>(p)];
            SerialGSIteration(k.matrix, k.colours, k.diagonal.data(), k.rhs.data(), solution + blockBegin(blockOf(p)),
                              upPass);
            // Neighbouring blocks read only the solution array, never this block's matrix, so its
            // memory can go as soon as its last iteration is done.
            if (j == I - 1)
                k = Block();
        };
        // Small depths on the calling thread: a team costs more than the work.
        int threads = slices >= 16 && blockBegin(bBegin) < blockEnd(bEnd - 1) &&
                              blockEnd(bEnd - 1) - blockBegin(bBegin) >= 4096
                          ? ThreadCount()
                          : 1;
        // Threads claim tasks strictly in list order. A task waits only for earlier ones, which
        // are then finished or held by some thread, so the waits cannot form a cycle, even with a
        // single thread.
        std::atomic<size_t> next{0};
        detail::FirstException first;
        detail::RunTeam(threads, [&](int) {
            ConstNeighborKey<1, 1> key;
            for (;;)
            {
                // Relaxed order is enough to hand out distinct indices; the visibility of matrices
                // and solution values rests on the release stores and acquire loads of built and
                // sweeps.
                size_t at = next.fetch_add(1, std::memory_order_relaxed);
                if (at >= tasks.size() || first.failed())
                    return;
                const Task task = tasks[at];
                try
                {
                    if (task.j < 0)
                    {
                        build(task.p, key);
                        built[task.p].store(1, std::memory_order_release);
                        continue;
                    }
                    int p = task.p, j = task.j;
                    bool ready = WaitFor(
                        [&] {
                            // For p = 2 and j = 1 this asks for sweeps[1] >= 2 and sweeps[3] >= 1.
                            // The neighbours cannot run ahead meanwhile, as their next iterations
                            // wait for this one, so the values read here do not change during the
                            // sweep.
                            return built[p].load(std::memory_order_acquire) &&
                                   sweeps[p].load(std::memory_order_acquire) >= j &&
                                   (p == 0 || sweeps[p - 1].load(std::memory_order_acquire) >= j + 1) &&
                                   (p == N - 1 || sweeps[p + 1].load(std::memory_order_acquire) >= j);
                        },
                        first);
                    if (!ready)
                        return;
                    relax(p, j);
                    sweeps[p].store(j + 1, std::memory_order_release);
                }
                catch (...)
                {
                    // Stored, not thrown, because the other threads must first see the failure and
                    // leave; rethrow then raises it on the calling thread after the team has
                    // ended.
                    first.capture();
                    return;
                }
            }
        });
        first.rethrow();
        // Building and relaxing interleave: the whole schedule counts as relaxation.
        stats.relaxSeconds += WallTime() - t0;
        MemoryUsage();
        return iterations;
    }

    std::vector<SparseMatrix> matrices(static_cast<size_t>(W));
    std::vector<std::vector<double>> diagonals(static_cast<size_t>(W)), rhs(static_cast<size_t>(W));
    std::vector<std::vector<std::vector<int>>> colours(static_cast<size_t>(C > 0 ? C : 1));

    // The step loop is reached when norms are wanted or there is nothing to relax. L is the
    // leading block, and the extra steps beyond N let the trailing blocks finish their iterations
    // and final residuals.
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
                // With norms on, relaxation trails L by one block, so neither L nor its neighbours
                // have been touched yet and this is the residual of the initial values.
                Norms(matrices[slot], rhs[slot].data(), solution + nb, bb, rr);
                b2 += bb;
                r2Start += rr;
            }
        }
        double t = WallTime();
        int G = L - n * dir;
        // With no iterations C is 0 and could not be a divisor, so the colour sets are skipped.
        if (isBlock(G) && I != 0)
        {
            auto& set = colours[static_cast<size_t>(mod(G, C))];
            // The slot still holds the lists of an earlier block, and _setMultiColorIndices
            // appends.
            for (auto& list : set)
                list.clear();
            _setMultiColorIndices(blockBegin(G), blockEnd(G), set);
        }
        // Ascending j matters: iteration j on B needs iteration j - 1 on the block ahead, done
        // just before in this loop, and iteration j on the block behind, done in the previous
        // step. With I = 3, norms on and an ascending pass, L = 5 relaxes blocks 4, 3 and 2 in
        // turn.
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
        // One block behind the one that has just had its last iteration, so E and both its
        // neighbours are final. In the example above this is block 1, whose matrix is the oldest
        // one still in the ring.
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

// The template bodies live in this source file, so callers elsewhere link against these
// instantiations. A further weight type needs its own lines here.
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
