#pragma once

#include <GL/glew.h>

// One OpenGL buffer object (vertex attributes or indices). Made through
// Graphics::createVertexBuffer, whose shared pointer deletes the GL buffer on
// the last release; the destructor itself makes no GL call.
class VertexBuffer
{
public:
    enum Type : GLenum
    {
        ArrayBuffer = GL_ARRAY_BUFFER,
        ElementArrayBuffer = GL_ELEMENT_ARRAY_BUFFER,
    };
    enum UsagePattern : GLenum
    {
        StreamDraw = GL_STREAM_DRAW,
        StreamRead = GL_STREAM_READ,
        StreamCopy = GL_STREAM_COPY,
        StaticDraw = GL_STATIC_DRAW,
        StaticRead = GL_STATIC_READ,
        StaticCopy = GL_STATIC_COPY,
        DynamicDraw = GL_DYNAMIC_DRAW,
        DynamicRead = GL_DYNAMIC_READ,
        DynamicCopy = GL_DYNAMIC_COPY,
    };
    enum AccessMode : GLenum
    {
        ReadOnly = GL_READ_ONLY,
        WriteOnly = GL_WRITE_ONLY,
        ReadWrite = GL_READ_WRITE,
    };

    VertexBuffer(Type type, UsagePattern usage);
    virtual ~VertexBuffer() = default;
    VertexBuffer(const VertexBuffer&) = delete;
    VertexBuffer& operator=(const VertexBuffer&) = delete;

    bool create();
    void remove();
    bool isCreated() const;
    unsigned getID() const { return m_id; }
    Type type() const { return m_type; }

    void bind() const;
    void unbind() const;

    // These act on whatever is bound to this buffer's target: bind first.
    void setData(long size, const void* data);
    void setSubData(long offset, long size, const void* data);
    void getSubData(long offset, long size, void* out) const;
    int size() const;
    void clear();
    void* map(AccessMode access);
    bool unmap();

private:
    GLuint m_id = 0;
    Type m_type;
    UsagePattern m_usage;
    bool m_created = false;
};

// One vertex array object. The destructor makes no GL call.
class VertexArray
{
public:
    VertexArray() = default;
    virtual ~VertexArray() = default;
    VertexArray(const VertexArray&) = delete;
    VertexArray& operator=(const VertexArray&) = delete;

    bool create();
    void bind() const;
    void unbind() const;
    bool isCreated() const;
    unsigned getID() const { return m_id; }
    void remove();

private:
    GLuint m_id = 0;
};
