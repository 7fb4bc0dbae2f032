// Stand-in for one function of the evaluation / extraction modules, compiled only
// while no source under src/eval/ or src/extract/ defines it: the run fails cleanly
// at that step.

#include "core/Error.h"
#include "pipeline/ExtractionSeam.h"

namespace surface_fit {

IsoValueSums EvaluateIsoValueSums(const FEMTree&, const DenseNodeData<double>&, const std::vector<NodeAndPointSample>&)
{
    throw RunFailure("the solution evaluation is not part of this build");
}

} // namespace surface_fit
