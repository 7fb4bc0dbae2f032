// Output conversion of the sweep-hull triangulation into flat lists.
#include "cloud_alignment/nn.h"
#include "sweephull/csweephull.h"
#include "sweephull/csweephulloutputconverter.h"
#include "support/point_sets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace {

// Owns the lists of one record and releases them with free. It must not be copied, since both
// copies would free the same lists.
struct Output {
    sweephull_output out;
    // Null pointers from the start let the destructor run even when triangulation throws before
    // filling the record, because free ignores null.
    Output() { create_sweephull_output(&out); }
    ~Output() {
        std::free(out.pointlist);
        std::free(out.trianglelist);
        std::free(out.neighborlist);
        std::free(out.edgelist);
    }
};

// The coordinates are x, y pairs, so the point count is half their number. The input record only
// borrows the storage of c, which lives until the call returns.
void triangulate(catest::Coords c, Output& o) {
    sweephull_input in{c.data(), static_cast<int>(c.size() / 2)};
    triangulate_with_sweephull(&o.out, &in);
}

// A set drops the corner order, so triangles can be compared by the vertices they share.
std::set<int> vertices_of(const sweephull_output& o, int t) {
    return {o.trianglelist[3 * t], o.trianglelist[3 * t + 1], o.trianglelist[3 * t + 2]};
}

} // namespace

TEST(Converter, CreateEmptiesTheRecord) {
    sweephull_output o;
    // The fill makes every pointer and count nonzero, so a field that the call forgot to reset
    // would show up below.
    std::memset(&o, 0x5a, sizeof o);
    EXPECT_EQ(create_sweephull_output(&o), &o);
    EXPECT_EQ(o.pointlist, nullptr);
    EXPECT_EQ(o.trianglelist, nullptr);
    EXPECT_EQ(o.neighborlist, nullptr);
    EXPECT_EQ(o.edgelist, nullptr);
    EXPECT_EQ(o.numberofpoints, 0);
    EXPECT_EQ(o.numberoftriangles, 0);
    EXPECT_EQ(o.numberofedges, 0);
}

TEST(Converter, ThreePoints) {
    Output o;
    triangulate({0.0, 0.0, 2.0, 0.0, 0.0, 1.0}, o);
    EXPECT_EQ(o.out.numberofpoints, 3);
    ASSERT_EQ(o.out.numberoftriangles, 1);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(o.out.neighborlist[k], -1);
    // The half-edges of the only triangle are 0, 1 and 2. None has a partner, so each is listed on
    // its own, paired with -1.
    ASSERT_EQ(o.out.numberofedges, 3);
    std::set<int> halves;
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(o.out.edgelist[2 * k + 1], -1);
        halves.insert(o.out.edgelist[2 * k]);
    }
    EXPECT_EQ(halves, (std::set<int>{0, 1, 2}));
}

// Two triangles share one diagonal, so each must name the other, number 1 - t, in exactly one of
// its three neighbour slots.
TEST(Converter, FourPointsInConvexPosition) {
    Output o;
    triangulate({0.0, 0.0, 3.0, 0.2, 2.8, 2.0, 0.1, 1.7}, o);
    ASSERT_EQ(o.out.numberoftriangles, 2);
    for (int t = 0; t < 2; ++t) {
        int listed = 0;
        for (int k = 0; k < 3; ++k)
            listed += o.out.neighborlist[3 * t + k] == 1 - t;
        EXPECT_EQ(listed, 1);
    }
    // Four hull edges and the diagonal: of the six half-edges, two pair up on the diagonal and
    // four stand alone.
    ASSERT_EQ(o.out.numberofedges, 5);
    int interior = 0;
    for (int k = 0; k < 5; ++k)
        interior += o.out.edgelist[2 * k + 1] != -1;
    EXPECT_EQ(interior, 1);
}

TEST(Converter, NeighbourKLiesAcrossFromVertexK) {
    const catest::Coords c = catest::random_uniform(400, 5);
    Output o;
    triangulate(c, o);
    const int nt = o.out.numberoftriangles;
    for (int t = 0; t < nt; ++t) {
        for (int k = 0; k < 3; ++k) {
            const int nb = o.out.neighborlist[3 * t + k];
            if (nb < 0)
                continue;
            // Stops the test before a bad index is used to read the neighbour's vertices.
            ASSERT_LT(nb, nt);
            // The neighbour shares exactly the two vertices other than vertex k.
            std::set<int> shared;
            const std::set<int> other = vertices_of(o.out, nb);
            for (int v : vertices_of(o.out, t))
                if (other.count(v))
                    shared.insert(v);
            EXPECT_EQ(shared.size(), 2u);
            // Since vertex k is not among the shared ones, slot k of the neighbour list refers to
            // the edge opposite vertex k.
            EXPECT_EQ(shared.count(o.out.trianglelist[3 * t + k]), 0u);
        }
    }
    // Each interior edge once (lower half-edge first), each hull half-edge with -1.
    for (int e = 0; e < o.out.numberofedges; ++e) {
        const int h = o.out.edgelist[2 * e], opp = o.out.edgelist[2 * e + 1];
        if (opp != -1) {
            EXPECT_LT(h, opp);
        }
        EXPECT_LT(h, 3 * nt);
    }
    // Hull edges are counted twice, from the neighbour list here and from the edge list below, so
    // the two lists check each other.
    int boundary = 0;
    for (int k = 0; k < 3 * nt; ++k)
        boundary += o.out.neighborlist[k] == -1;
    int hull_pairs = 0;
    for (int e = 0; e < o.out.numberofedges; ++e)
        hull_pairs += o.out.edgelist[2 * e + 1] == -1;
    EXPECT_EQ(boundary, hull_pairs);
    // An interior edge uses two of the 3 * nt half-edges and a hull edge only one, so adding the
    // hull count makes each edge count twice. For a single triangle this gives (3 + 3) / 2 = 3.
    EXPECT_EQ(o.out.numberofedges, (3 * nt + hull_pairs) / 2);
}

TEST(Converter, PointListIsABitExactCopy) {
    catest::Coords c = catest::random_uniform(100, 8);
    // These two values form point 101. The first differs from 0.5 only in its last bit; the second
    // equals 0.0 under ==, so only a comparison of bytes notices a lost sign.
    c.push_back(std::nextafter(0.5, 1.0));
    c.push_back(-0.0);
    Output o;
    triangulate(c, o);
    ASSERT_EQ(o.out.numberofpoints, 101);
    EXPECT_EQ(std::memcmp(o.out.pointlist, c.data(), c.size() * sizeof(double)), 0);
}

TEST(Converter, DegenerateInputLeavesTheRecordUntouched) {
    sweephull_output o;
    std::memset(&o, 0x5a, sizeof o);
    // A snapshot of the filled record, to show that the failing call writes nothing into it.
    sweephull_output before = o;
    // Three points on the line y = x, which span no triangle.
    catest::Coords c = {0.0, 0.0, 1.0, 1.0, 2.0, 2.0};
    sweephull_input in{c.data(), 3};
    try {
        triangulate_with_sweephull(&o, &in);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "not triangulation");
    }
    EXPECT_EQ(std::memcmp(&o, &before, sizeof o), 0);

    // A negative count is refused before any coordinate is read, with a different exception type
    // from the one for degenerate points.
    sweephull_input negative{c.data(), -1};
    EXPECT_THROW(triangulate_with_sweephull(&o, &negative), std::length_error);
}

TEST(Converter, HelpersOfTheConverter) {
    // The missing half-edge -1 needs its own case: plain integer division would turn -1 / 3 into 0
    // and name triangle 0.
    EXPECT_EQ(CSweepHullOutputConverter::triangle_of_edge(-1), -1);
    EXPECT_EQ(CSweepHullOutputConverter::triangle_of_edge(7), 2);
    EXPECT_EQ(CSweepHullOutputConverter::edges_of_triangle(2), (std::vector<int>{6, 7, 8}));
    EXPECT_TRUE(CSweepHullOutputConverter::edges_of_triangle(-1).empty());
    int values[3] = {-1, 4, -1};
    // Only a slot that still holds -1 is filled: slot 0 becomes 9, while slot 1 keeps its 4.
    CSweepHullOutputConverter::update_neighbor(0, 9, values);
    CSweepHullOutputConverter::update_neighbor(1, 9, values);
    EXPECT_EQ(values[0], 9);
    EXPECT_EQ(values[1], 4);

    const catest::Coords c = {0.0, 0.0, 1.0, 0.0, 0.0, 1.0};
    sweephull::CSweepHull h(c);
    // A lone triangle has nothing across any of its edges, so all three entries are -1.
    EXPECT_EQ(CSweepHullOutputConverter::get_first_edge_of_adjacent_triangles(h, 0),
              (std::vector<int>{-1, -1, -1}));
}

TEST(Converter, WriteToObj) {
    const auto dir = std::filesystem::temp_directory_path() / "ca_converter_obj";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "t.obj").string();
    const catest::Coords c = {0.0, 0.0, 1.5, 0.0, 0.0, 1.0};
    sweephull::CSweepHull h(c);
    CSweepHullOutputConverter::write_to_obj(h, path, false);
    // With true the second call appends, so the file must hold the same block twice.
    CSweepHullOutputConverter::write_to_obj(h, path, true);
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    const std::string one = "v 0.000000 0.000000 0.000000\nv 1.500000 0.000000 0.000000\n"
                            "v 0.000000 1.000000 0.000000\n";
    const auto& V = h.triangle_vertices;
    // OBJ files number vertices from 1, hence the + 1. The corner order is taken from the hull, so
    // the test does not depend on which corner comes first.
    const std::string face =
        "f " + std::to_string(V[0] + 1) + " " + std::to_string(V[1] + 1) + " " + std::to_string(V[2] + 1) + "\n";
    EXPECT_EQ(s.str(), one + face + "\n" + one + face + "\n");
    // A folder that does not exist: nothing happens.
    CSweepHullOutputConverter::write_to_obj(h, (dir / "missing" / "t.obj").string(), false);
    std::filesystem::remove_all(dir);
}
