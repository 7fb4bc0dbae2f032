// Stand-in for one function of the evaluation / extraction modules, compiled only
// while no source under src/eval/ or src/extract/ defines it: the run fails cleanly
// at that step.

#include "core/Error.h"
#include "pipeline/ExtractionSeam.h"

namespace surface_fit {

IsoStats ExtractIsoSurface(const FEMTree&, const FEMTree::DensityEstimator*, const SparseNodeData<FEMTree::DataFieldValue>*,
                           const DenseNodeData<double>&, double, CoredMeshData<PlyVertexWithData>&,
                           const SetVertexFunction&, bool, bool, bool, bool)
{
    throw RunFailure("the iso-surface extraction is not part of this build");
}

} // namespace surface_fit
