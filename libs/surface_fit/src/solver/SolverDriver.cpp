// The depth-by-depth solve of the screened Poisson system.

#include <climits>
#include <cmath>
#include <cstdio>

#include "core/Platform.h"
#include "fem/PointInterpolation.h"
#include "solver/SolverInfo.h"

namespace surface_fit {

// Returns the depth of the shallowest leaf below `node`, as the minimum over its eight children's
// results. A node whose offset lies outside the grid gives INT_MAX, which drops out of that
// minimum together with its whole subtree. The upper bound is inclusive: at depth 2 the offsets 0
// to 4 count and 5 does not.
int FEMTree::_getFullDepth(const RegularTreeNode* node) const
{
    int d, o[3];
    localDepthAndOffset(node, d, o);
    // A node with negative local depth skips the offset test, but its children are still searched.
    if (d >= 0)
        for (int a = 0; a < 3; a++)
            if (o[a] < 0 || o[a] > (1 << d))
                return INT_MAX;
    const RegularTreeNode* kids = node->children();
    if (!kids)
        return d;
    int m = INT_MAX;
    for (int c = 0; c < 8; c++)
        m = std::min(m, _getFullDepth(kids + c));
    return m;
}

// Starts the recursion at the children of the root brood. Without them the result is -1, so even a
// base depth of 0 is refused in solveSystem.
int FEMTree::getFullDepth() const
{
    const RegularTreeNode* kids = _rootBrood[0].children();
    if (!kids)
        return -1;
    int m = INT_MAX;
    for (int c = 0; c < 8; c++)
        m = std::min(m, _getFullDepth(kids + c));
    return m;
}

// Gives each valid node the fraction of its integral over the eight surrounding cells that falls
// on cells existing in the tree and lying inside the grid. A node with its whole neighbourhood
// refined gets 1, one at the edge of a refined region less. Nodes that are not valid are skipped
// by the loop.
DenseNodeData<double> FEMTree::supportWeights() const
{
    _setFEM1ValidityFlags();
    DenseNodeData<double> weights(static_cast<size_t>(_sNodes.size()));
    FEMIntegrator::SupportWeightConstraint F({1.0});
    // One neighbour key per thread, because getNeighbors is called concurrently and each call uses
    // the key's own window.
    std::vector<ConstNeighborKey<1, 1>> keys(static_cast<size_t>(ThreadCount()));
    for (int d = 0; d <= _maxDepth; d++)
    {
        F.depth = d;
        F.init();
        for (auto& k : keys)
            k.set(d + _depthOffset);
        // The eight cell integrals are computed once around the central node and reused for
        // interior nodes. At depth 0, res is 1 and no offset satisfies 0 < o < 1, so these values
        // go unused there.
        int res = 1 << d, c = res >> 1;
        double s[8];
        for (int k = 0; k < 8; k++)
        {
            // Bit 2 of k steps along the first axis and bit 0 along the third, so k = 4 is the
            // cell (c, c-1, c-1). The loop over nodes below decodes k the same way, which is what
            // lets s[k] be reused.
            int o[3] = {c, c, c}, cell[3] = {c - 1 + ((k >> 2) & 1), c - 1 + ((k >> 1) & 1), c - 1 + (k & 1)};
            s[k] = F.ccIntegrate(o, cell)[0];
        }
        int begin, end;
        checkedRange(d, begin, end);
        ParallelFor(begin, end, [&](long long idx) {
            const RegularTreeNode* n = _sNodes[static_cast<int>(idx)];
            if (!IsValidFEM1Node(n))
                return;
            auto& window = keys[static_cast<size_t>(ThreadNum())].getNeighbors(n);
            int nd, o[3];
            localDepthAndOffset(n, nd, o);
            bool interior = o[0] > 0 && o[0] < res && o[1] > 0 && o[1] < res && o[2] > 0 && o[2] < res;
            double total = 0, present = 0;
            for (int k = 0; k < 8; k++)
            {
                int bx = (k >> 2) & 1, by = (k >> 1) & 1, bz = k & 1;
                int cell[3] = {o[0] - 1 + bx, o[1] - 1 + by, o[2] - 1 + bz};
                double v = interior ? s[k] : F.ccIntegrate(o, cell)[0];
                // The total takes in missing cells too; only `present` depends on the tree, so the
                // ratio drops where cells are absent.
                total += v;
                const RegularTreeNode* m = window.neighbors[bx][by][bz];
                if (!m)
                    continue;
                int md, mo[3];
                localDepthAndOffset(m, md, mo);
                if (md >= 0 && mo[0] >= 0 && mo[0] < res && mo[1] >= 0 && mo[1] < res && mo[2] >= 0 && mo[2] < res)
                    present += v;
            }
            weights[static_cast<int>(idx)] = total != 0 ? present / total : 0;
        });
    }
    return weights;
}

// Gives each valid node the share of its upsampling weight that reaches valid child nodes, over
// the 3x3x3 finer offsets around it. This loop stops before _maxDepth, whose nodes have no finer
// level. With `adjust`, each depth from 1 up is then overwritten by an average of the weights one
// depth coarser.
DenseNodeData<double> FEMTree::prolongationWeights(bool adjust) const
{
    _setFEM1ValidityFlags();
    DenseNodeData<double> weights(static_cast<size_t>(_sNodes.size()));
    FEMIntegrator::RestrictionProlongation<4> F;
    std::vector<ConstNeighborKey<1, 1>> keys(static_cast<size_t>(ThreadCount()));
    for (int d = 0; d < _maxDepth; d++)
    {
        // The integrator is set to the finer depth, since the coefficients link depth d to d + 1.
        F.depth = d + 1;
        F.init();
        BaseFEMIntegrator::RestrictionProlongation::UpSampleStencil stencil;
        F.setStencil(stencil);
        for (auto& k : keys)
            k.set(d + _depthOffset);
        int begin, end, childRes = 2 << d, res = 1 << d;
        checkedRange(d, begin, end);
        ParallelFor(begin, end, [&](long long idx) {
            const RegularTreeNode* n = _sNodes[static_cast<int>(idx)];
            if (!IsValidFEM1Node(n))
                return;
            auto& window = keys[static_cast<size_t>(ThreadNum())].getNeighbors(n);
            int nd, o[3];
            localDepthAndOffset(n, nd, o);
            bool interior = IsInteriorOffset(d, o, 2, 2);
            double total = 0, present = 0;
            for (int i = 0; i < 3; i++)
                for (int j = 0; j < 3; j++)
                    for (int k = 0; k < 3; k++)
                    {
                        // A node at offset o spreads to the finer offsets 2o-1, 2o and 2o+1 on
                        // each axis; o = 3 reaches 5, 6 and 7. Offsets on the boundary, 0 or
                        // childRes, are left out of both sums.
                        int c[3] = {2 * o[0] - 1 + i, 2 * o[1] - 1 + j, 2 * o[2] - 1 + k};
                        bool counted = true;
                        for (int a = 0; a < 3; a++)
                            counted = counted && c[a] > 0 && c[a] < childRes;
                        if (!counted)
                            continue;
                        double w = interior ? stencil(i, j, k) : F.upSampleCoefficient(o, c);
                        total += w;
                        // Finds the node for offset c through its parent. For o = 3 and i = 0, the
                        // window slot is 0 (parent 2) and the child bit is 1, giving 2*2+1 = 5; i
                        // = 1 gives slot 1 and bit 0, which is 6.
                        const RegularTreeNode* p = window.neighbors[(i + 1) >> 1][(j + 1) >> 1][(k + 1) >> 1];
                        if (p && p->children())
                        {
                            const RegularTreeNode* h =
                                p->children() + (((i + 1) & 1) | (((j + 1) & 1) << 1) | (((k + 1) & 1) << 2));
                            if (IsValidFEM1Node(h))
                                present += w;
                        }
                    }
            (void)res;
            weights[static_cast<int>(idx)] = total != 0 ? present / total : 0;
        });
    }
    if (adjust)
    {
        std::vector<ConstNeighborKey<0, 1>> pkeys(static_cast<size_t>(ThreadCount()));
        // Runs from fine to coarse so that the weights read at depth d are still the unadjusted
        // ones; going the other way would compound the averaging from depth to depth.
        for (int d = _maxDepth - 1; d >= 0; d--)
        {
            F.depth = d + 1;
            F.init();
            BaseFEMIntegrator::RestrictionProlongation::DownSampleStencils stencils;
            F.setStencils(stencils);
            for (auto& k : pkeys)
                k.set(d + _depthOffset);
            int begin, end;
            checkedRange(d + 1, begin, end);
            ParallelFor(begin, end, [&](long long idx) {
                const RegularTreeNode* n = _sNodes[static_cast<int>(idx)];
                if (!IsValidFEM1Node(n))
                    return;
                const RegularTreeNode* parent = n->parent;
                auto& window = pkeys[static_cast<size_t>(ThreadNum())].getNeighbors(parent);
                int ch = n->childIndex();
                int pd, po[3], nd, no[3];
                localDepthAndOffset(parent, pd, po);
                localDepthAndOffset(n, nd, no);
                bool interior = IsInteriorOffset(pd, po, 2, 2);
                const auto& s = stencils(ch & 1, (ch >> 1) & 1, (ch >> 2) & 1);
                double num = 0, den = 0;
                // On an axis where the child bit is 0 only the parent contributes, and where it is
                // 1 the next node does as well. Child offset 4 draws on coarse offset 2, child
                // offset 5 on 2 and 3.
                for (int i = 0; i < ((ch & 1) ? 2 : 1); i++)
                    for (int j = 0; j < (((ch >> 1) & 1) ? 2 : 1); j++)
                        for (int k = 0; k < (((ch >> 2) & 1) ? 2 : 1); k++)
                        {
                            const RegularTreeNode* q = window.neighbors[i][j][k];
                            if (!IsValidFEM1Node(q))
                                continue;
                            int qd, qo[3];
                            localDepthAndOffset(q, qd, qo);
                            double c = interior ? s(i, j, k) : F.upSampleCoefficient(qo, no);
                            num += c * weights[q->nodeData.nodeIndex];
                            den += c;
                        }
                // Dividing by the coefficients actually used keeps this an average when some
                // coarse nodes are skipped; with none left the weight is 0.
                weights[static_cast<int>(idx)] = den != 0 ? num / den : 0;
            });
        }
    }
    return weights;
}

DenseNodeData<double> FEMTree::solveSystem(BaseFEMIntegrator::System& F, const DenseNodeData<double>& constraints,
                                           int maxSolveDepth, const SolverInfo& info, InterpolationInfo* iData) const
{
    DenseNodeData<double> solution;
    DotFunction dot = [](const double* a, const double* b, size_t n) {
        double s = 0;
        for (size_t i = 0; i < n; i++)
            s += a[i] * b[i];
        return s;
    };
    solveSystem(F, constraints, solution, dot, maxSolveDepth, info, iData);
    return solution;
}

// Solves depth by depth, passing information through two arrays. restrictedConstraints carries
// what finer solutions already account for down to coarser right-hand sides, and prolongedSolution
// carries the summed coarser solutions up to finer depths. A `solution` that already has one value
// per node is the starting guess; one of another size is resized and handled as a fresh start.
void FEMTree::solveSystem(BaseFEMIntegrator::System& F, const DenseNodeData<double>& constraints,
                          DenseNodeData<double>& solution, const DotFunction&, int maxSolveDepth,
                          const SolverInfo& info, InterpolationInfo* iData) const
{
    const int baseDepth = info.baseDepth;
    int fullDepth = getFullDepth();
    // The full depth is that of the shallowest leaf inside the grid, so this makes sure no branch
    // ends above the base depth.
    if (baseDepth > fullDepth)
        FatalError("Base depth cannot excceed full depth: %d <= %d\n", baseDepth, fullDepth);
    _setFEM1ValidityFlags();
    PointEvaluator<4, 0> evaluator(maxSolveDepth < 0 ? 0 : maxSolveDepth);
    if (maxSolveDepth > _maxDepth)
        maxSolveDepth = _maxDepth;
    const int maxDepth = _maxDepth;

    bool cleared = false;
    if (solution.size() != static_cast<size_t>(_sNodes.size()))
    {
        solution.resize(static_cast<size_t>(_sNodes.size()));
        cleared = true;
    }
    if (constraints.size() < static_cast<size_t>(_sNodes.size()))
        FatalError("solveSystem: %zu constraints for %d nodes\n", constraints.size(), _sNodes.size());

    // The work arrays stop before the finest depth: its right-hand side is read straight from
    // `constraints`, and no finer depth needs its prolonged solution. Indexing them with a node of
    // depth maxDepth would run past their end.
    size_t workSize = maxDepth > 0 ? static_cast<size_t>(nodesEnd(maxDepth - 1)) : 0;
    std::vector<double> workConstraints(workSize, 0.), prolongedSolution(workSize, 0.);
    std::unique_ptr<std::vector<double>> restrictedConstraints;
    // Left out only for a single cascadic cycle from a fresh start, where the restriction pass
    // returns at once. The lambdas below test the pointer for that reason.
    if (!cleared || info.cycleCount != 1 || !info.cascadicMode)
        restrictedConstraints.reset(new std::vector<double>(workSize, 0.));
    std::vector<double> rhsNorm2ByDepth;
    if (info.globalResidualMode != 0)
    {
        rhsNorm2ByDepth.assign(static_cast<size_t>(maxDepth) + 1, 0.);
        for (int d = baseDepth; d <= maxSolveDepth; d++)
        {
            int b, e;
            checkedRange(d, b, e);
            rhsNorm2ByDepth[static_cast<size_t>(d)] =
                ParallelSum(b, e, [&](long long i) { return constraints[static_cast<int>(i)] * constraints[static_cast<int>(i)]; });
        }
    }
    double* x = solution.data();

    auto setDepth = [&](int d) {
        F.depth = d;
        F.init();
    };
    auto rangeOf = [&](int d, int& b, int& e) { checkedRange(d, b, e); };
    // Builds the right-hand side of depth d: a new copy of the constraints, less the part covered
    // by finer depths. The copy has to come first on each visit, or the subtraction would pile up
    // over passes.
    auto prepareDepthConstraints = [&](int d) {
        int b, e;
        rangeOf(d, b, e);
        if (d < maxDepth)
            for (int i = b; i < e; i++)
                workConstraints[static_cast<size_t>(i)] = constraints[i];
        if (d > baseDepth)
            _setPointValuesFromProlongedSolution(d, evaluator, prolongedSolution.data(), iData);
        if (d < maxDepth && restrictedConstraints)
            ParallelFor(b, e, [&](long long i) {
                workConstraints[static_cast<size_t>(i)] -= (*restrictedConstraints)[static_cast<size_t>(i)];
            });
    };
    // Moves the effect of the solution at depth d, and of the depths below it, into the
    // constraints of d - 1. Depths must be taken from fine to coarse, as _downSample passes on
    // what the previous step left at depth d. The target range is cleared first so that an earlier
    // pass is not counted twice.
    auto restrictToCoarser = [&](int d) {
        if (d <= baseDepth || !restrictedConstraints)
            return;
        int b, e;
        rangeOf(d - 1, b, e);
        for (int i = b; i < e; i++)
            (*restrictedConstraints)[static_cast<size_t>(i)] = 0;
        setDepth(d);
        _updateRestrictedIntegralConstraints(F, d, x, restrictedConstraints->data());
        _updateRestrictedInterpolationConstraints(evaluator, d, x, restrictedConstraints->data(), iData);
        if (d < maxDepth)
            _downSample(F.restrictionProlongation(), d, restrictedConstraints->data());
    };
    // Leaves in prolongedSolution, at depth d, the solutions from baseDepth to d added together:
    // the coarser sum is upsampled, then x is added. Depth d - 1 must therefore be up to date
    // before d is handled.
    auto accumulateProlongedSolution = [&](int d) {
        if (d >= maxDepth)
            return;
        int b, e;
        rangeOf(d, b, e);
        for (int i = b; i < e; i++)
            prolongedSolution[static_cast<size_t>(i)] = 0;
        setDepth(d);
        if (d > baseDepth)
            _upSample(F.restrictionProlongation(), d, prolongedSolution.data());
        ParallelFor(b, e, [&](long long i) { prolongedSolution[static_cast<size_t>(i)] += x[i]; });
    };

    // With a starting guess, the first downward pass already reads coarser solutions at its top
    // depth, so the sums are built here beforehand.
    if (!cleared)
        for (int d = baseDepth; d < maxSolveDepth; d++)
            accumulateProlongedSolution(d);

    SORWeights sor;
    if (info.weightBySupport)
        sor.support = supportWeights();
    if (info.weightByProlongation)
        sor.prolongation = prolongationWeights(false);

    std::vector<_SolverStats> stats(static_cast<size_t>(maxDepth) + 1);
    auto reportDepth = [&](int cycle, int d, const _SolverStats& s, bool shown, int iterations) {
        if (info.verbose)
        {
            const char* head = info.cycleCount > 9 ? (maxSolveDepth > 9 ? "Cycle[%2d] Depth[%2d/%d]:\t" : "Cycle[%2d] Depth[%d/%d]:\t")
                                                   : (maxSolveDepth > 9 ? "Cycle[%d] Depth[%2d/%d]:\t" : "Cycle[%d] Depth[%d/%d]:\t");
            std::printf(head, cycle, d, maxSolveDepth);
            std::printf("Updated constraints / Got system / Solved in: %6.3f / %6.3f / %6.3f\t(%.3f MB)\tNodes: %d\n",
                        s.constraintSeconds, s.buildSeconds, s.relaxSeconds, _LocalMemoryUsage,
                        static_cast<int>(validFEMNodes(d)));
        }
        if (info.showResidual && shown)
        {
            for (int k = 0; k < d - baseDepth; k++)
                std::printf("  ");
            std::printf("%s: %.4e -> %.4e -> %.4e (%.1e) [%d]\n", d > info.cgMaxDepth ? "GS" : "CG",
                        std::sqrt(s.rhsNorm2), std::sqrt(s.startResidual2), std::sqrt(s.endResidual2),
                        std::sqrt(s.endResidual2 / s.startResidual2), iterations);
        }
        std::fflush(stdout);
    };
    // Picks the solver. The base depth goes to the regular multigrid whatever cgMaxDepth says;
    // above it, depths up to cgMaxDepth use conjugate gradients and deeper ones Gauss-Seidel. With
    // baseDepth 2 and cgMaxDepth 4, depth 2 is multigrid, 3 and 4 are CG, and 5 onwards is
    // Gauss-Seidel.
    auto relax = [&](int cycle, int d, bool upPass, int sweeps, _SolverStats& s) -> int {
        const double* b = d == maxDepth ? constraints.data() : workConstraints.data();
        const double* prolonged = prolongedSolution.empty() ? nullptr : prolongedSolution.data();
        (void)cycle;
        if (d == baseDepth)
        {
            int begin, end;
            rangeOf(d, begin, end);
            _solveRegularMG(F, evaluator, d, x, b, info.baseVCycles, sweeps, s, info.showResidual, info.cgAccuracy,
                            iData);
            return sweeps;
        }
        if (d > info.cgMaxDepth)
            return _solveSystemGS(true, F, evaluator, d, x, prolonged, b, sweeps, upPass, info.gsSliceBlock, sor, s,
                                  info.showResidual, iData);
        return _solveSystemCG(F, evaluator, d, x, prolonged, b, sweeps, upPass, s, info.showResidual,
                              info.cgAccuracy, iData);
    };
    // One depth of a pass: its constraints, the sweeps, then `passOn` (restriction
    // on the way down, the prolonged solution on the way up); the constraint time
    // is taken apart from the sweeps.
    auto solveDepth = [&](int cycle, int d, bool upPass, bool shown, auto&& passOn) {
        _SolverStats& s = stats[static_cast<size_t>(d)];
        s.constraintSeconds = 0;
        // The callback expects true on the restriction pass, hence the negated upPass.
        int sweeps = info.iters(cycle, !upPass, d);
        double t = WallTime();
        setDepth(d);
        prepareDepthConstraints(d);
        s.constraintSeconds += WallTime() - t;
        int its = relax(cycle, d, upPass, sweeps, s);
        t = WallTime();
        passOn(d);
        s.constraintSeconds += WallTime() - t;
        reportDepth(cycle, d, s, shown, its);
    };
    auto solveRestrictionPass = [&](int cycle, int top) {
        sor.combine = info.sorDownWeight;
        // In cascadic mode the way down does no sweeps and only refreshes the restricted
        // constraints. In the first cycle of a fresh start there is no solution to restrict yet,
        // so the pass ends at once.
        if (info.cascadicMode)
        {
            if (cycle == 0 && cleared)
                return;
            for (int d = top; d >= baseDepth; d--)
            {
                setDepth(d);
                restrictToCoarser(d);
            }
            return;
        }
        // The base depth is solved here too, but its residual line is held back; the upward pass
        // solves that depth again and shows it.
        for (int d = top; d >= baseDepth; d--)
            solveDepth(cycle, d, false, d != baseDepth, restrictToCoarser);
    };
    auto solveProlongationPass = [&](int cycle, int top) {
        sor.combine = info.sorUpWeight;
        for (int d = baseDepth; d <= top; d++)
            solveDepth(cycle, d, true, true, accumulateProlongedSolution);
    };
    // Prints one relative residual per depth: the square root of the squared residual over the
    // squared norm of the original constraints at that depth. The Gauss-Seidel call runs zero
    // sweeps, so it measures the solution without relaxing it.
    auto globalResidual = [&](int cycle) {
        std::vector<double> residual(static_cast<size_t>(maxDepth) + 1, 0.);
        for (int d = maxSolveDepth; d >= baseDepth; d--)
        {
            setDepth(d);
            prepareDepthConstraints(d);
            _SolverStats s;
            const double* b = d == maxDepth ? constraints.data() : workConstraints.data();
            _solveSlicedSystemGS(F, evaluator, d, x, prolongedSolution.empty() ? nullptr : prolongedSolution.data(), b,
                                 0, false, info.gsSliceBlock, TrivialSORWeights(), s, true, iData);
            restrictToCoarser(d);
            residual[static_cast<size_t>(d)] = std::sqrt(s.endResidual2 / rhsNorm2ByDepth[static_cast<size_t>(d)]);
        }
        std::printf("%3d", cycle + 1);
        for (int d = baseDepth; d <= maxSolveDepth; d++)
            std::printf("\t%.4e", residual[static_cast<size_t>(d)]);
        std::printf("\n");
    };

    for (int c = 0; c < info.cycleCount; c++)
    {
        if (!info.useWCycles)
        {
            solveRestrictionPass(c, maxSolveDepth);
            solveProlongationPass(c, maxSolveDepth);
        }
        else
        {
            // With baseDepth 0 and maxSolveDepth 2, the passes are down from 2, up to 1, down from
            // 1, up to 0, then down from 0, up to 1, down from 1, up to 2.
            for (int d = maxSolveDepth; d >= baseDepth + 1; d--)
            {
                solveRestrictionPass(c, d);
                solveProlongationPass(c, d - 1);
            }
            for (int d = baseDepth; d < maxSolveDepth; d++)
            {
                solveRestrictionPass(c, d);
                solveProlongationPass(c, d + 1);
            }
        }
        // Mode 2 reports after every cycle, mode 1 only after the last.
        if (info.globalResidualMode == 2 || (info.globalResidualMode == 1 && c == info.cycleCount - 1))
            globalResidual(c);
    }
    MemoryUsage();
}

} // namespace surface_fit
