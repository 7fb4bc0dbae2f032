/*
 * Keeps an eye, a target and Euler angles, and derives the view and projection matrices from them.
 * The constructor reads the angles out of a look-at matrix, and later view updates rebuild the
 * orientation from those angles alone. Changes of distance must be followed by a projection
 * update, because the orthographic extent depends on it. The depth convention comes from the
 * configuration and takes effect only when the projection is next rebuilt.
 */
#include "scene/Camera.h"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include <algorithm>
#include <cmath>

#include "core/Config.h"
#include "core/Core.h"
#include "scene/Model.h"

const glm::vec3 CCamera::WorldUp{0.0f, 1.0f, 0.0f};

namespace {

// Falls back to standard depth while there is no core or configuration, so a camera can be
// constructed before either exists.
bool reversedDepth()
{
    return core() && core()->config() && core()->config()->reversedZ();
}

bool finite(const glm::vec3& v)
{
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

} // namespace

glm::mat4 MakeInfReversedZProjRH(float fovY, float aspect, float zNear)
{
    const float f = 1.0f / std::tan(fovY / 2.0f);
    glm::mat4 m(0.0f);
    m[0][0] = f / aspect;
    m[1][1] = f;
    // Column 2, row 3 copies -z into w, and the next line puts zNear into clip z, so depth is
    // zNear / -z. With zNear = 0.01 a point at z = -0.01 gets 1, one at z = -1 gets 0.01, and no
    // far plane is needed.
    m[2][3] = -1.0f;
    m[3][2] = zNear;
    return m;
}

CCamera::CCamera()
    : CCamera(glm::vec3(0.0f), glm::vec3(0.0f, 128.0f, 360.0f))
{
}

CCamera::CCamera(const glm::vec3& target, const glm::vec3& position)
    : CCamera(target, position, WorldUp)
{
}

CCamera::CCamera(const glm::vec3& target, const glm::vec3& position, const glm::vec3& up)
    : m_position(position)
    , m_target(target)
{
    m_viewMatrix = glm::lookAtRH(position, target, up);
    // The view matrix turns world into camera space, so its rotation is inverted to get the
    // camera's own orientation. The up vector is not stored and survives only through these
    // angles.
    m_euler = glm::eulerAngles(glm::inverse(glm::quat_cast(m_viewMatrix)));
    updateProjectionMatrix();
}

float CCamera::distance() const
{
    return glm::length(m_target - m_position);
}

void CCamera::setAspectRatio(float aspect)
{
    m_aspect = aspect;
    updateProjectionMatrix();
}

void CCamera::setProjection(ProjectionType projection)
{
    m_projection = projection;
    updateProjectionMatrix();
}

void CCamera::updateViewMatrix()
{
    const float d = distance();
    // Read from right to left: step back d along the camera's own +Z, turn, then move to the
    // target. The stored position contributes only its distance here.
    const glm::mat4 camera = glm::translate(glm::mat4(1.0f), m_target) * glm::mat4_cast(glm::quat(m_euler)) *
                             glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, d));
    m_viewMatrix = glm::inverse(camera);
}

void CCamera::updateProjectionMatrix()
{
    const bool reversed = reversedDepth();
    if (m_projection == Orthographic) {
        // The half height follows the distance, so zooming also works without perspective. The
        // factor 0.4 is close to tan(20°), about 0.36, so the target keeps a similar size when the
        // projection type changes.
        const float h = 0.4f * distance();
        const float w = m_aspect * h;
        // Near and far are swapped on purpose: with a 0..1 depth range, this gives 1 at distance 1
        // and 0 at 100000.
        m_projectionMatrix = reversed ? glm::orthoRH_ZO(-w, w, -h, h, 100000.0f, 1.0f)
                                      : glm::orthoRH_NO(-w, w, -h, h, 1.0f, 100000.0f);
    } else {
        m_projectionMatrix = reversed ? MakeInfReversedZProjRH(FieldOfView, m_aspect, 0.01f)
                                      : glm::perspectiveRH_NO(FieldOfView, m_aspect, 1.0f, 100000.0f);
    }
}

void CCamera::rotate(float yawDelta, float pitchDelta)
{
    m_euler.x += pitchDelta;
    m_euler.y += yawDelta;
    const float d = distance();
    glm::mat4 m = glm::translate(glm::mat4(1.0f), m_target) * glm::mat4_cast(glm::quat(m_euler));
    m = glm::translate(m, glm::vec3(0.0f, 0.0f, d));
    // The fourth column is the camera's origin in world space, hence the new eye. The distance is
    // unchanged, so the projection needs no update.
    m_position = glm::vec3(m[3]);
    m_viewMatrix = glm::inverse(m);
}

void CCamera::translate(float dx, float dy)
{
    const glm::mat4 c = glm::inverse(m_viewMatrix);
    // Transforms a camera space offset to a world point and subtracts the eye, which leaves a pure
    // direction. Positive dx moves the camera left, so the scene appears to move right.
    const glm::vec3 d = glm::vec3(c * glm::vec4(-dx, -dy, 0.0f, 1.0f)) - m_position;
    m_position += 2.0f * d;
    m_target += 2.0f * d;
    updateViewMatrix();
}

void CCamera::zoom(float factor)
{
    const glm::vec3 moved = m_target + (m_position - m_target) * factor;
    // An eye that would land on the target (or nowhere) has lost its direction.
    if (!finite(moved) || glm::length(moved - m_target) <= 0.0f)
        return;
    // Assigned only after the checks, so a rejected zoom leaves the camera as it was.
    m_position = moved;
    updateViewMatrix();
    updateProjectionMatrix();
}

float CCamera::framingRadius(const BoundingSphere& sphere)
{
    float radius = std::isfinite(sphere.radius) ? sphere.radius : 0.0f;
    // Large enough to clear the near plane (1) and float rounding at the centre's magnitude.
    const float magnitude = finite(sphere.center) ? glm::length(sphere.center) : 0.0f;
    // For a point at the origin the floor is 1. For one a million units away it is 10, so that the
    // offset is not lost in float rounding.
    const float minimum = std::max(1.0f, magnitude * 1e-5f);
    return radius > 0.0f ? std::max(radius, magnitude * 1e-6f) : minimum;
}

void CCamera::ensureVisible(const BoundingSphere& sphere, float factor)
{
    if (!finite(sphere.center))
        return;
    glm::vec3 n = m_position - m_target;
    const float length = glm::length(n);
    // An eye that sits on the target gives no direction, so the view falls back to +Z.
    n = (length > 0.0f && std::isfinite(length)) ? n / length : glm::vec3(0.0f, 0.0f, 1.0f);
    // A real radius is used as it is, however small beside the centre's
    // magnitude; only a degenerate one (zero, negative, not finite) gets the floor.
    const bool usable = std::isfinite(sphere.radius) && sphere.radius > 0.0f;
    const float radius = usable ? sphere.radius : framingRadius(sphere);
    m_target = sphere.center;
    // At this distance a sphere of the given radius spans about the vertical field of view. With
    // factor 1 and radius 10 the eye stands 10 / tan(20°), about 27.5, from the centre, and a
    // larger factor leaves a margin.
    m_position = sphere.center + n * (factor * radius / std::tan(FieldOfView / 2.0f));
    updateViewMatrix();
    updateProjectionMatrix();
}
