// Sweep-hull Delaunay triangulation of points in the plane.
//
// The constructor does all the work: a seed triangle with a small
// circumcircle, the other points inserted in order of their distance from its
// centre, the convex hull kept as a ring with an angular hash, and every new
// triangle made Delaunay by edge flips. The result is a half-edge structure:
// triangle t owns half-edges 3t, 3t+1, 3t+2; half-edge e runs from the point
// at position e to the point at the next position of its triangle. Triangles
// come out clockwise in a y-up frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace sweephull {

constexpr std::size_t INVALID_INDEX = std::numeric_limits<std::size_t>::max();

// Sort order of the insertion: by squared distance from (x, y), then by x, then by y.
struct compare {
    const std::vector<double>& coordinates;
    double x;
    double y;
    const double* distances = nullptr; // squared distances, when precomputed

    compare(const std::vector<double>& coords, double cx, double cy) : coordinates(coords), x(cx), y(cy) {}

    bool operator()(std::size_t i, std::size_t j) const;

    double distance(std::size_t i) const {
        const double dx = coordinates[2 * i] - x;
        const double dy = coordinates[2 * i + 1] - y;
        return dx * dx + dy * dy;
    }
};

class CSweepHull {
  public:
    // Triangulates the interleaved coordinates (x0, y0, x1, y1, ...). The vector
    // is referred to, not copied. Throws std::runtime_error("not triangulation")
    // when no triangle can be formed. Points with a non-finite coordinate, near
    // duplicates and points that see no hull edge belong to no triangle.
    explicit CSweepHull(const std::vector<double>& coordinates);

    const std::vector<double>& coordinates;
    std::vector<std::size_t> triangle_vertices;
    std::vector<std::size_t> opposite_edges;
    std::vector<std::size_t> hull_before;
    std::vector<std::size_t> hull_after;
    std::vector<std::size_t> hull_edge;
    std::size_t hull_first = 0;
    std::vector<std::size_t> angle_hash;
    double seed_center_x = 0.0;
    double seed_center_y = 0.0;
    std::size_t angle_hash_size = 0;
    std::vector<std::size_t> flip_stack;

    std::size_t add_triangle(std::size_t i0, std::size_t i1, std::size_t i2, std::size_t a, std::size_t b,
                             std::size_t c);
    void link(std::size_t a, std::size_t b);
    std::size_t legalize(std::size_t a);
    // Twice the signed area of the hull, by compensated summation.
    double get_hull_area() const;

  private:
    std::size_t hash_key(double x, double y) const;
    double px(std::size_t i) const { return xy[2 * i]; }
    double py(std::size_t i) const { return xy[2 * i + 1]; }

    // Coordinates the algorithm reads. While the constructor runs, points are
    // numbered in insertion order and read from a copy in that order, so that
    // consecutive insertions touch neighbouring memory; the results are then
    // renumbered to the caller's indices and this points at the caller's vector.
    const double* xy = nullptr;
};

} // namespace sweephull
