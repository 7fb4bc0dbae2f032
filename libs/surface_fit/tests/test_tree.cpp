/*
 * Tests the surface_fit octree from single nodes up to whole trees: child creation, depth and
 * offset arithmetic, record output, block allocation, point lookup, neighbour windows, sample
 * merging and renumbering. The node tests build small trees by hand with a null allocator and
 * release them by hand as well. The tree tests start from a FEMTree, whose spaceRoot() is the node
 * that stands for the unit cube, and pass the tree's own allocator and initializer to calls that
 * may create nodes. Many expected values follow from one rule: bit a of a child's index is its
 * position along axis a.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>

#include "TreeTestUtil.h"

using namespace surface_fit;
using namespace sftest;

namespace {
// Node initializer that stamps consecutive indices, which makes the order in which initChildren
// visits the eight children visible to the test.
struct Counter
{
    // Starting at 100 keeps the stamp apart from the child's position: child 6 gets 106, not 6.
    int next = 100;
    void operator()(RegularTreeNode& n) { n.nodeData.nodeIndex = next++; }
};
} // namespace

TEST(RegularTreeNode, ChildDepthAndOffsetFromParent)
{
    RegularTreeNode parent;
    parent.depth = 3;
    // A child's offset is twice the parent's plus its index bit on that axis. Index 6 is binary
    // 110, so x adds 0 and y and z add 1: 5, 0, 7 become 10, 1, 15.
    parent.off[0] = 5, parent.off[1] = 0, parent.off[2] = 7;
    Counter counter;
    ASSERT_TRUE(parent.initChildren(nullptr, counter));
    RegularTreeNode* c6 = parent.children() + 6;
    EXPECT_EQ(c6->depth, 4);
    EXPECT_EQ(c6->off[0], 10);
    EXPECT_EQ(c6->off[1], 1);
    EXPECT_EQ(c6->off[2], 15);
    EXPECT_EQ(c6->parent, &parent);
    EXPECT_EQ(c6->childIndex(), 6);
    EXPECT_EQ(parent.children()[0].nodeData.nodeIndex, 100);
    EXPECT_EQ(c6->nodeData.nodeIndex, 106);
    parent.cleanChildren(nullptr);
    EXPECT_EQ(parent.children(), nullptr);
}

TEST(RegularTreeNode, NewBroodOffsetsAreIndexBits)
{
    // These eight nodes have no parent to release them, so the test owns the array and frees it
    // with delete[].
    RegularTreeNode* b = RegularTreeNode::NewBrood(nullptr);
    for (int c = 0; c < 8; c++)
    {
        EXPECT_EQ(b[c].depth, 0);
        // Axis 0 takes the lowest bit: index 5, binary 101, sits at offset (1, 0, 1).
        for (int a = 0; a < 3; a++)
            EXPECT_EQ(b[c].off[a], (c >> a) & 1);
        EXPECT_EQ(b[c].parent, nullptr);
    }
    delete[] b;
}

TEST(RegularTreeNode, MaxDepthLeavesAndReset)
{
    RegularTreeNode root;
    EXPECT_EQ(root.maxDepth(), 0);
    // A node without children counts itself as one leaf.
    EXPECT_EQ(root.leaves(), 1u);
    root.initChildren(nullptr);
    root.children()[3].initChildren(nullptr);
    EXPECT_EQ(root.maxDepth(), 2);
    // Child 3 stops being a leaf once it is split, which leaves its 7 siblings plus its own 8
    // children.
    EXPECT_EQ(root.leaves(), 15u);
    root.cleanChildren(nullptr);

    // Three levels; scramble depths/offsets, then reset and check against the path.
    RegularTreeNode* brood = RegularTreeNode::NewBrood(nullptr);
    Refine(&brood[2], 2);
    // Neither value can be right for a node this shallow, so a node that the reset skips fails the
    // checks below.
    brood[2].processNodes([](RegularTreeNode* n) { n->depth = 9, n->off[0] = n->off[1] = n->off[2] = 77; });
    // Marks a sibling outside the subtree, to show that the reset stays below the node it is
    // given.
    brood[3].depth = 5;
    int zero[3] = {0, 0, 0};
    RegularTreeNode::ResetDepthAndOffset(&brood[2], 0, zero);
    brood[2].processNodes([&](RegularTreeNode* n) {
        // Recompute from the path.
        int d = 0, o[3] = {0, 0, 0};
        std::vector<int> path;
        // The climb collects child indices from the node upwards, which is why the loop after it
        // runs in reverse. It stops at brood[2], whose own index 2 must not count: the reset
        // treats that node as depth 0 at offset zero.
        for (RegularTreeNode* m = n; m != &brood[2]; m = m->parent)
            path.push_back(m->childIndex());
        for (auto it = path.rbegin(); it != path.rend(); ++it)
        {
            d++;
            // Each level doubles the offset and adds the index bit. The path 3 then 6 gives x =
            // 2*1+0 = 2, y = 2*1+1 = 3 and z = 2*0+1 = 1.
            for (int a = 0; a < 3; a++)
                o[a] = 2 * o[a] + ((*it >> a) & 1);
        }
        EXPECT_EQ(n->depth, d);
        for (int a = 0; a < 3; a++)
        {
            EXPECT_EQ(n->off[a], o[a]);
            EXPECT_LT(n->off[a], 1 << d);
        }
    });
    EXPECT_EQ(brood[3].depth, 5); // siblings untouched
    for (int c = 0; c < 8; c++)
        brood[c].cleanChildren(nullptr);
    delete[] brood;
}

TEST(RegularTreeNode, WriteEmitsPreOrderRecords)
{
    RegularTreeNode root;
    root.initChildren(nullptr);
    root.children()[7].initChildren(nullptr);
    FILE* f = std::tmpfile();
    ASSERT_TRUE(f);
    ASSERT_TRUE(root.write(f));
    // One root, its 8 children and the 8 children of child 7 make 17 records of 32 bytes, 544 in
    // all.
    EXPECT_EQ(std::ftell(f), 17 * 32);
    std::rewind(f);
    // A reader: children word non-zero <=> eight child records follow.
    std::function<int(void)> readSubtree = [&]() -> int {
        unsigned char rec[32];
        // A short read sinks the total far below zero, so truncated output cannot add up to the
        // expected count.
        if (std::fread(rec, 1, 32, f) != 32)
            return -1000;
        unsigned long long kids;
        // Copying avoids a misaligned read, as a plain byte array promises no alignment for an
        // 8-byte integer.
        std::memcpy(&kids, rec + 16, 8);
        int count = 1;
        if (kids)
            for (int c = 0; c < 8; c++)
                count += readSubtree();
        return count;
    };
    EXPECT_EQ(readSubtree(), 17);
    std::fclose(f);
    root.cleanChildren(nullptr);
}

TEST(Allocator, BlockAccounting)
{
    SingleThreadedAllocator a;
    a.set(16);
    // A request for nothing returns null and must not open a block.
    EXPECT_EQ(a.newElements(0), nullptr);
    EXPECT_EQ(a.blockCount(), 0u);
    std::vector<RegularTreeNode*> got;
    for (int i = 0; i < 8; i++)
        got.push_back(a.newElements(8));
    // Blocks of 16 hold two requests of 8, so eight requests fill four blocks. The first two
    // results are adjacent, and the third starts a new block.
    EXPECT_EQ(a.blockCount(), 4u);
    EXPECT_EQ(got[1], got[0] + 8);
    EXPECT_NE(got[2], got[1] + 8);

    // Setting a new block size also starts the accounting afresh: the count below is 2, not 4 plus
    // 2.
    a.set(12);
    RegularTreeNode* first = a.newElements(8);
    RegularTreeNode* second = a.newElements(8);
    EXPECT_EQ(a.blockCount(), 2u);
    // After the first 8 of 12 only 4 elements are left. A request is never split across blocks, so
    // the second one opens a new block and leaves 4 remaining there.
    EXPECT_NE(second, first + 8);
    EXPECT_EQ(a.remains(), 4);

    // 13 elements cannot fit even an empty block of 12, so the request has to throw.
    EXPECT_THROW(a.newElements(13), InternalError);
}

TEST(FEMTreeTest, FreshTreeHasSixteenNodes)
{
    FEMTree tree(4096);
    // Two groups of eight exist from the start: the root brood with indices 0 to 7, and the
    // children of its first node with 8 to 15. The space root is the first of the latter, hence
    // index 8.
    EXPECT_EQ(tree.nodeCountValue(), 16);
    EXPECT_EQ(tree.depthOffset(), 0);
    RegularTreeNode* sr = tree.spaceRoot();
    EXPECT_EQ(sr, tree.tree()[0].children());
    EXPECT_EQ(sr->depth, 0);
    EXPECT_EQ(sr->nodeData.nodeIndex, 8);
    EXPECT_EQ(sr[1].depth, 1);
    // Depth 0 is already met by the space root, so the lookup returns it and creates nothing.
    EXPECT_EQ(tree.leaf(Point3D(0.3, 0.3, 0.3), 0), sr);
    EXPECT_EQ(tree.nodeCountValue(), 16);
    // With size 0 the tree has no node allocator, yet it must build the same 16 nodes.
    FEMTree heap(0);
    EXPECT_EQ(heap.nodeAllocator(), nullptr);
    EXPECT_EQ(heap.nodeCountValue(), 16);
}

TEST(FEMTreeTest, WindowOfFreshSpaceRootIsNeverFilledFromItself)
{
    FEMTree tree(4096);
    RegularTreeNode* sr = tree.spaceRoot();
    // The space root and its parent share depth 0 before finalisation.
    ASSERT_EQ(sr->parent->depth, sr->depth);
    PointSupportKey<2> key;
    key.set(3);
    auto& w = key.getNeighbors<true>(sr, tree.nodeAllocator(), tree.nodeInitializer());
    // In a 3x3x3 window the flat index 13 is the centre, 1*9 + 1*3 + 1.
    for (int i = 0; i < 27; i++)
        EXPECT_EQ(w.flat(i), i == 13 ? sr : nullptr) << i;
    EXPECT_EQ(tree.nodeCountValue(), 16); // nothing created
    // A child's window holds only the space root's children.
    tree.leaf(Point3D(0.1, 0.1, 0.1), 1);
    auto& cw = key.getNeighbors<false>(sr->children());
    std::set<const RegularTreeNode*> kids;
    for (int c = 0; c < 8; c++)
        kids.insert(sr->children() + c);
    int n = 0;
    for (int i = 0; i < 27; i++)
        if (cw.flat(i))
        {
            n++;
            EXPECT_TRUE(kids.count(cw.flat(i)));
        }
    // Child 0 sits at offset (0, 0, 0), so its window covers offsets -1 to 1 on each axis. Only 0
    // and 1 lie in the cube, which gives 2*2*2 nodes and leaves the other 19 entries null.
    EXPECT_EQ(n, 8);
    ConstPointSupportKey<2> ckey;
    ckey.set(3);
    auto& c0 = ckey.getNeighbors(sr);
    EXPECT_EQ(c0.flat(13), sr);
}

TEST(FEMTreeTest, LeafTieRuleAndBounds)
{
    FEMTree tree(4096);
    RegularTreeNode* sr = tree.spaceRoot();
    // A coordinate exactly on the splitting plane belongs to the lower child. The slightest step
    // above it in x sets bit 0 and moves the point to child 1.
    RegularTreeNode* a = tree.leaf(Point3D(0.5, 0.5, 0.5), 1);
    EXPECT_EQ(a, sr->children() + 0);
    RegularTreeNode* b = tree.leaf(Point3D(0.5000001, 0.5, 0.5), 1);
    EXPECT_EQ(b, sr->children() + 1);
    // Both ends of the unit cube are inclusive, so the far corner gets a leaf while points just
    // past either end yield null.
    EXPECT_NE(tree.leaf(Point3D(1, 1, 1), 2), nullptr);
    EXPECT_EQ(tree.leaf(Point3D(1.0000001, 0.5, 0.5), 2), nullptr);
    EXPECT_EQ(tree.leaf(Point3D(-0.0000001, 0.5, 0.5), 2), nullptr);
    const FEMTree& ct = tree;
    // The const lookup takes no depth and stops at the deepest existing node. Here that is the
    // depth 2 cell made for the corner (1, 1, 1), which spans 0.75 to 1 on each axis.
    EXPECT_EQ(ct.leaf(Point3D(0.9, 0.9, 0.9))->depth, 2);
}

TEST(FEMTreeInitializerTest, MergesSamplesPerLeaf)
{
    FEMTree tree(4096);
    std::vector<NodeAndPointSample> samples;
    std::vector<MultiPointStreamData> data;
    std::vector<PointAndData> pairs;
    MultiPointStreamData d;
    d.normal() = Point3D(1, 0, 0);
    // At depth 8 a cell is 1/256 wide. Cell 25 spans about 0.09766 to 0.10156, so x = 0.098 and x
    // = 0.1 share a leaf, while 0.7 gets its own.
    pairs.emplace_back(Point3D(0.098, 0.3, 0.3), d);
    d.normal() = Point3D(0, 1, 0);
    pairs.emplace_back(Point3D(0.1, 0.3, 0.3), d);
    pairs.emplace_back(Point3D(0.7, 0.3, 0.3), d);
    MemoryInputPointStreamWithData stream(pairs.data(), pairs.size());
    int call = 0;
    size_t n = FEMTreeInitializer::Initialize(
        *tree.spaceRoot(), stream, 8, samples, data, true, tree.nodeAllocator(), tree.nodeInitializer(),
        [&](const Point3D&, MultiPointStreamData&) { return call++ == 0 ? 1.0 : 3.0; });
    // The return value counts accepted points, not leaves: three points end up in two samples.
    EXPECT_EQ(n, 3u);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_DOUBLE_EQ(samples[0].sample.weight, 4);
    // The sample stores a weighted sum, so the position appears only after division: (1*0.098 +
    // 3*0.1) / 4 = 0.0995.
    EXPECT_NEAR(samples[0].sample.data[0] / samples[0].sample.weight, 0.0995, 1e-15);
    EXPECT_EQ(samples[0].node->depth, 8);
    EXPECT_EQ(samples[0].node->off[0], 25);
    // Normals are summed with the same weights and not normalised: 1*(1, 0, 0) + 3*(0, 1, 0).
    EXPECT_EQ(data[0].normal(), Point3D(1, 3, 0));
    // The stream was reset.
    Point3D p;
    ASSERT_TRUE(stream.nextPoint(p));
    EXPECT_EQ(p[0], 0.098);
}

TEST(FEMTreeInitializerTest, BadDataCountedBeforeBoundsAndWarnings)
{
    FEMTree tree(4096);
    std::vector<NodeAndPointSample> samples;
    std::vector<MultiPointStreamData> data;
    auto pairs = PairsOf({Point3D(2, 0.5, 0.5), Point3D(1.5, 0.5, 0.5), Point3D(0.5, 0.5, 0.5), Point3D(1, 1, 1)});
    MemoryInputPointStreamWithData stream(pairs.data(), pairs.size());
    int call = 0;
    testing::internal::CaptureStderr();
    size_t n = FEMTreeInitializer::Initialize(*tree.spaceRoot(), stream, 3, samples, data, true,
                                              tree.nodeAllocator(), tree.nodeInitializer(),
                                              [&](const Point3D&, MultiPointStreamData&) {
                                                  // The first point gets weight zero and the others
                                                  // NaN, and both count as bad. Two of the points also
                                                  // lie outside the cube, but the weight is checked
                                                  // first, so no out-of-bound warning appears.
                                                  return call++ == 0 ? 0.0 : std::nan("");
                                              });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(err, "[WARNING] Found bad data: 4\n");

    // Starting at 1 gives the first point weight 0 and the others weight 1. The first is then bad,
    // the second out of bounds, and the last two are accepted, including the corner (1, 1, 1).
    call = 1;
    testing::internal::CaptureStderr();
    n = FEMTreeInitializer::Initialize(*tree.spaceRoot(), stream, 3, samples, data, true, tree.nodeAllocator(),
                                       tree.nodeInitializer(), [&](const Point3D&, MultiPointStreamData&) {
                                           return call++ == 1 ? 0.0 : 1.0;
                                       });
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(err, "[WARNING] Found out-of-bound points: 1\n[WARNING] Found bad data: 1\n");
}

TEST(FEMTreeTest, RenumberFollowsPreOrderAndSortedTable)
{
    FEMTree tree(4096);
    std::vector<NodeAndPointSample> samples;
    std::vector<MultiPointStreamData> data;
    Insert(tree, {Point3D(0.1, 0.2, 0.9), Point3D(0.8, 0.6, 0.3), Point3D(0.4, 0.9, 0.55)}, 3, samples, data);
    tree.renumberNodes();
    int expect = 0;
    // The walk starts at the first root-brood node, so its seven siblings are neither visited nor
    // counted. They keep the index they were built with, as the check on node 3 shows.
    tree.tree()[0].processNodes([&](RegularTreeNode* n) {
        EXPECT_EQ(n->nodeData.nodeIndex, expect++);
        EXPECT_EQ(n->nodeData.flags, 0);
    });
    EXPECT_EQ(tree.nodeCountValue(), expect);
    EXPECT_EQ(tree.tree()[3].nodeData.nodeIndex, 3); // construction index kept

    // Sorted table: by depth, then z, then pre-order; slice starts consistent.
    SortedTreeNodes sorted;
    std::vector<int> map;
    sorted.set(tree.tree()[0], &map);
    EXPECT_EQ(map.size(), static_cast<size_t>(expect));
    // The map leads from old index to sorted index, with negative entries for unlisted nodes.
    // Inverting it gives each sorted position its old pre-order index, so that order can be
    // compared inside a slice.
    std::vector<int> oldOf(static_cast<size_t>(sorted.size()), -1);
    for (size_t o = 0; o < map.size(); o++)
        if (map[o] >= 0)
            oldOf[static_cast<size_t>(map[o])] = static_cast<int>(o);
    int total = 0;
    for (int d = 0; d < sorted.levels(); d++)
    {
        const int* s = sorted.sliceStart(d);
        // Levels lie back to back, so each begins where the previous one ended. A level has 2^d
        // slices and 2^d + 1 starts, the last being the end of the level.
        EXPECT_EQ(s[0], total);
        for (int z = 0; z < (1 << d); z++)
            for (int i = s[z]; i < s[z + 1]; i++)
            {
                EXPECT_EQ(sorted[i]->depth, d);
                EXPECT_EQ(sorted[i]->off[2], z);
                EXPECT_EQ(sorted[i]->nodeData.nodeIndex, i);
                if (i > s[z])
                {
                    EXPECT_LT(oldOf[static_cast<size_t>(i - 1)], oldOf[static_cast<size_t>(i)])
                        << "pre-order within a slice";
                }
            }
        total = s[1 << d];
    }
    EXPECT_EQ(sorted.size(), total);
    // Root-brood nodes are never listed; everything else is active (no ghosts).
    EXPECT_EQ(total, expect - 1);
}

TEST(FEMTreeTest, FullDepthCompletesCubeAndBorder)
{
    FEMTree tree(4096);
    tree._setFullDepth(2);
    size_t atDepth2 = 0;
    tree.spaceRoot()->processNodes([&](RegularTreeNode* n) {
        if (n->depth == 2)
            atDepth2++;
        if (n->depth < 2)
        {
            EXPECT_NE(n->children(), nullptr);
        }
    });
    // A complete depth 2 has four cells per axis, 4*4*4 = 64.
    EXPECT_EQ(atDepth2, 64u);
    // Before finalisation the siblings of the space root are outside the cube
    // (local offsets beyond the one-cell border at depth 1 are not refined).
    int d, off[3];
    tree.localDepthAndOffset(tree.spaceRoot() + 7, d, off);
    EXPECT_EQ(d, 1);
    EXPECT_EQ(off[0], 1);
    EXPECT_NE(tree.spaceRoot()[7].children(), nullptr); // offset 1 lies within [-1, 2]
}
