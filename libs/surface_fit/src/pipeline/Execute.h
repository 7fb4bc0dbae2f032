#pragma once

// The reconstruction pipeline driver.

#include "core/Profile.h"
#include "geometry/PointStream.h"
#include "mesh/CoredMeshData.h"
#include "tree/FEMTree.h"

namespace surface_fit {

constexpr const char* kVersion = "10.02";
constexpr int kMaxDepth = 14; // local depth limit: depth + the depth offset must fit the 16-bit offsets

using ReconstructionMesh = CoredVectorMeshData<PlyVertexWithData>;

// One screened Poisson reconstruction of the points of `pointStream`. Returns 1
// with `mesh` filled and `iXForm` the map from the unit cube back to the input
// frame, or 0 when an abort poll fired. Throws RunFailure / InternalError when the
// run cannot go on (argc and argv are not read).
int Execute(int argc, char** argv, MemoryInputPointStreamWithData& pointStream, ReconstructionMesh& mesh,
            XForm<double, 4>& iXForm);

// Phase timing: a start mark resets FEMTree::_LocalMemoryUsage; the end writes
// "<label> %9.1f (s), %9.1f (MB) / %9.1f (MB) / %9.1f (MB)".
class PhaseTimer
{
public:
    PhaseTimer();
    void end(const char* label);
    double elapsed() const;

private:
    double _start;
    ProfileMark _profile;
};

// Formats the timing line (for tests).
std::string FormatTimingLine(const char* label, double seconds, double localMB, double maxMB, double peakMB);

} // namespace surface_fit
