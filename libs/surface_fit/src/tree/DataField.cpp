// The sample data field: sample data splatted, with its weight, into degree-1
// coefficients at the sample's leaf and every ancestor.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "tree/FEMTree.h"

namespace surface_fit {

namespace {
// Most coarse-depth slots a thread sums on its own (32 bytes each).
constexpr size_t kLocalDataSlots = size_t(1) << 15;
} // namespace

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

    // Every sample adds to the window of each of its ancestors, so the few slots of
    // the coarse depths take an addition from nearly every sample: atomic additions
    // there would all contend for the same cache lines. Each thread sums those into
    // its own copy instead, and the copies are added in thread order afterwards
    // (the same sums for a given thread count, every run). Slots follow node
    // indices, which the finalised tree orders by depth, so the coarse depths' slots
    // are a prefix; the finer slots, each hit by a few nearby samples, go through
    // per-chunk sums added in chunk order.
    const int threads = ThreadCount();
    int localSlots = 0;
    if (threads > 1)
    {
        size_t slotsBelow = 0, from = 0;
        for (int g = 0; g < _sNodes.levels(); g++)
        {
            size_t to = std::min(indexCount, static_cast<size_t>(std::max(0, _sNodes.end(g))));
            for (; from < to; from++)
                slotsBelow += touched[from];
            if (slotsBelow > kLocalDataSlots)
                break;
            localSlots = static_cast<int>(slotsBelow);
        }
    }
    std::vector<unsigned char>().swap(touched);
    std::vector<DataFieldValue> local(static_cast<size_t>(threads) * static_cast<size_t>(localSlots),
                                      field.data.defaultValue);
    ChunkSums<DataFieldValue> splats(field.data.defaultValue);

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
        DataFieldSink sink;
        sink.sums = &splats;
        if (localSlots > 0)
        {
            sink.local = local.data() + t * static_cast<size_t>(localSlots);
            sink.localSlots = localSlots;
        }
        if (nearest)
            _nearestMultiSplatPointData(density, s.node, p, v, field, densityKeys[t], 2, sink);
        else
            _multiSplatPointData(density, s.node, p, v, field, densityKeys[t], dataKeys[t], 2, sink);
    });
    if (localSlots > 0)
        ParallelForGrain(0, localSlots, 256, [&](long long slot) {
            DataFieldValue& value = field.data[static_cast<size_t>(slot)];
            for (size_t t = 0; t < static_cast<size_t>(threads); t++)
                value += local[t * static_cast<size_t>(localSlots) + static_cast<size_t>(slot)];
        });
    splats.combine([&](size_t slot, const DataFieldValue& v) { field.data[slot] += v; });
    MemoryUsage();
    return field;
}

namespace {
// slot += u, one atomic addition per component (plain additions on one thread).

// field[node] += u, into the thread's own sums when the node's slot is one of them.
void Accumulate(SparseNodeData<FEMTree::DataFieldValue>& field, const RegularTreeNode* node,
                const FEMTree::DataFieldValue& u, const FEMTree::DataFieldSink& sink)
{
    if (sink.local)
    {
        int i = node->nodeData.nodeIndex;
        if (i >= 0 && static_cast<size_t>(i) < field.indices.size())
        {
            int slot = field.indices[static_cast<size_t>(i)];
            if (slot >= 0 && slot < sink.localSlots)
            {
                sink.local[slot] += u;
                return;
            }
        }
    }
    int slot = field.slotOf(node);
    FEMTree::DataFieldValue& value = field.data[static_cast<size_t>(slot)];
    if (sink.sums)
        sink.sums->add(value, static_cast<size_t>(slot), u);
    else
        value += u;
}
} // namespace

double FEMTree::_multiSplatPointData(const DensityEstimator* density, RegularTreeNode* node, const Point3D& p,
                                     const DataFieldValue& v, SparseNodeData<DataFieldValue>& field,
                                     PointSupportKey<2>& densityKey, PointSupportKey<1>& dataKey, int dim,
                                     const DataFieldSink& sink)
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
                        Accumulate(field, m, u * (w[0][i] * w[1][j] * w[2][k]), sink);
                }
    }
    return weight;
}

double FEMTree::_nearestMultiSplatPointData(const DensityEstimator* density, RegularTreeNode* node, const Point3D& p,
                                            const DataFieldValue& v, SparseNodeData<DataFieldValue>& field,
                                            PointSupportKey<2>& densityKey, int dim, const DataFieldSink& sink)
{
    double weight = 1;
    if (density)
    {
        double depth;
        _getSampleDepthAndWeight(*density, p, densityKey, depth, weight);
    }
    for (RegularTreeNode* n = node; n && localDepth(n) >= 0; n = n->parent)
        if (IsActiveNode(n))
            Accumulate(field, n, v * (std::ldexp(1.0, localDepth(n) * dim) * weight), sink);
    return weight;
}

} // namespace surface_fit
