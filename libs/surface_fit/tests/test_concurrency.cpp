// Concurrent node creation and sparse-data creation. Also built with
// ThreadSanitizer, which sees the synchronisation of the library's own pool.

#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <chrono>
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
