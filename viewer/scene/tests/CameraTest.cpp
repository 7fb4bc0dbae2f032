// The orbit camera's numbers, without a context or a core (normal depth).
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include <cmath>

#include "scene/Camera.h"
#include "scene/Model.h"

namespace {

constexpr float Tan20 = 0.36397022f;

void expectNear(const glm::vec3& a, const glm::vec3& b, float eps)
{
    EXPECT_NEAR(a.x, b.x, eps);
    EXPECT_NEAR(a.y, b.y, eps);
    EXPECT_NEAR(a.z, b.z, eps);
}

// The view matrix must put the eye at the origin and the target straight
// ahead at the camera's distance: an oracle that does not repeat the maths.
void expectConsistent(const CCamera& c, float eps)
{
    const glm::vec4 eye = c.viewMatrix() * glm::vec4(c.position(), 1.0f);
    expectNear(glm::vec3(eye), glm::vec3(0.0f), eps);
    const glm::vec4 target = c.viewMatrix() * glm::vec4(c.target(), 1.0f);
    expectNear(glm::vec3(target), glm::vec3(0.0f, 0.0f, -c.distance()), eps);
}

TEST(OrbitCamera, DefaultCamera)
{
    const CCamera c;
    EXPECT_EQ(c.projection(), CCamera::Perspective);
    EXPECT_FLOAT_EQ(c.aspectRatio(), 1.0f);
    expectNear(c.position(), glm::vec3(0, 128, 360), 1e-5f);
    expectNear(c.target(), glm::vec3(0), 1e-6f);
    expectNear(c.eulerAngles(), glm::vec3(-0.3416f, 0, 0), 1e-4f);
    EXPECT_NEAR(c.distance(), 382.0785f, 1e-3f);
    expectConsistent(c, 1e-3f);
    const glm::mat4 expected = glm::perspectiveRH_NO(CCamera::FieldOfView, 1.0f, 1.0f, 100000.0f);
    EXPECT_EQ(c.projectionMatrix(), expected);
    EXPECT_NEAR(CCamera::FieldOfView, glm::radians(40.0f), 1e-6f);
    EXPECT_NEAR(std::tan(CCamera::FieldOfView / 2), Tan20, 1e-6f);
}

TEST(OrbitCamera, RotateByNothingKeepsEverything)
{
    CCamera c;
    const glm::mat4 view = c.viewMatrix();
    c.rotate(0, 0);
    expectNear(c.position(), glm::vec3(0, 128, 360), 1e-3f);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(c.viewMatrix()[i][j], view[i][j], 1e-4f);
}

TEST(OrbitCamera, QuarterYawMovesTheEyeToTheSide)
{
    CCamera c;
    const float d = c.distance();
    const glm::mat4 projection = c.projectionMatrix();
    c.rotate(float(M_PI / 2), 0);
    EXPECT_NEAR(c.distance(), d, 1e-3f);
    expectNear(c.target(), glm::vec3(0), 1e-6f);
    expectNear(c.position(), glm::vec3(360, 128, 0), 1e-2f);
    EXPECT_EQ(c.projectionMatrix(), projection);
    expectConsistent(c, 1e-3f);

    c.rotate(0.3f, -0.2f);
    EXPECT_NEAR(c.eulerAngles().x, -0.3416f - 0.2f, 1e-4f);
    EXPECT_NEAR(c.eulerAngles().y, float(M_PI / 2) + 0.3f, 1e-4f);
    EXPECT_NEAR(c.distance(), d, 1e-2f);
    expectConsistent(c, 1e-2f);
}

TEST(OrbitCamera, TranslateMovesTwiceAlongTheRightAxis)
{
    CCamera c;
    c.translate(1, 0);
    expectNear(c.position(), glm::vec3(-2, 128, 360), 1e-3f);
    expectNear(c.target(), glm::vec3(-2, 0, 0), 1e-3f);
    expectConsistent(c, 1e-3f);

    CCamera up;
    up.translate(0, 1); // along the camera's up axis, tilted by the pitch
    const glm::vec3 axis = glm::normalize(glm::vec3(0, 360, -128));
    expectNear(up.target(), -2.0f * axis, 1e-3f);
}

TEST(OrbitCamera, ZoomScalesTheDistance)
{
    CCamera c;
    const float d = c.distance();
    c.zoom(0.5f);
    EXPECT_NEAR(c.distance(), d / 2, 1e-3f);
    expectNear(c.position(), glm::vec3(0, 64, 180), 1e-3f);
    expectConsistent(c, 1e-3f);

    CCamera ortho;
    ortho.setProjection(CCamera::Orthographic);
    const float before = ortho.projectionMatrix()[1][1]; // 1 / half height
    EXPECT_NEAR(before, 1.0f / (0.4f * d), 1e-6f);
    ortho.zoom(0.5f);
    EXPECT_NEAR(ortho.projectionMatrix()[1][1], 2 * before, 1e-6f); // half the visible height

    // A factor of 0 would put the eye on the target: refused.
    CCamera zero;
    zero.zoom(0.0f);
    EXPECT_NEAR(zero.distance(), d, 1e-3f);
}

TEST(OrbitCamera, EnsureVisibleFramesTheSphere)
{
    CCamera c;
    const glm::vec3 direction = glm::normalize(c.position() - c.target());
    BoundingSphere sphere;
    sphere.center = glm::vec3(5, 0, 0);
    sphere.radius = 10;
    c.ensureVisible(sphere, 1.5f);
    expectNear(c.target(), glm::vec3(5, 0, 0), 1e-5f);
    EXPECT_NEAR(c.distance(), 1.5f * 10 / Tan20, 1e-3f);
    EXPECT_NEAR(c.distance(), 41.21f, 1e-2f);
    expectNear(glm::normalize(c.position() - c.target()), direction, 1e-5f);
    expectConsistent(c, 1e-3f);
}

TEST(OrbitCamera, SmallSphereFarFromTheOriginIsFramedAtItsOwnRadius)
{
    // Radius 1e-3 at 2000 from the origin: below 1e-6 of the centre's magnitude.
    const struct
    {
        glm::vec3 center;
        float radius;
    } cases[] = {{{2000, 0, 0}, 1e-3f}, {{0, -1500, 800}, 5e-4f}, {{3, 4, 0}, 2e-6f}};
    for (const auto& k : cases) {
        CCamera c;
        BoundingSphere sphere;
        sphere.center = k.center;
        sphere.radius = k.radius;
        c.ensureVisible(sphere, 1.5f);
        expectNear(c.target(), k.center, 1e-6f * glm::length(k.center));
        // Float spacing at the centre's magnitude limits how exactly the distance comes back.
        EXPECT_NEAR(c.distance(), 1.5f * k.radius / Tan20, 0.05f * 1.5f * k.radius / Tan20) << k.radius;
    }
}

TEST(OrbitCamera, DegenerateSphereKeepsTheCameraFinite)
{
    for (float radius : {0.0f, -1.0f, NAN}) {
        CCamera c;
        BoundingSphere point;
        point.center = glm::vec3(3, 4, 5);
        point.radius = radius;
        c.ensureVisible(point, 1.5f);
        EXPECT_GT(c.distance(), 1.0f) << radius; // beyond the near plane
        EXPECT_TRUE(std::isfinite(c.distance()));
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                ASSERT_TRUE(std::isfinite(c.viewMatrix()[i][j])) << radius;
        // And it can still zoom and frame again.
        c.zoom(0.9f);
        EXPECT_TRUE(std::isfinite(c.position().x));
        c.ensureVisible(point, 1.5f);
        expectConsistent(c, 1e-3f);
    }
}

TEST(OrbitCamera, AspectRatioAndProjectionSwitch)
{
    CCamera c;
    const float f = c.projectionMatrix()[0][0];
    c.setAspectRatio(2.0f);
    EXPECT_NEAR(c.projectionMatrix()[0][0], f / 2, 1e-6f);
    c.setProjection(CCamera::Orthographic);
    const float h = 0.4f * c.distance();
    EXPECT_EQ(c.projectionMatrix(), glm::orthoRH_NO(-2 * h, 2 * h, -h, h, 1.0f, 100000.0f));
    c.setProjection(CCamera::Perspective);
    EXPECT_EQ(c.projectionMatrix(), glm::perspectiveRH_NO(CCamera::FieldOfView, 2.0f, 1.0f, 100000.0f));
}

TEST(OrbitCamera, ThreeArgumentConstructorUsesItsUpVector)
{
    // The top preset: looking down the y axis with -z up.
    const CCamera top(glm::vec3(0), glm::vec3(0, 50, 0), glm::vec3(0, 0, -1));
    expectConsistent(top, 1e-4f);
    const glm::vec4 ahead = top.viewMatrix() * glm::vec4(0, 0, -1, 0); // world -z is screen up
    EXPECT_NEAR(ahead.y, 1.0f, 1e-5f);
    // The Euler angles rebuild the same view.
    CCamera rebuilt = top;
    rebuilt.updateViewMatrix();
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(rebuilt.viewMatrix()[i][j], top.viewMatrix()[i][j], 1e-4f);
}

TEST(OrbitCamera, InfiniteReversedProjection)
{
    const glm::mat4 m = MakeInfReversedZProjRH(CCamera::FieldOfView, 2.0f, 0.01f);
    EXPECT_NEAR(m[0][0], 1 / Tan20 / 2, 1e-5f);
    EXPECT_NEAR(m[1][1], 1 / Tan20, 1e-5f);
    EXPECT_EQ(m[2][2], 0.0f);
    EXPECT_EQ(m[2][3], -1.0f);
    EXPECT_EQ(m[3][2], 0.01f);
    EXPECT_EQ(m[3][3], 0.0f);
    // A point at the near plane maps to depth 1, far away towards 0.
    const glm::vec4 nearPoint = m * glm::vec4(0, 0, -0.01f, 1);
    EXPECT_NEAR(nearPoint.z / nearPoint.w, 1.0f, 1e-6f);
    const glm::vec4 farPoint = m * glm::vec4(0, 0, -1e6f, 1);
    EXPECT_NEAR(farPoint.z / farPoint.w, 0.0f, 1e-6f);
}

} // namespace
