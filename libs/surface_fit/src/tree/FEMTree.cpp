#include "tree/FEMTree.h"

#include <cmath>
#include <cstdio>

#include "core/Platform.h"

namespace surface_fit {

double FEMTree::_LocalMemoryUsage = 0;
double FEMTree::_MaxMemoryUsage = 0;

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
    if (blockSize > 0)
    {
        _nodeAllocator.reset(new Allocator(ThreadCount()));
        _nodeAllocator->set(blockSize);
    }
    nodeCount.store(0);
    // Root brood made on the calling thread (allocator 0 outside parallel loops).
    _rootBrood = RegularTreeNode::NewBrood(_nodeAllocator.get(), _nodeInitializer);
    _rootBrood[0].initChildren(_nodeAllocator.get(), _nodeInitializer);
    _spaceRoot = _rootBrood[0].children();
    int zero[3] = {0, 0, 0};
    RegularTreeNode::ResetDepthAndOffset(_spaceRoot, 0, zero);
    _depthOffset = 0;
}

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
    width = std::ldexp(1.0, -d);
    for (int a = 0; a < 3; a++)
        center[a] = (off[a] + 0.5) * width;
}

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
    for (int a = 0; a < 3; a++)
        if (!(p[a] >= 0 && p[a] <= 1))
            return nullptr;
    Point3D center(0.5, 0.5, 0.5);
    double width = 1;
    int d = localDepth(node);
    for (;;)
    {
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
    int levels = root.maxDepth() + 1;
    _sliceStarts.assign(static_cast<size_t>(levels), std::vector<int>());
    for (int d = 0; d < levels; d++)
        _sliceStarts[static_cast<size_t>(d)].assign((size_t(1) << d) + 1, 0);
    _nodes.clear();
    int maxIndex = -1;
    root.processNodes([&](RegularTreeNode* n) {
        if (n->nodeData.nodeIndex > maxIndex)
            maxIndex = n->nodeData.nodeIndex;
        if (IsActiveNode(n))
            _sliceStarts[n->depth][static_cast<size_t>(n->off[2]) + 1]++;
    });
    int total = 0;
    for (int d = 0; d < levels; d++)
    {
        std::vector<int>& s = _sliceStarts[static_cast<size_t>(d)];
        s[0] = total;
        for (size_t i = 1; i < s.size(); i++)
        {
            total += s[i];
            s[i] = total;
        }
    }
    _nodes.assign(static_cast<size_t>(total), nullptr);
    // Each node goes to its slice's running start (entry z), which then advances.
    for (int d = 0; d < levels; d++)
    {
        std::vector<int>& s = _sliceStarts[static_cast<size_t>(d)];
        for (size_t i = s.size() - 1; i > 0; i--)
            s[i] = s[i - 1];
    }
    root.processNodes([&](RegularTreeNode* n) {
        if (IsActiveNode(n))
            _nodes[static_cast<size_t>(_sliceStarts[n->depth][n->off[2] + size_t(1)]++)] = n;
    });
    // Entry s + 1 now holds the end of slice s; entry 0 the start of the depth.
    return maxIndex + 1;
}

void SortedTreeNodes::set(RegularTreeNode& root, std::vector<int>* map)
{
    int count = set(root);
    if (map)
    {
        map->assign(static_cast<size_t>(count > 0 ? count : 0), -1);
        for (size_t i = 0; i < _nodes.size(); i++)
            if (_nodes[i]->nodeData.nodeIndex >= 0)
                (*map)[static_cast<size_t>(_nodes[i]->nodeData.nodeIndex)] = static_cast<int>(i);
    }
    for (size_t i = 0; i < _nodes.size(); i++)
        _nodes[i]->nodeData.nodeIndex = static_cast<int>(i);
}

} // namespace surface_fit
