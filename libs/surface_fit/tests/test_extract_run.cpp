// End-to-end reconstructions through surface_fit::run: closed, outward, genus-true
// meshes on the sampled shapes, the same at one and eight threads, the timing and
// statistics lines, and an abort in the middle of a run.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>
#include <unistd.h>

#include <surface_fit/surface_fit.h>

#include "EvalTestUtil.h"
#include "MeshCheck.h"

using namespace surface_fit;

namespace {

// One test case: the name becomes part of the test name, torus picks the cloud, and depth goes to
// the reconstruction.
struct Shape
{
    const char* name;
    bool torus;
    int depth;
};
void PrintTo(const Shape& s, std::ostream* os) { *os << s.name << " depth " << s.depth; }

// About 20k oriented points: a sphere of radius 3 around (10, 20, -5), or a torus
// of radii 2 and 0.7 around (-4, 1, 2) in the x-y plane.
struct Cloud
{
    std::vector<Vec3d> points, normals;
    bool torus = false;
    // Signed distance to the sampled surface, negative inside. For the sphere (13, 20, -5) gives 3
    // - 3 = 0; for the torus (-1.3, 1, 2) gives q = 0.7 and again 0.
    double distance(const Vec3d& v) const
    {
        if (!torus)
            return std::sqrt((v.x - 10) * (v.x - 10) + (v.y - 20) * (v.y - 20) + (v.z + 5) * (v.z + 5)) - 3;
        double q = std::sqrt((v.x + 4) * (v.x + 4) + (v.y - 1) * (v.y - 1)) - 2;
        return std::sqrt(q * q + (v.z - 2) * (v.z - 2)) - 0.7;
    }
    // About 19.3 for the torus and 113.1 for the sphere.
    double volume() const { return torus ? 2 * M_PI * M_PI * 2 * 0.7 * 0.7 : 4. / 3 * M_PI * 27; }
    // Side of the reconstruction cube (scale 1.1 of the largest extent).
    double cube() const { return 1.1 * (torus ? 2 * 2.7 : 6); }
};

// Samples the shape and splits each sample into the two parallel arrays that run takes, so
// points[i] and normals[i] belong together.
Cloud MakeCloud(bool torus)
{
    Cloud c;
    c.torus = torus;
    using sfeval::Oriented;
    std::vector<PointAndData> pts = torus ? sfeval::TorusPoints(20000, Point3D(-4, 1, 2), 2, 0.7, 3)
                                          : sfeval::SpherePoints(20000, Point3D(10, 20, -5), 3);
    for (const PointAndData& p : pts)
    {
        c.points.push_back(Vec3d{p.first[0], p.first[1], p.first[2]});
        const Point3D& n = p.second.normal();
        c.normals.push_back(Vec3d{n[0], n[1], n[2]});
    }
    return c;
}

struct Output
{
    std::string log;
    std::vector<Vec3d> vertices;
    std::vector<Triangle> triangles;
    sfeval::MeshReport report;
};

// Runs one reconstruction at the given depth and thread count, and returns its log and mesh with
// the mesh check already done.
Output Reconstruct(const Cloud& c, int depth, int threads)
{
    Output o;
    PoissonParams p;
    p.depth = depth;
    // The abort flag is global state, so a pointer left by another test could otherwise stop this
    // run.
    set_pointer_to_abort_flag(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    sfeval::WithThreads(threads, [&] { run(c.points, c.normals, p, o.vertices, o.triangles, ""); });
    o.log = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // A function that returns a value can't use ASSERT, so an error line is recorded as a failure
    // and the result is still returned for the caller's checks.
    EXPECT_EQ(err.find("[ERROR]"), std::string::npos) << err;
    std::vector<Point3D> v;
    for (const Vec3d& x : o.vertices)
        v.push_back(Point3D(x.x, x.y, x.z));
    std::vector<std::vector<int>> t;
    for (const Triangle& x : o.triangles)
        t.push_back(x.indices);
    o.report = sfeval::AnalyzeMesh(v, t);
    return o;
}

class Reconstruction : public ::testing::TestWithParam<Shape>
{
};

} // namespace

// Compares the mesh with the shape the points came from, in topology, orientation, volume and
// distance, and then the printed counts with the mesh itself.
TEST_P(Reconstruction, WatertightOutwardMeshOnTheSurface)
{
    const Shape& s = GetParam();
    Cloud c = MakeCloud(s.torus);
    Output o = Reconstruct(c, s.depth, 4);
    const sfeval::MeshReport& m = o.report;
    ASSERT_GT(o.triangles.size(), 1000u) << o.log;
    for (const Triangle& t : o.triangles)
        ASSERT_EQ(t.indices.size(), 3u);
    EXPECT_TRUE(m.watertight()) << m.badEdges << " edges not shared by two triangles, " << m.misorientedEdges
                                << " misoriented, " << m.degenerate << " degenerate, " << m.badIndices
                                << " bad indices";
    EXPECT_EQ(m.usedVertices, o.vertices.size());
    EXPECT_EQ(m.euler(), s.torus ? 0 : 2);
    EXPECT_GT(m.signedVolume, 0) << "inward orientation";
    EXPECT_NEAR(m.signedVolume, c.volume(), 0.02 * c.volume());
    // A cell is the cube side divided by 2^depth: 6.6 / 64, about 0.103, for the sphere at depth
    // 6, so no vertex may lie more than about 0.041 off the surface.
    double cell = c.cube() / (1 << s.depth), worst = 0;
    for (const Vec3d& v : o.vertices)
        worst = std::max(worst, std::fabs(c.distance(v)));
    EXPECT_LT(worst, 0.4 * cell) << "cell " << cell;

    // The statistics lines agree with the output.
    std::smatch match;
    // The match refers into o.log, which therefore has to stay unchanged while the groups are
    // read.
    ASSERT_TRUE(std::regex_search(o.log, match, std::regex("\nVertices / Polygons: ([0-9]+) / ([0-9]+)\n")));
    EXPECT_EQ(std::stoul(match[1]), o.vertices.size());
    EXPECT_EQ(std::stoul(match[2]), o.triangles.size());
    EXPECT_TRUE(std::regex_search(o.log, match, std::regex("\nInput Points / Samples: 20000 / [0-9]+\n")));
}

INSTANTIATE_TEST_SUITE_P(Shapes, Reconstruction,
                         ::testing::Values(Shape{"sphere6", false, 6}, Shape{"sphere8", false, 8},
                                           Shape{"torus6", true, 6}, Shape{"torus7", true, 7}),
                         [](const testing::TestParamInfo<Shape>& i) { return std::string(i.param.name); });

// Thread counts may change the order of the output but not its geometry, so triangles are compared
// as sorted lists of positions and vertices by distance.
TEST(ReconstructionRun, OneAndEightThreadsGiveTheSameMesh)
{
    Cloud c = MakeCloud(false);
    Output one = Reconstruct(c, 6, 1), eight = Reconstruct(c, 6, 8);
    ASSERT_EQ(one.vertices.size(), eight.vertices.size());
    ASSERT_EQ(one.triangles.size(), eight.triangles.size());
    EXPECT_TRUE(eight.report.watertight());
    // Vertex numbering and triangle order depend on scheduling; compare positions.
    auto key = [](const Vec3d& v) {
        // Rounding to a grid of 1e-7 gives integer keys that can be sorted and compared exactly,
        // which raw doubles with differing last bits can't.
        return std::make_tuple(std::llround(v.x * 1e7), std::llround(v.y * 1e7), std::llround(v.z * 1e7));
    };
    auto triangles = [&](const Output& o) {
        std::vector<std::vector<std::tuple<long long, long long, long long>>> s;
        for (const Triangle& t : o.triangles)
        {
            std::vector<std::tuple<long long, long long, long long>> corners;
            for (int v : t.indices)
                corners.push_back(key(o.vertices[static_cast<size_t>(v)]));
            // Starting at the smallest corner removes the choice of first corner but keeps the
            // winding, so a flipped triangle still counts as different.
            std::rotate(corners.begin(), std::min_element(corners.begin(), corners.end()), corners.end());
            s.push_back(corners);
        }
        std::sort(s.begin(), s.end());
        return s;
    };
    auto a = triangles(one), b = triangles(eight);
    size_t same = 0;
    // Walks both sorted lists together and counts the common triangles. The smaller entry is
    // skipped when the two differ, so one odd triangle costs one match and does not shift the
    // rest.
    for (size_t i = 0, j = 0; i < a.size() && j < b.size();)
    {
        if (a[i] == b[j])
            same++, i++, j++;
        else if (a[i] < b[j])
            i++;
        else
            j++;
    }
    // Positions agree to 1e-7 (rounding of sums taken in another order can move a
    // value across the rounding grid now and then).
    EXPECT_GE(same, a.size() - a.size() / 1000);
    // Every vertex of one run has a vertex of the other within 1e-9.
    auto points = [](const std::vector<Vec3d>& v) {
        std::vector<Point3D> p;
        for (const Vec3d& x : v)
            p.push_back(Point3D(x.x, x.y, x.z));
        return p;
    };
    EXPECT_EQ(sfeval::UnmatchedPoints(points(one.vertices), points(eight.vertices), 1e-9), 0u);
}

// Checks the format of the printed lines. The timing lines must appear in the order of the labels;
// most statistics lines may stand anywhere.
TEST(ReconstructionRun, TimingAndStatisticsLines)
{
    Cloud c = MakeCloud(false);
    Output o = Reconstruct(c, 6, 4);
    const char* labels[] = {"# Read input into tree:", "#   Got kernel density:", "#     Got normal field:",
                            "#       Finalized tree:", "#  Set FEM constraints:", "# Linear system solved:",
                            "Got average:",            "#        Got triangles:"};
    size_t at = 0;
    for (const char* label : labels)
    {
        // The label becomes part of a regular expression, with its # signs escaped.
        std::regex line(std::string("\n") + std::regex_replace(label, std::regex("[#]"), "\\#") +
                        " +[0-9]+\\.[0-9] \\(s\\), +[0-9]+\\.[0-9] \\(MB\\) / +[0-9]+\\.[0-9] \\(MB\\) / +[0-9]+\\.[0-9] "
                        "\\(MB\\)\n");
        std::smatch m;
        // The match keeps iterators into the searched string, so the rest of the log needs a named
        // variable that outlives the search.
        std::string rest = o.log.substr(at);
        ASSERT_TRUE(std::regex_search(rest, m, line)) << label << "\n" << o.log;
        // Moves just past the newline that starts this match. The newline that ends it stays in
        // reach, because the pattern for the next line begins with it.
        at += static_cast<size_t>(m.position(0)) + 1;
    }
    EXPECT_EQ(o.log.find("#Set point constraints:"), std::string::npos);
    const char* statistics[] = {
        "\nPoint weight / Estimated Area: [-0-9.e+]+ / [-0-9.e+]+\n",
        "\nLeaf Nodes / Active Nodes / Ghost Nodes: [0-9]+ / [0-9]+ / [0-9]+\n",
        "\nMemory Usage: [0-9]+\\.[0-9]{3} MB\n",
        "\nIso-Value: -?[0-9]\\.[0-9]{6}e[-+][0-9]+ = [-0-9.e+]+ / [-0-9.e+]+\n",
        "\nCorners / Vertices / Edges / Surface / Set Table / Copy Finer: [0-9]+\\.[0-9] / [0-9]+\\.[0-9] / "
        "[0-9]+\\.[0-9] / [0-9]+\\.[0-9] / [0-9]+\\.[0-9] / [0-9]+\\.[0-9] \\(s\\)\n",
        "\n#          Total Solve: +[0-9]+\\.[0-9] \\(s\\), +[0-9]+\\.[0-9] \\(MB\\)\n$",
    };
    for (const char* s : statistics)
        EXPECT_TRUE(std::regex_search(o.log, std::regex(s))) << s << "\n" << o.log;
    // The statistics follow the extraction, before its timing line.
    EXPECT_LT(o.log.find("\nVertices / Polygons: "), o.log.find("\nCorners / Vertices / Edges"));
    EXPECT_LT(o.log.find("\nCorners / Vertices / Edges"), o.log.find("\n#        Got triangles:"));
}

// Stops a depth 7 run from a second thread once the log shows a given stage, then checks that the
// outputs stay empty and where the log ends.
TEST(ReconstructionRun, AbortInTheMiddleKeepsTheOutputs)
{
    Cloud c = MakeCloud(false);
    // The process id keeps test processes that run at the same time from sharing a log.
    std::string log = std::string(::testing::TempDir()) + "surface_fit_abort_" + std::to_string(getpid()) + ".log";
    // An old log that already holds the awaited line would raise the flag before the run has
    // begun.
    std::remove(log.c_str());
    bool flag = false;
    set_pointer_to_abort_flag(&flag);
    // Ends the watcher when the awaited line never appears; the join below would otherwise wait
    // for ever.
    std::atomic<bool> done{false};
    // Raise the flag once the log shows the finished tree: the run stops at one of
    // the later polls (the flag is the host's plain bool, written by another thread).
    std::thread watcher([&] {
        while (!done.load())
        {
            // Opens and reads the whole log anew at each poll, so lines written since the last
            // look are seen.
            std::ifstream f(log);
            std::stringstream s;
            s << f.rdbuf();
            if (s.str().find("#       Finalized tree:") != std::string::npos)
            {
                __atomic_store_n(&flag, true, __ATOMIC_RELAXED);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<Vec3d> vertices;
    std::vector<Triangle> triangles;
    PoissonParams p;
    p.depth = 7;
    testing::internal::CaptureStdout();
    run(c.points, c.normals, p, vertices, triangles, log);
    std::string out = testing::internal::GetCapturedStdout();
    done = true;
    // The watcher uses the flag, the log path and done by reference, so it has to end before they
    // go out of scope.
    watcher.join();
    std::remove(log.c_str());
    EXPECT_TRUE(aborted());
    EXPECT_TRUE(vertices.empty());
    EXPECT_TRUE(triangles.empty());
    const std::string tail = "Aborting surface fit\nSurface Fit aborted!\n";
    // Without this check a shorter output would wrap the unsigned difference below, and substr
    // would throw instead of giving a readable failure.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    // Together these two lines place the stop after the finished tree and before the end of the
    // extraction.
    EXPECT_NE(out.find("#       Finalized tree:"), std::string::npos);
    EXPECT_EQ(out.find("#        Got triangles:"), std::string::npos);
    // The flag is a local variable, so the global pointer to it must be cleared before the test
    // returns.
    set_pointer_to_abort_flag(nullptr);
    EXPECT_FALSE(aborted());
}
