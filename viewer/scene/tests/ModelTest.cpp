// Models own their trees, meshes and materials; shared textures leave GL
// exactly when their last material goes.
#include <gtest/gtest.h>

#include "GLTestSupport.h"

#include "core/Core.h"
#include "render/VertexLayout.h"
#include "scene/Material.h"
#include "scene/Mesh.h"
#include "scene/Model.h"
#include "scene/Node.h"

namespace {

// Checks what a CModel counts across its node tree and which GL objects disappear when models and
// materials are deleted. mesh() and texture() make small inputs, and addMesh(), addChild() and
// addMaterial() hand raw pointers to their new owner, so the tests do not delete them separately.
// The deletion tests note a GL name, drop their own references, delete the owner and then ask GL
// whether the name still exists. The order matters, since a reference kept by the test would keep
// a texture alive.
class ModelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qivgl::makeCurrent());
        qivgl::takeGlError();
    }
    void TearDown() override { EXPECT_EQ(qivgl::takeGlError(), GLenum(GL_NO_ERROR)); }

    // All positions are zero because only the counts matter. Indices wrap around to stay in range,
    // as fromMeshData() would refuse them otherwise: 4 vertices and 7 indices give 0, 1, 2, 3, 0,
    // 1, 2. Passing indices = 0 makes an unindexed mesh, and a positive count needs at least one
    // vertex.
    static CMesh* mesh(int primitive, size_t vertices, size_t indices)
    {
        CMeshData d;
        d.primitive = primitive;
        d.vertexCount = vertices;
        d.positions.assign(vertices, glm::vec3(0));
        d.indexCount = indices;
        for (size_t i = 0; i < indices; ++i)
            d.indices.push_back(uint32_t(i % vertices));
        return CMesh::fromMeshData(d);
    }

    static std::shared_ptr<Texture> texture()
    {
        Texture* t = core()->graphics()->createTexture(Texture::Texture2D);
        // GL treats a generated name as a texture only once it has been bound. Without this bind
        // glIsTexture() could say false from the start and the deletion checks would prove
        // nothing.
        t->bind(0);
        t->unbind(0);
        return std::shared_ptr<Texture>(t);
    }
};

TEST_F(ModelTest, CountsFacesAndVertices)
{
    CModel indexed;
    indexed.rootNode()->addMesh(mesh(Graphics::Triangles, 12, 30));
    // With indices, faces come from the index count, 30 / 3, and not from the 12 vertices.
    EXPECT_EQ(indexed.facesCount(), 10u);
    EXPECT_EQ(indexed.verticesCount(), 12u);
    EXPECT_FALSE(indexed.isPointCloud());

    CModel lines;
    lines.rootNode()->addMesh(mesh(Graphics::Lines, 8, 0));
    // Lines have no faces, but their vertices still count.
    EXPECT_EQ(lines.facesCount(), 0u);
    EXPECT_EQ(lines.verticesCount(), 8u);

    CModel tree;
    auto* child = new CNode();
    child->addMesh(mesh(Graphics::Triangles, 9, 0)); // non-indexed: 3 faces
    auto* grandChild = new CNode();
    grandChild->addMesh(mesh(Graphics::Triangles, 4, 7)); // 7 / 3 = 2
    grandChild->addMesh(mesh(Graphics::Points, 5, 0));
    child->addChild(grandChild);
    tree.rootNode()->addChild(child);
    tree.rootNode()->addMesh(mesh(Graphics::Triangles, 3, 3));
    // 9 / 3 from the child, 7 / 3 rounded down from the grandchild and 3 / 3 from the root. The
    // points add no face, though their 5 vertices are in the sum below.
    EXPECT_EQ(tree.facesCount(), 3u + 2u + 1u);
    EXPECT_EQ(tree.verticesCount(), 9u + 4u + 5u + 3u);
    EXPECT_EQ(tree.meshCount(), 4u);
}

TEST_F(ModelTest, PointCloudTest)
{
    CModel points;
    points.rootNode()->addMesh(mesh(Graphics::Points, 4, 0));
    EXPECT_TRUE(points.isPointCloud());

    auto* child = new CNode();
    child->addMesh(mesh(Graphics::Points, 2, 0));
    points.rootNode()->addChild(child);
    EXPECT_TRUE(points.isPointCloud());

    CModel mixed;
    mixed.rootNode()->addMesh(mesh(Graphics::Points, 4, 0));
    auto* triangles = new CNode();
    // One triangle mesh anywhere in the tree is enough to stop the model from being a point cloud,
    // even when the root holds only points.
    triangles->addMesh(mesh(Graphics::Triangles, 3, 0));
    mixed.rootNode()->addChild(triangles);
    EXPECT_FALSE(mixed.isPointCloud());
}

TEST_F(ModelTest, DeletingAModelFreesItsWholeTree)
{
    auto* model = new CModel("tree");
    auto* child = new CNode();
    CMesh* deep = mesh(Graphics::Triangles, 3, 3);
    const GLuint deepBuffer = deep->vertexLayout()->getVertexBuffer(Attribs::Position)->getID();
    child->addMesh(deep);
    model->rootNode()->addChild(child);
    auto shared = texture();
    auto* material = new CMaterial();
    material->maps[TextureUnit::Diffuse] = STextureMap{shared, nullptr};
    model->addMaterial(material);
    const GLuint textureName = shared->id();
    // Gives up the test's own reference, so the material is the last holder when the model goes.
    shared.reset();
    delete model;
    EXPECT_FALSE(glIsBuffer(deepBuffer));
    EXPECT_FALSE(glIsTexture(textureName));
}

TEST_F(ModelTest, ASharedTextureIsDeletedOnceByTheLastMaterial)
{
    // Shared through copy(): the two materials' maps are one implicitly
    // shared QMap until one of them is written.
    {
        auto* original = new CMaterial();
        // The QFile only carries a name here and is not opened.
        original->maps[TextureUnit::Diffuse] = STextureMap{texture(), std::make_shared<QFile>("skin.png")};
        const GLuint name = original->maps[TextureUnit::Diffuse].texture->id();
        CMaterial* copy = original->copy();
        // While the map is shared, both materials reach one and the same shared_ptr, whose use
        // count can be 1 with two users. That count alone therefore cannot tell a material that it
        // is the last one.
        delete original;
        EXPECT_TRUE(glIsTexture(name)) << "deleted while the copy still uses it";
        ASSERT_TRUE(copy->hasDiffuseMap());
        EXPECT_EQ(copy->maps[TextureUnit::Diffuse].texture->id(), name);
        delete copy;
        EXPECT_FALSE(glIsTexture(name));
    }
    // Shared by two independent materials, deleted in either order.
    for (bool firstGoesFirst : {true, false}) {
        auto t = texture();
        const GLuint name = t->id();
        auto* a = new CMaterial();
        auto* b = new CMaterial();
        a->maps[TextureUnit::Diffuse] = STextureMap{t, nullptr};
        // The second material uses another texture unit, so the release has to depend on the
        // texture and not on the slot it is held in.
        b->maps[TextureUnit::Normal] = STextureMap{t, nullptr};
        t.reset();
        delete (firstGoesFirst ? a : b);
        EXPECT_TRUE(glIsTexture(name));
        delete (firstGoesFirst ? b : a);
        EXPECT_FALSE(glIsTexture(name));
    }
    // Held elsewhere as well: the GL texture stays.
    auto kept = texture();
    auto* m = new CMaterial();
    m->maps[TextureUnit::Diffuse] = STextureMap{kept, nullptr};
    delete m;
    EXPECT_TRUE(glIsTexture(kept->id()));
    // With the material gone and the texture still held here, the test has to remove the GL
    // texture itself.
    kept->remove();
}

TEST_F(ModelTest, TextureListPointsIntoEachMaterial)
{
    CModel model;
    auto shared = texture();
    auto* a = new CMaterial();
    a->maps[TextureUnit::Diffuse] = STextureMap{shared, std::make_shared<QFile>("a.png")};
    CMaterial* b = a->copy(); // shares a's map until written
    auto* plain = new CMaterial();
    model.addMaterial(a);
    model.addMaterial(plain);
    model.addMaterial(b);
    shared.reset();

    EXPECT_TRUE(model.textures(TextureUnit::Normal).isEmpty());
    QList<STextureMap*> maps = model.textures(TextureUnit::Diffuse);
    // Three materials but two entries: the one without a diffuse map is skipped, and the rest
    // follow the order of addMaterial().
    ASSERT_EQ(maps.size(), 2);
    EXPECT_EQ(maps[0]->texture, maps[1]->texture);
    // The pointer leads into b's own map. textures() must have separated the two maps by now, or
    // this write would rename a's file as well.
    maps[1]->file = std::make_shared<QFile>("b.png"); // only b's entry
    EXPECT_EQ(a->maps[TextureUnit::Diffuse].file->fileName(), "a.png");
    EXPECT_EQ(b->maps[TextureUnit::Diffuse].file->fileName(), "b.png");
}

TEST_F(ModelTest, LocationIsSharedAndReplaced)
{
    CModel model;
    auto file = std::make_shared<QFile>("/tmp/scan.obj");
    model.setLocation(file);
    EXPECT_EQ(model.location(), file);
    EXPECT_EQ(file.use_count(), 2); // ours and the model's
    // Passing null is allowed and makes the model let go of the file, which brings the count back
    // to 1.
    model.setLocation(nullptr);
    EXPECT_EQ(file.use_count(), 1);
    BoundingSphere sphere;
    sphere.center = glm::vec3(1, 2, 3);
    sphere.radius = 4;
    model.setBoundingSphere(sphere);
    EXPECT_EQ(model.boundingSphere().center, glm::vec3(1, 2, 3));
    EXPECT_EQ(model.boundingSphere().radius, 4.0f);
}

} // namespace
