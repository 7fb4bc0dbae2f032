// Building and querying models whose coordinates are of any magnitude from
// 1e-30 to 1e30: the same answers as at unit size, with points and radii in
// proportion, never a silent miss from overflowing or vanishing products.

#include "test_support.h"

#include <gtest/gtest.h>

#include <memory>

using namespace hctest;
using HITCHECK::CollisionModel3DImpl;

namespace {

// Relative closeness, for values of any magnitude.
::testing::AssertionResult near(float got, double want, double scale)
{
    if (std::fabs(double(got) - want) <= 1e-5 * scale)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got << " is not " << want << " (scale " << scale << ")";
}

Mesh timesM(const Mesh& m, float s)
{
    Mesh out;
    for (const Tri& t : m)
        out.push_back({t.a * s, t.b * s, t.c * s});
    return out;
}

// Two unit squares, at z = 0 and z = 2.
const Mesh twoSquares{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}},
                      {{0, 0, 0}, {1, 1, 0}, {0, 1, 0}},
                      {{0, 0, 2}, {1, 0, 2}, {1, 1, 2}},
                      {{0, 0, 2}, {1, 1, 2}, {0, 1, 2}}};

class HitcheckMagnitudes : public ::testing::TestWithParam<float>
{
};

TEST_P(HitcheckMagnitudes, BuildingAndQueriesScaleWithTheCoordinates)
{
    const float M = GetParam();
    std::unique_ptr<CollisionModel3DImpl> model(built(timesM(twoSquares, M)));
    // The farthest vertex, (1, 1, 2) M.
    EXPECT_TRUE(near(model->getRadius(), std::sqrt(6.0) * M, M));

    // Rays: the nearest hit, the first hit, a too short segment, and a
    // direction of magnitude M (lengths in its units).
    {
        const float o[3] = {0.25f * M, 0.75f * M, 5 * M}, down[3] = {0, 0, -1};
        ASSERT_TRUE(model->rayCollision(o, down, true, 0, 1e31f));
        float p[3];
        model->getCollisionPoint(p);
        EXPECT_TRUE(near(p[0], 0.25 * M, M));
        EXPECT_TRUE(near(p[1], 0.75 * M, M));
        EXPECT_TRUE(near(p[2], 2.0 * M, M));
        int i1 = -1, i2 = -1;
        model->getCollidingTriangles(i1, i2);
        EXPECT_EQ(i1, 3);
        EXPECT_TRUE(model->rayCollision(o, down, false));
        EXPECT_FALSE(model->rayCollision(o, down, true, 0, 2 * M));
        const float longDown[3] = {0, 0, -2 * M};
        ASSERT_TRUE(model->rayCollision(o, longDown, true, 0, 1.6f));
        model->getCollisionPoint(p);
        EXPECT_TRUE(near(p[2], 2.0 * M, M));
        // Beside the squares: no hit.
        const float aside[3] = {1.5f * M, 0.5f * M, 5 * M};
        EXPECT_FALSE(model->rayCollision(aside, down, true));
        EXPECT_FALSE(model->rayCollision(aside, down, false));
    }

    // Spheres: over a face, over an edge, and clear of both planes.
    {
        float p[3];
        const float face[3] = {0.5f * M, 0.5f * M, 0.3f * M};
        ASSERT_TRUE(model->sphereCollision(face, 0.5f * M));
        model->getCollisionPoint(p);
        EXPECT_TRUE(near(p[2], 0.0, M));
        const float edge[3] = {1.3f * M, 0.5f * M, 0};
        ASSERT_TRUE(model->sphereCollision(edge, 0.5f * M));
        model->getCollisionPoint(p);
        EXPECT_TRUE(near(p[0], 1.0 * M, M));
        EXPECT_TRUE(near(p[1], 0.5 * M, M));
        const float between[3] = {0.5f * M, 0.5f * M, 1.0f * M};
        EXPECT_FALSE(model->sphereCollision(between, 0.5f * M));
        const float beyondEdge[3] = {1.6f * M, 0.5f * M, 0};
        EXPECT_FALSE(model->sphereCollision(beyondEdge, 0.5f * M));
    }

    // Model against model: a square standing upright through the lower one,
    // then lifted clear of it by 1 % of the size, and placed far away.
    {
        const Mesh upright{{{0.5f * M, -0.5f * M, -0.5f * M}, {0.5f * M, 1.5f * M, -0.5f * M},
                            {0.5f * M, 0.5f * M, 0.5f * M}}};
        std::unique_ptr<CollisionModel3DImpl> other(built(upright));
        EXPECT_TRUE(model->collision(other.get()));
        float p[3];
        model->getCollisionPoint(p);
        EXPECT_TRUE(near(p[0], 0.5 * M, M));
        EXPECT_TRUE(near(p[2], 0.0, M));
        other->setTransformMatrix(translation(0, 0, -0.51f * M));
        EXPECT_FALSE(model->collision(other.get()));
        other->setTransformMatrix(translation(0, 0, 0.01f * M)); // crossing the lower square
        EXPECT_TRUE(model->collision(other.get()));
        other->setTransformMatrix(translation(10 * M, 0, 0));
        EXPECT_FALSE(model->collision(other.get()));
        // Both models moved together by 1e3 M: the same answers.
        model->setTransformMatrix(translation(1e3f * M, 0, 0));
        other->setTransformMatrix(translation(1e3f * M, 0, 0));
        EXPECT_TRUE(model->collision(other.get()));
        other->setTransformMatrix(translation(1e3f * M, 0, -0.51f * M));
        EXPECT_FALSE(model->collision(other.get()));
    }

    // The triangle-triangle test itself.
    {
        float V0[3] = {0, 0, 0}, V1[3] = {M, 0, 0}, V2[3] = {0, M, 0};
        float U0[3] = {0.2f * M, 0.2f * M, -M}, U1[3] = {0.3f * M, 0.2f * M, M}, U2[3] = {0.2f * M, 0.3f * M, M};
        EXPECT_EQ(tri_tri_intersect(V0, V1, V2, U0, U1, U2), 1);
        float W0[3] = {0.2f * M, 0.2f * M, 0.01f * M}, W1[3] = {0.3f * M, 0.2f * M, M},
              W2[3] = {0.2f * M, 0.3f * M, M};
        EXPECT_EQ(tri_tri_intersect(V0, V1, V2, W0, W1, W2), 0);
    }

    // The model-free sphere tests.
    {
        const float centre[3] = {0, 0, 10 * M}, origin[3] = {0, 0, 0}, up[3] = {0, 0, 1};
        float p[3] = {7, 7, 7};
        ASSERT_TRUE(SphereRayCollision(centre, 2 * M, origin, up, p));
        EXPECT_TRUE(near(p[2], 8.0 * M, M));
        const float aside[3] = {0, 3 * M, 0};
        EXPECT_FALSE(SphereRayCollision(centre, 2 * M, aside, up, p));
        float c1[3] = {0, 0, 0}, c2[3] = {1.5f * M, 0, 0}, c3[3] = {2.5f * M, 0, 0};
        ASSERT_TRUE(SphereSphereCollision(c1, M, c2, M, p));
        EXPECT_TRUE(near(p[0], 0.75 * M, M));
        EXPECT_FALSE(SphereSphereCollision(c1, M, c3, M, p));
    }
}

INSTANTIATE_TEST_SUITE_P(PowersOfTen, HitcheckMagnitudes,
                         ::testing::Values(1e-30f, 1e-25f, 1e-20f, 1e-15f, 1e-10f, 1e-5f, 1.0f, 1e5f, 1e10f, 1e15f,
                                           1e20f, 1e25f, 1e30f),
                         [](const ::testing::TestParamInfo<float>& info) {
                             const long e = std::lround(std::log10(info.param));
                             return e < 0 ? "em" + std::to_string(-e) : "e" + std::to_string(e);
                         });

// A closest-hit ray must find what an any-hit ray finds, however far away it
// starts (a fixed "no hit yet" distance once lost hits beyond 9e9).
TEST(HitcheckRayDistance, ClosestHitFarAwayIsFound)
{
    std::unique_ptr<CollisionModel3DImpl> model(built({{{0, 0, 0}, {1e9f, 0, 0}, {0, 1e9f, 0}}}));
    const float o[3] = {2.5e8f, 2.5e8f, 1e10f}, down[3] = {0, 0, -1};
    ASSERT_TRUE(model->rayCollision(o, down, false));
    ASSERT_TRUE(model->rayCollision(o, down, true));
    float p[3];
    model->getCollisionPoint(p);
    EXPECT_FLOAT_EQ(p[0], 2.5e8f);
    EXPECT_FLOAT_EQ(p[1], 2.5e8f);
    EXPECT_NEAR(p[2], 0.0f, 1e3f);
    // The same from much farther, with a segment that reaches and one that
    // stops short.
    const float far[3] = {2.5e8f, 2.5e8f, 1e25f};
    EXPECT_TRUE(model->rayCollision(far, down, true));
    EXPECT_TRUE(model->rayCollision(far, down, true, 0, 2e25f));
    EXPECT_FALSE(model->rayCollision(far, down, true, 0, 5e24f));
}

} // namespace
