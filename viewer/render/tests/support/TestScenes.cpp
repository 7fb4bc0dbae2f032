/*
 * Generates simple geometry, wraps it in models and offers a render target and camera set-up to
 * draw it with. Shapes begin as plain vertex and index records, which merge can join, as cubeData
 * does with six quads. makeModel then turns a record into a mesh under the root node and fits the
 * bounding sphere. A test draws into a TargetBuffer with a frame from frameFor, and project tells
 * at which pixel of the image read back a world point should appear. That holds only if frame and
 * buffer have the same size.
 */
#include "TestScenes.h"

#include "GLTestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/Core.h"
#include "render/Graphics.h"
#include "scene/Material.h"
#include "scene/Model.h"
#include "scene/Node.h"

namespace qivgl {

// Gives (n + 1)² vertices and 6n² indices. n must be at least 1, as it is a divisor, and u and v
// must not be parallel, or the normal cannot be normalised.
CMeshData quadData(const glm::vec3& center, const glm::vec3& u, const glm::vec3& v, int n)
{
    CMeshData d;
    const glm::vec3 normal = glm::normalize(glm::cross(u, v));
    for (int j = 0; j <= n; ++j) {
        for (int i = 0; i <= n; ++i) {
            const float s = float(i) / float(n), t = float(j) / float(n);
            // Maps s and t from 0..1 to -1..1, so u and v are half edges: s = 0 lies at -u, s = 1
            // at +u, and the quad is twice as long as each vector.
            d.positions.push_back(center + u * (2 * s - 1) + v * (2 * t - 1));
            d.normals.push_back(normal);
            d.texCoords.emplace_back(s, t, 0.0f);
        }
    }
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            // a and b lie on row j, c and e on the row after it. With n = 2, j = 1, i = 0 they are
            // 3, 4, 6 and 7. Both triangles run counter-clockwise when seen from the side the
            // normal points to.
            const uint32_t a = uint32_t(j * (n + 1) + i), b = a + 1, c = a + uint32_t(n + 1), e = c + 1;
            d.indices.insert(d.indices.end(), {a, b, e, a, e, c});
        }
    }
    d.vertexCount = d.positions.size();
    d.indexCount = d.indices.size();
    return d;
}

// Rows run from the +Y pole to the -Y pole. The last column repeats the positions of the first, so
// the texture coordinate can reach 1 there instead of jumping back to 0. With 16 slices and 8
// stacks this gives 17 * 9 = 153 vertices and 768 indices.
CMeshData sphereData(float radius, int slices, int stacks, const glm::vec3& center)
{
    CMeshData d;
    for (int j = 0; j <= stacks; ++j) {
        const double phi = M_PI * double(j) / double(stacks);
        for (int i = 0; i <= slices; ++i) {
            const double theta = 2.0 * M_PI * double(i) / double(slices);
            const glm::vec3 n(float(std::sin(phi) * std::cos(theta)), float(std::cos(phi)),
                              float(std::sin(phi) * std::sin(theta)));
            d.positions.push_back(center + radius * n);
            d.normals.push_back(n);
            d.texCoords.emplace_back(float(i) / float(slices), float(j) / float(stacks), 0.0f);
        }
    }
    for (int j = 0; j < stacks; ++j) {
        for (int i = 0; i < slices; ++i) {
            const uint32_t a = uint32_t(j * (slices + 1) + i), b = a + 1, c = a + uint32_t(slices + 1), e = c + 1;
            d.indices.insert(d.indices.end(), {a, c, b, b, c, e});
        }
    }
    d.vertexCount = d.positions.size();
    d.indexCount = d.indices.size();
    return d;
}

CMeshData merge(const std::vector<CMeshData>& parts)
{
    CMeshData out;
    for (const CMeshData& p : parts) {
        // Indices of a part count from its own first vertex, so they are shifted by the vertices
        // already present. This must be read before the part is appended: the second quad of a
        // cube gets base 4, and its index 0 becomes 4.
        const uint32_t base = uint32_t(out.positions.size());
        out.primitive = p.primitive;
        out.positions.insert(out.positions.end(), p.positions.begin(), p.positions.end());
        out.normals.insert(out.normals.end(), p.normals.begin(), p.normals.end());
        out.texCoords.insert(out.texCoords.end(), p.texCoords.begin(), p.texCoords.end());
        // Each attribute list is joined on its own, so the parts must all have colours or all lack
        // them to keep the entries aligned with the positions.
        out.colors.insert(out.colors.end(), p.colors.begin(), p.colors.end());
        for (uint32_t i : p.indices)
            out.indices.push_back(base + i);
    }
    out.vertexCount = out.positions.size();
    out.indexCount = out.indices.size();
    return out;
}

CMeshData cubeData(float half, const glm::vec3& center)
{
    const glm::vec3 x(half, 0, 0), y(0, half, 0), z(0, 0, half);
    // The edge vectors are chosen so that cross(u, v) points outwards on each face: for +X,
    // cross(-z, y) gives +x.
    return merge({quadData(center + z, x, y), quadData(center - z, -x, y), quadData(center + x, -z, y),
                  quadData(center - x, z, y), quadData(center + y, x, -z), quadData(center - y, x, z)});
}

CModel* makeModel(const CMeshData& data, CMaterial* material, const char* name)
{
    auto* model = new CModel(name);
    CMesh* mesh = CMesh::fromMeshData(data);
    if (material) {
        model->addMaterial(material);
        // The model is new, so the material just added has index 0.
        mesh->setMaterial(0);
    }
    model->rootNode()->addMesh(mesh);
    fitSphere(model, data);
    return model;
}

void fitSphere(CModel* model, const CMeshData& data)
{
    // Without positions there is no box to start from, and the model keeps the sphere it has.
    if (data.positions.empty())
        return;
    glm::vec3 lo = data.positions[0], hi = lo;
    for (const glm::vec3& p : data.positions) {
        lo = glm::min(lo, p);
        hi = glm::max(hi, p);
    }
    BoundingSphere sphere;
    // For a cube of half size 1 the centre is the middle and the radius √3, about 1.73, because
    // the corners are the farthest points.
    sphere.center = (lo + hi) * 0.5f;
    for (const glm::vec3& p : data.positions)
        sphere.radius = std::max(sphere.radius, glm::length(p - sphere.center));
    model->setBoundingSphere(sphere);
}

TargetBuffer::TargetBuffer(int width, int height)
    : m_width(width)
    , m_height(height)
{
    Graphics* g = core()->graphics();
    m_colour = g->createRenderBuffer();
    m_colour->bind();
    // Storage is allocated before the attachment, as a frame buffer with an attachment of no size
    // is incomplete.
    m_colour->setStorage(RenderBuffer::RGBA, size_t(width), size_t(height), 0);
    m_colour->unbind();
    m_frameBuffer = g->createFrameBuffer();
    m_frameBuffer->bind();
    m_frameBuffer->attachRenderbuffer(FrameBuffer::ColorAttachment0, m_colour);
    m_frameBuffer->unbind();
}

TargetBuffer::~TargetBuffer()
{
    m_frameBuffer->remove();
    delete m_frameBuffer;
}

void TargetBuffer::clear()
{
    m_frameBuffer->bind();
    // Zero alpha lets a test tell untouched pixels from ones drawn in opaque black.
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    m_frameBuffer->unbind();
}

QImage TargetBuffer::read()
{
    m_frameBuffer->bind();
    QImage image = readPixels(0, 0, m_width, m_height);
    m_frameBuffer->unbind();
    return image;
}

SFrame frameFor(int width, int height, const glm::vec3& eye, RenderingModes flags, const glm::vec3& target)
{
    SFrame f;
    // The camera takes the target first, then the eye. The eye must not lie straight above or
    // below the target, where the world up vector gives no sideways direction.
    f.camera = CCamera(target, eye);
    // Dividing as floats keeps the fraction: 320 by 240 gives 1.33, where integers would give 1.
    f.camera.setAspectRatio(float(width) / float(height));
    f.width = width;
    f.height = height;
    f.flags = flags;
    return f;
}

glm::vec2 project(const SFrame& frame, const glm::vec3& world)
{
    const glm::vec4 clip = frame.camera.projectionMatrix() * frame.camera.viewMatrix() * glm::vec4(world, 1.0f);
    const glm::vec3 ndc = glm::vec3(clip) / clip.w;
    // Normalised coordinates have y pointing up and image rows count down, so y is flipped. In a
    // 200 by 100 frame (0, 0) becomes (100, 50), and y = 1 becomes row 0. The result is meaningful
    // for points in front of the eye.
    return glm::vec2((ndc.x * 0.5f + 0.5f) * float(frame.width), (1.0f - (ndc.y * 0.5f + 0.5f)) * float(frame.height));
}

int channelDistance(QRgb a, QRgb b)
{
    // The largest single difference counts, not the sum, and alpha is included.
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b)),
                     std::abs(qAlpha(a) - qAlpha(b))});
}

} // namespace qivgl
