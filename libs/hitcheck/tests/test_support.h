#pragma once

// Fixtures shared by the collision tests: random numbers, meshes, transforms,
// and the exact CGAL oracle.

#include "collision_model.h"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/intersections.h>
#include <CGAL/squared_distance_3.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace hctest {

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using P3 = K::Point_3;

struct Rng
{
    explicit Rng(unsigned seed) : engine(seed) {}
    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(engine); }
    int index(int n) { return std::uniform_int_distribution<int>(0, n - 1)(engine); }
    bool chance(double p) { return std::bernoulli_distribution(p)(engine); }
    Vector3D point(float lo, float hi) { return {uniform(lo, hi), uniform(lo, hi), uniform(lo, hi)}; }
    std::mt19937 engine;
};

struct Tri
{
    Vector3D a, b, c;
};
using Mesh = std::vector<Tri>;

inline P3 cg(const Vector3D& v)
{
    return P3(v.x, v.y, v.z);
}
inline K::Triangle_3 cg(const Tri& t)
{
    return K::Triangle_3(cg(t.a), cg(t.b), cg(t.c));
}

// Random triangles with vertices near random points of a cube.
inline Mesh randomSoup(Rng& rng, int n, float extent, float triSize)
{
    Mesh m;
    for (int i = 0; i < n; ++i) {
        const Vector3D c = rng.point(-extent, extent);
        auto near = [&]() { return c + rng.point(-triSize, triSize); };
        m.push_back({near(), near(), near()});
    }
    return m;
}

// A closed sphere-like surface: rings x segments quads, two triangles each,
// the radius varied by a bumpy function of direction.
inline Mesh bumpySphere(int rings, int segments, float radius, float bump)
{
    std::vector<Vector3D> v;
    const float pi = 3.14159265358979f;
    for (int r = 0; r <= rings; ++r) {
        const float theta = pi * static_cast<float>(r) / static_cast<float>(rings);
        for (int s = 0; s < segments; ++s) {
            const float phi = 2.0f * pi * static_cast<float>(s) / static_cast<float>(segments);
            const float rr = radius * (1.0f + bump * std::sin(5.0f * theta) * std::cos(7.0f * phi));
            v.push_back({rr * std::sin(theta) * std::cos(phi), rr * std::sin(theta) * std::sin(phi),
                         rr * std::cos(theta)});
        }
    }
    Mesh m;
    auto at = [&](int r, int s) { return v[static_cast<std::size_t>(r * segments + (s % segments))]; };
    for (int r = 0; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            if (r > 0)
                m.push_back({at(r, s), at(r + 1, s), at(r, s + 1)});
            if (r + 1 < rings)
                m.push_back({at(r, s + 1), at(r + 1, s), at(r + 1, s + 1)});
        }
    return m;
}

// A rigid transform: a uniformly random rotation and a translation.
inline Matrix3D rigid(Rng& rng, const Vector3D& translation)
{
    float q[4];
    float n2 = 0;
    do {
        n2 = 0;
        for (float& x : q) {
            x = rng.uniform(-1, 1);
            n2 += x * x;
        }
    } while (n2 < 0.01f || n2 > 1.0f);
    const float inv = 1.0f / std::sqrt(n2);
    const float w = q[0] * inv, x = q[1] * inv, y = q[2] * inv, z = q[3] * inv;
    Matrix3D m;
    // Row i is the image of axis i (points are row vectors).
    m(0, 0) = 1 - 2 * (y * y + z * z);
    m(0, 1) = 2 * (x * y + w * z);
    m(0, 2) = 2 * (x * z - w * y);
    m(1, 0) = 2 * (x * y - w * z);
    m(1, 1) = 1 - 2 * (x * x + z * z);
    m(1, 2) = 2 * (y * z + w * x);
    m(2, 0) = 2 * (x * z + w * y);
    m(2, 1) = 2 * (y * z - w * x);
    m(2, 2) = 1 - 2 * (x * x + y * y);
    m(3, 0) = translation.x;
    m(3, 1) = translation.y;
    m(3, 2) = translation.z;
    return m;
}

inline Matrix3D translation(float x, float y, float z)
{
    Matrix3D m;
    m(3, 0) = x;
    m(3, 1) = y;
    m(3, 2) = z;
    return m;
}

inline void fill(CollisionModel3D& model, const Mesh& mesh)
{
    model.setTriangleNumber(static_cast<int>(mesh.size()));
    for (const Tri& t : mesh)
        model.addTriangle(t.a, t.b, t.c);
}

inline HITCHECK::CollisionModel3DImpl* built(const Mesh& mesh, bool cacheInverse = false)
{
    auto* m = new HITCHECK::CollisionModel3DImpl(cacheInverse);
    fill(*m, mesh);
    m->finalize();
    return m;
}

// Whether `decide` gives the same answer on `count` small perturbations of
// its input: `decide(scale)` evaluates the exact predicate on an input moved by
// random offsets of magnitude `scale` (0 for the input itself).
inline bool stableUnder(const std::function<bool(float)>& decide, float scale, int count = 6)
{
    const bool base = decide(0.0f);
    for (int i = 0; i < count; ++i)
        if (decide(scale) != base)
            return false;
    return true;
}

} // namespace hctest
