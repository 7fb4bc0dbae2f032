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

// Relative size of the rounding allowed for in the orientation and distance
// tests below: values smaller than this fraction of the sum of the magnitudes
// of their terms count as zero (a touch), far above the rounding of a few
// double operations and far below any gap worth reporting.
constexpr double RoundingTolerance = 0x1p-40;

// Signed plane distances (times |N|) of P0, P1, P2 from the plane N . p = w:
// `raw` as computed, `d` with those whose square is at most `limit2` set to 0.
inline void planeDistances(const double N[3], double w, double limit2, const double P0[3], const double P1[3],
                           const double P2[3], double raw[3], double d[3])
{
    const double* P[3] = {P0, P1, P2};
    for (int i = 0; i < 3; ++i) {
        raw[i] = dot3(N, P[i]) - w;
        d[i] = raw[i] * raw[i] <= limit2 ? 0.0 : raw[i];
    }
}

// The normal (V1 - V0) x (V2 - V0), its plane offset N . V0, the squared
// tolerance for plane distances times |N| (1e-12 |N|^3) and what the triangle
// is for the test. A triangle whose height (|N| / longest edge) is at most
// its own plane tolerance (1e-6 sqrt(|N|)), that is |N| <= 1e-12 times the
// longest edge squared, is taken for its longest edge: it lies within that
// tolerance of the edge, and its normal, the cross product of nearly parallel
// edges, may be mostly rounding (zero for a zero-area triangle, which makes
// every distance to it zero).
void planeOf(const double V0[3], const double V1[3], const double V2[3], double N[3], double& w, double& limit2,
             TriTriPlane::Shape& shape, int& from, int& to)
{
    double E1[3], E2[3], E3[3];
    sub3(E1, V1, V0);
    sub3(E2, V2, V0);
    sub3(E3, V2, V1);
    cross3(N, E1, E2);
    w = dot3(N, V0);
    const double n2 = dot3(N, N);
    limit2 = PlaneTolerance * PlaneTolerance * n2 * std::sqrt(n2);
    const double l01 = dot3(E1, E1), l02 = dot3(E2, E2), l12 = dot3(E3, E3);
    from = 0;
    to = 1;
    double longest = l01;
    if (l02 > longest) {
        longest = l02;
        to = 2;
    }
    if (l12 > longest) {
        longest = l12;
        from = 1;
        to = 2;
    }
    constexpr double Narrow = PlaneTolerance * PlaneTolerance * PlaneTolerance * PlaneTolerance;
    if (longest == 0.0)
        shape = TriTriPlane::Shape::Point;
    else if (n2 <= Narrow * longest * longest)
        shape = TriTriPlane::Shape::Segment;
    else
        shape = TriTriPlane::Shape::Triangle;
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

// Which plane distances (after the tolerance) say a triangle lies strictly
// on one side, within the plane, only touches it (a vertex or an edge in it,
// the rest on one side) or crosses it.
enum class Against { OneSide, InPlane, Touches, Crosses };

Against classify(const double d[3])
{
    const int zeros = (d[0] == 0.0) + (d[1] == 0.0) + (d[2] == 0.0);
    if (zeros == 3)
        return Against::InPlane;
    const bool above = d[0] > 0.0 || d[1] > 0.0 || d[2] > 0.0;
    const bool below = d[0] < 0.0 || d[1] < 0.0 || d[2] < 0.0;
    if (above && below)
        return Against::Crosses;
    return zeros == 0 ? Against::OneSide : Against::Touches;
}

// ((B - A) x (P - A)) . N and the sum of the magnitudes of its terms. For N
// the normal of a plane this is the orientation of P's orthogonal foot on the
// plane against the line AB in it (positive to the left, seen from N), times
// |N|: the component of P along N drops out.
struct Side
{
    double value, bound;
};

inline double norm1(const double a[3])
{
    return std::fabs(a[0]) + std::fabs(a[1]) + std::fabs(a[2]);
}

inline Side sideOf(const double A[3], const double B[3], const double P[3], const double N[3])
{
    double e[3], p[3], c[3];
    sub3(e, B, A);
    sub3(p, P, A);
    cross3(c, e, p);
    return {dot3(c, N), norm1(e) * norm1(p) * norm1(N)};
}

// The sign of a side, zero within rounding.
inline int signOf(double value, double bound)
{
    const double slack = RoundingTolerance * bound;
    return value > slack ? 1 : (value < -slack ? -1 : 0);
}

inline int signOf(const Side& s)
{
    return signOf(s.value, s.bound);
}

// Tests inside the plane of a triangle T (vertices T0, T1, T2, normal N =
// (T1 - T0) x (T2 - T0)) on points within its plane tolerance: each point is
// taken at its orthogonal foot on the plane, so a point found inside lies
// within that tolerance of T. Edges count as inside.

bool pointInPlane(const double P[3], const double* T[3], const double N[3])
{
    for (int k = 0; k < 3; ++k)
        if (signOf(sideOf(T[k], T[(k + 1) % 3], P, N)) < 0)
            return false;
    return true;
}

// Whether the closed segments AB and PQ meet, seen along N.
bool segmentsMeetInPlane(const double A[3], const double B[3], const double P[3], const double Q[3],
                         const double N[3])
{
    const int p = signOf(sideOf(A, B, P, N)), q = signOf(sideOf(A, B, Q, N));
    if (p * q > 0)
        return false;
    const int a = signOf(sideOf(P, Q, A, N)), b = signOf(sideOf(P, Q, B, N));
    if (a * b > 0)
        return false;
    if (p != 0 || q != 0 || a != 0 || b != 0)
        return true;
    // On one line: compare the positions along AB (only the components in the
    // plane enter, as AB lies in it).
    double e[3], r[3];
    sub3(e, B, A);
    const double length = dot3(e, e);
    sub3(r, P, A);
    const double tp = dot3(r, e);
    sub3(r, Q, A);
    const double tq = dot3(r, e);
    const double slack = RoundingTolerance * (length + std::fabs(tp) + std::fabs(tq));
    return std::fmin(tp, tq) <= length + slack && std::fmax(tp, tq) >= -slack;
}

bool segmentInPlane(const double P[3], const double Q[3], const double* T[3], const double N[3])
{
    if (pointInPlane(P, T, N) || pointInPlane(Q, T, N))
        return true;
    for (int k = 0; k < 3; ++k)
        if (segmentsMeetInPlane(T[k], T[(k + 1) % 3], P, Q, N))
            return true;
    return false;
}

// The segment PQ crosses the plane of T (plane distances dP, dQ of opposite
// signs): whether the crossing point lies in T. Its side of each edge is the
// mean of P's and Q's weighted by where the segment crosses, so the point is
// never rounded onto the plane first.
bool crossingInTriangle(const double P[3], const double Q[3], double dP, double dQ, const double* T[3],
                        const double N[3])
{
    const double atQ = dP / (dP - dQ), atP = -dQ / (dP - dQ);
    for (int k = 0; k < 3; ++k) {
        const Side sp = sideOf(T[k], T[(k + 1) % 3], P, N);
        const Side sq = sideOf(T[k], T[(k + 1) % 3], Q, N);
        if (signOf(atP * sp.value + atQ * sq.value, atP * sp.bound + atQ * sq.bound) < 0)
            return false;
    }
    return true;
}

// The segment PQ (a point when P = Q) against the triangle T of plane N . p =
// w; both ends' distances are taken with T's tolerance.
bool segmentAgainstTriangle(const double P[3], const double Q[3], const double* T[3], const double N[3], double w,
                            double limit2)
{
    double raw[3], d[3];
    planeDistances(N, w, limit2, P, Q, Q, raw, d);
    if (sameSide(d[0], d[1]))
        return false;
    if (d[0] == 0.0 && d[1] == 0.0)
        return segmentInPlane(P, Q, T, N);
    if (d[0] == 0.0)
        return pointInPlane(P, T, N);
    if (d[1] == 0.0)
        return pointInPlane(Q, T, N);
    return crossingInTriangle(P, Q, d[0], d[1], T, N);
}

// Whether the segments PQ and RS (either may be a point) meet, up to the
// rounding of their closest points: a distance below RoundingTolerance of
// the pair's extent.
bool segmentsMeet(const double P[3], const double Q[3], const double R[3], const double S[3])
{
    double d1[3], d2[3], r[3];
    sub3(d1, Q, P);
    sub3(d2, S, R);
    sub3(r, P, R);
    const double a = dot3(d1, d1), e = dot3(d2, d2), f = dot3(d2, r);
    auto clamp01 = [](double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); };
    double s = 0.0, t = 0.0;
    if (a == 0.0) {
        t = e == 0.0 ? 0.0 : clamp01(f / e);
    } else {
        const double c = dot3(d1, r);
        if (e == 0.0) {
            s = clamp01(-c / a);
        } else {
            const double b = dot3(d1, d2);
            const double denominator = a * e - b * b;
            s = denominator > 0.0 ? clamp01((b * f - c * e) / denominator) : 0.0;
            t = (b * s + f) / e;
            if (t < 0.0) {
                t = 0.0;
                s = clamp01(-c / a);
            } else if (t > 1.0) {
                t = 1.0;
                s = clamp01((b - c) / a);
            }
        }
    }
    double gap[3];
    for (int k = 0; k < 3; ++k)
        gap[k] = r[k] + d1[k] * s - d2[k] * t;
    double extent = 0.0;
    for (int k = 0; k < 3; ++k)
        extent = std::fmax(extent, std::fmax(std::fabs(r[k]), std::fmax(std::fabs(d1[k]), std::fabs(d2[k]))));
    const double slack = RoundingTolerance * extent;
    return dot3(gap, gap) <= slack * slack;
}

// The ends of what a triangle is for the test: the longest edge of a
// segment, the first vertex twice for a point.
inline void endsOf(const TriTriPlane& t, const double*& P, const double*& Q)
{
    if (t.shape == TriTriPlane::Shape::Point) {
        P = Q = t.v[0];
        return;
    }
    P = t.v[t.from];
    Q = t.v[t.to];
}

// At least one of V and U is a segment or a point.
int degenerateTriTri(const TriTriPlane& V, const TriTriPlane& U)
{
    const double *P, *Q, *R, *S;
    if (V.shape == TriTriPlane::Shape::Triangle) {
        endsOf(U, R, S);
        const double* T[3] = {V.v[0], V.v[1], V.v[2]};
        return segmentAgainstTriangle(R, S, T, V.n, V.w, V.limit2);
    }
    endsOf(V, P, Q);
    if (U.shape == TriTriPlane::Shape::Triangle) {
        const double* T[3] = {U.v[0], U.v[1], U.v[2]};
        return segmentAgainstTriangle(P, Q, T, U.n, U.w, U.limit2);
    }
    endsOf(U, R, S);
    return segmentsMeet(P, Q, R, S);
}

// T only touches the plane of the other triangle O (classify gave Touches
// for T's distances d): its vertex or edge in that plane against O.
bool touchingPart(const TriTriPlane& T, const double d[3], const TriTriPlane& O)
{
    const double* in[2];
    int count = 0;
    for (int k = 0; k < 3; ++k)
        if (d[k] == 0.0)
            in[count++] = T.v[k];
    const double* other[3] = {O.v[0], O.v[1], O.v[2]};
    if (count == 1)
        return pointInPlane(in[0], other, O.n);
    return segmentInPlane(in[0], in[1], other, O.n);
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
    planeOf(v[0], v[1], v[2], n, w, limit2, shape, from, to);
}

int triTriIntersect(const TriTriPlane& V, const Vector3D& u0, const Vector3D& u1, const Vector3D& u2)
{
    const double* V0 = V.v[0];
    const double* V1 = V.v[1];
    const double* V2 = V.v[2];
    const double* N1 = V.n;
    const double U0[3] = {u0.x, u0.y, u0.z}, U1[3] = {u1.x, u1.y, u1.z}, U2[3] = {u2.x, u2.y, u2.z};

    // Plane of V; U strictly on one side of it cannot touch V.
    double rawU[3] = {0, 0, 0}, du[3] = {0, 0, 0};
    if (V.shape == TriTriPlane::Shape::Triangle) {
        planeDistances(N1, V.w, V.limit2, U0, U1, U2, rawU, du);
        if (sameSide(du[0], du[1]) && sameSide(du[0], du[2]))
            return 0;
    }

    // The same with the plane of U.
    const TriTriPlane U(u0, u1, u2);
    if (V.shape != TriTriPlane::Shape::Triangle || U.shape != TriTriPlane::Shape::Triangle)
        return degenerateTriTri(V, U);
    const double* N2 = U.n;
    double rawV[3], dv[3];
    planeDistances(N2, U.w, U.limit2, V0, V1, V2, rawV, dv);
    if (sameSide(dv[0], dv[1]) && sameSide(dv[0], dv[2]))
        return 0;

    // Within the other's plane tolerance, a triangle is tested in that plane:
    // projected along its normal, so a triangle much smaller than the other
    // is not judged by its own, maybe steep, plane.
    const Against uAgainstV = classify(du), vAgainstU = classify(dv);
    if (uAgainstV == Against::InPlane || vAgainstU == Against::InPlane)
        return (uAgainstV == Against::InPlane && coplanar(N1, V0, V1, V2, U0, U1, U2)) ||
               (vAgainstU == Against::InPlane && coplanar(N2, U0, U1, U2, V0, V1, V2));

    // A triangle that only touches the other's plane meets the other only
    // there: its vertex or edge in that plane is tested against the other.
    // The line of the two planes would place that part on it, however far
    // from the line it lies when the planes are nearly parallel.
    if (uAgainstV == Against::Touches || vAgainstU == Against::Touches)
        return (uAgainstV == Against::Touches && touchingPart(U, du, V)) ||
               (vAgainstU == Against::Touches && touchingPart(V, dv, U));

    // Both cross the other's plane: compare the pieces of the line of the
    // planes that each covers. They come from the distances as computed: a
    // vertex within the tolerance need not lie near the line.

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

    // Each has distances of both signs, so each has an interval.
    double isect1[2], isect2[2];
    computeInterval(vp, rawV, isect1);
    computeInterval(up, rawU, isect2);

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
        // Beyond the ends the edge's line meets the plane, not the edge: with
        // a vertex in the plane the apex need not be alone on its side.
        if (!(s >= 0.0f && s <= 1.0f))
            continue;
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
