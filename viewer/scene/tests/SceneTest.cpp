// The scene's GL side: default resources, lights after init, clear/destroy.
#include <gtest/gtest.h>

#include "GLTestSupport.h"

#include "core/Config.h"
#include "core/Core.h"
#include "render/Graphics.h"
#include "render/VertexLayout.h"
#include "scene/Mesh.h"
#include "scene/Decorations.h"
#include "scene/Material.h"
#include "scene/Model.h"
#include "scene/Node.h"
#include "scene/Scene.h"

namespace {

// Runs CScene on a live GL context and checks what init() creates, what clear() leaves in place
// and what destroy() releases. Default resources are fetched by type and name through
// CScene::get(), and their GL state is then queried directly. Tests that make a scene of their own
// call destroy() while the context is still current, whereas the last test only looks at the scene
// that core() already holds.
class SceneTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qivgl::makeCurrent());
        qivgl::takeGlError();
    }
    void TearDown() override { EXPECT_EQ(qivgl::takeGlError(), GLenum(GL_NO_ERROR)); }
};

TEST_F(SceneTest, InitMakesDefaultsAndTheHeadLight)
{
    for (bool gamma : {true, false}) {
        // Has to come before init(), which picks the head light's colours by this setting: ambient
        // is 0.5 with gamma correction and 0.6 without.
        core()->config()->setGammaCorrection(gamma);
        CScene scene;
        ASSERT_TRUE(scene.init());
        ASSERT_EQ(scene.lights().size(), 1u);
        const SLightSource& light = scene.lights()[0];
        EXPECT_EQ(light.position, glm::vec3(0));
        EXPECT_EQ(light.ambient, glm::vec3(gamma ? 0.5f : 0.6f));
        EXPECT_EQ(light.diffuse, glm::vec3(gamma ? 0.7f : 0.85f));
        EXPECT_EQ(light.specular, glm::vec3(gamma ? 0.7f : 0.9f));

        CMaterial* material = CScene::get<CMaterial*>(scene.resources(), "DefaultMaterial");
        ASSERT_NE(material, nullptr);
        EXPECT_EQ(material->diffuse, glm::vec3(0.8f));

        Texture* texture = CScene::get<Texture*>(scene.resources(), "DefaultTexture");
        ASSERT_NE(texture, nullptr);
        // The glGetTex* queries below describe the texture bound at the time, so it stays bound
        // until the pixel has been read.
        texture->bind(0);
        GLint value = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &value);
        EXPECT_EQ(value, 1);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &value);
        EXPECT_EQ(value, 1);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &value);
        EXPECT_EQ(value, GL_NEAREST);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &value);
        EXPECT_EQ(value, GL_NEAREST);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &value);
        EXPECT_EQ(value, GL_REPEAT);
        unsigned char pixel[4] = {0, 0, 0, 0};
        // One RGBA texel of bytes fills the four-element array exactly. A larger default texture
        // would write past it, which is why the size is checked first.
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
        EXPECT_EQ(pixel[0], 255);
        EXPECT_EQ(pixel[1], 255);
        EXPECT_EQ(pixel[2], 255);
        texture->unbind(0);
        // Alignment 1 means uploaded rows carry no padding, while GL itself starts out with 4.
        EXPECT_EQ(core()->graphics()->unpackParameters().alignment, 1);

        ASSERT_NE(scene.table(), nullptr);
        EXPECT_EQ(scene.table()->rootNode()->meshes().size(), 5u);

        // Kept as a number because destroy() deletes the texture object that the pointer refers
        // to.
        const GLuint name = texture->id();
        scene.destroy();
        EXPECT_FALSE(glIsTexture(name));
        EXPECT_EQ(scene.table(), nullptr);
    }
    // The configuration belongs to the core and outlives this test, so the loop's last value,
    // false, must not leak into later ones.
    core()->config()->setGammaCorrection(true);
}

TEST_F(SceneTest, ClearDeletesModelsAndKeepsTheRest)
{
    CScene scene;
    ASSERT_TRUE(scene.init());
    auto* model = new CModel("m");
    CMeshData d;
    d.vertexCount = 3;
    d.positions.assign(3, glm::vec3(1));
    CMesh* mesh = CMesh::fromMeshData(d);
    const GLuint buffer = mesh->vertexLayout()->getVertexBuffer(Attribs::Position)->getID();
    model->rootNode()->addMesh(mesh);
    scene.addModel(model);
    // Deleting the model takes its node tree, the mesh and the vertex buffer with it. The default
    // resources, the table and the light survive, so the scene can be filled again without another
    // init().
    scene.clear();
    EXPECT_TRUE(scene.models().empty());
    EXPECT_FALSE(glIsBuffer(buffer));
    EXPECT_NE(CScene::get<Texture*>(scene.resources(), "DefaultTexture"), nullptr);
    EXPECT_NE(scene.table(), nullptr);
    EXPECT_EQ(scene.lights().size(), 1u);
    scene.destroy();
}

TEST_F(SceneTest, CoreSceneExistsAfterInitialize)
{
    // No init() is called here: the core's scene must already have its default resources when a
    // test starts.
    ASSERT_NE(core()->scene(), nullptr);
    EXPECT_NE(CScene::get<Texture*>(core()->scene()->resources(), "DefaultTexture"), nullptr);
    EXPECT_NE(CScene::get<CMaterial*>(core()->scene()->resources(), "DefaultMaterial"), nullptr);
}

} // namespace
