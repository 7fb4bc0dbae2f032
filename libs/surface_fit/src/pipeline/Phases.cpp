/*
 * Turns the samples into a density estimate and a normal field, completes the tree for the
 * multigrid solver and passes everything on to RunSolveAndExtract. The order matters, since the
 * field is built with the density and the tree is finalised around the field. Abort polls sit
 * between the phases.
 */
#include "pipeline/Phases.h"

#include <cmath>
#include <cstdio>

#include <surface_fit/surface_fit.h>

#include "api/MessageWriter.h"
#include "core/Error.h"
#include "pipeline/SolvePhases.h"

namespace surface_fit {

bool RunReconstructionPhases(FEMTree& tree, PipelineState& state, int kernelDepth, ReconstructionMesh& mesh)
{
    std::unique_ptr<FEMTree::DensityEstimator> density;
    {
        PhaseTimer timer;
        density.reset(tree.setDensityEstimator(state.samples, kernelDepth, SamplesPerNode.value, 1));
        timer.end("#   Got kernel density:");
    }
    if (check_abort_flag())
        return false;

    std::unique_ptr<SparseNodeData<Point3D>> normalInfo;
    double pointWeightSum = 0;
    {
        PhaseTimer timer;
        double confidenceBias = ConfidenceBias.value;
        std::function<double(double)> bias = [confidenceBias](double c) {
            // With the bias off the result is 0 and the logarithm is never taken.
            return confidenceBias > 0 ? confidenceBias * std::log(c) * 0.7213475204444817 : 0.;
        };
        normalInfo.reset(new SparseNodeData<Point3D>(
            tree.setNormalField(state.samples, state.sampleData, density.get(), pointWeightSum, bias)));
        SparseNodeData<Point3D>& field = *normalInfo;
        // Flips the sign of the whole field; each index touches only its own entry, so the loop
        // can run in parallel.
        ParallelFor(0, static_cast<long long>(field.size()),
                    [&](long long i) { field[static_cast<int>(i)] *= -1.; });
        timer.end("#     Got normal field:");
    }
    // Stops a NaN or infinite sum here, before it is multiplied into the point constraint weight.
    if (!std::isfinite(pointWeightSum))
        throw RunFailure("no sample could be splatted into the normal field");
    messageWriter("Point weight / Estimated Area: %g / %g\n", pointWeightSum,
                  static_cast<double>(state.inserted) * pointWeightSum);
    if (check_abort_flag())
        return false;

    // Kept past this point only if densities were requested; the calls below otherwise receive
    // null.
    if (!Density.set)
        density.reset();

    {
        PhaseTimer timer;
        FEMTree::HasNormalDataFunctor hasData{*normalInfo};
        tree.finalizeForMultigrid(FullDepth.value, hasData, normalInfo.get(), density.get());
        timer.end("#       Finalized tree:");
    }
    if (check_abort_flag())
        return false;

    return RunSolveAndExtract(tree, state, std::move(density), std::move(normalInfo), pointWeightSum, mesh);
}

} // namespace surface_fit
