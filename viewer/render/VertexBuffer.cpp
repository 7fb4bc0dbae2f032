/*
 * Implements the buffer and vertex array wrappers over raw GL names. Both create functions bind
 * the new name once, because GL makes the object at the first bind, and then leave zero bound.
 * Data calls address the buffer's target rather than its name, so the caller binds first.
 */
#include "render/VertexBuffer.h"

#include <cstdint>

VertexBuffer::VertexBuffer(Type type, UsagePattern usage)
    : m_type(type)
    , m_usage(usage)
{
}

bool VertexBuffer::create()
{
    // A live buffer is kept, so a repeated create neither leaks the name nor loses the data.
    if (m_id != 0 && glIsBuffer(m_id))
        return true;
    glGenBuffers(1, &m_id);
    glBindBuffer(m_type, m_id); // the first bind makes the name a buffer object
    m_created = glIsBuffer(m_id) == GL_TRUE;
    // For an ElementArrayBuffer this also clears the element buffer of the vertex array bound at
    // the time.
    glBindBuffer(m_type, 0);
    return m_created;
}

void VertexBuffer::remove()
{
    if (m_id != 0 && glIsBuffer(m_id)) {
        glDeleteBuffers(1, &m_id);
        m_created = false;
    }
    // A stale name could later belong to another object; never keep it.
    m_id = 0;
}

bool VertexBuffer::isCreated() const
{
    return m_created;
}

void VertexBuffer::bind() const
{
    glBindBuffer(m_type, m_id);
}

void VertexBuffer::unbind() const
{
    glBindBuffer(m_type, 0);
}

void VertexBuffer::setData(long size, const void* data)
{
    // Replaces the whole store; setSubData must stay within the size given here.
    glBufferData(m_type, GLsizeiptr(size), data, m_usage);
}

void VertexBuffer::setSubData(long offset, long size, const void* data)
{
    glBufferSubData(m_type, GLintptr(offset), GLsizeiptr(size), data);
}

void VertexBuffer::getSubData(long offset, long size, void* out) const
{
    glGetBufferSubData(m_type, GLintptr(offset), GLsizeiptr(size), out);
}

int VertexBuffer::size() const
{
    GLint bytes = 0;
    glGetBufferParameteriv(m_type, GL_BUFFER_SIZE, &bytes);
    return bytes;
}

void VertexBuffer::clear()
{
    // Frees the storage but keeps the name usable.
    glBufferData(m_type, 0, nullptr, m_usage);
}

void* VertexBuffer::map(AccessMode access)
{
    return glMapBuffer(m_type, access);
}

bool VertexBuffer::unmap()
{
    // False can mean that the contents were lost while mapped and must be uploaded again.
    return glUnmapBuffer(m_type) == GL_TRUE;
}

bool VertexArray::create()
{
    glGenVertexArrays(1, &m_id);
    glBindVertexArray(m_id); // binding makes the name an object
    glBindVertexArray(0);
    return isCreated();
}

void VertexArray::bind() const
{
    glBindVertexArray(m_id);
}

void VertexArray::unbind() const
{
    glBindVertexArray(0);
}

bool VertexArray::isCreated() const
{
    return m_id != 0 && glIsVertexArray(m_id) == GL_TRUE;
}

void VertexArray::remove()
{
    if (isCreated())
        glDeleteVertexArrays(1, &m_id);
    m_id = 0;
}
