#include "extract/SliceTables.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/Error.h"
#include "extract/HyperCube.h"

namespace surface_fit {
namespace SliceData {

void SliceTableData::clear()
{
    cornerTable.reset();
    edgeTable.reset();
    faceTable.reset();
    cornerMark.reset();
    edgeMark.reset();
    faceMark.reset();
    processed.reset();
    cornerCount = edgeCount = faceCount = 0;
    nodeOffset = nodeCount = 0;
    capacity = 0;
}

void XSliceTableData::clear()
{
    edgeTable.reset();
    faceTable.reset();
    edgeMark.reset();
    faceMark.reset();
    edgeCount = faceCount = 0;
    nodeOffset = nodeCount = 0;
    capacity = 0;
}

namespace {

void Prepare(SliceTableData& t)
{
    size_t n = static_cast<size_t>(t.nodeCount);
    if (t.capacity < t.nodeCount)
    {
        t.cornerTable.reset(new int[4 * n]);
        t.edgeTable.reset(new int[4 * n]);
        t.faceTable.reset(new int[n]);
        t.cornerMark.reset(new int[4 * n]);
        t.edgeMark.reset(new int[4 * n]);
        t.faceMark.reset(new int[n]);
        t.processed.reset(new unsigned char[n]);
        std::fill(t.cornerTable.get(), t.cornerTable.get() + 4 * n, -1);
        std::fill(t.edgeTable.get(), t.edgeTable.get() + 4 * n, -1);
        std::fill(t.faceTable.get(), t.faceTable.get() + n, -1);
        t.capacity = t.nodeCount;
    }
    if (n)
    {
        std::memset(t.cornerMark.get(), 0, 4 * n * sizeof(int));
        std::memset(t.edgeMark.get(), 0, 4 * n * sizeof(int));
        std::memset(t.faceMark.get(), 0, n * sizeof(int));
        std::memset(t.processed.get(), 0, n);
    }
}

void Prepare(XSliceTableData& t)
{
    size_t n = static_cast<size_t>(t.nodeCount);
    if (t.capacity < t.nodeCount)
    {
        t.edgeTable.reset(new int[4 * n]);
        t.faceTable.reset(new int[4 * n]);
        t.edgeMark.reset(new int[4 * n]);
        t.faceMark.reset(new int[4 * n]);
        std::fill(t.edgeTable.get(), t.edgeTable.get() + 4 * n, -1);
        std::fill(t.faceTable.get(), t.faceTable.get() + 4 * n, -1);
        t.capacity = t.nodeCount;
    }
    if (n)
    {
        std::memset(t.edgeMark.get(), 0, 4 * n * sizeof(int));
        std::memset(t.faceMark.get(), 0, 4 * n * sizeof(int));
    }
}

// Ownership of cube element E (of dimension K) of the cell at window position
// 13 + shift (shift -1 / +1: the z - 1 / z + 1 neighbour of the window's centre,
// whose incident cubes for its BACK / FRONT-facing elements all lie in the window).
// The cell owns E when no incident cube numbered below its own is present. The
// owner marks its own slot and writes that mark position into the slot under which
// every present incident cube sees E.
template <unsigned K>
void Own(const ConstNeighbors<3>& w, int shift, unsigned E, int slot, int slots, int nodeOffset, int nodeCount,
         int* mark, int* table)
{
    using T = HyperCubeTables<3, K>;
    const RegularTreeNode* const* cells = &w.neighbors[0][0][0] + shift;
    unsigned self = T::IncidentCube[E];
    for (unsigned q = 0; q < self; q++)
        if (cells[T::CellOffset[E][q]])
            return;
    int owner = cells[13]->nodeData.nodeIndex - nodeOffset;
    int position = owner * slots + slot;
    mark[position] = 1;
    for (unsigned q = 0; q < T::IncidentCubeCount; q++)
    {
        const RegularTreeNode* Q = cells[T::CellOffset[E][q]];
        if (!Q)
            continue;
        int local = Q->nodeData.nodeIndex - nodeOffset;
        if (local < 0 || local >= nodeCount)
            FatalError("SliceData::SetSliceTableData: node %d outside the table's %d .. %d\n",
                       Q->nodeData.nodeIndex, nodeOffset, nodeOffset + nodeCount);
        table[local * slots + int(T::IncidentElementCoIndex[E][q])] = position;
    }
}

// The BACK (side = BACK) or FRONT square of the cell at 13 + shift in a slice table.
void OwnSquare(const ConstNeighbors<3>& w, int shift, int side, SliceTableData& t)
{
    for (int s = 0; s < 4; s++)
        Own<0>(w, shift, HyperCube::CubeCorner(side, unsigned(s)), s, 4, t.nodeOffset, t.nodeCount,
               t.cornerMark.get(), t.cornerTable.get());
    for (int s = 0; s < 4; s++)
        Own<1>(w, shift, HyperCube::CubeEdge(side, unsigned(s)), s, 4, t.nodeOffset, t.nodeCount, t.edgeMark.get(),
               t.edgeTable.get());
    Own<2>(w, shift, HyperCube::CubeFace(side), 0, 1, t.nodeOffset, t.nodeCount, t.faceMark.get(),
           t.faceTable.get());
}

void OwnSlab(const ConstNeighbors<3>& w, XSliceTableData& t)
{
    for (int s = 0; s < 4; s++)
        Own<1>(w, 0, HyperCube::CubeEdge(HyperCube::CROSS, unsigned(s)), s, 4, t.nodeOffset, t.nodeCount,
               t.edgeMark.get(), t.edgeTable.get());
    for (int s = 0; s < 4; s++)
        Own<2>(w, 0, HyperCube::CubeFace(HyperCube::CROSS, unsigned(s)), s, 4, t.nodeOffset, t.nodeCount,
               t.faceMark.get(), t.faceTable.get());
}

// Marks in index order become running numbers; returns their count.
int Number(int* mark, int n)
{
    int count = 0;
    for (int i = 0; i < n; i++)
        if (mark[i])
            mark[i] = count++;
    return count;
}

} // namespace

void SetSliceTableData(const SortedTreeNodes& sNodes, SliceTableData* sData, XSliceTableData* xData,
                       SliceTableData* nextSData, int depth, int offset)
{
    if (depth < 0 || depth >= sNodes.levels())
        return;
    int res = 1 << depth;
    if (offset < 0 || offset > res)
        return;
    SetHyperCubeTables();
    const int* S = sNodes.sliceStart(depth);
    auto at = [&](int k) { return S[std::min(std::max(k, 0), res)]; };

    if (sData)
    {
        sData->nodeOffset = at(offset - 1);
        sData->nodeCount = at(offset + 1) - sData->nodeOffset;
        Prepare(*sData);
    }
    if (xData)
    {
        xData->nodeOffset = at(offset);
        xData->nodeCount = at(offset + 1) - xData->nodeOffset;
        Prepare(*xData);
    }
    if (nextSData)
    {
        nextSData->nodeOffset = at(offset);
        nextSData->nodeCount = at(offset + 2) - nextSData->nodeOffset;
        Prepare(*nextSData);
    }

    std::vector<ConstNeighborKey<1, 1>> keys(static_cast<size_t>(ThreadCount()));
    for (auto& k : keys)
        k.set(depth);
    // The window of a node with its inactive entries cleared.
    auto windowOf = [&](const RegularTreeNode* node, ConstNeighbors<3>& w) {
        w = keys[static_cast<size_t>(ThreadNum())].getNeighbors(node);
        for (int i = 0; i < ConstNeighbors<3>::Size; i++)
            if (!IsActiveNode(w.flat(i)))
                w.flat(i) = nullptr;
    };
    constexpr long long grain = 256;

    // Pass A, the cells of slab `offset`: their own squares and slab elements, and
    // the facing squares of their z - 1 and z + 1 neighbours.
    ParallelForGrain(at(offset), at(offset + 1), grain, [&](long long i) {
        const RegularTreeNode* node = sNodes[static_cast<int>(i)];
        if (!IsActiveNode(node))
            return;
        ConstNeighbors<3> w;
        windowOf(node, w);
        if (sData)
        {
            OwnSquare(w, 0, HyperCube::BACK, *sData);
            if (const RegularTreeNode* below = w.flat(12))
            {
                OwnSquare(w, -1, HyperCube::FRONT, *sData);
                sData->processed[below->nodeData.nodeIndex - sData->nodeOffset] = 1;
            }
        }
        if (nextSData)
        {
            OwnSquare(w, 0, HyperCube::FRONT, *nextSData);
            if (const RegularTreeNode* above = w.flat(14))
            {
                OwnSquare(w, 1, HyperCube::BACK, *nextSData);
                nextSData->processed[above->nodeData.nodeIndex - nextSData->nodeOffset] = 1;
            }
        }
        if (xData)
            OwnSlab(w, *xData);
    });
    // Passes B and C, in one loop: the cells of the neighbouring slabs that no cell
    // of slab `offset` had below or above it (the two write different tables).
    long long backBegin = 0, backEnd = 0, frontBegin = 0, frontEnd = 0;
    if (sData && offset > 0)
        backBegin = at(offset - 1), backEnd = at(offset);
    if (nextSData && offset + 1 < res)
        frontBegin = at(offset + 1), frontEnd = at(offset + 2);
    ParallelForGrain(0, (backEnd - backBegin) + (frontEnd - frontBegin), grain, [&](long long k) {
        bool back = k < backEnd - backBegin;
        long long i = back ? backBegin + k : frontBegin + (k - (backEnd - backBegin));
        SliceTableData& t = back ? *sData : *nextSData;
        const RegularTreeNode* node = sNodes[static_cast<int>(i)];
        if (!IsActiveNode(node) || t.processed[node->nodeData.nodeIndex - t.nodeOffset])
            return;
        ConstNeighbors<3> w;
        windowOf(node, w);
        OwnSquare(w, 0, back ? HyperCube::FRONT : HyperCube::BACK, t);
    });

    // Element numbers in mark order, then every table entry from its mark to its
    // number (all tables in one loop).
    int most = 0;
    for (SliceTableData* t : {sData, nextSData})
        if (t)
        {
            int n = t->nodeCount;
            t->cornerCount = Number(t->cornerMark.get(), 4 * n);
            t->edgeCount = Number(t->edgeMark.get(), 4 * n);
            t->faceCount = Number(t->faceMark.get(), n);
            most = std::max(most, n);
        }
    if (xData)
    {
        int n = xData->nodeCount;
        xData->edgeCount = Number(xData->edgeMark.get(), 4 * n);
        xData->faceCount = Number(xData->faceMark.get(), 4 * n);
        most = std::max(most, n);
    }
    ParallelForGrain(0, most, 1024, [&](long long i) {
        for (SliceTableData* t : {sData, nextSData})
            if (t && i < t->nodeCount)
            {
                for (long long k = 4 * i; k < 4 * i + 4; k++)
                {
                    t->cornerTable[k] = t->cornerMark[t->cornerTable[k]];
                    t->edgeTable[k] = t->edgeMark[t->edgeTable[k]];
                }
                t->faceTable[i] = t->faceMark[t->faceTable[i]];
            }
        if (xData && i < xData->nodeCount)
            for (long long k = 4 * i; k < 4 * i + 4; k++)
            {
                xData->edgeTable[k] = xData->edgeMark[xData->edgeTable[k]];
                xData->faceTable[k] = xData->faceMark[xData->faceTable[k]];
            }
    });
}

} // namespace SliceData
} // namespace surface_fit
