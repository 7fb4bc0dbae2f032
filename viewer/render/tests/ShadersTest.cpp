// The nine programs: build order, stages, initial uniform values, helpers.
#include <gtest/gtest.h>

#include "GLTestSupport.h"

#include <vector>

#include "core/Core.h"
#include "render/Graphics.h"
#include "render/Shaders.h"
#include "scene/Material.h"
#include "scene/Scene.h"

namespace {

// The fixture ties a GL error to the test that raised it: the queue is drained before the body and
// must still be empty afterwards.
class ShadersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here makes gtest skip the test body, so no GL call in it runs without a
        // current context.
        ASSERT_TRUE(qivgl::makeCurrent());
        qivgl::takeGlError();
    }
    void TearDown() override { EXPECT_EQ(qivgl::takeGlError(), GLenum(GL_NO_ERROR)); }

    // Reads a float uniform straight from the program object, which therefore need not be bound.
    // GL writes as many floats as the uniform's type holds, so n must match it: 3 for a vec3, 16
    // for the 4x4 Model matrix.
    static std::vector<float> floats(ShaderProgram* p, const char* name, int n)
    {
        // GL leaves the buffer alone when the query fails, so -99 shows up in the comparison
        // instead of a plausible zero.
        std::vector<float> v(size_t(n), -99.0f);
        const GLint location = glGetUniformLocation(p->programId(), name);
        EXPECT_GE(location, 0) << p->name() << " " << name;
        glGetUniformfv(p->programId(), location, v.data());
        return v;
    }
    // A missing name is not checked here, but it still fails the test: location -1 leaves v at
    // -99, and the GL error it raises is caught in TearDown.
    static int integer(ShaderProgram* p, const char* name)
    {
        GLint v = -99;
        glGetUniformiv(p->programId(), glGetUniformLocation(p->programId(), name), &v);
        return v;
    }
};

TEST_F(ShadersTest, NineProgramsInBuildOrderWithInitialValues)
{
    // Fresh programs, before any pass set a value.
    ASSERT_TRUE(qivgl::reinitializeCore());
    // This list, the handles below and AllShaders are compared index by index, so a new program
    // has to go into the same position in each.
    const char* names[] = {"PerVertexColor", "Phong",        "Faceted", "PointCloud", "XRay",
                           "Normals",        "UniformColor", "SSAO",    "SSAOBlur"};
    ShaderProgram* handles[] = {Shaders::PerVertexColor, Shaders::Phong,        Shaders::Faceted,
                                Shaders::PointCloud,     Shaders::XRay,         Shaders::Normals,
                                Shaders::UniformColor,   Shaders::SSAO,         Shaders::SSAOBlur};
    ASSERT_EQ(Shaders::AllShaders.size(), 9);
    for (int i = 0; i < 9; ++i) {
        ASSERT_NE(handles[i], nullptr) << names[i];
        EXPECT_EQ(Shaders::AllShaders[i], handles[i]);
        EXPECT_EQ(handles[i]->name(), names[i]);
        // Index 5 is Normals, which has a third stage. The check after the loop finds the geometry
        // stage at position 1, between the other two.
        EXPECT_EQ(handles[i]->shaders().size(), i == 5 ? 3u : 2u) << names[i];
    }
    EXPECT_EQ(Shaders::Normals->shaders()[1]->type(), Shader::Geometry);

    EXPECT_EQ(integer(Shaders::Phong, "LightCount"), 1);
    // Values such as 1, 0.5 and 128 are exact in binary and are compared with ==. Values such as
    // 0.8 and 0.3 are not, so EXPECT_FLOAT_EQ allows them a few units of rounding.
    EXPECT_EQ(floats(Shaders::Phong, "MaterialAmbient", 3), (std::vector<float>{1, 1, 1}));
    EXPECT_EQ(floats(Shaders::Phong, "MaterialDiffuse", 3), (std::vector<float>{1, 1, 1}));
    EXPECT_EQ(floats(Shaders::Phong, "MaterialSpecular", 3), (std::vector<float>{0.5f, 0.5f, 0.5f}));
    EXPECT_EQ(floats(Shaders::Phong, "MaterialShininess", 1)[0], 128.0f);
    EXPECT_EQ(integer(Shaders::Phong, "EnableTexturing"), 1);
    EXPECT_FLOAT_EQ(floats(Shaders::Phong, "OverrideColor", 3)[1], 0.8f);
    // GL returns matrices column by column, so element 5 is column 1, row 1 (1 * 4 + 1), which
    // lies on the diagonal.
    EXPECT_EQ(floats(Shaders::Phong, "Model", 16)[5], 1.0f); // identity
    EXPECT_EQ(integer(Shaders::Faceted, "LightCount"), 1);
    EXPECT_EQ(floats(Shaders::Faceted, "MaterialShininess", 1)[0], 128.0f);
    // GL returns -1 for a name that is not an active uniform, so these two checks show that
    // Faceted has no normal mapping inputs.
    EXPECT_LT(glGetUniformLocation(Shaders::Faceted->programId(), "normal_map"), 0);
    EXPECT_LT(glGetUniformLocation(Shaders::Faceted->programId(), "NormalMappingEnabled"), 0);
    const std::vector<float> xray = floats(Shaders::XRay, "Color", 4);
    EXPECT_FLOAT_EQ(xray[1], 0.3f);
    EXPECT_FLOAT_EQ(xray[3], 1.0f);
    EXPECT_FLOAT_EQ(floats(Shaders::XRay, "EdgeFallOff", 1)[0], 0.7f);
    EXPECT_FLOAT_EQ(floats(Shaders::XRay, "Intensity", 1)[0], 0.9f);
    EXPECT_FLOAT_EQ(floats(Shaders::Normals, "Length", 1)[0], 0.1f);
    EXPECT_EQ(floats(Shaders::Normals, "ColorBegin", 3), (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(floats(Shaders::Normals, "ColorEnd", 3), (std::vector<float>{1, 1, 0}));
    EXPECT_FLOAT_EQ(floats(Shaders::UniformColor, "Color", 4)[2], 1.0f);
    EXPECT_EQ(floats(Shaders::SSAO, "power", 1)[0], 4.0f);
    EXPECT_EQ(floats(Shaders::SSAO, "bias", 1)[0], 0.0f);
    EXPECT_EQ(floats(Shaders::SSAO, "radius", 1)[0], 8.0f);
    EXPECT_EQ(integer(Shaders::SSAO, "KernelSize"), 64);
    // With a KernelSize of 64, index 63 is the last sample. Finding its location shows that the
    // array is active to its full length.
    EXPECT_GE(glGetUniformLocation(Shaders::SSAO->programId(), "ssaoSamples[63]"), 0);
    EXPECT_EQ(integer(Shaders::SSAOBlur, "BlurSize"), 4);
    // The first letter picks the expected location: "position" must be at 0 and "color" at 1.
    for (const char* attribute : {"position", "color"})
        EXPECT_EQ(glGetAttribLocation(Shaders::PerVertexColor->programId(), attribute),
                  attribute[0] == 'p' ? 0 : 1);
    EXPECT_EQ(glGetAttribLocation(Shaders::Phong->programId(), "tangent"), 4);
}

TEST_F(ShadersTest, InitNeedsGraphicsAndClearEmptiesEverything)
{
    core()->cleanup();
    EXPECT_TRUE(Shaders::AllShaders.isEmpty());
    EXPECT_EQ(Shaders::Phong, nullptr);
    EXPECT_EQ(Shaders::SSAOBlur, nullptr);
    EXPECT_FALSE(Shaders::init()); // no Graphics
    EXPECT_TRUE(Shaders::AllShaders.isEmpty());
    // Later tests use the Shaders handles and core()->graphics(), so the core has to be built
    // again before this test ends.
    ASSERT_TRUE(qivgl::reinitializeCore());
    EXPECT_EQ(Shaders::AllShaders.size(), 9);
}

TEST_F(ShadersTest, LightHelperPassesAtMostFive)
{
    ShaderProgram* p = Shaders::Phong;
    p->bind();
    // Seven lights exceed the limit by two. Each stores its index in position.x and scales its
    // ambient by it, so the values read back reveal which light landed in which slot: slot 4 must
    // hold (4, 0, 0), and slot 3 an ambient of 0.1 * 3.
    std::vector<SLightSource> lights(7);
    for (size_t i = 0; i < lights.size(); ++i) {
        lights[i].position = glm::vec3(float(i), 0, 0);
        lights[i].ambient = glm::vec3(0.1f * float(i));
        lights[i].diffuse = glm::vec3(0, 0.2f, 0);
        lights[i].specular = glm::vec3(0, 0, 0.3f);
    }
    Helpers::setLights(p, lights);
    EXPECT_EQ(integer(p, "LightCount"), 5);
    EXPECT_EQ(floats(p, "Lights[4].Position", 3), (std::vector<float>{4, 0, 0}));
    EXPECT_FLOAT_EQ(floats(p, "Lights[3].Ambient", 3)[0], 0.3f);
    EXPECT_FLOAT_EQ(floats(p, "Lights[2].Diffuse", 3)[1], 0.2f);
    EXPECT_FLOAT_EQ(floats(p, "Lights[1].Specular", 3)[2], 0.3f);
    // A shorter list must lower the count again, from 5 to 1, or the shader would go on using
    // lights of the previous call.
    Helpers::setLights(p, {lights[0]});
    EXPECT_EQ(integer(p, "LightCount"), 1);
    Helpers::setLights(nullptr, lights); // nothing
    p->unbind();
}

TEST_F(ShadersTest, MaterialHelperBindsTheMapOrTheDefaultTexture)
{
    ShaderProgram* p = Shaders::Phong;
    p->bind();
    Texture* defaultTexture = CScene::get<Texture*>(core()->scene()->resources(), "DefaultTexture");
    // The checks below dereference this pointer for its id, so a missing resource has to stop the
    // test here.
    ASSERT_NE(defaultTexture, nullptr);
    auto map = std::shared_ptr<Texture>(core()->graphics()->createTexture(Texture::Texture2D));
    map->bind(0);
    map->unbind(0);
    CMaterial m;
    m.ambient = glm::vec3(0.1f, 0.2f, 0.3f);
    m.shininess = 7;
    m.maps[TextureUnit::Diffuse] = STextureMap{map, nullptr};
    // Returns the 2D texture bound to unit 0. The binding query answers for the active unit, so
    // unit 0 is selected first, whatever the helper left active.
    auto bound = [] {
        GLint active = 0, texture = 0;
        glActiveTexture(GL_TEXTURE0);
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
        glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
        return GLuint(texture);
    };
    Helpers::setMaterial(p, &m, true);
    EXPECT_EQ(bound(), map->id());
    EXPECT_EQ(floats(p, "MaterialAmbient", 3), (std::vector<float>{0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(floats(p, "MaterialShininess", 1)[0], 7.0f);
    EXPECT_EQ(integer(p, "EnableTexturing"), 1);
    // With texturing off, the material's own map is ignored: unit 0 gets the default texture and
    // the shader flag drops to 0.
    Helpers::setMaterial(p, &m, false);
    EXPECT_EQ(bound(), defaultTexture->id());
    EXPECT_EQ(integer(p, "EnableTexturing"), 0);
    CMaterial plain;
    Helpers::setMaterial(p, &plain, true);
    EXPECT_EQ(bound(), defaultTexture->id());
    // A map entry without a texture falls back as well.
    CMaterial empty;
    empty.maps[TextureUnit::Diffuse] = STextureMap{};
    // Binding the real map first makes the next check meaningful, because unit 0 still holds the
    // default texture from the plain material.
    Helpers::setMaterial(p, &m, true);
    Helpers::setMaterial(p, &empty, true);
    EXPECT_EQ(bound(), defaultTexture->id());
    Helpers::setMaterial(p, nullptr, true); // nothing
    p->unbind();
    Texture::unbind(0, Texture::Texture2D);
    map->remove();
}

TEST_F(ShadersTest, DefaultAttributeValues)
{
    Helpers::setDefaultColor();
    Helpers::setDefaultNormal();
    GLfloat v[4] = {};
    // This query writes four floats, so v needs four elements even where fewer are compared. The
    // current value is what a shader reads when no array is enabled for the attribute, here 1 for
    // colour and 3 for the normal.
    glGetVertexAttribfv(1, GL_CURRENT_VERTEX_ATTRIB, v);
    EXPECT_EQ(std::vector<float>(v, v + 4), (std::vector<float>{1, 1, 1, 1}));
    glGetVertexAttribfv(3, GL_CURRENT_VERTEX_ATTRIB, v);
    EXPECT_EQ(std::vector<float>(v, v + 3), (std::vector<float>{0, 0, 0}));
}

} // namespace
