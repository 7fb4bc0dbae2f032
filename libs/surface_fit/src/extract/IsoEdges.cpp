// Iso-edges on the slice faces and side faces of the leaves, their hand-up to
// coarser faces, and the copying of finer edge keys onto split coarse edges.

#include "core/Error.h"
#include "extract/IsoSurfaceExtractor.h"

namespace surface_fit {

using HyperCube::BACK;
using HyperCube::CROSS;
using HyperCube::FRONT;

namespace {

using Extractor = IsoSurfaceExtractor;

// All four keys are stored, even those past `count`. Two leaves that share a side face can write
// the same record at the same time from one loop, hence the atomic stores. Both derive it from the
// same corners and edge keys in the same local order, so it does not matter which write comes
// last.
void StoreRecord(Extractor::_FaceIsoEdges& slot, const Extractor::_FaceIsoEdges& record)
{
    for (int j = 0; j < 2; j++)
        for (int k = 0; k < 2; k++)
            AtomicStore(slot.edges[j].edges[k], record.edges[j].edges[k]);
    AtomicStore(slot.count, record.count);
}

// True when the node is active and has been refined into active children, so its faces are covered
// by finer cells.
bool Subdivided(const RegularTreeNode* n) { return IsActiveNode(n) && HasActiveChildren(n); }

// One key per thread, since getNeighbors fills the windows inside the key and the loop bodies run
// at the same time. `depth` counts from the root of the tree, so callers add depthOffset to the
// local depth.
std::vector<ConstNeighborKey<1, 1>> OneRingKeys(int depth)
{
    std::vector<ConstNeighborKey<1, 1>> keys(static_cast<size_t>(ThreadCount()));
    for (auto& k : keys)
        k.set(depth);
    return keys;
}

// Stores a leaf face's iso-edges and hands them to each coarser face f of the
// leaf's ancestors, up to the first whose neighbour across f is subdivided.
// `across` picks that neighbour from the key's window, `ancestorValues(d, s)`
// the store of depth d and slice (or slab) s.
template <class Values, class Across, class AncestorValues>
void StoreFaceIsoEdges(Values& values, int fi, const Extractor::_FaceIsoEdges& record, const RegularTreeNode* node,
                       unsigned f, int depth, int index, int maxKeyDepth, const ConstNeighborKey<1, 1>& key, size_t t,
                       Across across, AncestorValues ancestorValues)
{
    StoreRecord(values.faceEdges[fi], record);
    // The flag follows the record, so a set flag stands for a filled record.
    SetFlag(values.faceSet[fi]);

    // Only the first `count` segments are copied. An empty list is handed up too: in
    // _SetIsoSurface a face key that is not found is fatal, while an empty list just adds no
    // segments.
    std::vector<Extractor::_IsoEdge> edges(record.edges, record.edges + record.count);
    const RegularTreeNode* cur = node;
    int d = depth, s = index;
    // The climb goes on only while the child sits at a corner of face f, so that its own face f is
    // part of the parent's. For f = 5 (z-high) these are children 4 to 7; child 1 ends it.
    while (FEMTree::IsValidSpaceNode(cur->parent) &&
           SliceData::HyperCubeTables<3, 2, 0>::Overlap[f][cur->childIndex()])
    {
        cur = cur->parent;
        d--;
        // Halving works for slices and slabs alike. A leaf in slab 5 with f = 5 lies on slice 6,
        // which is slice 3 one depth up; as a slab index, 5 becomes 2.
        s >>= 1;
        // With both sides of the coarser face split, no leaf at this depth needs its segments. The
        // neighbours of still coarser ancestors contain this split one, so the climb can stop for
        // good.
        if (Subdivided(across(key.window(cur->depth))))
            break;
        int idx[3];
        // _SetIsoSurface builds its lookup key with the same function and the same maxKeyDepth;
        // the two must stay in step or the face is not found.
        Extractor::EdgeKey faceKey = Extractor::_VertexData::FaceIndex(cur, f, maxKeyDepth, idx);
        // Each thread appends to its own list, so no lock is needed. A coarse face collects one
        // entry for each leaf face that reaches it, all under the same key.
        ancestorValues(d, s).faceEdgeKeyValues[t].emplace_back(faceKey, edges);
    }
}

} // namespace

// Builds the iso-edges of the leaf faces lying in one slice, for the cells on one side of it. The
// marching-squares cases from _SetSliceIsoCorners and the edge keys of this slice must be in place
// first, including those taken over from finer depths by _CopyFinerSliceIsoEdgeKeys.
void IsoSurfaceExtractor::_SetSliceIsoEdges(const FEMTree& tree, int depth, int slice, HyperCube::Direction side,
                                            std::vector<_SlabValues>& slabValues)
{
    if (side != BACK && side != FRONT && side != CROSS)
        FatalError("Element::Element: bad direction: %d\n", int(side));
    // Face 0 (z-low) for BACK and face 5 (z-high) for FRONT.
    unsigned f = HyperCube::CubeFace(side);
    _SliceValues& sValues = slabValues[static_cast<size_t>(depth)].sliceValues(slice);
    const SliceData::SliceTableData& table = sValues.sliceData;
    int begin, end;
    // A slice is the back of the slab with its own number and the front of the one before: for
    // slice 3, BACK visits slab 3 and FRONT slab 2.
    SlabRange(tree, depth, side == BACK ? slice : slice - 1, begin, end);
    if (begin >= end)
        return;
    auto keys = OneRingKeys(depth + tree.depthOffset());
    int maxKeyDepth = tree.maxDepth() + tree.depthOffset();
    int across = side == BACK ? 0 : 2; // z index of the neighbour across the slice
    const SortedTreeNodes& sNodes = tree.sortedNodes();

    ParallelForGrain(begin, end, kLightGrain, [&](long long i) {
        const RegularTreeNode* node = sNodes[static_cast<int>(i)];
        if (!FEMTree::IsValidSpaceNode(node) || !IsLeaf(node))
            return;
        int fi = table.face(static_cast<int>(i));
        // The flag may come from the same-sized leaf across the slice. Skipping loses no hand-up:
        // either both leaves have the same parent and the face lies inside it, or both parents are
        // split and the climb would stop at once.
        if (GetFlag(sValues.faceSet[fi]))
            return;
        size_t t = static_cast<size_t>(ThreadNum());
        ConstNeighborKey<1, 1>& key = keys[t];
        // This call also brings the ancestors' windows up to date, which StoreFaceIsoEdges reads
        // through key.window. It must therefore precede the hand-up.
        const ConstNeighbors<3>& window = key.getNeighbors(node);
        if (Subdivided(window.neighbors[1][1][across]))
            return; // the face is split on the other side
        unsigned m = sValues.squareCases[static_cast<size_t>(i - table.nodeOffset)];
        _FaceIsoEdges record;
        // Cases 0 and 15 have all corners on one side of the iso-value. The record then stays
        // empty but is still stored, which marks the face as done.
        if (m != 0 && m != 15)
        {
            const int* pairs = HyperCube::MarchingSquares::edges[m];
            // A row holds up to two segments as pairs of square edges; a negative entry ends it
            // early.
            for (int j = 0; j < 2 && pairs[2 * j] >= 0; j++)
            {
                for (int k = 0; k < 2; k++)
                {
                    int v = table.edge(static_cast<int>(i), pairs[2 * j + k]);
                    // A segment ends on an edge whose corners lie on different sides, so that edge
                    // must have a vertex. If a finer neighbour splits the edge, exactly one half
                    // changes side, and CopyHalves has put that half's key here.
                    if (!GetFlag(sValues.edgeSet[v]))
                        FatalError("Edge not set 1: %d / %d\n", slice, 1 << depth);
                    record.edges[j].edges[k] = sValues.edgeKeys[v];
                }
                record.count++;
            }
        }
        StoreFaceIsoEdges(
            sValues, fi, record, node, f, depth, slice, maxKeyDepth, key, t,
            [&](const ConstNeighbors<3>& w) { return w.neighbors[1][1][across]; },
            [&](int d, int s) -> _SliceValues& { return slabValues[static_cast<size_t>(d)].sliceValues(s); });
    });
}

// Builds the iso-edges of the four side faces of each leaf in a slab. No corner values are read
// here: the case of a side face is put together from the cases of the back and front squares. Both
// slices and the slab itself must already hold their edge keys.
void IsoSurfaceExtractor::_SetXSliceIsoEdges(const FEMTree& tree, int depth, int slab,
                                             std::vector<_SlabValues>& slabValues)
{
    _SlabValues& sv = slabValues[static_cast<size_t>(depth)];
    const _SliceValues& bValues = sv.sliceValues(slab);
    const _SliceValues& fValues = sv.sliceValues(slab + 1);
    _XSliceValues& xValues = sv.xSliceValues(slab);
    const SliceData::XSliceTableData& table = xValues.xSliceData;
    int begin, end;
    SlabRange(tree, depth, slab, begin, end);
    if (begin >= end)
        return;
    auto keys = OneRingKeys(depth + tree.depthOffset());
    int maxKeyDepth = tree.maxDepth() + tree.depthOffset();
    const SortedTreeNodes& sNodes = tree.sortedNodes();
    using Faces = SliceData::HyperCubeTables<3, 2>;

    ParallelForGrain(begin, end, kLightGrain, [&](long long i) {
        const RegularTreeNode* node = sNodes[static_cast<int>(i)];
        if (!FEMTree::IsValidSpaceNode(node) || !IsLeaf(node))
            return;
        size_t t = static_cast<size_t>(ThreadNum());
        ConstNeighborKey<1, 1>& key = keys[t];
        const ConstNeighbors<3>& window = key.getNeighbors(node);
        unsigned mb = bValues.squareCases[static_cast<size_t>(i - bValues.sliceData.nodeOffset)];
        unsigned mf = fValues.squareCases[static_cast<size_t>(i - fValues.sliceData.nodeOffset)];
        for (int l = 0; l < 4; l++)
        {
            // Square edge l carries cube face l + 1, so l = 0..3 gives y-low, x-low, x-high and
            // y-high.
            unsigned f = HyperCube::CubeFace(CROSS, unsigned(l));
            int fi = table.face(static_cast<int>(i), l);
            // Two leaves of this slab can share the face and both find the flag clear. They then
            // do the same work twice, with equal results.
            if (GetFlag(xValues.faceSet[fi]))
                continue;
            // The leaf's own segments would not match the finer ones across the face; the smaller
            // leaves there hand theirs up instead.
            if (Subdivided(window.flat(int(Faces::CellOffsetAntipodal[f]))))
                continue;
            // For l = 2 the corners are 1 and 3. With mb = 2 and mf = 0 only back corner 1 is
            // below the iso-value, so m = 1 and the segment joins back square edge 2 to the z edge
            // on corner 1.
            const unsigned* c = SliceData::HyperCubeTables<2, 1, 0>::OverlapElements[l];
            // Local corners: the square edge's first and second corner, BACK then FRONT.
            unsigned m = ((mb >> c[0]) & 1) | (((mb >> c[1]) & 1) << 1) | (((mf >> c[0]) & 1) << 2) |
                         (((mf >> c[1]) & 1) << 3);
            _FaceIsoEdges record;
            if (m != 0 && m != 15)
            {
                const int* pairs = HyperCube::MarchingSquares::edges[m];
                for (int j = 0; j < 2 && pairs[2 * j] >= 0; j++)
                {
                    for (int k = 0; k < 2; k++)
                    {
                        int local = pairs[2 * j + k];
                        EdgeKey edgeKey;
                        // Local edges 0 and 3 lie in the back and front slices and are both square
                        // edge l there. Local edges 1 and 2 are the z edges standing on c[0] and
                        // c[1].
                        if (local == 0 || local == 3)
                        {
                            const _SliceValues& store = local == 0 ? bValues : fValues;
                            int v = store.sliceData.edge(static_cast<int>(i), l);
                            if (!GetFlag(store.edgeSet[v]))
                                FatalError("Edge not set 5: %d / %d\n", slab, 1 << depth);
                            edgeKey = store.edgeKeys[v];
                        }
                        else
                        {
                            int v = table.edge(static_cast<int>(i), int(c[local - 1]));
                            if (!GetFlag(xValues.edgeSet[v]))
                                FatalError("Edge not set 3: %d / %d\n", slab, 1 << depth);
                            edgeKey = xValues.edgeKeys[v];
                        }
                        record.edges[j].edges[k] = edgeKey;
                    }
                    record.count++;
                }
            }
            StoreFaceIsoEdges(
                xValues, fi, record, node, f, depth, slab, maxKeyDepth, key, t,
                [&](const ConstNeighbors<3>& w) { return w.flat(int(Faces::CellOffsetAntipodal[f])); },
                [&](int d, int s) -> _XSliceValues& { return slabValues[static_cast<size_t>(d)].xSliceValues(s); });
        }
    });
}

// Gives the split edges of a slice the vertices found on their halves one depth finer. The finer
// store must be complete, with its own copies from below, so depths are handled from fine to
// coarse and the finest depth is not passed in. The outermost slices have cells on one side only.
void IsoSurfaceExtractor::_CopyFinerSliceIsoEdgeKeys(const FEMTree& tree, int depth, int slice,
                                                     std::vector<_SlabValues>& slabValues)
{
    if (slice > 0)
        _CopyFinerSliceIsoEdgeKeys(tree, depth, slice, FRONT, slabValues);
    if (slice < (1 << depth))
        _CopyFinerSliceIsoEdgeKeys(tree, depth, slice, BACK, slabValues);
}

namespace {

// The two fine halves of a coarse edge: one vertex -> the coarse edge takes its key;
// two vertices -> a vertex pair, listed in the coarse store and in the slice stores
// of every ancestor whose edge e passes through the node.
template <class CoarseStore>
void CopyHalves(std::vector<Extractor::_SlabValues>& slabValues, CoarseStore& coarse, int v,
                const RegularTreeNode* node, unsigned e, int depth, int index, bool set0, Extractor::EdgeKey key0,
                bool set1, Extractor::EdgeKey key1, size_t t)
{
    // One vertex on the halves means that the ends of the coarse edge lie on different sides, so
    // for the coarse cell the edge has just this vertex.
    if (set0 != set1)
    {
        AtomicStore(coarse.edgeKeys[v], set0 ? key0 : key1);
        SetFlag(coarse.edgeSet[v]);
        return;
    }
    if (!set0)
        return;
    // With a vertex on each half the coarse ends lie on the same side, and the coarse edge's flag
    // stays clear. The pair lets _SetIsoSurface step from one vertex to the other when a loop
    // arrives at this edge. Other cells on the edge may list the same pair again.
    std::pair<Extractor::EdgeKey, Extractor::EdgeKey> pair(key0, key1);
    coarse.vertexPairKeyValues[t].push_back(pair);
    const RegularTreeNode* cur = node;
    int d = depth, s = index;
    // The parent's edge e contains this node's edge e only if the node is the child at one end of
    // it. Edge 8 joins corners 4 and 5, so only children 4 and 5 pass the pair on.
    while (FEMTree::IsValidSpaceNode(cur->parent) &&
           SliceData::HyperCubeTables<3, 1, 0>::Overlap[e][cur->childIndex()])
    {
        cur = cur->parent;
        d--;
        s >>= 1;
        slabValues[static_cast<size_t>(d)].sliceValues(s).vertexPairKeyValues[t].push_back(pair);
    }
}

} // namespace

void IsoSurfaceExtractor::_CopyFinerSliceIsoEdgeKeys(const FEMTree& tree, int depth, int slice,
                                                     HyperCube::Direction side, std::vector<_SlabValues>& slabValues)
{
    _SliceValues& coarse = slabValues[static_cast<size_t>(depth)].sliceValues(slice);
    // Slice s of one depth lies in the same plane as slice 2s of the next.
    const _SliceValues& fine = slabValues[static_cast<size_t>(depth) + 1].sliceValues(2 * slice);
    int begin, end;
    SlabRange(tree, depth, side == BACK ? slice : slice - 1, begin, end);
    const SortedTreeNodes& sNodes = tree.sortedNodes();
    ParallelForGrain(begin, end, kLightGrain, [&](long long i) {
        const RegularTreeNode* node = sNodes[static_cast<int>(i)];
        if (!FEMTree::IsValidSpaceNode(node) || !HasActiveChildren(node))
            return;
        size_t t = static_cast<size_t>(ThreadNum());
        for (int l = 0; l < 4; l++)
        {
            int v = coarse.sliceData.edge(static_cast<int>(i), l);
            if (GetFlag(coarse.edgeSet[v]))
                continue;
            unsigned e = HyperCube::CubeEdge(side, unsigned(l));
            const unsigned* corners = SliceData::HyperCubeTables<3, 1, 0>::OverlapElements[e];
            // The children at the two ends of edge e each hold one half of it, as their own square
            // edge l. For BACK and l = 3 these are children 2 and 3.
            const RegularTreeNode* c0 = node->children() + corners[0];
            const RegularTreeNode* c1 = node->children() + corners[1];
            if (!FEMTree::IsValidSpaceNode(c0) || !FEMTree::IsValidSpaceNode(c1))
                continue;
            int f0 = fine.sliceData.edge(c0->nodeData.nodeIndex, l), f1 = fine.sliceData.edge(c1->nodeData.nodeIndex, l);
            bool set0 = GetFlag(fine.edgeSet[f0]) != 0, set1 = GetFlag(fine.edgeSet[f1]) != 0;
            // The 0 only fills the argument of an unset half; CopyHalves never uses the key of a
            // half whose flag is false.
            CopyHalves(slabValues, coarse, v, node, e, depth, slice, set0, set0 ? fine.edgeKeys[f0] : 0, set1,
                       set1 ? fine.edgeKeys[f1] : 0, t);
        }
    });
}

// The same for z edges. Here the halves lie one above the other in two fine slabs, so two stores
// are read: coarse slab 3 takes its halves from fine slabs 6 and 7.
void IsoSurfaceExtractor::_CopyFinerXSliceIsoEdgeKeys(const FEMTree& tree, int depth, int slab,
                                                      std::vector<_SlabValues>& slabValues)
{
    _XSliceValues& coarse = slabValues[static_cast<size_t>(depth)].xSliceValues(slab);
    const _XSliceValues& fine0 = slabValues[static_cast<size_t>(depth) + 1].xSliceValues(2 * slab);
    const _XSliceValues& fine1 = slabValues[static_cast<size_t>(depth) + 1].xSliceValues(2 * slab + 1);
    int begin, end;
    SlabRange(tree, depth, slab, begin, end);
    const SortedTreeNodes& sNodes = tree.sortedNodes();
    ParallelForGrain(begin, end, kLightGrain, [&](long long i) {
        const RegularTreeNode* node = sNodes[static_cast<int>(i)];
        if (!FEMTree::IsValidSpaceNode(node) || !HasActiveChildren(node))
            return;
        size_t t = static_cast<size_t>(ThreadNum());
        for (int q = 0; q < 4; q++)
        {
            int v = coarse.xSliceData.edge(static_cast<int>(i), q);
            if (GetFlag(coarse.edgeSet[v]))
                continue;
            // The z edge on square corner q runs through child q below and child q + 4 above, as
            // edge q of each.
            const RegularTreeNode* c0 = node->children() + q;
            const RegularTreeNode* c1 = node->children() + q + 4;
            if (!FEMTree::IsValidSpaceNode(c0) || !FEMTree::IsValidSpaceNode(c1))
                continue;
            int f0 = fine0.xSliceData.edge(c0->nodeData.nodeIndex, q);
            int f1 = fine1.xSliceData.edge(c1->nodeData.nodeIndex, q);
            bool set0 = GetFlag(fine0.edgeSet[f0]) != 0, set1 = GetFlag(fine1.edgeSet[f1]) != 0;
            CopyHalves(slabValues, coarse, v, node, HyperCube::CubeEdge(CROSS, unsigned(q)), depth, slab, set0,
                       set0 ? fine0.edgeKeys[f0] : 0, set1, set1 ? fine1.edgeKeys[f1] : 0, t);
        }
    });
}

} // namespace surface_fit
