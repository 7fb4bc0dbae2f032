// Decoration geometry and colours, read back from the GPU.
#include <gtest/gtest.h>

#include "GLTestSupport.h"

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include <cmath>
#include <vector>

#include "core/Config.h"
#include "core/Core.h"
#include "render/VertexLayout.h"
#include "scene/Camera.h"
#include "scene/Decorations.h"
#include "scene/Mesh.h"
#include "scene/Node.h"

namespace {

// Builds each decoration on a live GL context and compares the vertex data read back from its
// buffers with numbers worked out in the tests. The fixture makes the context current before a
// test and fails the test if a GL error is left over afterwards. After init() a test takes the
// meshes from rootNode() and passes them to records(), which checks the interleaved layout and
// returns the raw floats. The tests then index by vertex: 6 floats per record with RGB colours, 7
// with RGBA.
class DecorationsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qivgl::makeCurrent());
        // Drops an error left by earlier work, so that TearDown() judges only what this test
        // caused.
        qivgl::takeGlError();
    }
    void TearDown() override { EXPECT_EQ(qivgl::takeGlError(), GLenum(GL_NO_ERROR)); }

    // The interleaved records of a decoration mesh, checked for the layout.
    static std::vector<float> records(const CMesh* mesh, size_t colorComponents)
    {
        const VertexLayout* layout = mesh->vertexLayout();
        auto position = layout->getVertexBuffer(Attribs::Position);
        auto colour = layout->getVertexBuffer(Attribs::Color);
        EXPECT_TRUE(position);
        EXPECT_EQ(position, colour); // one interleaved buffer
        EXPECT_FALSE(layout->isIndexed());
        EXPECT_FALSE(mesh->hasMaterial());
        position->bind();
        // size() counts bytes. The background's 22 vertices of 3 + 3 floats take 528 bytes, which
        // gives 132 values.
        std::vector<float> values(size_t(position->size()) / sizeof(float));
        position->getSubData(0, long(values.size() * sizeof(float)), values.data());
        position->unbind();
        EXPECT_EQ(values.size(), layout->vertexCount() * (3 + colorComponents));

        // glGetVertexAttrib* answers for the vertex array object bound at the time, so the layout
        // must be bound before the queries and released only after them.
        const_cast<VertexLayout*>(layout)->bind();
        GLint stride = 0, size = 0;
        void* offset = nullptr;
        glGetVertexAttribiv(1, GL_VERTEX_ATTRIB_ARRAY_STRIDE, &stride);
        glGetVertexAttribiv(1, GL_VERTEX_ATTRIB_ARRAY_SIZE, &size);
        glGetVertexAttribPointerv(1, GL_VERTEX_ATTRIB_ARRAY_POINTER, &offset);
        layout->unbind();
        // Attribute 1 is the colour. Its stride is the whole record, 24 bytes with RGB and 28 with
        // RGBA, and it starts at byte 12, after three position floats of 4 bytes.
        EXPECT_EQ(stride, GLint((3 + colorComponents) * 4));
        EXPECT_EQ(size, GLint(colorComponents));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(offset), 12u);
        return values;
    }
};

TEST_F(DecorationsTest, BackgroundIsAGradientFan)
{
    CViewBackground background;
    EXPECT_EQ(background.name(), "Background");
    ASSERT_TRUE(background.init());
    ASSERT_EQ(background.rootNode()->meshes().size(), 1u);
    const CMesh* mesh = background.rootNode()->meshes()[0];
    EXPECT_EQ(mesh->primitiveType(), Graphics::TriangleFan);
    // One centre vertex plus 21 rim vertices: 20 segments need a 21st rim point that repeats the
    // first, because a triangle fan does not close itself.
    EXPECT_EQ(mesh->vertexLayout()->vertexCount(), 22u);
    const std::vector<float> v = records(mesh, 3);
    ASSERT_EQ(v.size(), 22u * 6);
    EXPECT_EQ(v[0], 0.0f);
    // Floats 3 to 5 are the centre's colour. The rim is darker (0.2 in red, checked below), and
    // interpolation between the two makes the gradient.
    EXPECT_NEAR(v[3], 0.32549f, 1e-6f);
    EXPECT_NEAR(v[4], 0.36862f, 1e-6f);
    EXPECT_NEAR(v[5], 0.4f, 1e-6f);
    for (int i = 1; i <= 21; ++i) {
        // Rim vertex i sits at (i - 1) * 18 degrees: i = 1 gives 0, i = 6 gives 90 and i = 21
        // gives the full 360.
        const double theta = 2.0 * (i - 1) * M_PI / 20.0;
        EXPECT_NEAR(v[size_t(6 * i)], std::cos(theta), 1e-6) << i;
        EXPECT_NEAR(v[size_t(6 * i + 1)], std::sin(theta), 1e-6) << i;
        EXPECT_EQ(v[size_t(6 * i + 2)], 0.0f);
        EXPECT_NEAR(v[size_t(6 * i + 3)], 0.2f, 1e-6f);
    }
    EXPECT_NEAR(v[6 * 21], v[6 * 1], 1e-6f); // closes on the first rim vertex
}

TEST_F(DecorationsTest, TableRingsSpokesAndDisc)
{
    CTable table;
    EXPECT_EQ(table.name(), "Table");
    ASSERT_TRUE(table.init());
    const auto& meshes = table.rootNode()->meshes();
    ASSERT_EQ(meshes.size(), 5u);
    const float radii[3] = {1.0f, 2.0f / 3.0f, 1.0f / 3.0f};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(meshes[size_t(k)]->primitiveType(), Graphics::LineLoop);
        EXPECT_EQ(meshes[size_t(k)]->vertexLayout()->vertexCount(), 101u);
        const std::vector<float> v = records(meshes[size_t(k)], 4);
        for (size_t i = 0; i < 101; ++i) {
            const float* r = &v[7 * i];
            // The rings lie flat in the xz plane, so the radius comes from x and z while y stays
            // 0.
            EXPECT_NEAR(std::hypot(r[0], r[2]), radii[k], 1e-5f);
            EXPECT_EQ(r[1], 0.0f);
            EXPECT_EQ(r[3], 1.0f);
            // Float 6 is alpha, the fourth colour component after three position floats. The disc
            // is checked the same way with 0.2.
            EXPECT_NEAR(r[6], 0.35f, 1e-6f);
        }
    }
    EXPECT_EQ(meshes[3]->primitiveType(), Graphics::Lines);
    EXPECT_EQ(meshes[3]->vertexLayout()->vertexCount(), 8u);
    const std::vector<float> spokes = records(meshes[3], 4);
    for (size_t s = 0; s < 4; ++s) { // each spoke passes through the centre
        // A spoke is two records of 7 floats, so spoke s starts at float 14 * s and its other end
        // is 7 floats later. Ends that cancel out in x and z put the midpoint at the centre.
        const float* a = &spokes[14 * s];
        const float* b = a + 7;
        EXPECT_NEAR(a[0] + b[0], 0.0f, 1e-6f);
        EXPECT_NEAR(a[2] + b[2], 0.0f, 1e-6f);
        // The first ends stand at 0, 45, 90 and 135 degrees. The opposite ends cover the other
        // half, so four lines give eight evenly spaced arms.
        EXPECT_NEAR(std::atan2(a[2], a[0]), float(s) * float(M_PI) / 4, 1e-5f);
    }
    EXPECT_EQ(meshes[4]->primitiveType(), Graphics::TriangleFan);
    EXPECT_EQ(meshes[4]->vertexLayout()->vertexCount(), 362u);
    const std::vector<float> disc = records(meshes[4], 4);
    EXPECT_EQ(disc[0], 0.0f);
    for (size_t i = 0; i < 362; ++i) {
        EXPECT_EQ(disc[7 * i + 3], 0.0f);
        EXPECT_NEAR(disc[7 * i + 6], 0.2f, 1e-6f);
    }
    // The vertices describe a table of radius 1 and the root node's matrix gives it its size: the
    // outer ring ends up at 80, the middle one at about 53.3.
    EXPECT_EQ(table.rootNode()->modelMatrix(), glm::scale(glm::mat4(1.0f), glm::vec3(80.0f)));

    // init() appends to the root node without clearing it, so a second call leaves 5 + 5 meshes.
    // Call it once per table unless the duplicates are wanted.
    ASSERT_TRUE(table.init()); // again: the meshes double
    EXPECT_EQ(table.rootNode()->meshes().size(), 10u);
}

TEST_F(DecorationsTest, AxisLinesAndLabelsFaceTheViewer)
{
    CWorldAxis axis;
    EXPECT_EQ(axis.name(), "World axis");
    ASSERT_TRUE(axis.init());
    const CNode* root = axis.rootNode();
    EXPECT_TRUE(root->meshes().empty());
    ASSERT_EQ(root->children().size(), 4u);
    // Vertex counts of line pairs: child 0 holds the three axis lines, and the labels after it are
    // drawn with two, three and three strokes.
    const size_t counts[4] = {6, 4, 6, 6};
    const glm::vec3 colours[4] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (size_t c = 0; c < 4; ++c) {
        ASSERT_EQ(root->children()[c]->meshes().size(), 1u);
        const CMesh* mesh = root->children()[c]->meshes()[0];
        EXPECT_EQ(mesh->primitiveType(), Graphics::Lines);
        EXPECT_EQ(mesh->vertexLayout()->vertexCount(), counts[c]);
        const std::vector<float> v = records(mesh, 3);
        if (c > 0) {
            // Label vertices are given around the label's own origin and share one colour. Where
            // the label stands comes from its node's matrix alone.
            for (size_t i = 0; i < counts[c]; ++i) {
                EXPECT_EQ(glm::vec3(v[6 * i + 3], v[6 * i + 4], v[6 * i + 5]), colours[c]);
                EXPECT_LE(std::abs(v[6 * i]), 0.05f + 1e-6f); // inside the label box
                EXPECT_LE(std::abs(v[6 * i + 1]), 0.075f + 1e-6f);
            }
        } else {
            // Each axis takes two records, so the far ends are vertices 1, 3 and 5, at floats 6,
            // 18 and 30, each followed by its colour. The green axis runs along -z and the blue
            // one along +y.
            EXPECT_EQ(glm::vec3(v[6], v[7], v[8]), glm::vec3(0.7f, 0, 0));
            EXPECT_EQ(glm::vec3(v[9], v[10], v[11]), glm::vec3(1, 0, 0));
            EXPECT_EQ(glm::vec3(v[18], v[19], v[20]), glm::vec3(0, 0, -0.7f));
            EXPECT_EQ(glm::vec3(v[21], v[22], v[23]), glm::vec3(0, 1, 0));
            EXPECT_EQ(glm::vec3(v[30], v[31], v[32]), glm::vec3(0, 0.7f, 0));
        }
    }
    EXPECT_EQ(root->children()[0]->modelMatrix(), glm::mat4(1.0f));
    // Column 3 of the matrix is the translation. It sets each label at 0.9 on its axis, past the
    // line's end at 0.7.
    EXPECT_EQ(glm::vec3(root->children()[1]->modelMatrix()[3]), glm::vec3(0.9f, 0, 0));
    EXPECT_EQ(glm::vec3(root->children()[2]->modelMatrix()[3]), glm::vec3(0, 0, -0.9f));
    EXPECT_EQ(glm::vec3(root->children()[3]->modelMatrix()[3]), glm::vec3(0, 0.9f, 0));
    EXPECT_EQ(axis.yLabelMatrix(), root->children()[2]->modelMatrix());

    // A camera turned a quarter about the vertical: each label still faces it.
    CCamera camera;
    camera.rotate(float(M_PI / 2), 0);
    // Only the camera's rotation is used: the inverse of its orientation turns world directions
    // into view directions. The camera's position plays no part in how a label is turned.
    const glm::mat4 view = glm::inverse(glm::mat4_cast(glm::quat(camera.eulerAngles())));
    axis.update(view);
    for (size_t c = 1; c < 4; ++c) {
        // update() has to give each label a rotation that cancels the view's. The letter's normal
        // (0, 0, 1) then still points along +z in view space, towards the viewer. With w = 0 the
        // translation drops out of the product.
        const glm::mat4 toView = view * root->children()[c]->modelMatrix();
        const glm::vec3 facing = glm::normalize(glm::vec3(toView * glm::vec4(0, 0, 1, 0)));
        EXPECT_NEAR(facing.z, 1.0f, 1e-5f) << c; // the letter's normal points at the viewer
        // Turning a label must not move it: the first stays at x = 0.9 and the other two at x = 0.
        EXPECT_NEAR(glm::vec3(root->children()[c]->modelMatrix()[3]).x, c == 1 ? 0.9f : 0.0f, 1e-6f);
    }
    EXPECT_EQ(root->children()[0]->modelMatrix(), glm::mat4(1.0f)); // the lines do not turn
}

} // namespace
