#pragma once

#include <glm/glm.hpp>

// Places a mesh's stored vertices in world space for the point writers: the
// product of the model matrices from the model's root down (parent on the
// left). Positions are transformed as points; normals by the upper-left 3x3
// part and normalised. An exact identity leaves both as stored.
struct WorldTransform
{
    glm::mat4 matrix{1.0f};
    bool identity = true;

    WorldTransform child(const glm::mat4& model) const
    {
        WorldTransform result;
        result.matrix = matrix * model;
        result.identity = result.matrix == glm::mat4(1.0f);
        return result;
    }
    glm::vec3 point(const float* p) const
    {
        const glm::vec3 v(p[0], p[1], p[2]);
        return identity ? v : glm::vec3(matrix * glm::vec4(v, 1.0f));
    }
    glm::vec3 normal(const float* n) const
    {
        const glm::vec3 v(n[0], n[1], n[2]);
        if (identity)
            return v;
        const glm::vec3 t = glm::mat3(matrix) * v;
        const float length = glm::length(t);
        return length > 0.0f ? t / length : t;
    }
};
