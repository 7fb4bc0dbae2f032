// Ambient occlusion: the sample kernel and noise, texture life cycle, and its
// effect on a crease against flat faces.
#include <gtest/gtest.h>

#include "GLTestSupport.h"
#include "TestScenes.h"

#include <cmath>
#include <random>

#include "core/Config.h"
#include "core/Core.h"
#include "render/Graphics.h"
#include "render/MasterRender.h"
#include "render/SSAO.h"
#include "scene/Material.h"
#include "scene/Model.h"
#include "scene/Scene.h"

namespace {

// An independent draw of the minimal-standard sequence, seed 1.
std::vector<float> draws(size_t n)
{
    std::minstd_rand engine(1);
    std::vector<float> out;
    // The engine yields 1 to 2^31 - 2, so subtracting 1 makes the range start at zero. With seed 1
    // the first value is 48271, which gives 48270 / 2^31, about 0.0000225.
    for (size_t i = 0; i < n; ++i)
        out.push_back(float(double(engine() - 1) / 2147483648.0));
    return out;
}

TEST(SSAOKernel, SeededHemisphereSamplesCrowdingTheCentre)
{
    SSAO a;
    ASSERT_EQ(a.kernel().size(), 64u);
    // Each sample uses four draws in a fixed order: x, y, z and length. Taking them in another
    // order would shift all later samples.
    const std::vector<float> u = draws(4 * 64);
    for (size_t i = 0; i < 64; ++i) {
        // x and y are stretched to -1..1 while z keeps its 0..1 range, which is what confines the
        // directions to a hemisphere.
        const glm::vec3 dir = glm::normalize(glm::vec3(2 * u[4 * i] - 1, 2 * u[4 * i + 1] - 1, u[4 * i + 2]));
        const float t = float(i) / 64.0f;
        // The squared term keeps early samples short: the factor is 0.1 at i = 0, 0.325 at i = 32
        // and about 0.972 at i = 63, each then multiplied by a random length.
        const float scale = u[4 * i + 3] * (0.1f + 0.9f * t * t);
        const glm::vec3 expected = dir * scale;
        EXPECT_NEAR(glm::distance(a.kernel()[i], expected), 0.0f, 1e-5f) << i;
        EXPECT_GE(a.kernel()[i].z, 0.0f); // the +z hemisphere
        EXPECT_LE(glm::length(a.kernel()[i]), 1.0f);
    }
    EXPECT_NEAR(glm::length(a.kernel()[0]), u[3] * 0.1f, 1e-6f);
    EXPECT_NEAR(glm::length(a.kernel()[63]), u[4 * 63 + 3] * (0.1f + 0.9f * (63.0f / 64) * (63.0f / 64)), 1e-6f);

    SSAO b; // the same in every run and every view
    EXPECT_EQ(a.kernel(), b.kernel());
    // Building again must restart the sequence, or sample 0 would differ from b's. Only index 0 is
    // compared because its t is 0 for either kernel size.
    a.initKernel(16);
    EXPECT_EQ(a.kernel().size(), 16u);
    EXPECT_EQ(a.kernel()[0], b.kernel()[0]);
}

class SSAOTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qivgl::makeCurrent());
        // Drops errors left by earlier tests, so that the check in TearDown speaks for this test
        // alone.
        qivgl::takeGlError();
        config = core()->config();
        // With the table, multisampling and gamma correction off, a pixel holds the plain shaded
        // value and can be compared with a computed number.
        config->setShowTable(false);
        config->setMultisampling(0);
        config->setGammaCorrection(false);
        config->setSsao(true);
        core()->scene()->clear();
        core()->scene()->setGammaCorrection(false);
    }
    void TearDown() override
    {
        // The scene and config belong to the shared core and outlive the test, so fixed values are
        // put back here. FacetedModeUsesTheMapToo leaves occlusion off and relies on this.
        core()->scene()->clear();
        config->setShowTable(true);
        config->setMultisampling(4);
        config->setGammaCorrection(true);
        core()->scene()->setGammaCorrection(true);
        config->setSsao(true);
        EXPECT_EQ(qivgl::takeGlError(), GLenum(GL_NO_ERROR));
    }

    QImage frame(MasterRender& r, const SFrame& f)
    {
        // The frame is drawn between bind and unbind and must be blitted to the target before
        // unbind; the image is read from the target, not from the renderer's own buffer.
        qivgl::TargetBuffer target(f.width, f.height);
        r.bind(f);
        r.DrawBackground(nullptr);
        r.DrawScene(f, core()->scene());
        r.blitTo(target.frameBuffer(), 0, 0, f.width, f.height);
        r.unbind();
        return target.read();
    }

    static GLint textureSize(Texture* t, GLenum what)
    {
        // Starting at -1 keeps a query that writes nothing from passing as a real size.
        GLint v = -1;
        t->bind(0);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, what, &v);
        t->unbind(0);
        return v;
    }

    // An inner corner: a floor meeting a back wall, lit by ambient light only.
    void addCrease()
    {
        // Without diffuse and specular terms the shade does not depend on the angle to the light,
        // so a dark crease can only come from occlusion.
        auto* m = new CMaterial();
        m->ambient = glm::vec3(1.0f);
        m->diffuse = glm::vec3(0.0f);
        m->specular = glm::vec3(0.0f);
        // The edge order matters: the cross product of the two edges points to +y for the floor
        // and +z for the wall, both into the corner.
        const CMeshData floor = qivgl::quadData(glm::vec3(0, 0, 0), glm::vec3(40, 0, 0), glm::vec3(0, 0, -40), 8);
        const CMeshData wall = qivgl::quadData(glm::vec3(0, 40, -40), glm::vec3(40, 0, 0), glm::vec3(0, 40, 0), 8);
        core()->scene()->addModel(qivgl::makeModel(qivgl::merge({floor, wall}), m, "crease"));
    }

    CConfig* config = nullptr;
};

TEST_F(SSAOTest, NoiseLiesInThePlaneWithUnitLength)
{
    SSAO pass;
    pass.initNoise();
    ASSERT_EQ(pass.noise().size(), 16u);
    for (const glm::vec3& n : pass.noise()) {
        EXPECT_EQ(n.z, 0.0f);
        EXPECT_NEAR(glm::length(n), 1.0f, 1e-6f);
    }
    // The first noise vector comes from the same two draws as sample 0's x and y.
    const std::vector<float> u = draws(2);
    const glm::vec3 first = glm::normalize(glm::vec3(2 * u[0] - 1, 2 * u[1] - 1, 0));
    EXPECT_NEAR(glm::distance(pass.noise()[0], first), 0.0f, 1e-6f);
}

TEST_F(SSAOTest, TexturesFollowTheViewSizeAndTheSwitch)
{
    MasterRender r;
    ASSERT_NE(r.ssao(), nullptr);
    // The pass exists from construction, but has no size until a frame is drawn.
    EXPECT_EQ(r.ssao()->width(), 0);
    EXPECT_EQ(r.phongRender().ssaoMap(), r.ssao()->ssaoMap());
    addCrease();
    SFrame f = qivgl::frameFor(80, 60, glm::vec3(0, 60, 120), Shaded, glm::vec3(0, 10, -20));
    frame(r, f);
    EXPECT_EQ(textureSize(r.ssao()->ssaoMap(), GL_TEXTURE_WIDTH), 80);
    EXPECT_EQ(textureSize(r.ssao()->depthTexture(), GL_TEXTURE_HEIGHT), 60);
    EXPECT_GE(textureSize(r.ssao()->depthTexture(), GL_TEXTURE_DEPTH_SIZE), 16);
    // A second size on the same renderer shows that existing textures are resized, not just
    // created once.
    f.width = 102;
    f.height = 77;
    frame(r, f);
    EXPECT_EQ(textureSize(r.ssao()->ssaoMap(), GL_TEXTURE_WIDTH), 102);
    EXPECT_EQ(textureSize(r.ssao()->occlusionTexture(), GL_TEXTURE_HEIGHT), 77);

    // The kernel is copied and the texture id saved now, because switching the pass off destroys
    // the object they come from.
    const std::vector<glm::vec3> kernel = r.ssao()->kernel();
    const GLuint oldMap = r.ssao()->ssaoMap()->id();
    r.setSSAO(false);
    EXPECT_EQ(r.ssao(), nullptr);
    // The Phong renderer holds a plain pointer to the map, so it has to be cleared along with the
    // pass and set again when a new one is made.
    EXPECT_EQ(r.phongRender().ssaoMap(), nullptr);
    EXPECT_FALSE(glIsTexture(oldMap));
    r.setSSAO(true);
    ASSERT_NE(r.ssao(), nullptr);
    EXPECT_EQ(r.ssao()->kernel(), kernel);
    // No frame has been drawn since the switch, so the new pass must have taken its size from the
    // renderer.
    EXPECT_EQ(r.ssao()->width(), 102);
    EXPECT_EQ(r.phongRender().ssaoMap(), r.ssao()->ssaoMap());
}

TEST_F(SSAOTest, DarkensTheCreaseAndLeavesFlatFacesAlone)
{
    addCrease();
    const SFrame f = qivgl::frameFor(120, 100, glm::vec3(0, 50, 110), Shaded, glm::vec3(0, 10, -20));
    MasterRender withOcclusion;
    const QImage on = frame(withOcclusion, f);
    // The switch changes before the second renderer is built, so the two images differ in this
    // setting alone.
    config->setSsao(false);
    MasterRender without;
    const QImage off = frame(without, f);
    config->setSsao(true);

    // The crease line y = 0, z = -40 and a flat patch of floor far from it.
    const glm::vec2 crease = qivgl::project(f, glm::vec3(0, 0.5f, -39.5f));
    const glm::vec2 flat = qivgl::project(f, glm::vec3(10, 0, 10));
    const glm::vec2 wall = qivgl::project(f, glm::vec3(-10, 30, -40));
    auto lit = [](const QImage& image, glm::vec2 p) { return qRed(image.pixel(int(p.x), int(p.y))); };
    // 0.6 x 255 = 153. This also proves that the sampled point lands on the floor and not on the
    // background.
    EXPECT_NEAR(lit(off, flat), 153, 2); // ambient 1 x light ambient 0.6
    // With the unoccluded value near 153, the crease has to fall below about 128, far outside the
    // tolerance of 3 allowed on flat faces.
    EXPECT_LT(lit(on, crease), lit(off, crease) - 25) << lit(on, crease) << " vs " << lit(off, crease);
    EXPECT_NEAR(lit(on, flat), lit(off, flat), 3);
    EXPECT_NEAR(lit(on, wall), lit(off, wall), 3);
}

TEST_F(SSAOTest, DoesNotDependOnTheDepthStateAnEarlierFrameLeft)
{
    addCrease();
    const SFrame shaded = qivgl::frameFor(96, 80, glm::vec3(0, 50, 110), Shaded, glm::vec3(0, 10, -20));
    SFrame xray = shaded;
    xray.flags = XRay; // leaves depth testing off
    MasterRender r;
    const QImage reference = frame(r, shaded);
    frame(r, xray);
    // Confirms that the X-ray frame really left the state this test depends on; otherwise the
    // comparison below would prove nothing.
    EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
    const QImage after = frame(r, shaded);
    // At 96 x 80 there are 7680 pixels, so a fraction of 0.001 lets at most 7 of them differ.
    EXPECT_LE(qivgl::differingFraction(reference, after, 2), 0.001);
}

TEST_F(SSAOTest, FacetedModeUsesTheMapToo)
{
    addCrease();
    SFrame f = qivgl::frameFor(120, 100, glm::vec3(0, 50, 110), Faceted, glm::vec3(0, 10, -20));
    MasterRender on;
    const QImage a = frame(on, f);
    config->setSsao(false);
    MasterRender off;
    const QImage b = frame(off, f);
    // One percent of 120 x 100 is 120 pixels, so a few stray edge pixels are not enough to pass.
    EXPECT_GT(qivgl::differingFraction(a, b, 10), 0.01);
}

} // namespace
