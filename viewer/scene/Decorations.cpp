/*
 * Builds three fixed models from computed vertices: a colour-gradient disc, a turntable and an
 * axis gizmo. Each init() fills float arrays through push3() or push4(), and makeColoredMesh()
 * turns each array into a GPU mesh that ends up under the model's root node. The colour component
 * count passed to makeColoredMesh() must match the push function used, since nothing else marks
 * where a record ends. The gizmo's update() depends on init() adding the axis lines first and the
 * X, Y and Z labels after them.
 */
#include "scene/Decorations.h"

#include <glm/gtc/matrix_transform.hpp>

#include <cmath>
#include <vector>

#include "core/Config.h"
#include "core/Core.h"
#include "render/VertexLayout.h"
#include "scene/Mesh.h"
#include "scene/Node.h"

namespace {

// Interleaved position + colour records (3 + components floats) in one
// static buffer: position at location 0, colour at location 1.
CMesh* makeColoredMesh(const std::vector<float>& records, size_t colorComponents, Graphics::PrimitiveType primitive)
{
    // Without a Graphics or a buffer the result is null, which CNode::addMesh() drops, so the
    // model merely lacks that mesh and init() still returns true.
    Graphics* graphics = core() ? core()->graphics() : nullptr;
    if (!graphics)
        return nullptr;
    // Three colour components give a 24-byte record and four give 28; the colour starts 12 bytes
    // in, after the position.
    const size_t stride = (3 + colorComponents) * sizeof(float);
    const size_t count = records.size() / (3 + colorComponents);
    auto buffer = graphics->createVertexBuffer(VertexBuffer::ArrayBuffer, VertexBuffer::StaticDraw);
    if (!buffer)
        return nullptr;
    buffer->bind();
    buffer->setData(long(records.size() * sizeof(float)), records.data());
    buffer->unbind();

    auto* layout = new VertexLayout();
    layout->setVertexBuffer(Attribs::Position, buffer, 3, Graphics::Float, 0, stride, false, false);
    layout->setVertexBuffer(Attribs::Color, buffer, colorComponents, Graphics::Float, 3 * sizeof(float), stride,
                            false, false);
    layout->setPrimitive(primitive);
    layout->setVertexCount(count);
    // The mesh owns the layout from setVertexLayout() on, and the node that receives the mesh owns
    // both.
    auto* mesh = new CMesh();
    mesh->setVertexLayout(layout);
    return mesh;
}

void push3(std::vector<float>& out, const glm::vec3& position, const glm::vec3& color)
{
    out.insert(out.end(), {position.x, position.y, position.z, color.r, color.g, color.b});
}

void push4(std::vector<float>& out, const glm::vec3& position, const glm::vec4& color)
{
    out.insert(out.end(), {position.x, position.y, position.z, color.r, color.g, color.b, color.a});
}

template <typename Color>
glm::vec3 rgb(const Color& c)
{
    return glm::vec3(float(c[0]), float(c[1]), float(c[2]));
}

} // namespace

CViewBackground::CViewBackground()
    : CModel("Background")
{
}

CViewBackground::~CViewBackground() = default;

bool CViewBackground::init()
{
    const glm::vec3 inner = rgb(CConfig::BackgroundInnerColor);
    const glm::vec3 outer = rgb(CConfig::BackgroundOuterColor);
    std::vector<float> records;
    push3(records, glm::vec3(0.0f), inner);
    // The bound is inclusive: i = 20 lands on the angle of i = 0 again, and without that repeated
    // rim point the fan would lack its last wedge.
    for (int i = 0; i <= 20; ++i) {
        const double theta = 2.0 * i * M_PI / 20.0;
        push3(records, glm::vec3(float(std::cos(theta)), float(std::sin(theta)), 0.0f), outer);
    }
    rootNode()->addMesh(makeColoredMesh(records, 3, Graphics::TriangleFan));
    return true;
}

CTable::CTable()
    : CModel("Table")
{
}

CTable::~CTable() = default;

bool CTable::init()
{
    const glm::vec4 lineColor(1.0f, 1.0f, 1.0f, 0.35f);
    for (int k = 3; k >= 1; --k) {
        // The radii are 1, 2/3 and 1/3, about 80, 53.3 and 26.7 after the root scale. The divisor
        // must stay floating point, as integer division would give 0 for k = 2 and k = 1.
        const double r = k / 3.0;
        std::vector<float> ring;
        for (int i = 0; i <= 100; ++i) {
            const double theta = 2.0 * i * M_PI / 100.0;
            push4(ring, glm::vec3(float(r * std::cos(theta)), 0.0f, float(r * std::sin(theta))), lineColor);
        }
        rootNode()->addMesh(makeColoredMesh(ring, 4, Graphics::LineLoop));
    }

    std::vector<float> spokes;
    // Each pass draws a full diameter from theta to theta + pi, so 0, 45, 90 and 135 degrees cover
    // all eight directions; 180 would repeat the first line.
    for (int degrees = 0; degrees < 180; degrees += 45) {
        const double theta = degrees * M_PI / 180.0;
        push4(spokes, glm::vec3(float(std::cos(theta)), 0.0f, float(std::sin(theta))), lineColor);
        push4(spokes, glm::vec3(float(std::cos(theta + M_PI)), 0.0f, float(std::sin(theta + M_PI))), lineColor);
    }
    rootNode()->addMesh(makeColoredMesh(spokes, 4, Graphics::Lines));

    const glm::vec4 discColor(0.0f, 0.0f, 0.0f, 0.2f);
    std::vector<float> disc;
    push4(disc, glm::vec3(0.0f), discColor);
    for (int i = 0; i <= 360; ++i) {
        const double theta = 2.0 * i * M_PI / 360.0;
        push4(disc, glm::vec3(float(std::cos(theta)), 0.0f, float(std::sin(theta))), discColor);
    }
    rootNode()->addMesh(makeColoredMesh(disc, 4, Graphics::TriangleFan));

    // The meshes keep unit size and the root matrix alone sets the table's size, so a replacement
    // matrix must carry the scale too.
    rootNode()->setModelMatrix(glm::scale(glm::mat4(1.0f), glm::vec3(80.0f)));
    return true;
}

CWorldAxis::CWorldAxis()
    : CModel("World axis")
{
}

CWorldAxis::~CWorldAxis() = default;

bool CWorldAxis::init()
{
    createAxis();
    createXLabel();
    createYLabel();
    createZLabel();
    return true;
}

// The letter is centred at 0.9 and 0.1 wide, so unrotated it spans 0.85 to 0.95 and clears the end
// of the axis line at 0.7.
glm::mat4 CWorldAxis::xLabelMatrix() const
{
    return glm::translate(glm::mat4(1.0f), glm::vec3(0.9f, 0.0f, 0.0f));
}

// The gizmo's Y axis runs along -z and its Z axis along +y: a point (x, y, z) in its frame is
// drawn at (x, z, -y), which stays right-handed. createAxis() uses the same directions, so change
// both together.
glm::mat4 CWorldAxis::yLabelMatrix() const
{
    return glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, -0.9f));
}

glm::mat4 CWorldAxis::zLabelMatrix() const
{
    return glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.9f, 0.0f));
}

namespace {

CNode* lineNode(const std::vector<float>& records, const glm::mat4& matrix)
{
    auto* node = new CNode();
    node->addMesh(makeColoredMesh(records, 3, Graphics::Lines));
    node->setModelMatrix(matrix);
    return node;
}

} // namespace

void CWorldAxis::createAxis()
{
    const glm::vec3 red(1, 0, 0), green(0, 1, 0), blue(0, 0, 1);
    std::vector<float> records;
    push3(records, glm::vec3(0.0f), red);
    push3(records, glm::vec3(0.7f, 0.0f, 0.0f), red);
    push3(records, glm::vec3(0.0f), green);
    push3(records, glm::vec3(0.0f, 0.0f, -0.7f), green);
    push3(records, glm::vec3(0.0f), blue);
    push3(records, glm::vec3(0.0f, 0.7f, 0.0f), blue);
    rootNode()->addChild(lineNode(records, glm::mat4(1.0f)));
}

void CWorldAxis::createXLabel()
{
    // Half extents, 0.05 by 0.075, because the letter is centred on its origin and so turns about
    // its own middle in update().
    const float w = m_labelWidth / 2, h = m_labelHeight / 2;
    const glm::vec3 red(1, 0, 0);
    std::vector<float> records;
    push3(records, glm::vec3(-w, h, 0), red);
    push3(records, glm::vec3(w, -h, 0), red);
    push3(records, glm::vec3(-w, -h, 0), red);
    push3(records, glm::vec3(w, h, 0), red);
    rootNode()->addChild(lineNode(records, xLabelMatrix()));
}

void CWorldAxis::createYLabel()
{
    const float w = m_labelWidth / 2, h = m_labelHeight / 2;
    const glm::vec3 green(0, 1, 0);
    std::vector<float> records;
    push3(records, glm::vec3(-w, h, 0), green);
    push3(records, glm::vec3(0, 0, 0), green);
    push3(records, glm::vec3(0, 0, 0), green);
    push3(records, glm::vec3(w, h, 0), green);
    push3(records, glm::vec3(0, 0, 0), green);
    push3(records, glm::vec3(0, -h, 0), green);
    rootNode()->addChild(lineNode(records, yLabelMatrix()));
}

void CWorldAxis::createZLabel()
{
    const float w = m_labelWidth / 2, h = m_labelHeight / 2;
    const glm::vec3 blue(0, 0, 1);
    std::vector<float> records;
    // Lines takes its vertices in pairs, so the corners shared by the top bar, the diagonal and
    // the bottom bar are listed twice.
    push3(records, glm::vec3(-w, h, 0), blue);
    push3(records, glm::vec3(w, h, 0), blue);
    push3(records, glm::vec3(w, h, 0), blue);
    push3(records, glm::vec3(-w, -h, 0), blue);
    push3(records, glm::vec3(-w, -h, 0), blue);
    push3(records, glm::vec3(w, -h, 0), blue);
    rootNode()->addChild(lineNode(records, zLabelMatrix()));
}

void CWorldAxis::update(const glm::mat4& view)
{
    const std::vector<CNode*>& children = rootNode()->children();
    // Child 0 holds the axis lines and 1 to 3 the labels, in the order init() creates them; before
    // init() there is nothing to turn.
    if (children.size() < 4)
        return;
    // The transpose of a pure rotation is its inverse, so it cancels the view's turn. A
    // translation in the view would move into the bottom row and alter w, so pass a rotation-only
    // matrix.
    const glm::mat4 facing = glm::transpose(view);
    // The facing matrix acts on the letter first and the translation second; swapped, the label
    // would orbit the origin instead of turning in place.
    children[1]->setModelMatrix(xLabelMatrix() * facing);
    children[2]->setModelMatrix(yLabelMatrix() * facing);
    children[3]->setModelMatrix(zLabelMatrix() * facing);
}
