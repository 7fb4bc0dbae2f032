/*
 * Runs the public run() entry on small point clouds and checks its messages, outputs and shared
 * state. DoRun puts placeholder data in the output arrays and captures stdout, so a test can tell
 * whether run() left the arrays alone, as on a size mismatch or an abort, or emptied them, as on a
 * failure. The abort pointer and the parameter objects outlive each call. Each test that calls
 * run() therefore first sets the pointer, and those that change parameters restore them at the
 * end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include <surface_fit/surface_fit.h>

#include "api/Run.h"

using namespace surface_fit;

namespace {
// A file that cannot be opened gives an empty string, so callers cannot tell a missing file from
// an empty one.
std::string ReadFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct Cloud
{
    std::vector<Vec3d> points, normals;
};

// Points on a sphere of radius 1 around (5, 5, 5) with outward normals.
Cloud Sphere(int n)
{
    Cloud c;
    for (int i = 0; i < n; i++)
    {
        // Heights run evenly between the poles without touching them: for n = 10 from z = 0.9 down
        // to -0.9, so r stays above 0. As r * r + z * z = 1, nn has length 1 and serves both as
        // normal and as offset from the centre.
        double z = 1 - 2 * (i + 0.5) / n, r = std::sqrt(1 - z * z), phi = i * 2.399963229728653;
        Vec3d nn{r * std::cos(phi), r * std::sin(phi), z};
        c.normals.push_back(nn);
        c.points.push_back(Vec3d{5 + nn.x, 5 + nn.y, 5 + nn.z});
    }
    return c;
}

// The process id keeps test processes that run side by side from sharing a file.
std::string TempPath(const char* name) { return std::string(::testing::TempDir()) + name + std::to_string(getpid()); }

struct RunResult
{
    std::string out;
    std::vector<Vec3d> vertices;
    std::vector<Triangle> triangles;
};

RunResult DoRun(const Cloud& c, const PoissonParams& p, std::string log = "")
{
    RunResult r;
    // One vertex and two triangles are placeholders: sizes 1 and 2 afterwards mean untouched, 0
    // means cleared.
    r.vertices = {{1, 2, 3}};
    r.triangles.resize(2);
    testing::internal::CaptureStdout();
    run(c.points, c.normals, p, r.vertices, r.triangles, log);
    r.out = testing::internal::GetCapturedStdout();
    return r;
}
} // namespace

TEST(Run, SizeMismatchChangesNothing)
{
    set_pointer_to_abort_flag(nullptr);
    Cloud c = Sphere(3);
    // Four normals for three points. The call is refused, which does not count as an abort.
    c.normals.push_back({0, 0, 1});
    RunResult r = DoRun(c, PoissonParams());
    EXPECT_EQ(r.out, "Error: input_points.size() != input_normals.size()");
    EXPECT_EQ(r.vertices.size(), 1u);
    EXPECT_EQ(r.triangles.size(), 2u);
    EXPECT_FALSE(aborted());
}

TEST(Run, ParameterRecordCopiedWithoutSetFlags)
{
    set_pointer_to_abort_flag(nullptr);
    PoissonParams p;
    p.depth = 6, p.fullDepth = 3, p.scale = 1.25f, p.samplesPerNode = 2.f, p.pointWeight = 4.f;
    Cloud c = Sphere(3);
    // The missing normal makes run() return early, which is enough here because the parameters are
    // copied before the sizes are compared. No reconstruction is needed to see them.
    c.normals.pop_back();
    DoRun(c, p);
    EXPECT_EQ(Depth.value, 6);
    EXPECT_EQ(FullDepth.value, 3);
    EXPECT_EQ(Scale.value, 1.25f);
    EXPECT_EQ(SamplesPerNode.value, 2.f);
    EXPECT_EQ(PointWeight.value, 4.f);
    // The set mark belongs to the command line; leaving it clear keeps these values out of the
    // parameter echo.
    EXPECT_FALSE(Depth.set);
    EXPECT_FALSE(PointWeight.set);
    // Back to the defaults for the other tests.
    DoRun(c, PoissonParams());
}

TEST(Run, LogFileIsAppendedPerMessage)
{
    set_pointer_to_abort_flag(nullptr);
    std::string log = TempPath("sf_log_");
    // The log is opened for appending, so a leftover file of the same name would spoil the
    // comparison.
    std::remove(log.c_str());
    Cloud c = Sphere(3);
    c.normals.pop_back();
    RunResult r = DoRun(c, PoissonParams(), "");
    // With an empty log name the message goes to stdout alone.
    EXPECT_EQ(ReadFile(log), "");
    DoRun(c, PoissonParams(), log);
    DoRun(c, PoissonParams(), log);
    // The message has no newline, so two runs leave the two texts directly joined.
    EXPECT_EQ(ReadFile(log), "Error: input_points.size() != input_normals.size()"
                             "Error: input_points.size() != input_normals.size()");
    std::remove(log.c_str());
    // An unopenable log still echoes.
    r = DoRun(c, PoissonParams(), "/nonexistent-dir/x/log.txt");
    EXPECT_EQ(r.out, "Error: input_points.size() != input_normals.size()");
}

TEST(Run, AbortFlagSetBeforeRun)
{
    bool flag = true;
    set_pointer_to_abort_flag(&flag);
    Cloud c = Sphere(200);
    RunResult r = DoRun(c, PoissonParams());
    EXPECT_TRUE(aborted());
    // An abort keeps the old contents, unlike a failed run, which empties both arrays.
    EXPECT_EQ(r.vertices.size(), 1u);
    EXPECT_EQ(r.triangles.size(), 2u);
    const std::string tail = "Aborting surface fit\nSurface Fit aborted!\n";
    // Checked first because the sizes are unsigned: a shorter output would make the subtraction
    // below wrap round.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_EQ(r.out.find("Read samples"), std::string::npos); // the poll came before any point was read
    // Banner: five lines, no parameter echo with every flag clear.
    EXPECT_EQ(r.out.find("*************************************************************\n"
                         "*************************************************************\n"
                         "** Running "),
              0u);
    size_t bannerEnd = 0;
    // Each pass moves to the start of the next line, so after five passes bannerEnd is just behind
    // the banner and the rest must be the abort text alone.
    for (int i = 0; i < 5; i++)
        bannerEnd = r.out.find('\n', bannerEnd) + 1;
    EXPECT_EQ(r.out.substr(bannerEnd), tail);

    // The same flag is polled again by the next run.
    r = DoRun(c, PoissonParams());
    EXPECT_TRUE(aborted());
    EXPECT_NE(r.out.find("Surface Fit aborted!\n"), std::string::npos);
    // Withdraws the address of the local flag. aborted() turns false again, so one aborted run
    // does not mark later ones.
    set_pointer_to_abort_flag(nullptr);
    EXPECT_FALSE(aborted());
}

TEST(Run, ParameterEchoOfSetObjects)
{
    set_pointer_to_abort_flag(nullptr);
    bool flag = true;
    // The raised flag ends the run right after the echo, so no surface is computed.
    set_pointer_to_abort_flag(&flag);
    Verbose.set = true;
    Iters.set = true;
    RunResult r = DoRun(Sphere(10), PoissonParams());
    // run() does not clear the set marks, and both objects are global, so later tests would see
    // them echoed too.
    Verbose.set = false;
    Iters.set = false;
    EXPECT_NE(r.out.find("**\n\t--verbose\n\t--iters 8\nAborting surface fit\n"), std::string::npos) << r.out;
    set_pointer_to_abort_flag(nullptr);
}

TEST(Run, InvalidSettingsFailWithEmptyOutputs)
{
    set_pointer_to_abort_flag(nullptr);
    struct Case
    {
        PoissonParams p;
        const char* why;
    };
    std::vector<Case> cases;
    PoissonParams p;
    // 0 and 15 lie just outside the accepted range on either side.
    p.depth = 0;
    cases.push_back({p, "depth 0 outside [1, 14]"});
    p = PoissonParams();
    p.depth = 15;
    cases.push_back({p, "depth 15 outside [1, 14]"});
    p = PoissonParams();
    p.scale = 0;
    cases.push_back({p, "scale must be a positive number"});
    p = PoissonParams();
    // NaN fails each ordered comparison, so a check written only as scale <= 0 would let it
    // through.
    p.scale = NAN;
    cases.push_back({p, "scale must be a positive number"});
    p = PoissonParams();
    p.samplesPerNode = -1;
    cases.push_back({p, "samples per node must be a positive number"});
    p = PoissonParams();
    p.samplesPerNode = INFINITY;
    cases.push_back({p, "samples per node must be a positive number"});
    for (const Case& c : cases)
    {
        RunResult r = DoRun(Sphere(20), c.p);
        // The whole output is compared, which also shows that settings are checked before the
        // banner is printed.
        EXPECT_EQ(r.out, std::string("Surface Fit failed: ") + c.why + "\n");
        EXPECT_TRUE(r.vertices.empty());
        EXPECT_TRUE(r.triangles.empty());
    }
    DoRun(Sphere(3), PoissonParams()); // restore the five values
}

TEST(Run, UnusableInputFailsCleanly)
{
    set_pointer_to_abort_flag(nullptr);
    // No point at all.
    RunResult r = DoRun(Cloud(), PoissonParams());
    EXPECT_EQ(r.out, "Surface Fit failed: no input points\n");
    EXPECT_TRUE(r.vertices.empty());

    // Only non-finite points.
    Cloud bad;
    // One case each: NaN position, infinite position and NaN normal. All three are dropped, so
    // what remains is the same as empty input.
    bad.points = {{NAN, 0, 0}, {0, INFINITY, 0}, {1, 1, 1}};
    bad.normals = {{0, 0, 1}, {0, 0, 1}, {0, NAN, 1}};
    r = DoRun(bad, PoissonParams());
    EXPECT_EQ(r.out, "Dropped points with non-finite position or normal: 3\nSurface Fit failed: no input points\n");

    // Coincident points: no extent.
    Cloud same;
    same.points.assign(5, Vec3d{1, 2, 3});
    same.normals.assign(5, Vec3d{0, 0, 1});
    // Five equal points have a box of zero size, the input for which GetPointXForm gives a
    // non-finite map. The banner is out by now, so the message is searched for instead of compared
    // with the whole output.
    r = DoRun(same, PoissonParams());
    EXPECT_NE(r.out.find("Surface Fit failed: the input points span no volume"), std::string::npos) << r.out;
    EXPECT_TRUE(r.vertices.empty());
    EXPECT_TRUE(r.triangles.empty());

    // Every normal zero: nothing inserted.
    Cloud zero = Sphere(50);
    // Zero normals are finite, so the points pass the first filter and are turned away only when
    // samples are inserted. The count goes to stderr as a warning.
    for (auto& n : zero.normals)
        n = {0, 0, 0};
    testing::internal::CaptureStderr();
    r = DoRun(zero, PoissonParams());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(r.out.find("Input Points / Samples: 0 / 0\n"), std::string::npos);
    EXPECT_NE(r.out.find("Surface Fit failed: no usable input point"), std::string::npos) << r.out;
    EXPECT_EQ(err, "[WARNING] Found bad data: 50\n");
    EXPECT_FALSE(aborted());
}

TEST(Run, ZeroNormalsAreNotCountedAsInput)
{
    set_pointer_to_abort_flag(nullptr);
    Cloud c = Sphere(100);
    // The indices 0, 7, ... 63 are distinct and below 100, so ten points lose their normal and 90
    // remain. The number of samples is left open in the check.
    for (int i = 0; i < 10; i++)
        c.normals[static_cast<size_t>(i) * 7] = {0, 0, 0};
    testing::internal::CaptureStderr();
    RunResult r = DoRun(c, PoissonParams());
    // Ends the capture; the warning about the ten points is expected and its text is not checked
    // here.
    testing::internal::GetCapturedStderr();
    EXPECT_NE(r.out.find("Input Points / Samples: 90 / "), std::string::npos) << r.out;
}

TEST(Run, TimingLineFormat)
{
    // Numbers are rounded to one decimal, so 1.26 becomes 1.3, and the padding is part of the
    // expected text.
    EXPECT_EQ(FormatTimingLine("# Read input into tree:", 1.26, 100, 120, 130),
              "# Read input into tree:       1.3 (s),     100.0 (MB) /     120.0 (MB) /     130.0 (MB)\n");
}
