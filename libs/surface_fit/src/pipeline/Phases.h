#pragma once

// The phases of Execute after the input is read and the nodes are numbered.

#include <memory>
#include <vector>

#include "pipeline/Execute.h"

namespace surface_fit {

struct PipelineState
{
    std::vector<NodeAndPointSample> samples;
    std::vector<MultiPointStreamData> sampleData;
    size_t inserted = 0;
    int solveDepth = 0;
};

// Density, normal field, finalisation, constraints, solve, iso-value, outputs and
// extraction (steps 11 to 23). Returns false when an abort poll fired.
bool RunReconstructionPhases(FEMTree& tree, PipelineState& state, int kernelDepth, ReconstructionMesh& mesh);

} // namespace surface_fit
