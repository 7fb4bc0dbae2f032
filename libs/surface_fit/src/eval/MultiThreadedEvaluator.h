#pragma once

// Evaluation of the solution at arbitrary points, from many threads at once.
//
// The evaluator folds every coarser depth into the depth above each node (the
// coarse coefficients), so that a value at a point needs the functions of at most
// three depths: the node's, its parent's (coarse coefficients) and the next finer
// one. Each thread evaluates with its own neighbour key; the tree, the
// coefficients and the tables are shared read-only.

#include <vector>

#include "eval/Evaluator.h"

namespace surface_fit {

class FEMTree::_MultiThreadedEvaluator
{
public:
    // The tree and the coefficients must outlive the evaluator. threads <= 0 counts as 1.
    _MultiThreadedEvaluator(const FEMTree* tree, const DenseNodeData<double>& coefficients, int threads);
    _MultiThreadedEvaluator(const _MultiThreadedEvaluator&) = delete;
    _MultiThreadedEvaluator& operator=(const _MultiThreadedEvaluator&) = delete;

    // Value at p (in the unit cube) of the solution, evaluated in `node` (a leaf
    // containing p) on the key of the calling thread (ThreadNum() < threadCount).
    double value(const Point3D& p, const RegularTreeNode* node);

    const FEMTree* tree;
    int threadCount;
    std::vector<ConstPointSupportKey<1>> pointKeys;
    _Evaluator<0> evaluator;
    const DenseNodeData<double>& coefficients;
    DenseNodeData<double> prolongedCoefficients;
};

} // namespace surface_fit
