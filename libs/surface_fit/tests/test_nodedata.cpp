/*
 * Checks the storage that attaches values to tree nodes. SparseNodeData turns a node's nodeIndex
 * into a slot through its indices array and keeps the values in a BlockedVector, while
 * DenseNodeData holds a value for each index from the start. In both, operator() only looks up and
 * gives null where there is no value, whereas operator[] gives access for writing. ProjectiveData
 * is a weighted sum that is divided by its weight on reading.
 */
#include <gtest/gtest.h>

#include "geometry/Point.h"
#include "tree/NodeData.h"

using namespace surface_fit;

namespace {
// The containers are addressed by nodeIndex, so a lone node with that field set is enough and no
// tree has to be built.
struct IndexedNode : RegularTreeNode
{
    explicit IndexedNode(int i) { nodeData.nodeIndex = i; }
};
} // namespace

TEST(BlockedVectorTest, GrowthAndWarning)
{
    BlockedVector<int> v;
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.tableSize(), 10u);
    EXPECT_EQ(v.resize(1024, 7), 1023u);
    EXPECT_EQ(v.blockCount(), 1u);
    // Blocks hold 1024 values, so value 1025 opens a second one. A growing resize returns the
    // index of the new last element, here 1024.
    EXPECT_EQ(v.resize(1025, 8), 1024u);
    EXPECT_EQ(v.blockCount(), 2u);
    EXPECT_EQ(v[1023], 7);
    EXPECT_EQ(v[1024], 8);
    EXPECT_EQ(v[2047], 8); // the fill of the block's allocation
    int* stable = &v[5];
    // 10241 = 10 * 1024 + 1 values need an eleventh block, so the table of 10 block pointers grows
    // to 20. The blocks themselves stay in place, which keeps pointers to elements valid.
    v.resize(10241, 9);
    EXPECT_EQ(v.tableSize(), 20u);
    EXPECT_EQ(v.blockCount(), 11u);
    EXPECT_EQ(stable, &v[5]);
    testing::internal::CaptureStderr();
    // A size that does not grow the vector changes nothing, and the call returns the current size,
    // not the last index.
    EXPECT_EQ(v.resize(10241, 0), 10241u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[WARNING] BlockedVector::resize: new size must be greater than old size: 10241 > 10241\n");

    BlockedVector<int> copy;
    copy = v;
    EXPECT_EQ(copy.size(), v.size());
    EXPECT_EQ(copy[10240], 9);
    EXPECT_NE(&copy[0], &v[0]);
}

TEST(SparseNodeDataTest, SlotsInCreationOrder)
{
    SparseNodeData<double> s;
    EXPECT_EQ(s.size(), 0u);
    IndexedNode a(5), b(2000), c(7);
    // Looking up a node without a value must not create one; the first use of operator[] does
    // that.
    EXPECT_EQ(s(&a), nullptr);
    s[&a] = 1.5;
    s[&b] = 2.5;
    s[&a] += 1;
    EXPECT_EQ(s.size(), 2u);
    EXPECT_EQ(s.indices.size(), 2001u);
    // indices reaches up to the highest node index used, 2000, with -1 for nodes without a value.
    // Slots follow the order of first use: a gets 0, b gets 1.
    for (size_t i = 0; i < s.indices.size(); i++)
        EXPECT_EQ(s.indices[i], i == 5 ? 0 : i == 2000 ? 1 : -1);
    EXPECT_EQ(*s(&a), 2.5);
    EXPECT_EQ(s(&c), nullptr);
    IndexedNode neg(-1), far(5000);
    EXPECT_EQ(s(&neg), nullptr);
    EXPECT_EQ(s(&far), nullptr);
    // An integer argument means a slot, not a node index, so this reads the value of b.
    EXPECT_EQ(s[1], 2.5);

    // 1025 values: a second data block.
    SparseNodeData<double> big;
    std::vector<RegularTreeNode> nodes(10241);
    for (int i = 0; i < 10241; i++)
        nodes[static_cast<size_t>(i)].nodeData.nodeIndex = i;
    for (int i = 0; i < 1025; i++)
        big[&nodes[static_cast<size_t>(i)]] = i;
    EXPECT_EQ(big.data.blockCount(), 2u);
    for (int i = 1025; i < 10241; i++)
        big[&nodes[static_cast<size_t>(i)]] = i;
    // 10241 values take 11 blocks, one more than the first table can hold, so storage grows while
    // values are being added.
    EXPECT_EQ(big.data.tableSize(), 20u);
    EXPECT_EQ(*big(&nodes[10240]), 10240);
}

TEST(SparseNodeDataTest, RemapAndMove)
{
    SparseNodeData<double> s;
    IndexedNode n3(3), n7(7);
    s[&n3] = 3;
    s[&n7] = 7;
    // The map goes from old node index to new one, with -1 for a node that goes away. It needs an
    // entry for each old index, 0 to 7 here; the second argument of _remapIndices is the new
    // number of nodes.
    std::vector<int> map(8, -1);
    map[3] = 0;
    map[7] = -1;
    s._remapIndices(map, 4);
    IndexedNode m0(0);
    ASSERT_NE(s(&m0), nullptr);
    EXPECT_EQ(*s(&m0), 3);
    for (int i = 1; i < 4; i++)
    {
        IndexedNode m(i);
        EXPECT_EQ(s(&m), nullptr);
    }
    EXPECT_EQ(s.size(), 2u); // unreachable value kept

    SparseNodeData<double> moved;
    moved = std::move(s);
    EXPECT_EQ(moved.size(), 2u);
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.indices.size(), 0u);
}

TEST(DenseNodeDataTest, AccessAndGhostIndex)
{
    DenseNodeData<double> d(4);
    EXPECT_EQ(d.size(), 4u);
    EXPECT_EQ(d[3], 0.0);
    IndexedNode n(2), ghost(-1), far(4);
    d[&n] = 5;
    EXPECT_EQ(*d(&n), 5);
    EXPECT_EQ(d(&ghost), nullptr);
    EXPECT_EQ(d(&far), nullptr);
    // The cast is there to name the node overload, since a bare nullptr has no node type.
    EXPECT_EQ(d(static_cast<const RegularTreeNode*>(nullptr)), nullptr);
    const _SparseOrDenseNodeData<double>& base = d;
    EXPECT_EQ(*base(&n), 5);
}

TEST(ProjectiveDataTest, Arithmetic)
{
    ProjectiveData<Point3D, double> p(Point3D(2, 4, 6), 2), q(Point3D(1, 1, 1), 1);
    // Data and weights add separately: (3, 5, 7) with weight 3, read as (1, 5/3, 7/3). Multiplying
    // scales both, so the quotient stays the same.
    p += q;
    EXPECT_EQ(p.weight, 3);
    EXPECT_EQ(p.value(), Point3D(1, 5.0 / 3, 7.0 / 3));
    p *= 2.;
    EXPECT_EQ(p.weight, 6);
    EXPECT_EQ(p.data, Point3D(6, 10, 14));
}
