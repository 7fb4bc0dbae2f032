/*
 * Solves for the implicit function on the finalised tree and extracts its surface. The normal
 * field becomes the constraint vector, point constraints are added when requested, and the solver
 * yields coefficients that the iso-value, the optional tree and voxel files and the extraction all
 * read. Large inputs are released as soon as their last reader is done. The result reaches the
 * caller's mesh only at the very end.
 */
#include "pipeline/SolvePhases.h"

#include <cmath>
#include <cstdio>

#include <surface_fit/surface_fit.h>

#include "api/MessageWriter.h"
#include "core/Error.h"
#include "fem/PointInterpolation.h"
#include "pipeline/ExtractionSeam.h"
#include "solver/SolverInfo.h"

namespace surface_fit {

namespace {
// Writes seven ints, the node tree, a 64-bit count and then that many doubles, in this order. Each
// step runs only if the previous one succeeded, and a failed write gives false, whereas a file
// that cannot be opened throws.
bool WriteTree(const FEMTree& tree, const DenseNodeData<double>& solution)
{
    FILE* fp = std::fopen(Tree.value ? Tree.value : "", "wb");
    if (!fp)
    {
        std::fprintf(stderr, "[ERROR] Failed to open file for writing: %s\n", Tree.value ? Tree.value : "");
        throw RunFailure(std::string("Failed to open file for writing: ") + (Tree.value ? Tree.value : ""));
    }
    int header[] = {1, 3, 3, 4, 4, 4, tree.depthOffset()};
    bool ok = std::fwrite(header, sizeof(int), 7, fp) == 7;
    ok = ok && tree.tree()[0].write(fp);
    uint64_t count = solution.size();
    ok = ok && std::fwrite(&count, sizeof(count), 1, fp) == 1;
    ok = ok && std::fwrite(solution.data(), sizeof(double), solution.size(), fp) == solution.size();
    std::fclose(fp);
    return ok;
}
} // namespace

bool RunSolveAndExtract(FEMTree& tree, PipelineState& state, std::unique_ptr<FEMTree::DensityEstimator> density,
                        std::unique_ptr<SparseNodeData<Point3D>> normalInfo, double pointWeightSum,
                        ReconstructionMesh& mesh)
{
    DenseNodeData<double> constraints;
    {
        PhaseTimer timer;
        // Sized to the node count first, because _addFEMConstraints receives only a raw pointer
        // and cannot grow the vector.
        constraints.resize(static_cast<size_t>(tree.nodesSize()));
        FEMIntegrator::DivergenceConstraint F;
        F.derivativeWeights[0][4][0] = 1;
        F.derivativeWeights[1][2][0] = 1;
        F.derivativeWeights[2][1][0] = 1;
        tree._addFEMConstraints(F, *normalInfo, constraints.data(), state.solveDepth);
        timer.end("#  Set FEM constraints:");
    }
    // The constraints were the last use of the normal field, so its memory is freed before the
    // solve.
    normalInfo.reset();
    if (check_abort_flag())
        return false;

    std::unique_ptr<FEMTree::InterpolationInfo> iInfo;
    // With a weight of 0 iInfo stays null, and the solver is called without any point term.
    if (PointWeight.value > 0)
    {
        PhaseTimer timer;
        // The weight is scaled by the sum from the normal field. The same w goes into the
        // constraint and the system side, and the two must stay equal for the solver to see one
        // consistent term.
        double w = PointWeight.value * pointWeightSum;
        ConstraintDual cd{0.5, w};
        SystemDual sd{w};
        if (ExactInterpolation.set)
        {
            auto* exact = new FEMTree::ExactPointInterpolationInfo(cd, sd, true);
            // iInfo takes ownership before _init runs, so the object is freed if _init throws.
            iInfo.reset(exact);
            exact->_init(tree, state.samples, false);
        }
        else
            iInfo.reset(FEMTree::InitializeApproximatePointInterpolationInfo(tree, state.samples, cd, sd, true, 1));
        tree.addInterpolationConstraints(constraints, state.solveDepth, iInfo.get());
        timer.end("#Set point constraints:");
    }

    {
        // The root is counted in all but never in active, so it shows up as a ghost node: a root
        // with eight active children reports 8 active and 1 ghost.
        size_t leaves = tree.tree()[0].leaves(), active = 0, all = 0;
        tree.tree()[0].processNodes([&](const RegularTreeNode* n) {
            all++;
            if (n != tree.tree() && IsActiveNode(n))
                active++;
        });
        messageWriter("Leaf Nodes / Active Nodes / Ghost Nodes: %d / %d / %d\n", static_cast<int>(leaves),
                      static_cast<int>(active), static_cast<int>(all - active));
        messageWriter("Memory Usage: %.3f MB\n", FEMTree::MemoryUsage());
    }
    if (check_abort_flag())
        return false;

    DenseNodeData<double> solution;
    {
        PhaseTimer timer;
        FEMTree::SolverInfo info;
        info.iters = Iters.value;
        info.cgAccuracy = CGSolverAccuracy.value;
        info.baseDepth = BaseDepth.value;
        info.baseVCycles = BaseVCycles.value;
        info.verbose = Verbose.set;
        info.showResidual = ShowResidual.set;
        FEMIntegrator::System F({0.0, 1.0});
        solution = tree.solveSystem(F, constraints, state.solveDepth, info, iInfo.get());
        timer.end("# Linear system solved:");
    }
    iInfo.reset();
    if (check_abort_flag())
        return false;
    constraints.clear();

    double isoValue;
    {
        PhaseTimer timer;
        IsoValueSums sums = EvaluateIsoValueSums(tree, solution, state.samples);
        // Written as a negated comparison so that a NaN sum is refused along with zero, before the
        // division. Sums of 6 and 12 would give an iso-value of 0.5.
        if (!(sums.weightSum > 0))
            throw RunFailure("no sample carries weight for the iso-value");
        isoValue = sums.valueSum / sums.weightSum;
        timer.end("Got average:");
        messageWriter("Iso-Value: %e = %g / %g\n", isoValue, sums.valueSum, sums.weightSum);
    }
    if (check_abort_flag())
        return false;

    if (Tree.set)
        WriteTree(tree, solution);
    if (check_abort_flag())
        return false;

    if (VoxelGrid.set)
    {
        // A voxel file that cannot be opened is only reported, and the run goes on to the
        // extraction.
        FILE* fp = std::fopen(VoxelGrid.value ? VoxelGrid.value : "", "wb");
        if (!fp)
            std::fprintf(stderr, "Failed to open voxel file for writing: %s\n", VoxelGrid.value ? VoxelGrid.value : "");
        else
        {
            PhaseTimer timer;
            int res = 0;
            // The grid arrives as a new[] array, which the array form of unique_ptr releases
            // correctly. The depth of -1 selects the deepest level of the tree, and res is filled
            // in by the call.
            std::unique_ptr<double[]> values(RegularGridEvaluate(tree, solution, res, -1, PrimalVoxel.set));
            // Widened before multiplying: a res of 2048 gives 8589934592 values, more than a
            // 32-bit int can hold.
            long long count = static_cast<long long>(res) * res * res;
            // Shifts the values so that the surface lies at 0 in the file, whatever the iso-value
            // was.
            ParallelFor(0, count, [&](long long i) { values[static_cast<size_t>(i)] -= isoValue; });
            timer.end("Got voxel grid:");
            // The file holds res as one int followed by res^3 floats. The timer has already ended,
            // so its figure leaves out the writing.
            std::fwrite(&res, sizeof(int), 1, fp);
            for (long long i = 0; i < count; i++)
            {
                float f = static_cast<float>(values[static_cast<size_t>(i)]);
                std::fwrite(&f, sizeof(float), 1, fp);
            }
            std::fclose(fp);
        }
    }
    if (check_abort_flag())
        return false;

    // Extraction.
    SetVertexFunction setVertex = [](PlyVertexWithData& v, Point3D p, double, MultiPointStreamData d) {
        v.point = p;
        v.data = d;
    };
    // Extraction fills a local mesh, so an abort or exception before the final move leaves the
    // caller's mesh untouched.
    ReconstructionMesh out;
    {
        PhaseTimer timer;
        auto field = tree.setDataField(state.samples, state.sampleData, nullptr, false);
        double dataX = DataX.value;
        // Multiplies the data of a node by DataX to the power of its depth, so finer nodes
        // dominate a blend: with 32, a node at depth 2 gets 1024 and one at depth 1 gets 32. Nodes
        // without data give null and are skipped.
        tree.tree()[0].processNodes([&](const RegularTreeNode* n) {
            if (FEMTree::DataFieldValue* v = field(n))
                *v *= std::pow(dataX, static_cast<double>(tree.localDepth(n)));
        });
        // The switches name the exceptions, so two are negated: without them the fit is non-linear
        // and barycenters are added. density is null here unless Density was set.
        IsoStats stats = ExtractIsoSurface(tree, density.get(), &field, solution, isoValue, out, setVertex,
                                           !LinearFit.set, !NonManifold.set, PolygonMesh.set, false);
        messageWriter("Vertices / Polygons: %d / %d\n",
                      static_cast<int>(out.inCorePoints.size()) + out.outOfCorePointCount(), out.polygonCount());
        messageWriter("Corners / Vertices / Edges / Surface / Set Table / Copy Finer: %.1f / %.1f / %.1f / %.1f / %.1f / "
                      "%.1f (s)\n",
                      stats.cornersTime, stats.verticesTime, stats.edgesTime, stats.surfaceTime, stats.setTableTime,
                      stats.copyFinerTime);
        if (ProfileEnabled())
        {
            // Indexed by pass number, so the entries must keep the order of IsoStats::Pass, in
            // which copy finer comes before set table.
            static const char* const names[IsoStats::kPasses] = {"extract corners", "extract vertices",
                                                                  "extract edges",   "extract surface",
                                                                  "extract copy finer", "extract set table",
                                                                  "extract merge",   "extract set-up"};
            for (int p = 0; p < IsoStats::kPasses; p++)
                messageWriter("%s", FormatProfileLine(names[p], stats.profile[p]).c_str());
        }
        timer.end(PolygonMesh.set ? "#         Got polygons:" : "#        Got triangles:");
    }
    mesh = std::move(out);
    return true;
}

} // namespace surface_fit
