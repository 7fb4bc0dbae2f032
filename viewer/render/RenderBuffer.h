#pragma once

#include <GL/glew.h>

#include <cstddef>

// One render buffer object (possibly multisampled storage). Made only by
// Graphics::createRenderBuffer, whose shared pointer deletes the GL object on
// the last release; the destructor makes no GL call.
class RenderBuffer
{
public:
    enum Format : GLenum
    {
        RGB = GL_RGB,
        RGBA = GL_RGBA,
        RGBA8 = GL_RGBA8,
        DepthComponent = GL_DEPTH_COMPONENT,
        DepthComponent24 = GL_DEPTH_COMPONENT24,
        DepthComponent32F = GL_DEPTH_COMPONENT32F,
        Depth24Stencil8 = GL_DEPTH24_STENCIL8,
    };

    RenderBuffer() = default;
    RenderBuffer(const RenderBuffer&) = delete;
    RenderBuffer& operator=(const RenderBuffer&) = delete;

    bool create();
    void remove();
    bool isCreated() const { return m_id != 0; }
    unsigned getID() const { return m_id; }
    void bind() const;
    void unbind() const;
    // Storage of the bound render buffer; 0 samples gives plain storage.
    void setStorage(Format format, size_t width, size_t height, size_t samples);

private:
    GLuint m_id = 0;
};
