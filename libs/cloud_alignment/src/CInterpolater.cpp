/*
 * Turns scattered 3D points into a depth surface over the image plane and answers depth queries on
 * it by natural neighbour interpolation. Points are projected and filtered, kept in _input_points,
 * then triangulated, and a query afterwards replaces the z of the point it is given. The
 * triangulation refers to the stored vector, so the points and both library handles are replaced
 * or moved together. Before a build, or after one with no points, a query gives NaN.
 */
#include "cloud_alignment/CInterpolater.h"

#include "cloud_alignment/math.h"

#include <climits>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <utility>

namespace cloud_alignment {
namespace interpolation {

CInterpolater::CInterpolater() : _delaunay(nullptr), _nnpi(nullptr) {}

// A copy starts empty rather than sharing the handles, which two destructors would otherwise both
// destroy. It needs its own init before it can answer queries.
CInterpolater::CInterpolater(const CInterpolater&) : _delaunay(nullptr), _nnpi(nullptr) {}

CInterpolater::CInterpolater(CInterpolater&& other) noexcept
    : _input_points(std::move(other._input_points)), _delaunay(other._delaunay), _nnpi(other._nnpi) {
    // A moved vector keeps its storage, which the triangulation refers to.
    other._input_points.clear();
    other._delaunay = nullptr;
    other._nnpi = nullptr;
}

CInterpolater::CInterpolater(const std::vector<nn::point>& points) : _delaunay(nullptr), _nnpi(nullptr) {
    init(points);
}

CInterpolater::~CInterpolater() { release(); }

CInterpolater& CInterpolater::operator=(const CInterpolater& source) {
    // Assigning a copy, which holds nothing.
    (void)source;
    release();
    _input_points.clear();
    return *this;
}

CInterpolater& CInterpolater::operator=(CInterpolater&& source) noexcept {
    // Without this test a self-move would destroy the handles it is about to keep.
    if (this == &source)
        return *this;
    release();
    _input_points = std::move(source._input_points);
    _delaunay = source._delaunay;
    _nnpi = source._nnpi;
    source._input_points.clear();
    source._delaunay = nullptr;
    source._nnpi = nullptr;
    return *this;
}

void CInterpolater::release() {
    // The interpolator goes first because it was created from the triangulation. Nulling both
    // handles makes a repeated call harmless.
    if (_nnpi != nullptr) {
        nnpi_destroy(_nnpi);
        _nnpi = nullptr;
    }
    if (_delaunay != nullptr) {
        delaunay_destroy(_delaunay);
        _delaunay = nullptr;
    }
}

void CInterpolater::init(const std::vector<nn::point>& points) { init(points, cv::Mat::eye(3, 3, CV_64FC1)); }

void CInterpolater::init(const CSimplePointCloud& cloud) { init(cloud.points); }

void CInterpolater::init(const std::vector<nn::point>& points, cv::Mat K) {
    release();
    std::vector<nn::point> projected = math::points_to_pixels(points, K);
    // A point at depth 0 has no image position, and a non-finite one none
    // that the triangulation can order: both are left out. Points behind the
    // camera (z < 0) stay, stored as (x/z, y/z, z) like the others.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const nn::point& p = points[i];
        const nn::point& u = projected[i];
        if (p.z == 0.0 || !std::isfinite(p.z) || !std::isfinite(u.x) || !std::isfinite(u.y))
            continue;
        // Compacts in place: kept never exceeds i, so no unread entry is overwritten. If point 1
        // of 0, 1, 2 has depth 0, point 2 lands in slot 1.
        projected[kept++] = {u.x, u.y, p.z};
    }
    projected.resize(kept);
    _input_points.swap(projected);
    init();
}

void CInterpolater::init() {
    release();
    if (_input_points.empty()) {
        std::cout << "CInterpolater::init() - warning: _input_points.size() == 0" << std::endl;
        return;
    }
    build();
}

void CInterpolater::build() {
    // The library takes the count as an int, so a larger size would not survive the cast below.
    if (_input_points.size() > static_cast<std::size_t>(INT_MAX))
        throw std::length_error("CInterpolater: more than 2147483647 points");
    _delaunay = delaunay_build_with_sweephull(static_cast<int>(_input_points.size()), _input_points.data());
    try {
        _nnpi = nnpi_create(_delaunay);
    } catch (...) {
        // _nnpi is still null here, so this frees just the triangulation.
        release();
        throw;
    }
    // A minimum weight of 0 rules out the negative weights that extrapolation beyond the convex
    // hull would use.
    nnpi_setwmin(_nnpi, 0.0);
}

void CInterpolater::interpolate_point(nn::point& p) {
    if (_nnpi == nullptr) {
        p.z = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    nnpi_interpolate_point(_nnpi, &p);
}

void CInterpolater::interpolate_points(std::vector<nn::point>& ps) {
    for (nn::point& p : ps)
        interpolate_point(p);
}

} // namespace interpolation
} // namespace cloud_alignment
