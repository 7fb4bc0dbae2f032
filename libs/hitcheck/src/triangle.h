#pragma once

// The exact tests at the leaves of every query: triangle against segment,
// sphere and triangle, and the contact point of two touching triangles.

#include "vector_ops.h"

namespace HITCHECK {

class Triangle
{
public:
    Vector3D a, b, c;
    Vector3D centroid; // (a + b + c) * 0.33333334f

    Triangle() = default;
    Triangle(const Vector3D& a_, const Vector3D& b_, const Vector3D& c_);

    // The segment from o along d, `length` units of d long, meets the
    // triangle at t in (0, length]. `point` is written once t is in range,
    // `t` only on a hit. Parallel segments and zero-area triangles never hit.
    bool intersect(const Vector3D& o, const Vector3D& d, Vector3D& point, float& t, float length) const;

    // The ball (centre, radius) touches the triangle; `point` receives the
    // contact point (on a miss, the last candidate examined).
    bool intersect(const Vector3D& centre, float radius, Vector3D& point) const;

    // tri_tri_intersect on this triangle's vertices and the other's.
    bool intersect(const Triangle& other) const;
};

// The plane of triangle V in the triangle-triangle test, worked out once for
// testing V against many triangles U (double precision; the tolerance is
// relative to V's size).
struct TriTriPlane
{
    explicit TriTriPlane(const Vector3D& a, const Vector3D& b, const Vector3D& c);
    double v[3][3]; // V0, V1, V2
    double n[3];    // (V1 - V0) x (V2 - V0), not normalised
    double w;       // n . V0
    double limit2;  // squared plane distances (times |n|) up to this count as 0
    // A triangle narrower than its own plane tolerance has no plane worth the
    // name: it is tested as its longest edge, or as a point when its vertices
    // coincide.
    enum class Shape { Triangle, Segment, Point } shape;
    int from, to; // the vertices of the longest edge
};

// tri_tri_intersect of V (given by its plane) and U.
int triTriIntersect(const TriTriPlane& v, const Vector3D& u0, const Vector3D& u1, const Vector3D& u2);

// A point where the two triangles meet, or the origin when none is found
// (always for coplanar triangles).
Vector3D my_tri_tri_intersect(const Triangle& t1, const Triangle& t2);

// Implementations of the exported tri_tri_intersect / coplanar_tri_tri.
int triTriIntersect(const float V0[3], const float V1[3], const float V2[3], const float U0[3], const float U1[3],
                    const float U2[3]);
int coplanarTriTri(const float N[3], const float V0[3], const float V1[3], const float V2[3], const float U0[3],
                   const float U1[3], const float U2[3]);

// The two axes kept by the dominant-axis projection of normal n, in
// increasing order.
void projectionAxes(const Vector3D& n, int& i1, int& i2);

// Whether p (in the plane of a, b, c) lies inside the triangle in the
// projection on axes (i1, i2); edges count as inside, NaN as outside.
bool insideProjected(const Vector3D& p, const Vector3D& a, const Vector3D& b, const Vector3D& c, int i1, int i2);

} // namespace HITCHECK
