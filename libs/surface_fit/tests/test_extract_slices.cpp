// Slice and slab index tables against a geometric re-derivation of the shared
// elements, the slice value stores, and the corner pass against brute force.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "EvalTestUtil.h"
#include "extract/IsoSurfaceExtractor.h"

using namespace surface_fit;
using namespace sfeval;
using SliceData::SliceTableData;
using SliceData::XSliceTableData;

namespace {

// A heap tree under a parentless root of depth 0 (whose children are the first
// active cells); `refine(node)` decides which nodes get children, `ghost(node)`
// which of those hide them.
struct RawTree
{
    RegularTreeNode root;
    SortedTreeNodes sorted;
    // Both predicates are handed on as lvalues and called during growth, so one that draws random
    // numbers gives the same tree for the same generator state. Growth must finish before
    // `sorted.set`, which indexes the tree as it then stands.
    template <class Refine, class Ghost>
    RawTree(int maxDepth, Refine&& refine, Ghost&& ghost)
    {
        Grow(&root, maxDepth, refine, ghost);
        sorted.set(root, nullptr);
    }
    ~RawTree() { root.cleanChildren(nullptr); }

    template <class Refine, class Ghost>
    static void Grow(RegularTreeNode* n, int maxDepth, Refine& refine, Ghost& ghost)
    {
        // The root is refined without asking the predicate, so a tree with `maxDepth` of at least
        // 1 has its eight depth 1 cells. Nodes at `maxDepth` are never passed to either predicate.
        if (n->depth >= maxDepth || (n->parent && !refine(n)))
            return;
        n->initChildren(nullptr);
        // The flag goes on the parent of the hidden brood, after its children are made. Growth
        // still descends below it, so a ghost node can have a deep subtree.
        if (n->parent && ghost(n))
            n->nodeData.flags |= GhostFlag;
        for (int c = 0; c < 8; c++)
            Grow(n->children() + c, maxDepth, refine, ghost);
    }
};

using Geometry = std::tuple<int, int, int>; // doubled coordinates of an element's centre

// One cell's reference to an element. Cells that touch the same element push their slots under the
// same geometry key, which is how sharing is found without consulting the tables under test.
struct Slot
{
    int node;  // sorted index
    int slot;  // slot within the node
    int cube;  // incident-cube number of the cell for this element
};

// The numbering implied by geometry: elements shared by their cells, the owner the
// cell of lowest incident-cube number, numbers in order of (owner position, slot).
void CheckNumbering(const std::map<Geometry, std::vector<Slot>>& elements, const int* table, int nodeOffset,
                    int slots, int count, const char* what)
{
    SCOPED_TRACE(what);
    // Each distinct centre is one element, so the map's size is the expected count. A failed
    // assertion here leaves only this helper; the caller goes on to its next check.
    ASSERT_EQ(count, static_cast<int>(elements.size()));
    std::vector<std::pair<long long, Geometry>> order;
    for (const auto& e : elements)
    {
        // Starting from the first slot and replacing it only on a strictly lower cube number finds
        // the minimum whatever order the cells were pushed in.
        const Slot* owner = &e.second[0];
        for (const Slot& s : e.second)
            if (s.cube < owner->cube)
                owner = &s;
        // Position and slot are packed into one sortable key: with 4 slots per node, slot 2 of the
        // node at position 3 gives 3 * 4 + 2 = 14. A slot belongs to one element, so no two
        // elements get equal keys.
        order.emplace_back(static_cast<long long>(owner->node - nodeOffset) * slots + owner->slot, e.first);
    }
    std::sort(order.begin(), order.end());
    std::map<Geometry, int> number;
    for (size_t i = 0; i < order.size(); i++)
        number[order[i].second] = static_cast<int>(i);
    // The number is checked through each sharing cell's slot, not just the owner's, so a neighbour
    // that was left with a different index is caught.
    for (const auto& e : elements)
        for (const Slot& s : e.second)
            ASSERT_EQ(table[(s.node - nodeOffset) * slots + s.slot], number[e.first])
                << "node " << s.node << " slot " << s.slot;
}

// Incident-cube bit of a cell spanning [2c, 2c + 2] for an element at doubled coordinate x.
int Side(int c, int x) { return 2 * c == x ? 1 : 0; }

// The covered nodes of depth g in slab s (all active nodes of the sorted table).
std::vector<int> SlabNodes(const SortedTreeNodes& sorted, int g, int s)
{
    std::vector<int> v;
    // Slabs outside the grid yield no nodes. Callers rely on this at the boundaries: slice 0 asks
    // for slab -1, and slice 2^g asks for slab 2^g.
    if (s < 0 || s >= (1 << g))
        return v;
    // Consecutive entries of `S` bound one slab as a half-open range of sorted indices, so the
    // entry after the last slab is read as well.
    const int* S = sorted.sliceStart(g);
    for (int i = S[s]; i < S[s + 1]; i++)
        v.push_back(i);
    return v;
}

// Slice `o` of depth g: the FRONT squares of slab o - 1 and the BACK squares of slab o.
void CheckSliceTable(const SortedTreeNodes& sorted, int g, int o, const SliceTableData& t)
{
    std::map<Geometry, std::vector<Slot>> corners, edges, faces;
    int covered = 0;
    for (int slab : {o - 1, o})
        for (int i : SlabNodes(sorted, g, slab))
        {
            covered++;
            const RegularTreeNode* n = sorted[i];
            // In doubled coordinates a cell spans 2x to 2x + 2, so corners land on even numbers
            // and centres on odd ones, and keys stay exact integers.
            int x = n->off[0], y = n->off[1], z = 2 * o;
            int zBit = slab == o ? 1 : 0; // the cell lies above the slice
            for (int s = 0; s < 4; s++)
            {
                int cx = 2 * (x + (s & 1)), cy = 2 * (y + (s >> 1));
                // For the corner at doubled x = 2, the cell with x = 0 reaches it through its high
                // side and gets bit 0, while the cell with x = 1 gets bit 1. The lower cell
                // therefore wins ownership, axis by axis with z weighing most.
                corners[Geometry(cx, cy, z)].push_back({i, s, Side(x, cx) + 2 * Side(y, cy) + 4 * zBit});
            }
            // Offsets of the edge centres from the cell's low corner, in slot order: low y, low x,
            // high x, high y. Slots 0 and 3 run along x, slots 1 and 2 along y, which the choice
            // of `cube` below depends on.
            const int edgeCentre[4][2] = {{1, 0}, {0, 1}, {2, 1}, {1, 2}};
            for (int s = 0; s < 4; s++)
            {
                int ex = 2 * x + edgeCentre[s][0], ey = 2 * y + edgeCentre[s][1];
                // Along x: bits for y then z; along y: bits for x then z.
                int cube = (s == 0 || s == 3) ? Side(y, ey) + 2 * zBit : Side(x, ex) + 2 * zBit;
                edges[Geometry(ex, ey, z)].push_back({i, s, cube});
            }
            // A square has at most two incident cells, one on each side of the slice, so the z bit
            // alone is its cube number.
            faces[Geometry(2 * x + 1, 2 * y + 1, z)].push_back({i, 0, zBit});
        }
    ASSERT_EQ(t.nodeCount, covered);
    CheckNumbering(corners, t.cornerTable.get(), t.nodeOffset, 4, t.cornerCount, "corners");
    CheckNumbering(edges, t.edgeTable.get(), t.nodeOffset, 4, t.edgeCount, "edges");
    CheckNumbering(faces, t.faceTable.get(), t.nodeOffset, 1, t.faceCount, "faces");
}

// Checks the elements strictly between two slices, at odd doubled z = 2 * o + 1. Only cells of
// slab `o` touch them, so the cube numbers carry no z bit: z edges sit over the square's corners
// and side faces over its edges.
void CheckSlabTable(const SortedTreeNodes& sorted, int g, int o, const XSliceTableData& t)
{
    std::map<Geometry, std::vector<Slot>> edges, faces;
    std::vector<int> nodes = SlabNodes(sorted, g, o);
    for (int i : nodes)
    {
        const RegularTreeNode* n = sorted[i];
        int x = n->off[0], y = n->off[1];
        for (int s = 0; s < 4; s++)
        {
            int ex = 2 * (x + (s & 1)), ey = 2 * (y + (s >> 1));
            edges[Geometry(ex, ey, 2 * o + 1)].push_back({i, s, Side(x, ex) + 2 * Side(y, ey)});
        }
        const int faceCentre[4][2] = {{1, 0}, {0, 1}, {2, 1}, {1, 2}};
        for (int s = 0; s < 4; s++)
        {
            int fx = 2 * x + faceCentre[s][0], fy = 2 * y + faceCentre[s][1];
            // A side face separates two cells along a single axis, so one bit is enough: y for the
            // faces running along x, x for those running along y.
            int cube = (s == 0 || s == 3) ? Side(y, fy) : Side(x, fx);
            faces[Geometry(fx, fy, 2 * o + 1)].push_back({i, s, cube});
        }
    }
    ASSERT_EQ(t.nodeCount, static_cast<int>(nodes.size()));
    CheckNumbering(edges, t.edgeTable.get(), t.nodeOffset, 4, t.edgeCount, "z edges");
    CheckNumbering(faces, t.faceTable.get(), t.nodeOffset, 4, t.faceCount, "side faces");
}

void CheckAllTables(const SortedTreeNodes& sorted)
{
    // Depth 0 holds only the parentless root, so checking begins with its children.
    for (int g = 1; g < sorted.levels(); g++)
    {
        // The tables are shared by all offsets of a depth, so each call must replace what the
        // previous slice left behind, including when the new slice covers fewer nodes.
        SliceTableData slice, next;
        XSliceTableData slab;
        // A depth with 2^g slabs has 2^g + 1 slices, hence the inclusive bound. At the last one
        // `slab` and `next` lie outside the grid and must come out empty.
        for (int o = 0; o <= (1 << g); o++)
        {
            SCOPED_TRACE(testing::Message() << "depth " << g << " offset " << o);
            SliceData::SetSliceTableData(sorted, &slice, &slab, &next, g, o);
            CheckSliceTable(sorted, g, o, slice);
            CheckSlabTable(sorted, g, o, slab);
            CheckSliceTable(sorted, g, o + 1, next);
        }
    }
}

} // namespace

TEST(SliceTables, OneBroodStackedBroodsAndBothBoundaries)
{
    // Depth 1: one brood of 2 x 2 x 2 cells, nothing around it.
    RawTree one(1, [](const RegularTreeNode*) { return true; }, [](const RegularTreeNode*) { return false; });
    SliceTableData slice, next;
    XSliceTableData slab;
    // Slice 0 touches the four lower cells: a 2 x 2 grid with 3 * 3 = 9 corners, 2 * 3 * 2 = 12
    // edges and 4 squares. In the slab, the 9 corners become z edges and the 12 edges become side
    // faces. Slice 1 has cells on both sides, so 8 nodes share the same 9 corners.
    SliceData::SetSliceTableData(one.sorted, &slice, &slab, &next, 1, 0);
    EXPECT_EQ(slice.nodeCount, 4);
    EXPECT_EQ(slice.cornerCount, 9);
    EXPECT_EQ(slice.edgeCount, 12);
    EXPECT_EQ(slice.faceCount, 4);
    EXPECT_EQ(slab.edgeCount, 9);
    EXPECT_EQ(slab.faceCount, 12);
    EXPECT_EQ(next.nodeCount, 8);
    EXPECT_EQ(next.cornerCount, 9);
    // The upper boundary: slab 2 and slice 3 lie outside, their tables are empty.
    SliceData::SetSliceTableData(one.sorted, &slice, &slab, &next, 1, 2);
    // Only the four cells of slab 1 touch the top slice, through their FRONT squares.
    EXPECT_EQ(slice.nodeCount, 4);
    EXPECT_EQ(slice.faceCount, 4);
    EXPECT_EQ(slab.nodeCount, 0);
    EXPECT_EQ(slab.edgeCount, 0);
    EXPECT_EQ(next.nodeCount, 0);
    EXPECT_EQ(next.cornerCount, 0);
    // Offsets outside 0 .. 2^depth leave the tables as they were.
    SliceData::SetSliceTableData(one.sorted, &slice, &slab, &next, 1, 3);
    EXPECT_EQ(slice.nodeCount, 4);
    CheckAllTables(one.sorted);

    // Depth 2: two broods stacked in z (children 0 and 4 of the root's brood refined).
    RawTree stacked(2, [](const RegularTreeNode* n) { return n->depth == 1 && (n->off[0] | n->off[1]) == 0; },
                    [](const RegularTreeNode*) { return false; });
    // Null may be passed for the slab and next tables when only the slice is wanted. Slice 2 is
    // the plane where the two broods meet: four cells below and four above share 4 squares and 9
    // corners.
    SliceData::SetSliceTableData(stacked.sorted, &slice, nullptr, nullptr, 2, 2);
    EXPECT_EQ(slice.nodeCount, 8);
    EXPECT_EQ(slice.faceCount, 4);
    EXPECT_EQ(slice.cornerCount, 9);
    // The lower cell of each stacked pair owns the shared square: the face numbers
    // follow the lower cells' positions.
    const int* S = stacked.sorted.sliceStart(2);
    for (int i = S[1]; i < S[2]; i++)
    {
        // With one face slot per node and the lower cell as owner, the number is simply the cell's
        // position in slab 1, counted from that slab's first node.
        EXPECT_EQ(slice.face(i), i - S[1]);
        const RegularTreeNode* lower = stacked.sorted[i];
        for (int j = S[2]; j < S[3]; j++)
            if (stacked.sorted[j]->off[0] == lower->off[0] && stacked.sorted[j]->off[1] == lower->off[1])
            {
                EXPECT_EQ(slice.face(j), slice.face(i));
            }
    }
    CheckAllTables(stacked.sorted);
}

TEST(SliceTables, MixedDepthsGhostsAndRandomTrees)
{
    // One refined cell among unrefined ones, and a hidden (ghost) brood.
    RawTree mixed(3,
                  [](const RegularTreeNode* n) {
                      // The depth 1 cells with x = 1 and z = 0 are refined, then the depth 2 cells
                      // (2, 1, 0) and (2, 1, 1). Of those two, only the second has z = 1 and gets
                      // the ghost flag.
                      return (n->depth == 1 && n->off[0] == 1 && n->off[2] == 0) ||
                             (n->depth == 2 && n->off[0] == 2 && n->off[1] == 1);
                  },
                  [](const RegularTreeNode* n) { return n->depth == 2 && n->off[2] == 1; });
    CheckAllTables(mixed.sorted);

    std::mt19937 rng(11);
    for (int trial = 0; trial < 12; trial++)
    {
        SCOPED_TRACE(trial);
        std::uniform_real_distribution<double> U(0, 1);
        // The refinement probability runs from 0.25 to 0.5 in steps of 0.05 and repeats after six
        // trials; ghosts occur in trials 0, 3, 6 and 9 only. The fixed seed makes the trees
        // repeatable.
        double p = 0.25 + 0.05 * (trial % 6), ghost = trial % 3 == 0 ? 0.2 : 0.0;
        RawTree random(4, [&](const RegularTreeNode*) { return U(rng) < p; },
                       [&](const RegularTreeNode*) { return U(rng) < ghost; });
        CheckAllTables(random.sorted);
        for (int threads : {1, 3})
        {
            // The numbering does not depend on the thread count.
            SliceTableData a, b;
            WithThreads(threads, [&] { SliceData::SetSliceTableData(random.sorted, &a, nullptr, nullptr, 3, 4); });
            WithThreads(4, [&] { SliceData::SetSliceTableData(random.sorted, &b, nullptr, nullptr, 3, 4); });
            // Node counts are compared first because the loop below indexes both tables with the
            // bound taken from `a`.
            ASSERT_EQ(a.nodeCount, b.nodeCount);
            for (int k = 0; k < 4 * a.nodeCount; k++)
                ASSERT_EQ(a.cornerTable[k], b.cornerTable[k]);
        }
    }
}

TEST(SliceValues, ResetGrowsOnlyAndMergesLists)
{
    using Extractor = IsoSurfaceExtractor;
    Extractor::_SliceValues s;
    EXPECT_EQ(s.edgeVertexKeyValues.size(), static_cast<size_t>(ThreadCount()));
    EXPECT_FLOAT_EQ(s.edgeVertexMap.max_load_factor(), 1.0f);
    // With zero counts a reset allocates nothing, so the array pointers stay null.
    s.reset(true); // all counts 0
    EXPECT_FALSE(s.cornerValues);
    EXPECT_FALSE(s.squareCases);
    EXPECT_EQ(s.cornerCapacity, 0);

    // The counts are set by hand in place of a real table: `reset` takes its array sizes from
    // `sliceData`, so they must be in place before the call.
    s.sliceData.cornerCount = 10;
    s.sliceData.edgeCount = 5;
    s.sliceData.faceCount = 3;
    s.sliceData.nodeCount = 4;
    s.reset(false);
    EXPECT_TRUE(s.cornerValues);
    EXPECT_FALSE(s.cornerGradients);
    EXPECT_FALSE(s.keepsGradients());
    EXPECT_EQ(s.cornerCapacity, 10);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(s.cornerSet[i], 0);
    double* before = s.cornerValues.get();
    s.sliceData.cornerCount = 6;
    // A stale mark at an index still inside the smaller slice (3 < 6) shows that reusing the
    // arrays does not skip clearing `cornerSet`.
    s.cornerSet[3] = 1;
    s.reset(false);
    EXPECT_EQ(s.cornerValues.get(), before); // smaller slice: same arrays
    EXPECT_EQ(s.cornerCapacity, 10);
    EXPECT_EQ(s.cornerSet[3], 0);
    // Asking for gradients now must allocate their array even though the corner capacity of 10
    // already covers the 6 corners.
    s.reset(true);
    EXPECT_TRUE(s.cornerGradients);
    EXPECT_TRUE(s.keepsGradients());

    // The merge checks below write to lists 0 and 1, which exist only with at least two threads.
    // Skipping ends the test here, so none of the map checks run in that case.
    if (ThreadCount() < 2)
        GTEST_SKIP() << "needs two thread lists";
    Extractor::_IsoEdge a(1, 2), b(3, 4), c(5, 6);
    // List 1 is filled first on purpose of order: the merge goes by list index, then by insertion,
    // giving a, b, c for key 7. Key 8 has no edges yet must still appear in the map.
    s.faceEdgeKeyValues[1].emplace_back(7, std::vector<Extractor::_IsoEdge>{b});
    s.faceEdgeKeyValues[0].emplace_back(7, std::vector<Extractor::_IsoEdge>{a});
    s.faceEdgeKeyValues[0].emplace_back(8, std::vector<Extractor::_IsoEdge>{});
    s.faceEdgeKeyValues[1].emplace_back(7, std::vector<Extractor::_IsoEdge>{c});
    s.setFaceEdgeMap();
    ASSERT_EQ(s.faceEdgeMap[7].size(), 3u);
    EXPECT_EQ(s.faceEdgeMap[7][0].edges[0], 1);
    EXPECT_EQ(s.faceEdgeMap[7][1].edges[0], 3);
    EXPECT_EQ(s.faceEdgeMap[7][2].edges[0], 5);
    EXPECT_TRUE(s.faceEdgeMap.count(8));
    EXPECT_TRUE(s.faceEdgeKeyValues[0].empty());

    // Each pair is stored in both directions. The first gives 10 to 20 and 20 to 10; the second
    // adds 30 to 10 and overwrites the entry of 10 with 30, while 20 keeps pointing at 10.
    s.vertexPairKeyValues[0].emplace_back(10, 20);
    s.vertexPairKeyValues[1].emplace_back(30, 10);
    s.setVertexPairMap();
    EXPECT_EQ(s.vertexPairMap[20], 10);
    EXPECT_EQ(s.vertexPairMap[30], 10);
    EXPECT_EQ(s.vertexPairMap[10], 30); // the later pair wins

    PlyVertexWithData v;
    v.point = Point3D(1, 2, 3);
    // The same key in two lists collapses to one entry, and the one from the higher list index
    // replaces the earlier one.
    s.edgeVertexKeyValues[0].emplace_back(5, std::make_pair(0, v));
    v.point = Point3D(4, 5, 6);
    s.edgeVertexKeyValues[1].emplace_back(5, std::make_pair(9, v));
    s.setEdgeVertexMap();
    EXPECT_EQ(s.edgeVertexMap[5].first, 9);
    EXPECT_EQ(s.edgeVertexMap[5].second.point[0], 4);
    s.reset(true);
    EXPECT_TRUE(s.faceEdgeMap.empty());
    EXPECT_TRUE(s.vertexPairMap.empty());
    EXPECT_TRUE(s.edgeVertexMap.empty());
}

namespace {

// The stores of one depth chain prepared for the finest slice `slice` of depth D and
// every coarser slice that coincides with it.
struct Chain
{
    // Indexed by local depth, 0 to `maxDepth` inclusive. Depths the chain does not reach keep
    // their default, unprepared stores.
    std::vector<IsoSurfaceExtractor::_SlabValues> slabs;
    Chain(const FEMTree& tree, int slice, bool gradients) : slabs(static_cast<size_t>(tree.maxDepth()) + 1)
    {
        // Halving the slice index moves to the same plane one depth up, which exists there only if
        // the index is even. From depth 5, slice 12 prepares 12, 6 and 3 and then stops, while
        // slice 13 prepares only itself.
        for (int d = tree.maxDepth(), s = slice; d >= 0; d--, s >>= 1)
        {
            auto& sv = slabs[static_cast<size_t>(d)].sliceValues(s);
            int g = d + tree.depthOffset();
            // The table of slice s is the "next" table of slab s - 1.
            SliceData::SetSliceTableData(tree.sortedNodes(), &sv.sliceData, nullptr, nullptr, g, s + tree.inset(g));
            // The reset comes after the table is set, since it sizes the value arrays from the
            // table's counts.
            sv.reset(gradients);
            if (s & 1)
                break;
        }
    }
};

} // namespace

TEST(IsoCorners, ValuesCasesAndHandUpEqualBruteForce)
{
    TestTree t(SpherePoints(2000, Point3D(0.5, 0.5, 0.5), 0.3), 5, 2);
    const FEMTree& tree = t.tree;
    DenseNodeData<double> c = RandomCoefficients(tree, 4);
    HatField field(tree, c);
    DenseNodeData<double> coarse = tree.coarseCoefficients(c);
    FEMTree::_Evaluator<1> ev;
    ev.set(tree.maxDepth());
    int D = tree.maxDepth();
    // The expected positions below divide by 32 = 2^5, so they hold only for this depth.
    ASSERT_EQ(D, 5);
    for (bool gradients : {true, false})
        for (int slice : {8, 12, 13})
            for (int threads : {1, 4})
            {
                SCOPED_TRACE(testing::Message() << "slice " << slice << " gradients " << gradients << " threads "
                                                << threads);
                // The iso-value equals one corner's value exactly (taken from a first
                // run): its bit stays clear.
                double iso = 0;
                {
                    Chain first(tree, slice, gradients);
                    IsoSurfaceExtractor::_SetSliceIsoCorners(tree, c.data(), coarse.data(), 0, D, slice,
                                                             HyperCube::BACK, first.slabs, ev);
                    const auto& sv = first.slabs[static_cast<size_t>(D)].sliceValues(slice);
                    // The last corner set by this pass supplies the iso-value. The second run must
                    // reproduce it bit for bit, or `sawEqual` stays false and the test fails.
                    for (int k = 0; k < sv.sliceData.cornerCount; k++)
                        if (sv.cornerSet[k])
                            iso = sv.cornerValues[k];
                }
                Chain chain(tree, slice, gradients);
                WithThreads(threads, [&] {
                    // The two passes fill one store from both sides of the plane: FRONT squares of
                    // slab `slice - 1`, then BACK squares of slab `slice`. A corner touched from
                    // both sides has a single shared value.
                    IsoSurfaceExtractor::_SetSliceIsoCorners(tree, c.data(), coarse.data(), iso, D, slice,
                                                             HyperCube::FRONT, chain.slabs, ev);
                    IsoSurfaceExtractor::_SetSliceIsoCorners(tree, c.data(), coarse.data(), iso, D, slice,
                                                             HyperCube::BACK, chain.slabs, ev);
                });
                const auto& sv = chain.slabs[static_cast<size_t>(D)].sliceValues(slice);
                int leaves = 0;
                bool sawEqual = false;
                for (int slab : {slice - 1, slice})
                {
                    int begin, end;
                    IsoSurfaceExtractor::SlabRange(tree, D, slab, begin, end);
                    for (int i = begin; i < end; i++)
                    {
                        const RegularTreeNode* n = tree.sortedNodes()[i];
                        // Only valid cells without active children are compared, as refined cells
                        // have their surface handled at finer depths.
                        if (!FEMTree::IsValidSpaceNode(n) || HasActiveChildren(n))
                            continue;
                        leaves++;
                        int d, o[3];
                        tree.localDepthAndOffset(n, d, o);
                        unsigned m = 0;
                        for (int q = 0; q < 4; q++)
                        {
                            int v = sv.sliceData.corner(i, q);
                            ASSERT_EQ(sv.cornerSet[v], 1);
                            Point3D p((o[0] + (q & 1)) / 32., (o[1] + (q >> 1)) / 32., slice / 32.);
                            Point<double, 4> want = field.corner(p);
                            ASSERT_NEAR(sv.cornerValues[v], want[0], 1e-9);
                            if (gradients)
                            {
                                for (int a = 0; a < 3; a++)
                                    ASSERT_NEAR(sv.cornerGradients[v][a], want[a + 1], 1e-7);
                            }
                            // Bit q is set for a value strictly below the iso-value: corners 0 and
                            // 2 below give 1 + 4 = 5.
                            if (sv.cornerValues[v] < iso)
                                m |= 1u << q;
                            sawEqual |= sv.cornerValues[v] == iso;
                        }
                        // Both sides keep their own cells' cases.
                        ASSERT_EQ(sv.squareCases[i - sv.sliceData.nodeOffset], m);
                    }
                }
                // Guards against passing with next to no cells compared, or without the
                // equal-value case having come up.
                EXPECT_GT(leaves, 10);
                EXPECT_TRUE(sawEqual);
                // Corners handed up: every set corner of a coarser store holds the value there.
                int handed = 0;
                // The shift tests the bit dropped on the way to depth d, so the walk ends where
                // `Chain` stopped preparing stores. For slice 12 it visits depth 4 (slice 6) and
                // depth 3 (slice 3); for slice 13 it visits none.
                for (int d = D - 1, s = slice >> 1; d >= 0 && !((slice >> (D - d - 1)) & 1); d--, s >>= 1)
                {
                    const auto& cs = chain.slabs[static_cast<size_t>(d)].sliceValues(s);
                    double w = 1. / (1 << d);
                    for (int i = cs.sliceData.nodeOffset; i < cs.sliceData.nodeOffset + cs.sliceData.nodeCount; i++)
                    {
                        const RegularTreeNode* n = tree.sortedNodes()[i];
                        int nd, o[3];
                        tree.localDepthAndOffset(n, nd, o);
                        for (int q = 0; q < 4; q++)
                        {
                            int v = cs.sliceData.corner(i, q);
                            if (!cs.cornerSet[v])
                                continue;
                            // This counts cell slots, not distinct corners, so a corner shared by
                            // several cells is counted more than once.
                            handed++;
                            Point3D p((o[0] + (q & 1)) * w, (o[1] + (q >> 1)) * w, s * w);
                            ASSERT_NEAR(cs.cornerValues[v], field.value(p), 1e-9);
                        }
                    }
                }
                if (slice % 4 == 0)
                {
                    // Slices 8 and 12 are even and must hand something up; the odd slice 13 has no
                    // coarser counterpart.
                    EXPECT_GT(handed, 0);
                }
            }
}
