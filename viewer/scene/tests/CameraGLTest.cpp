// The camera's reversed-depth projections, which read the viewer settings.
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include "core/Config.h"
#include "core/Core.h"
#include "scene/Camera.h"

namespace {

TEST(CameraReversedDepth, PerspectiveAndOrthographic)
{
    ASSERT_NE(core(), nullptr);
    core()->config()->setReversedZ(true);
    CCamera c;
    const glm::mat4& m = c.projectionMatrix();
    // Clip z is the constant 0.01 and w is the distance d, so depth is 0.01 / d: 1 at d = 0.01,
    // falling towards 0 far away.
    EXPECT_EQ(m[2][2], 0.0f);
    EXPECT_EQ(m[2][3], -1.0f);
    EXPECT_FLOAT_EQ(m[3][2], 0.01f);
    EXPECT_EQ(m[3][3], 0.0f);
    c.setProjection(CCamera::Orthographic);
    const float h = 0.4f * c.distance();
    // Swapping near and far maps distance 1 to depth 1 and distance 100000 to 0.
    EXPECT_EQ(c.projectionMatrix(), glm::orthoRH_ZO(-h, h, -h, h, 100000.0f, 1.0f));
    core()->config()->setReversedZ(false);
    c.updateProjectionMatrix();
    EXPECT_EQ(c.projectionMatrix(), glm::orthoRH_NO(-h, h, -h, h, 1.0f, 100000.0f));
}

} // namespace
