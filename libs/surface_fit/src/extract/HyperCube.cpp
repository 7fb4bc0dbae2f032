/*
 * Numbers the corners, edges, faces and interior of a cube and fills lookup tables about how they
 * touch each other and the neighbouring cells. An element is described by one direction per axis,
 * BACK, CROSS or FRONT, and its dimension is the number of CROSS entries. ElementIndex and
 * ElementDirections convert between that form and a running index, and the table code relies on
 * them being exact inverses. SetHyperCubeTables drives the filling through recursive templates and
 * has to run before the tables are read.
 */
#include "extract/HyperCube.h"

#include <mutex>
#include <vector>

#include "core/Error.h"

namespace surface_fit {

// A row lists pairs of square edges to join and ends at the first -1; the fifth column guarantees
// that end for rows 6 and 9, which hold two pairs. Single-pair rows i and 15 - i hold the same
// pair reversed, so an edit must keep both in step.
const int HyperCube::MarchingSquares::edges[16][5] = {
    {-1, -1, -1, -1, -1}, {1, 0, -1, -1, -1}, {0, 2, -1, -1, -1}, {1, 2, -1, -1, -1},
    {3, 1, -1, -1, -1},   {3, 0, -1, -1, -1}, {0, 1, 3, 2, -1},   {3, 2, -1, -1, -1},
    {2, 3, -1, -1, -1},   {1, 3, 2, 0, -1},   {0, 3, -1, -1, -1}, {1, 3, -1, -1, -1},
    {2, 1, -1, -1, -1},   {2, 0, -1, -1, -1}, {0, 1, -1, -1, -1}, {-1, -1, -1, -1, -1},
};

namespace HyperCube {

// Orders elements by the last axis, BACK before CROSS before FRONT, and recursively within each
// group. For the edges of a square, {BACK, CROSS} gets 1 + 0 = 1 and {CROSS, FRONT} gets 1 + 2 + 0
// = 3.
unsigned ElementIndex(int D, const Direction* dirs)
{
    if (D <= 0)
        return 0;
    int K = 0;
    for (int i = 0; i < D; i++)
        if (dirs[i] == CROSS)
            K++;
    unsigned sub = ElementIndex(D - 1, dirs);
    switch (dirs[D - 1])
    {
    case BACK:
        return sub;
    case CROSS:
        return ElementNum(D - 1, K) + sub;
    default:
        return ElementNum(D - 1, K) + ElementNum(D - 1, K - 1) + sub;
    }
}

// Undoes ElementIndex by finding the group the index falls into and removing the groups before it.
// For D = 2, K = 1, index 2 lies in the CROSS group and leaves 1, which gives {FRONT, CROSS}.
void ElementDirections(int D, int K, unsigned index, Direction* dirs)
{
    if (D <= 0)
        return;
    unsigned n0 = ElementNum(D - 1, K), n1 = ElementNum(D - 1, K - 1);
    if (index < n0)
    {
        dirs[D - 1] = BACK;
        ElementDirections(D - 1, K, index, dirs);
    }
    else if (index < n0 + n1)
    {
        dirs[D - 1] = CROSS;
        ElementDirections(D - 1, K - 1, index - n0, dirs);
    }
    else
    {
        dirs[D - 1] = FRONT;
        ElementDirections(D - 1, K, index - n0 - n1, dirs);
    }
}

// Extends an element of the (D - 1)-cube by a direction on the last axis; K is the dimension of
// the result, so for CROSS, sub counts (K - 1)-elements. Edges of a cube on the FRONT side start
// at 4 + 4 = 8.
unsigned ElementFromSub(int D, int K, int direction, unsigned sub)
{
    // Element counts N(d, k) of the cubes up to 3-D (k = -1 .. 3).
    static constexpr unsigned kCount[4][5] = {
        {0, 1, 0, 0, 0}, {0, 2, 1, 0, 0}, {0, 4, 4, 1, 0}, {0, 8, 12, 6, 1}};
    auto count = [&](int d, int k) {
        return (d >= 0 && d <= 3 && k >= -1 && k <= 3) ? kCount[d][k + 1] : ElementNum(d, k);
    };
    switch (direction)
    {
    case BACK:
        return sub;
    case CROSS:
        if (K > 0)
            return count(D - 1, K) + sub;
        break;
    case FRONT:
        return count(D - 1, K) + count(D - 1, K - 1) + sub;
    default:
        break;
    }
    FatalError("Element::Element: bad direction: %d\n", direction);
}

} // namespace HyperCube

namespace SliceData {

using HyperCube::Direction;

namespace {

int CrossCount(int D, const Direction* d)
{
    int k = 0;
    for (int i = 0; i < D; i++)
        k += d[i] == HyperCube::CROSS;
    return k;
}

// The lower-dimensional element lies in the closure of the higher-dimensional one.
bool Overlaps(int D, const Direction* e, int ke, const Direction* f, int kf)
{
    // CROSS in the larger element spans the whole axis and accepts anything; on other axes both
    // must agree. Equal dimensions therefore overlap only when identical.
    const Direction* hi = ke >= kf ? e : f;
    const Direction* lo = ke >= kf ? f : e;
    for (int i = 0; i < D; i++)
        if (hi[i] != HyperCube::CROSS && hi[i] != lo[i])
            return false;
    return true;
}

// The K2-elements containing the element e (K1 < K2), in recursive order on the
// last dimension: those keeping e's direction there first, then those crossing it.
std::vector<std::vector<Direction>> Containing(int D, const Direction* e, int K2)
{
    int K1 = CrossCount(D, e);
    if (K2 < K1 || K2 > D)
        return {};
    // One empty list, not none, so that the callers have something to append to.
    if (D == 0)
        return {std::vector<Direction>()};
    std::vector<std::vector<Direction>> out;
    Direction last = e[D - 1];
    // Whatever contains the element must cross this axis too, so there is only one branch.
    if (last == HyperCube::CROSS)
    {
        for (auto& s : Containing(D - 1, e, K2 - 1))
        {
            s.push_back(HyperCube::CROSS);
            out.push_back(s);
        }
        return out;
    }
    for (auto& s : Containing(D - 1, e, K2))
    {
        s.push_back(last);
        out.push_back(s);
    }
    for (auto& s : Containing(D - 1, e, K2 - 1))
    {
        s.push_back(HyperCube::CROSS);
        out.push_back(s);
    }
    return out;
}

} // namespace

template <unsigned D, unsigned K1, unsigned K2>
void HyperCubeTables<D, K1, K2>::SetTables()
{
    Direction e[D], f[D];
    for (unsigned i = 0; i < Count1; i++)
    {
        HyperCube::ElementDirections(D, K1, i, e);
        unsigned n = 0;
        for (unsigned j = 0; j < Count2; j++)
        {
            HyperCube::ElementDirections(D, K2, j, f);
            Overlap[i][j] = Overlaps(D, e, K1, f, K2);
            // Elements of equal or lower dimension are stored by ascending index; higher ones take
            // the order of Containing instead, below.
            if (K1 >= K2 && Overlap[i][j] && n < OverlapCount)
                OverlapElements[i][n++] = j;
        }
        if (K1 < K2)
        {
            std::vector<std::vector<Direction>> c = Containing(D, e, K2);
            for (unsigned k = 0; k < c.size() && k < OverlapCount; k++)
                OverlapElements[i][k] = HyperCube::ElementIndex(D, c[k].data());
        }
    }
}

template <unsigned D, unsigned K>
void HyperCubeTables<D, K, NoK>::SetTables()
{
    for (unsigned e = 0; e < ElementCount; e++)
    {
        Direction dirs[D];
        HyperCube::ElementDirections(D, K, e, dirs);
        for (unsigned d = 0; d < D; d++)
            Directions[e][d] = dirs[d];
        unsigned self = 0;
        for (unsigned k = 0; k < IncidentCubeCount; k++)
        {
            // window is a base-3 number over the neighbour offsets -1 .. 1, first axis most
            // significant: a square's corner {BACK, FRONT} with k = 0 has offsets -1 and 0, giving
            // 3 * 0 + 1 = 1.
            unsigned window = 0, bit = 0, cube = 0;
            Direction seen[D];
            for (unsigned d = 0; d < D; d++)
            {
                int offset = 0;
                seen[d] = dirs[d];
                if (dirs[d] != HyperCube::CROSS)
                {
                    unsigned b = (k >> bit) & 1;
                    offset = dirs[d] == HyperCube::BACK ? int(b) - 1 : int(b);
                    // The cube on the lower side sees E at its upper end, and vice versa.
                    seen[d] = b ? HyperCube::BACK : HyperCube::FRONT;
                    // The cube itself: offset 0.
                    if (offset == 0)
                        cube |= 1u << bit;
                    bit++;
                }
                window = 3 * window + unsigned(offset + 1);
            }
            CellOffset[e][k] = window;
            IncidentElementCoIndex[e][k] = D == 1 ? 0 : HyperCube::ElementIndex(int(D) - 1, seen);
            if (cube == (1u << bit) - 1)
                self = k;
        }
        IncidentCube[e] = self;
        // Flipping every bit of self moves to the opposite side on each axis not crossed. For
        // {BACK, BACK} self is 3, so k = 0 gives the cell at offsets (-1, -1).
        CellOffsetAntipodal[e] = CellOffset[e][self ^ (IncidentCubeCount - 1)];
    }
}

namespace {

// K1 and K2 are signed here so that the recursion can end at -1; the tables take them as unsigned.
template <unsigned D, int K1, int K2>
struct SetOverlaps
{
    static void Run()
    {
        HyperCubeTables<D, unsigned(K1), unsigned(K2)>::SetTables();
        SetOverlaps<D, K1, K2 - 1>::Run();
    }
};
template <unsigned D, int K1>
struct SetOverlaps<D, K1, -1>
{
    static void Run() {}
};

template <unsigned D, int K1>
struct SetDimension
{
    static void Run()
    {
        SetOverlaps<D, K1, int(D)>::Run();
        HyperCubeTables<D, unsigned(K1)>::SetTables();
        SetDimension<D, K1 - 1>::Run();
    }
};
template <unsigned D>
struct SetDimension<D, -1>
{
    static void Run() {}
};

} // namespace

void SetHyperCubeTables()
{
    // Concurrent first callers wait until the tables are complete, and later calls do nothing.
    static std::once_flag once;
    std::call_once(once, [] {
        SetDimension<3, 3>::Run();
        SetDimension<2, 2>::Run();
        SetDimension<1, 1>::Run();
    });
}

} // namespace SliceData
} // namespace surface_fit
