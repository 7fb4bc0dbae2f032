/*
 * Provides the value type for positions and normals. The compound operators do the arithmetic in
 * place, and the binary ones call them on a by-value copy of an operand, so a change to a compound
 * operator also changes its binary form. Nothing checks indices or divisors.
 */
#pragma once

// Fixed-size vector type of the reconstruction (per-component arithmetic).

#include <cmath>
#include <type_traits>

namespace surface_fit {

template <class Real, unsigned Dim>
struct Point
{
    Real coords[Dim];

    Point()
    {
        for (unsigned d = 0; d < Dim; d++)
            coords[d] = Real(0);
    }
    // Takes exactly Dim values and casts each to Real, so integers may be mixed in. Disabled for
    // Dim 1, which keeps a lone scalar from converting to a Point.
    template <class... R, class = typename std::enable_if<sizeof...(R) == Dim && (Dim > 1)>::type>
    Point(R... values) : coords{Real(values)...}
    {
    }

    Real& operator[](int i) { return coords[i]; }
    const Real& operator[](int i) const { return coords[i]; }

    Point& operator+=(const Point& p)
    {
        for (unsigned d = 0; d < Dim; d++)
            coords[d] += p.coords[d];
        return *this;
    }
    Point& operator-=(const Point& p)
    {
        for (unsigned d = 0; d < Dim; d++)
            coords[d] -= p.coords[d];
        return *this;
    }
    Point& operator*=(Real s)
    {
        for (unsigned d = 0; d < Dim; d++)
            coords[d] *= s;
        return *this;
    }
    Point& operator/=(Real s)
    {
        for (unsigned d = 0; d < Dim; d++)
            coords[d] /= s;
        return *this;
    }
    friend Point operator+(Point a, const Point& b) { return a += b; }
    friend Point operator-(Point a, const Point& b) { return a -= b; }
    friend Point operator-(Point a)
    {
        for (unsigned d = 0; d < Dim; d++)
            a.coords[d] = -a.coords[d];
        return a;
    }
    friend Point operator*(Point a, Real s) { return a *= s; }
    friend Point operator*(Real s, Point a) { return a *= s; }
    friend Point operator/(Point a, Real s) { return a /= s; }
    // Exact comparison without tolerance; a point with a NaN component is not equal even to
    // itself.
    friend bool operator==(const Point& a, const Point& b)
    {
        for (unsigned d = 0; d < Dim; d++)
            if (!(a.coords[d] == b.coords[d]))
                return false;
        return true;
    }

    static Real Dot(const Point& a, const Point& b)
    {
        Real s = 0;
        for (unsigned d = 0; d < Dim; d++)
            s += a.coords[d] * b.coords[d];
        return s;
    }
    // No square root is taken: (1, 2, 2) gives 9, not 3.
    static Real SquareNorm(const Point& a) { return Dot(a, a); }
};

using Point3D = Point<double, 3>;

} // namespace surface_fit
