// Sampling-density estimate: every sample's weight spread into degree-2 B-spline
// coefficients of its ancestors down to the kernel depth.

#include <cmath>

#include "core/Error.h"
#include "tree/FEMTree.h"

namespace surface_fit {

namespace {
// 1 / (1/64 + 9/16 + 1/64): the squares of the centred degree-2 values.
const double ScaleValue = 1. / (1. / 64 + 9. / 16 + 1. / 64);

// Values of the degree-2 B-splines of the node (index 1) and its two neighbours
// at relative position l in the node's cell.
inline void Degree2Weights(double l, double w[3])
{
    // The three weights sum to 1 for l from 0 to 1. At the cell centre, l = 0.5, they are 1/8, 3/4
    // and 1/8, the values whose squares make up ScaleValue; at l = 0 they are 1/2, 1/2 and 0.
    w[0] = (1 - l) * (1 - l) / 2;
    w[1] = ((2 - l) * l + (1 + l) * (1 - l)) / 2;
    w[2] = l * l / 2;
}

// Turns p into its relative position in the node's cell on each axis, measured from the lower
// corner. With centre 0.375, width 0.25 and p = 0.3125, l is 0.25 and the weights are 0.28125,
// 0.6875 and 0.03125.
void RelativeWeights(const FEMTree& tree, const RegularTreeNode* node, const Point3D& p, double wx[3], double wy[3],
                     double wz[3])
{
    Point3D c;
    double width;
    tree.centerAndWidth(node, c, width);
    double* w[3] = {wx, wy, wz};
    for (int a = 0; a < 3; a++)
        Degree2Weights((p[a] - (c[a] - width / 2)) / width, w[a]);
}

// Evaluates the splatted density at p from the 27 coefficients around node. Neighbours that do not
// exist, or that never received a splat, count as zero.
template <class Window>
double SamplesInWindow(const FEMTree& tree, const FEMTree::DensityEstimator& density, const Window& window,
                       const RegularTreeNode* node, const Point3D& p)
{
    double wx[3], wy[3], wz[3];
    RelativeWeights(tree, node, p, wx, wy, wz);
    double s = 0;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++)
                if (const RegularTreeNode* n = window.neighbors[i][j][k])
                    if (const double* v = density(n))
                        s += *v * wx[i] * wy[j] * wz[k];
    return s;
}
} // namespace

// Splats the samples' weight at every depth from 0 to splatDepth, which is first clamped to the
// tree's depth. The caller owns the returned estimator.
FEMTree::DensityEstimator* FEMTree::setDensityEstimator(const std::vector<NodeAndPointSample>& samples,
                                                        int splatDepth, double samplesPerNode, int coDimension)
{
    int maxDepth = _spaceRoot->maxDepth();
    if (splatDepth > maxDepth)
        splatDepth = maxDepth;
    if (splatDepth < 0)
        splatDepth = 0;
    std::unique_ptr<DensityEstimator> density(new DensityEstimator(splatDepth, coDimension));
    PointSupportKey<2> key;
    key.set(splatDepth + _depthOffset);

    // Maps node index to sample, -1 for none. It is sized before splatting, which can add nodes,
    // so later lookups must check the range: nodes created meanwhile have no entry and no sample.
    std::vector<int> sampleOf(static_cast<size_t>(nodeCountValue()), -1);
    ParallelFor(0, static_cast<long long>(samples.size()), [&](long long i) {
        const NodeAndPointSample& s = samples[static_cast<size_t>(i)];
        if (s.sample.weight > 0)
        {
            int idx = s.node->nodeData.nodeIndex;
            if (idx >= 0 && static_cast<size_t>(idx) < sampleOf.size())
                sampleOf[static_cast<size_t>(idx)] = static_cast<int>(i);
        }
    });

    using Sum = ProjectiveData<Point3D, double>;
    // Returns the weighted sum of the samples below node, working bottom-up. A node splats one
    // averaged point per child rather than each sample: with samplesPerNode 2, children of weight
    // 3 and 1 give two splats of 1.5 and 0.5.
    std::function<Sum(RegularTreeNode*)> accumulate = [&](RegularTreeNode* node) -> Sum {
        Sum sum;
        int d = localDepth(node);
        if (RegularTreeNode* kids = node->children())
        {
            for (int c = 0; c < 8; c++)
            {
                Sum s = accumulate(kids + c);
                // The data are weight-multiplied, so dividing yields the mean position; the weight
                // test also keeps an empty child from dividing by zero. Nodes below splatDepth
                // skip the splat but still pass their sum upwards.
                if (d <= splatDepth && s.weight > 0)
                    _addWeightContribution(*density, node, s.data / s.weight, key, s.weight / samplesPerNode);
                sum += s;
            }
        }
        else
        {
            int idx = node->nodeData.nodeIndex;
            if (idx >= 0 && static_cast<size_t>(idx) < sampleOf.size() && sampleOf[static_cast<size_t>(idx)] >= 0)
            {
                sum = samples[static_cast<size_t>(sampleOf[static_cast<size_t>(idx)])].sample;
                if (d <= splatDepth && sum.weight > 0)
                    _addWeightContribution(*density, node, sum.data / sum.weight, key, sum.weight / samplesPerNode);
            }
        }
        return sum;
    };
    accumulate(_spaceRoot);
    MemoryUsage();
    return density.release();
}

// Spreads weight over the 27 functions around node, creating missing neighbours so that no share
// is lost where they can exist.
void FEMTree::_addWeightContribution(DensityEstimator& density, RegularTreeNode* node, const Point3D& p,
                                     PointSupportKey<2>& key, double weight)
{
    auto& window = key.getNeighbors<true>(node, _nodeAllocator.get(), _nodeInitializer);
    // Must follow the neighbour lookup, which may have raised the node count, and precede the
    // writes to density[n].
    density.reserveIndices(static_cast<size_t>(nodeCountValue()));
    double wx[3], wy[3], wz[3];
    RelativeWeights(*this, node, p, wx, wy, wz);
    // ScaleValue cancels the loss of one axis only. A unit weight splatted at a cell centre and
    // evaluated there gives (38/64)^2, about 0.353, instead of (38/64)^3.
    weight *= ScaleValue;
    // The density is splatted by one thread (the walk above): plain additions.
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++)
                if (RegularTreeNode* n = window.neighbors[i][j][k])
                    density[n] += weight * wx[i] * wy[j] * wz[k];
}

double FEMTree::_getSamplesPerNode(const DensityEstimator& density, const RegularTreeNode* node, const Point3D& p,
                                   PointSupportKey<2>& key) const
{
    // The key works on mutable nodes, hence the cast; the false variant takes no allocator and
    // creates no nodes.
    auto& window = key.getNeighbors<false>(const_cast<RegularTreeNode*>(node));
    return SamplesInWindow(*this, density, window, node, p);
}

double FEMTree::_getSamplesPerNode(const DensityEstimator& density, const RegularTreeNode* node, const Point3D& p,
                                   ConstPointSupportKey<2>& key) const
{
    auto& window = key.getNeighbors(node);
    return SamplesInWindow(*this, density, window, node, p);
}

namespace {
// Finds the fractional depth at which a node around p would hold one sample, and the weight
// base^-depth that goes with it.
template <class Key>
void SampleDepthAndWeight(const FEMTree& tree, const FEMTree::DensityEstimator& density,
                          const RegularTreeNode* node, const Point3D& p, Key& key, double& depth, double& weight)
{
    const int K = density.kernelDepth();
    // Samples per node grow by this factor for each coarser level: 4 for a surface (co-dimension
    // 1) in space.
    const double base = std::ldexp(1.0, 3 - density.coDimension());
    // Density is splatted no deeper than the kernel depth, so finer nodes are replaced by their
    // ancestor there.
    while (tree.localDepth(node) > K && node->parent)
        node = node->parent;
    double s = tree._getSamplesPerNode(density, node, p, key);
    // Enough samples here: extrapolate to finer levels. With base 4, s = 16 at depth 5 gives depth
    // 5 + 2 = 7 and weight 4^-7.
    if (s >= 1)
        depth = tree.localDepth(node) + std::log(s) / std::log(base);
    else
    {
        // Walk up to the first ancestor holding at least one sample per node; nodes
        // above the space root carry no density, so the walk ends there.
        double fine = s, coarse = s;
        const RegularTreeNode* n = node;
        while (coarse < 1 && tree.localDepth(n) > 0 && n->parent)
        {
            fine = coarse;
            n = n->parent;
            coarse = tree._getSamplesPerNode(density, n, p, key);
        }
        if (coarse < 1)
            throw RunFailure("the sampling density is too low to place the samples (too few input points)");
        // The walk ends with fine < 1 <= coarse, and their measured ratio replaces the assumed
        // base. Coarse 2 at depth 3 and fine 0.5 at depth 4 give 3 + log 2 / log 4 = 3.5. If fine
        // is 0 the ratio is infinite and the depth is that of n.
        depth = tree.localDepth(n) + std::log(coarse) / std::log(coarse / fine);
    }
    weight = std::pow(base, -depth);
    if (!std::isfinite(depth) || !std::isfinite(weight))
        throw RunFailure("the sampling density is not finite");
}
} // namespace

void FEMTree::_getSampleDepthAndWeight(const DensityEstimator& density, const RegularTreeNode* node, const Point3D& p,
                                       PointSupportKey<2>& key, double& depth, double& weight) const
{
    SampleDepthAndWeight(*this, density, node, p, key, depth, weight);
}

void FEMTree::_getSampleDepthAndWeight(const DensityEstimator& density, const RegularTreeNode* node, const Point3D& p,
                                       ConstPointSupportKey<2>& key, double& depth, double& weight) const
{
    SampleDepthAndWeight(*this, density, node, p, key, depth, weight);
}

void FEMTree::_getSampleDepthAndWeight(const DensityEstimator& density, const Point3D& p, PointSupportKey<2>& key,
                                       double& depth, double& weight) const
{
    // Without a starting node, descends from the space root, whose cell is the unit cube, towards
    // p. It stops at the kernel depth or where no active children remain, so the evaluation starts
    // from the finest usable node.
    const RegularTreeNode* node = _spaceRoot;
    Point3D center(0.5, 0.5, 0.5);
    double width = 1;
    while (localDepth(node) < density.kernelDepth() && HasActiveChildren(node))
    {
        node = StepTowards(node->children(), p, center, width);
    }
    SampleDepthAndWeight(*this, density, node, p, key, depth, weight);
}

} // namespace surface_fit
