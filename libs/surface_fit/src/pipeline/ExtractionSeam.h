#pragma once

// What the pipeline needs of the evaluation (src/eval/) and iso-surface
// extraction (src/extract/) modules, which define these three functions.

#include <functional>
#include <vector>

#include "core/Profile.h"
#include "mesh/CoredMeshData.h"
#include "tree/FEMTree.h"

namespace surface_fit {

// Iso-value of the solved function: the weighted mean of its values at the
// samples (samples of weight <= 0 skipped; a sample's position is its data divided
// by its weight, its node the sample's node or, when null, tree.leaf(position)).
// Built on FEMTree::_MultiThreadedEvaluator with ThreadCount() slots and a
// parallel static-schedule loop whose two sums are `+` reductions.
struct IsoValueSums
{
    double valueSum = 0;
    double weightSum = 0;
};
IsoValueSums EvaluateIsoValueSums(const FEMTree& tree, const DenseNodeData<double>& solution,
                                  const std::vector<NodeAndPointSample>& samples);

// The solution (signature 4, with up-sampling) sampled on a regular grid of
// `depth` (below 1: the tree's deepest depth); res = 2^depth (+1 when primal).
// Returns a new[] array of res^3 doubles, released by the caller with delete[].
double* RegularGridEvaluate(const FEMTree& tree, const DenseNodeData<double>& solution, int& res, int depth,
                            bool primal);

// Seconds spent in the phases of one extraction.
struct IsoStats
{
    double cornersTime = 0, verticesTime = 0, edgesTime = 0, surfaceTime = 0, copyFinerTime = 0, setTableTime = 0;
    // With profiling on (core/Profile.h): the same passes, the list merges and the
    // set-up before the sweep.
    enum Pass { kCorners, kVertices, kEdges, kSurface, kCopyFiner, kSetTable, kMerge, kSetUp, kPasses };
    ProfileMark profile[kPasses];
};

using SetVertexFunction = std::function<void(PlyVertexWithData&, Point3D, double, MultiPointStreamData)>;

// Extracts the iso-surface into `mesh`: vertices through addOutOfCorePoint under
// the extractor's own critical section (numbered from 0 in that order), polygons
// (or their triangles) through the int form of addPolygon_s. `density` and `data`
// may be null.
IsoStats ExtractIsoSurface(const FEMTree& tree, const FEMTree::DensityEstimator* density,
                           const SparseNodeData<FEMTree::DataFieldValue>* data, const DenseNodeData<double>& solution,
                           double isoValue, CoredMeshData<PlyVertexWithData>& mesh, const SetVertexFunction& setVertex,
                           bool nonLinearFit, bool addBarycenter, bool polygonMesh, bool flipOrientation);

} // namespace surface_fit
