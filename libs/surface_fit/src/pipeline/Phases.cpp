#include "pipeline/Phases.h"

#include "core/Error.h"

namespace surface_fit {

bool RunReconstructionPhases(FEMTree&, PipelineState&, int, ReconstructionMesh&)
{
    throw RunFailure("the reconstruction phases after the octree are not part of this build");
}

} // namespace surface_fit
