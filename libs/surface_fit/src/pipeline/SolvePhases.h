#pragma once

// Steps 16 to 23 of Execute: constraints, screening, solve, iso-value, outputs, extraction.

#include <memory>

#include "pipeline/Phases.h"

namespace surface_fit {

bool RunSolveAndExtract(FEMTree& tree, PipelineState& state, std::unique_ptr<FEMTree::DensityEstimator> density,
                        std::unique_ptr<SparseNodeData<Point3D>> normalInfo, double pointWeightSum,
                        ReconstructionMesh& mesh);

} // namespace surface_fit
