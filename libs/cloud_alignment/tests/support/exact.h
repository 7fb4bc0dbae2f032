// Exact predicates in rational arithmetic (GMP), the tests' oracle for the
// triangulation's orientation and empty-circle properties.
#pragma once

#include <gmpxx.h>

#include <cmath>

namespace catest {

inline int sign_of(const mpq_class& v) { return sgn(v); }

// Sign of (q.y - p.y)(r.x - q.x) - (q.x - p.x)(r.y - q.y): negative when p, q, r
// turn counter-clockwise (y up).
inline int exact_orient(double px, double py, double qx, double qy, double rx, double ry) {
    const mpq_class Px(px), Py(py), Qx(qx), Qy(qy), Rx(rx), Ry(ry);
    return sign_of((Qy - Py) * (Rx - Qx) - (Qx - Px) * (Ry - Qy));
}

// Standard counter-clockwise orientation: positive when a, b, c turn counter-clockwise.
inline int exact_ccw(double ax, double ay, double bx, double by, double cx, double cy) {
    return -exact_orient(ax, ay, bx, by, cx, cy);
}

// Sign of the in-circle determinant of a, b, c against p: for a
// counter-clockwise triangle positive means p strictly inside.
inline int exact_incircle(double ax, double ay, double bx, double by, double cx, double cy, double px,
                          double py) {
    const mpq_class Px(px), Py(py);
    const mpq_class dx = mpq_class(ax) - Px, dy = mpq_class(ay) - Py;
    const mpq_class ex = mpq_class(bx) - Px, ey = mpq_class(by) - Py;
    const mpq_class fx = mpq_class(cx) - Px, fy = mpq_class(cy) - Py;
    const mpq_class ap = dx * dx + dy * dy, bp = ex * ex + ey * ey, cp = fx * fx + fy * fy;
    return sign_of(dx * (ey * cp - bp * fy) - dy * (ex * cp - bp * fx) + ap * (ex * fy - ey * fx));
}

// exact_incircle behind a deliberately loose floating-point filter: the
// rational evaluation runs only when the rounded determinant is within a
// thousand times its worst-case rounding error of zero.
inline int filtered_incircle(double ax, double ay, double bx, double by, double cx, double cy, double px,
                             double py) {
    const double dx = ax - px, dy = ay - py, ex = bx - px, ey = by - py, fx = cx - px, fy = cy - py;
    const double ap = dx * dx + dy * dy, bp = ex * ex + ey * ey, cp = fx * fx + fy * fy;
    const double det = dx * (ey * cp - bp * fy) - dy * (ex * cp - bp * fx) + ap * (ex * fy - ey * fx);
    const double permanent = std::fabs(dx) * (std::fabs(ey * cp) + std::fabs(bp * fy)) +
                             std::fabs(dy) * (std::fabs(ex * cp) + std::fabs(bp * fx)) +
                             ap * (std::fabs(ex * fy) + std::fabs(ey * fx));
    // Differences of doubles are not exact in general; their error enters
    // the bound through the same permanent.
    const double bound = 1e3 * 2.3e-15 * permanent;
    if (std::isfinite(det) && std::isfinite(permanent) && permanent > 1e-280 && std::fabs(det) > bound)
        return det > 0 ? 1 : -1;
    return exact_incircle(ax, ay, bx, by, cx, cy, px, py);
}

} // namespace catest
