#pragma once

#include <glm/glm.hpp>

struct BoundingSphere;

// Infinite reversed-depth right-handed perspective (depth 1 at zNear, 0 at infinity).
glm::mat4 MakeInfReversedZProjRH(float fovY, float aspect, float zNear);

// Orbit camera of one view: the eye circles the target at `distance()` along
// the camera's +Z axis, oriented by Euler angles (pitch about X, yaw about Y,
// roll about Z, radians), with a perspective or orthographic projection. A
// value type; main thread only (the projection reads the viewer settings).
class CCamera
{
public:
    enum ProjectionType
    {
        Perspective = 0,
        Orthographic = 1,
    };

    static constexpr float FieldOfView = 0.6981317f; // 40 degrees, vertical
    static const glm::vec3 WorldUp;

    CCamera();
    CCamera(const glm::vec3& target, const glm::vec3& position);
    CCamera(const glm::vec3& target, const glm::vec3& position, const glm::vec3& up);
    virtual ~CCamera() = default;
    CCamera(const CCamera&) = default;
    CCamera& operator=(const CCamera&) = default;

    ProjectionType projection() const { return m_projection; }
    float aspectRatio() const { return m_aspect; }
    const glm::vec3& eulerAngles() const { return m_euler; }
    const glm::vec3& position() const { return m_position; }
    const glm::vec3& target() const { return m_target; }
    const glm::mat4& projectionMatrix() const { return m_projectionMatrix; }
    const glm::mat4& viewMatrix() const { return m_viewMatrix; }
    float distance() const;

    void setAspectRatio(float aspect);
    void setProjection(ProjectionType projection);

    void rotate(float yawDelta, float pitchDelta);
    // Pans in the view plane by twice (dx, dy) along the camera's right and up axes.
    void translate(float dx, float dy);
    // Moves the eye towards (factor < 1) or away from the target.
    void zoom(float factor);
    // Frames the sphere along the current viewing direction.
    void ensureVisible(const BoundingSphere& sphere, float factor);

    void updateViewMatrix();
    void updateProjectionMatrix();

    // The radius used to frame a sphere: a degenerate sphere (a single point)
    // gets a small positive radius so the eye never lands on the target.
    static float framingRadius(const BoundingSphere& sphere);

private:
    ProjectionType m_projection = Perspective;
    float m_aspect = 1.0f;
    glm::vec3 m_euler{0.0f};
    glm::vec3 m_position{0.0f, 128.0f, 360.0f};
    glm::vec3 m_target{0.0f};
    glm::mat4 m_projectionMatrix{1.0f};
    glm::mat4 m_viewMatrix{1.0f};
};
