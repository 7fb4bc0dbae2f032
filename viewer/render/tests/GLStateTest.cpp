// State helpers: the depth-test object skips redundant switches; keepers put
// the sampled state back.
#include <gtest/gtest.h>

#include "GLTestSupport.h"

#include "render/GLState.h"

namespace {

GLint getInt(GLenum name)
{
    // On an unknown name glGetIntegerv leaves the variable untouched, so the -1 survives and fails
    // the comparison instead of letting it pass by luck.
    GLint value = -1;
    glGetIntegerv(name, &value);
    return value;
}

class GLStateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qivgl::makeCurrent());
        // Errors left over from earlier code are drained here, so the check in TearDown reports
        // only what this test caused.
        qivgl::takeGlError();
        // Sampled from GL before the test body, because the tests flip this capability with raw
        // calls and through local DepthTest objects, neither of which the core's object sees.
        depthWasOn = glIsEnabled(GL_DEPTH_TEST);
    }
    void TearDown() override
    {
        // The core's own DepthTest believes the state it last set.
        if (depthWasOn)
            glEnable(GL_DEPTH_TEST);
        else
            glDisable(GL_DEPTH_TEST);
        EXPECT_EQ(qivgl::takeGlError(), GLenum(GL_NO_ERROR));
    }
    bool depthWasOn = false;
};

TEST_F(GLStateTest, DepthTestSwitchesOnlyWhenItsStateChanges)
{
    glDisable(GL_DEPTH_TEST);
    DepthTest depth; // samples "off"

    // Disable right after creation makes no call: GL changed behind its back stays on.
    glEnable(GL_DEPTH_TEST);
    depth.Disable();
    EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
    glDisable(GL_DEPTH_TEST);

    depth.Enable();
    EXPECT_TRUE(depth.IsEnabled());
    glDisable(GL_DEPTH_TEST); // behind its back
    depth.Enable();           // believes it is on: no call
    EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));

    // GL and the object disagree at this point: GL is off, the object believes it is on. Switching
    // GL on by hand ends that, so the Disable below is an actual transition in both.
    glEnable(GL_DEPTH_TEST);
    depth.Disable(); // one real call
    EXPECT_FALSE(depth.IsEnabled());

    depth.SetFunction(DepthTest::LessOrEqual);
    EXPECT_EQ(getInt(GL_DEPTH_FUNC), GL_LEQUAL);
    depth.SetFunction(DepthTest::Less);
    depth.SetWriteMask(false);
    EXPECT_EQ(getInt(GL_DEPTH_WRITEMASK), GL_FALSE);
    depth.SetWriteMask(true);
    depth.SetClearValue(0.25);
    GLfloat clear = 0;
    glGetFloatv(GL_DEPTH_CLEAR_VALUE, &clear);
    EXPECT_FLOAT_EQ(clear, 0.25f);
    depth.SetClearValue(1.0);
}

TEST_F(GLStateTest, CapabilityKeeperRestoresTheSampledState)
{
    // The first half starts from off and turns the capability on, the second starts from on and
    // turns it off. A keeper that simply disabled on exit would pass the first half alone.
    Capability::Disable(Capability::LineSmooth);
    {
        Capability::Keeper keep(Capability::LineSmooth);
        Capability::Enable(Capability::LineSmooth);
        EXPECT_TRUE(Capability::IsEnabled(Capability::LineSmooth));
    }
    EXPECT_FALSE(Capability::IsEnabled(Capability::LineSmooth));

    Capability::Enable(Capability::Blend);
    {
        Capability::Keeper keep(Capability::Blend);
        Capability::SetEnabled(Capability::Blend, false);
    }
    EXPECT_TRUE(Blending::IsEnabled());
    Blending::Disable();
}

TEST_F(GLStateTest, BlendingKeeperRestoresFactorsEquationsAndColour)
{
    // The two-argument form sets colour and alpha alike, which is why the alpha factors are
    // expected back as well. Every factor and equation set inside the block differs from this
    // starting state, so one that the keeper missed would show.
    Blending::SetFunction(Blending::SrcAlpha, Blending::OneMinusSrcAlpha);
    Blending::SetEquation(Blending::Add);
    Blending::SetColor(0.1f, 0.2f, 0.3f, 0.4f);
    Blending::Disable();
    {
        Blending::Keeper keep;
        Blending::Enable();
        Blending::SetFunction(Blending::One, Blending::DstAlpha, Blending::Zero, Blending::One);
        Blending::SetEquation(Blending::Subtract, Blending::Max);
        Blending::SetColor(1, 1, 1, 1);
        EXPECT_EQ(getInt(GL_BLEND_DST_RGB), GL_DST_ALPHA);
    }
    EXPECT_FALSE(Blending::IsEnabled());
    EXPECT_EQ(getInt(GL_BLEND_SRC_RGB), GL_SRC_ALPHA);
    EXPECT_EQ(getInt(GL_BLEND_DST_RGB), GL_ONE_MINUS_SRC_ALPHA);
    EXPECT_EQ(getInt(GL_BLEND_SRC_ALPHA), GL_SRC_ALPHA);
    EXPECT_EQ(getInt(GL_BLEND_DST_ALPHA), GL_ONE_MINUS_SRC_ALPHA);
    EXPECT_EQ(getInt(GL_BLEND_EQUATION_RGB), GL_FUNC_ADD);
    EXPECT_EQ(getInt(GL_BLEND_EQUATION_ALPHA), GL_FUNC_ADD);
    GLfloat colour[4] = {};
    glGetFloatv(GL_BLEND_COLOR, colour);
    EXPECT_FLOAT_EQ(colour[2], 0.3f);
}

TEST_F(GLStateTest, StencilKeeperAndGetters)
{
    Stencil::Disable();
    Stencil::SetOperations(Stencil::Keep, Stencil::Keep, Stencil::Keep, Stencil::FrontAndBack);
    Stencil::SetFunction(Stencil::Always, 0, 0xFF, Stencil::FrontAndBack);
    {
        Stencil::Keeper keep;
        Stencil::Enable();
        // Operations change for the back face only and the function for the front face only, so
        // the getters below must read the right face, and the keeper has to restore each face.
        Stencil::SetOperations(Stencil::Replace, Stencil::Increment, Stencil::Invert, Stencil::Back);
        Stencil::SetFunction(Stencil::Equal, 3, 0x0F, Stencil::Front);
        Stencil::SetWriteMask(0x0F);
        Stencil::SetClearValue(2);
        Stencil::Operations a, b, c;
        Stencil::GetOperations(Stencil::Back, a, b, c);
        EXPECT_EQ(a, Stencil::Replace);
        EXPECT_EQ(c, Stencil::Invert);
        Stencil::Functions f;
        int ref = 0;
        unsigned mask = 0;
        Stencil::GetFunctions(Stencil::Front, f, ref, mask);
        EXPECT_EQ(f, Stencil::Equal);
        EXPECT_EQ(ref, 3);
        EXPECT_EQ(mask, 0x0Fu);
    }
    EXPECT_FALSE(Stencil::isEnabled());
    Stencil::Operations a, b, c;
    Stencil::GetOperations(Stencil::Back, a, b, c);
    EXPECT_EQ(a, Stencil::Keep);
    Stencil::Functions f;
    int ref = -1;
    unsigned mask = 0;
    Stencil::GetFunctions(Stencil::Front, f, ref, mask);
    EXPECT_EQ(f, Stencil::Always);
    EXPECT_EQ(ref, 0);
    // No line above sets the clear value before the keeper samples it, so the 0 expected is the
    // value the context already had, which is GL's initial one.
    EXPECT_EQ(getInt(GL_STENCIL_CLEAR_VALUE), 0);

    ScissorTest::Enable();
    ScissorTest::setScissor(1, 2, 3, 4);
    GLint box[4] = {};
    glGetIntegerv(GL_SCISSOR_BOX, box);
    // GL_SCISSOR_BOX is returned as x, y, width, height, so index 2 is the width, 3 here.
    EXPECT_EQ(box[2], 3);
    ScissorTest::Disable();
    EXPECT_FALSE(ScissorTest::IsEnabled());
}

} // namespace
