// Iso-vertices on the slice edges and z edges of the leaves, their registration
// in the stores of the coarser depths that need them, and the sample data at a
// point.

#include <cmath>
#include <cstdio>

#include "core/Error.h"
#include "extract/IsoSurfaceExtractor.h"

namespace surface_fit {

using HyperCube::BACK;
using HyperCube::CROSS;
using HyperCube::FRONT;

// Finds where edges of leaf cells cross the iso-value and turns the crossings into mesh points. A
// pass over a slice or slab uses the corner case masks to pick crossing edges, solves for the
// position along the edge, adds depth and interpolated sample data, then publishes the vertex
// under a lock. The publishing thread also appends the vertex to its own lists, including those of
// coarser depths whose cells will look it up by key. Corner values and masks must be filled first,
// for both bounding slices in the z-edge pass. The mesh, the vertex counter and the edge flags are
// shared between threads.
FEMTree::DataFieldValue FEMTree::_evaluate(const SparseNodeData<DataFieldValue>& data, Point3D p,
                                           const PointEvaluator<3, 0>& evaluator,
                                           const ConstPointSupportKey<1>& key) const
{
    DataFieldValue sum;
    const double point[3] = {p[0], p[1], p[2]};
    for (int t = _depthOffset; t <= key.depth(); t++)
    {
        // The key must already hold the neighbours of the cell containing p, since the windows are
        // read here and not searched for. An empty first entry is treated as a key that was not
        // positioned.
        const ConstNeighbors<2>& window = key.window(t);
        if (!window.flat(0))
            FatalError("Point is not centered on a node\n");
        // t counts global depths while the evaluator works with local ones, so the offset is
        // removed. At local depth l there are 2^l cells per unit.
        int l = t - _depthOffset, res = 1 << l;
        PointEvaluatorState<0> state;
        // Truncation gives the cell holding the point: at l = 3, a coordinate of 0.3 becomes 2.4
        // and so cell 2.
        for (int a = 0; a < 3; a++)
            state.first[a] = static_cast<int>(point[a] * res);
        evaluator.setEvaluationState(point, l, state);
        for (int i = 0; i < ConstNeighbors<2>::Size; i++)
        {
            const RegularTreeNode* n = window.flat(i);
            if (!IsValidFEM1Node(n))
                continue;
            // The data is sparse, so a valid node may carry no entry; it then adds nothing to the
            // sum.
            const DataFieldValue* v = data(n);
            if (!v)
                continue;
            int nd, off[3];
            localDepthAndOffset(n, nd, off);
            double w = state.value(off);
            // Data and weight are scaled by the same basis value, so their ratio stays a weighted
            // average. The sum is returned undivided and FinishVertex does the division.
            sum.data += v->data * w;
            sum.weight += v->weight * w;
        }
    }
    return sum;
}

// Models the field along the edge as a quadratic when slopes are given, and as a straight line
// when they are not or when the quadratic yields no root in [0, 1]. The result is a fraction of
// the edge measured from the x0 end.
double IsoSurfaceExtractor::_IsoRoot(double x0, double x1, bool gradients, double g0, double g1, double w,
                                     double isoValue)
{
    double t = 0;
    bool found = false;
    if (gradients)
    {
        // End slopes rescaled so that their mean is the secant slope.
        double s = (x1 - x0) / (0.5 * w * (g0 + g1)) * w;
        // After scaling, d0 + d1 = 2 (x1 - x0), which cancels the cubic term of the Hermite fit.
        // If g0 + g1 is zero while x0 and x1 differ, the scale is infinite, c2 becomes NaN, both
        // branches below fail and the linear fit takes over.
        double d0 = g0 * s, d1 = g1 * s;
        // Coefficients of c2 t^2 + d0 t + (x0 - isoValue), which passes through both end values.
        // With x0 = 0, x1 = 3, slopes 2 and 4, w = 1 and iso-value 1, d0 = 2 and c2 = 1, so the
        // roots are -2.414 and 0.414. The second is kept, where a straight line would give 0.333.
        double c2 = 3 * (x1 - x0) - d1 - 2 * d0;
        double roots[2];
        int n = 0;
        if (std::fabs(c2) > 0)
        {
            double disc = d0 * d0 - 4 * c2 * (x0 - isoValue);
            if (disc >= 0)
            {
                double sq = std::sqrt(disc);
                roots[n++] = -d0 / (2 * c2) - sq / (2 * c2);
                roots[n++] = (sq - d0) / (2 * c2);
            }
        }
        else if (c2 == 0 && std::fabs(d0) > 0)
            roots[n++] = -(x0 - isoValue) / d0;
        double sum = 0;
        int count = 0;
        // Roots outside the edge are dropped. If both lie on it, their mean is used so that the
        // edge still gets a single vertex.
        for (int k = 0; k < n; k++)
            if (roots[k] >= 0 && roots[k] <= 1)
                sum += roots[k], count++;
        if (count)
        {
            t = sum / count;
            found = true;
        }
    }
    if (!found)
    {
        // Equal ends would divide by zero below and a NaN end has no crossing, so both stop the
        // extraction.
        if (x0 == x1 || std::isnan(x0) || std::isnan(x1))
            FatalError("Not a zero-crossing root: %g %g\n", x0, x1);
        t = (isoValue - x0) / (x1 - x0);
    }
    // The negated test also catches NaN, which is then set to 0. A root exactly on an end is
    // reported too but keeps its value.
    if (!(t > 0 && t < 1))
    {
        std::fprintf(stderr, "[WARNING] Bad average root: %f\n", t);
        std::fprintf(stderr, "\t(%f %f) (%f)\n", x0, x1, isoValue);
        if (!(t > 0))
            t = 0;
        if (t > 1)
            t = 1;
    }
    return t;
}

namespace {

// Depth value and interpolated data of a placed vertex, then the setter.
void FinishVertex(const FEMTree& tree, const PointEvaluator<3, 0>* pointEvaluator,
                  const FEMTree::DensityEstimator* density, const SparseNodeData<FEMTree::DataFieldValue>* data,
                  ConstPointSupportKey<2>& densityKey, const ConstPointSupportKey<1>& dataKey,
                  const RegularTreeNode* node, const Point3D& position, PlyVertexWithData& vertex,
                  const SetVertexFunction& setVertex)
{
    // Without a density estimator the setter receives depth 1.
    double depth = 1.0, weight = 0;
    if (density)
        tree._getSampleDepthAndWeight(*density, node, position, densityKey, depth, weight);
    MultiPointStreamData d;
    if (data && pointEvaluator)
    {
        FEMTree::DataFieldValue v = tree._evaluate(*data, position, *pointEvaluator, dataKey);
        // The weighted sum becomes an average here. A zero weight takes the other branch, where
        // multiplying by it avoids a division by zero.
        if (v.weight != 0 && !std::isnan(v.weight))
            d = v.data / v.weight;
        else
            d = v.data * v.weight;
    }
    setVertex(vertex, position, depth, d);
}

} // namespace

bool IsoSurfaceExtractor::_GetIsoVertex(const FEMTree& tree, const PointEvaluator<3, 0>* pointEvaluator,
                                        const FEMTree::DensityEstimator* density,
                                        const SparseNodeData<FEMTree::DataFieldValue>* data, double isoValue,
                                        ConstPointSupportKey<2>& densityKey, const ConstPointSupportKey<1>& dataKey,
                                        const RegularTreeNode* node, int squareEdge, HyperCube::Direction side,
                                        const _SliceValues& sValues, Vertex& vertex, const SetVertex& setVertex)
{
    using SquareEdges = SliceData::HyperCubeTables<2, 1>;
    // The two ends of the square edge. The root is measured from corners[0], so the position below
    // relies on that being the low end of the edge.
    const unsigned* corners = SliceData::HyperCubeTables<2, 1, 0>::OverlapElements[squareEdge];
    int i = node->nodeData.nodeIndex;
    int v0 = sValues.sliceData.corner(i, int(corners[0])), v1 = sValues.sliceData.corner(i, int(corners[1]));
    double x0 = sValues.cornerValues[v0], x1 = sValues.cornerValues[v1];
    const HyperCube::Direction* dirs = SquareEdges::Directions[squareEdge];
    // CROSS marks the axis the edge runs along: a is that axis and b the other one in the slice
    // plane, where the edge sits on the BACK or FRONT side.
    int a = dirs[0] == CROSS ? 0 : 1, b = 1 - a;
    int d, off[3];
    tree.localDepthAndOffset(node, d, off);
    double w = 1. / (1 << d);
    Point3D position;
    position[b] = (off[b] + (dirs[b] == FRONT ? 1 : 0)) * w;
    position[2] = (off[2] + (side == FRONT ? 1 : 0)) * w;
    bool gradients = sValues.keepsGradients();
    // Only the gradient component along the edge matters for the one-dimensional fit.
    double g0 = gradients ? sValues.cornerGradients[v0][a] : 0, g1 = gradients ? sValues.cornerGradients[v1][a] : 0;
    double t = _IsoRoot(x0, x1, gradients, g0, g1, w, isoValue);
    // At depth 3 the cell width is 1/8, so offset 2 with t = 0.25 gives 2.25 / 8 = 0.28125.
    position[a] = (off[a] + t) * w;
    FinishVertex(tree, pointEvaluator, density, data, densityKey, dataKey, node, position, vertex, setVertex);
    return true;
}

// The z-edge variant: the same square corner q is read from the slice behind and the slice in
// front, so both must have their corner values set.
bool IsoSurfaceExtractor::_GetIsoVertex(const FEMTree& tree, const PointEvaluator<3, 0>* pointEvaluator,
                                        const FEMTree::DensityEstimator* density,
                                        const SparseNodeData<FEMTree::DataFieldValue>* data, double isoValue,
                                        ConstPointSupportKey<2>& densityKey, const ConstPointSupportKey<1>& dataKey,
                                        const RegularTreeNode* node, int q, const _SliceValues& bValues,
                                        const _SliceValues& fValues, Vertex& vertex, const SetVertex& setVertex)
{
    int i = node->nodeData.nodeIndex;
    int v0 = bValues.sliceData.corner(i, q), v1 = fValues.sliceData.corner(i, q);
    double x0 = bValues.cornerValues[v0], x1 = fValues.cornerValues[v1];
    int d, off[3];
    tree.localDepthAndOffset(node, d, off);
    double w = 1. / (1 << d);
    Point3D position;
    // Bit 0 of q selects the x side and bit 1 the y side: q = 2 is low x, high y.
    position[0] = (off[0] + (q & 1)) * w;
    position[1] = (off[1] + ((q >> 1) & 1)) * w;
    // Slopes are needed at both ends, so the fit falls back to linear unless both slices keep
    // gradients.
    bool gradients = bValues.keepsGradients() && fValues.keepsGradients();
    double g0 = gradients ? bValues.cornerGradients[v0][2] : 0, g1 = gradients ? fValues.cornerGradients[v1][2] : 0;
    double t = _IsoRoot(x0, x1, gradients, g0, g1, w, isoValue);
    position[2] = (off[2] + t) * w;
    FinishVertex(tree, pointEvaluator, density, data, densityKey, dataKey, node, position, vertex, setVertex);
    return true;
}

namespace {

using Extractor = IsoSurfaceExtractor;

// Neighbour keys for one pass, one per thread, since getNeighbors changes a key's windows. The
// depth is global, that is, it includes the tree's depth offset.
struct VertexKeys
{
    std::vector<ConstNeighborKey<1, 1>> oneRing;
    std::vector<ConstPointSupportKey<2>> density;
    std::vector<ConstPointSupportKey<1>> data;
    VertexKeys(int depth)
    {
        size_t n = static_cast<size_t>(ThreadCount());
        oneRing.resize(n);
        density.resize(n);
        data.resize(n);
        for (size_t t = 0; t < n; t++)
        {
            oneRing[t].set(depth);
            density[t].set(depth);
            data[t].set(depth);
        }
    }
};

// Some cell around cube edge e of the window's centre (other than the centre) is
// not a valid space node: a coarser cell there looks the vertex up by its key.
bool EdgeNeeded(const ConstNeighbors<3>& window, unsigned e)
{
    using T = SliceData::HyperCubeTables<3, 1>;
    for (unsigned q = 0; q < T::IncidentCubeCount; q++)
    {
        // The centre cell is the one placing the vertex, so its own position among the cells
        // around the edge is skipped.
        if (q == T::IncidentCube[e])
            continue;
        if (!FEMTree::IsValidSpaceNode(window.flat(int(T::CellOffset[e][q]))))
            return true;
    }
    return false;
}

// Appends the vertex to the stores of the ancestors through which edge e's faces
// pass, as long as the edge is needed there. store(depth, index) gives the list.
template <class Store>
void RegisterCoarser(const ConstNeighborKey<1, 1>& key, unsigned e, const RegularTreeNode* node, int depth, int index,
                     Extractor::EdgeKey k, const std::pair<int, PlyVertexWithData>& vertex, Store&& store)
{
    // If all cells around the edge exist at this depth, no coarser cell borders it and the climb
    // is not started.
    if (!EdgeNeeded(key.window(node->depth), e))
        return;
    const unsigned* faces = SliceData::HyperCubeTables<3, 1, 2>::OverlapElements[e];
    for (int fi = 0; fi < 2; fi++)
    {
        unsigned f = faces[fi];
        const RegularTreeNode* cur = node;
        int d = depth, s = index;
        // The climb goes on while the child touches face f of its parent, because then the child's
        // face is part of the parent's face and the edge still lies on it.
        while (FEMTree::IsValidSpaceNode(cur->parent) &&
               SliceData::HyperCubeTables<3, 2, 0>::Overlap[f][cur->childIndex()])
        {
            cur = cur->parent;
            d--;
            // Indices halve with each coarser depth: slab 5 at depth 3 becomes 2 at depth 2 and 1
            // at depth 1.
            s >>= 1;
            // Both faces may lead to the same ancestor, which then receives the vertex twice. The
            // copies have the same key and vertex index.
            store(d, s).push_back(std::make_pair(k, vertex));
            // Tested after the append, so the first depth at which all cells around the edge exist
            // still receives the vertex.
            if (!EdgeNeeded(key.window(cur->depth), e))
                break;
        }
    }
}

// Places an edge's iso-vertex unless another cell placed it first: the mesh
// point, the edge's key and flag, the store's own list and the lists of the
// coarser edges it lies on.
template <class Values, class CoarserLists>
void PlaceEdgeVertex(Values& values, int v, Extractor::EdgeKey key, const Extractor::Vertex& vertex,
                     CoredMeshData<Extractor::Vertex>& mesh, int& vertexCount, size_t t,
                     const ConstNeighborKey<1, 1>& oneRing, unsigned e, const RegularTreeNode* node, int depth,
                     int index, CoarserLists&& coarserLists)
{
    int vertexIndex;
    {
        // Adding the point and advancing the counter must happen as one step, or the index would
        // no longer match the point's place in the mesh. The flag is tested again here because
        // another thread may have set it while this one computed its vertex.
        std::lock_guard<SpinLock> lock(Extractor::add_point_access);
        if (values.edgeSet[v])
            return; // another cell placed this edge's vertex first
        mesh.addOutOfCorePoint(vertex);
        vertexIndex = vertexCount++;
        // The key is written before the flag, whose release store makes the key visible to a
        // thread that sees the flag through GetFlag.
        values.edgeKeys[v] = key;
        SetFlag(values.edgeSet[v]);
    }
    // Reached only by the thread that placed the vertex, so losers of the race leave no list
    // entries. The lists belong to thread t and need no lock.
    std::pair<int, Extractor::Vertex> entry(vertexIndex, vertex);
    values.edgeVertexKeyValues[t].push_back(std::make_pair(key, entry));
    RegisterCoarser(oneRing, e, node, depth, index, key, entry, coarserLists);
}

} // namespace

void IsoSurfaceExtractor::_SetSliceIsoVertices(const FEMTree& tree, const PointEvaluator<3, 0>* pointEvaluator,
                                               const FEMTree::DensityEstimator* densityWeights,
                                               const SparseNodeData<FEMTree::DataFieldValue>* data, double isoValue,
                                               int depth, int slice, int& vertexCount, CoredMeshData<Vertex>& mesh,
                                               std::vector<_SlabValues>& slabValues, const SetVertex& setVertex)
{
    // A slice borders the cells of slab slice - 1 with their front and those of slab slice with
    // their back. At depth 3, slice 0 has only the latter, slice 8 only the former, and slices 1
    // to 7 have both.
    if (slice > 0)
        _SetSliceIsoVertices(tree, pointEvaluator, densityWeights, data, isoValue, depth, slice, FRONT, vertexCount,
                             mesh, slabValues, setVertex);
    if (slice < (1 << depth))
        _SetSliceIsoVertices(tree, pointEvaluator, densityWeights, data, isoValue, depth, slice, BACK, vertexCount,
                             mesh, slabValues, setVertex);
}

void IsoSurfaceExtractor::_SetSliceIsoVertices(const FEMTree& tree, const PointEvaluator<3, 0>* pointEvaluator,
                                               const FEMTree::DensityEstimator* densityWeights,
                                               const SparseNodeData<FEMTree::DataFieldValue>* data, double isoValue,
                                               int depth, int slice, HyperCube::Direction side, int& vertexCount,
                                               CoredMeshData<Vertex>& mesh, std::vector<_SlabValues>& slabValues,
                                               const SetVertex& setVertex)
{
    if (side != BACK && side != FRONT)
        FatalError("Element::Element: bad direction: %d\n", int(side));
    _SliceValues& sValues = slabValues[static_cast<size_t>(depth)].sliceValues(slice);
    const SliceData::SliceTableData& table = sValues.sliceData;
    int begin, end;
    SlabRange(tree, depth, side == BACK ? slice : slice - 1, begin, end);
    if (begin >= end)
        return;
    VertexKeys keys(depth + tree.depthOffset());
    int maxKeyDepth = tree.maxDepth() + tree.depthOffset();
    const SortedTreeNodes& sNodes = tree.sortedNodes();

    ParallelForDynamic(begin, end, kHeavyGrain, kChunk, [&](long long i) {
        const RegularTreeNode* node = sNodes[static_cast<int>(i)];
        if (!FEMTree::IsValidSpaceNode(node) || !IsLeaf(node))
            return;
        // Masks are stored from the first node the slice covers, hence the offset. Masks 0 and 15
        // mean that all four corners lie on one side, so no edge crosses.
        unsigned m = sValues.squareCases[static_cast<size_t>(i - table.nodeOffset)];
        if (m == 0 || m == 15)
            return;
        size_t t = static_cast<size_t>(ThreadNum());
        // Done after the cheap rejections, since it is needed only for crossing cells. The windows
        // serve the coarser registration and the density and data lookups.
        keys.oneRing[t].getNeighbors(node);
        if (densityWeights)
            keys.density[t].getNeighbors(node);
        if (data)
            keys.data[t].getNeighbors(node);
        for (int s = 0; s < 4; s++)
        {
            const unsigned* c = SliceData::HyperCubeTables<2, 1, 0>::OverlapElements[s];
            // One bit per end of the edge: 1 or 2 means the ends lie on different sides, 0 or 3
            // that they agree.
            unsigned index = ((m >> c[0]) & 1) | (((m >> c[1]) & 1) << 1);
            if (index != 1 && index != 2)
                continue;
            unsigned e = HyperCube::CubeEdge(side, unsigned(s));
            int v = table.edge(static_cast<int>(i), s);
            // A quick skip for edges already placed by a neighbour; PlaceEdgeVertex repeats the
            // test under the lock.
            if (GetFlag(sValues.edgeSet[v]))
                continue;
            int idx[3];
            // Built on the grid of the deepest level, not of this depth, so coarser cells find the
            // vertex under the same key.
            EdgeKey key = _VertexData::EdgeIndex(node, e, maxKeyDepth, idx);
            Vertex vertex;
            _GetIsoVertex(tree, pointEvaluator, densityWeights, data, isoValue, keys.density[t], keys.data[t], node, s,
                          side, sValues, vertex, setVertex);
            PlaceEdgeVertex(sValues, v, key, vertex, mesh, vertexCount, t, keys.oneRing[t], e, node, depth, slice,
                            [&](int d, int s2) -> EdgeVertexList& {
                                return slabValues[static_cast<size_t>(d)].sliceValues(s2).edgeVertexKeyValues[t];
                            });
        }
    });
}

void IsoSurfaceExtractor::_SetXSliceIsoVertices(const FEMTree& tree, const PointEvaluator<3, 0>* pointEvaluator,
                                                const FEMTree::DensityEstimator* densityWeights,
                                                const SparseNodeData<FEMTree::DataFieldValue>* data, double isoValue,
                                                int depth, int slab, int& vertexCount, CoredMeshData<Vertex>& mesh,
                                                std::vector<_SlabValues>& slabValues, const SetVertex& setVertex)
{
    _SlabValues& sv = slabValues[static_cast<size_t>(depth)];
    // The slab lies between slices slab and slab + 1, whose consecutive indices select the two
    // different slice stores of this depth.
    const _SliceValues& bValues = sv.sliceValues(slab);
    const _SliceValues& fValues = sv.sliceValues(slab + 1);
    _XSliceValues& xValues = sv.xSliceValues(slab);
    int begin, end;
    SlabRange(tree, depth, slab, begin, end);
    if (begin >= end)
        return;
    VertexKeys keys(depth + tree.depthOffset());
    int maxKeyDepth = tree.maxDepth() + tree.depthOffset();
    const SortedTreeNodes& sNodes = tree.sortedNodes();

    ParallelForDynamic(begin, end, kHeavyGrain, kChunk, [&](long long i) {
        const RegularTreeNode* node = sNodes[static_cast<int>(i)];
        if (!FEMTree::IsValidSpaceNode(node) || !IsLeaf(node))
            return;
        unsigned mb = bValues.squareCases[static_cast<size_t>(i - bValues.sliceData.nodeOffset)];
        unsigned mf = fValues.squareCases[static_cast<size_t>(i - fValues.sliceData.nodeOffset)];
        // Back corners fill the low four bits and front corners the high four, so 0 and 255 mean
        // all eight corners agree. Other masks may still have no crossing z edge: with 0x11,
        // corner 0 is below on both slices and the loop places nothing.
        unsigned m = (mf << 4) | mb;
        if (m == 0 || m == 255)
            return;
        size_t t = static_cast<size_t>(ThreadNum());
        keys.oneRing[t].getNeighbors(node);
        if (densityWeights)
            keys.density[t].getNeighbors(node);
        if (data)
            keys.data[t].getNeighbors(node);
        for (int q = 0; q < 4; q++)
        {
            // Compares corner q on the back slice with the same corner on the front slice, the two
            // ends of the z edge.
            unsigned index = ((mb >> q) & 1) | (((mf >> q) & 1) << 1);
            if (index != 1 && index != 2)
                continue;
            unsigned e = HyperCube::CubeEdge(CROSS, unsigned(q));
            int v = xValues.xSliceData.edge(static_cast<int>(i), q);
            if (GetFlag(xValues.edgeSet[v]))
                continue;
            int idx[3];
            EdgeKey key = _VertexData::EdgeIndex(node, e, maxKeyDepth, idx);
            Vertex vertex;
            _GetIsoVertex(tree, pointEvaluator, densityWeights, data, isoValue, keys.density[t], keys.data[t], node, q,
                          bValues, fValues, vertex, setVertex);
            PlaceEdgeVertex(xValues, v, key, vertex, mesh, vertexCount, t, keys.oneRing[t], e, node, depth, slab,
                            [&](int d, int s2) -> EdgeVertexList& {
                                // Coarser copies go to slab stores, not slice stores, because a z
                                // edge remains a z edge at all depths.
                                return slabValues[static_cast<size_t>(d)].xSliceValues(s2).edgeVertexKeyValues[t];
                            });
        }
    });
}

} // namespace surface_fit
