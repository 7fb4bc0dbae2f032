/*
 * Walks, renumbers, dumps and dismantles the octree, and supplies its nodes from fixed-size
 * blocks. Traversal needs no stack: it descends through children and climbs through parent,
 * finding the next sibling by address because a brood is eight consecutive nodes. The allocator
 * keeps that layout by never splitting a request across blocks. Nodes taken from it live until its
 * reset, so cleaning a tree then only unlinks them.
 */
#include "tree/RegularTreeNode.h"

#include <cstring>

namespace surface_fit {

// Descends before deleting, since the recursion still reads the brood. The node's own parent link
// is cleared too, while the parent's link to it stays.
void RegularTreeNode::cleanChildren(Allocator* allocator)
{
    if (RegularTreeNode* c = children())
    {
        for (int i = 0; i < 8; i++)
            c[i].cleanChildren(allocator);
        if (!allocator)
            delete[] c;
    }
    setChildren(nullptr);
    parent = nullptr;
}

// Carries the current depth and offset along a pre-order walk. Going down doubles the offset, and
// climbing halves it, which drops the child bit. From a parent at (1, 1, 1), child 3 gets (3, 3,
// 2).
void RegularTreeNode::ResetDepthAndOffset(RegularTreeNode* root, int d, const int offset[3])
{
    int o[3] = {offset[0], offset[1], offset[2]};
    RegularTreeNode* node = root;
    auto assign = [&](RegularTreeNode* n) {
        n->depth = static_cast<uint16_t>(d);
        for (int a = 0; a < 3; a++)
            n->off[a] = static_cast<uint16_t>(o[a]);
    };
    assign(node);
    while (node)
    {
        if (RegularTreeNode* c = node->children())
        {
            node = c;
            d++;
            for (int a = 0; a < 3; a++)
                o[a] <<= 1;
            assign(node);
            continue;
        }
        // Move to the next branch.
        for (;;)
        {
            // Tested before climbing, so a root that has a parent of its own never leads the walk
            // outside its subtree.
            if (node == root)
                return;
            d--;
            for (int a = 0; a < 3; a++)
                o[a] >>= 1;
            RegularTreeNode* p = node->parent;
            int c = static_cast<int>(node - p->children());
            if (c < 7)
            {
                node = node + 1;
                d++;
                for (int a = 0; a < 3; a++)
                    o[a] = (o[a] << 1) | (((c + 1) >> a) & 1);
                assign(node);
                break;
            }
            node = p;
        }
    }
}

// Counts levels below this node, 0 for a leaf; ghost flags are ignored.
int RegularTreeNode::maxDepth() const
{
    const RegularTreeNode* c = children();
    if (!c)
        return 0;
    int m = 0;
    for (int i = 0; i < 8; i++)
    {
        int d = c[i].maxDepth();
        if (d > m)
            m = d;
    }
    return m + 1;
}

size_t RegularTreeNode::leaves() const
{
    const RegularTreeNode* c = children();
    if (!c)
        return 1;
    size_t n = 0;
    for (int i = 0; i < 8; i++)
        n += c[i].leaves();
    return n;
}

// The links are written as raw 8-byte addresses, and bytes 29 to 31 stay zero. A short write ends
// the dump with false, leaving earlier records in place.
bool RegularTreeNode::write(FILE* fp) const
{
    for (const RegularTreeNode* n = this; n; n = nextNode(this, n))
    {
        unsigned char record[32];
        std::memset(record, 0, sizeof(record));
        std::memcpy(record + 0, &n->depth, 2);
        std::memcpy(record + 2, n->off, 6);
        const RegularTreeNode* p = n->parent;
        const RegularTreeNode* c = n->children();
        std::memcpy(record + 8, &p, 8);
        std::memcpy(record + 16, &c, 8);
        std::memcpy(record + 24, &n->nodeData.nodeIndex, 4);
        record[28] = n->nodeData.flags;
        if (std::fwrite(record, 1, sizeof(record), fp) != sizeof(record))
            return false;
    }
    return true;
}

const RegularTreeNode* RegularTreeNode::NextBranch(const RegularTreeNode* root, const RegularTreeNode* current)
{
    while (current && current != root)
    {
        const RegularTreeNode* p = current->parent;
        if (!p)
            return nullptr;
        // Child 7 is the last of its brood, so from there the search continues at the parent.
        if (current - p->children() < 7)
            return current + 1;
        current = p;
    }
    return nullptr;
}

RegularTreeNode* RegularTreeNode::NextBranch(const RegularTreeNode* root, RegularTreeNode* current)
{
    return const_cast<RegularTreeNode*>(NextBranch(root, static_cast<const RegularTreeNode*>(current)));
}

// A null current starts the walk at root.
const RegularTreeNode* RegularTreeNode::nextNode(const RegularTreeNode* root, const RegularTreeNode* current) const
{
    if (!current)
        return root;
    if (const RegularTreeNode* c = current->children())
        return c;
    return NextBranch(root, current);
}

RegularTreeNode* RegularTreeNode::nextNode(const RegularTreeNode* root, RegularTreeNode* current)
{
    return const_cast<RegularTreeNode*>(
        static_cast<const RegularTreeNode*>(this)->nextNode(root, static_cast<const RegularTreeNode*>(current)));
}

void SingleThreadedAllocator::reset()
{
    for (RegularTreeNode* block : _memory)
        delete[] block;
    _memory.clear();
    // Block size 0 makes any later positive request fail until set() is called.
    _blockSize = _index = _remains = 0;
}

void SingleThreadedAllocator::set(int blockSize)
{
    reset();
    _blockSize = blockSize;
    _index = -1;
    _remains = 0;
}

RegularTreeNode* SingleThreadedAllocator::newElements(int count)
{
    if (count <= 0)
        return nullptr;
    if (count > _blockSize)
        FatalError("Allocator: elements bigger than block-size: %d>%d\n", count, _blockSize);
    // With blocks of 20, two broods leave 4 nodes; the third opens another block and those 4 stay
    // unused.
    if (_remains < count)
    {
        if (_index == static_cast<int>(_memory.size()) - 1)
            _memory.push_back(new RegularTreeNode[static_cast<size_t>(_blockSize)]);
        _index++;
        _remains = _blockSize;
    }
    RegularTreeNode* mem = _memory[static_cast<size_t>(_index)] + (_blockSize - _remains);
    _remains -= count;
    return mem;
}

} // namespace surface_fit
