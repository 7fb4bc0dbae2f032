// Concurrent node creation and sparse-data creation. Also built with
// ThreadSanitizer, which sees the synchronisation of the library's own pool.

#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "TreeTestUtil.h"

using namespace surface_fit;
using namespace sftest;

TEST(Concurrency, OverlappingCreatingWindowsRefineEachParentOnce)
{
    FEMTree tree(4096);
    // A complete tree to depth 2, then every thread builds creating 3x3x3 windows
    // around depth-3 nodes of overlapping regions.
    tree._setFullDepth(2);
    std::vector<RegularTreeNode*> depth2;
    tree.spaceRoot()->processNodes([&](RegularTreeNode* n) {
        if (tree.localDepth(n) == 2)
            depth2.push_back(n);
    });
    ASSERT_EQ(depth2.size(), 64u);
    std::vector<PointSupportKey<2>> keys(static_cast<size_t>(ThreadCount()));
    for (auto& k : keys)
        k.set(5);
    // Points around the cube centre: windows of neighbouring nodes overlap heavily.
    const int n = 4000;
    ParallelFor(0, n, [&](long long i) {
        double t = (i % 97) / 97.0, s = (i % 89) / 89.0;
        Point3D p(0.3 + 0.4 * t, 0.3 + 0.4 * s, 0.5 + 0.01 * std::sin(double(i)));
        RegularTreeNode* leaf = tree.leaf(p, 4);
        keys[static_cast<size_t>(ThreadNum())].getNeighbors<true>(leaf, tree.nodeAllocator(),
                                                                   tree.nodeInitializer());
    });
    // Every node index is unique and every node with children has exactly one brood
    // whose nodes point back to it.
    std::set<int> indices;
    size_t count = 0;
    tree.tree()[0].processNodes([&](RegularTreeNode* m) {
        count++;
        indices.insert(m->nodeData.nodeIndex);
        if (RegularTreeNode* c = m->children())
            for (int k = 0; k < 8; k++)
            {
                EXPECT_EQ(c[k].parent, m);
                // (the space root shares depth 0 with its parent before finalisation)
                if (m != tree.tree())
                {
                    EXPECT_EQ(c[k].depth, m->depth + 1);
                }
            }
    });
    // Root-brood siblings 1..7 keep their construction indices 1..7.
    EXPECT_EQ(static_cast<int>(count) + 7, tree.nodeCountValue());
    EXPECT_EQ(indices.size(), count);
}

TEST(Concurrency, SparseNodeDataCreatesOneSlotPerNode)
{
    const int nodes = 5000;
    std::vector<RegularTreeNode> storage(nodes);
    for (int i = 0; i < nodes; i++)
        storage[static_cast<size_t>(i)].nodeData.nodeIndex = (i * 7919) % nodes;
    SparseNodeData<double> field;
    const int rounds = 8;
    ParallelFor(0, static_cast<long long>(nodes) * rounds, [&](long long i) {
        RegularTreeNode* n = &storage[static_cast<size_t>((i * 31) % nodes)];
        AtomicAdd(field[n], 1.0);
    });
    EXPECT_EQ(field.size(), static_cast<size_t>(nodes));
    std::set<int> slots;
    for (auto& n : storage)
    {
        ASSERT_NE(field(&n), nullptr);
        EXPECT_EQ(*field(&n), rounds);
        slots.insert(field.indices[static_cast<size_t>(n.nodeData.nodeIndex)]);
    }
    EXPECT_EQ(slots.size(), static_cast<size_t>(nodes));
}

TEST(Concurrency, ConcurrentLeafDescentCreatesUniqueIndices)
{
    FEMTree tree(64);
    ParallelFor(0, 3000, [&](long long i) {
        Point3D p((i % 13) / 13.0, (i % 17) / 17.0, (i % 19) / 19.0);
        ASSERT_NE(tree.leaf(p, 5), nullptr);
    });
    std::set<int> indices;
    size_t count = 0;
    tree.tree()[0].processNodes([&](RegularTreeNode* m) {
        count++;
        indices.insert(m->nodeData.nodeIndex);
    });
    EXPECT_EQ(indices.size(), count);
    for (int i = 0; i < 3000; i++)
    {
        Point3D p((i % 13) / 13.0, (i % 17) / 17.0, (i % 19) / 19.0);
        EXPECT_EQ(tree.localDepth(static_cast<const FEMTree&>(tree).leaf(p)), 5);
    }
}

TEST(Concurrency, NormalSplattingAndThickeningOnManyThreads)
{
    // Splatting creates nodes through creating windows and descents; thickening
    // creates them through 5x5x5 windows and clears ghost bits, all in parallel.
    SphereTree s(1500, 5, 2);
    std::set<int> indices;
    s.tree.tree()[0].processNodes([&](RegularTreeNode* m) {
        if (m->nodeData.nodeIndex >= 0)
        {
            EXPECT_TRUE(indices.insert(m->nodeData.nodeIndex).second);
        }
    });
    EXPECT_EQ(indices.size(), static_cast<size_t>(s.tree.nodesSize()));
    EXPECT_GT(s.normals->size(), 0u);
    EXPECT_TRUE(std::isfinite(s.pointWeightSum));
}

// The pool: each chunk of a loop sees its own number (the static chunk of that
// range), a loop inside a chunk runs whole, and a loop of a second host thread
// completes while another loop owns the pool.
TEST(Pool, ChunkNumbersNestedLoopsAndASecondHostThread)
{
    const int threads = ThreadCount();
    ASSERT_GE(threads, 2) << "run with at least two threads";
    const long long n = 1000;
    std::vector<int> seen(static_cast<size_t>(n), -1);
    ParallelFor(0, n, [&](long long i) { seen[static_cast<size_t>(i)] = ThreadNum(); });
    for (int t = 0; t < threads; t++)
    {
        long long b, e;
        detail::StaticChunk(0, n, t, threads, b, e);
        for (long long i = b; i < e; i++)
            ASSERT_EQ(seen[static_cast<size_t>(i)], t) << "iteration " << i;
    }

    std::vector<double> inner(200, 0.);
    ParallelFor(0, 200, [&](long long i) {
        inner[static_cast<size_t>(i)] = ParallelSum(0, 300, [](long long) { return 1.0; });
    });
    for (double v : inner)
        ASSERT_EQ(v, 300.0);

    std::atomic<bool> secondDone{false}, timedOut{false};
    double secondSum = 0;
    std::thread second;
    ParallelFor(0, 100 * threads, [&](long long i) {
        if (i != 0)
            return;
        // The first chunk starts the second host thread and waits for its loop.
        second = std::thread([&] {
            secondSum = ParallelSum(0, 5000, [](long long k) { return double(k); });
            secondDone = true;
        });
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!secondDone && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        timedOut = !secondDone;
    });
    second.join();
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(secondSum, 5000.0 * 4999 / 2);
}

namespace {
// Everything of a finalised tree that later passes read, in a comparable form: the
// samples (node cell, exact sums), the flags and indices of every node in
// pre-order, and the sorted table (cells and slice starts).
struct TreeImage
{
    std::vector<std::array<double, 8>> samples;
    std::vector<std::array<int, 6>> nodes;
    std::vector<std::array<int, 4>> sorted;
    std::vector<int> starts;
    bool operator==(const TreeImage& o) const
    {
        return samples == o.samples && nodes == o.nodes && sorted == o.sorted && starts == o.starts;
    }
};

std::array<int, 4> Cell(const RegularTreeNode* n) { return {n->depth, n->off[0], n->off[1], n->off[2]}; }

// Random points (two of five in a small corner, so leaves hold many points) with
// random weights and normals, inserted at depth 7 and finalised, on `threads` threads.
TreeImage BuildTree(int threads)
{
    int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    std::vector<PointAndData> pairs;
    std::vector<double> weights;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int i = 0; i < 70000; i++)
    {
        double s = i % 5 < 2 ? 0.05 : 1.0;
        MultiPointStreamData d;
        d.normal() = Point3D(unit(random) - 0.5, unit(random) - 0.5, unit(random) - 0.5);
        pairs.emplace_back(Point3D(s * unit(random), s * unit(random), s * unit(random)), d);
    }
    FEMTree tree(4096);
    std::vector<NodeAndPointSample> samples;
    std::vector<MultiPointStreamData> data;
    MemoryInputPointStreamWithData stream(pairs.data(), pairs.size());
    // The weight of a point follows from its data alone, whichever thread asks.
    auto weightOf = [](const Point3D& p) { return 0.25 + p[0] * 3.7 + p[1] * p[2]; };
    FEMTreeInitializer::Initialize(*tree.spaceRoot(), stream, 7, samples, data, true, tree.nodeAllocator(),
                                   tree.nodeInitializer(),
                                   [&](const Point3D& p, MultiPointStreamData&) { return weightOf(p); });
    // Oracle: one pass in input order, a leaf's sample made at its first point.
    std::map<const RegularTreeNode*, size_t> sampleOf;
    std::vector<NodeAndPointSample> expected;
    std::vector<MultiPointStreamData> expectedData;
    for (const PointAndData& pd : pairs)
    {
        const RegularTreeNode* leaf = static_cast<const FEMTree&>(tree).leaf(pd.first);
        auto it = sampleOf.emplace(leaf, expected.size()).first;
        if (it->second == expected.size())
        {
            expected.emplace_back();
            expected.back().node = const_cast<RegularTreeNode*>(leaf);
            expectedData.emplace_back();
        }
        double w = weightOf(pd.first);
        expected[it->second].sample.data += pd.first * w;
        expected[it->second].sample.weight += w;
        expectedData[it->second] += pd.second * w;
    }
    EXPECT_EQ(samples.size(), expected.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < samples.size() && i < expected.size() && mismatches < 5; i++)
    {
        bool same = samples[i].node == expected[i].node && samples[i].sample.weight == expected[i].sample.weight;
        for (int a = 0; a < 3; a++)
            same = same && samples[i].sample.data[a] == expected[i].sample.data[a] &&
                   data[i].normal()[a] == expectedData[i].normal()[a];
        EXPECT_TRUE(same) << "sample " << i << ", " << threads << " threads";
        mismatches += same ? 0 : 1;
    }
    tree.renumberNodes();
    SparseNodeData<Point3D> normals;
    for (size_t i = 0; i < samples.size(); i++)
        normals[samples[i].node] = data[i].normal();
    FEMTree::HasNormalDataFunctor has{normals};
    tree.finalizeForMultigrid(3, has, &normals, nullptr);

    TreeImage image;
    for (size_t i = 0; i < samples.size(); i++)
    {
        const auto& s = samples[i].sample;
        const Point3D& n = data[i].normal();
        image.samples.push_back({static_cast<double>(samples[i].node->depth), s.data[0], s.data[1], s.data[2],
                                 s.weight, n[0], n[1], n[2]});
    }
    tree.tree()[0].processNodes([&](const RegularTreeNode* n) {
        image.nodes.push_back({n->depth, n->off[0], n->off[1], n->off[2], n->nodeData.flags, n->nodeData.nodeIndex});
    });
    const SortedTreeNodes& sorted = tree.sortedNodes();
    // Oracle for the table: every active node, by depth, then z, then pre-order.
    std::map<const RegularTreeNode*, int> preOrder;
    int active = 0;
    tree.tree()[0].processNodes([&](const RegularTreeNode* n) {
        preOrder.emplace(n, static_cast<int>(preOrder.size()));
        active += IsActiveNode(n) ? 1 : 0;
    });
    EXPECT_EQ(sorted.size(), active);
    size_t unordered = 0;
    for (int d = 0; d < sorted.levels(); d++)
        for (int z = 0; z < (1 << d); z++)
            for (int i = sorted.sliceStart(d)[z]; i < sorted.sliceStart(d)[z + 1]; i++)
            {
                bool ok = sorted[i]->depth == d && sorted[i]->off[2] == z && IsActiveNode(sorted[i]) &&
                          (i == sorted.sliceStart(d)[z] || preOrder[sorted[i - 1]] < preOrder[sorted[i]]);
                if (!ok && unordered++ < 5)
                    ADD_FAILURE() << "table entry " << i << ", " << threads << " threads";
            }
    for (int i = 0; i < sorted.size(); i++)
        image.sorted.push_back(Cell(sorted[i]));
    for (int d = 0; d < sorted.levels(); d++)
        for (int z = 0; z <= (1 << d); z++)
            image.starts.push_back(sorted.sliceStart(d)[z]);
    omp_set_num_threads(saved);
    return image;
}
} // namespace

// The input merge, the finalisation flags and the sorted table share their work
// between the threads; what they produce is that of one thread, bit for bit.
TEST(Concurrency, InputMergeAndFinalisationMatchOneThread)
{
    ASSERT_GE(ThreadCount(), 2) << "run with at least two threads";
    TreeImage one = BuildTree(1);
    ASSERT_GT(one.samples.size(), 1000u);
    ASSERT_LT(one.samples.size(), 60000u) << "leaves should merge points";
    ASSERT_GT(one.sorted.size(), 10000u);
    for (int threads : {2, ThreadCount()})
    {
        TreeImage many = BuildTree(threads);
        EXPECT_EQ(many.samples, one.samples) << threads << " threads";
        EXPECT_EQ(many.nodes, one.nodes) << threads << " threads";
        EXPECT_EQ(many.sorted, one.sorted) << threads << " threads";
        EXPECT_EQ(many.starts, one.starts) << threads << " threads";
    }
}
