// Stand-in for the evaluation and extraction modules while src/eval/ and
// src/extract/ hold no sources: the run fails cleanly at the iso-value step.

#include "core/Error.h"
#include "pipeline/ExtractionSeam.h"

namespace surface_fit {

IsoValueSums EvaluateIsoValueSums(const FEMTree&, const DenseNodeData<double>&, const std::vector<NodeAndPointSample>&)
{
    throw RunFailure("the solution evaluation is not part of this build");
}

double* RegularGridEvaluate(const FEMTree&, const DenseNodeData<double>&, int&, int, bool)
{
    throw RunFailure("the solution evaluation is not part of this build");
}

IsoStats ExtractIsoSurface(const FEMTree&, const FEMTree::DensityEstimator*, const SparseNodeData<FEMTree::DataFieldValue>*,
                           const DenseNodeData<double>&, double, CoredMeshData<PlyVertexWithData>&,
                           const SetVertexFunction&, bool, bool, bool, bool)
{
    throw RunFailure("the iso-surface extraction is not part of this build");
}

} // namespace surface_fit
