/*
 * Wraps object creation, debug output, drawing and pixel-store state over raw GL calls.
 * initialize() comes first, with a context current: it makes the Debug and DepthTest helpers that
 * the destructor deletes. Vertex and render buffers come back as shared pointers that clean up
 * after themselves, while the other factories hand out raw pointers that the caller owns. Compute
 * dispatch, memory barriers and clip control are silently skipped when the driver lacks their
 * entry point. Pack and unpack settings go through one cached helper that drops redundant calls.
 */
#include "render/Graphics.h"

#include <iostream>

#include "render/VertexLayout.h"

// GL passes back the pointer registered in applyFilter, so the Debug object must stay alive while
// registered. The installed callback is looked up for each message, which lets setCallback take
// effect without registering again. With none installed the text goes to standard output, a null
// message as an empty line.
void GLAPIENTRY DebugHelper::DefaultCallback(GLenum source, GLenum type, GLuint id, GLenum severity, GLsizei length,
                                             const GLchar* message, const void* user)
{
    const Debug* debug = static_cast<const Debug*>(user);
    if (debug && debug->callback()) {
        debug->callback()(Debug::Source(source), Debug::Type(type), id, Debug::Severity(severity), length, message);
        return;
    }
    std::cout << (message ? message : "") << std::endl;
}

void Debug::applyFilter()
{
    glDebugMessageCallback(&DebugHelper::DefaultCallback, this);
    // Later controls override earlier ones, so the blanket switch-off has to come before the loop
    // that lets chosen messages back in.
    glDebugMessageControl(GL_DONT_CARE, GL_DONT_CARE, GL_DONT_CARE, 0, nullptr, GL_FALSE);
    for (GLenum severity : {GL_DEBUG_SEVERITY_LOW, GL_DEBUG_SEVERITY_MEDIUM, GL_DEBUG_SEVERITY_HIGH})
        glDebugMessageControl(GL_DEBUG_SOURCE_API, GL_DONT_CARE, severity, 0, nullptr, GL_TRUE);
    glEnable(GL_DEBUG_OUTPUT);
    // Synchronous output makes GL run the callback inside the call that caused the message, on the
    // same thread, so a breakpoint there shows the responsible call on the stack.
    glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
}

// Needs a context with the 4.3 debug entry points; initialize() tests the version itself before
// taking the same steps.
void Debug::Enable()
{
    m_enabled = true;
    applyFilter();
}

// The callback installed with setCallback is kept, so a later Enable() resumes with it.
void Debug::Disable()
{
    m_enabled = false;
    glDebugMessageCallback(nullptr, nullptr);
    glDebugMessageControl(GL_DONT_CARE, GL_DONT_CARE, GL_DONT_CARE, 0, nullptr, GL_FALSE);
    glDisable(GL_DEBUG_OUTPUT);
    glDisable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
}

// Both pointers are null if initialize() never ran, which delete accepts. Objects made by the
// factories are not tracked here; their holders release them.
Graphics::~Graphics()
{
    delete m_depthTest;
    delete m_debug;
}

// debug() and depthTest() return null until this has run. The Debug object is made even when no
// debug context is requested, so a callback can still be installed on it.
bool Graphics::initialize(bool debugContext)
{
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR)
        std::cerr << "OpenGL error detected: " << reinterpret_cast<const char*>(glewGetErrorString(error));

    m_debug = new Debug();
    if (debugContext) {
        // Debug output became core in 4.3. On a lower version it merely stays off and
        // initialization carries on.
        if (version() < 430) {
            std::cerr << "Fail to initialize debug context" << std::endl;
        } else {
            m_debug->m_enabled = true;
            m_debug->applyFilter();
        }
    }
    m_depthTest = new DepthTest();
    return true;
}

bool Graphics::makeCurrent()
{
    return m_makeCurrentFunc ? m_makeCurrentFunc() : false;
}

bool Graphics::doneCurrent()
{
    return m_doneCurrentFunc ? m_doneCurrentFunc() : false;
}

// Counts upward and stops at the first level that is false, so a true flag above a gap is ignored.
// A 3.1 or 3.2 context yields 300, because no level lies between 3.0 and 3.3.
int Graphics::versionFromLevels(const bool levels[8])
{
    // levels: 3.0, 3.3, 4.0, 4.1, 4.2, 4.3, 4.4, 4.5
    if (!levels[0])
        return 0;
    if (!levels[1])
        return 300;
    static const int values[] = {330, 400, 410, 420, 430, 440};
    int result = 330;
    for (int i = 2; i <= 6; ++i) {
        if (!levels[i])
            return result;
        // values has no entry for 3.0, hence the shift by one: levels[2] (4.0) maps to values[1] =
        // 400. With levels true up to 4.1, the result goes 330, 400, 410 and the loop returns 410
        // at i = 4.
        result = values[i - 1];
    }
    return levels[7] ? 450 : 440;
}

int Graphics::version() const
{
    // With glewExperimental GLEW marks a level present whenever its entry
    // points resolve, which a driver library offers beyond what the context
    // supports; a level also has to be within the context's own version.
    GLint major = 0, minor = 0;
    // These two queries exist from 3.0 on. Below that both numbers stay 0, every level tests false
    // and the answer is 0.
    if (GLEW_VERSION_3_0) {
        glGetIntegerv(GL_MAJOR_VERSION, &major);
        glGetIntegerv(GL_MINOR_VERSION, &minor);
    }
    // Context 4.1 gives 41: even if GLEW flags 4.2 as present, 41 >= 42 fails and version()
    // returns 410.
    const int context = major * 10 + minor;
    const bool levels[8] = {
        GLEW_VERSION_3_0 && context >= 30, GLEW_VERSION_3_3 && context >= 33, GLEW_VERSION_4_0 && context >= 40,
        GLEW_VERSION_4_1 && context >= 41, GLEW_VERSION_4_2 && context >= 42, GLEW_VERSION_4_3 && context >= 43,
        GLEW_VERSION_4_4 && context >= 44, GLEW_VERSION_4_5 && context >= 45,
    };
    return versionFromLevels(levels);
}

namespace {

// glGetString returns null on failure, for example with no current context, and a null char
// pointer must not be streamed.
const char* glString(GLenum name)
{
    const GLubyte* text = glGetString(name);
    return text ? reinterpret_cast<const char*>(text) : "";
}

} // namespace

void Graphics::info() const
{
    std::cout << "Renderer: " << glString(GL_VENDOR) << " " << glString(GL_RENDERER) << std::endl;
    std::cout << "OpenGL Version: " << glString(GL_VERSION) << std::endl;
    std::cout << "Shader version: " << glString(GL_SHADING_LANGUAGE_VERSION) << std::endl;
}

int Graphics::maxMultisampling() const
{
    GLint samples = 0;
    // GL lists sample counts in descending order, so asking for one value yields the largest for
    // this format. The fallback reads the general limit of the context.
    if (glGetInternalformativ)
        glGetInternalformativ(GL_RENDERBUFFER, GL_RGBA, GL_SAMPLES, 1, &samples);
    else
        glGetIntegerv(GL_MAX_SAMPLES, &samples);
    return samples;
}

std::shared_ptr<VertexBuffer> Graphics::createVertexBuffer(VertexBuffer::Type type, VertexBuffer::UsagePattern usage)
{
    auto* buffer = new VertexBuffer(type, usage);
    if (!buffer->create()) {
        buffer->remove();
        delete buffer;
        return nullptr;
    }
    // The deleter runs remove() before delete, so the last reference should be dropped where GL
    // calls are allowed.
    return std::shared_ptr<VertexBuffer>(buffer, [](VertexBuffer* b) {
        b->remove();
        delete b;
    });
}

std::shared_ptr<RenderBuffer> Graphics::createRenderBuffer()
{
    auto* buffer = new RenderBuffer();
    buffer->create();
    return std::shared_ptr<RenderBuffer>(buffer, [](RenderBuffer* b) {
        b->remove();
        delete b;
    });
}

// The caller owns the result and should call remove() before delete, as the failure path here
// does.
VertexArray* Graphics::createVertexArray()
{
    auto* array = new VertexArray();
    if (!array->create()) {
        array->remove();
        delete array;
        return nullptr;
    }
    return array;
}

Texture* Graphics::createTexture(Texture::Target target)
{
    auto* texture = new Texture();
    if (!texture->create(target)) {
        delete texture;
        return nullptr;
    }
    return texture;
}

FrameBuffer* Graphics::createFrameBuffer()
{
    auto* frameBuffer = new FrameBuffer();
    if (!frameBuffer->create()) {
        delete frameBuffer;
        return nullptr;
    }
    return frameBuffer;
}

Shader* Graphics::createShader(const char* name, Shader::Type type)
{
    auto* shader = new Shader(name, type);
    if (!shader->create()) {
        shader->remove();
        delete shader;
        return nullptr;
    }
    return shader;
}

ShaderProgram* Graphics::createShaderProgram(const char* name)
{
    auto* program = new ShaderProgram(name);
    if (!program->create()) {
        program->remove();
        delete program;
        return nullptr;
    }
    return program;
}

ShaderProgram* Graphics::createShaderProgram(const char* name, const char* vertex, const char* fragment)
{
    // The argument order is vertex, geometry, tessellation control, tessellation evaluation,
    // fragment, compute: geometry stands before tessellation, unlike in the pipeline. Null marks
    // an unused stage.
    return createShaderProgram(name, vertex, nullptr, nullptr, nullptr, fragment, nullptr);
}

ShaderProgram* Graphics::createShaderProgram(const char* name, const char* vertex, const char* geometry,
                                             const char* tessControl, const char* tessEvaluation,
                                             const char* fragment, const char* compute)
{
    auto* program = new ShaderProgram(name);
    if (!program->create(vertex, geometry, tessControl, tessEvaluation, fragment, compute)) {
        program->remove();
        delete program;
        return nullptr;
    }
    return program;
}

void Graphics::draw(const VertexLayout* layout)
{
    // A layout without a vertex array has nothing wired: drawing it would only
    // raise an error on a core profile.
    if (!layout || !layout->hasVertexArray())
        return;
    // Patch size is context state, not part of the vertex array, so it is set for each patch draw.
    // A layout reporting 0 keeps the size set earlier.
    if (layout->primitive() == Patches && layout->primitiveVerticies() > 0)
        glPatchParameteri(GL_PATCH_VERTICES, layout->primitiveVerticies());
    layout->bind();
    if (layout->isIndexed())
        glDrawElements(layout->primitive(), GLsizei(layout->elementCount()), layout->indexType(), nullptr);
    else
        glDrawArrays(layout->primitive(), 0, GLsizei(layout->vertexCount()));
    layout->unbind();
}

// Unlike draw(), this and drawElements bind nothing: the caller must have the vertex array and
// program bound.
void Graphics::drawArrays(PrimitiveType primitive, int first, size_t count)
{
    glDrawArrays(primitive, first, GLsizei(count));
}

// The offset is in bytes into the bound index buffer, not in indices: starting at index 6 of
// UnsignedShort data takes 12. Only UnsignedShort and UnsignedInt are valid index types here.
void Graphics::drawElements(PrimitiveType primitive, size_t count, BufferDataType type, int offset)
{
    glDrawElements(primitive, GLsizei(count), type, reinterpret_cast<const void*>(static_cast<intptr_t>(offset)));
}

void Graphics::dispatchCompute(unsigned x, unsigned y, unsigned z)
{
    if (glDispatchCompute)
        glDispatchCompute(x, y, z);
}

// Shader writes to images or storage buffers are not guaranteed visible to later commands until a
// barrier names how they will be read.
void Graphics::setMemoryBarrier(unsigned bits)
{
    if (glMemoryBarrier)
        glMemoryBarrier(bits);
}

// Clears obey the write masks and the scissor box, so a depth clear with depth writes off changes
// nothing.
void Graphics::clear(unsigned mask)
{
    glClear(mask);
}

void Graphics::setClearColor(float r, float g, float b, float a)
{
    glClearColor(r, g, b, a);
}

void Graphics::setViewport(int x, int y, int width, int height)
{
    glViewport(x, y, width, height);
}

void Graphics::setLineWidth(float width)
{
    glLineWidth(width);
}

// A core profile accepts only FrontAndBack here; a single side raises GL_INVALID_ENUM.
void Graphics::setPolygonMode(Sides sides, FillModes mode)
{
    glPolygonMode(sides, mode);
}

// Chooses the side only; culling itself is switched with Capability::CullFace.
void Graphics::setCullFace(Sides sides)
{
    glCullFace(sides);
}

void Graphics::setDepthRange(double nearValue, double farValue)
{
    glDepthRange(nearValue, farValue);
}

void Graphics::setClipControl(ClipOrigin origin, ClipDepth depth)
{
    if (glClipControl)
        glClipControl(origin, depth);
}

// Sets the constant value a shader input reads while its attribute array is disabled. Missing
// components become 0, 0, 1, so a three-component colour gets alpha 1. Counts outside 1 to 4 are
// ignored.
void Graphics::setVertexAttrib(unsigned index, const float* v, unsigned count)
{
    switch (count) {
    case 1:
        glVertexAttrib1f(index, v[0]);
        break;
    case 2:
        glVertexAttrib2f(index, v[0], v[1]);
        break;
    case 3:
        glVertexAttrib3f(index, v[0], v[1], v[2]);
        break;
    case 4:
        glVertexAttrib4f(index, v[0], v[1], v[2], v[3]);
        break;
    default:
        break;
    }
}

// GL converts these doubles to float; they do not feed double-precision shader inputs.
void Graphics::setVertexAttrib(unsigned index, const double* v, unsigned count)
{
    switch (count) {
    case 1:
        glVertexAttrib1d(index, v[0]);
        break;
    case 2:
        glVertexAttrib2d(index, v[0], v[1]);
        break;
    case 3:
        glVertexAttrib3d(index, v[0], v[1], v[2]);
        break;
    case 4:
        glVertexAttrib4d(index, v[0], v[1], v[2], v[3]);
        break;
    default:
        break;
    }
}

namespace {

// PackNames and UnpackNames fill this by position, so their order must match the members.
struct PixelStoreNames
{
    GLenum swapBytes, lsbFirst, rowLength, imageHeight, skipRows, skipPixels, skipImages, alignment;
};

constexpr PixelStoreNames PackNames{GL_PACK_SWAP_BYTES,  GL_PACK_LSB_FIRST,   GL_PACK_ROW_LENGTH,
                                    GL_PACK_IMAGE_HEIGHT, GL_PACK_SKIP_ROWS,   GL_PACK_SKIP_PIXELS,
                                    GL_PACK_SKIP_IMAGES,  GL_PACK_ALIGNMENT};
constexpr PixelStoreNames UnpackNames{GL_UNPACK_SWAP_BYTES,  GL_UNPACK_LSB_FIRST,   GL_UNPACK_ROW_LENGTH,
                                      GL_UNPACK_IMAGE_HEIGHT, GL_UNPACK_SKIP_ROWS,   GL_UNPACK_SKIP_PIXELS,
                                      GL_UNPACK_SKIP_IMAGES,  GL_UNPACK_ALIGNMENT};

// The cache matches the context only while every pixel-store change passes through here; use force
// after other code has called glPixelStorei. With alignment 4 cached, a record that differs only
// in alignment 1 costs one GL call, and repeating it costs none.
void applyPixelStore(const PixelStoreNames& names, const PixelStoreParameters& p, PixelStoreParameters& cache,
                     bool force)
{
    auto apply = [force](GLenum name, int32_t value, int32_t cached) {
        if (force || value != cached)
            glPixelStorei(name, value);
    };
    apply(names.swapBytes, p.swapBytes ? 1 : 0, cache.swapBytes ? 1 : 0);
    apply(names.lsbFirst, p.lsbFirst ? 1 : 0, cache.lsbFirst ? 1 : 0);
    apply(names.rowLength, p.rowLength, cache.rowLength);
    apply(names.imageHeight, p.imageHeight, cache.imageHeight);
    apply(names.skipRows, p.skipRows, cache.skipRows);
    apply(names.skipPixels, p.skipPixels, cache.skipPixels);
    apply(names.skipImages, p.skipImages, cache.skipImages);
    apply(names.alignment, p.alignment, cache.alignment);
    // The record is remembered without asking GL whether it was accepted, so values must be valid:
    // alignment has to be 1, 2, 4 or 8.
    cache = p;
}

} // namespace

void Graphics::setPackParameters(const PixelStoreParameters& params, bool force)
{
    applyPixelStore(PackNames, params, m_packCache, force);
}

void Graphics::setUnpackParameters(const PixelStoreParameters& params, bool force)
{
    applyPixelStore(UnpackNames, params, m_unpackCache, force);
}
