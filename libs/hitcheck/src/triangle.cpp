#include "triangle.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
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
    const float u0 = component(p, i1) - component(a, i1);
    const float w0 = component(p, i2) - component(a, i2);
    const float u1 = component(b, i1) - component(a, i1);
    const float u2 = component(c, i1) - component(a, i1);
    const float w1 = component(b, i2) - component(a, i2);
    const float w2 = component(c, i2) - component(a, i2);
    float alpha, beta;
    if (u1 == 0.0f) {
        beta = u0 / u2;
        if (!(beta >= 0.0f && beta <= 1.0f))
            return false;
        alpha = (w0 - beta * w2) / w1;
    } else {
        beta = (u1 * w0 - w1 * u0) / (u1 * w2 - w1 * u2);
        if (!(beta >= 0.0f && beta <= 1.0f))
            return false;
        // Both coordinates give alpha; dividing by a u1 that is tiny but not
        // zero (an edge almost along i2) would blow up rounding errors and
        // accept points far outside, so the larger of u1 and w1 is used.
        alpha = std::fabs(u1) >= std::fabs(w1) ? (u0 - beta * u2) / u1 : (w0 - beta * w2) / w1;
    }
    return alpha >= 0.0f && alpha + beta <= 1.0f;
}

bool Triangle::intersect(const Vector3D& o, const Vector3D& d, Vector3D& point, float& t, float length) const
{
    const Vector3D n = unitLength(cross(b - a, c - a));
    const float den = dot(n, d);
    // Also rejects NaN: a zero-area triangle has no unit normal.
    if (!(std::fabs(den) >= 1e-8f))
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
    const Vector3D n = unitLength(cross(b - a, c - a));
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
    const float r2 = radius * radius;
    const Vector3D* ends[4] = {&a, &b, &c, &a};
    for (int k = 0; k < 3; ++k) {
        const Vector3D& start = *ends[k];
        const Vector3D e = *ends[k + 1] - start;
        const float u = dot(centre - start, e) / dot(e, e);
        const Vector3D p = u < 0.0f ? start : (u > 1.0f ? *ends[k + 1] : start + e * u);
        point = p;
        if (squaredLength(centre - p) < r2)
            return true;
    }
    return false;
}

bool Triangle::intersect(const Triangle& other) const
{
    const float v0[3] = {a.x, a.y, a.z}, v1[3] = {b.x, b.y, b.z}, v2[3] = {c.x, c.y, c.z};
    const float u0[3] = {other.a.x, other.a.y, other.a.z}, u1[3] = {other.b.x, other.b.y, other.b.z},
                u2[3] = {other.c.x, other.c.y, other.c.z};
    return triTriIntersect(v0, v1, v2, u0, u1, u2) != 0;
}

namespace {

inline void sub3(float r[3], const float a[3], const float b[3])
{
    r[0] = a[0] - b[0];
    r[1] = a[1] - b[1];
    r[2] = a[2] - b[2];
}
inline void cross3(float r[3], const float a[3], const float b[3])
{
    r[0] = a[1] * b[2] - a[2] * b[1];
    r[1] = a[2] * b[0] - a[0] * b[2];
    r[2] = a[0] * b[1] - a[1] * b[0];
}
inline float dot3(const float a[3], const float b[3])
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Plane distances (scaled by the plane normal's length) below the tolerance
// count as zero.
inline float snapToPlane(float d, double tolerance)
{
    return std::fabs(static_cast<double>(d)) < tolerance ? 0.0f : d;
}

inline double largestMagnitude(const float* a, const float* b, const float* c)
{
    double m = 0.0;
    for (const float* p : {a, b, c})
        for (int i = 0; i < 3; ++i)
            m = std::max(m, std::fabs(static_cast<double>(p[i])));
    return m;
}

// Tolerance of the plane distances of U against the plane through V0 with
// normal N: 1e-6 for unit-sized triangles, scaling with the size of the
// triangles like the distances themselves (and their rounding errors), so
// that small or large models are judged as unit-sized ones are.
inline double planeTolerance(const float N[3], double magnitude)
{
    const double n = std::sqrt(static_cast<double>(N[0]) * N[0] + static_cast<double>(N[1]) * N[1] +
                               static_cast<double>(N[2]) * N[2]);
    return 1e-6 * n * magnitude;
}

inline void intervalEnds(float vk, float vj1, float vj2, float dk, float dj1, float dj2, float out[2])
{
    out[0] = vk + (vj1 - vk) * dk / (dk - dj1);
    out[1] = vk + (vj2 - vk) * dk / (dk - dj2);
}

// The interval where a triangle's plane-crossing meets the line of the two
// planes, from the projections p and plane distances d of its vertices.
// Returns false when all distances are zero (coplanar triangles).
bool computeInterval(const float p[3], const float d[3], float d0d1, float d0d2, float out[2])
{
    if (d0d1 > 0.0f)
        intervalEnds(p[2], p[0], p[1], d[2], d[0], d[1], out);
    else if (d0d2 > 0.0f)
        intervalEnds(p[1], p[0], p[2], d[1], d[0], d[2], out);
    else if (d[1] * d[2] > 0.0f || d[0] != 0.0f)
        intervalEnds(p[0], p[1], p[2], d[0], d[1], d[2], out);
    else if (d[1] != 0.0f)
        intervalEnds(p[1], p[0], p[2], d[1], d[0], d[2], out);
    else if (d[2] != 0.0f)
        intervalEnds(p[2], p[0], p[1], d[2], d[0], d[1], out);
    else
        return false;
    return true;
}

// Whether the edge from V0 along (ax, ay) crosses the edge Q -> R, in the
// projection on (i0, i1).
bool edgeCrossesEdge(float ax, float ay, const float V0[3], const float Q[3], const float R[3], int i0, int i1)
{
    const float bx = Q[i0] - R[i0];
    const float by = Q[i1] - R[i1];
    const float cx = V0[i0] - Q[i0];
    const float cy = V0[i1] - Q[i1];
    const float f = ay * bx - ax * by;
    const float g = by * cx - bx * cy;
    if ((f > 0.0f && g >= 0.0f && g <= f) || (f < 0.0f && g <= 0.0f && g >= f)) {
        const float h = ax * cy - ay * cx;
        if (f > 0.0f)
            return h >= 0.0f && h <= f;
        return h <= 0.0f && h >= f;
    }
    return false;
}

bool edgeAgainstTriangle(const float V0[3], const float V1[3], const float U0[3], const float U1[3],
                         const float U2[3], int i0, int i1)
{
    const float ax = V1[i0] - V0[i0];
    const float ay = V1[i1] - V0[i1];
    return edgeCrossesEdge(ax, ay, V0, U0, U1, i0, i1) || edgeCrossesEdge(ax, ay, V0, U1, U2, i0, i1) ||
           edgeCrossesEdge(ax, ay, V0, U2, U0, i0, i1);
}

bool pointInTriangle(const float P[3], const float U0[3], const float U1[3], const float U2[3], int i0, int i1)
{
    auto line = [&](const float X[3], const float Y[3]) {
        const float a = Y[i1] - X[i1];
        const float b = -(Y[i0] - X[i0]);
        const float c = -a * X[i0] - b * X[i1];
        return a * P[i0] + b * P[i1] + c;
    };
    const float d0 = line(U0, U1);
    const float d1 = line(U1, U2);
    const float d2 = line(U2, U0);
    return d0 * d1 > 0.0f && d0 * d2 > 0.0f;
}

} // namespace

int coplanarTriTri(const float N[3], const float V0[3], const float V1[3], const float V2[3], const float U0[3],
                   const float U1[3], const float U2[3])
{
    const float A0 = std::fabs(N[0]), A1 = std::fabs(N[1]), A2 = std::fabs(N[2]);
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

int triTriIntersect(const float V0[3], const float V1[3], const float V2[3], const float U0[3], const float U1[3],
                    const float U2[3])
{
    float E1[3], E2[3], N1[3], N2[3];

    // Plane of V; U strictly on one side of it cannot touch V.
    sub3(E1, V1, V0);
    sub3(E2, V2, V0);
    cross3(N1, E1, E2);
    const float d1 = -dot3(N1, V0);
    const double magnitude = std::max(largestMagnitude(V0, V1, V2), largestMagnitude(U0, U1, U2));
    const double tu = planeTolerance(N1, magnitude);
    float du[3] = {snapToPlane(dot3(N1, U0) + d1, tu), snapToPlane(dot3(N1, U1) + d1, tu),
                   snapToPlane(dot3(N1, U2) + d1, tu)};
    const float du0du1 = du[0] * du[1];
    const float du0du2 = du[0] * du[2];
    if (du0du1 > 0.0f && du0du2 > 0.0f)
        return 0;

    // The same with the plane of U.
    sub3(E1, U1, U0);
    sub3(E2, U2, U0);
    cross3(N2, E1, E2);
    const float d2 = -dot3(N2, U0);
    const double tv = planeTolerance(N2, magnitude);
    float dv[3] = {snapToPlane(dot3(N2, V0) + d2, tv), snapToPlane(dot3(N2, V1) + d2, tv),
                   snapToPlane(dot3(N2, V2) + d2, tv)};
    const float dv0dv1 = dv[0] * dv[1];
    const float dv0dv2 = dv[0] * dv[2];
    if (dv0dv1 > 0.0f && dv0dv2 > 0.0f)
        return 0;

    // Project onto the largest component of the line of intersection.
    float D[3];
    cross3(D, N1, N2);
    float biggest = std::fabs(D[0]);
    int index = 0;
    const float by = std::fabs(D[1]), bz = std::fabs(D[2]);
    if (by > biggest) {
        biggest = by;
        index = 1;
    }
    if (bz > biggest)
        index = 2;

    const float vp[3] = {V0[index], V1[index], V2[index]};
    const float up[3] = {U0[index], U1[index], U2[index]};

    float isect1[2], isect2[2];
    if (!computeInterval(vp, dv, dv0dv1, dv0dv2, isect1))
        return coplanarTriTri(N1, V0, V1, V2, U0, U1, U2);
    if (!computeInterval(up, du, du0du1, du0du2, isect2))
        return coplanarTriTri(N1, V0, V1, V2, U0, U1, U2);

    if (isect1[0] > isect1[1])
        std::swap(isect1[0], isect1[1]);
    if (isect2[0] > isect2[1])
        std::swap(isect2[0], isect2[1]);
    if (isect1[1] < isect2[0] || isect2[1] < isect1[0])
        return 0;
    return 1;
}

namespace {

enum class Crossing { OneSide, Found, NotFound };

// One pass of the contact-point search: where an edge of `t2` ending at its
// apex (the vertex alone on its side of the plane of `t1`) pierces `t1`.
Crossing pierce(const Triangle& t1, const Triangle& t2, Vector3D& out)
{
    const Vector3D m = unitLength(cross(t1.b - t1.a, t1.c - t1.a));
    const float offset = -dot(m, t1.a);
    const float e1 = dot(m, t2.a) + offset;
    const float e2 = dot(m, t2.b) + offset;
    const float e3 = dot(m, t2.c) + offset;
    if (e2 * e1 > 0.0f && e2 * e3 > 0.0f)
        return Crossing::OneSide;
    const Vector3D* v[3] = {&t2.a, &t2.b, &t2.c};
    const int apex = (e2 * e1 >= 0.0f) ? 2 : (e2 * e3 < 0.0f ? 1 : 0);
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
