/*
 * Records in a vertex array how buffers feed shader attributes, and holds shared references to
 * those buffers. The vertex array is created lazily by the first attach of a non-null buffer, so
 * an unused layout owns no GL object.
 */
#include "render/VertexLayout.h"

#include <cstdint>
#include <iostream>

VertexLayout::~VertexLayout()
{
    // Runs before the members are destroyed, so the vertex array goes before the buffer
    // references.
    m_vao.remove();
}

void VertexLayout::bind() const
{
    m_vao.bind();
}

void VertexLayout::unbind() const
{
    m_vao.unbind();
}

bool VertexLayout::unsureVaoCreated()
{
    if (m_vao.isCreated())
        return true;
    if (m_vao.create())
        return true;
    std::cerr << "Fail to create Vertex Array Object!" << std::endl;
    return false;
}

void VertexLayout::setVertexBuffer(unsigned location, std::shared_ptr<VertexBuffer> buffer, size_t components,
                                   Graphics::BufferDataType type, size_t offset, size_t stride, bool normalized,
                                   bool integer)
{
    if (!buffer)
        return;
    // Drops the reference to any earlier buffer at this location, which may delete it.
    m_attributeBuffers[location] = buffer;
    if (!unsureVaoCreated())
        return;

    m_vao.bind();
    buffer->bind();
    // With a buffer bound, GL reads this pointer argument as a byte offset.
    const void* pointer = reinterpret_cast<const void*>(static_cast<uintptr_t>(offset));
    // Integer and double attributes reach the shader unconverted, so `normalized` matters only in
    // the last branch.
    if (integer)
        glVertexAttribIPointer(location, GLint(components), type, GLsizei(stride), pointer);
    else if (type == Graphics::Double)
        glVertexAttribLPointer(location, GLint(components), type, GLsizei(stride), pointer);
    else
        glVertexAttribPointer(location, GLint(components), type, normalized ? GL_TRUE : GL_FALSE, GLsizei(stride),
                              pointer);
    glEnableVertexAttribArray(location);
    m_vao.unbind();
    buffer->unbind();
}

void VertexLayout::setIndexBuffer(std::shared_ptr<VertexBuffer> buffer, Graphics::BufferDataType type, size_t count)
{
    if (!buffer)
        return;
    m_indexBuffer = buffer;
    m_elementCount = count;
    if (!unsureVaoCreated())
        return;
    m_indexType = type;
    m_vao.bind();
    buffer->bind(); // recorded by the vertex array as its element buffer
    // The vertex array is unbound first and the buffer left bound: unbinding the buffer earlier
    // would erase the recorded element buffer.
    m_vao.unbind();
}

std::shared_ptr<VertexBuffer> VertexLayout::getVertexBuffer(unsigned location) const
{
    const auto it = m_attributeBuffers.find(location);
    return it == m_attributeBuffers.end() ? nullptr : it->second;
}
