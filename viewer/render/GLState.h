/*
 * Gives GL switches and parameters typed names: each enum value is the GL constant itself, so it
 * converts to GLenum without a lookup table. Capability is the general on/off switch, and
 * Blending::Keeper and Stencil::Keeper each hold a Capability::Keeper for that part beside the
 * parameters they sample themselves. Use keepers as locals, so that nested ones unwind in reverse
 * order. Depth state has no keeper: DepthTest is an object with its own memory of the switch, and
 * its callers put values back by hand.
 */
#pragma once

#include <GL/glew.h>

// Thin switches of OpenGL pipeline state, and scope objects that sample a
// state on construction and put it back on destruction. Main thread, with the
// context current.

class Capability
{
public:
    enum Capabilities : GLenum
    {
        Blend = GL_BLEND,
        // Depth switches belong to DepthTest. Using this value with Capability::Enable, Disable or
        // Keeper would change the context while DepthTest::m_enabled kept the old answer.
        DepthTestCap = GL_DEPTH_TEST,
        StencilTest = GL_STENCIL_TEST,
        ScissorTestCap = GL_SCISSOR_TEST,
        LineSmooth = GL_LINE_SMOOTH,
        CullFace = GL_CULL_FACE,
        Multisample = GL_MULTISAMPLE,
    };

    static void Enable(Capabilities cap);
    static void Disable(Capabilities cap);
    static bool IsEnabled(Capabilities cap);
    static void SetEnabled(Capabilities cap, bool enabled);

    // Copying is deleted because a copy would restore the same sampled value a second time,
    // possibly over a newer setting.
    class Keeper
    {
    public:
        explicit Keeper(Capabilities cap);
        ~Keeper();
        Keeper(const Keeper&) = delete;
        Keeper& operator=(const Keeper&) = delete;

    private:
        // Members initialise in declaration order, so this one is set before m_capability; an
        // initialiser for it has to use the constructor's argument.
        bool m_enabled;
        Capabilities m_capability;
    };
};

class Blending
{
public:
    enum Equations : GLenum
    {
        Add = GL_FUNC_ADD,
        Subtract = GL_FUNC_SUBTRACT,
        ReverseSubtract = GL_FUNC_REVERSE_SUBTRACT,
        // Min and Max ignore the source and destination factors.
        Min = GL_MIN,
        Max = GL_MAX,
    };
    // Factors scale the two colours before the equation joins them. With SrcAlpha,
    // OneMinusSrcAlpha and Add, a source of 0.8 at alpha 0.25 over 0.4 gives 0.8 * 0.25 + 0.4 *
    // 0.75 = 0.5.
    enum Functions : GLenum
    {
        Zero = GL_ZERO,
        One = GL_ONE,
        SrcColor = GL_SRC_COLOR,
        OneMinusSrcColor = GL_ONE_MINUS_SRC_COLOR,
        DstColor = GL_DST_COLOR,
        OneMinusDstColor = GL_ONE_MINUS_DST_COLOR,
        SrcAlpha = GL_SRC_ALPHA,
        OneMinusSrcAlpha = GL_ONE_MINUS_SRC_ALPHA,
        DstAlpha = GL_DST_ALPHA,
        OneMinusDstAlpha = GL_ONE_MINUS_DST_ALPHA,
        // The four constant factors read the colour given to SetColor.
        ConstantColor = GL_CONSTANT_COLOR,
        OneMinusConstantColor = GL_ONE_MINUS_CONSTANT_COLOR,
        ConstantAlpha = GL_CONSTANT_ALPHA,
        OneMinusConstantAlpha = GL_ONE_MINUS_CONSTANT_ALPHA,
        SrcAlphaSaturate = GL_SRC_ALPHA_SATURATE,
    };

    static void Enable();
    static void Disable();
    static bool IsEnabled();
    static void SetColor(float r, float g, float b, float a);
    static void SetEquation(Equations equation);
    static void SetEquation(Equations rgb, Equations alpha);
    static void SetFunction(Functions source, Functions destination);
    static void SetFunction(Functions sourceRgb, Functions destinationRgb, Functions sourceAlpha,
                            Functions destinationAlpha);

    class Keeper
    {
    public:
        Keeper();
        ~Keeper();
        Keeper(const Keeper&) = delete;
        Keeper& operator=(const Keeper&) = delete;

    private:
        // Members are destroyed after the destructor body has run, so the on/off switch goes back
        // last.
        Capability::Keeper m_enabled;
        GLint m_equationRgb = GL_FUNC_ADD;
        GLint m_equationAlpha = GL_FUNC_ADD;
        GLint m_srcRgb = GL_ONE;
        GLint m_dstRgb = GL_ZERO;
        GLint m_srcAlpha = GL_ONE;
        GLint m_dstAlpha = GL_ZERO;
        GLfloat m_color[4] = {0, 0, 0, 0};
    };
};

// The one stateful helper: owned by Graphics. Every switch of GL_DEPTH_TEST in
// the program goes through it, so `enabled` mirrors the context and redundant
// switches cost no GL call.
class DepthTest
{
public:
    enum Functions : GLenum
    {
        Never = GL_NEVER,
        Less = GL_LESS,
        Equal = GL_EQUAL,
        LessOrEqual = GL_LEQUAL,
        Greater = GL_GREATER,
        NotEqual = GL_NOTEQUAL,
        GreaterOrEqual = GL_GEQUAL,
        Always = GL_ALWAYS,
    };

    DepthTest();
    bool IsEnabled() const;
    void Enable();
    void Disable();
    void SetWriteMask(bool write);
    void SetFunction(Functions function);
    void SetRange(double nearValue, double farValue);
    void SetClearValue(double value);

private:
    // If other code switched GL_DEPTH_TEST directly, this flag would go stale and a needed switch
    // could be skipped as redundant.
    bool m_enabled = false;
};

class Stencil
{
public:
    enum Operations : GLenum
    {
        Keep = GL_KEEP,
        ZeroOp = GL_ZERO,
        Replace = GL_REPLACE,
        // Increment stops at the largest stencil value and Decrement at 0, while the Wrap forms
        // roll over: with 8 bits, incrementing 255 gives 255 or 0.
        Increment = GL_INCR,
        IncrementWrap = GL_INCR_WRAP,
        Decrement = GL_DECR,
        DecrementWrap = GL_DECR_WRAP,
        Invert = GL_INVERT,
    };
    enum Functions : GLenum
    {
        Never = GL_NEVER,
        Less = GL_LESS,
        Equal = GL_EQUAL,
        LessOrEqual = GL_LEQUAL,
        Greater = GL_GREATER,
        NotEqual = GL_NOTEQUAL,
        GreaterOrEqual = GL_GEQUAL,
        Always = GL_ALWAYS,
    };
    enum Faces : GLenum
    {
        Front = GL_FRONT,
        Back = GL_BACK,
        FrontAndBack = GL_FRONT_AND_BACK,
    };

    static void Enable();
    static void Disable();
    static bool isEnabled();
    // The three cases are: the stencil test fails; it passes but the depth test fails; both pass,
    // or the depth test is off.
    static void SetOperations(Operations stencilFail, Operations depthFail, Operations depthPass, Faces face);
    // GL puts the reference on the left, both sides masked: Less with reference 1, stored value 3
    // and mask 0xFF passes, since 1 < 3.
    static void SetFunction(Functions function, int reference, unsigned mask, Faces face);
    // For FrontAndBack these report the front face's values.
    static void GetOperations(Faces face, Operations& stencilFail, Operations& depthFail, Operations& depthPass);
    static void GetFunctions(Faces face, Functions& function, int& reference, unsigned& mask);
    static void SetWriteMask(unsigned mask);
    static void SetClearValue(int value);

    class Keeper
    {
    public:
        Keeper();
        ~Keeper();
        Keeper(const Keeper&) = delete;
        Keeper& operator=(const Keeper&) = delete;

    private:
        Capability::Keeper m_enabled;
        // Front and back are held apart because a FrontAndBack query reports only the front, which
        // would lose a differing back state.
        Operations m_frontFail, m_frontDepthFail, m_frontDepthPass;
        Operations m_backFail, m_backDepthFail, m_backDepthPass;
        Functions m_frontFunction;
        int m_frontReference;
        unsigned m_frontMask;
        Functions m_backFunction;
        int m_backReference;
        unsigned m_backMask;
        unsigned m_writeMask;
        int m_clearValue;
    };
};

class ScissorTest
{
public:
    static void Enable();
    static void Disable();
    static bool IsEnabled();
    // The origin is the lower left corner, in pixels. The box takes effect only while the test is
    // enabled, and then it limits clears as well as draws.
    static void setScissor(int x, int y, int width, int height);
};

// A rendering context as seen by code that only needs to make it current.
class Context
{
public:
    virtual ~Context() = default;
    virtual bool makeCurrent() = 0;
    virtual bool doneCurrent() = 0;
};
