#pragma once

// Plain conjugate gradients on any operator: M(in, out) writes A * in into out.

#include <cmath>
#include <vector>

#include "core/Parallel.h"

namespace surface_fit {

// At most `iterations` iterations on M x = b (length dim), from the x given; stops
// when the squared residual norm falls to eps^2 times its initial value (at once
// when it starts at or below eps^2). Returns the iterations completed.
template <class Operator>
int SolveCG(const Operator& M, size_t dim, const double* b, int iterations, double* x, double eps)
{
    double eps2 = eps * eps;
    std::vector<double> r(dim), d(dim), q(dim);
    long long n = static_cast<long long>(dim);
    M(x, r.data());
    double s[1];
    ParallelSums<1>(0, n, s, [&](long long i, double (&acc)[1]) {
        r[i] = b[i] - r[i];
        d[i] = r[i];
        acc[0] += r[i] * r[i];
    });
    double delta = s[0];
    if (delta <= eps2)
        return 0;
    if (iterations <= 0)
        return 0;
    double tol = eps2 * delta;
    if (delta <= tol)
        return 0;
    for (int it = 0;; it++)
    {
        M(d.data(), q.data());
        double dq = ParallelSum(0, n, [&](long long i) { return d[i] * q[i]; });
        if (dq == 0 || std::isnan(dq))
            return it;
        double alpha = delta / dq, deltaOld = delta;
        if (it % 50 == 49)
        {
            ParallelFor(0, n, [&](long long i) { x[i] += alpha * d[i]; });
            M(x, r.data());
            ParallelSums<1>(0, n, s, [&](long long i, double (&acc)[1]) {
                r[i] = b[i] - r[i];
                acc[0] += r[i] * r[i];
            });
        }
        else
            ParallelSums<1>(0, n, s, [&](long long i, double (&acc)[1]) {
                r[i] -= alpha * q[i];
                acc[0] += r[i] * r[i];
                x[i] += alpha * d[i];
            });
        delta = s[0];
        double beta = delta / deltaOld;
        ParallelFor(0, n, [&](long long i) { d[i] = r[i] + beta * d[i]; });
        if (it + 1 >= iterations || delta <= tol)
            return it + 1;
    }
}

} // namespace surface_fit
