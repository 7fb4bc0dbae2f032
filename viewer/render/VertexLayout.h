#pragma once

#include <cstddef>
#include <map>
#include <memory>

#include "render/Graphics.h"
#include "render/VertexBuffer.h"

// What to draw and from which buffers: primitive, counts, index type, the
// buffer behind every attribute location and the vertex array that records
// that wiring. Owned by a mesh or a decoration; destroying it deletes the
// vertex array and releases the buffers (context current).
class VertexLayout
{
public:
    VertexLayout() = default;
    virtual ~VertexLayout();
    VertexLayout(const VertexLayout&) = delete;
    VertexLayout& operator=(const VertexLayout&) = delete;

    void bind() const;
    void unbind() const;

    Graphics::PrimitiveType primitive() const { return m_primitive; }
    void setPrimitive(Graphics::PrimitiveType primitive) { m_primitive = primitive; }
    int primitiveVerticies() const { return m_patchVertices; }
    void setPrimitiveVerticies(int count) { m_patchVertices = count; }
    Graphics::BufferDataType indexType() const { return m_indexType; }
    size_t vertexCount() const { return m_vertexCount; }
    void setVertexCount(size_t count) { m_vertexCount = count; }
    size_t elementCount() const { return m_elementCount; }
    bool isIndexed() const { return static_cast<bool>(m_indexBuffer); }

    // Offset and stride in bytes. An empty buffer changes nothing.
    void setVertexBuffer(unsigned location, std::shared_ptr<VertexBuffer> buffer, size_t components,
                         Graphics::BufferDataType type, size_t offset, size_t stride, bool normalized,
                         bool integer);
    void setIndexBuffer(std::shared_ptr<VertexBuffer> buffer, Graphics::BufferDataType type, size_t count);
    std::shared_ptr<VertexBuffer> getVertexBuffer(unsigned location) const;
    std::shared_ptr<VertexBuffer> getIndexBuffer() const { return m_indexBuffer; }

    // Makes sure the vertex array exists.
    bool unsureVaoCreated();
    bool hasVertexArray() const { return m_vao.isCreated(); }
    VertexArray& vertexArray() { return m_vao; }

private:
    Graphics::PrimitiveType m_primitive = Graphics::Triangles;
    int m_patchVertices = 0;
    Graphics::BufferDataType m_indexType = Graphics::UnsignedShort;
    size_t m_vertexCount = 0;
    size_t m_elementCount = 0;
    VertexArray m_vao;
    std::map<unsigned, std::shared_ptr<VertexBuffer>> m_attributeBuffers;
    std::shared_ptr<VertexBuffer> m_indexBuffer;
};
