// Point insertion (included by tree/FEMTree.h).

#include <cstdio>
#include <vector>

namespace surface_fit {

// One batch of points merged into the samples of their leaves: a leaf's sample is
// made when its first point (in input order) arrives, and its sums add the points
// in input order, exactly as one pass over the batch would; the work is shared by
// the threads (first points found and numbered per static chunk in chunk order,
// each sample summed by the one task that owns its block of sample numbers).
// Returns the points merged.
inline size_t FEMTreeInitializer::MergeBatch(int n, const std::vector<Point3D>& points,
                                             const std::vector<MultiPointStreamData>& data,
                                             const std::vector<double>& weights,
                                             const std::vector<RegularTreeNode*>& leaves,
                                             std::vector<int>& nodeToSample,
                                             std::vector<NodeAndPointSample>& samples,
                                             std::vector<MultiPointStreamData>& sampleData)
{
    const int threads = n < kSerialBelow ? 1 : ThreadCount();
    auto chunk = [&](int t, long long& b, long long& e) { detail::StaticChunk(0, n, t, threads, b, e); };
    auto runTasks = [&](auto&& body) {
        if (threads == 1)
            body(0);
        else
            ParallelTasks(threads, body);
    };
    // Node indices and the largest one.
    std::vector<int> nodeIndex(static_cast<size_t>(n), -1), chunkMax(static_cast<size_t>(threads), -1);
    std::vector<size_t> chunkCount(static_cast<size_t>(threads), 0), chunkNew(static_cast<size_t>(threads), 0);
    runTasks([&](int t) {
        long long b, e;
        chunk(t, b, e);
        int m = -1;
        size_t count = 0;
        for (long long i = b; i < e; i++)
        {
            const RegularTreeNode* node = leaves[static_cast<size_t>(i)];
            if (!node)
                continue;
            int nIdx = node->nodeData.nodeIndex;
            if (nIdx < 0)
                FatalError("FEMTreeInitializer::Initialize: node without index\n");
            nodeIndex[static_cast<size_t>(i)] = nIdx;
            m = nIdx > m ? nIdx : m;
            count++;
        }
        chunkMax[static_cast<size_t>(t)] = m;
        chunkCount[static_cast<size_t>(t)] = count;
    });
    int maxIndex = -1;
    size_t merged = 0;
    for (int t = 0; t < threads; t++)
    {
        maxIndex = chunkMax[static_cast<size_t>(t)] > maxIndex ? chunkMax[static_cast<size_t>(t)] : maxIndex;
        merged += chunkCount[static_cast<size_t>(t)];
    }
    if (maxIndex < 0)
        return 0;
    if (static_cast<size_t>(maxIndex) >= nodeToSample.size())
        nodeToSample.resize(static_cast<size_t>(maxIndex) + 1, -1);

    // The first point of each node without a sample: the smallest point number that
    // claims the node's entry (-2 - k), kept by compare-and-swap.
    std::vector<char> first(static_cast<size_t>(n), 0);
    runTasks([&](int t) {
        long long b, e;
        chunk(t, b, e);
        for (long long i = b; i < e; i++)
        {
            int nIdx = nodeIndex[static_cast<size_t>(i)];
            if (nIdx < 0)
                continue;
            int* slot = &nodeToSample[static_cast<size_t>(nIdx)];
            int mine = -2 - static_cast<int>(i);
            int cur = __atomic_load_n(slot, __ATOMIC_RELAXED);
            // -1: no sample yet; <= -2: claimed by point -2 - cur; >= 0: has a sample.
            while ((cur == -1 || cur < mine) &&
                   !__atomic_compare_exchange_n(slot, &cur, mine, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            {
            }
        }
    });
    runTasks([&](int t) {
        long long b, e;
        chunk(t, b, e);
        size_t fresh = 0;
        for (long long i = b; i < e; i++)
        {
            int nIdx = nodeIndex[static_cast<size_t>(i)];
            if (nIdx >= 0 && nodeToSample[static_cast<size_t>(nIdx)] == -2 - static_cast<int>(i))
            {
                first[static_cast<size_t>(i)] = 1;
                fresh++;
            }
        }
        chunkNew[static_cast<size_t>(t)] = fresh;
    });
    // New samples numbered in input order.
    size_t base = samples.size();
    std::vector<size_t> chunkBase(static_cast<size_t>(threads));
    for (int t = 0; t < threads; t++)
    {
        chunkBase[static_cast<size_t>(t)] = base;
        base += chunkNew[static_cast<size_t>(t)];
    }
    samples.resize(base);
    sampleData.resize(base);
    runTasks([&](int t) {
        long long b, e;
        chunk(t, b, e);
        size_t next = chunkBase[static_cast<size_t>(t)];
        for (long long i = b; i < e; i++)
            if (first[static_cast<size_t>(i)])
            {
                samples[next].node = leaves[static_cast<size_t>(i)];
                nodeToSample[static_cast<size_t>(nodeIndex[static_cast<size_t>(i)])] = static_cast<int>(next);
                next++;
            }
    });
    // Sums: task t owns the samples of blocks t, t + threads, ... (64 samples a block).
    std::vector<int> sampleOf(static_cast<size_t>(n), -1);
    runTasks([&](int t) {
        long long b, e;
        chunk(t, b, e);
        for (long long i = b; i < e; i++)
        {
            int nIdx = nodeIndex[static_cast<size_t>(i)];
            if (nIdx >= 0)
                sampleOf[static_cast<size_t>(i)] = nodeToSample[static_cast<size_t>(nIdx)];
        }
    });
    runTasks([&](int t) {
        for (int i = 0; i < n; i++)
        {
            int idx = sampleOf[static_cast<size_t>(i)];
            if (idx < 0 || (idx >> 6) % threads != t)
                continue;
            size_t k = static_cast<size_t>(i);
            double weight = weights[k];
            NodeAndPointSample& s = samples[static_cast<size_t>(idx)];
            s.sample.data += points[k] * weight;
            s.sample.weight += weight;
            sampleData[static_cast<size_t>(idx)] += data[k] * weight;
        }
    });
    return merged;
}

template <class Init>
size_t FEMTreeInitializer::Initialize(RegularTreeNode& root, InputPointStreamWithData& stream, int maxDepth,
                                      std::vector<NodeAndPointSample>& samples,
                                      std::vector<MultiPointStreamData>& sampleData, bool mergeNodeSamples,
                                      Allocator* allocator, Init&& initializer, const ProcessData& processData)
{
    size_t inserted = 0, outOfBound = 0, badData = 0;
    std::vector<int> nodeToSample;
    // Points are read in batches: the weights on the calling thread (in input
    // order), the walks down to the leaves on all threads (creating nodes), the
    // samples merged on the calling thread in input order again.
    constexpr int kBatch = 1 << 15;
    std::vector<Point3D> points(kBatch);
    std::vector<MultiPointStreamData> data(kBatch);
    std::vector<double> weights(kBatch);
    std::vector<RegularTreeNode*> leaves(kBatch);
    ProfileMark mark = ProfileMark::now(), reading, weighing, descent, merging;
    for (;;)
    {
        int n = stream.nextPoints(points.data(), data.data(), kBatch);
        ProfileAdd(reading, mark);
        if (n <= 0)
            break;
        for (int i = 0; i < n; i++)
        {
            Point3D& p = points[static_cast<size_t>(i)];
            double weight = processData(p, data[static_cast<size_t>(i)]);
            if (!(weight > 0))
            {
                badData++;
                weight = 0;
            }
            else
            {
                for (int a = 0; a < 3; a++)
                    if (!(p[a] >= 0 && p[a] <= 1))
                    {
                        outOfBound++;
                        weight = 0;
                        break;
                    }
            }
            weights[static_cast<size_t>(i)] = weight;
        }
        ProfileAdd(weighing, mark);
        ParallelFor(0, n, [&](long long i) {
            size_t k = static_cast<size_t>(i);
            leaves[k] = nullptr;
            if (!(weights[k] > 0))
                return;
            const Point3D& p = points[k];
            RegularTreeNode* node = &root;
            Point3D center(0.5, 0.5, 0.5);
            double width = 1;
            for (int depth = 0; depth < maxDepth; depth++)
            {
                node = StepTowards(node->EnsureChildren(allocator, initializer), p, center, width);
            }
            leaves[k] = node;
        });
        ProfileAdd(descent, mark);
        if (mergeNodeSamples)
            inserted += MergeBatch(n, points, data, weights, leaves, nodeToSample, samples, sampleData);
        else
            for (int i = 0; i < n; i++)
            {
                size_t k = static_cast<size_t>(i);
                RegularTreeNode* node = leaves[k];
                if (!node)
                    continue;
                double weight = weights[k];
                NodeAndPointSample s;
                s.node = node;
                s.sample = ProjectiveData<Point3D, double>(points[k] * weight, weight);
                samples.push_back(s);
                sampleData.push_back(data[k] * weight);
                inserted++;
            }
        ProfileAdd(merging, mark);
    }
    ProfileStepLine("read: points from the stream", reading);
    ProfileStepLine("read: weights", weighing);
    ProfileStepLine("read: descent to the leaves", descent);
    ProfileStepLine("read: sample merge", merging);
    stream.reset();
    if (outOfBound)
        std::fprintf(stderr, "[WARNING] Found out-of-bound points: %d\n", static_cast<int>(outOfBound));
    if (badData)
        std::fprintf(stderr, "[WARNING] Found bad data: %d\n", static_cast<int>(badData));
    FEMTree::MemoryUsage();
    return inserted;
}

} // namespace surface_fit
