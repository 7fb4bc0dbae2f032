#pragma once

#include <GL/glew.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "render/FrameBuffer.h"
#include "render/GLState.h"
#include "render/RenderBuffer.h"
#include "render/ShaderProgram.h"
#include "render/Texture.h"
#include "render/VertexBuffer.h"

class VertexLayout;

// Pack or unpack pixel-store values; a default record holds the OpenGL defaults.
struct PixelStoreParameters
{
    bool swapBytes = false;
    bool lsbFirst = false;
    int32_t rowLength = 0;
    int32_t imageHeight = 0;
    int32_t skipRows = 0;
    int32_t skipPixels = 0;
    int32_t skipImages = 0;
    int32_t alignment = 4;
};

// The debug-output controller.
class Debug
{
public:
    enum Source : GLenum
    {
        SourceApi = GL_DEBUG_SOURCE_API,
        SourceWindowSystem = GL_DEBUG_SOURCE_WINDOW_SYSTEM,
        SourceShaderCompiler = GL_DEBUG_SOURCE_SHADER_COMPILER,
        SourceThirdParty = GL_DEBUG_SOURCE_THIRD_PARTY,
        SourceApplication = GL_DEBUG_SOURCE_APPLICATION,
        SourceOther = GL_DEBUG_SOURCE_OTHER,
    };
    enum Type : GLenum
    {
        TypeError = GL_DEBUG_TYPE_ERROR,
        TypeDeprecatedBehavior = GL_DEBUG_TYPE_DEPRECATED_BEHAVIOR,
        TypeUndefinedBehavior = GL_DEBUG_TYPE_UNDEFINED_BEHAVIOR,
        TypePortability = GL_DEBUG_TYPE_PORTABILITY,
        TypePerformance = GL_DEBUG_TYPE_PERFORMANCE,
        TypeOther = GL_DEBUG_TYPE_OTHER,
        TypeMarker = GL_DEBUG_TYPE_MARKER,
    };
    enum Severity : GLenum
    {
        SeverityHigh = GL_DEBUG_SEVERITY_HIGH,
        SeverityMedium = GL_DEBUG_SEVERITY_MEDIUM,
        SeverityLow = GL_DEBUG_SEVERITY_LOW,
        SeverityNotification = GL_DEBUG_SEVERITY_NOTIFICATION,
    };
    using Callback = std::function<void(Source, Type, unsigned id, Severity, int length, const char* message)>;

    void setCallback(Callback callback) { m_callback = std::move(callback); }
    const Callback& callback() const { return m_callback; }

    void Enable();
    void Disable();
    bool IsEnabled() const { return m_enabled; }

private:
    friend class Graphics;
    // Registers the default callback and lets API messages of low, medium and
    // high severity through; everything else stays off.
    void applyFilter();

    Callback m_callback;
    bool m_enabled = false;
};

struct DebugHelper
{
    // Registered with OpenGL; `user` is the Debug object.
    static void GLAPIENTRY DefaultCallback(GLenum source, GLenum type, GLuint id, GLenum severity, GLsizei length,
                                           const GLchar* message, const void* user);
};

// The viewer's OpenGL 3.3 core-profile wrapper: makes every GL object, offers
// thin state and draw calls, caches pixel-store values, and runs the
// make-current functions that the view host installs. One per process, owned
// by the core; main thread only, with the view's context current.
class Graphics
{
public:
    enum PrimitiveType : GLenum
    {
        Points = GL_POINTS,
        Lines = GL_LINES,
        LineLoop = GL_LINE_LOOP,
        Triangles = GL_TRIANGLES,
        TriangleStrip = GL_TRIANGLE_STRIP,
        TriangleFan = GL_TRIANGLE_FAN,
        Patches = GL_PATCHES,
    };
    enum BufferDataType : GLenum
    {
        UnsignedShort = GL_UNSIGNED_SHORT,
        UnsignedInt = GL_UNSIGNED_INT,
        Float = GL_FLOAT,
        Double = GL_DOUBLE,
    };
    enum Sides : GLenum
    {
        Front = GL_FRONT,
        Back = GL_BACK,
        FrontAndBack = GL_FRONT_AND_BACK,
    };
    enum FillModes : GLenum
    {
        Point = GL_POINT,
        Line = GL_LINE,
        Fill = GL_FILL,
    };
    enum ClipOrigin : GLenum
    {
        LowerLeft = GL_LOWER_LEFT,
        UpperLeft = GL_UPPER_LEFT,
    };
    enum ClipDepth : GLenum
    {
        NegativeOneToOne = GL_NEGATIVE_ONE_TO_ONE,
        ZeroToOne = GL_ZERO_TO_ONE,
    };

    using ContextFunc = std::function<bool()>;

    Graphics() = default;
    virtual ~Graphics();
    Graphics(const Graphics&) = delete;
    Graphics& operator=(const Graphics&) = delete;

    // Needs a current context with GLEW loaded. Always true.
    bool initialize(bool debugContext);

    void setMakeCurrentFunc(ContextFunc func) { m_makeCurrentFunc = std::move(func); }
    void setDoneCurrentFunc(ContextFunc func) { m_doneCurrentFunc = std::move(func); }
    // Run the installed function; false when none is installed. Brackets do not
    // nest: doneCurrent releases the context whatever came before.
    bool makeCurrent();
    bool doneCurrent();

    Debug* debug() const { return m_debug; }
    DepthTest* depthTest() const { return m_depthTest; }

    // Highest supported version as major*100 + minor*10 (0, 300, 330 ... 450).
    int version() const;
    // The same rule over a table of GLEW version flags, in the order
    // 3.0, 3.3, 4.0, 4.1, 4.2, 4.3, 4.4, 4.5.
    static int versionFromLevels(const bool levels[8]);
    void info() const;
    int maxMultisampling() const;

    // Factories. Null (or empty) means nothing was made and nothing is left in GL.
    std::shared_ptr<VertexBuffer> createVertexBuffer(VertexBuffer::Type type, VertexBuffer::UsagePattern usage);
    std::shared_ptr<RenderBuffer> createRenderBuffer();
    VertexArray* createVertexArray();
    Texture* createTexture(Texture::Target target);
    FrameBuffer* createFrameBuffer();
    Shader* createShader(const char* name, Shader::Type type);
    ShaderProgram* createShaderProgram(const char* name);
    ShaderProgram* createShaderProgram(const char* name, const char* vertex, const char* fragment);
    ShaderProgram* createShaderProgram(const char* name, const char* vertex, const char* geometry,
                                       const char* tessControl, const char* tessEvaluation, const char* fragment,
                                       const char* compute);

    void draw(const VertexLayout* layout);
    void drawArrays(PrimitiveType primitive, int first, size_t count);
    void drawElements(PrimitiveType primitive, size_t count, BufferDataType type, int offset);
    void dispatchCompute(unsigned x, unsigned y, unsigned z);
    void setMemoryBarrier(unsigned bits);
    void clear(unsigned mask);
    void setClearColor(float r, float g, float b, float a);
    void setViewport(int x, int y, int width, int height);
    void setLineWidth(float width);
    void setPolygonMode(Sides sides, FillModes mode);
    void setCullFace(Sides sides);
    void setDepthRange(double nearValue, double farValue);
    void setClipControl(ClipOrigin origin, ClipDepth depth);
    void setVertexAttrib(unsigned index, const float* values, unsigned count);
    void setVertexAttrib(unsigned index, const double* values, unsigned count);

    // Apply the fields that differ from the cache (all of them with `force`),
    // then remember the record.
    void setPackParameters(const PixelStoreParameters& params, bool force);
    void setUnpackParameters(const PixelStoreParameters& params, bool force);
    const PixelStoreParameters& packParameters() const { return m_packCache; }
    const PixelStoreParameters& unpackParameters() const { return m_unpackCache; }

private:
    Debug* m_debug = nullptr;
    DepthTest* m_depthTest = nullptr;
    PixelStoreParameters m_packCache;
    PixelStoreParameters m_unpackCache;
    ContextFunc m_makeCurrentFunc;
    ContextFunc m_doneCurrentFunc;
};
