// Exact predicates in rational arithmetic (GMP), the tests' oracle for the
// triangulation's orientation and empty-circle properties.
#pragma once

#include <gmpxx.h>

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

} // namespace catest
