/*
 * Holds the options that steer the depth-by-depth solver and the functors giving each node's
 * relaxation factor. The defaults describe one cascadic V-cycle with one sweep per depth and a
 * factor of 1. The driver copies sorDownWeight or sorUpWeight into SORWeights::combine before each
 * pass, so one set of node weights serves both directions.
 */
#pragma once

// Settings of FEMTree::solveSystem and the SOR weights of the Gauss-Seidel relaxation.

#include <functional>
#include <stdexcept>

#include "tree/FEMTree.h"

namespace surface_fit {

struct FEMTree::SolverInfo
{
    // Sweeps per depth: a constant or a function of (cycle, restriction pass, depth).
    struct _IterFunction
    {
        int constantCount = 1;
        std::function<int(int)> perDepth;
        std::function<int(bool, int)> perPassAndDepth;
        std::function<int(int, bool, int)> perCyclePassAndDepth;
        // Selects which member operator() uses: 0 the constant, 1 to 3 the callables in
        // declaration order. Code that stores a callable must set `form` to match, since calling
        // an empty std::function throws.
        int form = 0;

        _IterFunction(int n = 1) : constantCount(n) {}
        _IterFunction& operator=(int n)
        {
            constantCount = n;
            perDepth = nullptr;
            perPassAndDepth = nullptr;
            perCyclePassAndDepth = nullptr;
            form = 0;
            return *this;
        }
        int operator()(int cycle, bool restriction, int depth) const
        {
            switch (form)
            {
            case 0:
                return constantCount;
            case 1:
                return perDepth(depth);
            case 2:
                return perPassAndDepth(restriction, depth);
            case 3:
                return perCyclePassAndDepth(cycle, restriction, depth);
            default:
                return 0;
            }
        }
    };

    bool useWCycles = false;
    // Deepest level solved with conjugate gradients; the base depth has its own multigrid solver.
    int cgMaxDepth = 0;
    bool cascadicMode = true;
    unsigned gsSliceBlock = 1;
    bool weightBySupport = false;
    bool weightByProlongation = false;
    std::function<double(double, double)> sorDownWeight = [](double, double) { return 1.0; };
    std::function<double(double, double)> sorUpWeight = [](double, double) { return 1.0; };
    _IterFunction iters{1};
    int cycleCount = 1;
    double cgAccuracy = 0;
    int baseDepth = 0;
    int baseVCycles = 1;
    bool verbose = false;
    bool showResidual = false;
    int globalResidualMode = 0;
};

// Successive over-relaxation weights: combine(support, prolongation) per node.
struct SORWeights
{
    DenseNodeData<double> support, prolongation;
    std::function<double(double, double)> combine;
    double operator()(int i) const
    {
        // An array that was not filled counts as weight 1, so `combine` can be called whichever
        // weightings are switched on.
        double a = support.size() ? support[i] : 1.0;
        double b = prolongation.size() ? prolongation[i] : 1.0;
        return combine ? combine(a, b) : 1.0;
    }
    static constexpr bool Trivial = false;
};

struct TrivialSORWeights
{
    double operator()(int) const { return 1.0; }
    static constexpr bool Trivial = true;
};

} // namespace surface_fit
