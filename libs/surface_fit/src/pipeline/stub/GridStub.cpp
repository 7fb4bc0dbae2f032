// Stand-in for one function of the evaluation / extraction modules, compiled only
// while no source under src/eval/ or src/extract/ defines it: the run fails cleanly
// at that step.

#include "core/Error.h"
#include "pipeline/ExtractionSeam.h"

namespace surface_fit {

double* RegularGridEvaluate(const FEMTree&, const DenseNodeData<double>&, int&, int, bool)
{
    throw RunFailure("the solution evaluation is not part of this build");
}

} // namespace surface_fit
