// Filtered exact predicates. The exact stage represents every intermediate
// value as a floating-point expansion: a sum of non-overlapping doubles
// ordered by increasing magnitude, whose sign is that of its largest
// component. Built without floating-point contraction (see CMakeLists.txt):
// the error-free transformations below rely on each operation rounding once.
#include "predicates.h"

#include <cmath>

namespace sweephull {
namespace predicates {
namespace {

constexpr double kSplitter = 134217729.0;            // 2^27 + 1

inline void two_sum(double a, double b, double& x, double& y) {
    x = a + b;
    const double bv = x - a;
    const double av = x - bv;
    y = (a - av) + (b - bv);
}

inline void two_diff(double a, double b, double& x, double& y) {
    x = a - b;
    const double bv = a - x;
    const double av = x + bv;
    y = (a - av) + (bv - b);
}

inline void split(double a, double& hi, double& lo) {
    const double c = kSplitter * a;
    const double abig = c - a;
    hi = c - abig;
    lo = a - hi;
}

inline void two_product(double a, double b, double& x, double& y) {
    x = a * b;
    double ahi, alo, bhi, blo;
    split(a, ahi, alo);
    split(b, bhi, blo);
    const double err1 = x - ahi * bhi;
    const double err2 = err1 - alo * bhi;
    const double err3 = err2 - ahi * blo;
    y = alo * blo - err3;
}

// h = e + b. h needs room for elen + 1 components.
int grow(int elen, const double* e, double b, double* h) {
    int hn = 0;
    double q = b;
    for (int i = 0; i < elen; ++i) {
        double qn, hh;
        two_sum(q, e[i], qn, hh);
        q = qn;
        if (hh != 0.0)
            h[hn++] = hh;
    }
    if (q != 0.0 || hn == 0)
        h[hn++] = q;
    return hn;
}

// h = e + f by repeated growth; tmp is scratch of the same size as h.
// h and tmp need room for elen + flen components.
int sum(int elen, const double* e, int flen, const double* f, double* h, double* tmp) {
    int n = elen;
    for (int i = 0; i < elen; ++i)
        h[i] = e[i];
    for (int k = 0; k < flen; ++k) {
        n = grow(n, h, f[k], tmp);
        for (int i = 0; i < n; ++i)
            h[i] = tmp[i];
    }
    return n;
}

// h = e * b. h needs room for 2 * elen components.
int scale(int elen, const double* e, double b, double* h) {
    int hn = 0;
    double q, hh;
    two_product(e[0], b, q, hh);
    if (hh != 0.0)
        h[hn++] = hh;
    for (int i = 1; i < elen; ++i) {
        double p1, p0, s;
        two_product(e[i], b, p1, p0);
        two_sum(q, p0, s, hh);
        if (hh != 0.0)
            h[hn++] = hh;
        const double qn = p1 + s; // fast two-sum: |p1| >= |s|
        hh = s - (qn - p1);
        q = qn;
        if (hh != 0.0)
            h[hn++] = hh;
    }
    if (q != 0.0 || hn == 0)
        h[hn++] = q;
    return hn;
}

// Scratch large enough for every product formed below.
constexpr int kMax = 2048;

struct Scratch {
    double a[kMax];
    double b[kMax];
    double c[kMax];
};

// h = e * f. h needs room for 2 * elen * flen components.
int product(int elen, const double* e, int flen, const double* f, double* h, Scratch& s) {
    int hn = scale(elen, e, f[0], h);
    for (int k = 1; k < flen; ++k) {
        const int tn = scale(elen, e, f[k], s.a);
        hn = sum(hn, h, tn, s.a, s.b, s.c);
        for (int i = 0; i < hn; ++i)
            h[i] = s.b[i];
    }
    return hn;
}

inline void negate(int n, double* e) {
    for (int i = 0; i < n; ++i)
        e[i] = -e[i];
}

inline int sign_of(int n, const double* e) {
    const double top = e[n - 1];
    return top > 0.0 ? 1 : (top < 0.0 ? -1 : 0);
}

int orient_exact(double px, double py, double qx, double qy, double rx, double ry) {
    double A[2], B[2], C[2], D[2];
    two_diff(qy, py, A[1], A[0]);
    two_diff(rx, qx, B[1], B[0]);
    two_diff(qx, px, C[1], C[0]);
    two_diff(ry, qy, D[1], D[0]);
    static thread_local Scratch s;
    double ab[8], cd[8], det[16], tmp[16];
    const int abn = product(2, A, 2, B, ab, s);
    const int cdn = product(2, C, 2, D, cd, s);
    negate(cdn, cd);
    const int n = sum(abn, ab, cdn, cd, det, tmp);
    return sign_of(n, det);
}

// Exact lift dx^2 + dy^2 of a two-component difference.
int lift(const double* dx, const double* dy, double* out, Scratch& s) {
    double x2[8], y2[8], tmp[16];
    const int xn = product(2, dx, 2, dx, x2, s);
    const int yn = product(2, dy, 2, dy, y2, s);
    return sum(xn, x2, yn, y2, out, tmp);
}

int incircle_exact(double ax, double ay, double bx, double by, double cx, double cy, double px, double py) {
    double dx[2], dy[2], ex[2], ey[2], fx[2], fy[2];
    two_diff(ax, px, dx[1], dx[0]);
    two_diff(ay, py, dy[1], dy[0]);
    two_diff(bx, px, ex[1], ex[0]);
    two_diff(by, py, ey[1], ey[0]);
    two_diff(cx, px, fx[1], fx[0]);
    two_diff(cy, py, fy[1], fy[0]);

    static thread_local Scratch s;
    double ap[16], bp[16], cp[16];
    const int apn = lift(dx, dy, ap, s);
    const int bpn = lift(ex, ey, bp, s);
    const int cpn = lift(fx, fy, cp, s);

    double t1[64], t2[64], u[128], tmp[128];
    double v1[512], v2[512], v3[512];

    // dx * (ey * cp - bp * fy)
    int n1 = product(cpn, cp, 2, ey, t1, s);
    int n2 = product(bpn, bp, 2, fy, t2, s);
    negate(n2, t2);
    int un = sum(n1, t1, n2, t2, u, tmp);
    const int v1n = product(un, u, 2, dx, v1, s);

    // dy * (ex * cp - bp * fx)
    n1 = product(cpn, cp, 2, ex, t1, s);
    n2 = product(bpn, bp, 2, fx, t2, s);
    negate(n2, t2);
    un = sum(n1, t1, n2, t2, u, tmp);
    const int v2n = product(un, u, 2, dy, v2, s);

    // ap * (ex * fy - ey * fx)
    double w1[8], w2[8], w[16], wt[16];
    const int w1n = product(2, ex, 2, fy, w1, s);
    const int w2n = product(2, ey, 2, fx, w2, s);
    negate(w2n, w2);
    const int wn = sum(w1n, w1, w2n, w2, w, wt);
    const int v3n = product(apn, ap, wn, w, v3, s);

    static thread_local double r1[kMax], r2[kMax], rt[kMax];
    negate(v2n, v2);
    const int rn1 = sum(v1n, v1, v2n, v2, r1, rt);
    const int rn2 = sum(rn1, r1, v3n, v3, r2, rt);
    return sign_of(rn2, r2);
}

// The expansion's value rounded once more: the sum of its components from the
// smallest up.
inline double estimate(int n, const double* e) {
    double v = 0.0;
    for (int i = 0; i < n; ++i)
        v += e[i];
    return v;
}

} // namespace

bool circumcentre_offset(double ax, double ay, double bx, double by, double cx, double cy, double& ox,
                         double& oy) {
    // With (x2, y2) = b - a, (x3, y3) = c - a, L2 = x2^2 + y2^2, L3 = x3^2 + y3^2
    // and D = x2 y3 - y2 x3: ox = (y3 L2 - y2 L3) / 2D, oy = (x2 L3 - x3 L2) / 2D.
    double x2[2], y2[2], x3[2], y3[2];
    two_diff(bx, ax, x2[1], x2[0]);
    two_diff(by, ay, y2[1], y2[0]);
    two_diff(cx, ax, x3[1], x3[0]);
    two_diff(cy, ay, y3[1], y3[0]);
    static thread_local Scratch s;
    double d1[8], d2[8], det[16], tmp[256];
    const int d1n = product(2, x2, 2, y3, d1, s);
    const int d2n = product(2, y2, 2, x3, d2, s);
    negate(d2n, d2);
    const int detn = sum(d1n, d1, d2n, d2, det, tmp);
    const double D = estimate(detn, det);
    if (D == 0.0 || sign_of(detn, det) == 0)
        return false;

    double L2[16], L3[16];
    const int l2n = lift(x2, y2, L2, s);
    const int l3n = lift(x3, y3, L3, s);
    double t1[64], t2[64], nx[128], ny[128];
    int n1 = product(l2n, L2, 2, y3, t1, s);
    int n2 = product(l3n, L3, 2, y2, t2, s);
    negate(n2, t2);
    const int nxn = sum(n1, t1, n2, t2, nx, tmp);
    n1 = product(l3n, L3, 2, x2, t1, s);
    n2 = product(l2n, L2, 2, x3, t2, s);
    negate(n2, t2);
    const int nyn = sum(n1, t1, n2, t2, ny, tmp);
    ox = estimate(nxn, nx) / (2.0 * D);
    oy = estimate(nyn, ny) / (2.0 * D);
    return std::isfinite(ox) && std::isfinite(oy);
}

int orient_exact_sign(double px, double py, double qx, double qy, double rx, double ry) {
    return orient_exact(px, py, qx, qy, rx, ry);
}

int incircle_exact_sign(double ax, double ay, double bx, double by, double cx, double cy, double px, double py) {
    return incircle_exact(ax, ay, bx, by, cx, cy, px, py);
}

} // namespace predicates
} // namespace sweephull
