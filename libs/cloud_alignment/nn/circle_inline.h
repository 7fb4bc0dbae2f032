// Circle construction and containment, inline for the hot loops of the circle
// search and the Sibson weights. Every file that includes this is compiled
// without floating-point contraction: the near-collinear cases depend on each
// operation rounding exactly as written, the same in every caller.
#pragma once

#include "cloud_alignment/nn.h"
#include "sweephull/predicates.h"

#include <cmath>
#include <initializer_list>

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

constexpr double kEps = 2.220446049250313e-16;

// The circumcircle of a triangle that the exact orientation test accepts
// (p1, p2, p3 counter-clockwise), and a bound on its rounding error in
// *slack. Well-shaped triangles take the plain formula of build_circle; thin
// ones, whose rounded determinant carries few or no correct digits, take the
// centre from the exact determinants. A circle too large for doubles gets a
// NaN centre, an infinite radius and an infinite slack: containment in it is
// then decided by the exact test alone.
inline void build_triangle_circle(circle* c, double* slack, const nn::point* p1, const nn::point* p2,
                                  const nn::point* p3) {
    const double x2 = p2->x - p1->x, y2 = p2->y - p1->y;
    const double x3 = p3->x - p1->x, y3 = p3->y - p1->y;
    const double magnitude = std::fabs(x2 * y3) + std::fabs(y2 * x3);
    const double denom = x2 * y3 - y2 * x3;
    // Relative error of the plain centre: that of its denominator, plus a
    // few roundings.
    const double relative = 4.0 * kEps * magnitude / std::fabs(denom);
    double ox, oy, rel;
    if (denom != 0.0 && relative < 1e-9 && std::isfinite(magnitude)) {
        build_circle(c, p1, p2, p3, false);
        ox = c->x - p1->x;
        oy = c->y - p1->y;
        rel = relative + 16.0 * kEps;
    } else if (sweephull::predicates::circumcentre_offset(p1->x, p1->y, p2->x, p2->y, p3->x, p3->y, ox, oy)) {
        c->x = p1->x + ox;
        c->y = p1->y + oy;
        c->r = std::hypot(ox, oy);
        rel = 16.0 * kEps;
    } else {
        c->x = NAN;
        c->y = NAN;
        c->r = INFINITY;
        *slack = INFINITY;
        return;
    }
    if (!std::isfinite(c->x) || !std::isfinite(c->y) || !std::isfinite(c->r)) {
        c->x = NAN;
        c->y = NAN;
        c->r = INFINITY;
        *slack = INFINITY;
        return;
    }
    // Error of the offset and radius, and of adding p1 back.
    *slack = rel * (std::fabs(ox) + std::fabs(oy) + c->r) + 4.0 * kEps * (std::fabs(c->x) + std::fabs(c->y));
}

// Whether p lies inside or on the circumcircle of triangle t. The rounded
// circle decides where p is clearly in or out; near the circle, and for
// circles whose rounded form is meaningless (slivers along nearly straight
// rows of points, whose centres lie far away), the exact in-circle test of
// the triangle's points decides.
inline bool triangle_circle_contains(const delaunay* d, int t, const nn::point* p) {
    const circle* c = &d->circles[t];
    if (!std::isfinite(p->x) || !std::isfinite(p->y))
        return contains(c, p);
    const double s = (d->circle_slack_ratio + 4.0 * kEps) * c->r + 4.0 * kEps * (std::fabs(p->x) + std::fabs(p->y));
    const double dx = c->x - p->x, dy = c->y - p->y;
    if (s < 0.5 * c->r) {
        const double lo = c->r - s, hi = c->r + s;
        const double d2 = dx * dx + dy * dy;
        if (std::isfinite(d2) && d2 > 1e-290 && std::isfinite(hi * hi)) {
            if (d2 < lo * lo * (1.0 - 4.0 * kEps))
                return true;
            if (d2 > hi * hi * (1.0 + 4.0 * kEps))
                return false;
        } else {
            const double dist = std::hypot(dx, dy);
            if (dist < lo * (1.0 - 4.0 * kEps))
                return true;
            if (dist > hi * (1.0 + 4.0 * kEps))
                return false;
        }
    }
    const int* v = &d->triangles[3 * t];
    const nn::point* a = &d->points[v[0]];
    const nn::point* b = &d->points[v[1]];
    const nn::point* e = &d->points[v[2]];
    // The exact test squares the differences twice: beyond about 1e75 they
    // overflow and the rounded circle has the last word.
    double spread = 0.0;
    for (const nn::point* q : {a, b, e})
        spread = std::fmax(spread, std::fmax(std::fabs(q->x - p->x), std::fabs(q->y - p->y)));
    if (!(spread < 1e75))
        return contains(c, p);
    // Clockwise order: negative inside, zero on the circle.
    return sweephull::predicates::incircle_sign(e->x, e->y, b->x, b->y, a->x, a->y, p->x, p->y) <= 0;
}

} // namespace nn_internal
