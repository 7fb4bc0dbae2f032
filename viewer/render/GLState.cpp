/*
 * Sets and saves the fixed GL state for blending, depth, stencil and scissor. Most calls go
 * straight to the current context, which must exist; DepthTest also remembers its enable flag to
 * skip redundant calls. The Keeper types read state from GL when constructed and write it back
 * when destroyed, so a scope can change that state freely. The same context must be current at
 * both ends, and nested keepers must end in reverse order.
 */
#include "render/GLState.h"

void Capability::Enable(Capabilities cap)
{
    glEnable(cap);
}

void Capability::Disable(Capabilities cap)
{
    glDisable(cap);
}

bool Capability::IsEnabled(Capabilities cap)
{
    return glIsEnabled(cap) == GL_TRUE;
}

void Capability::SetEnabled(Capabilities cap, bool enabled)
{
    if (enabled)
        Enable(cap);
    else
        Disable(cap);
}

// Reads the real GL state rather than assuming a default, so a capability that was already on
// stays on after the scope.
Capability::Keeper::Keeper(Capabilities cap)
    : m_enabled(Capability::IsEnabled(cap))
    , m_capability(cap)
{
}

Capability::Keeper::~Keeper()
{
    Capability::SetEnabled(m_capability, m_enabled);
}

void Blending::Enable()
{
    Capability::Enable(Capability::Blend);
}

void Blending::Disable()
{
    Capability::Disable(Capability::Blend);
}

bool Blending::IsEnabled()
{
    return Capability::IsEnabled(Capability::Blend);
}

void Blending::SetColor(float r, float g, float b, float a)
{
    glBlendColor(r, g, b, a);
}

void Blending::SetEquation(Equations equation)
{
    glBlendEquation(equation);
}

void Blending::SetEquation(Equations rgb, Equations alpha)
{
    glBlendEquationSeparate(rgb, alpha);
}

void Blending::SetFunction(Functions source, Functions destination)
{
    glBlendFunc(source, destination);
}

void Blending::SetFunction(Functions sourceRgb, Functions destinationRgb, Functions sourceAlpha,
                           Functions destinationAlpha)
{
    glBlendFuncSeparate(sourceRgb, destinationRgb, sourceAlpha, destinationAlpha);
}

// The enable state is saved by a capability keeper of its own; the queries here cover the rest.
// RGB and alpha are read separately because SetEquation and SetFunction can set them apart.
Blending::Keeper::Keeper()
    : m_enabled(Capability::Blend)
{
    glGetIntegerv(GL_BLEND_EQUATION_RGB, &m_equationRgb);
    glGetIntegerv(GL_BLEND_EQUATION_ALPHA, &m_equationAlpha);
    glGetIntegerv(GL_BLEND_SRC_RGB, &m_srcRgb);
    glGetIntegerv(GL_BLEND_SRC_ALPHA, &m_srcAlpha);
    glGetIntegerv(GL_BLEND_DST_RGB, &m_dstRgb);
    glGetIntegerv(GL_BLEND_DST_ALPHA, &m_dstAlpha);
    glGetFloatv(GL_BLEND_COLOR, m_color);
}

Blending::Keeper::~Keeper()
{
    glBlendEquationSeparate(GLenum(m_equationRgb), GLenum(m_equationAlpha));
    // The arguments go source, destination for RGB and then for alpha, unlike the order of the
    // queries in the constructor.
    glBlendFuncSeparate(GLenum(m_srcRgb), GLenum(m_dstRgb), GLenum(m_srcAlpha), GLenum(m_dstAlpha));
    glBlendColor(m_color[0], m_color[1], m_color[2], m_color[3]);
    // m_enabled restores the enable state last, as the member is destroyed.
}

// The flag is read from GL once, here. From then on the depth test must be switched only through
// this object: if other code turns it off while the flag is true, Enable() makes no GL call.
DepthTest::DepthTest()
    : m_enabled(glIsEnabled(GL_DEPTH_TEST) == GL_TRUE)
{
}

// Asks GL directly and not the remembered flag, so it also sees changes made elsewhere.
bool DepthTest::IsEnabled() const
{
    return glIsEnabled(GL_DEPTH_TEST) == GL_TRUE;
}

void DepthTest::Enable()
{
    if (!m_enabled) {
        glEnable(GL_DEPTH_TEST);
        m_enabled = true;
    }
}

void DepthTest::Disable()
{
    if (m_enabled) {
        glDisable(GL_DEPTH_TEST);
        m_enabled = false;
    }
}

// The mask also governs depth clears: with writing off, glClear leaves the depth buffer as it is.
void DepthTest::SetWriteMask(bool write)
{
    glDepthMask(write ? GL_TRUE : GL_FALSE);
}

void DepthTest::SetFunction(Functions function)
{
    glDepthFunc(function);
}

void DepthTest::SetRange(double nearValue, double farValue)
{
    glDepthRange(nearValue, farValue);
}

void DepthTest::SetClearValue(double value)
{
    glClearDepth(value);
}

void Stencil::Enable()
{
    Capability::Enable(Capability::StencilTest);
}

void Stencil::Disable()
{
    Capability::Disable(Capability::StencilTest);
}

bool Stencil::isEnabled()
{
    return Capability::IsEnabled(Capability::StencilTest);
}

void Stencil::SetOperations(Operations stencilFail, Operations depthFail, Operations depthPass, Faces face)
{
    glStencilOpSeparate(face, stencilFail, depthFail, depthPass);
}

void Stencil::SetFunction(Functions function, int reference, unsigned mask, Faces face)
{
    glStencilFuncSeparate(face, function, reference, mask);
}

namespace {

// Starts from 0 because a failed query leaves the variable untouched, so the result is then 0 and
// not garbage.
GLint getInt(GLenum name)
{
    GLint value = 0;
    glGetIntegerv(name, &value);
    return value;
}

} // namespace

// GL keeps front and back stencil state under separate names. Any face other than Back reads the
// front values, so one call describes one face only.
void Stencil::GetOperations(Faces face, Operations& stencilFail, Operations& depthFail, Operations& depthPass)
{
    const bool back = face == Back;
    stencilFail = Operations(getInt(back ? GL_STENCIL_BACK_FAIL : GL_STENCIL_FAIL));
    depthFail = Operations(getInt(back ? GL_STENCIL_BACK_PASS_DEPTH_FAIL : GL_STENCIL_PASS_DEPTH_FAIL));
    depthPass = Operations(getInt(back ? GL_STENCIL_BACK_PASS_DEPTH_PASS : GL_STENCIL_PASS_DEPTH_PASS));
}

void Stencil::GetFunctions(Faces face, Functions& function, int& reference, unsigned& mask)
{
    const bool back = face == Back;
    function = Functions(getInt(back ? GL_STENCIL_BACK_FUNC : GL_STENCIL_FUNC));
    reference = getInt(back ? GL_STENCIL_BACK_REF : GL_STENCIL_REF);
    // The mask passes through a signed int; the cast restores its bits, so -1 becomes 0xFFFFFFFF.
    mask = unsigned(getInt(back ? GL_STENCIL_BACK_VALUE_MASK : GL_STENCIL_VALUE_MASK));
}

void Stencil::SetWriteMask(unsigned mask)
{
    glStencilMask(mask);
}

void Stencil::SetClearValue(int value)
{
    glClearStencil(value);
}

// Each face is saved on its own, since the setters can give front and back different rules.
Stencil::Keeper::Keeper()
    : m_enabled(Capability::StencilTest)
{
    GetOperations(Front, m_frontFail, m_frontDepthFail, m_frontDepthPass);
    GetOperations(Back, m_backFail, m_backDepthFail, m_backDepthPass);
    GetFunctions(Front, m_frontFunction, m_frontReference, m_frontMask);
    GetFunctions(Back, m_backFunction, m_backReference, m_backMask);
    // One value serves both faces, because SetWriteMask sets them together; this query returns the
    // front one.
    m_writeMask = unsigned(getInt(GL_STENCIL_WRITEMASK));
    m_clearValue = getInt(GL_STENCIL_CLEAR_VALUE);
}

Stencil::Keeper::~Keeper()
{
    // Faces are restored one at a time, as a single call for both would give them the same values.
    SetOperations(m_frontFail, m_frontDepthFail, m_frontDepthPass, Front);
    SetOperations(m_backFail, m_backDepthFail, m_backDepthPass, Back);
    SetFunction(m_frontFunction, m_frontReference, m_frontMask, Front);
    SetFunction(m_backFunction, m_backReference, m_backMask, Back);
    SetWriteMask(m_writeMask);
    SetClearValue(m_clearValue);
    // m_enabled restores the enable state last.
}

void ScissorTest::Enable()
{
    Capability::Enable(Capability::ScissorTestCap);
}

void ScissorTest::Disable()
{
    Capability::Disable(Capability::ScissorTestCap);
}

bool ScissorTest::IsEnabled()
{
    return Capability::IsEnabled(Capability::ScissorTestCap);
}

// The rectangle is in window pixels from the lower left corner. It is kept while the test is off
// and takes effect once enabled, when it limits clears as well as drawing.
void ScissorTest::setScissor(int x, int y, int width, int height)
{
    glScissor(x, y, width, height);
}
