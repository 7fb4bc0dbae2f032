#pragma once

// Pieces of surface_fit::run that tests reach directly.

#include <string>
#include <vector>

#include <surface_fit/surface_fit.h>

#include "geometry/XForm.h"
#include "pipeline/Execute.h"

namespace surface_fit {

// Empty when the record can be used, else the reason.
std::string ValidateParams(const PoissonParams& settings);

// Copies the mesh into the output vectors through the back transform M (diagonal
// and translation only). Returns false when the abort poll between vertices and
// triangles fired (vertices then hold what was copied, triangles are unchanged).
bool CopyMeshOutput(ReconstructionMesh& mesh, const XForm<double, 4>& M, std::vector<Vec3d>& vertices,
                    std::vector<Triangle>& triangles);

} // namespace surface_fit
