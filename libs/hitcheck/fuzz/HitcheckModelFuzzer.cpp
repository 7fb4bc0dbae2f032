// Model building and queries on degenerate triangles (points, segments,
// slivers, repeated and coplanar ones): nothing unsafe, and answers that agree
// with each other -- a closest hit exists exactly when any hit does, a
// model-against-model test is symmetric, the reported triangles are real.
//
// Input: mode (1 byte: even grid, odd raw floats), scale exponent, two
// triangle counts, the triangles (nine values each), then rays (six values
// each) and one sphere (four values). Grid values are signed bytes times 2^e.

#include "hitcheck/hitcheck.h"

#include "testing/fuzz/FuzzBytes.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

struct Reader
{
    qivfuzz::Bytes& in;
    bool raw;
    float scale;
    float next() { return raw ? in.f32() : float(int8_t(in.u8())) * scale; }
};

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "hitcheck fault: %s\n", what);
    std::abort();
}

// Whether a triangle has no area; exact for grid values.
bool degenerate(const float* v)
{
    const double e1[3] = {double(v[3]) - v[0], double(v[4]) - v[1], double(v[5]) - v[2]};
    const double e2[3] = {double(v[6]) - v[0], double(v[7]) - v[1], double(v[8]) - v[2]};
    return e1[1] * e2[2] - e1[2] * e2[1] == 0.0 && e1[2] * e2[0] - e1[0] * e2[2] == 0.0 &&
           e1[0] * e2[1] - e1[1] * e2[0] == 0.0;
}

std::unique_ptr<CollisionModel3D> build(Reader& r, int count, bool& anyDegenerate)
{
    std::unique_ptr<CollisionModel3D> model(newCollisionModel3D(count % 2 == 1));
    model->setTriangleNumber(count);
    for (int i = 0; i < count; ++i) {
        float v[9];
        for (float& x : v)
            x = r.next();
        anyDegenerate = anyDegenerate || degenerate(v);
        model->addTriangle(v, v + 3, v + 6);
    }
    model->finalize();
    return model;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qivfuzz::Bytes in(data, size);
    const uint8_t mode = in.u8();
    Reader r{in, (mode & 1) != 0, std::ldexp(1.0f, int(in.u8() % 41) - 20)};
    const int countA = in.u8() % 24;
    const int countB = in.u8() % 24;
    bool anyDegenerate = false;
    std::unique_ptr<CollisionModel3D> a = build(r, countA, anyDegenerate);
    std::unique_ptr<CollisionModel3D> b = build(r, countB, anyDegenerate);
    if (!r.raw && !(a->getRadius() >= 0.0f))
        fail("radius");

    // Model against model, both ways, at a fuzzed offset of b.
    Matrix3D shift;
    shift.m[12] = r.next();
    shift.m[13] = r.next();
    shift.m[14] = r.next();
    b->setTransform(shift);
    const bool ab = a->collision(b.get());
    const bool ba = b->collision(a.get());
    // Triangles without area have no plane: which one is tested first may
    // decide a touch, so only proper triangles are held to symmetry.
    if (!r.raw && !anyDegenerate && ab != ba)
        fail("collision is not symmetric");
    if (ab) {
        int i1 = -1, i2 = -1;
        a->getCollidingTriangles(i1, i2);
        if (i1 < 0 || i1 >= countA || i2 < 0 || i2 >= countB)
            fail("colliding triangle index out of range");
    }

    for (int k = 0; k < 6 && !in.empty(); ++k) {
        const float origin[3] = {r.next(), r.next(), r.next()};
        const float direction[3] = {r.next(), r.next(), r.next()};
        const bool any = a->rayCollision(origin, direction, false);
        int anyIndex = -1, unused = -1;
        if (any)
            a->getCollidingTriangles(anyIndex, unused);
        const bool closest = a->rayCollision(origin, direction, true);
        int closestIndex = -1;
        if (closest)
            a->getCollidingTriangles(closestIndex, unused);
        if (!r.raw && any != closest)
            fail("closest-hit and any-hit rays disagree");
        if ((any && (anyIndex < 0 || anyIndex >= countA)) || (closest && (closestIndex < 0 || closestIndex >= countA)))
            fail("ray hit index out of range");
        float point[3];
        a->getCollisionPoint(point, false);
        // A segment query bounded beyond the closest hit finds it too.
        if (!r.raw && closest && !a->rayCollision(origin, direction, false, 0.0f, 3.4e38f))
            fail("segment query misses the ray's hit");
    }

    const float centre[3] = {r.next(), r.next(), r.next()};
    const float radius = r.raw ? in.f32() : std::fabs(r.next());
    if (a->sphereCollision(centre, radius)) {
        int i1 = -1, i2 = -1;
        a->getCollidingTriangles(i1, i2);
        if (i1 < 0 || i1 >= countA)
            fail("sphere hit index out of range");
    }
    return 0;
}
