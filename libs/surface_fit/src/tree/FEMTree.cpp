/*
 * Builds, refines, numbers and frees an octree over the unit cube, then lays its active nodes out
 * in one array ordered by depth and by slice along the third axis. The space root sits below a
 * brood of eight roots, and _depthOffset turns depths local to it into the global depths that
 * index the sorted array. Refinement goes through _leafDescent, towards a point, or _setFullDepth,
 * over the whole domain. Sorting then replaces the active nodes' indices with their array
 * positions, so data stored under old indices must be carried over through the optional map.
 */
#include "tree/FEMTree.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/Platform.h"

namespace surface_fit {

double FEMTree::_LocalMemoryUsage = 0;
double FEMTree::_MaxMemoryUsage = 0;

// Raises two running peaks shared by all trees. The update takes no lock, so callers invoke it
// outside their parallel loops.
double FEMTree::MemoryUsage()
{
    double mem = ResidentMemoryMB();
    if (mem > _LocalMemoryUsage)
        _LocalMemoryUsage = mem;
    if (mem > _MaxMemoryUsage)
        _MaxMemoryUsage = mem;
    return mem;
}

FEMTree::FEMTree(int blockSize)
{
    // A block size of 0 or less leaves the allocator null, and the nodes then come from the heap;
    // the destructor relies on the same distinction.
    if (blockSize > 0)
    {
        _nodeAllocator.reset(new Allocator(ThreadCount()));
        _nodeAllocator->set(blockSize);
    }
    nodeCount.store(0);
    // Root brood made on the calling thread (allocator 0 outside parallel loops).
    _rootBrood = RegularTreeNode::NewBrood(_nodeAllocator.get(), _nodeInitializer);
    _rootBrood[0].initChildren(_nodeAllocator.get(), _nodeInitializer);
    // The space root is child 0 of root 0. Its depth and offset are reset to 0, so local and
    // global depths agree while _depthOffset is 0.
    _spaceRoot = _rootBrood[0].children();
    int zero[3] = {0, 0, 0};
    RegularTreeNode::ResetDepthAndOffset(_spaceRoot, 0, zero);
    _depthOffset = 0;
}

// Children are released while the allocator still exists. The brood array is deleted here only
// when it came from the heap; otherwise its memory goes with the allocator, which is therefore
// reset last.
FEMTree::~FEMTree()
{
    if (_rootBrood)
    {
        for (int c = 0; c < 8; c++)
            _rootBrood[c].cleanChildren(_nodeAllocator.get());
        if (!_nodeAllocator)
            delete[] _rootBrood;
    }
    _nodeAllocator.reset();
}

// Gives the nodes under root 0 consecutive indices in traversal order and clears their flags.
// Arrays indexed by the old numbers and any validity flags are stale afterwards.
void FEMTree::renumberNodes()
{
    nodeCount.store(0);
    _rootBrood[0].processNodes([&](RegularTreeNode* n) {
        n->nodeData.nodeIndex = nodeCount.fetch_add(1);
        n->nodeData.flags = 0;
    });
}

void FEMTree::centerAndWidth(const RegularTreeNode* node, Point3D& center, double& width) const
{
    int d, off[3];
    localDepthAndOffset(node, d, off);
    // The width is 2^-d: depth 2 and offset 1 give width 0.25 and centre 0.375.
    width = std::ldexp(1.0, -d);
    for (int a = 0; a < 3; a++)
        center[a] = (off[a] + 0.5) * width;
}

// A depth outside the sorted levels yields the empty range 0 to 0, so loops over it do nothing.
void FEMTree::checkedRange(int localDepth, int& begin, int& end) const
{
    int g = localDepth + _depthOffset;
    if (g < 0 || g >= _sNodes.levels())
    {
        std::printf("uhoh\n");
        begin = end = 0;
        return;
    }
    begin = _sNodes.begin(g);
    end = _sNodes.end(g);
}

RegularTreeNode* FEMTree::_leafDescent(RegularTreeNode* node, const Point3D& p, int maxDepth, bool create)
{
    // The negated comparison also rejects NaN coordinates, which a plain range check would let
    // through.
    for (int a = 0; a < 3; a++)
        if (!(p[a] >= 0 && p[a] <= 1))
            return nullptr;
    // This start describes the unit cube, so node has to be the space root for the steps to head
    // towards p.
    Point3D center(0.5, 0.5, 0.5);
    double width = 1;
    int d = localDepth(node);
    for (;;)
    {
        // At local depth 0 and below, maxDepth ends the descent; a node above the space root is
        // only followed through children that already exist.
        if (d >= 0 ? d >= maxDepth : !node->children())
            break;
        RegularTreeNode* kids = node->children();
        if (!kids)
        {
            if (!create)
                break;
            kids = node->EnsureChildren(_nodeAllocator.get(), _nodeInitializer);
        }
        node = StepTowards(kids, p, center, width);
        d++;
    }
    return node;
}

RegularTreeNode* FEMTree::leaf(const Point3D& p, int maxDepth) { return _leafDescent(_spaceRoot, p, maxDepth, true); }

// Never refines and has no depth limit: it stops at the first node without children, and returns
// null for a point outside the unit cube.
const RegularTreeNode* FEMTree::leaf(const Point3D& p) const
{
    for (int a = 0; a < 3; a++)
        if (!(p[a] >= 0 && p[a] <= 1))
            return nullptr;
    const RegularTreeNode* node = _spaceRoot;
    Point3D center(0.5, 0.5, 0.5);
    double width = 1;
    while (const RegularTreeNode* kids = node->children())
        node = StepTowards(kids, p, center, width);
    return node;
}

void FEMTree::_setFullDepth(int fullDepth)
{
    if (!_rootBrood[0].children())
        _rootBrood[0].initChildren(_nodeAllocator.get(), _nodeInitializer);
    std::function<void(RegularTreeNode*)> step = [&](RegularTreeNode* n) {
        int d, off[3];
        localDepthAndOffset(n, d, off);
        if (d >= fullDepth)
            return;
        // From depth 0 on, only the domain and a margin around it are refined: at depth 2, offsets
        // -1 to 4. Nodes above the space root are split without this test.
        if (d >= 0)
            for (int a = 0; a < 3; a++)
                if (off[a] < -1 || off[a] > (1 << d))
                    return;
        if (!n->children())
            n->initChildren(_nodeAllocator.get(), _nodeInitializer);
        RegularTreeNode* kids = n->children();
        for (int c = 0; c < 8; c++)
            step(kids + c);
    };
    RegularTreeNode* kids = _rootBrood[0].children();
    for (int c = 0; c < 8; c++)
        step(kids + c);
}

// ---------------------------------------------------------------------------

int SortedTreeNodes::set(RegularTreeNode& root)
{
    // The tree in pre-order as a sequence of segments: single nodes of the top levels
    // and the subtrees below them. Contiguous groups of segments are counted and
    // placed on all threads; a slice's nodes keep their pre-order because each
    // group's nodes go after those of the groups before it.
    constexpr int kTopLevels = 5;
    struct Segment
    {
        RegularTreeNode* node;
        bool subtree;
    };
    std::vector<Segment> segments;
    for (RegularTreeNode* n = &root; n;)
    {
        // A node five levels below root stands for its whole subtree, and NextBranch skips what
        // lies under it, so each node is visited exactly once.
        bool subtree = n->depth - root.depth == kTopLevels;
        segments.push_back({n, subtree});
        n = subtree ? RegularTreeNode::NextBranch(&root, n) : n->nextNode(&root, n);
    }
    // Up to four groups per thread even out subtrees of different size. Root is itself a segment,
    // so there is at least one group.
    const size_t groups = std::min(segments.size(), static_cast<size_t>(4 * ThreadCount()));
    // Visits the nodes of group g's segments in pre-order.
    auto visitGroup = [&](int g, auto&& f) {
        // Integer bounds leave no gap or overlap: 10 segments in 4 groups split at 0, 2, 5, 7 and
        // 10.
        const size_t b = segments.size() * static_cast<size_t>(g) / groups;
        const size_t e = segments.size() * static_cast<size_t>(g + 1) / groups;
        for (size_t k = b; k < e; k++)
        {
            if (segments[k].subtree)
                segments[k].node->processNodes(f);
            else
                f(segments[k].node);
        }
    };
    // Per group: active nodes per global depth and slice, the largest depth and index.
    struct Counts
    {
        std::vector<std::vector<int>> perDepth;
        int maxIndex = -1, maxDepth = 0;
    };
    std::vector<Counts> counts(groups);
    ParallelTasksOnDemand(static_cast<int>(groups), [&](int gi) {
        Counts& c = counts[static_cast<size_t>(gi)];
        visitGroup(gi, [&](RegularTreeNode* n) {
            // Inactive nodes count too, so the returned size covers every index in the tree.
            if (n->nodeData.nodeIndex > c.maxIndex)
                c.maxIndex = n->nodeData.nodeIndex;
            int d = n->depth - root.depth;
            if (d > c.maxDepth)
                c.maxDepth = d;
            if (IsActiveNode(n))
            {
                // Tallies are filed under the node's own depth while levels are counted from root,
                // so root must have depth 0.
                if (c.perDepth.size() <= static_cast<size_t>(n->depth))
                    c.perDepth.resize(static_cast<size_t>(n->depth) + 1);
                std::vector<int>& slices = c.perDepth[n->depth];
                if (slices.empty())
                    slices.assign(size_t(1) << n->depth, 0);
                slices[n->off[2]]++;
            }
        });
    });
    int levels = 1, maxIndex = -1;
    for (const Counts& c : counts)
    {
        levels = std::max(levels, c.maxDepth + 1);
        maxIndex = std::max(maxIndex, c.maxIndex);
    }
    _sliceStarts.assign(static_cast<size_t>(levels), std::vector<int>());
    for (int d = 0; d < levels; d++)
        _sliceStarts[static_cast<size_t>(d)].assign((size_t(1) << d) + 1, 0);
    // Slice starts, and every group's first position in each slice (reusing its counts).
    int total = 0;
    for (int d = 0; d < levels; d++)
    {
        std::vector<int>& s = _sliceStarts[static_cast<size_t>(d)];
        for (size_t z = 0; z + 1 < s.size(); z++)
        {
            s[z] = total;
            for (Counts& c : counts)
                if (static_cast<size_t>(d) < c.perDepth.size() && !c.perDepth[static_cast<size_t>(d)].empty())
                {
                    // Turns each count into a write position. If a slice starts at 10 and two
                    // groups hold 2 and 3 of its nodes, they write from 10 and 12, and the next
                    // slice starts at 15.
                    int& n = c.perDepth[static_cast<size_t>(d)][z];
                    int count = n;
                    n = total;
                    total += count;
                }
        }
        // The extra entry closes the last slice, so slice z always ends at s[z + 1].
        s.back() = total;
    }
    _nodes.assign(static_cast<size_t>(total), nullptr);
    ParallelTasksOnDemand(static_cast<int>(groups), [&](int gi) {
        Counts& c = counts[static_cast<size_t>(gi)];
        visitGroup(gi, [&](RegularTreeNode* n) {
            // Each group advances only its own positions, and these ranges are disjoint, so no
            // atomics are needed.
            if (IsActiveNode(n))
                _nodes[static_cast<size_t>(c.perDepth[n->depth][n->off[2]]++)] = n;
        });
    });
    return maxIndex + 1;
}

void SortedTreeNodes::set(RegularTreeNode& root, std::vector<int>* map)
{
    int count = set(root);
    if (map)
    {
        // Entries stay -1 for old indices that belong to no active node.
        map->assign(static_cast<size_t>(count > 0 ? count : 0), -1);
        // Node indices are unique: every entry has one writer.
        ParallelForGrain(0, static_cast<long long>(_nodes.size()), 4096, [&](long long i) {
            int index = _nodes[static_cast<size_t>(i)]->nodeData.nodeIndex;
            if (index >= 0)
                (*map)[static_cast<size_t>(index)] = static_cast<int>(i);
        });
    }
    // Runs after the map is filled, because it overwrites the old indices the map is built from.
    // Inactive nodes keep theirs.
    ParallelForGrain(0, static_cast<long long>(_nodes.size()), 4096,
                     [&](long long i) { _nodes[static_cast<size_t>(i)]->nodeData.nodeIndex = static_cast<int>(i); });
}

} // namespace surface_fit
