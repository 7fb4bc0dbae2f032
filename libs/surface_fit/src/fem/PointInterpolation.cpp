/*
 * Adds point constraints to the finite element system: samples become weighted interpolation
 * points, and these contribute to right-hand sides, matrix rows and transfers between depths. The
 * approximate variant keeps one averaged point per node, the exact one keeps each sample and gives
 * each node a span of them. The other methods take a node's points through range(), evaluate the
 * nearby degree-1 functions there and weight the values by what was stored. The dual field is
 * shared state: it first holds the constraint values and is later overwritten with values of the
 * prolonged solution, so the order of calls matters.
 */
#include "fem/PointInterpolation.h"

#include <cmath>

namespace surface_fit {

namespace {
// Nodes without an index own no entry in the per-node arrays; a null node is rejected too.
inline bool ValidIndex(const RegularTreeNode* n) { return n && n->nodeData.nodeIndex >= 0; }

// Sets the evaluation state of a point in the cell of `node`.
void CellState(const FEMTree& tree, const RegularTreeNode* node, const Point3D& p,
               const PointEvaluator<4, 0>& evaluator, PointEvaluatorState<0>& state)
{
    // The state belongs to the cell's depth, and the cell offset goes into state.first before the
    // evaluator fills in the rest.
    int d;
    tree.localDepthAndOffset(node, d, state.first);
    evaluator.setEvaluationState(p.coords, d, state);
}

// Passes on only the offset of fn, so fn must have the same depth as the cell for which the state
// was set.
inline double FunctionValue(const FEMTree& tree, const RegularTreeNode* fn, const PointEvaluatorState<0>& state)
{
    int d, o[3];
    tree.localDepthAndOffset(fn, d, o);
    return state.value(o);
}

// Each interpolation point in the 2x2x2 cells at the window's low corner, with
// the evaluation state in its cell: visit(i, j, k, p, point, state).
template <class Info, class Visit>
void ForEachCellPoint(const FEMTree& tree, const ConstNeighbors<3>& neighbors, const PointEvaluator<4, 0>& evaluator,
                      const Info& iInfo, Visit&& visit)
{
    // A degree-1 function sits on the low corner of its cell and reaches one cell either way. For
    // the centre node (1, 1, 1) the cells 0 and 1 per axis therefore cover its whole support, and
    // index 2 is not needed.
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++)
            for (int k = 0; k < 2; k++)
            {
                const RegularTreeNode* cell = neighbors.neighbors[i][j][k];
                if (!FEMTree::IsValidSpaceNode(cell))
                    continue;
                size_t pb, pe;
                iInfo.range(cell, pb, pe);
                for (size_t p = pb; p < pe; p++)
                {
                    const auto& r = iInfo[p];
                    PointEvaluatorState<0> state;
                    CellState(tree, cell, r.position, evaluator, state);
                    visit(i, j, k, p, r, state);
                }
            }
}
} // namespace

// Builds one averaged point per active node in three stages: sum the samples at their nodes, add
// the sums of children to their parents, then normalise and scale. Sums are added up before any
// division, because averages of unequal weights cannot simply be added. The caller owns the
// returned object.
FEMTree::ApproximatePointInterpolationInfo* FEMTree::InitializeApproximatePointInterpolationInfo(
    const FEMTree& tree, const std::vector<NodeAndPointSample>& samples, const ConstraintDual& constraintDual,
    const SystemDual& systemDual, bool constrainsDCTerm, int depthExponent)
{
    std::unique_ptr<ApproximatePointInterpolationInfo> info(new ApproximatePointInterpolationInfo());
    info->_constrainsDCTerm = constrainsDCTerm;
    info->constraintDual = constraintDual;
    info->systemDual = systemDual;
    SparseNodeData<DualPointInfo>& data = info->pointData;

    for (const NodeAndPointSample& s : samples)
    {
        // A sample of zero weight would create an entry that cannot be divided by its weight
        // later.
        if (s.sample.weight == 0)
            continue;
        const RegularTreeNode* n = s.node;
        // A sample may lie in a node below the active part of the tree; it then counts for its
        // nearest active ancestor.
        while (n && !IsActiveNode(n))
            n = n->parent;
        if (!n || !ValidIndex(n))
            continue;
        DualPointInfo& r = data[n];
        r.position += s.sample.data;
        r.weight += s.sample.weight;
        r.dual += constraintDual(s.sample.data) * s.sample.weight;
    }

    // Works from the leaves upwards and returns whether the subtree holds any points. Children
    // with weights 2 and 3 add 5 to the parent, on top of samples the parent received directly.
    std::function<bool(const RegularTreeNode*)> fromChildren = [&](const RegularTreeNode* node) -> bool {
        if (HasActiveChildren(node))
        {
            bool any = false;
            DualPointInfo sum;
            const RegularTreeNode* kids = node->children();
            for (int c = 0; c < 8; c++)
                if (fromChildren(kids + c))
                {
                    any = true;
                    const DualPointInfo* k = data(kids + c);
                    // A child can report points below it and still have no entry of its own, when
                    // it is inactive or has no index.
                    if (k)
                    {
                        sum.position += k->position;
                        sum.weight += k->weight;
                        sum.dual += k->dual;
                    }
                }
            if (any && IsActiveNode(node) && ValidIndex(node))
            {
                DualPointInfo& r = data[node];
                r.position += sum.position;
                r.weight += sum.weight;
                r.dual += sum.dual;
            }
            return any;
        }
        return data(node) != nullptr;
    };
    fromChildren(tree.spaceRoot());

    // Turns the sums into weighted means: a position sum of 6 with weight 3 becomes 2. This has to
    // follow the pass over the children.
    ParallelFor(0, static_cast<long long>(data.size()), [&](long long i) {
        DualPointInfo& r = data[static_cast<int>(i)];
        r.position /= r.weight;
        r.dual /= r.weight;
    });
    int maxDepth = tree.maxDepth();
    tree.tree()[0].processNodes([&](const RegularTreeNode* n) {
        if (!IsActiveNode(n))
            return;
        DualPointInfo* r = data(n);
        if (!r)
            return;
        // The exponent equals maxDepth at the finest depth and drops by depthExponent for each
        // depth above it. With maxDepth 8 and depthExponent 2, depth 8 scales by 2^8 and depth 6
        // by 2^4.
        int e = tree.localDepth(n) * depthExponent - maxDepth * (depthExponent - 1);
        r->weight = std::ldexp(r->weight, e);
        // Uses the weight just scaled, so dual becomes the mean constraint value times the final
        // weight.
        r->dual *= r->weight;
    });
    return info.release();
}

// Stores one entry per sample, sorted so that the points below any node are contiguous. It counts
// samples per owner, assigns spans depth first, then places the samples in a second pass.
void FEMTree::ExactPointInterpolationInfo::_init(const FEMTree& tree, const std::vector<NodeAndPointSample>& samples,
                                                 bool unscaledWeights)
{
    size_t nodes = static_cast<size_t>(tree.nodesSize());
    sampleSpan.assign(nodes, std::make_pair(0, 0));
    // Finds the nearest ancestor in the space tree, or null when it has no usable index. The
    // counting and the placing pass must share this rule, or a sample would be written outside its
    // span.
    auto owner = [&](const RegularTreeNode* n) {
        while (n && !IsValidSpaceNode(n))
            n = n->parent;
        return n && ValidIndex(n) && static_cast<size_t>(n->nodeData.nodeIndex) < nodes ? n : nullptr;
    };
    std::vector<int> counts(nodes, 0);
    for (const NodeAndPointSample& s : samples)
        if (const RegularTreeNode* n = owner(s.node))
            counts[static_cast<size_t>(n->nodeData.nodeIndex)]++;
    int running = 0;
    std::function<void(const RegularTreeNode*)> assign = [&](const RegularTreeNode* node) {
        const RegularTreeNode* kids = node->children();
        bool spaceKids = kids && IsValidSpaceNode(kids);
        if (spaceKids)
        {
            // The children must have their spans before the parent's is formed from the start of
            // the first and the end of the last. This is what lets range() on a coarse node return
            // all points below it.
            for (int c = 0; c < 8; c++)
                assign(kids + c);
            if (ValidIndex(node) && static_cast<size_t>(node->nodeData.nodeIndex) < nodes)
                sampleSpan[static_cast<size_t>(node->nodeData.nodeIndex)] =
                    std::make_pair(sampleSpan[static_cast<size_t>(kids[0].nodeData.nodeIndex)].first,
                                   sampleSpan[static_cast<size_t>(kids[7].nodeData.nodeIndex)].second);
        }
        else if (ValidIndex(node) && static_cast<size_t>(node->nodeData.nodeIndex) < nodes)
        {
            size_t i = static_cast<size_t>(node->nodeData.nodeIndex);
            // Leaves with counts 2, 0 and 3 get [0, 2), [2, 2) and [2, 5); an empty leaf has equal
            // ends.
            sampleSpan[i] = std::make_pair(running, running + counts[i]);
            running += counts[i];
        }
    };
    assign(tree.spaceRoot());
    iData.assign(static_cast<size_t>(running), DualPointInfo());
    // Next free slot within each span, so samples of one node keep their input order.
    std::vector<int> cursor(nodes, 0);
    for (const NodeAndPointSample& s : samples)
        if (const RegularTreeNode* n = owner(s.node))
        {
            size_t i = static_cast<size_t>(n->nodeData.nodeIndex);
            DualPointInfo& r = iData[static_cast<size_t>(sampleSpan[i].first + cursor[i]++)];
            r.position = s.sample.data;
            r.weight = s.sample.weight;
            r.dual = constraintDual(s.sample.data) * s.sample.weight;
        }
    int maxDepth = tree.maxDepth();
    ParallelFor(0, static_cast<long long>(iData.size()), [&](long long k) {
        DualPointInfo& r = iData[static_cast<size_t>(k)];
        r.position /= r.weight;
        r.dual /= r.weight;
        if (!unscaledWeights)
        {
            // The same factor that the approximate variant applies at its finest depth; here it
            // does not vary with depth, as each point is shared by all depths. With maxDepth 8 a
            // weight of 1 becomes 256.
            r.weight = std::ldexp(r.weight, maxDepth);
            r.dual *= r.weight;
        }
    });
}

// Adds, for each depth up to the limit, the sum over points of function value times dual. It reads
// the constraint values stored at initialisation, so it has to run before
// _setPointValuesFromProlongedSolution replaces them.
void FEMTree::addInterpolationConstraints(DenseNodeData<double>& constraints, int maxDepth,
                                          const InterpolationInfo* iInfo) const
{
    if (!iInfo)
        return;
    _setFEM1ValidityFlags();
    // A limit above the tree's depth is cut back; a negative one leaves the loop without a pass,
    // and the evaluator still gets a valid depth.
    int depth = maxDepth < _maxDepth ? maxDepth : _maxDepth;
    PointEvaluator<4, 0> evaluator(depth < 0 ? 0 : depth);
    for (int d = 0; d <= depth; d++)
    {
        std::vector<ConstPointSupportKey<1>> keys(static_cast<size_t>(ThreadCount()));
        for (auto& k : keys)
            k.set(d + _depthOffset);
        int begin, end;
        checkedRange(d, begin, end);
        // Neighbouring cells share corner functions, so different threads can contribute to one
        // entry. The sums are collected here and merged after the loop.
        ChunkSums<double> sums;
        ParallelFor(begin, end, [&](long long idx) {
            const RegularTreeNode* node = _sNodes[static_cast<int>(idx)];
            if (!IsValidSpaceNode(node))
                return;
            size_t pb, pe;
            iInfo->range(node, pb, pe);
            if (pb == pe)
                return;
            auto& window = keys[static_cast<size_t>(ThreadNum())].getNeighbors(node);
            for (size_t p = pb; p < pe; p++)
            {
                const DualPointInfo& r = (*iInfo)[p];
                PointEvaluatorState<0> state;
                CellState(*this, node, r.position, evaluator, state);
                // Only the eight functions at the corners of the cell are non-zero at a point
                // inside it.
                for (int c = 0; c < 8; c++)
                {
                    const RegularTreeNode* n = window.flat(c);
                    // The vector may end before the indices of the tree do; functions beyond its
                    // end are left out.
                    if (!IsValidFEM1Node(n) || static_cast<size_t>(n->nodeData.nodeIndex) >= constraints.size())
                        continue;
                    size_t j = static_cast<size_t>(n->nodeData.nodeIndex);
                    sums.add(constraints[n->nodeData.nodeIndex], j, FunctionValue(*this, n, state) * r.dual);
                }
            }
        });
        sums.combine([&](size_t j, double v) { constraints[static_cast<int>(j)] += v; });
    }
    MemoryUsage();
}

// Adds the point part of one matrix row: for each neighbour m, the sum over points of the weighted
// response to the centre function times the value of m. It accumulates, so the caller must start
// from initialised values, and the centre node must not be null.
void FEMTree::_addPointValues(double pointValues[27], const ConstNeighbors<3>& neighbors,
                              const PointEvaluator<4, 0>& evaluator, const InterpolationInfo* iInfo) const
{
    if (!iInfo)
        return;
    const RegularTreeNode* n = neighbors.flat(13);
    ForEachCellPoint(*this, neighbors, evaluator, *iInfo,
                     [&](int i, int j, int k, size_t p, const DualPointInfo& r, const PointEvaluatorState<0>& state) {
                         double v = (*iInfo)(p, FunctionValue(*this, n, state)) * r.weight;
                         for (int a = 0; a < 2; a++)
                             for (int b = 0; b < 2; b++)
                                 for (int c = 0; c < 2; c++)
                                 {
                                     // The corner functions of cell (i, j, k) are at i + a, j + b
                                     // and k + c, each from 0 to 2. The centre (1, 1, 1) maps to
                                     // entry 13.
                                     const RegularTreeNode* m = neighbors.neighbors[i + a][j + b][k + c];
                                     if (!IsValidFEM1Node(m))
                                         continue;
                                     pointValues[((i + a) * 3 + (j + b)) * 3 + (k + c)] +=
                                         v * FunctionValue(*this, m, state);
                                 }
                     });
}

// Sums function value times dual over the support of node, which must be the centre of the window.
// The duals must already come from _setPointValuesFromProlongedSolution for this depth.
double FEMTree::_getInterpolationConstraintFromProlongedSolution(const ConstNeighbors<3>& neighbors,
                                                                 const RegularTreeNode* node,
                                                                 const PointEvaluator<4, 0>& evaluator,
                                                                 const InterpolationInfo* iInfo) const
{
    if (!iInfo || !IsValidFEM1Node(node))
        return 0;
    double result = 0;
    ForEachCellPoint(*this, neighbors, evaluator, *iInfo,
                     [&](int, int, int, size_t, const DualPointInfo& r, const PointEvaluatorState<0>& state) {
                         result += FunctionValue(*this, node, state) * r.dual;
                     });
    return result;
}

// Value at p of the functions one depth above node. Only that depth is read, so contributions from
// still coarser depths count only if they have been prolonged into its coefficients.
double FEMTree::_coarserFunctionValues(const Point3D& p, ConstPointSupportKey<1>& key, const RegularTreeNode* node,
                                       const PointEvaluator<4, 0>& evaluator, const double* coefficients) const
{
    if (localDepth(node) <= 0 || !node->parent) // no valid function above local depth 0
        return 0;
    const RegularTreeNode* parent = node->parent;
    auto& window = key.getNeighbors(parent);
    PointEvaluatorState<0> state;
    // The state is set for the parent cell, since the functions evaluated below live at the
    // parent's depth.
    CellState(*this, parent, p, evaluator, state);
    double v = 0;
    for (int c = 0; c < 8; c++)
    {
        const RegularTreeNode* n = window.flat(c);
        if (!IsValidFEM1Node(n))
            continue;
        v += coefficients[n->nodeData.nodeIndex] * FunctionValue(*this, n, state);
    }
    return v;
}

// Value at p of the functions one depth below node. The point's child cell is worked out from its
// position, so node itself need not have children; functions that do not exist are skipped.
double FEMTree::_finerFunctionValues(const Point3D& p, ConstPointSupportKey<1>& key, const RegularTreeNode* node,
                                     const PointEvaluator<4, 0>& evaluator, const double* coefficients) const
{
    auto& window = key.getNeighbors(node);
    int d, o[3];
    localDepthAndOffset(node, d, o);
    int bits[3];
    for (int a = 0; a < 3; a++)
        bits[a] = p[a] >= (o[a] + 0.5) / std::ldexp(1.0, d) ? 1 : 0;
    PointEvaluatorState<0> state;
    for (int a = 0; a < 3; a++)
        state.first[a] = 2 * o[a] + bits[a];
    evaluator.setEvaluationState(p.coords, d + 1, state);
    double v = 0;
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++)
            for (int k = 0; k < 2; k++)
            {
                // Corner of the child cell counted in fine steps from 2 * o, from 0 to 2. A value
                // of 2 gives window index 1 and child bit 0, the first child of the upper
                // neighbour.
                int f[3] = {bits[0] + i, bits[1] + j, bits[2] + k};
                const RegularTreeNode* parent = window.neighbors[f[0] >> 1][f[1] >> 1][f[2] >> 1];
                if (!parent || !parent->children())
                    continue;
                const RegularTreeNode* n = parent->children() + ((f[0] & 1) | ((f[1] & 1) << 1) | ((f[2] & 1) << 2));
                if (!IsValidFEM1Node(n))
                    continue;
                v += coefficients[n->nodeData.nodeIndex] * FunctionValue(*this, n, state);
            }
    return v;
}

// Stores in each point the weighted response to the solution of the next coarser depth, for
// _getInterpolationConstraintFromProlongedSolution to read. The previous dual is lost.
void FEMTree::_setPointValuesFromProlongedSolution(int highDepth, const PointEvaluator<4, 0>& evaluator,
                                                   const double* prolongedSolution, InterpolationInfo* iInfo) const
{
    if (!iInfo || highDepth <= 0)
        return;
    std::vector<ConstPointSupportKey<1>> keys(static_cast<size_t>(ThreadCount()));
    for (auto& k : keys)
        k.set(highDepth + _depthOffset);
    int begin, end;
    checkedRange(highDepth, begin, end);
    ParallelFor(begin, end, [&](long long idx) {
        const RegularTreeNode* node = _sNodes[static_cast<int>(idx)];
        if (!IsValidFEM1Node(node) || !(node->nodeData.flags & InSpaceFlag))
            return;
        size_t pb, pe;
        iInfo->range(node, pb, pe);
        for (size_t p = pb; p < pe; p++)
        {
            DualPointInfo& r = (*iInfo)[p];
            double value = _coarserFunctionValues(r.position, keys[static_cast<size_t>(ThreadNum())], node, evaluator,
                                                  prolongedSolution);
            // A point belongs to one node of a depth, so no two threads write the same dual.
            r.dual = (*iInfo)(p, value) * r.weight;
        }
    });
}

// Carries the effect of the fine solution on the points over to the constraints one depth coarser.
// Each point takes its value from the functions at highDepth and spreads the weighted response
// over the functions at highDepth - 1.
void FEMTree::_updateRestrictedInterpolationConstraints(const PointEvaluator<4, 0>& evaluator, int highDepth,
                                                        const double* solution, double* restrictedConstraints,
                                                        const InterpolationInfo* iInfo) const
{
    if (!iInfo || highDepth <= 0)
        return;
    std::vector<ConstPointSupportKey<1>> keys(static_cast<size_t>(ThreadCount()));
    // The nodes visited are one depth higher up than the depth set here.
    for (auto& k : keys)
        k.set(highDepth + _depthOffset);
    int begin, end;
    // The loop runs over the coarse nodes, whose points include those of the finer cells below
    // them.
    checkedRange(highDepth - 1, begin, end);
    ChunkSums<double> sums;
    ParallelFor(begin, end, [&](long long idx) {
        const RegularTreeNode* node = _sNodes[static_cast<int>(idx)];
        if (!IsValidSpaceNode(node))
            return;
        size_t pb, pe;
        iInfo->range(node, pb, pe);
        if (pb == pe)
            return;
        ConstPointSupportKey<1>& key = keys[static_cast<size_t>(ThreadNum())];
        for (size_t p = pb; p < pe; p++)
        {
            const DualPointInfo& r = (*iInfo)[p];
            double value = _finerFunctionValues(r.position, key, node, evaluator, solution);
            double w = (*iInfo)(p, value) * r.weight;
            auto& window = key.getNeighbors(node);
            PointEvaluatorState<0> state;
            // A new state at the coarse depth is needed; the one inside _finerFunctionValues was
            // set for the child cell.
            CellState(*this, node, r.position, evaluator, state);
            for (int c = 0; c < 8; c++)
            {
                const RegularTreeNode* n = window.flat(c);
                if (!IsValidFEM1Node(n))
                    continue;
                size_t j = static_cast<size_t>(n->nodeData.nodeIndex);
                sums.add(restrictedConstraints[j], j, w * FunctionValue(*this, n, state));
            }
        }
    });
    // Merged only after all threads are done, since cells side by side add to the same coarse
    // functions.
    sums.combine([&](size_t j, double v) { restrictedConstraints[j] += v; });
}

} // namespace surface_fit
