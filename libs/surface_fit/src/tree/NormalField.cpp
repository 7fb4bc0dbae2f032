// Normal splatting and the finalisation of the tree for multigrid.

#include <cmath>
#include <cstdio>

#include "core/Error.h"
#include "core/Profile.h"
#include "tree/FEMTree.h"

namespace surface_fit {

namespace {
inline void Degree2Weights(double l, double w[3])
{
    w[0] = (1 - l) * (1 - l) / 2;
    w[1] = ((2 - l) * l + (1 + l) * (1 - l)) / 2;
    w[2] = l * l / 2;
}

} // namespace

// Spreads each sample's normal, rescaled to length w, over the tree, with one key per thread so
// that cached windows are not shared. pointWeightSum becomes the weighted mean of the density
// splat's return values, where a splat without an estimator counts as 1. Once *stop is set, the
// remaining iterations do nothing and the field stays partial.
SparseNodeData<Point3D> FEMTree::setNormalField(const std::vector<NodeAndPointSample>& samples,
                                                const std::vector<MultiPointStreamData>& sampleData,
                                                const DensityEstimator* density, double& pointWeightSum,
                                                const std::function<double(double)>& biasFunction, const bool* stop)
{
    int maxDepth = _spaceRoot->maxDepth();
    std::vector<PointSupportKey<2>> keys(static_cast<size_t>(ThreadCount()));
    // Windows are indexed by global depth, which exceeds the local one by _depthOffset.
    for (auto& k : keys)
        k.set(maxDepth + _depthOffset);
    SparseNodeData<Point3D> field;
    ChunkSums<Point3D> splats;
    pointWeightSum = 0;
    double sums[2];
    ParallelSums<2>(0, static_cast<long long>(samples.size()), sums, [&](long long i, double (&s)[2]) {
        if (stop && *stop)
            return;
        const NodeAndPointSample& sample = samples[static_cast<size_t>(i)];
        double w = sample.sample.weight;
        if (!(w > 0))
            return;
        Point3D n = sampleData[static_cast<size_t>(i)].normal();
        double l = std::sqrt(Point3D::SquareNorm(n));
        if (!(l > 0) || !std::isfinite(l))
            return;
        Point3D p = sample.sample.data * (1. / w);
        // With w = 2 and l = 1 the confidence is 0.5 and n is stretched to length 2. The original
        // length thus acts through the depth bias alone.
        double confidence = l / w;
        n *= w / l;
        double bias = biasFunction ? biasFunction(confidence) : 0.;
        // Added before the bounds check, so a sample rejected below still counts in the
        // denominator.
        s[0] += w;
        for (int a = 0; a < 3; a++)
            if (!(p[a] >= 0 && p[a] <= 1))
            {
                std::fprintf(stderr, "[WARNING] FEMTree:setNormalField: Point sample is out of bounds: %g %g %g\n",
                             p[0], p[1], p[2]);
                return;
            }
        PointSupportKey<2>& key = keys[static_cast<size_t>(ThreadNum())];
        if (density)
            s[1] += _splatPointData(*density, p, n, field, key, key, 0, maxDepth, 3, bias, &splats) * w;
        else
        {
            RegularTreeNode* node = leaf(p, maxDepth);
            // The factor is the inverse cell volume: 2^6 = 64 at maxDepth 2.
            _splatPointData(node, p, n * std::ldexp(1.0, 3 * maxDepth), field, key, &splats);
            s[1] += w;
        }
    });
    // What the splats handed to ChunkSums reaches field.data here, by slot; the field is complete
    // only after this call.
    splats.combine([&](size_t slot, const Point3D& v) { field.data[slot] += v; });
    pointWeightSum = sums[1] / sums[0];
    MemoryUsage();
    return field;
}

// Splats v at the depth estimated for p, shared between the two whole depths around it, and
// returns the estimator's weight. Depth 5.3 gives top = 6 and dx = 0.3, so depth 6 takes 0.3 of
// the value and depth 5 takes 0.7; a whole depth gives dx = 1 and no parent splat.
double FEMTree::_splatPointData(const DensityEstimator& density, const Point3D& p, const Point3D& v,
                                SparseNodeData<Point3D>& field, PointSupportKey<2>& densityKey,
                                PointSupportKey<2>& dataKey, int minDepth, int maxDepth, int dim, double depthBias,
                                ChunkSums<Point3D>* sums)
{
    RegularTreeNode* node = _spaceRoot;
    Point3D center(0.5, 0.5, 0.5);
    double width = 1;
    while (localDepth(node) < density.kernelDepth() && HasActiveChildren(node))
        node = StepTowards(node->children(), p, center, width);
    double depth, weight;
    _getSampleDepthAndWeight(density, node, p, densityKey, depth, weight);
    depth += depthBias;
    if (depth < minDepth)
        depth = minDepth;
    if (depth > maxDepth)
        depth = maxDepth;
    int top = static_cast<int>(std::ceil(depth));
    double dx = depth + 1 - top;
    if (top <= minDepth)
        top = minDepth, dx = 1;
    if (top > maxDepth)
        top = maxDepth, dx = 1;
    while (localDepth(node) > top)
        node = node->parent;
    // The density walk can end coarser than top. Other threads may refine the same node, so
    // missing levels are created through EnsureChildren.
    if (localDepth(node) < top)
    {
        double w;
        centerAndWidth(node, center, w);
        width = w;
        while (localDepth(node) < top)
            node = StepTowards(node->EnsureChildren(_nodeAllocator.get(), _nodeInitializer), p, center, width);
    }
    _splatPointData(node, p, v * (dx * weight * std::ldexp(1.0, top * dim)), field, dataKey, sums);
    // A fractional depth lies above minDepth, so the parent is still within the permitted range.
    if (std::fabs(1 - dx) > 1e-6)
    {
        RegularTreeNode* parent = node->parent;
        int ptop = localDepth(parent);
        _splatPointData(parent, p, v * ((1 - dx) * weight * std::ldexp(1.0, ptop * dim)), field, dataKey, sums);
    }
    return weight;
}

// Spreads v over the 3x3x3 window around node, creating missing neighbours. Concurrent callers
// need their own dataKey and must pass sums; without sums the addition is a plain, unsynchronised
// write.
void FEMTree::_splatPointData(RegularTreeNode* node, const Point3D& p, const Point3D& v, SparseNodeData<Point3D>& field,
                              PointSupportKey<2>& dataKey, ChunkSums<Point3D>* sums)
{
    auto& window = dataKey.getNeighbors<true>(node, _nodeAllocator.get(), _nodeInitializer);
    Point3D c;
    double width;
    centerAndWidth(node, c, width);
    double w[3][3];
    for (int a = 0; a < 3; a++)
        Degree2Weights((p[a] - (c[a] - width / 2)) / width, w[a]);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++)
            {
                RegularTreeNode* n = window.neighbors[i][j][k];
                // The share of an absent or inactive node is dropped, not passed on to the others.
                if (!IsActiveNode(n))
                    continue;
                double s = w[0][i] * w[1][j] * w[2][k];
                // Creating a slot may append to field.data, but blocks never move, so references
                // held by other threads stay valid.
                int slot = field.slotOf(n);
                Point3D& value = field.data[static_cast<size_t>(slot)];
                if (sums)
                    sums->add(value, static_cast<size_t>(slot), v * s);
                else
                    value += v * s;
            }
}

// Searches the subtree depth-first and stops at the first hit. A stored vector of exactly zero
// counts as no data, like a node without a slot.
bool FEMTree::HasNormalDataFunctor::operator()(const RegularTreeNode* node) const
{
    if (const Point3D* n = normalInfo(node))
        if ((*n)[0] != 0 || (*n)[1] != 0 || (*n)[2] != 0)
            return true;
    if (const RegularTreeNode* kids = node->children())
        for (int c = 0; c < 8; c++)
            if ((*this)(kids + c))
                return true;
    return false;
}

// Adds a level above the cube, ghosts empty regions, reactivates the surroundings of refined
// nodes, then renumbers and remaps. The ghost pass looks normals up through nodeIndex, so it must
// run before the renumbering.
void FEMTree::finalizeForMultigrid(int fullDepth, const HasNormalDataFunctor& hasData,
                                   SparseNodeData<Point3D>* normalField, DensityEstimator* density)
{
    ProfileMark step = ProfileMark::now();
    // A level above the unit cube so that it has neighbours on every side.
    _depthOffset = 1;
    // Runs once: at _depthOffset = 2 the second test compares 2 + 2 with 4 and fails. The new
    // brood is linked between the space root's parent and the space root's brood, which ends up
    // under corner 7, the upper half on every axis.
    while (_depthOffset < 2 || (1 << (_depthOffset - 1)) + 2 > (1 << _depthOffset))
    {
        RegularTreeNode* brood = RegularTreeNode::NewBrood(_nodeAllocator.get(), _nodeInitializer);
        RegularTreeNode* old = _spaceRoot->parent;
        int corner = _depthOffset < 2 ? 7 : 0;
        RegularTreeNode* spaceBrood = old->children();
        for (int c = 0; c < 8; c++)
            spaceBrood[c].parent = &brood[corner];
        brood[corner].setChildren(spaceBrood);
        for (int c = 0; c < 8; c++)
            brood[c].parent = old;
        old->setChildren(brood);
        _depthOffset++;
    }
    int zero[3] = {0, 0, 0};
    // The old nodes moved one level down and the new ones still have depth 0, so this must precede
    // the depth-based steps below.
    RegularTreeNode::ResetDepthAndOffset(&_rootBrood[0], 0, zero);

    _maxDepth = _spaceRoot->maxDepth();
    if (fullDepth > _maxDepth)
        fullDepth = _maxDepth;
    if (fullDepth < 0)
        fullDepth = 0;
    _setFullDepth(fullDepth);
    ProfileStep("finalize: depth offset, max depth, full depth", step);

    // Every flag cleared, then the ghost flag of each node with children below the
    // full depth, unless some child holds normal data (a clipped node's children
    // are ghosts). Each node's flags depend on its own subtree only.
    ProcessNodesInParallel(_rootBrood[0], [&](RegularTreeNode* n) {
        unsigned char flags = 0;
        if (RegularTreeNode* kids = n->children())
            if (localDepth(n) >= fullDepth)
            {
                // Nodes coarser than fullDepth skip this search, so their children stay active
                // even without data.
                bool any = false;
                for (int c = 0; c < 8 && !any; c++)
                    any = hasData(kids + c);
                if (!any)
                    flags = GhostFlag;
            }
        n->nodeData.flags = flags;
    });
    ProfileStep("finalize: ghost flags, clip", step);

    // Thickening, fine to coarse.
    std::vector<NeighborKey<2, 2>> keys(static_cast<size_t>(ThreadCount()));
    for (auto& k : keys)
        k.set(_maxDepth + _depthOffset - 1);
    // Clearing a ghost flag at depth d - 1 adds that node to the list of the next pass, so the
    // order must be descending.
    for (int d = _maxDepth - 1; d >= 0; d--)
    {
        // The nodes of depth d in pre-order; the walk does not descend below d.
        std::vector<RegularTreeNode*> nodes;
        RegularTreeNode* root = &_rootBrood[0];
        for (RegularTreeNode* n = root; n;)
        {
            if (localDepth(n) < d)
            {
                n = n->nextNode(root, n);
                continue;
            }
            if (localDepth(n) == d && n->children() && !n->nodeData.getGhostFlag())
                nodes.push_back(n);
            n = RegularTreeNode::NextBranch(root, n);
        }
        // The list is complete before this loop, which may create nodes. Each 5x5x5 window
        // activates the nodes within two cells of a refined one; threads can share a parent, hence
        // the atomic clear.
        ParallelFor(0, static_cast<long long>(nodes.size()), [&](long long i) {
            auto& window = keys[static_cast<size_t>(ThreadNum())].getNeighbors<true>(
                nodes[static_cast<size_t>(i)], _nodeAllocator.get(), _nodeInitializer);
            for (int k = 0; k < 125; k++)
                if (RegularTreeNode* n = window.flat(k))
                    if (n->parent)
                        n->parent->nodeData.clearFlagAtomic(GhostFlag);
        });
    }

    ProfileStep("finalize: thickening", step);
    std::vector<int> map;
    _sNodes.set(_rootBrood[0], &map);
    ProfileStep("finalize: sorted nodes", step);
    ParallelForGrain(0, _sNodes.size(), 4096, [&](long long i) {
        RegularTreeNode* n = _sNodes[static_cast<int>(i)];
        n->nodeData.flags &= static_cast<unsigned char>(~InSpaceFlag);
        int d, off[3];
        localDepthAndOffset(n, d, off);
        // Nodes above the unit cube have negative depth and never get the flag; at d = 2 each
        // offset must lie in 0..3.
        int res = d >= 0 ? (1 << d) : 0;
        if (d >= 0 && off[0] >= 0 && off[0] < res && off[1] >= 0 && off[1] < res && off[2] >= 0 && off[2] < res)
            n->nodeData.flags |= InSpaceFlag;
    });
    // Reads the parent's ghost flag, which the loop above leaves alone.
    ProcessNodesInParallel(_rootBrood[0], [&](RegularTreeNode* n) {
        // With index -1, the containers' operator()(node) returns null for inactive nodes.
        if (!n->parent || n->parent->nodeData.getGhostFlag())
            n->nodeData.nodeIndex = -1;
    });
    ProfileStep("finalize: space flags, ghost indices", step);
    unsigned count = static_cast<unsigned>(_sNodes.size());
    // Only the index table is rebuilt; stored values keep their slots.
    if (normalField)
        normalField->_remapIndices(map, count);
    if (density)
        density->_remapIndices(map, count);
    MemoryUsage();
    ProfileStep("finalize: remap", step);
}

} // namespace surface_fit
