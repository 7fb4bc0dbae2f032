#pragma once

// Numbering of the elements (corners, edges, faces, ...) of a D-dimensional cube
// and the fixed relations between them that the slice extraction looks up.
//
// An element is a D-tuple of directions (BACK: lower end, CROSS: spanning the
// dimension, FRONT: upper end), x first. The K-elements of the D-cube are
// numbered recursively on the last dimension: the K-elements of the (D-1)-cube
// with BACK appended, then its (K-1)-elements with CROSS, then its K-elements
// with FRONT. In 3-D: corner x + 2y + 4z; edges 0..3 the z-low square's edges,
// 4..7 the z edges standing on square corners 0..3, 8..11 the z-high square's
// edges; faces 0 z-low, 1 y-low, 2 x-low, 3 x-high, 4 y-high, 5 z-high.
//
// Neighbour windows of same-size cubes are 3^D blocks indexed by the base-3
// number of the offsets + 1, x most significant (the cube itself is 13 in 3-D).

#include <surface_fit/surface_fit.h>

namespace surface_fit {
namespace HyperCube {

enum Direction : int
{
    BACK = 0,
    CROSS = 1,
    FRONT = 2
};

// Number of K-elements of the D-cube (0 for K < 0 or K > D).
constexpr unsigned ElementNum(int D, int K)
{
    return (K < 0 || K > D) ? 0u : D == 0 ? 1u : 2u * ElementNum(D - 1, K) + ElementNum(D - 1, K - 1);
}
constexpr unsigned Choose(unsigned n, unsigned k)
{
    return k > n ? 0u : k == 0 ? 1u : Choose(n - 1, k - 1) * n / k;
}
constexpr unsigned Power3(unsigned D) { return D == 0 ? 1u : 3u * Power3(D - 1); }

// Index of the element with the given D directions.
unsigned ElementIndex(int D, const Direction* directions);
// Directions of K-element `index` of the D-cube.
void ElementDirections(int D, int K, unsigned index, Direction* directions);
// The K-element of the D-cube made of the (D-1)-cube element `sub` (a K-element for
// BACK / FRONT, a (K-1)-element for CROSS) and `direction` in the last dimension.
// A direction that does not fit prints "[ERROR] Element::Element: bad direction: %d"
// and stops the operation.
unsigned ElementFromSub(int D, int K, int direction, unsigned sub);

template <unsigned D>
struct Cube
{
    template <unsigned K>
    struct Element
    {
        unsigned index = 0;
        Element() = default;
        explicit Element(unsigned i) : index(i) {}
        // The element made of a (D-1)-cube element and the direction in dimension D - 1.
        Element(int direction, unsigned subIndex) : index(ElementFromSub(D, K, direction, subIndex)) {}
        void directions(Direction dirs[D]) const { ElementDirections(D, K, index, dirs); }
    };
    template <unsigned K>
    static constexpr unsigned ElementNum() { return HyperCube::ElementNum(D, K); }
};

// Cube elements of the slices: the corner, edge or face of a cell's BACK / FRONT
// square (or, for edges and faces, the CROSS elements standing on it).
inline unsigned CubeCorner(int side, unsigned squareCorner) { return ElementFromSub(3, 0, side, squareCorner); }
// BACK / FRONT: square edge -> cube edge; CROSS: square corner -> z edge.
inline unsigned CubeEdge(int side, unsigned squareElement) { return ElementFromSub(3, 1, side, squareElement); }
// BACK / FRONT: the square itself; CROSS: square edge -> side face.
inline unsigned CubeFace(int side, unsigned squareElement = 0) { return ElementFromSub(3, 2, side, squareElement); }

} // namespace HyperCube

// The relation tables (process-wide, filled once, read-only afterwards).
namespace SliceData {

constexpr unsigned NoK = ~0u;

template <unsigned D, unsigned K1, unsigned K2 = NoK>
struct HyperCubeTables;

// Overlaps between K1-elements E and K2-elements F of the D-cube.
template <unsigned D, unsigned K1, unsigned K2>
struct HyperCubeTables
{
    static constexpr unsigned Count1 = HyperCube::ElementNum(D, K1);
    static constexpr unsigned Count2 = HyperCube::ElementNum(D, K2);
    static constexpr unsigned OverlapCount = K1 >= K2 ? HyperCube::ElementNum(K1, K2) : HyperCube::Choose(D - K1, K2 - K1);

    // True when the lower-dimensional of E and F lies in the closure of the other.
    inline static bool Overlap[Count1][Count2] = {};
    // The F overlapping E: sub-elements in increasing index (K1 >= K2), or the
    // containing elements in recursive order (K1 < K2; e.g. edge 8 lies in faces 5, 1).
    inline static unsigned OverlapElements[Count1][OverlapCount] = {};

    static void SetTables();
};

// Incident cubes of the K-elements of the D-cube.
template <unsigned D, unsigned K>
struct HyperCubeTables<D, K, NoK>
{
    static constexpr unsigned ElementCount = HyperCube::ElementNum(D, K);
    static constexpr unsigned IncidentCubeCount = 1u << (D - K);

    // Window index of each incident cube, seen from a cube having E as its element.
    inline static unsigned CellOffset[ElementCount][IncidentCubeCount] = {};
    // E as seen from each incident cube, projected on the first D - 1 dimensions.
    inline static unsigned IncidentElementCoIndex[ElementCount][IncidentCubeCount] = {};
    // Window index of the incident cube opposite the cube itself.
    inline static unsigned CellOffsetAntipodal[ElementCount] = {};
    // Number of the cube itself among E's incident cubes.
    inline static unsigned IncidentCube[ElementCount] = {};
    inline static HyperCube::Direction Directions[ElementCount][D] = {};

    static void SetTables();
};

// Fills every table (D = 3, 2, 1, all K); later calls do nothing. Safe from any thread.
void SetHyperCubeTables();

} // namespace SliceData
} // namespace surface_fit
