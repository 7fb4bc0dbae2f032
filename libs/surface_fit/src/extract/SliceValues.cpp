// The per-depth value stores of the extraction and the edge / face keys.

#include <algorithm>
#include <cstring>

#include "extract/IsoSurfaceExtractor.h"

namespace surface_fit {

// Sizes and empties the stores that hold the corner, edge and face results of a slice or slab, and
// gives edges and faces keys based on their position. Each reset reads its counts from sliceData
// or xSliceData, so those tables must be built first. Entries gathered in the per-thread lists are
// merged into the store's maps by the set...Map methods, and reset drops what both still hold.
// SlabRange separately turns a slab number into a range of sorted nodes.
SpinLock IsoSurfaceExtractor::add_point_access;
SpinLock IsoSurfaceExtractor::add_barycenter_point_access;

namespace {
template <class Map>
void InitMap(Map& m)
{
    m.max_load_factor(1.0f);
}
template <class List>
void ClearLists(std::vector<List>& lists)
{
    for (auto& l : lists)
        l.clear();
}

// The maps and the per-thread lists of a slice or slab store.
template <class Store>
void InitStore(Store& s)
{
    InitMap(s.faceEdgeMap);
    InitMap(s.edgeVertexMap);
    InitMap(s.vertexPairMap);
    // The lists are sized here once, so the thread count at construction bounds the thread numbers
    // that can index them later.
    size_t threads = static_cast<size_t>(ThreadCount());
    s.faceEdgeKeyValues.resize(threads);
    s.edgeVertexKeyValues.resize(threads);
    s.vertexPairKeyValues.resize(threads);
}
template <class Store>
void ClearStore(Store& s)
{
    s.faceEdgeMap.clear();
    s.edgeVertexMap.clear();
    s.vertexPairMap.clear();
    ClearLists(s.edgeVertexKeyValues);
    ClearLists(s.vertexPairKeyValues);
    ClearLists(s.faceEdgeKeyValues);
}
// Grows the edge and face arrays to the table's counts and clears their flags.
template <class Store>
void ResetEdgesAndFaces(Store& s, int edgeCount, int faceCount)
{
    // Growing replaces the arrays without copying, which loses nothing because the flags of all
    // counted entries are zeroed below. Smaller counts keep the larger arrays.
    if (s.edgeCapacity < edgeCount)
    {
        s.edgeCapacity = edgeCount;
        s.edgeKeys.reset(new IsoSurfaceExtractor::EdgeKey[static_cast<size_t>(s.edgeCapacity)]);
        s.edgeSet.reset(new char[static_cast<size_t>(s.edgeCapacity)]);
    }
    if (s.faceCapacity < faceCount)
    {
        s.faceCapacity = faceCount;
        s.faceEdges.reset(new IsoSurfaceExtractor::_FaceIsoEdges[static_cast<size_t>(s.faceCapacity)]);
        s.faceSet.reset(new char[static_cast<size_t>(s.faceCapacity)]);
    }
    // With a count of zero the array may never have been allocated, so memset must not see its
    // pointer.
    if (edgeCount)
        std::memset(s.edgeSet.get(), 0, static_cast<size_t>(edgeCount));
    if (faceCount)
        std::memset(s.faceSet.get(), 0, static_cast<size_t>(faceCount));
}

// If several lists hold the same edge key, the entry merged last wins. Emptying each list keeps a
// later call from merging it again.
template <class Store>
void MoveEdgeVertices(Store& s)
{
    for (auto& list : s.edgeVertexKeyValues)
    {
        for (auto& e : list)
            s.edgeVertexMap[e.first] = e.second;
        list.clear();
    }
}
// Stores each pair in both directions, so the partner can be looked up from either vertex.
template <class Store>
void MoveVertexPairs(Store& s)
{
    for (auto& list : s.vertexPairKeyValues)
    {
        for (auto& e : list)
        {
            s.vertexPairMap[e.first] = e.second;
            s.vertexPairMap[e.second] = e.first;
        }
        list.clear();
    }
}
// Lists found under the same face key are joined, not replaced. A second merge of the same entries
// would duplicate edges, hence the clear after each list.
template <class Store>
void MoveFaceEdges(Store& s)
{
    for (auto& list : s.faceEdgeKeyValues)
    {
        for (auto& e : list)
        {
            auto it = s.faceEdgeMap.find(e.first);
            if (it == s.faceEdgeMap.end())
                s.faceEdgeMap.emplace(e.first, e.second);
            else
                it->second.insert(it->second.end(), e.second.begin(), e.second.end());
        }
        list.clear();
    }
}
} // namespace

IsoSurfaceExtractor::_SliceValues::_SliceValues() { InitStore(*this); }

void IsoSurfaceExtractor::_SliceValues::reset(bool nonLinearFit)
{
    ClearStore(*this);
    const SliceData::SliceTableData& t = sliceData;
    if (nodeCapacity < t.nodeCount)
    {
        nodeCapacity = t.nodeCount;
        squareCases.reset(new unsigned char[static_cast<size_t>(nodeCapacity)]);
    }
    // Also reallocates when gradients are wanted for the first time and the corner arrays were
    // made without them. Taking the maximum keeps the larger size: capacity 100 with 40 corners
    // stays 100.
    if (cornerCapacity < t.cornerCount || (nonLinearFit && !cornerGradients && cornerCapacity > 0))
    {
        cornerCapacity = std::max(cornerCapacity, t.cornerCount);
        size_t n = static_cast<size_t>(cornerCapacity);
        cornerValues.reset(new double[n]);
        cornerGradients.reset(nonLinearFit ? new Point3D[n] : nullptr);
        cornerSet.reset(new char[n]);
    }
    // Needed beside the pointer, because a gradient array from an earlier reset can outlive a
    // switch to linear fitting.
    _gradients = nonLinearFit;
    if (t.cornerCount)
        std::memset(cornerSet.get(), 0, static_cast<size_t>(t.cornerCount));
    ResetEdgesAndFaces(*this, t.edgeCount, t.faceCount);
}

void IsoSurfaceExtractor::_SliceValues::setEdgeVertexMap() { MoveEdgeVertices(*this); }
void IsoSurfaceExtractor::_SliceValues::setVertexPairMap() { MoveVertexPairs(*this); }
void IsoSurfaceExtractor::_SliceValues::setFaceEdgeMap() { MoveFaceEdges(*this); }

IsoSurfaceExtractor::_XSliceValues::_XSliceValues() { InitStore(*this); }

void IsoSurfaceExtractor::_XSliceValues::reset()
{
    ClearStore(*this);
    ResetEdgesAndFaces(*this, xSliceData.edgeCount, xSliceData.faceCount);
}

void IsoSurfaceExtractor::_XSliceValues::setEdgeVertexMap() { MoveEdgeVertices(*this); }
void IsoSurfaceExtractor::_XSliceValues::setVertexPairMap() { MoveVertexPairs(*this); }
void IsoSurfaceExtractor::_XSliceValues::setFaceEdgeMap() { MoveFaceEdges(*this); }

namespace {
// Each coordinate gets 21 bits and must lie in 0 .. 2^21 - 1, or it spills into the next field.
// The upper domain boundary has coordinate 2^(maxDepth + 1), so it fits up to maxDepth 19.
IsoSurfaceExtractor::EdgeKey PackKey(const int idx[3])
{
    return static_cast<IsoSurfaceExtractor::EdgeKey>(idx[0]) | (static_cast<IsoSurfaceExtractor::EdgeKey>(idx[1]) << 21) |
           (static_cast<IsoSurfaceExtractor::EdgeKey>(idx[2]) << 42);
}

// Midpoint of an element on the 2^(D+1) grid: a CROSS dimension at the centre of
// the cell, BACK / FRONT at its lower / upper end.
void ElementCoordinates(const RegularTreeNode* node, const HyperCube::Direction* dirs, int maxDepth, int idx[3])
{
    // Needs maxDepth >= g, as the shifts would otherwise be negative. With maxDepth 3, g 2 and
    // offset 1, BACK gives 4, CROSS 6 and FRONT 8; the next cell's BACK is also 8, so neighbours
    // agree on shared elements.
    int g = node->depth;
    for (int a = 0; a < 3; a++)
    {
        int o = node->off[a];
        switch (dirs[a])
        {
        case HyperCube::CROSS:
            idx[a] = (2 * o + 1) << (maxDepth - g);
            break;
        case HyperCube::FRONT:
            idx[a] = (o + 1) << (maxDepth + 1 - g);
            break;
        default:
            idx[a] = o << (maxDepth + 1 - g);
            break;
        }
    }
}
} // namespace

// Keys can be compared only if they were made with the same maxDepth, which sets the grid spacing.
// The unpacked coordinates are left in idx for the caller.
IsoSurfaceExtractor::EdgeKey IsoSurfaceExtractor::_VertexData::EdgeIndex(const RegularTreeNode* node, unsigned edge,
                                                                         int maxDepth, int idx[3])
{
    ElementCoordinates(node, SliceData::HyperCubeTables<3, 1>::Directions[edge], maxDepth, idx);
    return PackKey(idx);
}

IsoSurfaceExtractor::EdgeKey IsoSurfaceExtractor::_VertexData::FaceIndex(const RegularTreeNode* node, unsigned face,
                                                                         int maxDepth, int idx[3])
{
    ElementCoordinates(node, SliceData::HyperCubeTables<3, 2>::Directions[face], maxDepth, idx);
    return PackKey(idx);
}

void IsoSurfaceExtractor::SlabRange(const FEMTree& tree, int depth, int slab, int& begin, int& end)
{
    int g = depth + tree.depthOffset();
    begin = end = 0;
    if (g < 0 || g >= tree.sortedNodes().levels())
        return;
    const int* S = tree.sortedNodes().sliceStart(g);
    int res = 1 << g, k = slab + tree.inset(g);
    // Clamping both ends makes a slab outside the grid an empty range: with res 4, k = 5 gives
    // S[4] twice and k = -1 gives S[0] twice.
    auto clamp = [res](int v) { return std::min(std::max(v, 0), res); };
    begin = S[clamp(k)];
    end = S[clamp(k + 1)];
}

} // namespace surface_fit
