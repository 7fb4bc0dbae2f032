#pragma once

// Triangulation of a closed polygon in space (not necessarily planar) into n - 2
// triangles on its own vertices. Three and four points follow fixed rules; five
// and more take a triangulation of smallest total area (dynamic program over
// sub-polygons, memoised in two n x n tables).

#include <array>
#include <cstddef>
#include <vector>

#include "geometry/Point.h"

namespace surface_fit {

template <unsigned K>
struct SimplexIndex
{
    int idx[K + 1];
    int& operator[](int i) { return idx[i]; }
    int operator[](int i) const { return idx[i]; }
};

template <class Real, unsigned Dim>
class _MinimalAreaTriangulation
{
public:
    _MinimalAreaTriangulation(const Point<Real, Dim>* vertices, size_t vertexCount)
        : vertexCount(vertexCount), vertices(vertices)
    {
    }

    std::vector<SimplexIndex<2>> getTriangulation();

    // Area of triangle (a, b, c): sqrt((|u|^2 |v|^2 - (u.v)^2) / 4), u = b - a, v = c - a; 0 when negative.
    static double Area(const Point<Real, Dim>& a, const Point<Real, Dim>& b, const Point<Real, Dim>& c);
    static double SquaredArea(const Point<Real, Dim>& a, const Point<Real, Dim>& b, const Point<Real, Dim>& c);

    std::vector<double> bestArea; // [i * n + j]: best area of sub-polygon (i, j), -1 until computed
    std::vector<int> bestSplit;   // [i * n + j]: apex of the triangle on base (i, j), -1 for none
    size_t vertexCount;
    const Point<Real, Dim>* vertices;

private:
    void _set();
    double _subPolygonArea(size_t i, size_t j);
    void _addTriangles(size_t i, size_t j, std::vector<SimplexIndex<2>>& out) const;
};

// n >= 3 points; returns the triangles (fewer than n - 2 only when no split could be found).
template <class Real, unsigned Dim>
std::vector<SimplexIndex<2>> MinimalAreaTriangulation(const Point<Real, Dim>* vertices, size_t vertexCount)
{
    _MinimalAreaTriangulation<Real, Dim> mat(vertices, vertexCount);
    return mat.getTriangulation();
}

// ---------------------------------------------------------------------------

template <class Real, unsigned Dim>
double _MinimalAreaTriangulation<Real, Dim>::SquaredArea(const Point<Real, Dim>& a, const Point<Real, Dim>& b,
                                                          const Point<Real, Dim>& c)
{
    Point<Real, Dim> u = b - a, v = c - a;
    double uu = Point<Real, Dim>::SquareNorm(u), vv = Point<Real, Dim>::SquareNorm(v);
    double uv = Point<Real, Dim>::Dot(u, v);
    return (uu * vv - uv * uv) / 4;
}

template <class Real, unsigned Dim>
double _MinimalAreaTriangulation<Real, Dim>::Area(const Point<Real, Dim>& a, const Point<Real, Dim>& b,
                                                   const Point<Real, Dim>& c)
{
    double a2 = SquaredArea(a, b, c);
    return a2 < 0 ? 0 : std::sqrt(a2);
}

template <class Real, unsigned Dim>
std::vector<SimplexIndex<2>> _MinimalAreaTriangulation<Real, Dim>::getTriangulation()
{
    std::vector<SimplexIndex<2>> triangles;
    size_t n = vertexCount;
    if (n < 3)
        return triangles;
    if (n == 3)
    {
        triangles.push_back({{0, 1, 2}});
        return triangles;
    }
    if (n == 4)
    {
        // One triangle of each split enters the comparison.
        double a0 = SquaredArea(vertices[2], vertices[3], vertices[0]);
        double a1 = SquaredArea(vertices[3], vertices[1], vertices[2]);
        if (a0 > a1)
        {
            triangles.push_back({{0, 1, 3}});
            triangles.push_back({{3, 1, 2}});
        }
        else
        {
            triangles.push_back({{0, 1, 2}});
            triangles.push_back({{2, 3, 0}});
        }
        return triangles;
    }
    _set();
    _addTriangles(1, 0, triangles);
    return triangles;
}

template <class Real, unsigned Dim>
void _MinimalAreaTriangulation<Real, Dim>::_set()
{
    size_t n = vertexCount;
    bestArea.assign(n * n, -1.0);
    bestSplit.assign(n * n, -1);
    _subPolygonArea(1, 0);
}

template <class Real, unsigned Dim>
double _MinimalAreaTriangulation<Real, Dim>::_subPolygonArea(size_t i, size_t j)
{
    size_t n = vertexCount;
    size_t k = i * n + j;
    if (bestSplit[k] != -1)
        return bestArea[k];
    size_t jj = j >= i ? j : j + n;
    if (jj == i || jj == i + 1)
    {
        bestArea[k] = 0;
        return 0;
    }
    double best = 3.4028234663852886e38;
    int split = -1;
    for (size_t r = i + 1; r < jj; r++)
    {
        size_t m = r % n;
        double t = Area(vertices[i], vertices[m], vertices[j % n]);
        if (bestArea[i * n + m] < 0)
        {
            t += _subPolygonArea(m, j);
            if (t > best)
                continue;
            t += _subPolygonArea(i, m);
            if (t >= best)
                continue;
        }
        else
        {
            t += bestArea[i * n + m];
            if (t > best)
                continue;
            t += _subPolygonArea(m, j);
            if (t >= best)
                continue;
        }
        best = t;
        split = static_cast<int>(m);
    }
    bestArea[k] = best;
    bestSplit[k] = split;
    return best;
}

template <class Real, unsigned Dim>
void _MinimalAreaTriangulation<Real, Dim>::_addTriangles(size_t i, size_t j, std::vector<SimplexIndex<2>>& out) const
{
    size_t n = vertexCount;
    for (;;)
    {
        if (j < i)
            j += n;
        if (j == i || j == i + 1)
            return;
        int m = bestSplit[i * n + (j % n)];
        if (m < 0)
            return;
        out.push_back({{static_cast<int>(i), m, static_cast<int>(j % n)}});
        _addTriangles(i, static_cast<size_t>(m), out);
        i = static_cast<size_t>(m);
    }
}

} // namespace surface_fit
