#pragma once

// Dense numbers of the corners, edges and faces of one slice (the plane between
// two rows of cells of one depth) and of one slab (a row of cells): every
// element shared by several cells gets one number, which every incident cell
// finds under its own slot.
//
// Slots of a cell's square on a slice: corners 0..3 (x + 2y), edges 0..3 (0: y
// low, 1: x low, 2: x high, 3: y high), one face. For the cells of the slab below
// the slice this square is their FRONT face (cube corners 4..7, edges 8..11,
// face 5), for the cells above their BACK face (corners 0..3, edges 0..3, face 0).
// Slab elements: the z edges (cube edges 4..7, slot = the square corner they stand
// on) and the side faces (cube faces 1..4, slot = the square edge).
//
// Depths and offsets here are global (as stored in the nodes); the slab offset o
// of a slice table is the slice's index in global cell coordinates.

#include <memory>

#include "tree/FEMTree.h"

namespace surface_fit {
namespace SliceData {

struct SliceTableData
{
    std::unique_ptr<int[]> cornerTable; // 4 per node
    std::unique_ptr<int[]> edgeTable;   // 4 per node
    std::unique_ptr<int[]> faceTable;   // 1 per node
    int cornerCount = 0, edgeCount = 0, faceCount = 0;
    int nodeOffset = 0; // sorted index of the first covered node
    int nodeCount = 0;
    std::unique_ptr<int[]> cornerMark, edgeMark, faceMark; // work arrays
    std::unique_ptr<unsigned char[]> processed;            // far-slab nodes already handled
    int capacity = 0;

    int corner(int node, int slot) const { return cornerTable[(node - nodeOffset) * 4 + slot]; }
    int edge(int node, int slot) const { return edgeTable[(node - nodeOffset) * 4 + slot]; }
    int face(int node) const { return faceTable[node - nodeOffset]; }
    bool covers(int node) const { return node >= nodeOffset && node < nodeOffset + nodeCount; }

    // Releases the arrays; the next build allocates afresh.
    void clear();
};

struct XSliceTableData
{
    std::unique_ptr<int[]> edgeTable; // z edges, 4 per node
    std::unique_ptr<int[]> faceTable; // side faces, 4 per node
    int faceCount = 0, edgeCount = 0;
    int nodeOffset = 0;
    int nodeCount = 0;
    std::unique_ptr<int[]> edgeMark, faceMark;
    int capacity = 0;

    int edge(int node, int slot) const { return edgeTable[(node - nodeOffset) * 4 + slot]; }
    int face(int node, int slot) const { return faceTable[(node - nodeOffset) * 4 + slot]; }
    bool covers(int node) const { return node >= nodeOffset && node < nodeOffset + nodeCount; }

    void clear();
};

// Builds the tables of slice `offset` (cells of slabs offset - 1 and offset), of
// slab `offset` and of slice offset + 1 at global depth `depth`; a null table is
// skipped. Nothing happens for an offset outside 0 .. 2^depth. The numbering of an
// element follows its owner, the first existing cell in the element's
// incident-cube order, so it does not depend on the thread count.
void SetSliceTableData(const SortedTreeNodes& sNodes, SliceTableData* sData, XSliceTableData* xData,
                       SliceTableData* nextSData, int depth, int offset);

} // namespace SliceData
} // namespace surface_fit
