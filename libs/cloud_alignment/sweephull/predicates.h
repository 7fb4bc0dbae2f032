// Orientation and in-circle predicates of the sweep-hull triangulator.
//
// Both evaluate their determinant with a floating-point filter and fall back
// to exact expansion arithmetic when the rounded value cannot decide the sign,
// so the answers are those of the exact determinant of the input doubles, as
// long as no partial product underflows (inputs of subnormal magnitude next to
// ordinary ones); there the answer may be that of a slightly rounded input.
#pragma once

#include <cmath>

namespace sweephull {
namespace predicates {

// Exact evaluation, used when the filter below cannot decide.
int orient_exact_sign(double px, double py, double qx, double qy, double rx, double ry);
int incircle_exact_sign(double ax, double ay, double bx, double by, double cx, double cy, double px, double py);

// Offset (ox, oy) of the circumcentre of a, b, c from a, from the exact
// determinants rounded to doubles (a few units in the last place), also for
// triangles so thin that the plain formula divides by a rounded zero.
// False when the points are exactly collinear or the offset is not finite.
bool circumcentre_offset(double ax, double ay, double bx, double by, double cx, double cy, double& ox,
                         double& oy);

namespace detail {
constexpr double kEpsilon = 1.1102230246251565e-16; // 2^-53
constexpr double kOrientBound = (3.0 + 16.0 * kEpsilon) * kEpsilon;
constexpr double kInCircleBound = (16.0 + 256.0 * kEpsilon) * kEpsilon;
inline int sign_of(double v) { return v > 0.0 ? 1 : (v < 0.0 ? -1 : 0); }
} // namespace detail

// Sign (-1, 0, 1) of (q.y - p.y)(r.x - q.x) - (q.x - p.x)(r.y - q.y), exactly.
inline int orient_sign(double px, double py, double qx, double qy, double rx, double ry) {
    const double left = (qy - py) * (rx - qx);
    const double right = (qx - px) * (ry - qy);
    const double det = left - right;
    const double bound = detail::kOrientBound * (std::fabs(left) + std::fabs(right));
    if (det > bound || -det > bound || !std::isfinite(det))
        return detail::sign_of(det);
    return orient_exact_sign(px, py, qx, qy, rx, ry);
}

// Sign of dx(ey cp - bp fy) - dy(ex cp - bp fx) + ap(ex fy - ey fx) with
// (dx, dy) = a - p, (ex, ey) = b - p, (fx, fy) = c - p, ap = dx^2 + dy^2,
// bp = ex^2 + ey^2, cp = fx^2 + fy^2, exactly.
inline int incircle_sign(double ax, double ay, double bx, double by, double cx, double cy, double px, double py) {
    const double dx = ax - px, dy = ay - py;
    const double ex = bx - px, ey = by - py;
    const double fx = cx - px, fy = cy - py;
    const double ap = dx * dx + dy * dy;
    const double bp = ex * ex + ey * ey;
    const double cp = fx * fx + fy * fy;
    const double eycp = ey * cp, bpfy = bp * fy;
    const double excp = ex * cp, bpfx = bp * fx;
    const double exfy = ex * fy, eyfx = ey * fx;
    const double det = dx * (eycp - bpfy) - dy * (excp - bpfx) + ap * (exfy - eyfx);
    const double permanent = std::fabs(dx) * (std::fabs(eycp) + std::fabs(bpfy)) +
                             std::fabs(dy) * (std::fabs(excp) + std::fabs(bpfx)) +
                             ap * (std::fabs(exfy) + std::fabs(eyfx));
    const double bound = detail::kInCircleBound * permanent;
    if (det > bound || -det > bound || !std::isfinite(det))
        return detail::sign_of(det);
    return incircle_exact_sign(ax, ay, bx, by, cx, cy, px, py);
}

// p, q, r turn counter-clockwise in a y-up frame.
inline bool orient(double px, double py, double qx, double qy, double rx, double ry) {
    return orient_sign(px, py, qx, qy, rx, ry) < 0;
}

// p lies strictly inside the circle through a, b, c when they run clockwise.
inline bool incircle(double ax, double ay, double bx, double by, double cx, double cy, double px, double py) {
    return incircle_sign(ax, ay, bx, by, cx, cy, px, py) < 0;
}

} // namespace predicates
} // namespace sweephull
