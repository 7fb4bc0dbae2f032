// The extraction driver: set-up, the sweep over the finest slabs with the chain
// of coinciding coarser slices, the merge of the per-thread lists, and timing.

#include <memory>

#include "core/Error.h"
#include "core/Platform.h"
#include "extract/IsoSurfaceExtractor.h"

namespace surface_fit {

using HyperCube::BACK;
using HyperCube::FRONT;

namespace {

// Adds the wall time of its life to one statistics field (and, profiling, its
// profile to the pass's).
class PhaseTime
{
public:
    PhaseTime(double& field, ProfileMark& profile)
        : _field(field), _profile(profile), _start(WallTime()), _mark(ProfileMark::now())
    {
    }
    // The measurement ends with the enclosing block, so the braces in Extract decide what a phase
    // includes. Both targets are held by reference and must outlive the object.
    ~PhaseTime()
    {
        _field += WallTime() - _start;
        if (ProfileEnabled())
            _profile += ProfileMark::now() - _mark;
    }

private:
    double& _field;
    ProfileMark& _profile;
    double _start;
    ProfileMark _mark;
};

// List entries waiting to be moved into a store's maps.
template <class Store>
size_t PendingEntries(const Store& s)
{
    // The total only chooses between serial and team merging; it does not affect what is merged.
    size_t n = 0;
    for (const auto& l : s.edgeVertexKeyValues)
        n += l.size();
    for (const auto& l : s.vertexPairKeyValues)
        n += l.size();
    for (const auto& l : s.faceEdgeKeyValues)
        n += l.size();
    return n;
}

// Entries below which a slab's merges run on the calling thread.
constexpr size_t kTeamMergeEntries = 1 << 14;

} // namespace

// Sets up slices 0 and 1 at every depth, then advances slice by slice, emitting the surface of a
// slab once both of its slices are complete. slabs holds one working set per depth, which prepare
// refills as the sweep goes on. An unsuitable depth or too few coefficients ends in FatalError
// before any slice is built.
IsoSurfaceExtractor::IsoStats IsoSurfaceExtractor::Extract(
    const FEMTree& tree, const FEMTree::DensityEstimator* densityWeights,
    const SparseNodeData<FEMTree::DataFieldValue>* sampleData, const DenseNodeData<double>& coefficients,
    double isoValue, CoredMeshData<Vertex>& mesh, const SetVertex& setVertex, bool nonLinearFit, bool addBarycenter,
    bool polygonMesh, bool flipOrientation)
{
    IsoStats stats;
    ProfileMark setUpStart = ProfileMark::now();
    const int D = tree.maxDepth(), offset = tree.depthOffset();
    if (D < 0 || D + offset >= tree.sortedNodes().levels())
        FatalError("IsoSurfaceExtractor::Extract: the tree has no sorted nodes down to depth %d\n", D);
    // The limit applies to the global depth, hence the offset in the comparison.
    if (D + offset > MaxKeyDepth)
        FatalError("IsoSurfaceExtractor::Extract: maximum depth %d exceeds the %d that edge keys can hold\n",
                   D + offset, MaxKeyDepth);
    // Coefficients are looked up by node index, so the vector has to reach every node of the tree.
    if (coefficients.size() < static_cast<size_t>(tree.nodesSize()))
        FatalError("IsoSurfaceExtractor::Extract: %zu coefficients for %d nodes\n", coefficients.size(),
                   tree.nodesSize());

    tree._setFEM1ValidityFlags();
    SliceData::SetHyperCubeTables();
    std::unique_ptr<PointEvaluator<3, 0>> pointEvaluator;
    // Without sample data the evaluator stays null, and the vertex steps receive a null pointer.
    if (sampleData)
        pointEvaluator.reset(new PointEvaluator<3, 0>(D));
    DenseNodeData<double> coarse = tree.coarseCoefficients(coefficients);
    FEMTree::MemoryUsage();
    stats.profile[IsoStats::kSetUp] = ProfileMark::now() - setUpStart;

    // One gradient evaluator serves every depth (each would be set up for D alike).
    FEMTree::_Evaluator<1> evaluator;
    evaluator.set(D);
    const double* solution = coefficients.data();
    const double* coarseData = coarse.data();

    // The same counter is handed to every vertex step and to the surface step, at all depths.
    int vertexCount = 0;
    std::vector<_SlabValues> slabs(static_cast<size_t>(D) + 1);
    const SortedTreeNodes& sNodes = tree.sortedNodes();
    // Slice indices in this function start at 0 for each local depth; adding the inset gives the
    // index that SetSliceTableData takes at the global depth.
    auto inset = [&](int d) { return tree.inset(d + offset); };

    for (int d = D; d >= 0; d--)
    {
        _SlabValues& s = slabs[static_cast<size_t>(d)];
        {
            PhaseTime time(stats.setTableTime, stats.profile[IsoStats::kSetTable]);
            SliceData::SetSliceTableData(sNodes, &s.sliceValues(0).sliceData, &s.xSliceValues(0).xSliceData,
                                         &s.sliceValues(1).sliceData, d + offset, inset(d));
        }
        s.sliceValues(0).reset(nonLinearFit);
        s.sliceValues(1).reset(nonLinearFit);
        s.xSliceValues(0).reset();
    }
    // Slice 0 is finished from the finest depth to the coarsest, because each coarser depth copies
    // edge keys from the next finer one. No cell precedes slice 0, so only its BACK side is
    // handled.
    for (int d = D; d >= 0; d--)
    {
        if (d < D)
        {
            PhaseTime time(stats.copyFinerTime, stats.profile[IsoStats::kCopyFiner]);
            _CopyFinerSliceIsoEdgeKeys(tree, d, 0, BACK, slabs);
        }
        {
            PhaseTime time(stats.cornersTime, stats.profile[IsoStats::kCorners]);
            _SetSliceIsoCorners(tree, solution, coarseData, isoValue, d, 0, BACK, slabs, evaluator);
        }
        {
            PhaseTime time(stats.verticesTime, stats.profile[IsoStats::kVertices]);
            _SetSliceIsoVertices(tree, pointEvaluator.get(), densityWeights, sampleData, isoValue, d, 0, vertexCount,
                                 mesh, slabs, setVertex);
        }
        {
            PhaseTime time(stats.edgesTime, stats.profile[IsoStats::kEdges]);
            _SetSliceIsoEdges(tree, d, 0, BACK, slabs);
        }
    }

    // Completes slice o and slab o - 1 of depth d, then emits that slab's surface. The steps build
    // on one another: finer keys, corners, vertices, edges, cross-slab vertices and edges, merged
    // maps, surface. Slice o - 1 must have been completed by an earlier call or, for o = 1, by the
    // set-up of slice 0.
    auto process = [&](int d, int o) {
        _SlabValues& s = slabs[static_cast<size_t>(d)];
        int res = 1 << d;
        if (d < D)
        {
            // Depth d + 1 has by now completed its coinciding slice 2 * o and the two slabs that
            // make up slab o - 1, so their keys can be copied.
            PhaseTime time(stats.copyFinerTime, stats.profile[IsoStats::kCopyFiner]);
            _CopyFinerSliceIsoEdgeKeys(tree, d, o, slabs);
            _CopyFinerXSliceIsoEdgeKeys(tree, d, o - 1, slabs);
        }
        {
            PhaseTime time(stats.cornersTime, stats.profile[IsoStats::kCorners]);
            if (o > 0)
                _SetSliceIsoCorners(tree, solution, coarseData, isoValue, d, o, FRONT, slabs, evaluator);
            // Slice o is the FRONT of cells o - 1 and the BACK of cells o; the last slice, o =
            // res, has no cells o.
            if (o < res)
                _SetSliceIsoCorners(tree, solution, coarseData, isoValue, d, o, BACK, slabs, evaluator);
        }
        {
            PhaseTime time(stats.verticesTime, stats.profile[IsoStats::kVertices]);
            _SetSliceIsoVertices(tree, pointEvaluator.get(), densityWeights, sampleData, isoValue, d, o, vertexCount,
                                 mesh, slabs, setVertex);
        }
        {
            PhaseTime time(stats.edgesTime, stats.profile[IsoStats::kEdges]);
            if (o > 0)
                _SetSliceIsoEdges(tree, d, o, FRONT, slabs);
            if (o < res)
                _SetSliceIsoEdges(tree, d, o, BACK, slabs);
        }
        {
            PhaseTime time(stats.verticesTime, stats.profile[IsoStats::kVertices]);
            _SetXSliceIsoVertices(tree, pointEvaluator.get(), densityWeights, sampleData, isoValue, d, o - 1,
                                  vertexCount, mesh, slabs, setVertex);
        }
        {
            PhaseTime time(stats.edgesTime, stats.profile[IsoStats::kEdges]);
            _SetXSliceIsoEdges(tree, d, o - 1, slabs);
        }
        _SliceValues& previous = s.sliceValues(o - 1);
        _SliceValues& current = s.sliceValues(o);
        _XSliceValues& slab = s.xSliceValues(o - 1);
        // Adding a task means changing the count 9 in both calls below, and the default branch
        // takes every number from 8 up.
        auto merge = [&](int task) {
            switch (task)
            {
            case 0: previous.setEdgeVertexMap(); break;
            case 1: current.setEdgeVertexMap(); break;
            case 2: slab.setEdgeVertexMap(); break;
            case 3: previous.setVertexPairMap(); break;
            case 4: current.setVertexPairMap(); break;
            case 5: slab.setVertexPairMap(); break;
            case 6: previous.setFaceEdgeMap(); break;
            case 7: current.setFaceEdgeMap(); break;
            default: slab.setFaceEdgeMap(); break;
            }
        };
        // The nine merges are independent. A slab's lists are mostly short: then a
        // team costs more than the merges, and one late thread would hold up the rest.
        {
            // The wall time of merging is dropped; only its profile entry is recorded.
            double unused = 0;
            PhaseTime time(unused, stats.profile[IsoStats::kMerge]);
            if (PendingEntries(previous) + PendingEntries(current) + PendingEntries(slab) < kTeamMergeEntries)
                for (int task = 0; task < 9; task++)
                    merge(task);
            else
                ParallelTasks(9, merge);
        }
        {
            PhaseTime time(stats.surfaceTime, stats.profile[IsoStats::kSurface]);
            _SetIsoSurface(tree, d, o - 1, previous, current, slab, mesh, polygonMesh, addBarycenter, vertexCount,
                           flipOrientation);
        }
    };
    // Gets depth d ready for process(d, o + 1) by building and clearing slab o and slice o + 1.
    // The null argument leaves out slice o, whose table already exists and whose values the next
    // step still uses.
    auto prepare = [&](int d, int o) {
        _SlabValues& s = slabs[static_cast<size_t>(d)];
        {
            PhaseTime time(stats.setTableTime, stats.profile[IsoStats::kSetTable]);
            SliceData::SetSliceTableData(sNodes, nullptr, &s.xSliceValues(o).xSliceData,
                                         &s.sliceValues(o + 1).sliceData, d + offset, o + inset(d));
        }
        s.sliceValues(o + 1).reset(nonLinearFit);
        s.xSliceValues(o).reset();
    };

    // Slice o at depth d coincides with a slice of depth d - 1 only for even o, so the chain stops
    // at the first odd index. With D = 3, slab 3 processes (3, 4), (2, 2) and (1, 1), while slab 7
    // runs through (3, 8), (2, 4), (1, 2) and (0, 1).
    for (int slab = 0; slab < (1 << D); slab++)
    {
        for (int d = D, o = slab + 1;; d--, o >>= 1)
        {
            process(d, o);
            if ((o & 1) || d == 0)
                break;
        }
        // Preparation waits until the whole chain is processed, because a coarser depth still
        // copies keys from the finer slices and slabs.
        for (int d = D, o = slab + 1;; d--, o >>= 1)
        {
            prepare(d, o);
            if ((o & 1) || d == 0)
                break;
        }
    }
    FEMTree::MemoryUsage();
    return stats;
}

IsoStats ExtractIsoSurface(const FEMTree& tree, const FEMTree::DensityEstimator* density,
                           const SparseNodeData<FEMTree::DataFieldValue>* data, const DenseNodeData<double>& solution,
                           double isoValue, CoredMeshData<PlyVertexWithData>& mesh, const SetVertexFunction& setVertex,
                           bool nonLinearFit, bool addBarycenter, bool polygonMesh, bool flipOrientation)
{
    return IsoSurfaceExtractor::Extract(tree, density, data, solution, isoValue, mesh, setVertex, nonLinearFit,
                                        addBarycenter, polygonMesh, flipOrientation);
}

} // namespace surface_fit
