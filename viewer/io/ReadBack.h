#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "render/Graphics.h"

class CMesh;
class VertexBuffer;

// GPU read-back for the exporters. The two buffer functions need the main
// thread with the context current; a null buffer leaves the vector as it is.
void readBackVertexBuffer(std::vector<float>& out, const std::shared_ptr<VertexBuffer>& buffer);
void readBackIndexBuffer(std::vector<uint32_t>& out, const std::shared_ptr<VertexBuffer>& buffer);

// What a mesh holds on the GPU, read back in one hand-off to the main thread.
// Absent buffers stay empty; present ones are checked against the vertex
// count (3 floats per vertex, 4 for colours) and against each other.
struct MeshBuffers
{
    enum Parts : unsigned
    {
        Positions = 1,
        Normals = 2,
        TexCoords = 4,
        Colours = 8,
        Indices = 16,
    };

    size_t vertexCount = 0;
    Graphics::PrimitiveType primitive = Graphics::Triangles;
    int patchVertices = 0;
    bool indexed = false;
    std::vector<float> positions;
    std::vector<float> normals;
    std::vector<float> texCoords;
    std::vector<float> colours;
    std::vector<uint32_t> indices;
};

// Worker thread: reads the requested parts (positions, normals, texture
// coordinates, colours, then indices) on the main thread inside the
// make-current bracket and waits for it. Throws std::runtime_error when the
// main thread cannot run the task or a buffer is shorter than the vertex
// count says.
MeshBuffers readBackMesh(const CMesh* mesh, unsigned parts);
