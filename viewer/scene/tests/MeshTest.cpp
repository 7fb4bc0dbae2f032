// Meshes through the GPU: CMeshData -> buffers -> CMeshData.
#include <gtest/gtest.h>

#include "GLTestSupport.h"

#include <cmath>

#include "core/Core.h"
#include "render/VertexLayout.h"
#include "scene/Mesh.h"

namespace {

// Sends CMeshData records to the GPU with CMesh::fromMeshData(), reads them back with
// getMeshData() and compares the two. grid() supplies records with positions, normals, texture
// coordinates, colours and tangents, which the tests use whole, trim or break on purpose. Records
// that contradict themselves must come back as nullptr, and deleting a mesh must take its GL
// objects with it. This initialiser registers the GL environment during static initialisation,
// because Google Test needs its environments before the tests start.
const bool registered = [] {
    qivgl::registerEnvironment(qivgl::Options());
    return true;
}();

// Gives each test a current context and a clean error state, and fails a test that leaves a GL
// error behind, even if its own checks passed.
class MeshTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qivgl::makeCurrent());
        qivgl::takeGlError();
    }
    void TearDown() override { EXPECT_EQ(qivgl::takeGlError(), GLenum(GL_NO_ERROR)); }
};

// Makes n * n vertices row by row, so point (i, j) has index j * n + i and the five attribute
// arrays come out equally long. The index list is the same whatever the primitive: with Lines the
// triangle corners are simply read in pairs, which is enough for a round trip.
CMeshData grid(int n, int primitive, bool indexed)
{
    CMeshData d;
    d.primitive = primitive;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            d.positions.emplace_back(float(i), float(j), std::sin(float(i * j)));
            d.normals.push_back(glm::normalize(glm::vec3(0.1f * float(i), 0.2f, 1.0f)));
            d.texCoords.emplace_back(float(i) / float(n), float(j) / float(n), 0.0f);
            d.colors.emplace_back(0.5f, float(i) / float(n), 1.0f, 1.0f);
            d.tangents.emplace_back(1.0f, 0.0f, 0.0f, (i % 2) ? 1.0f : -1.0f);
        }
    }
    // The counts are stored beside the arrays and must agree with them, or fromMeshData() refuses
    // the record.
    d.vertexCount = d.positions.size();
    if (indexed) {
        for (int j = 0; j + 1 < n; ++j) {
            for (int i = 0; i + 1 < n; ++i) {
                // Corners of one cell, split along the diagonal a-e. For n = 3 and i = j = 1 they
                // are a = 4, b = 5, c = 7 and e = 8, giving triangles 4, 5, 8 and 4, 8, 7. The
                // loops stop one short of n so that b, c and e exist.
                const uint32_t a = uint32_t(j * n + i), b = a + 1, c = a + uint32_t(n), e = c + 1;
                d.indices.insert(d.indices.end(), {a, b, e, a, e, c});
            }
        }
        d.indexCount = d.indices.size();
    }
    return d;
}

TEST_F(MeshTest, RoundTripForTrianglesLinesAndPoints)
{
    struct Case
    {
        int primitive;
        bool indexed;
    } cases[] = {{Graphics::Triangles, true}, {Graphics::Lines, true}, {Graphics::Lines, false},
                 {Graphics::Points, false}, {Graphics::Triangles, false}};
    for (const Case& c : cases) {
        const CMeshData in = grid(6, c.primitive, c.indexed);
        CMesh* mesh = CMesh::fromMeshData(in);
        ASSERT_NE(mesh, nullptr);
        EXPECT_FALSE(mesh->hasMaterial());
        EXPECT_TRUE(mesh->name().isEmpty());
        EXPECT_EQ(mesh->primitiveType(), Graphics::PrimitiveType(c.primitive));
        EXPECT_TRUE(mesh->hasVertexColors());
        EXPECT_TRUE(mesh->hasTexCoords());
        EXPECT_TRUE(mesh->hasNormals());
        EXPECT_TRUE(mesh->hasAttribute(Attribs::Tangent));
        EXPECT_EQ(mesh->vertexLayout()->isIndexed(), c.indexed);

        const CMeshData out = mesh->getMeshData();
        EXPECT_EQ(out.vertexCount, in.vertexCount);
        EXPECT_EQ(out.primitive, in.primitive);
        // Compared without a tolerance: the floats must return from the buffers exactly as they
        // went up.
        EXPECT_EQ(out.positions, in.positions);
        EXPECT_EQ(out.normals, in.normals);
        EXPECT_EQ(out.texCoords, in.texCoords);
        EXPECT_EQ(out.indices, in.indices);
        EXPECT_EQ(out.indexCount, in.indexCount);
        EXPECT_TRUE(out.colors.empty()); // not read back
        EXPECT_TRUE(out.tangents.empty());
        // Colours and tangents are empty here, yet the record is valid: an empty attribute array
        // means the attribute is absent.
        EXPECT_TRUE(out.isValid());

        // Colours and tangents went up with four components each.
        auto colours = mesh->vertexLayout()->getVertexBuffer(Attribs::Color);
        colours->bind();
        // 16 bytes are four floats, so the 36 vertices of this grid need 576 bytes.
        EXPECT_EQ(colours->size(), int(in.vertexCount * 16));
        glm::vec4 second;
        // Byte 16 is where the second vertex starts, the point i = 1, j = 0 with colour (0.5, 1/6,
        // 1, 1).
        colours->getSubData(16, 16, &second);
        colours->unbind();
        EXPECT_EQ(second, in.colors[1]);
        auto tangents = mesh->vertexLayout()->getVertexBuffer(Attribs::Tangent);
        tangents->bind();
        EXPECT_EQ(tangents->size(), int(in.vertexCount * 16));
        tangents->unbind();
        delete mesh;
    }
}

TEST_F(MeshTest, PositionsAndIndicesOnly)
{
    CMeshData d;
    d.vertexCount = 3;
    d.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    d.indexCount = 3;
    d.indices = {0, 1, 2};
    CMesh* mesh = CMesh::fromMeshData(d);
    ASSERT_NE(mesh, nullptr);
    EXPECT_TRUE(mesh->hasAttribute(Attribs::Position));
    EXPECT_FALSE(mesh->hasNormals());
    EXPECT_FALSE(mesh->hasTexCoords());
    EXPECT_FALSE(mesh->hasVertexColors());
    EXPECT_FALSE(mesh->hasAttribute(Attribs::Tangent));
    const VertexLayout* layout = mesh->vertexLayout();
    EXPECT_TRUE(layout->isIndexed());
    EXPECT_EQ(layout->elementCount(), 3u);
    EXPECT_EQ(layout->indexType(), Graphics::UnsignedInt);
    EXPECT_EQ(layout->vertexCount(), 3u);
    EXPECT_EQ(unsigned(layout->indexType()), 0x1405u);
    const CMeshData out = mesh->getMeshData();
    EXPECT_TRUE(out.normals.empty());
    EXPECT_TRUE(out.texCoords.empty());
    EXPECT_EQ(out.indices, d.indices);
    delete mesh;
}

TEST_F(MeshTest, PointRecordDrawsItsVertices)
{
    CMeshData d = grid(3, Graphics::Points, false);
    // Emptying the array removes the attribute. Taking away only some of its entries would make
    // the record invalid instead.
    d.colors.clear();
    CMesh* mesh = CMesh::fromMeshData(d);
    ASSERT_NE(mesh, nullptr);
    EXPECT_FALSE(mesh->vertexLayout()->isIndexed());
    EXPECT_EQ(mesh->vertexLayout()->vertexCount(), 9u);
    EXPECT_FALSE(mesh->hasVertexColors());
    delete mesh;
}

TEST_F(MeshTest, EmptyRecordGivesAnEmptyPositionBuffer)
{
    CMesh* mesh = CMesh::fromMeshData(CMeshData());
    ASSERT_NE(mesh, nullptr);
    auto positions = mesh->vertexLayout()->getVertexBuffer(Attribs::Position);
    // Even without vertices the layout has a position buffer, so code that fetches it gets an
    // object of size 0 and not a null pointer.
    ASSERT_TRUE(positions);
    positions->bind();
    EXPECT_EQ(positions->size(), 0);
    positions->unbind();
    EXPECT_EQ(mesh->vertexLayout()->vertexCount(), 0u);
    // Drawing zero vertices has to be harmless. The check is in TearDown(), which would report a
    // GL error raised here.
    core()->graphics()->draw(mesh->vertexLayout());
    const CMeshData out = mesh->getMeshData();
    EXPECT_EQ(out.vertexCount, 0u);
    EXPECT_TRUE(out.positions.empty());
    delete mesh;
}

TEST_F(MeshTest, RecordsThatBreakTheInvariantsAreRefused)
{
    CMeshData outOfRange = grid(3, Graphics::Triangles, true);
    // Nine vertices allow indices 0 to 8, so 9 is the first one out of range.
    outOfRange.indices.back() = 9;
    EXPECT_EQ(CMesh::fromMeshData(outOfRange), nullptr);
    CMeshData shortNormals = grid(3, Graphics::Triangles, true);
    // Leaves 8 normals for 9 vertices.
    shortNormals.normals.pop_back();
    EXPECT_EQ(CMesh::fromMeshData(shortNormals), nullptr);
    CMeshData countMismatch = grid(3, Graphics::Triangles, true);
    // Claims 27 indices while the list holds 24, six for each of the four cells.
    countMismatch.indexCount += 3;
    EXPECT_EQ(CMesh::fromMeshData(countMismatch), nullptr);
}

TEST_F(MeshTest, DeletingAMeshFreesItsBuffers)
{
    CMesh* mesh = CMesh::fromMeshData(grid(2, Graphics::Triangles, true));
    ASSERT_NE(mesh, nullptr);
    // The names are copied first because the mesh owns the layout and its buffers: after the
    // delete these pointers must not be followed, while a plain GL name can still be looked up.
    const GLuint positions = mesh->vertexLayout()->getVertexBuffer(Attribs::Position)->getID();
    const GLuint indices = mesh->vertexLayout()->getIndexBuffer()->getID();
    const GLuint vao = mesh->vertexLayout()->vertexArray().getID();
    delete mesh;
    EXPECT_FALSE(glIsBuffer(positions));
    EXPECT_FALSE(glIsBuffer(indices));
    EXPECT_FALSE(glIsVertexArray(vao));

    // setVertexLayout replaces (and deletes) the previous layout.
    CMesh* other = CMesh::fromMeshData(grid(2, Graphics::Points, false));
    // Read before the swap for the same reason: this buffer belongs to the layout about to be
    // deleted.
    const GLuint old = other->vertexLayout()->getVertexBuffer(Attribs::Position)->getID();
    other->setVertexLayout(new VertexLayout());
    EXPECT_FALSE(glIsBuffer(old));
    delete other;
}

} // namespace
