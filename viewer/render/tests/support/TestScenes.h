#pragma once

// Small scenes for rendering tests and a stand-in for the view host's frame
// buffer. Everything here needs the core's GL side and a current context.

#include <QImage>

#include <glm/glm.hpp>

#include <memory>
#include <vector>

#include "render/Frame.h"
#include "scene/Mesh.h"

class CMaterial;
class CModel;
class FrameBuffer;
class RenderBuffer;

namespace qivgl {

// An axis-aligned cube of half size `half` around `center`: 24 vertices with
// flat normals and texture coordinates, 36 indices.
CMeshData cubeData(float half, const glm::vec3& center = glm::vec3(0.0f));
// A quad spanned by u and v around center, normal = normalize(cross(u, v)),
// texture coordinates 0..1, subdivided n x n.
CMeshData quadData(const glm::vec3& center, const glm::vec3& u, const glm::vec3& v, int n = 1);
// A UV sphere with smooth normals.
CMeshData sphereData(float radius, int slices, int stacks, const glm::vec3& center = glm::vec3(0.0f));
// Merges records of the same primitive.
CMeshData merge(const std::vector<CMeshData>& parts);

// A model with one mesh (and the material at index 0 when given).
CModel* makeModel(const CMeshData& data, CMaterial* material = nullptr, const char* name = "test");

// The bounding sphere of the positions (centre of the box, farthest point).
void fitSphere(CModel* model, const CMeshData& data);

// A single-sample RGBA frame buffer standing in for the view host's.
class TargetBuffer
{
public:
    TargetBuffer(int width, int height);
    ~TargetBuffer();
    TargetBuffer(const TargetBuffer&) = delete;
    TargetBuffer& operator=(const TargetBuffer&) = delete;
    FrameBuffer* frameBuffer() const { return m_frameBuffer; }
    // Clears to transparent black.
    void clear();
    QImage read();
    int width() const { return m_width; }
    int height() const { return m_height; }

private:
    FrameBuffer* m_frameBuffer = nullptr;
    std::shared_ptr<RenderBuffer> m_colour;
    int m_width;
    int m_height;
};

// A frame of the given size looking at the origin from `eye`.
SFrame frameFor(int width, int height, const glm::vec3& eye, RenderingModes flags,
                const glm::vec3& target = glm::vec3(0.0f));

// Projects a world point with the frame's camera to image pixels (row 0 at
// the top, as read by TargetBuffer::read).
glm::vec2 project(const SFrame& frame, const glm::vec3& world);

// Channel distance helpers.
int channelDistance(QRgb a, QRgb b);

} // namespace qivgl
