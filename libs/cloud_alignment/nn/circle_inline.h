// Circle construction and containment, inline for the hot loops of the circle
// search and the Sibson weights. Every file that includes this is compiled
// without floating-point contraction: the near-collinear cases depend on each
// operation rounding exactly as written, the same in every caller.
#pragma once

#include "cloud_alignment/nn.h"

#include <cmath>

namespace nn_internal {

inline int build_circle(circle* c, const nn::point* p1, const nn::point* p2, const nn::point* p3, bool guard_far) {
    const double x2 = p2->x - p1->x;
    const double y2 = p2->y - p1->y;
    const double x3 = p3->x - p1->x;
    const double y3 = p3->y - p1->y;
    const double denom = x2 * y3 - y2 * x3;

    if (denom == 0.0) {
        c->x = NAN;
        c->y = NAN;
        c->r = NAN;
        return 0;
    }

    const double frac = (x2 * (x2 - x3) + y2 * (y2 - y3)) / denom;
    const double cx = (x3 + frac * y3) / 2.0;
    const double cy = (y3 - frac * x3) / 2.0;

    // sqrt of the sum of squares where it cannot overflow or underflow (the
    // same radius within one rounding), hypot elsewhere. The larger magnitude
    // as fmax takes it (a NaN loses), without the library call.
    const double ax = std::fabs(cx), ay = std::fabs(cy);
    const double m = (ax > ay || ay != ay) ? ax : ay;
    c->r = (m > 1e-150 && m < 1e150) ? std::sqrt(cx * cx + cy * cy) : std::hypot(cx, cy);
    if (guard_far && c->r > (std::fabs(x2) + std::fabs(x3) + std::fabs(y2) + std::fabs(y3)) * 1.0e7) {
        // So close to one line that the centre carries no information.
        c->x = NAN;
        c->y = NAN;
    } else {
        c->x = p1->x + cx;
        c->y = p1->y + cy;
    }
    return 1;
}

inline bool contains(const circle* c, const nn::point* p) {
    // hypot is slow; squared distances decide all but the points within a few
    // rounding errors of the circle, which take the hypot comparison.
    const double dx = c->x - p->x, dy = c->y - p->y;
    const double d2 = dx * dx + dy * dy, r2 = c->r * c->r;
    constexpr double kMargin = 8.0 * 2.220446049250313e-16;
    if (d2 < r2 * (1.0 - kMargin) && r2 < 1e300 && d2 > 1e-300)
        return true;
    if (d2 > r2 * (1.0 + kMargin) && d2 < 1e300 && r2 > 1e-300)
        return false;
    return std::hypot(dx, dy) <= c->r;
}

} // namespace nn_internal
