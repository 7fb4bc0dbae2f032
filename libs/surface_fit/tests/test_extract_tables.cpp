// The hyper-cube element tables against the hand-written rows of the element
// numbering, and the exported marching-squares table.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/Error.h"
#include "extract/HyperCube.h"

using namespace surface_fit;
using namespace surface_fit::SliceData;
using HyperCube::BACK;
using HyperCube::CROSS;
using HyperCube::FRONT;

namespace {

// Expected table entries of one element, with list positions matching the tables' own order.
// `other` holds the edges when the element is a face and the faces when it is an edge.
struct Row
{
    const char* dirs; // "CCB" = x CROSS, y CROSS, z BACK
    std::vector<unsigned> cellOffset;
    unsigned incidentCube, antipodal;
    std::vector<unsigned> coIndex, corners, other;
};

// Any letter besides B and C reads as FRONT, so a mistyped row shows up as a direction mismatch.
HyperCube::Direction Dir(char c) { return c == 'B' ? BACK : c == 'C' ? CROSS : FRONT; }

class HyperCubeTablesTest : public ::testing::Test
{
protected:
    // The tables are static and must be filled before they are read, so this runs ahead of each
    // test of the fixture.
    void SetUp() override { SetHyperCubeTables(); }
};

} // namespace

// Cell offsets are base 3 numbers with x as the highest digit and 1 meaning no shift: 13 is (1, 1,
// 1), the cell itself, and 12 is (1, 1, 0), its neighbour below in z. `IncidentCube` is the
// position of 13 in the row, and the antipodal offset is the cell across the face.
TEST_F(HyperCubeTablesTest, FacesEqualTheRows)
{
    // Directions, CellOffset, IncidentCube, CellOffsetAntipodal, IncidentElementCoIndex, corners, edges.
    const Row rows[6] = {
        {"CCB", {12, 13}, 1, 12, {0, 0}, {0, 1, 2, 3}, {0, 1, 2, 3}},
        {"CBC", {10, 13}, 1, 10, {3, 0}, {0, 1, 4, 5}, {0, 4, 5, 8}},
        {"BCC", {4, 13}, 1, 4, {2, 1}, {0, 2, 4, 6}, {1, 4, 6, 9}},
        {"FCC", {13, 22}, 0, 22, {2, 1}, {1, 3, 5, 7}, {2, 5, 7, 10}},
        {"CFC", {13, 16}, 0, 16, {3, 0}, {2, 3, 6, 7}, {3, 6, 7, 11}},
        {"CCF", {13, 14}, 0, 14, {0, 0}, {4, 5, 6, 7}, {8, 9, 10, 11}},
    };
    using T = HyperCubeTables<3, 2>;
    for (unsigned f = 0; f < 6; f++)
    {
        SCOPED_TRACE(f);
        const Row& r = rows[f];
        for (int d = 0; d < 3; d++)
            EXPECT_EQ(T::Directions[f][d], Dir(r.dirs[d]));
        for (unsigned k = 0; k < 2; k++)
        {
            EXPECT_EQ(T::CellOffset[f][k], r.cellOffset[k]);
            EXPECT_EQ(T::IncidentElementCoIndex[f][k], r.coIndex[k]);
        }
        EXPECT_EQ(T::IncidentCube[f], r.incidentCube);
        EXPECT_EQ(T::CellOffsetAntipodal[f], r.antipodal);
        for (unsigned k = 0; k < 4; k++)
        {
            EXPECT_EQ((HyperCubeTables<3, 2, 0>::OverlapElements[f][k]), r.corners[k]);
            EXPECT_EQ((HyperCubeTables<3, 2, 1>::OverlapElements[f][k]), r.other[k]);
        }
        // The boolean table is checked for all eight corners, so it must also be false for the
        // four that are not on the face.
        for (unsigned c = 0; c < 8; c++)
        {
            bool in = std::find(r.corners.begin(), r.corners.end(), c) != r.corners.end();
            EXPECT_EQ((HyperCubeTables<3, 2, 0>::Overlap[f][c]), in) << c;
        }
    }
}

// Four cells surround an edge. For CBB they are 9, 12, 10, 13, or (1, 0, 0), (1, 1, 0), (1, 0, 1),
// (1, 1, 1): the lower axis varies fastest. The antipodal cell is the diagonal one, here 9.
TEST_F(HyperCubeTablesTest, EdgesEqualTheRows)
{
    // Directions, CellOffset, IncidentCube, CellOffsetAntipodal, IncidentElementCoIndex, corners, faces.
    const Row rows[12] = {
        {"CBB", {9, 12, 10, 13}, 3, 9, {3, 0, 3, 0}, {0, 1}, {0, 1}},
        {"BCB", {3, 12, 4, 13}, 3, 3, {2, 1, 2, 1}, {0, 2}, {0, 2}},
        {"FCB", {12, 21, 13, 22}, 2, 21, {2, 1, 2, 1}, {1, 3}, {0, 3}},
        {"CFB", {12, 15, 13, 16}, 2, 15, {3, 0, 3, 0}, {2, 3}, {0, 4}},
        {"BBC", {1, 10, 4, 13}, 3, 1, {3, 2, 1, 0}, {0, 4}, {1, 2}},
        {"FBC", {10, 19, 13, 22}, 2, 19, {3, 2, 1, 0}, {1, 5}, {1, 3}},
        {"BFC", {4, 13, 7, 16}, 1, 7, {3, 2, 1, 0}, {2, 6}, {4, 2}},
        {"FFC", {13, 22, 16, 25}, 0, 25, {3, 2, 1, 0}, {3, 7}, {4, 3}},
        {"CBF", {10, 13, 11, 14}, 1, 11, {3, 0, 3, 0}, {4, 5}, {5, 1}},
        {"BCF", {4, 13, 5, 14}, 1, 5, {2, 1, 2, 1}, {4, 6}, {5, 2}},
        {"FCF", {13, 22, 14, 23}, 0, 23, {2, 1, 2, 1}, {5, 7}, {5, 3}},
        {"CFF", {13, 16, 14, 17}, 0, 17, {3, 0, 3, 0}, {6, 7}, {5, 4}},
    };
    using T = HyperCubeTables<3, 1>;
    for (unsigned e = 0; e < 12; e++)
    {
        SCOPED_TRACE(e);
        const Row& r = rows[e];
        for (int d = 0; d < 3; d++)
            EXPECT_EQ(T::Directions[e][d], Dir(r.dirs[d]));
        for (unsigned k = 0; k < 4; k++)
        {
            EXPECT_EQ(T::CellOffset[e][k], r.cellOffset[k]);
            EXPECT_EQ(T::IncidentElementCoIndex[e][k], r.coIndex[k]);
        }
        EXPECT_EQ(T::IncidentCube[e], r.incidentCube);
        EXPECT_EQ(T::CellOffsetAntipodal[e], r.antipodal);
        for (unsigned k = 0; k < 2; k++)
        {
            // Compared position by position, so the order counts: edge 6 lists face 4 before face
            // 2.
            EXPECT_EQ((HyperCubeTables<3, 1, 0>::OverlapElements[e][k]), r.corners[k]);
            EXPECT_EQ((HyperCubeTables<3, 1, 2>::OverlapElements[e][k]), r.other[k]);
        }
        for (unsigned c = 0; c < 8; c++)
            EXPECT_EQ((HyperCubeTables<3, 1, 0>::Overlap[e][c]), c == r.corners[0] || c == r.corners[1]) << c;
    }
}

TEST_F(HyperCubeTablesTest, CornersFollowTheirBits)
{
    using T = HyperCubeTables<3, 0>;
    for (unsigned c = 0; c < 8; c++)
    {
        SCOPED_TRACE(c);
        for (int d = 0; d < 3; d++)
            EXPECT_EQ(T::Directions[c][d], ((c >> d) & 1) ? FRONT : BACK);
        // Corner 0 is the low end of the cell, which makes the cell the highest of the eight
        // around it, number 7; for corner 7 it is number 0.
        EXPECT_EQ(T::IncidentCube[c], 7 - c);
        unsigned antipodal = 0;
        for (int d = 0; d < 3; d++)
            antipodal = 3 * antipodal + (((c >> d) & 1) ? 2 : 0);
        EXPECT_EQ(T::CellOffsetAntipodal[c], antipodal);
        // The row depends on the incident cell k only, not on c: a cell on the low side in x and y
        // sees the corner as its own number 3, and the z bit makes no difference.
        const unsigned coIndex[8] = {3, 2, 1, 0, 3, 2, 1, 0};
        for (unsigned k = 0; k < 8; k++)
        {
            EXPECT_EQ(T::IncidentElementCoIndex[c][k], coIndex[k]);
            unsigned w = 0;
            for (int d = 0; d < 3; d++)
            {
                int bitC = (c >> d) & 1, bitK = (k >> d) & 1;
                // Around a low corner the cells are shifted by -1 or 0, around a high one by 0 or
                // 1. For c = 0 and k = 1 the shifts are (0, -1, -1), digits (1, 0, 0), so 9.
                int offset = bitC ? bitK : bitK - 1;
                w = 3 * w + unsigned(offset + 1);
            }
            EXPECT_EQ(T::CellOffset[c][k], w) << k;
        }
    }
    // Literal values for corner 0 check the derived formula above against a row written out by
    // hand.
    const unsigned corner0[8] = {0, 9, 3, 12, 1, 10, 4, 13};
    for (unsigned k = 0; k < 8; k++)
        EXPECT_EQ(T::CellOffset[0][k], corner0[k]);
    EXPECT_EQ(T::CellOffsetAntipodal[7], 26u);
}

TEST_F(HyperCubeTablesTest, SquaresAndTheWholeCube)
{
    const unsigned squareCorners[4][2] = {{0, 1}, {0, 2}, {1, 3}, {2, 3}};
    const char* squareDirs[4] = {"CB", "BC", "FC", "CF"};
    for (unsigned e = 0; e < 4; e++)
        for (int k = 0; k < 2; k++)
        {
            EXPECT_EQ((HyperCubeTables<2, 1, 0>::OverlapElements[e][k]), squareCorners[e][k]);
            EXPECT_EQ((HyperCubeTables<2, 1>::Directions[e][k]), Dir(squareDirs[e][k]));
        }
    for (unsigned c = 0; c < 4; c++)
        for (int k = 0; k < 2; k++)
            EXPECT_EQ((HyperCubeTables<2, 0>::Directions[c][k]), ((c >> k) & 1) ? FRONT : BACK);
    // The cube overlaps everything and lists every element in order.
    for (unsigned f = 0; f < 6; f++)
    {
        EXPECT_TRUE((HyperCubeTables<3, 3, 2>::Overlap[0][f]));
        EXPECT_EQ((HyperCubeTables<3, 3, 2>::OverlapElements[0][f]), f);
    }
    for (unsigned e = 0; e < 12; e++)
        EXPECT_EQ((HyperCubeTables<3, 3, 1>::OverlapElements[0][e]), e);
    for (unsigned c = 0; c < 8; c++)
        EXPECT_EQ((HyperCubeTables<3, 3, 0>::OverlapElements[0][c]), c);
    // Elements overlap themselves only, within one dimension.
    for (unsigned a = 0; a < 12; a++)
        for (unsigned b = 0; b < 12; b++)
            EXPECT_EQ((HyperCubeTables<3, 1, 1>::Overlap[a][b]), a == b);
    // 1-D: two corners, one edge.
    EXPECT_EQ((HyperCubeTables<1, 0>::IncidentElementCoIndex[0][0]), 0u);
    // In one dimension, the first cell at the low corner is the previous one (0) and the second
    // cell at the high corner is the next one (2).
    EXPECT_EQ((HyperCubeTables<1, 0>::CellOffset[0][0]), 0u);
    EXPECT_EQ((HyperCubeTables<1, 0>::CellOffset[1][1]), 2u);
}

TEST_F(HyperCubeTablesTest, ElementConstructionRejectsBadDirections)
{
    // Elements are numbered BACK first, then CROSS, then FRONT along z. Corner 3 on FRONT is 4 + 3
    // = 7, edge 2 on CROSS is 4 + 2 = 6, edge 1 on FRONT is 8 + 1 = 9, and face 3 on CROSS is 1 +
    // 3 = 4.
    EXPECT_EQ(HyperCube::CubeCorner(FRONT, 3), 7u);
    EXPECT_EQ(HyperCube::CubeEdge(CROSS, 2), 6u);
    EXPECT_EQ(HyperCube::CubeEdge(FRONT, 1), 9u);
    EXPECT_EQ(HyperCube::CubeFace(CROSS, 3), 4u);
    EXPECT_EQ(HyperCube::CubeFace(FRONT), 5u);
    // Capturing starts before the throwing calls because the error text goes to stderr as well as
    // raising the exception.
    testing::internal::CaptureStderr();
    // A corner has no extent, so CROSS is invalid for it; 3 in the next call is no direction at
    // all.
    EXPECT_THROW(HyperCube::CubeCorner(CROSS, 0), InternalError);
    EXPECT_THROW(HyperCube::CubeEdge(3, 0), InternalError);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[ERROR] Element::Element: bad direction: 1\n[ERROR] Element::Element: bad direction: 3\n");
}

TEST(MarchingSquares, ExportedTable)
{
    // Bit c of the row index marks corner c, and edge pairs form segments until -1. Rows 6 and 9
    // have two segments each: in row 6, 0-1 cuts off corner 0 and 3-2 cuts off corner 3, leaving
    // marked corners 1 and 2 connected. Row 9 likewise keeps 0 and 3 connected.
    const int expected[16][5] = {
        {-1, -1, -1, -1, -1}, {1, 0, -1, -1, -1}, {0, 2, -1, -1, -1}, {1, 2, -1, -1, -1},
        {3, 1, -1, -1, -1},   {3, 0, -1, -1, -1}, {0, 1, 3, 2, -1},   {3, 2, -1, -1, -1},
        {2, 3, -1, -1, -1},   {1, 3, 2, 0, -1},   {0, 3, -1, -1, -1}, {1, 3, -1, -1, -1},
        {2, 1, -1, -1, -1},   {2, 0, -1, -1, -1}, {0, 1, -1, -1, -1}, {-1, -1, -1, -1, -1},
    };
    for (int m = 0; m < 16; m++)
        for (int k = 0; k < 5; k++)
            EXPECT_EQ(HyperCube::MarchingSquares::edges[m][k], expected[m][k]) << m << " " << k;
    // Independent check: every segment joins two edges whose corners straddle the
    // iso-value, and each such edge is used exactly once.
    const int edgeCorners[4][2] = {{0, 1}, {0, 2}, {1, 3}, {2, 3}};
    for (int m = 0; m < 16; m++)
    {
        int used[4] = {0, 0, 0, 0};
        // The bound of 4 covers the rows with two segments; shorter rows stop at their first -1.
        for (int k = 0; k < 4 && HyperCube::MarchingSquares::edges[m][k] >= 0; k++)
            used[HyperCube::MarchingSquares::edges[m][k]]++;
        for (int e = 0; e < 4; e++)
        {
            // In row 6 all four edges join a marked and an unmarked corner, so each must be used
            // once; in rows 0 and 15 none do.
            bool crosses = ((m >> edgeCorners[e][0]) & 1) != ((m >> edgeCorners[e][1]) & 1);
            EXPECT_EQ(used[e], crosses ? 1 : 0) << m << " " << e;
        }
    }
}
