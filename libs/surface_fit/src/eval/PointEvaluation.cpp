// Coarse coefficients, point evaluation and the iso-value of the solution.

#include <cstdio>

#include "core/Error.h"
#include "eval/MultiThreadedEvaluator.h"
#include "pipeline/ExtractionSeam.h"

namespace surface_fit {

// Copies the coefficients of the nodes above the finest depth, then adds depth by depth what the
// coarser depths contribute. The result is empty when _maxDepth is below 1 or the finest depth has
// no sorted nodes; otherwise it is indexed by nodeIndex, like the input.
DenseNodeData<double> FEMTree::coarseCoefficients(const DenseNodeData<double>& coefficients) const
{
    _setFEM1ValidityFlags();
    DenseNodeData<double> coarse;
    if (_maxDepth < 1 || _maxDepth + _depthOffset >= _sNodes.levels())
        return coarse;
    // Every node above local depth maxDepth (global depths below maxDepth + offset).
    int end = _sNodes.begin(_maxDepth + _depthOffset);
    coarse.resize(static_cast<size_t>(end));
    int begin = nodesBegin(0);
    long long available = static_cast<long long>(coefficients.size());
    double* out = coarse.data();
    ParallelFor(begin, end, [&](long long i) {
        if (i < available)
            out[i] = coefficients[static_cast<int>(i)];
    });
    FEMIntegrator::RestrictionProlongation<4> rp;
    // Ascending order matters: depth 1 must already hold depth 0 before depth 2 reads it. With
    // _maxDepth 3 the loop handles depths 1 and 2 and leaves out 3, which the array does not
    // cover.
    for (int d = 1; d < _maxDepth; d++)
        _upSample(rp, d, out);
    return coarse;
}

Point<double, 1> FEMTree::_getValues(ConstPointSupportKey<1>& key, const RegularTreeNode* node, Point3D p,
                                     const double* coefficients, const double* coarse,
                                     const _Evaluator<0>& evaluator, int maxDepth) const
{
    Point<double, 1> value;
    if (!node)
        return value;
    if (const RegularTreeNode* kids = node->children())
        if (IsActiveNode(kids) && localDepth(kids) <= maxDepth)
            Warn("getValue assumes leaf node\n");
    for (int a = 0; a < 3; a++)
    {
        // A coordinate of exactly 1 would select cell res, one past the last: at depth 3, int(1 *
        // 8) is 8, while int(0.999999 * 8) is 7. Only the exact values 0 and 1 are moved.
        if (p[a] == 0)
            p[a] = 0.000001;
        else if (p[a] == 1)
            p[a] = 0.999999;
    }
    // The walk up stops at the root: above it there is no function.
    while (node && !IsActiveNode(node))
        node = node->parent;
    if (!node)
        return value;
    int d = localDepth(node);
    if (d < 0)
        return value;

    const double point[3] = {p[0], p[1], p[2]};
    PointEvaluatorState<0> state;
    auto sum = [&](const ConstNeighbors<2>& window, int depth, const double* values) {
        int res = 1 << depth;
        for (int a = 0; a < 3; a++)
            state.first[a] = static_cast<int>(point[a] * res);
        evaluator.pointEvaluator->setEvaluationState(point, depth, state);
        double s = 0;
        for (int i = 0; i < ConstNeighbors<2>::Size; i++)
        {
            const RegularTreeNode* n = window.flat(i);
            if (!IsValidFEM1Node(n))
                continue;
            int nd, off[3];
            localDepthAndOffset(n, nd, off);
            s += state.value(off) * values[n->nodeData.nodeIndex];
        }
        return s;
    };

    const ConstNeighbors<2>& window = key.window(node->depth);
    value[0] += sum(window, d, coefficients);
    // This one sum stands for every depth above d, because coarse already holds them folded
    // together.
    if (d > 0)
        value[0] += sum(key.window(node->depth - 1), d - 1, coarse);
    // Even when the node is a leaf, its neighbours may be refined, and functions of their children
    // can reach into it.
    if (d < maxDepth && window.flat(0))
    {
        int off[3];
        int nd;
        localDepthAndOffset(node, nd, off);
        int c = 0;
        // Picks the child octant holding p by comparing with the cell centre: for d = 1 and offset
        // 1 the centre is 0.75, so p[a] = 0.8 sets bit a.
        for (int a = 0; a < 3; a++)
            if ((off[a] + 0.5) / (1 << d) < p[a])
                c |= 1 << a;
        ConstNeighbors<2> children;
        NoInitializer none;
        if (detail::FillFromParent<false, 0, 1, 0>(window, children, c, nullptr, none) > 0)
            value[0] += sum(children, d + 1, coefficients);
    }
    return value;
}

FEMTree::_MultiThreadedEvaluator::_MultiThreadedEvaluator(const FEMTree* t, const DenseNodeData<double>& c,
                                                          int threads)
    : tree(t), threadCount(threads < 1 ? 1 : threads), coefficients(c)
{
    tree->_setFEM1ValidityFlags();
    pointKeys.resize(static_cast<size_t>(threadCount));
    prolongedCoefficients = tree->coarseCoefficients(coefficients);
    evaluator.set(tree->maxDepth());
    for (auto& k : pointKeys)
        k.set(tree->maxDepth() + tree->depthOffset());
}

double FEMTree::_MultiThreadedEvaluator::value(const Point3D& p, const RegularTreeNode* node)
{
    int t = ThreadNum();
    if (t < 0 || t >= threadCount)
        FatalError("FEMTree::_MultiThreadedEvaluator: thread %d beyond %d keys\n", t, threadCount);
    if (!node)
        return 0;
    ConstPointSupportKey<1>& key = pointKeys[static_cast<size_t>(t)];
    // Fills the windows that _getValues reads from the key, so it has to precede that call.
    key.getNeighbors(node);
    return tree->_getValues(key, node, p, coefficients.data(), prolongedCoefficients.data(), evaluator,
                            tree->maxDepth())[0];
}

// Returns the weighted sum of the solution values and the sum of the weights, not their quotient;
// both are zero when no sample counts.
IsoValueSums EvaluateIsoValueSums(const FEMTree& tree, const DenseNodeData<double>& solution,
                                  const std::vector<NodeAndPointSample>& samples)
{
    FEMTree::_MultiThreadedEvaluator evaluator(&tree, solution, ThreadCount());
    double sums[2];
    ParallelSums<2>(0, static_cast<long long>(samples.size()), sums, [&](long long i, double (&s)[2]) {
        const NodeAndPointSample& sample = samples[static_cast<size_t>(i)];
        double w = sample.sample.weight;
        // Written as a negation so that a NaN weight is skipped too.
        if (!(w > 0))
            return;
        // data carries the position multiplied by the weight: a component of 0.5 with w = 2 is the
        // coordinate 0.25.
        Point3D p = sample.sample.data * (1. / w);
        const RegularTreeNode* node = sample.node ? sample.node : tree.leaf(p);
        if (!node)
            return;
        s[1] += w;
        s[0] += w * evaluator.value(p, node);
    });
    IsoValueSums result;
    result.valueSum = sums[0];
    result.weightSum = sums[1];
    return result;
}

} // namespace surface_fit
