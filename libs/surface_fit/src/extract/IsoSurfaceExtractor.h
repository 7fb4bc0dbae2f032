#pragma once

// Iso-surface extraction over octree slices.
//
// The extraction sweeps every depth of the tree in slices of constant z, finest
// first; a coarser slice is processed right after the finest slice that coincides
// with it, so vertices and edges shared with finer cells are known when a coarser
// cell is polygonised. Per depth it keeps two slice stores and two slab stores
// (_SlabValues), reused from slice to slice. Parallel passes write per-element
// arrays (with atomic stores where several cells write the same entry) and
// per-thread lists; a merge step moves the lists into the stores' maps before the
// polygon pass reads them.
//
// Keys: an edge (or face) is identified by its midpoint (centre) on the grid of
// 2^(D+1) steps per unit, D the maximum global depth: x + 2^21 y + 2^42 z. The
// same geometric element gets the same key from every cell, slice and depth.

#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "eval/Evaluator.h"
#include "extract/HyperCube.h"
#include "extract/SliceTables.h"
#include "mesh/CoredMeshData.h"
#include "pipeline/ExtractionSeam.h"

namespace surface_fit {

// Plain-array stores that several threads may write with the same value.
template <class T>
inline void AtomicStore(T& slot, T value)
{
    __atomic_store(&slot, &value, __ATOMIC_RELAXED);
}
template <class T>
inline T AtomicLoad(const T& slot)
{
    T v;
    __atomic_load(&slot, &v, __ATOMIC_RELAXED);
    return v;
}
inline void SetFlag(char& flag, char value = 1) { __atomic_store_n(&flag, value, __ATOMIC_RELEASE); }
inline char GetFlag(const char& flag) { return __atomic_load_n(&flag, __ATOMIC_ACQUIRE); }

class IsoSurfaceExtractor
{
public:
    using Vertex = PlyVertexWithData;
    using Data = MultiPointStreamData;
    using IsoStats = surface_fit::IsoStats;
    using SetVertex = SetVertexFunction;
    using EdgeKey = long long;

    // Nodes per thread below which a pass over a slab uses fewer threads: the cells
    // that evaluate or place something, and the cheap bookkeeping passes.
    static constexpr long long kHeavyGrain = 128, kLightGrain = 512;
    // Nodes per chunk of the passes whose work clusters near the surface (handed
    // out on demand: the cost of a slab's nodes is very uneven).
    static constexpr long long kChunk = 32;

    // Largest maximum global depth whose key coordinates (up to 2^(D+1)) fit in 21 bits.
    static constexpr int MaxKeyDepth = 19;

    struct _IsoEdge
    {
        EdgeKey edges[2] = {0, 0}; // the keys of the edges holding the segment's two vertices
        _IsoEdge() = default;
        _IsoEdge(EdgeKey a, EdgeKey b) : edges{a, b} {}
    };
    struct _FaceIsoEdges
    {
        _IsoEdge edges[2];
        int count = 0;
    };

    using FaceEdgeMap = std::unordered_map<EdgeKey, std::vector<_IsoEdge>>;
    using EdgeVertexMap = std::unordered_map<EdgeKey, std::pair<int, Vertex>>;
    using VertexPairMap = std::unordered_map<EdgeKey, EdgeKey>;
    using FaceEdgeList = std::vector<std::pair<EdgeKey, std::vector<_IsoEdge>>>;
    using EdgeVertexList = std::vector<std::pair<EdgeKey, std::pair<int, Vertex>>>;
    using VertexPairList = std::vector<std::pair<EdgeKey, EdgeKey>>;

    // Values of one slice.
    struct _SliceValues
    {
        SliceData::SliceTableData sliceData;
        std::unique_ptr<double[]> cornerValues;
        std::unique_ptr<Point3D[]> cornerGradients; // only with the non-linear fit
        std::unique_ptr<char[]> cornerSet;
        std::unique_ptr<EdgeKey[]> edgeKeys;
        std::unique_ptr<char[]> edgeSet;
        std::unique_ptr<_FaceIsoEdges[]> faceEdges;
        std::unique_ptr<char[]> faceSet;
        std::unique_ptr<unsigned char[]> squareCases; // per covered node: bit c when corner c < iso-value
        FaceEdgeMap faceEdgeMap;
        EdgeVertexMap edgeVertexMap;
        VertexPairMap vertexPairMap;
        std::vector<FaceEdgeList> faceEdgeKeyValues;
        std::vector<EdgeVertexList> edgeVertexKeyValues;
        std::vector<VertexPairList> vertexPairKeyValues;
        int cornerCapacity = 0, edgeCapacity = 0, faceCapacity = 0, nodeCapacity = 0;

        _SliceValues();
        // Prepares the store for the slice whose table was just built.
        void reset(bool nonLinearFit);
        bool keepsGradients() const { return _gradients; }
        void setEdgeVertexMap();
        void setVertexPairMap();
        void setFaceEdgeMap();

    private:
        bool _gradients = false;
    };

    // Values of one slab: its z edges and side faces.
    struct _XSliceValues
    {
        SliceData::XSliceTableData xSliceData;
        std::unique_ptr<EdgeKey[]> edgeKeys;
        std::unique_ptr<char[]> edgeSet;
        std::unique_ptr<_FaceIsoEdges[]> faceEdges;
        std::unique_ptr<char[]> faceSet;
        FaceEdgeMap faceEdgeMap;
        EdgeVertexMap edgeVertexMap;
        VertexPairMap vertexPairMap;
        std::vector<EdgeVertexList> edgeVertexKeyValues;
        std::vector<VertexPairList> vertexPairKeyValues;
        std::vector<FaceEdgeList> faceEdgeKeyValues;
        int edgeCapacity = 0, faceCapacity = 0;

        _XSliceValues();
        void reset();
        void setEdgeVertexMap();
        void setVertexPairMap();
        void setFaceEdgeMap();
    };

    // The stores of one depth: slice o in sliceValues(o), slab o in xSliceValues(o).
    struct _SlabValues
    {
        _XSliceValues _xSliceValues[2];
        _SliceValues _sliceValues[2];
        _SliceValues& sliceValues(int slice) { return _sliceValues[slice & 1]; }
        const _SliceValues& sliceValues(int slice) const { return _sliceValues[slice & 1]; }
        _XSliceValues& xSliceValues(int slab) { return _xSliceValues[slab & 1]; }
        const _XSliceValues& xSliceValues(int slab) const { return _xSliceValues[slab & 1]; }
    };

    struct _VertexData
    {
        // Key of cube edge `edge` of the node; idx receives the three coordinates.
        static EdgeKey EdgeIndex(const RegularTreeNode* node, unsigned edge, int maxDepth, int idx[3]);
        // Key of cube face `face` of the node.
        static EdgeKey FaceIndex(const RegularTreeNode* node, unsigned face, int maxDepth, int idx[3]);
    };

    // The whole extraction (see ExtractIsoSurface in pipeline/ExtractionSeam.h).
    static IsoStats Extract(const FEMTree& tree, const FEMTree::DensityEstimator* densityWeights,
                            const SparseNodeData<FEMTree::DataFieldValue>* sampleData,
                            const DenseNodeData<double>& coefficients, double isoValue,
                            CoredMeshData<Vertex>& mesh, const SetVertex& setVertex, bool nonLinearFit,
                            bool addBarycenter, bool polygonMesh, bool flipOrientation);

    // --- passes (local depths; slice / slab indices in local cell coordinates) --------
    static void _SetSliceIsoCorners(const FEMTree& tree, const double* coefficients, const double* coarseCoefficients,
                                    double isoValue, int depth, int slice, HyperCube::Direction side,
                                    std::vector<_SlabValues>& slabValues, const FEMTree::_Evaluator<1>& evaluator);
    static void _SetSliceIsoVertices(const FEMTree& tree, const PointEvaluator<3, 0>* pointEvaluator,
                                     const FEMTree::DensityEstimator* densityWeights,
                                     const SparseNodeData<FEMTree::DataFieldValue>* data, double isoValue, int depth,
                                     int slice, int& vertexCount, CoredMeshData<Vertex>& mesh,
                                     std::vector<_SlabValues>& slabValues, const SetVertex& setVertex);
    static void _SetSliceIsoVertices(const FEMTree& tree, const PointEvaluator<3, 0>* pointEvaluator,
                                     const FEMTree::DensityEstimator* densityWeights,
                                     const SparseNodeData<FEMTree::DataFieldValue>* data, double isoValue, int depth,
                                     int slice, HyperCube::Direction side, int& vertexCount,
                                     CoredMeshData<Vertex>& mesh, std::vector<_SlabValues>& slabValues,
                                     const SetVertex& setVertex);
    static void _SetXSliceIsoVertices(const FEMTree& tree, const PointEvaluator<3, 0>* pointEvaluator,
                                      const FEMTree::DensityEstimator* densityWeights,
                                      const SparseNodeData<FEMTree::DataFieldValue>* data, double isoValue, int depth,
                                      int slab, int& vertexCount, CoredMeshData<Vertex>& mesh,
                                      std::vector<_SlabValues>& slabValues, const SetVertex& setVertex);
    static void _SetSliceIsoEdges(const FEMTree& tree, int depth, int slice, HyperCube::Direction side,
                                  std::vector<_SlabValues>& slabValues);
    static void _SetXSliceIsoEdges(const FEMTree& tree, int depth, int slab, std::vector<_SlabValues>& slabValues);
    static void _CopyFinerSliceIsoEdgeKeys(const FEMTree& tree, int depth, int slice,
                                           std::vector<_SlabValues>& slabValues);
    static void _CopyFinerSliceIsoEdgeKeys(const FEMTree& tree, int depth, int slice, HyperCube::Direction side,
                                           std::vector<_SlabValues>& slabValues);
    static void _CopyFinerXSliceIsoEdgeKeys(const FEMTree& tree, int depth, int slab,
                                            std::vector<_SlabValues>& slabValues);
    static void _SetIsoSurface(const FEMTree& tree, int depth, int slab, const _SliceValues& backValues,
                               const _SliceValues& frontValues, const _XSliceValues& xValues,
                               CoredMeshData<Vertex>& mesh, bool polygonMesh, bool addBarycenter, int& vertexCount,
                               bool flipOrientation);
    static int _AddIsoPolygons(CoredMeshData<Vertex>& mesh, std::vector<std::pair<int, Vertex>>& polygon,
                               bool polygonMesh, bool addBarycenter, int& vertexCount);

    // Vertex placement on a slice edge / on a z edge of a leaf (always true).
    static bool _GetIsoVertex(const FEMTree& tree, const PointEvaluator<3, 0>* pointEvaluator,
                              const FEMTree::DensityEstimator* densityWeights,
                              const SparseNodeData<FEMTree::DataFieldValue>* data, double isoValue,
                              ConstPointSupportKey<2>& densityKey, const ConstPointSupportKey<1>& dataKey,
                              const RegularTreeNode* node, int squareEdge, HyperCube::Direction side,
                              const _SliceValues& sValues, Vertex& vertex, const SetVertex& setVertex);
    static bool _GetIsoVertex(const FEMTree& tree, const PointEvaluator<3, 0>* pointEvaluator,
                              const FEMTree::DensityEstimator* densityWeights,
                              const SparseNodeData<FEMTree::DataFieldValue>* data, double isoValue,
                              ConstPointSupportKey<2>& densityKey, const ConstPointSupportKey<1>& dataKey,
                              const RegularTreeNode* node, int squareCorner, const _SliceValues& bValues,
                              const _SliceValues& fValues, Vertex& vertex, const SetVertex& setVertex);

    // Root of the fit along an edge with end values x0, x1 (and end slopes g0, g1
    // along the edge when `gradients`), edge length w; t in [0, 1].
    static double _IsoRoot(double x0, double x1, bool gradients, double g0, double g1, double w, double isoValue);

    // --- helpers shared by the passes -----------------------------------------------
    // Sorted range of the nodes of local depth d in local slab s.
    static void SlabRange(const FEMTree& tree, int depth, int slab, int& begin, int& end);
    static bool IsLeaf(const RegularTreeNode* node) { return !HasActiveChildren(node); }
    // The two named critical sections of the extraction (the sink's point list and
    // the vertex counter).
    static SpinLock add_point_access;
    static SpinLock add_barycenter_point_access;
};

} // namespace surface_fit
