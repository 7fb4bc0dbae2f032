#pragma once

// Square matrices stored column by column: element (row r, column c) is coords[c][r].

#include "geometry/Point.h"

namespace surface_fit {

template <class Real, int N>
struct XForm
{
    Real coords[N][N]; // [column][row]

    XForm()
    {
        for (int c = 0; c < N; c++)
            for (int r = 0; r < N; r++)
                coords[c][r] = Real(0);
    }
    Real* operator[](int c) { return coords[c]; }
    const Real* operator[](int c) const { return coords[c]; }
    Real& operator()(int r, int c) { return coords[c][r]; }
    const Real& operator()(int r, int c) const { return coords[c][r]; }

    static XForm Identity()
    {
        XForm m;
        for (int i = 0; i < N; i++)
            m.coords[i][i] = Real(1);
        return m;
    }

    XForm operator*(const XForm& b) const
    {
        XForm m;
        for (int r = 0; r < N; r++)
            for (int c = 0; c < N; c++)
            {
                Real s = 0;
                for (int k = 0; k < N; k++)
                    s += (*this)(r, k) * b(k, c);
                m(r, c) = s;
            }
        return m;
    }

    XForm transpose() const
    {
        XForm m;
        for (int r = 0; r < N; r++)
            for (int c = 0; c < N; c++)
                m(r, c) = (*this)(c, r);
        return m;
    }

    // Determinant of the (N-1)x(N-1) matrix without column c and row r.
    Real subDeterminant(int c, int r) const
    {
        XForm<Real, N - 1> m;
        for (int cc = 0, ci = 0; cc < N; cc++)
        {
            if (cc == c)
                continue;
            for (int rr = 0, ri = 0; rr < N; rr++)
            {
                if (rr == r)
                    continue;
                m.coords[ci][ri] = coords[cc][rr];
                ri++;
            }
            ci++;
        }
        return m.determinant();
    }

    // Expansion along the first row of storage (coords[c][0]).
    Real determinant() const
    {
        Real det = 0;
        for (int c = 0; c < N; c++)
            det += ((c & 1) ? Real(-1) : Real(1)) * coords[c][0] * subDeterminant(c, 0);
        return det;
    }

    // Adjugate over determinant; not finite for a singular matrix.
    XForm inverse() const
    {
        XForm m;
        Real d = determinant();
        for (int r = 0; r < N; r++)
            for (int c = 0; c < N; c++)
                m(r, c) = ((((r + c) & 1) ? Real(-1) : Real(1)) * minor(c, r)) / d;
        return m;
    }

    // Determinant without row i and column j.
    Real minor(int i, int j) const { return subDeterminant(j, i); }

    // M * p; for N = 4 the point is (p, 1) and the first three components are returned.
    Point<Real, 3> apply(const Point<Real, 3>& p) const
    {
        Point<Real, 3> q;
        for (int r = 0; r < 3; r++)
        {
            Real s = 0;
            for (int c = 0; c < 3 && c < N; c++)
                s += (*this)(r, c) * p[c];
            if (N == 4)
                s += (*this)(r, N - 1);
            q[r] = s;
        }
        return q;
    }
};

template <class Real>
struct XForm<Real, 1>
{
    Real coords[1][1];
    XForm() { coords[0][0] = 0; }
    Real determinant() const { return coords[0][0]; }
};

} // namespace surface_fit
