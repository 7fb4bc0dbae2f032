#include "triangle.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace HITCHECK {

Triangle::Triangle(const Vector3D& a_, const Vector3D& b_, const Vector3D& c_)
    : a(a_), b(b_), c(c_), centroid((a_ + b_ + c_) * 0.33333334f)
{
}

void projectionAxes(const Vector3D& n, int& i1, int& i2)
{
    const float ax = std::fabs(n.x), ay = std::fabs(n.y), az = std::fabs(n.z);
    if (ax > ay && ax > az) {
        i1 = 1;
        i2 = 2;
    } else if (ay > az) {
        i1 = 0;
        i2 = 2;
    } else {
        i1 = 0;
        i2 = 1;
    }
}

bool insideProjected(const Vector3D& p, const Vector3D& a, const Vector3D& b, const Vector3D& c, int i1, int i2)
{
    // Double precision: the products of coordinate differences vanish in
    // single precision for triangles smaller than about 1e-19.
    const double u0 = double(component(p, i1)) - component(a, i1);
    const double w0 = double(component(p, i2)) - component(a, i2);
    const double u1 = double(component(b, i1)) - component(a, i1);
    const double u2 = double(component(c, i1)) - component(a, i1);
    const double w1 = double(component(b, i2)) - component(a, i2);
    const double w2 = double(component(c, i2)) - component(a, i2);
    double alpha, beta;
    if (u1 == 0.0) {
        beta = u0 / u2;
        if (!(beta >= 0.0 && beta <= 1.0))
            return false;
        alpha = (w0 - beta * w2) / w1;
    } else {
        beta = (u1 * w0 - w1 * u0) / (u1 * w2 - w1 * u2);
        if (!(beta >= 0.0 && beta <= 1.0))
            return false;
        // Both coordinates give alpha; dividing by a u1 that is tiny but not
        // zero (an edge almost along i2) would blow up rounding errors and
        // accept points far outside, so the larger of u1 and w1 is used.
        alpha = std::fabs(u1) >= std::fabs(w1) ? (u0 - beta * u2) / u1 : (w0 - beta * w2) / w1;
    }
    return alpha >= 0.0 && alpha + beta <= 1.0;
}

namespace {

// The unit normal of a triangle, or NaN for one of zero area. The cross
// product is taken in double precision: in single precision it overflows
// for coordinates above about 1e19 and vanishes below about 1e-19.
inline Vector3D unitNormal(const Vector3D& a, const Vector3D& b, const Vector3D& c)
{
    const double e1x = double(b.x) - a.x, e1y = double(b.y) - a.y, e1z = double(b.z) - a.z;
    const double e2x = double(c.x) - a.x, e2y = double(c.y) - a.y, e2z = double(c.z) - a.z;
    const double nx = e1y * e2z - e1z * e2y, ny = e1z * e2x - e1x * e2z, nz = e1x * e2y - e1y * e2x;
    const double k = 1.0 / std::sqrt(nx * nx + ny * ny + nz * nz);
    return {static_cast<float>(nx * k), static_cast<float>(ny * k), static_cast<float>(nz * k)};
}

inline double dotD(const Vector3D& a, const Vector3D& b)
{
    return double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z;
}

} // namespace

bool Triangle::intersect(const Vector3D& o, const Vector3D& d, Vector3D& point, float& t, float length) const
{
    const Vector3D n = unitNormal(a, b, c);
    const float den = dot(n, d);
    // Parallel to the plane: the cosine of the angle below 1e-8 (for a unit
    // direction, |n . d| < 1e-8). Also rejects NaN: a zero-area triangle has
    // no unit normal.
    if (!(double(den) * den >= 1e-16 * dotD(d, d)))
        return false;
    const float tt = -dot(n, o - a) / den;
    if (!(tt > 0.0f) || tt > length)
        return false;
    point = o + d * tt;
    int i1, i2;
    projectionAxes(n, i1, i2);
    if (!insideProjected(point, a, b, c, i1, i2))
        return false;
    t = tt;
    return true;
}

bool Triangle::intersect(const Vector3D& centre, float radius, Vector3D& point) const
{
    const Vector3D n = unitNormal(a, b, c);
    const float s = dot(n, centre) - dot(n, a);
    if (std::fabs(s) > radius)
        return false;
    const Vector3D q = centre - n * s;
    int i1, i2;
    projectionAxes(n, i1, i2);
    if (insideProjected(q, a, b, c, i1, i2)) {
        point = q;
        return true;
    }
    // Squared lengths in double precision: in single precision they vanish
    // for coordinates below about 1e-19 and overflow above about 1e19.
    const double r2 = double(radius) * radius;
    const Vector3D* ends[4] = {&a, &b, &c, &a};
    for (int k = 0; k < 3; ++k) {
        const Vector3D& start = *ends[k];
        const Vector3D e = *ends[k + 1] - start;
        const double u = dotD(centre - start, e) / dotD(e, e);
        const Vector3D p = u < 0.0 ? start : (u > 1.0 ? *ends[k + 1] : start + e * static_cast<float>(u));
        point = p;
        const Vector3D gap = centre - p;
        if (dotD(gap, gap) < r2)
            return true;
    }
    return false;
}

bool Triangle::intersect(const Triangle& other) const
{
    return triTriIntersect(TriTriPlane(a, b, c), other.a, other.b, other.c) != 0;
}

namespace {

// The triangle-triangle decision runs in double precision on the float
// input: products of coordinates neither overflow nor underflow over the
// whole float range, and an exact power-of-two rescale of both triangles
// rescales every intermediate exactly, so the answer does not depend on the
// models' units.

inline void sub3(double r[3], const double a[3], const double b[3])
{
    r[0] = a[0] - b[0];
    r[1] = a[1] - b[1];
    r[2] = a[2] - b[2];
}
inline void cross3(double r[3], const double a[3], const double b[3])
{
    r[0] = a[1] * b[2] - a[2] * b[1];
    r[1] = a[2] * b[0] - a[0] * b[2];
    r[2] = a[0] * b[1] - a[1] * b[0];
}
inline double dot3(const double a[3], const double b[3])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
inline void widen3(double r[3], const float a[3])
{
    r[0] = a[0];
    r[1] = a[1];
    r[2] = a[2];
}

// Points closer to a triangle's plane than 1e-6 times the square root of the
// normal's length (the side of a square of twice the triangle's area) count
// as lying in it: 1e-6 for the unit right triangle.
constexpr double PlaneTolerance = 1e-6;

// Interval ends of one pair closer than this fraction of the pair's extent
// along the planes' line count as the same point: far above the rounding of
// the ends (a few units of 2^-53), far below any gap worth reporting.
constexpr double IntervalTolerance = 0x1p-40;

// Signed plane distances (times |N|) of P0, P1, P2 from the plane N . p = w;
// those whose square is at most `limit2` become 0.
inline void planeDistances(const double N[3], double w, double limit2, const double P0[3], const double P1[3],
                           const double P2[3], double d[3])
{
    const double* P[3] = {P0, P1, P2};
    for (int i = 0; i < 3; ++i) {
        const double v = dot3(N, P[i]) - w;
        d[i] = v * v <= limit2 ? 0.0 : v;
    }
}

// The normal (V1 - V0) x (V2 - V0), its plane offset N . V0 and the squared
// tolerance for plane distances times |N|: 1e-12 |N|^3.
inline void planeOf(const double V0[3], const double V1[3], const double V2[3], double N[3], double& w,
                    double& limit2)
{
    double E1[3], E2[3];
    sub3(E1, V1, V0);
    sub3(E2, V2, V0);
    cross3(N, E1, E2);
    w = dot3(N, V0);
    const double n2 = dot3(N, N);
    limit2 = PlaneTolerance * PlaneTolerance * n2 * std::sqrt(n2);
}

inline void intervalEnds(double vk, double vj1, double vj2, double dk, double dj1, double dj2, double out[2])
{
    out[0] = vk + (vj1 - vk) * dk / (dk - dj1);
    out[1] = vk + (vj2 - vk) * dk / (dk - dj2);
}

// Both strictly positive or both strictly negative. The product cannot
// round to zero: a plane distance of float coordinates that is not zero is
// at least about 1e-135, far above the square root of double's least value.
inline bool sameSide(double a, double b)
{
    return a * b > 0.0;
}

// The interval where a triangle's plane-crossing meets the line of the two
// planes, from the projections p and plane distances d of its vertices.
// Returns false when all distances are zero (coplanar triangles).
bool computeInterval(const double p[3], const double d[3], double out[2])
{
    if (sameSide(d[0], d[1]))
        intervalEnds(p[2], p[0], p[1], d[2], d[0], d[1], out);
    else if (sameSide(d[0], d[2]))
        intervalEnds(p[1], p[0], p[2], d[1], d[0], d[2], out);
    else if (sameSide(d[1], d[2]) || d[0] != 0.0)
        intervalEnds(p[0], p[1], p[2], d[0], d[1], d[2], out);
    else if (d[1] != 0.0)
        intervalEnds(p[1], p[0], p[2], d[1], d[0], d[2], out);
    else if (d[2] != 0.0)
        intervalEnds(p[2], p[0], p[1], d[2], d[0], d[1], out);
    else
        return false;
    return true;
}

// Whether the edge from V0 along (ax, ay) crosses the edge Q -> R, in the
// projection on (i0, i1).
bool edgeCrossesEdge(double ax, double ay, const double V0[3], const double Q[3], const double R[3], int i0, int i1)
{
    const double bx = Q[i0] - R[i0];
    const double by = Q[i1] - R[i1];
    const double cx = V0[i0] - Q[i0];
    const double cy = V0[i1] - Q[i1];
    const double f = ay * bx - ax * by;
    const double g = by * cx - bx * cy;
    if ((f > 0.0 && g >= 0.0 && g <= f) || (f < 0.0 && g <= 0.0 && g >= f)) {
        const double h = ax * cy - ay * cx;
        if (f > 0.0)
            return h >= 0.0 && h <= f;
        return h <= 0.0 && h >= f;
    }
    return false;
}

bool edgeAgainstTriangle(const double V0[3], const double V1[3], const double U0[3], const double U1[3],
                         const double U2[3], int i0, int i1)
{
    const double ax = V1[i0] - V0[i0];
    const double ay = V1[i1] - V0[i1];
    return edgeCrossesEdge(ax, ay, V0, U0, U1, i0, i1) || edgeCrossesEdge(ax, ay, V0, U1, U2, i0, i1) ||
           edgeCrossesEdge(ax, ay, V0, U2, U0, i0, i1);
}

bool pointInTriangle(const double P[3], const double U0[3], const double U1[3], const double U2[3], int i0, int i1)
{
    auto line = [&](const double X[3], const double Y[3]) {
        const double a = Y[i1] - X[i1];
        const double b = -(Y[i0] - X[i0]);
        return a * (P[i0] - X[i0]) + b * (P[i1] - X[i1]);
    };
    const double d0 = line(U0, U1);
    const double d1 = line(U1, U2);
    const double d2 = line(U2, U0);
    return sameSide(d0, d1) && sameSide(d0, d2);
}

int coplanar(const double N[3], const double V0[3], const double V1[3], const double V2[3], const double U0[3],
             const double U1[3], const double U2[3])
{
    const double A0 = std::fabs(N[0]), A1 = std::fabs(N[1]), A2 = std::fabs(N[2]);
    int i0, i1;
    if (A0 > A1) {
        if (A0 > A2) {
            i0 = 1;
            i1 = 2;
        } else {
            i0 = 0;
            i1 = 1;
        }
    } else if (A2 > A1) {
        i0 = 0;
        i1 = 1;
    } else {
        i0 = 0;
        i1 = 2;
    }
    if (edgeAgainstTriangle(V0, V1, U0, U1, U2, i0, i1) || edgeAgainstTriangle(V1, V2, U0, U1, U2, i0, i1) ||
        edgeAgainstTriangle(V2, V0, U0, U1, U2, i0, i1))
        return 1;
    if (pointInTriangle(V0, U0, U1, U2, i0, i1) || pointInTriangle(U0, V0, V1, V2, i0, i1))
        return 1;
    return 0;
}

} // namespace

int coplanarTriTri(const float N[3], const float V0[3], const float V1[3], const float V2[3], const float U0[3],
                   const float U1[3], const float U2[3])
{
    double n[3], v0[3], v1[3], v2[3], u0[3], u1[3], u2[3];
    widen3(n, N);
    widen3(v0, V0);
    widen3(v1, V1);
    widen3(v2, V2);
    widen3(u0, U0);
    widen3(u1, U1);
    widen3(u2, U2);
    return coplanar(n, v0, v1, v2, u0, u1, u2);
}

TriTriPlane::TriTriPlane(const Vector3D& a, const Vector3D& b, const Vector3D& c)
    : v{{a.x, a.y, a.z}, {b.x, b.y, b.z}, {c.x, c.y, c.z}}
{
    planeOf(v[0], v[1], v[2], n, w, limit2);
}

int triTriIntersect(const TriTriPlane& V, const Vector3D& u0, const Vector3D& u1, const Vector3D& u2)
{
    const double* V0 = V.v[0];
    const double* V1 = V.v[1];
    const double* V2 = V.v[2];
    const double* N1 = V.n;
    const double U0[3] = {u0.x, u0.y, u0.z}, U1[3] = {u1.x, u1.y, u1.z}, U2[3] = {u2.x, u2.y, u2.z};

    // Plane of V; U strictly on one side of it cannot touch V.
    double du[3];
    planeDistances(N1, V.w, V.limit2, U0, U1, U2, du);
    if (sameSide(du[0], du[1]) && sameSide(du[0], du[2]))
        return 0;

    // The same with the plane of U.
    double N2[3], w2, limit2;
    planeOf(U0, U1, U2, N2, w2, limit2);
    double dv[3];
    planeDistances(N2, w2, limit2, V0, V1, V2, dv);
    if (sameSide(dv[0], dv[1]) && sameSide(dv[0], dv[2]))
        return 0;

    // Project onto the largest component of the line of intersection.
    double D[3];
    cross3(D, N1, N2);
    double biggest = std::fabs(D[0]);
    int index = 0;
    const double by = std::fabs(D[1]), bz = std::fabs(D[2]);
    if (by > biggest) {
        biggest = by;
        index = 1;
    }
    if (bz > biggest)
        index = 2;

    // The projections are taken from the least of the six, so that the
    // interval ends, and their rounding, are the same whichever triangle
    // comes first and wherever an exact shift moves the pair.
    const double base = std::min({V0[index], V1[index], V2[index], U0[index], U1[index], U2[index]});
    const double vp[3] = {V0[index] - base, V1[index] - base, V2[index] - base};
    const double up[3] = {U0[index] - base, U1[index] - base, U2[index] - base};

    double isect1[2], isect2[2];
    if (!computeInterval(vp, dv, isect1) || !computeInterval(up, du, isect2))
        return coplanar(N1, V0, V1, V2, U0, U1, U2);

    if (isect1[0] > isect1[1])
        std::swap(isect1[0], isect1[1]);
    if (isect2[0] > isect2[1])
        std::swap(isect2[0], isect2[1]);
    // Intervals that share an end touch; the division in the ends rounds an
    // exact touch either way, so ends apart by less than IntervalTolerance of
    // the pair's extent along the line count as shared.
    const double extent = std::max({vp[0], vp[1], vp[2], up[0], up[1], up[2]});
    const double slack = IntervalTolerance * extent;
    if (isect1[1] + slack < isect2[0] || isect2[1] + slack < isect1[0])
        return 0;
    return 1;
}

int triTriIntersect(const float V0[3], const float V1[3], const float V2[3], const float U0[3], const float U1[3],
                    const float U2[3])
{
    return triTriIntersect(TriTriPlane(fromFloats(V0), fromFloats(V1), fromFloats(V2)), fromFloats(U0),
                           fromFloats(U1), fromFloats(U2));
}

namespace {

enum class Crossing { OneSide, Found, NotFound };

// One pass of the contact-point search: where an edge of `t2` ending at its
// apex (the vertex alone on its side of the plane of `t1`) pierces `t1`.
Crossing pierce(const Triangle& t1, const Triangle& t2, Vector3D& out)
{
    const Vector3D m = unitNormal(t1.a, t1.b, t1.c);
    const float offset = -dot(m, t1.a);
    // Signs of products in double precision, where they neither vanish nor
    // overflow for any float distances.
    const double e1 = dot(m, t2.a) + offset;
    const double e2 = dot(m, t2.b) + offset;
    const double e3 = dot(m, t2.c) + offset;
    if (e2 * e1 > 0.0 && e2 * e3 > 0.0)
        return Crossing::OneSide;
    const Vector3D* v[3] = {&t2.a, &t2.b, &t2.c};
    const int apex = (e2 * e1 >= 0.0) ? 2 : (e2 * e3 < 0.0 ? 1 : 0);
    int i1, i2;
    projectionAxes(m, i1, i2);
    const float mf = dot(m, t1.a);
    for (int k = 1; k <= 2; ++k) {
        const Vector3D& A = *v[(apex + k) % 3];
        const Vector3D& B = *v[apex];
        const Vector3D edge = B - A;
        const float s = -(dot(m, A) - mf) / dot(m, edge);
        const Vector3D p = A + edge * s;
        if (insideProjected(p, t1.a, t1.b, t1.c, i1, i2)) {
            out = p;
            return Crossing::Found;
        }
    }
    return Crossing::NotFound;
}

} // namespace

Vector3D my_tri_tri_intersect(const Triangle& t1, const Triangle& t2)
{
    Vector3D p;
    switch (pierce(t1, t2, p)) {
    case Crossing::Found:
        return p;
    case Crossing::OneSide:
        return Vector3D::Zero;
    case Crossing::NotFound:
        break;
    }
    if (pierce(t2, t1, p) == Crossing::Found)
        return p;
    return Vector3D::Zero;
}

} // namespace HITCHECK

int tri_tri_intersect(float V0[3], float V1[3], float V2[3], float U0[3], float U1[3], float U2[3])
{
    return HITCHECK::triTriIntersect(V0, V1, V2, U0, U1, U2);
}

int coplanar_tri_tri(float N[3], float V0[3], float V1[3], float V2[3], float U0[3], float U1[3], float U2[3])
{
    return HITCHECK::coplanarTriTri(N, V0, V1, V2, U0, U1, U2);
}
