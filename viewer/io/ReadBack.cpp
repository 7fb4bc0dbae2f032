/*
 * Copies a mesh's vertex and index buffers from the GPU into vectors for code on a worker thread.
 * readBackMesh() hands one task to the main thread, which makes the context current, reads the
 * requested parts and releases the context. The sizes are then checked back on the calling thread,
 * so callers can index by vertex count.
 */
#include "io/ReadBack.h"

#include <stdexcept>

#include "core/Core.h"
#include "render/VertexBuffer.h"
#include "render/VertexLayout.h"
#include "scene/Mesh.h"

namespace {

template <typename T>
void readBack(std::vector<T>& out, const std::shared_ptr<VertexBuffer>& buffer)
{
    if (!buffer)
        return;
    struct Unbind
    {
        const VertexBuffer* buffer;
        ~Unbind() { buffer->unbind(); }
    };
    // The element-array binding belongs to the bound vertex array: read with
    // none bound so no layout's wiring is touched.
    glBindVertexArray(0);
    buffer->bind();
    // Created right after the bind, so the buffer is unbound even if the resize below throws.
    const Unbind guard{buffer.get()};
    const int bytes = buffer->size();
    // Whole values only: 14 bytes give 3 floats, and the remaining 2 bytes are not read.
    out.resize(bytes > 0 ? size_t(bytes) / sizeof(T) : 0);
    if (!out.empty())
        buffer->getSubData(0, long(out.size() * sizeof(T)), out.data());
}

} // namespace

void readBackVertexBuffer(std::vector<float>& out, const std::shared_ptr<VertexBuffer>& buffer)
{
    readBack(out, buffer);
}

void readBackIndexBuffer(std::vector<uint32_t>& out, const std::shared_ptr<VertexBuffer>& buffer)
{
    readBack(out, buffer);
}

MeshBuffers readBackMesh(const CMesh* mesh, unsigned parts)
{
    MeshBuffers result;
    // Capturing by reference works because the call waits for the task. The main thread must not
    // itself be waiting for the worker, or neither would go on.
    const bool ran = core()->ExecuteInMainThreadAndWait([&] {
        const VertexLayout* layout = mesh ? mesh->vertexLayout() : nullptr;
        // A null mesh or one without a layout is no error: the result has zero vertices and empty
        // vectors.
        if (!layout)
            return;
        Graphics* graphics = core()->graphics();
        if (graphics)
            graphics->makeCurrent();
        try {
            result.vertexCount = layout->vertexCount();
            result.primitive = layout->primitive();
            result.patchVertices = layout->primitiveVerticies();
            result.indexed = layout->isIndexed();
            if (parts & MeshBuffers::Positions)
                readBackVertexBuffer(result.positions, layout->getVertexBuffer(Attribs::Position));
            if (parts & MeshBuffers::Normals)
                readBackVertexBuffer(result.normals, layout->getVertexBuffer(Attribs::Normal));
            if (parts & MeshBuffers::TexCoords)
                readBackVertexBuffer(result.texCoords, layout->getVertexBuffer(Attribs::TexCoord));
            if (parts & MeshBuffers::Colours)
                readBackVertexBuffer(result.colours, layout->getVertexBuffer(Attribs::Color));
            if ((parts & MeshBuffers::Indices) && result.indexed)
                readBackIndexBuffer(result.indices, layout->getIndexBuffer());
        } catch (...) {
            // The context is released on this path too, before the exception leaves the task.
            if (graphics)
                graphics->doneCurrent();
            throw;
        }
        if (graphics)
            graphics->doneCurrent();
    });
    if (!ran)
        throw std::runtime_error("the main thread did not read the mesh back");

    const size_t n = result.vertexCount;
    const auto check = [n](const std::vector<float>& values, size_t components) {
        // An empty vector means an absent attribute and passes; the caller has to test for it. For
        // 100 vertices, normals need at least 300 floats and colours 400; longer buffers are
        // accepted.
        if (!values.empty() && values.size() < n * components)
            throw std::runtime_error("mesh buffers are shorter than its vertex count");
    };
    // Unlike the other attributes, requested positions must be present as soon as there are
    // vertices.
    if ((parts & MeshBuffers::Positions) && n > 0 && result.positions.size() < 3 * n)
        throw std::runtime_error("mesh buffers are shorter than its vertex count");
    check(result.normals, 3);
    check(result.texCoords, 3);
    check(result.colours, 4);
    return result;
}
