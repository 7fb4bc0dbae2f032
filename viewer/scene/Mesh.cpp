/*
 * Moves mesh data between CPU records and GPU buffers and manages the layout that a mesh owns.
 * fromMeshData() checks a record with isValid(), uploads each attribute into a buffer of its own
 * and wires the buffers into a new layout. getMeshData() goes the other way, reading whole buffers
 * back into vectors. Both unbind the vertex array before they touch an index buffer, so callers
 * must not count on theirs staying bound.
 */
#include "scene/Mesh.h"

#include <stdexcept>

#include "core/Core.h"
#include "render/VertexLayout.h"

bool CMeshData::isValid() const
{
    // An optional attribute is either absent or complete. With vertexCount = 4, normals may hold 0
    // or 4 entries but not 3, while positions must hold exactly 4.
    auto sized = [this](size_t n) { return n == 0 || n == vertexCount; };
    if (positions.size() != vertexCount || !sized(colors.size()) || !sized(texCoords.size()) ||
        !sized(normals.size()) || !sized(tangents.size()))
        return false;
    if (!indices.empty() && indices.size() != indexCount)
        return false;
    // The largest legal index is vertexCount - 1, so a record with no vertices cannot have
    // indices; a wholly empty record is valid.
    for (uint32_t index : indices) {
        if (index >= vertexCount)
            return false;
    }
    return true;
}

CMesh::~CMesh()
{
    delete m_layout;
}

void CMesh::setVertexLayout(VertexLayout* layout)
{
    // Setting the same layout again must do nothing, or the delete below would leave m_layout
    // pointing at freed memory.
    if (layout == m_layout)
        return;
    delete m_layout;
    m_layout = layout;
}

unsigned CMesh::material() const
{
    if (!m_material)
        throw std::runtime_error("no material assigned");
    return *m_material;
}

Graphics::PrimitiveType CMesh::primitiveType() const
{
    return m_layout ? m_layout->primitive() : Graphics::Triangles;
}

bool CMesh::hasAttribute(Attribs::Location location) const
{
    return m_layout && m_layout->getVertexBuffer(location) != nullptr;
}

namespace {

template <typename T>
void readBack(const std::shared_ptr<VertexBuffer>& buffer, std::vector<T>& out)
{
    // The whole buffer is read as one tight array of T, as fromMeshData() lays it out. The length
    // comes from the buffer's byte size, not the vertex count: 36 bytes of glm::vec3 give 3
    // elements, and a partial element at the end is dropped.
    buffer->bind();
    const int bytes = buffer->size();
    const size_t count = bytes > 0 ? size_t(bytes) / sizeof(T) : 0;
    out.resize(count);
    if (count > 0)
        buffer->getSubData(0, long(count * sizeof(T)), out.data());
    buffer->unbind();
}

template <typename T>
std::shared_ptr<VertexBuffer> upload(Graphics* graphics, VertexBuffer::Type type, const std::vector<T>& values,
                                     size_t count)
{
    std::shared_ptr<VertexBuffer> buffer = graphics->createVertexBuffer(type, VertexBuffer::StaticDraw);
    if (!buffer)
        return nullptr;
    buffer->bind();
    // count must not exceed values.size(), because that many elements are read from the vector;
    // isValid() ensures this for fromMeshData().
    buffer->setData(long(count * sizeof(T)), count > 0 ? values.data() : nullptr);
    buffer->unbind();
    return buffer;
}

} // namespace

CMeshData CMesh::getMeshData() const
{
    CMeshData data;
    if (!m_layout)
        return data;
    // The element-array binding belongs to the bound vertex array: read with
    // none bound so no layout's wiring is touched.
    glBindVertexArray(0);
    data.vertexCount = m_layout->vertexCount();
    if (m_layout->isIndexed()) {
        data.indexCount = m_layout->elementCount();
        readBack(m_layout->getIndexBuffer(), data.indices);
    }
    if (auto buffer = m_layout->getVertexBuffer(Attribs::TexCoord))
        readBack(buffer, data.texCoords);
    if (auto buffer = m_layout->getVertexBuffer(Attribs::Position))
        readBack(buffer, data.positions);
    if (auto buffer = m_layout->getVertexBuffer(Attribs::Normal))
        readBack(buffer, data.normals);
    data.primitive = m_layout->primitive();
    return data;
}

CMesh* CMesh::fromMeshData(const CMeshData& data)
{
    Graphics* graphics = core() ? core()->graphics() : nullptr;
    // A record that breaks its invariants would make the upload read past its
    // arrays and the draws index past the buffers.
    if (!graphics || !data.isValid())
        return nullptr;

    auto* mesh = new CMesh();
    auto* layout = new VertexLayout();
    const size_t n = data.vertexCount;
    auto attach = [&](Attribs::Location location, std::shared_ptr<VertexBuffer> buffer, size_t components) {
        // Offset 0 and stride 0 describe tightly packed values, which holds because each buffer
        // carries a single attribute.
        layout->setVertexBuffer(location, std::move(buffer), components, Graphics::Float, 0, 0, false, false);
    };

    attach(Attribs::Position, upload(graphics, VertexBuffer::ArrayBuffer, data.positions, n), 3);
    if (!data.colors.empty())
        attach(Attribs::Color, upload(graphics, VertexBuffer::ArrayBuffer, data.colors, n), 4);
    if (!data.texCoords.empty())
        attach(Attribs::TexCoord, upload(graphics, VertexBuffer::ArrayBuffer, data.texCoords, n), 3);
    if (!data.normals.empty())
        attach(Attribs::Normal, upload(graphics, VertexBuffer::ArrayBuffer, data.normals, n), 3);
    if (!data.tangents.empty())
        attach(Attribs::Tangent, upload(graphics, VertexBuffer::ArrayBuffer, data.tangents, n), 4);
    layout->setPrimitive(Graphics::PrimitiveType(data.primitive));
    if (!data.indices.empty()) {
        // upload() binds and then unbinds an element array buffer, which would strip the index
        // buffer from a vertex array still bound here.
        glBindVertexArray(0);
        layout->setIndexBuffer(upload(graphics, VertexBuffer::ElementArrayBuffer, data.indices, data.indexCount),
                               Graphics::UnsignedInt, data.indexCount);
    }
    layout->setVertexCount(n);
    mesh->setVertexLayout(layout);
    return mesh;
}
