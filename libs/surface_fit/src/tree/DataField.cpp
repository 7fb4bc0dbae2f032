// The sample data field: sample data splatted, with its weight, into degree-1
// coefficients at the sample's leaf and every ancestor.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "tree/FEMTree.h"

namespace surface_fit {

SparseNodeData<FEMTree::DataFieldValue> FEMTree::setDataField(const std::vector<NodeAndPointSample>& samples,
                                                              std::vector<MultiPointStreamData>& sampleData,
                                                              const DensityEstimator* density, bool nearest)
{
    int maxDepth = _spaceRoot->maxDepth();
    std::vector<PointSupportKey<2>> densityKeys(static_cast<size_t>(ThreadCount()));
    std::vector<PointSupportKey<1>> dataKeys(static_cast<size_t>(ThreadCount()));
    for (size_t t = 0; t < densityKeys.size(); t++)
    {
        densityKeys[t].set(maxDepth + _depthOffset);
        dataKeys[t].set(maxDepth + _depthOffset);
    }
    // The samples' target nodes are marked first (all threads), their slots then
    // created in node order on this thread, and the samples finally splatted from
    // all threads into existing slots, each addition atomic.
    auto inBounds = [&](const NodeAndPointSample& s, Point3D& p) {
        double w = s.sample.weight;
        p = w != 0 ? s.sample.data / w : s.sample.data;
        for (int a = 0; a < 3; a++)
            if (!(p[a] >= 0 && p[a] <= 1))
                return false;
        return true;
    };
    size_t indexCount = std::max(static_cast<size_t>(nodeCountValue()), static_cast<size_t>(_sNodes.size()));
    std::vector<unsigned char> touched(indexCount, 0);
    auto mark = [&](const RegularTreeNode* m) {
        int i = m->nodeData.nodeIndex;
        if (i >= 0 && static_cast<size_t>(i) < indexCount)
            __atomic_store_n(&touched[static_cast<size_t>(i)], static_cast<unsigned char>(1), __ATOMIC_RELAXED);
    };
    ParallelFor(0, static_cast<long long>(samples.size()), [&](long long i) {
        const NodeAndPointSample& s = samples[static_cast<size_t>(i)];
        Point3D p;
        if (!inBounds(s, p) || !s.node)
            return;
        if (nearest)
        {
            for (const RegularTreeNode* n = s.node; n && localDepth(n) >= 0; n = n->parent)
                if (IsActiveNode(n))
                    mark(n);
            return;
        }
        PointSupportKey<1>& key = dataKeys[static_cast<size_t>(ThreadNum())];
        key.getNeighbors<false>(s.node);
        for (const RegularTreeNode* n = s.node; n && localDepth(n) >= 0; n = n->parent)
        {
            auto& window = key.window(n->depth);
            for (int k = 0; k < 8; k++)
                if (IsActiveNode(window.flat(k)))
                    mark(window.flat(k));
        }
    });
    // One slot per marked node, in node-index order.
    SparseNodeData<DataFieldValue> field;
    size_t slots = 0;
    for (unsigned char t : touched)
        slots += t;
    if (indexCount)
        field.indices.resize(indexCount, -1);
    if (slots)
        field.data.resize(slots, field.data.defaultValue);
    int next = 0;
    for (size_t i = 0; i < indexCount; i++)
        if (touched[i])
            field.indices[i] = next++;
    std::vector<unsigned char>().swap(touched);

    ParallelFor(0, static_cast<long long>(samples.size()), [&](long long i) {
        const NodeAndPointSample& s = samples[static_cast<size_t>(i)];
        Point3D p;
        if (!inBounds(s, p))
        {
            std::lock_guard<std::mutex> lock(NamedSections::unnamed);
            std::fprintf(stderr, "[WARNING] Point is out of bounds:");
            for (int a = 0; a < 3; a++)
                std::fprintf(stderr, " %f", p[a]);
            std::fprintf(stderr, " <-");
            for (int a = 0; a < 3; a++)
                std::fprintf(stderr, " %f", s.sample.data[a]);
            std::fprintf(stderr, " [%f]\n", s.sample.weight);
            return;
        }
        size_t t = static_cast<size_t>(ThreadNum());
        DataFieldValue v(sampleData[static_cast<size_t>(i)], s.sample.weight);
        if (nearest)
            _nearestMultiSplatPointData(density, s.node, p, v, field, densityKeys[t], 2);
        else
            _multiSplatPointData(density, s.node, p, v, field, densityKeys[t], dataKeys[t], 2);
    });
    MemoryUsage();
    return field;
}

namespace {
// slot += u, one atomic addition per component (plain additions on one thread).
void AtomicAccumulate(FEMTree::DataFieldValue& slot, const FEMTree::DataFieldValue& u)
{
    if (ThreadCount() == 1)
    {
        slot += u;
        return;
    }
    for (int a = 0; a < 3; a++)
        AtomicAdd(slot.data.normal()[a], u.data.normal()[a]);
    AtomicAdd(slot.weight, u.weight);
}
} // namespace

double FEMTree::_multiSplatPointData(const DensityEstimator* density, RegularTreeNode* node, const Point3D& p,
                                     const DataFieldValue& v, SparseNodeData<DataFieldValue>& field,
                                     PointSupportKey<2>& densityKey, PointSupportKey<1>& dataKey, int dim)
{
    double weight = 1;
    if (density)
    {
        double depth;
        _getSampleDepthAndWeight(*density, p, densityKey, depth, weight);
    }
    dataKey.getNeighbors<false>(node);
    if (localDepth(node) < 0)
        return weight;
    for (RegularTreeNode* n = node; n && localDepth(n) >= 0; n = n->parent)
    {
        int d = localDepth(n);
        DataFieldValue u = v * (std::ldexp(1.0, d * dim) * weight);
        Point3D c;
        double width;
        centerAndWidth(n, c, width);
        double w[3][2];
        for (int a = 0; a < 3; a++)
        {
            double l = (p[a] - (c[a] - width / 2)) / width;
            w[a][0] = 1 - l;
            w[a][1] = l;
        }
        auto& window = dataKey.window(n->depth);
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++)
                for (int k = 0; k < 2; k++)
                {
                    RegularTreeNode* m = window.neighbors[i][j][k];
                    if (IsActiveNode(m))
                        AtomicAccumulate(field[m], u * (w[0][i] * w[1][j] * w[2][k]));
                }
    }
    return weight;
}

double FEMTree::_nearestMultiSplatPointData(const DensityEstimator* density, RegularTreeNode* node, const Point3D& p,
                                            const DataFieldValue& v, SparseNodeData<DataFieldValue>& field,
                                            PointSupportKey<2>& densityKey, int dim)
{
    double weight = 1;
    if (density)
    {
        double depth;
        _getSampleDepthAndWeight(*density, p, densityKey, depth, weight);
    }
    for (RegularTreeNode* n = node; n && localDepth(n) >= 0; n = n->parent)
        if (IsActiveNode(n))
            AtomicAccumulate(field[n], v * (std::ldexp(1.0, localDepth(n) * dim) * weight));
    return weight;
}

} // namespace surface_fit
