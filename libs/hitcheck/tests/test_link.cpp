// A caller of libhitcheck as the scanning program sees it: only the public
// header and the shared library. Also checks that the library exports exactly
// that interface.

#include "hitcheck/hitcheck.h"
#include "testing/Scenario.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <set>
#include <sstream>
#include <string>

namespace {

// Builds the unit square in the plane of height z from two triangles, indices 0 and 1, and returns
// it finalized, so a later addTriangle or finalize on it throws. One triangle goes in as nine
// numbers and the other as three pointers, which exercises both overloads.
std::unique_ptr<CollisionModel3D> square(float z)
{
    std::unique_ptr<CollisionModel3D> m(newCollisionModel3D(true));
    m->setTriangleNumber(2);
    m->addTriangle(0, 0, z, 1, 0, z, 1, 1, z);
    const float a[3] = {0, 0, z}, b[3] = {1, 1, z}, c[3] = {0, 1, z};
    m->addTriangle(a, b, c);
    m->finalize();
    return m;
}

// Returns the path of the loaded object that holds the address, or an empty string if dladdr finds
// none. The callers' search for the library name then fails as a normal test failure.
std::string fileOf(const void* address)
{
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname)
        return {};
    return info.dli_fname;
}

} // namespace

TEST(HitcheckPublicInterface, EntryPointsComeFromTheSharedLibrary)
{
    const std::string lib = fileOf(reinterpret_cast<const void*>(&newCollisionModel3D));
    EXPECT_NE(lib.find("libhitcheck.so"), std::string::npos) << lib;
    // Under the usual C++ ABI the first word of a polymorphic object is its vtable pointer, which
    // the cast below reads.
    std::unique_ptr<CollisionModel3D> m(newCollisionModel3D());
    // The object's code (its vtable) lives in the library too.
    EXPECT_NE(fileOf(*reinterpret_cast<void**>(m.get())).find("libhitcheck.so"), std::string::npos);
}

TEST(HitcheckPublicInterface, ModelsCollideAndAnswerRaysAndSpheres)
{
    auto low = square(0), high = square(2);
    EXPECT_FALSE(low->collision(high.get()));
    // Row 3 holds the translation: -2 brings the square at height 2 down onto the one at 0. The
    // matrix is first passed for a single call, then stored with setTransform, and both ways must
    // report contact.
    Matrix3D down = Matrix3D::Identity;
    down(3, 2) = -2;
    EXPECT_TRUE(low->collision(high.get(), -1, 0, down.m));
    high->setTransform(down);
    EXPECT_TRUE(low->collision(high.get()));
    int i1 = -1, i2 = -1;
    EXPECT_TRUE(low->getCollidingTriangles(i1, i2));
    EXPECT_TRUE(i1 == 0 || i1 == 1);

    // At x = 0.25, y = 0.75 the ray passes through the second triangle, where y > x. The stored
    // transform still applies, so the hit is at world height 0; in the model's own coordinates it
    // would be 2.
    const float origin[3] = {0.25f, 0.75f, 5}, dir[3] = {0, 0, -1};
    ASSERT_TRUE(high->rayCollision(origin, dir, true));
    float p[3];
    high->getCollisionPoint(p, false);
    EXPECT_FLOAT_EQ(p[2], 0.0f);

    const float centre[3] = {0.5f, 0.5f, 0.3f};
    EXPECT_TRUE(low->sphereCollision(centre, 0.5f));
    // The radius is measured from the model's origin to its farthest vertex, (1, 1, 0), not from
    // the middle of the square, which would give half of that.
    EXPECT_FLOAT_EQ(low->getRadius(), std::sqrt(2.0f));
}

// Catching by type needs the thrown and the caught typeinfo to match across the library boundary,
// which is why the export list in the last test includes them.
TEST(HitcheckPublicInterface, ExceptionsAreCaughtByTypeAcrossTheLibrary)
{
    std::unique_ptr<CollisionModel3D> open(newCollisionModel3D());
    auto done = square(0);
    EXPECT_THROW(open->collision(done.get()), Inconsistency);
    EXPECT_THROW(done->finalize(), Inconsistency);
    EXPECT_THROW(done->addTriangle(0, 0, 0, 1, 1, 1, 2, 2, 2), Inconsistency);
    // A time limit of -1 has already run out, while the 0 passed in the collision test above lets
    // the call finish.
    EXPECT_THROW(done->collision(done.get(), -1, -1), TimeoutExpired);
    EXPECT_THROW(open->setTriangleNumber(-3), std::length_error);
    try {
        open->collision(done.get());
        FAIL();
    } catch (const Inconsistency&) {
    }
}

TEST(HitcheckPublicInterface, FreeFunctionsAndValueTypes)
{
    // The two triangles lie in the planes z = 0 and y = 0 and share the edge from (0, 0, 0) to (1,
    // 0, 0).
    float V0[3] = {0, 0, 0}, V1[3] = {1, 0, 0}, V2[3] = {0, 1, 0};
    float U0[3] = {0, 0, 0}, U1[3] = {1, 0, 0}, U2[3] = {0, 0, 1};
    EXPECT_EQ(tri_tri_intersect(V0, V1, V2, U0, U1, U2), 1);
    // The W triangle is the V triangle moved by (2, 2) within the same plane, so the two are
    // coplanar but apart.
    float N[3] = {0, 0, 1}, W0[3] = {2, 2, 0}, W1[3] = {3, 2, 0}, W2[3] = {2, 3, 0};
    EXPECT_EQ(coplanar_tri_tri(N, V0, V1, V2, W0, W1, W2), 0);

    float centre[3] = {0, 0, 10}, origin[3] = {0, 0, 0}, up[3] = {0, 0, 1}, point[3];
    ASSERT_TRUE(SphereRayCollision(centre, 2, origin, up, point));
    EXPECT_FLOAT_EQ(point[2], 8.0f);
    float c2[3] = {0, 0, 11};
    EXPECT_TRUE(SphereSphereCollision(centre, 1, c2, 1, point));

    // A default matrix is the identity, so setting one entry makes a pure translation by 4, whose
    // inverse translates by -4.
    Matrix3D m;
    m(3, 0) = 4;
    const Matrix3D inv = m.Inverse();
    EXPECT_FLOAT_EQ(inv(3, 0), -4.0f);
    EXPECT_FLOAT_EQ((m * inv).Determinant(), 1.0f);
    EXPECT_FLOAT_EQ(m.Adjoint()(0, 0), 1.0f);
    EXPECT_EQ(Matrix3D::Identity.m[5], 1.0f);
    EXPECT_EQ(Vector3D::Zero.y, 0.0f);
    EXPECT_LT(get_tick_count(), (1u << 20) * 1000u);
}

TEST(HitcheckPublicInterface, SystemsTakeModelsSpheresAndUpdaters)
{
    // The updater hands out a pointer to its own matrix, so it has to outlive the systems using
    // it; it is declared outside the loop for that. The identity matrix leaves b on top of a.
    struct Fixed : TransformUpdater
    {
        Matrix3D m;
        const float* update() const override { return m.m; }
    } updater;
    auto a = square(0), b = square(0);
    // The unary plus turns each lambda into a plain function pointer, since a braced list needs
    // one common element type.
    for (auto make : {+[] { return HITCHECK::newSpheresSystem(); }, +[] { return HITCHECK::newSweepPruneSystem(16); }}) {
        std::unique_ptr<HITCHECK::MultiObjectSystem> s(make());
        const float at[3] = {0, 0, 0}, sphereAt[3] = {0.5f, 0.5f, 0.2f};
        EXPECT_EQ(s->add_object(a.get(), at), 0);
        EXPECT_EQ(s->add_object(b.get(), &updater), 1);
        EXPECT_EQ(s->add_sphere_object(0.5f, sphereAt), 2);
        EXPECT_EQ(s->get_collision_model(1), b.get());
        EXPECT_EQ(s->check_collisions(false), 3);
        EXPECT_EQ(s->check_collisions(true), 3); // both squares touch each other and the sphere
        HITCHECK::CollisionDetails d;
        ASSERT_TRUE(s->get_collision(0, d));
        EXPECT_EQ(d.id1, 0);
        EXPECT_EQ(d.id2, 1);
        // Without the sphere only the pair 0 and 1 is left. The other ids stay valid, so 1 still
        // names b below.
        s->remove_object(2);
        EXPECT_EQ(s->check_collisions(true), 1);
        const float away[3] = {100, 0, 0};
        s->move_object(1, away);
        EXPECT_EQ(s->check_collisions(false), 0);
    }
}

TEST(HitcheckPublicInterface, LibraryExportsExactlyItsInterface)
{
    const auto run = qivtest::runProgram("/usr/bin/nm", {"-D", "--defined-only", "-C", HITCHECK_SO_PATH});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::set<std::string> names;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        // "<address> <type> <name>"
        const auto first = line.find(' ');
        const auto second = line.find(' ', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        // Names may contain spaces, as in "vtable for ...", so the rest of the line is taken
        // whole. The set also merges destructor variants that demangle to the same text.
        names.insert(line.substr(second + 1));
    }
    // The first two names have no parameter list because they have C linkage. The comparison runs
    // both ways, so adding or removing an export means editing this list.
    const std::set<std::string> expected = {
        "tri_tri_intersect",
        "coplanar_tri_tri",
        "get_tick_count()",
        "newCollisionModel3D(bool)",
        "SphereRayCollision(float const*, float, float const*, float const*, float*)",
        "SphereSphereCollision(float*, float, float*, float, float*)",
        "operator*(Matrix3D const&, Matrix3D const&)",
        "Matrix3D::Determinant() const",
        "Matrix3D::Adjoint() const",
        "Matrix3D::Inverse() const",
        "Matrix3D::Identity",
        "Vector3D::Zero",
        "CollisionModel3D::~CollisionModel3D()",
        "vtable for CollisionModel3D",
        "typeinfo for CollisionModel3D",
        "typeinfo name for CollisionModel3D",
        "HITCHECK::newSpheresSystem()",
        "HITCHECK::newSweepPruneSystem(int)",
        "HITCHECK::MultiObjectSystem::~MultiObjectSystem()",
        "vtable for HITCHECK::MultiObjectSystem",
        "typeinfo for HITCHECK::MultiObjectSystem",
        "typeinfo name for HITCHECK::MultiObjectSystem",
        "typeinfo for Inconsistency",
        "typeinfo name for Inconsistency",
        "typeinfo for TimeoutExpired",
        "typeinfo name for TimeoutExpired",
    };
    std::set<std::string> extra, missing;
    for (const auto& n : names)
        if (!expected.count(n))
            extra.insert(n);
    for (const auto& n : expected)
        if (!names.count(n))
            missing.insert(n);
    std::string report;
    for (const auto& n : extra)
        report += "extra: " + n + "\n";
    for (const auto& n : missing)
        report += "missing: " + n + "\n";
    EXPECT_TRUE(report.empty()) << report;
}
