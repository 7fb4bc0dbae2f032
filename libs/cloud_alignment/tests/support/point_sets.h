// Point sets for the triangulation tests: random and adversarial layouts.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace catest {

using Coords = std::vector<double>; // x0, y0, x1, y1, ...

inline Coords random_uniform(std::size_t n, uint32_t seed, double lo = 0.0, double hi = 1.0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    Coords c;
    for (std::size_t i = 0; i < n; ++i) {
        c.push_back(u(rng));
        c.push_back(u(rng));
    }
    return c;
}

inline Coords grid(int nx, int ny, double step, double x0 = 0.0, double y0 = 0.0) {
    Coords c;
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            c.push_back(x0 + i * step);
            c.push_back(y0 + j * step);
        }
    return c;
}

// Integer points on circles x^2 + y^2 = r^2 (exactly co-circular) plus their centres.
inline Coords cocircular_integer() {
    Coords c;
    const int radii[] = {5, 25, 65};
    for (int r : radii)
        for (int x = -r; x <= r; ++x)
            for (int y = -r; y <= r; ++y)
                if (x * x + y * y == r * r) {
                    c.push_back(x);
                    c.push_back(y);
                }
    c.push_back(0.0);
    c.push_back(0.0);
    return c;
}

// Points on a circle by trigonometry: co-circular up to rounding.
inline Coords circle_trig(int n, double r) {
    Coords c;
    for (int i = 0; i < n; ++i) {
        const double a = 2.0 * M_PI * i / n;
        c.push_back(r * std::cos(a));
        c.push_back(r * std::sin(a));
    }
    return c;
}

// Collinear runs along several lines (some with inexact slopes) plus random points.
inline Coords collinear_runs(uint32_t seed) {
    Coords c;
    for (int i = 0; i < 40; ++i) {
        c.push_back(i * 0.1);
        c.push_back(0.3 + i * 0.1 * 0.7);
        c.push_back(i * 0.05);
        c.push_back(2.0);
        c.push_back(-1.0);
        c.push_back(i * 0.025);
    }
    const Coords r = random_uniform(200, seed, -1.0, 4.0);
    c.insert(c.end(), r.begin(), r.end());
    return c;
}

// Random points, some repeated exactly several times.
inline Coords with_duplicates(uint32_t seed) {
    Coords c = random_uniform(300, seed);
    const std::size_t n = c.size() / 2;
    for (std::size_t i = 0; i < n; i += 3) {
        c.push_back(c[2 * i]);
        c.push_back(c[2 * i + 1]);
        c.push_back(c[2 * i]);
        c.push_back(c[2 * i + 1]);
    }
    return c;
}

// A grid whose points are moved by a few units in the last place.
inline Coords jittered_grid(uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> ulps(-3, 3);
    Coords c = grid(25, 25, 0.1, 0.35, 0.15);
    for (double& v : c) {
        int k = ulps(rng);
        while (k > 0) {
            v = std::nextafter(v, 1e9);
            --k;
        }
        while (k < 0) {
            v = std::nextafter(v, -1e9);
            ++k;
        }
    }
    return c;
}

// Clusters of very different scale.
inline Coords clusters(uint32_t seed) {
    Coords c = random_uniform(200, seed, 0.0, 1000.0);
    const Coords tight = random_uniform(200, seed + 1, 500.0, 500.0 + 1e-6);
    c.insert(c.end(), tight.begin(), tight.end());
    return c;
}

struct NamedSet {
    std::string name;
    Coords coords;
};

inline std::vector<NamedSet> adversarial_sets() {
    return {
        {"random", random_uniform(2000, 7)},
        {"integer_grid", grid(30, 30, 1.0)},
        {"decimal_grid", grid(30, 30, 0.1, 0.3, -0.7)},
        {"jittered_grid", jittered_grid(3)},
        {"cocircular_integer", cocircular_integer()},
        {"circle_trig", circle_trig(100, 1.0)},
        {"collinear_runs", collinear_runs(11)},
        {"duplicates", with_duplicates(5)},
        {"clusters", clusters(9)},
    };
}

} // namespace catest
