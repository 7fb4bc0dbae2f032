#pragma once

// Octree node, node block allocator and neighbour keys.
//
// Node: depth and offsets are the node's global cell (offset / 2^depth .. (offset+1)
// / 2^depth per axis of the tree's frame). Children come as a brood of eight
// consecutive nodes; child index c has bit 0 = x, bit 1 = y, bit 2 = z (set bit:
// upper half), depth + 1 and offset 2 * parent offset + bit.
//
// Ghost state lives on the parent: a node is *active* when it has a parent whose
// GhostFlag is clear (IsActiveNode). Root brood nodes (no parent) are never active.
//
// Threads: children are published with a release store and read with an acquire
// load (children()), so a thread that sees a brood sees its initialised nodes.
// Creating children of an existing node from concurrent code goes through
// RegularTreeNode::EnsureChildren, which double-checks inside the critical
// section RegularTreeNode__NeighborKey__Run of that node.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/Error.h"
#include "core/Parallel.h"

namespace surface_fit {

// Flag bits of FEMTreeNodeData::flags.
constexpr unsigned char InSpaceFlag = 0x01;   // local depth >= 0 and every local offset in [0, 2^d)
constexpr unsigned char Fem1ValidFlag = 0x02; // carries a valid signature-4 function
constexpr unsigned char Fem2ValidFlag = 0x04; // carries a valid signature-8 function
constexpr unsigned char GhostFlag = 0x80;     // on a parent: all eight children are inactive

struct FEMTreeNodeData
{
    int nodeIndex = 0;       // index into every per-node array
    unsigned char flags = 0; // bits above

    bool getGhostFlag() const { return (flags & GhostFlag) != 0; }
    // Byte updates that several threads may make at once (idempotent).
    void setFlagAtomic(unsigned char mask) { __atomic_fetch_or(&flags, mask, __ATOMIC_RELAXED); }
    void clearFlagAtomic(unsigned char mask)
    {
        __atomic_fetch_and(&flags, static_cast<unsigned char>(~mask), __ATOMIC_RELAXED);
    }
};

class RegularTreeNode;
class Allocator;

// A node initializer: any callable taking RegularTreeNode&. NoInitializer does nothing.
struct NoInitializer
{
    void operator()(RegularTreeNode&) const {}
};

class RegularTreeNode
{
public:
    uint16_t depth = 0;
    uint16_t off[3] = {0, 0, 0};
    RegularTreeNode* parent = nullptr;
    FEMTreeNodeData nodeData;

    RegularTreeNode() = default;
    RegularTreeNode(const RegularTreeNode&) = delete;
    RegularTreeNode& operator=(const RegularTreeNode&) = delete;

    // First of the eight children, or null (acquire load).
    RegularTreeNode* children() const { return _children.load(std::memory_order_acquire); }
    // Publishes a brood (release store).
    void setChildren(RegularTreeNode* c) { _children.store(c, std::memory_order_release); }

    // Child index of this node in its parent's brood (0 for a node without parent).
    int childIndex() const { return parent ? static_cast<int>(this - parent->children()) : 0; }

    void depthAndOffset(int& d, int o[3]) const
    {
        d = depth;
        o[0] = off[0], o[1] = off[1], o[2] = off[2];
    }

    // Eight new nodes (from the calling thread's allocator, else one heap array),
    // each initialised, then given depth 0 and offset = the bits of its index.
    template <class Init = NoInitializer>
    static RegularTreeNode* NewBrood(Allocator* allocator, Init&& initializer = Init());

    // Gives this node eight children (see file comment for concurrent use).
    template <class Init = NoInitializer>
    bool initChildren(Allocator* allocator, Init&& initializer = Init());

    // Children for this node unless another thread gave them first; safe from
    // concurrent code. Returns the (possibly other thread's) brood.
    template <class Init>
    RegularTreeNode* EnsureChildren(Allocator* allocator, Init&& initializer);

    // Recursively cleans the children; frees heap broods when there is no allocator.
    void cleanChildren(Allocator* allocator);

    // Gives root (depth, offset) and every node below it the values implied by its position.
    static void ResetDepthAndOffset(RegularTreeNode* root, int depth, const int offset[3]);

    int maxDepth() const;
    size_t leaves() const;

    // Pre-order dump, one 32-byte record per node (see the tree file format).
    bool write(FILE* fp) const;

    // Pre-order traversal helpers: the next node after `current` in the subtree of
    // `root` (null at the end). nextBranch skips current's children.
    const RegularTreeNode* nextNode(const RegularTreeNode* root, const RegularTreeNode* current) const;
    RegularTreeNode* nextNode(const RegularTreeNode* root, RegularTreeNode* current);
    static const RegularTreeNode* NextBranch(const RegularTreeNode* root, const RegularTreeNode* current);
    static RegularTreeNode* NextBranch(const RegularTreeNode* root, RegularTreeNode* current);

    // Visits every node of the subtree in pre-order (children in brood order).
    template <class F>
    void processNodes(F&& f)
    {
        for (RegularTreeNode* n = this; n; n = nextNode(this, n))
            f(n);
    }
    template <class F>
    void processNodes(F&& f) const
    {
        for (const RegularTreeNode* n = this; n; n = nextNode(this, n))
            f(n);
    }

private:
    std::atomic<RegularTreeNode*> _children{nullptr};

    template <class Init>
    void initBrood(RegularTreeNode* brood, Init&& initializer);
};

// Exists, has a parent and the parent's GhostFlag is clear.
inline bool IsActiveNode(const RegularTreeNode* node)
{
    return node && node->parent && !node->parent->nodeData.getGhostFlag();
}
// Exists and its children are active (it has children and its own GhostFlag is clear).
inline bool HasActiveChildren(const RegularTreeNode* node)
{
    return node && node->children() && !node->nodeData.getGhostFlag();
}

// f(n) for every node of root's subtree, in no fixed order and on all threads:
// the nodes of the top levels on the calling thread, then the subtrees below them
// handed out one at a time. f may change only the node it is given (its depth and
// offset must be set).
template <class Node, class F>
void ProcessNodesInParallel(Node& root, F&& f)
{
    // Five levels: up to 8^5 subtrees, enough for the threads to share a tree whose
    // points fill only part of the cube.
    constexpr int kTopLevels = 5;
    std::vector<Node*> branches;
    for (Node* n = &root; n;)
    {
        if (n->depth - root.depth == kTopLevels)
        {
            branches.push_back(n);
            n = Node::NextBranch(&root, n);
            continue;
        }
        f(n);
        n = n->nextNode(&root, n);
    }
    ParallelTasksOnDemand(static_cast<int>(branches.size()),
                          [&](int i) { branches[static_cast<size_t>(i)]->processNodes(f); });
}

// ---------------------------------------------------------------------------
// Allocators

// Hands out nodes from blocks of `blockSize`; never returns memory before destruction.
class SingleThreadedAllocator
{
public:
    SingleThreadedAllocator() = default;
    SingleThreadedAllocator(const SingleThreadedAllocator&) = delete;
    SingleThreadedAllocator& operator=(const SingleThreadedAllocator&) = delete;
    SingleThreadedAllocator(SingleThreadedAllocator&& o) noexcept { *this = std::move(o); }
    SingleThreadedAllocator& operator=(SingleThreadedAllocator&& o) noexcept
    {
        std::swap(_blockSize, o._blockSize);
        std::swap(_index, o._index);
        std::swap(_remains, o._remains);
        std::swap(_memory, o._memory);
        return *this;
    }
    ~SingleThreadedAllocator() { reset(); }

    // Frees every block and starts over with blocks of `blockSize` nodes.
    void set(int blockSize);
    void reset();
    // `count` consecutive default-constructed nodes, null for 0.
    RegularTreeNode* newElements(int count = 1);

    int blockSize() const { return _blockSize; }
    int blockIndex() const { return _index; }
    int remains() const { return _remains; }
    size_t blockCount() const { return _memory.size(); }

private:
    int _blockSize = 0;
    int _index = -1;
    int _remains = 0;
    std::vector<RegularTreeNode*> _memory;
};

// One SingleThreadedAllocator per thread; allocations take the calling thread's.
class Allocator
{
public:
    explicit Allocator(int threads) : _allocators(static_cast<size_t>(threads < 1 ? 1 : threads)) {}
    void set(int blockSize)
    {
        for (auto& a : _allocators)
            a.set(blockSize);
    }
    size_t size() const { return _allocators.size(); }
    SingleThreadedAllocator& operator[](size_t t) { return _allocators[t]; }
    // The calling thread's allocator.
    SingleThreadedAllocator& local()
    {
        size_t t = static_cast<size_t>(ThreadNum());
        if (t >= _allocators.size())
            FatalError("Allocator: thread %zu beyond %zu allocators\n", t, _allocators.size());
        return _allocators[t];
    }
    RegularTreeNode* newElements(int count) { return local().newElements(count); }

private:
    std::vector<SingleThreadedAllocator> _allocators;
};

// ---------------------------------------------------------------------------
// Template definitions of the node

template <class Init>
void RegularTreeNode::initBrood(RegularTreeNode* brood, Init&& initializer)
{
    for (int c = 0; c < 8; c++)
    {
        RegularTreeNode& n = brood[c];
        n.parent = this;
        n._children.store(nullptr, std::memory_order_relaxed);
        initializer(n);
        n.depth = static_cast<uint16_t>(depth + 1);
        for (int d = 0; d < 3; d++)
            n.off[d] = static_cast<uint16_t>((off[d] << 1) | ((c >> d) & 1));
    }
}

template <class Init>
RegularTreeNode* RegularTreeNode::NewBrood(Allocator* allocator, Init&& initializer)
{
    RegularTreeNode* brood = allocator ? allocator->newElements(8) : new RegularTreeNode[8];
    if (!brood)
        FatalError("RegularTreeNode::NewBrood: Failed to allocate brood\n");
    for (int c = 0; c < 8; c++)
    {
        initializer(brood[c]);
        brood[c].depth = 0;
        for (int d = 0; d < 3; d++)
            brood[c].off[d] = static_cast<uint16_t>((c >> d) & 1);
    }
    return brood;
}

template <class Init>
bool RegularTreeNode::initChildren(Allocator* allocator, Init&& initializer)
{
    RegularTreeNode* brood;
    if (allocator)
        brood = allocator->newElements(8);
    else
    {
        if (RegularTreeNode* old = children())
        {
            setChildren(nullptr);
            delete[] old;
        }
        brood = new RegularTreeNode[8];
    }
    if (!brood)
        FatalError("RegularTreeNode::initChildren: Failed to initialize children in RegularTreeNode::initChildren\n");
    initBrood(brood, initializer);
    setChildren(brood);
    return true;
}

template <class Init>
RegularTreeNode* RegularTreeNode::EnsureChildren(Allocator* allocator, Init&& initializer)
{
    if (RegularTreeNode* c = children())
        return c;
    std::lock_guard<std::mutex> lock(NamedSections::RegularTreeNode__NeighborKey__Run(this));
    if (!children())
        initChildren(allocator, initializer);
    return children();
}

// ---------------------------------------------------------------------------
// Neighbour windows and keys

// W x W x W window of node pointers, [x][y][z], flat index (i * W + j) * W + k.
template <int W, class NodePtr>
struct NeighborWindow
{
    static constexpr int Width = W;
    static constexpr int Size = W * W * W;
    NodePtr neighbors[W][W][W];

    NeighborWindow() { clear(); }
    void clear()
    {
        NodePtr* p = &neighbors[0][0][0];
        for (int i = 0; i < Size; i++)
            p[i] = nullptr;
    }
    NodePtr& flat(int i) { return (&neighbors[0][0][0])[i]; }
    const NodePtr& flat(int i) const { return (&neighbors[0][0][0])[i]; }
};

template <int W>
using Neighbors = NeighborWindow<W, RegularTreeNode*>;
template <int W>
using ConstNeighbors = NeighborWindow<W, const RegularTreeNode*>;

namespace detail {
// True when `node` is the top of its key's windows: no parent, or a parent that
// does not sit one depth above it (before finalisation the space root shares depth
// 0 with its parent, whose window would be the node's own).
inline bool IsWindowTop(const RegularTreeNode* node)
{
    return !node->parent || node->parent->depth + 1 != node->depth;
}

// Fills the child-level window `out` (radii L, R) of the node with child index
// `c` from the parent-level window `pw` (left radius Lp). With Create, parent-level
// nodes without children get them (double-checked under the named section).
// Returns the number of non-null entries written.
template <bool Create, int L, int R, int Lp, int Wp, class NodePtr, class Init>
int FillFromParent(const NeighborWindow<Wp, NodePtr>& pw, NeighborWindow<L + R + 1, NodePtr>& out, int c,
                   Allocator* allocator, Init& initializer)
{
    constexpr int W = L + R + 1;
    int pIdx[3][W], cBit[3][W];
    for (int a = 0; a < 3; a++)
    {
        int ca = (c >> a) & 1;
        for (int k = -L; k <= R; k++)
        {
            int v = ca + k + 2 * Lp;
            pIdx[a][k + L] = v >> 1;
            cBit[a][k + L] = v & 1;
        }
    }
    int count = 0;
    for (int i = 0; i < W; i++)
        for (int j = 0; j < W; j++)
            for (int k = 0; k < W; k++)
            {
                NodePtr p = pw.neighbors[pIdx[0][i]][pIdx[1][j]][pIdx[2][k]];
                NodePtr result = nullptr;
                if (p)
                {
                    RegularTreeNode* kids;
                    if constexpr (Create)
                        kids = const_cast<RegularTreeNode*>(p)->EnsureChildren(allocator, initializer);
                    else
                        kids = p->children();
                    if (kids)
                        result = kids + (cBit[0][i] | (cBit[1][j] << 1) | (cBit[2][k] << 2));
                }
                out.neighbors[i][j][k] = result;
                if (result)
                    count++;
            }
    return count;
}
} // namespace detail

// Per-thread cache of the window of radii (L, R) around a node at every depth.
// The window at depth d is valid for the node in its centre until a query for
// another node at depth d (or for a node on another branch above it).
template <int L, int R, class NodePtr>
class NeighborKeyBase
{
public:
    static constexpr int Width = L + R + 1;
    static constexpr int Center = L * (Width * Width + Width + 1);
    using Window = NeighborWindow<Width, NodePtr>;

    NeighborKeyBase() = default;
    NeighborKeyBase(const NeighborKeyBase& o) { *this = o; }
    NeighborKeyBase& operator=(const NeighborKeyBase& o)
    {
        if (this != &o)
        {
            set(o._depth);
            for (int d = 0; d <= _depth; d++)
                _windows[static_cast<size_t>(d)] = o._windows[static_cast<size_t>(d)];
        }
        return *this;
    }

    // Frees the windows and allocates depth + 1 empty ones (none for depth < 0).
    void set(int depth)
    {
        _windows.clear();
        _depth = depth;
        if (depth >= 0)
            _windows.assign(static_cast<size_t>(depth) + 1, Window());
    }
    int depth() const { return _depth; }
    Window& window(int d) { return _windows[static_cast<size_t>(d)]; }
    const Window& window(int d) const { return _windows[static_cast<size_t>(d)]; }

protected:
    int _depth = -1;
    std::vector<Window> _windows;

    void checkDepth(const RegularTreeNode* node) const
    {
        if (static_cast<int>(node->depth) > _depth)
            FatalError("NeighborKey: node depth %d beyond the key's depth %d\n", static_cast<int>(node->depth),
                       _depth);
    }
    // Clears the centre entries of deeper windows up to the first already empty one.
    void invalidateBelow(int d)
    {
        for (int dd = d + 1; dd <= _depth; dd++)
        {
            NodePtr& c = _windows[static_cast<size_t>(dd)].flat(Center);
            if (!c)
                break;
            c = nullptr;
        }
    }
};

// Writable key; getNeighbors<true> creates the missing nodes of the window.
template <int L, int R>
class NeighborKey : public NeighborKeyBase<L, R, RegularTreeNode*>
{
    using Base = NeighborKeyBase<L, R, RegularTreeNode*>;

public:
    using typename Base::Window;
    using Base::Center;

    template <bool Create, class Init = NoInitializer>
    Window& getNeighbors(RegularTreeNode* node, Allocator* allocator = nullptr, Init&& initializer = Init())
    {
        this->checkDepth(node);
        int d = node->depth;
        Window& w = this->_windows[static_cast<size_t>(d)];
        if (Create && w.flat(Center) == node)
        {
            // Nodes may have been created since the window was filled.
            for (int i = 0; i < Window::Size; i++)
                if (!w.flat(i))
                {
                    w.flat(Center) = nullptr;
                    break;
                }
        }
        if (w.flat(Center) == node)
            return w;
        this->invalidateBelow(d);
        w.clear();
        if (detail::IsWindowTop(node))
        {
            w.flat(Center) = node;
            return w;
        }
        Window& pw = getNeighbors<Create>(node->parent, allocator, initializer);
        lastCount = detail::FillFromParent<Create, L, R, L>(pw, w, node->childIndex(), allocator, initializer);
        return w;
    }

    int lastCount = 0; // non-null entries of the last window filled from a parent window
};

// Read-only key; never creates nodes.
template <int L, int R>
class ConstNeighborKey : public NeighborKeyBase<L, R, const RegularTreeNode*>
{
    using Base = NeighborKeyBase<L, R, const RegularTreeNode*>;

public:
    using typename Base::Window;
    using Base::Center;

    Window& getNeighbors(const RegularTreeNode* node)
    {
        this->checkDepth(node);
        int d = node->depth;
        Window& w = this->_windows[static_cast<size_t>(d)];
        if (w.flat(Center) == node)
            return w;
        this->invalidateBelow(d);
        w.clear();
        if (detail::IsWindowTop(node))
        {
            w.flat(Center) = node;
            return w;
        }
        Window& pw = getNeighbors(node->parent);
        NoInitializer none;
        lastCount = detail::FillFromParent<false, L, R, L>(pw, w, node->childIndex(), nullptr, none);
        return w;
    }

    // Window of other radii (L2, R2) around `node`, filled from the key's cached
    // window of the node's parent. Requires floor((c - L2)/2) >= -L and
    // floor((c + R2)/2) <= R for c = 0, 1.
    template <int L2, int R2>
    void getNeighbors(const RegularTreeNode* node, ConstNeighbors<L2 + R2 + 1>& out)
    {
        static_assert(((0 - L2) >> 1) >= -L && ((1 + R2) >> 1) <= R, "parent window does not cover the radii");
        out.clear();
        if (!node)
            return;
        if (detail::IsWindowTop(node))
        {
            out.neighbors[L2][L2][L2] = node;
            return;
        }
        Window& pw = getNeighbors(node->parent);
        NoInitializer none;
        detail::FillFromParent<false, L2, R2, L>(pw, out, node->childIndex(), nullptr, none);
    }

    // 3x3x3 windows of the node's parent (from the grandparent's cached window) and
    // of the node itself (from that parent window). Key radii (1, 1) only.
    void getNeighbors(const RegularTreeNode* node, ConstNeighbors<3>& parentWindow, ConstNeighbors<3>& nodeWindow)
    {
        static_assert(L == 1 && R == 1, "two-window form needs a radius-1 key");
        parentWindow.clear();
        nodeWindow.clear();
        if (!node)
            return;
        if (detail::IsWindowTop(node))
        {
            nodeWindow.neighbors[1][1][1] = node;
            return;
        }
        getNeighbors<1, 1>(node->parent, parentWindow);
        NoInitializer none;
        detail::FillFromParent<false, 1, 1, 1>(parentWindow, nodeWindow, node->childIndex(), nullptr, none);
    }

    int lastCount = 0;
};

// Keys whose window covers the B-splines of a degree that are non-zero at a point
// inside the centre node: degree 2 -> radii (1, 1), degree 1 -> (0, 1).
template <int Degree>
struct SupportRadii;
template <>
struct SupportRadii<1>
{
    static constexpr int Left = 0, Right = 1;
};
template <>
struct SupportRadii<2>
{
    static constexpr int Left = 1, Right = 1;
};

template <int Degree>
using PointSupportKey = NeighborKey<SupportRadii<Degree>::Left, SupportRadii<Degree>::Right>;
template <int Degree>
using ConstPointSupportKey = ConstNeighborKey<SupportRadii<Degree>::Left, SupportRadii<Degree>::Right>;
// Corner support of degree 1: radii (1, 2), a 4x4x4 window.
using ConstCornerSupportKey1 = ConstNeighborKey<1, 2>;

} // namespace surface_fit
