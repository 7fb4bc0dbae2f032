/*
 * Drives one reconstruction from the input points to the finished mesh. Execute reads the optional
 * transform, maps the points into the unit cube, inserts them into a new FEMTree and passes tree
 * and samples to RunReconstructionPhases. Its settings come from the global parameter objects,
 * which it may also change, so successive runs share them. PhaseTimer measures the phases using
 * static memory counters of FEMTree. An abort poll ends the run with 0, while unusable input is
 * thrown as RunFailure.
 */
#include "pipeline/Execute.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include <surface_fit/surface_fit.h>

#include "api/MessageWriter.h"
#include "core/Error.h"
#include "core/Platform.h"
#include "core/Profile.h"
#include "pipeline/Phases.h"

namespace surface_fit {

// The text is cut at 511 characters, so an overlong label would lose the figures and the line
// break at the end rather than overrun the buffer.
std::string FormatTimingLine(const char* label, double seconds, double localMB, double maxMB, double peakMB)
{
    char buffer[512];
    std::snprintf(buffer, sizeof(buffer), "%s %9.1f (s), %9.1f (MB) / %9.1f (MB) / %9.1f (MB)\n", label, seconds,
                  localMB, maxMB, peakMB);
    return buffer;
}

// The local memory counter is static, so a second timer started inside a running phase would wipe
// the figure of the first. Timers must follow one another; the total in Execute uses WallTime and
// ProfileMark directly instead.
PhaseTimer::PhaseTimer() : _start(WallTime()), _profile(ProfileMark::now()) { FEMTree::_LocalMemoryUsage = 0; }

double PhaseTimer::elapsed() const { return WallTime() - _start; }

void PhaseTimer::end(const char* label)
{
    FEMTree::MemoryUsage();
    std::string line = FormatTimingLine(label, elapsed(), FEMTree::_LocalMemoryUsage, FEMTree::_MaxMemoryUsage,
                                        PeakResidentMemoryMB());
    // The finished line goes through "%s" so that a percent sign in a label is not taken as a
    // format.
    messageWriter("%s", line.c_str());
    if (ProfileEnabled())
    {
        std::string name(label);
        // Turns a padded label into a bare name. For "# Read input into tree:" first is 2 and
        // colon is 22, so after the front is cut, 20 characters remain: "Read input into tree".
        // The colon was found in the uncut label, hence the subtraction.
        size_t first = name.find_first_not_of("# "), colon = name.rfind(':');
        name = name.substr(first == std::string::npos ? 0 : first);
        if (colon != std::string::npos && colon >= first)
            name = name.substr(0, colon - first);
        messageWriter("%s", FormatProfileLine(name.c_str(), ProfileMark::now() - _profile).c_str());
        std::string steps = TakeProfileSteps();
        if (!steps.empty())
            messageWriter("%s", steps.c_str());
    }
}

namespace {

bool AllFinite(const XForm<double, 4>& m)
{
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            if (!std::isfinite(m.coords[c][r]))
                return false;
    return true;
}

// Without the option, or when the file cannot be opened, the identity stays in place and the run
// continues. A file that opens but lacks sixteen readable numbers goes to FatalError instead.
void ReadXForm(XForm<double, 4>& xForm)
{
    xForm = XForm<double, 4>::Identity();
    if (!Transform.set)
        return;
    FILE* fp = Transform.value ? std::fopen(Transform.value, "r") : nullptr;
    if (!fp)
    {
        std::fprintf(stderr, "[WARNING] Could not read x-form from: %s\n", Transform.value ? Transform.value : "");
        return;
    }
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
        {
            // Values pass through float, so about seven significant digits survive. The first four
            // numbers in the file fill coords[0], and line breaks between numbers do not matter.
            float f;
            if (std::fscanf(fp, " %f ", &f) != 1)
            {
                // Closed before the call so that the handle is released even if FatalError does
                // not return.
                std::fclose(fp);
                FatalError("Execute: Failed to read xform\n");
            }
            xForm.coords[c][r] = f;
        }
    std::fclose(fp);
}

void EchoParameters()
{
    char text[1024];
    // Lists only parameters the user gave. Depth 8 comes out as "--depth 8", while a switch or an
    // empty text value gives the name alone.
    for (int i = 0; params[i]; i++)
        if (params[i]->set)
        {
            text[0] = 0;
            params[i]->writeValue(text);
            text[sizeof(text) - 1] = 0;
            if (text[0])
                messageWriter("\t--%s %s\n", params[i]->name, text);
            else
                messageWriter("\t--%s\n", params[i]->name);
        }
}

void Banner()
{
    const char* stars = "*************************************************************";
    messageWriter("%s\n%s\n", stars, stars);
    messageWriter("** Running Screened Poisson Reconstruction (Version %s) **\n", kVersion);
    messageWriter("%s\n%s\n", stars, stars);
}

} // namespace

int Execute(int, char**, MemoryInputPointStreamWithData& pointStream, ReconstructionMesh& mesh,
            XForm<double, 4>& iXForm)
{
    Banner();
    XForm<double, 4> xForm;
    ReadXForm(xForm);
    EchoParameters();

    double totalStart = WallTime();
    ProfileMark totalProfile = ProfileMark::now();
    std::unique_ptr<FEMTree> tree(new FEMTree(4096));

    // An explicit depth wins over a width. The width is cleared in the global parameter, so it
    // also stays off for later runs until it is read again.
    if (Depth.set && Width.value > 0)
    {
        std::fprintf(stderr, "[WARNING] Both --%s and --%s set, ignoring --%s\n", Depth.name, Width.name,
                     Width.name);
        Width.value = 0;
    }

    PipelineState state;
    if (check_abort_flag())
        return 0;

    // Read input into the tree.
    {
        PhaseTimer timer;
        messageWriter("Read samples\n");
        XForm<double, 3> normalXForm = NormalXForm(xForm);
        // The returned functor holds copies of both transforms, so a stream built from it is
        // unaffected when xForm and normalXForm are reassigned below. Normals need their own
        // matrix, derived from the point transform.
        auto makeTransform = [](const XForm<double, 4>& x, const XForm<double, 3>& n) {
            return [x, n](Point3D& p, MultiPointStreamData& d) {
                p = x.apply(p);
                d.normal() = n.apply(d.normal());
            };
        };
        {
            // This first stream serves to measure the points under the user's transform and find
            // the map g into the cube. The stream further down runs over the same pointStream
            // again with the combined transform.
            TransformedInputPointStreamWithData stream(makeTransform(xForm, normalXForm), pointStream);
            XForm<double, 4> g;
            bool mapped = true;
            if (Width.value > 0)
                g = GetPointXForm(stream, Width.value, Scale.value > 0 ? Scale.value : 1., Depth.value);
            else if (Scale.value > 0)
                g = GetPointXForm(stream, Scale.value);
            else
                mapped = false;
            // g was computed from points already moved by xForm, so it has to be applied after it.
            // With neither a width nor a scale above 0, the user's transform is used unchanged.
            if (mapped)
                xForm = g * xForm;
        }
        if (!AllFinite(xForm))
            throw RunFailure("the input points span no volume (all points coincide)");
        // Both ends are allowed: 1 and 14 pass, 0 and 15 throw.
        if (Depth.value < 1 || Depth.value > kMaxDepth)
            throw RunFailure("depth " + std::to_string(Depth.value) + " outside [1, " + std::to_string(kMaxDepth) +
                             "]");
        // Recomputed because xForm may now include g; the earlier matrix would no longer match the
        // points.
        normalXForm = NormalXForm(xForm);
        TransformedInputPointStreamWithData stream(makeTransform(xForm, normalXForm), pointStream);
        double confidence = Confidence.value;
        // Returns the weight of a point, or -1 for a normal of zero or non-finite length. With a
        // confidence of 0.5 a normal of length 4 weighs 2 and keeps its length; with confidence
        // off the normal is scaled to length 1 and weighs 1.
        auto processData = [confidence](const Point3D&, MultiPointStreamData& d) -> double {
            double l = std::sqrt(Point3D::SquareNorm(d.normal()));
            if (confidence > 0)
            {
                std::printf("ProcessDataWithConfidence\n");
                if (l == 0 || !std::isfinite(l))
                    return -1.;
                return std::pow(l, confidence);
            }
            if (l == 0 || !std::isfinite(l))
                return -1.;
            d.normal() /= l;
            return 1.;
        };
        state.inserted = FEMTreeInitializer::Initialize(*tree->spaceRoot(), stream, Depth.value, state.samples,
                                                        state.sampleData, true, tree->nodeAllocator(),
                                                        tree->nodeInitializer(), processData);
        // Inverts the combined map, so it undoes both the fit to the cube and the user's
        // transform.
        iXForm = xForm.inverse();
        messageWriter("Input Points / Samples: %d / %d\n", static_cast<int>(state.inserted),
                      static_cast<int>(state.samples.size()));
        timer.end("# Read input into tree:");
    }
    if (check_abort_flag())
        return 0;
    if (state.samples.empty())
        throw RunFailure("no usable input point (every normal is zero or every point lies outside the cube)");

    // The default lies two levels above the full depth, 6 for a depth of 8. A requested 10 would
    // be lowered to 8.
    int kernelDepth = KernelDepth.set ? KernelDepth.value : Depth.value - 2;
    if (kernelDepth > Depth.value)
    {
        std::fprintf(stderr, "[WARNING] %s can't be greater than %s: %d <= %d\n", KernelDepth.name, Depth.name,
                     KernelDepth.value, Depth.value);
        kernelDepth = Depth.value;
    }

    messageWriter("before DenseNodeData< Real, Sigs > solution \n");
    if (check_abort_flag())
        return 0;

    // Both steps must come before the phases, which take the solve depth from state and work on
    // numbered nodes.
    state.solveDepth = Depth.value;
    tree->renumberNodes();

    if (!RunReconstructionPhases(*tree, state, kernelDepth, mesh))
        return 0;

    // The clock started after ReadXForm, so this total leaves out the time spent reading the
    // transform file.
    messageWriter("#          Total Solve: %9.1f (s), %9.1f (MB)\n", WallTime() - totalStart,
                  FEMTree::_MaxMemoryUsage);
    if (ProfileEnabled())
        messageWriter("%s", FormatProfileLine("total", ProfileMark::now() - totalProfile).c_str());
    return 1;
}

} // namespace surface_fit
