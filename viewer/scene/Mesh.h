#pragma once

#include <QString>

#include <glm/glm.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "render/Graphics.h"

class VertexLayout;

// Vertex attribute locations shared by every mesh buffer and every shader.
namespace Attribs {
enum Location : unsigned
{
    Position = 0, // 3 floats
    Color = 1,    // 4 floats (the decorations also use 3)
    TexCoord = 2, // 3 floats; shaders read u, v
    Normal = 3,   // 3 floats
    Tangent = 4,  // 4 floats, handedness in w
};
} // namespace Attribs

// CPU copy of a mesh: the exchange record between the scene, the import and
// the remeshing. Every non-empty attribute array holds exactly vertexCount
// elements, a non-empty index array exactly indexCount, and every index is
// below vertexCount. Moved, not shared, between threads.
struct CMeshData
{
    size_t vertexCount = 0;
    std::vector<glm::vec3> positions;
    std::vector<glm::vec4> colors;
    std::vector<glm::vec3> texCoords;
    std::vector<glm::vec3> normals;
    std::vector<glm::vec4> tangents;
    int primitive = Graphics::Triangles;
    size_t indexCount = 0;
    std::vector<uint32_t> indices;

    // Whether the record keeps the invariants above.
    bool isValid() const;
};

// One drawable piece of a model: a vertex layout with its GPU buffers, an
// optional index into the owning model's materials, and a name. Deleting a
// mesh deletes GL objects: context current.
class CMesh
{
public:
    CMesh() = default;
    virtual ~CMesh();
    CMesh(const CMesh&) = delete;
    CMesh& operator=(const CMesh&) = delete;

    VertexLayout* vertexLayout() const { return m_layout; }
    // Deletes the current layout and owns the new one.
    void setVertexLayout(VertexLayout* layout);

    void setMaterial(unsigned index) { m_material = index; }
    void removeMaterial() { m_material.reset(); }
    bool hasMaterial() const { return m_material.has_value(); }
    // Throws std::runtime_error("no material assigned") when none is set.
    unsigned material() const;

    // The layout's primitive; Triangles for a mesh without a layout.
    Graphics::PrimitiveType primitiveType() const;
    bool hasAttribute(Attribs::Location location) const;
    bool hasVertexColors() const { return hasAttribute(Attribs::Color); }
    bool hasTexCoords() const { return hasAttribute(Attribs::TexCoord); }
    bool hasNormals() const { return hasAttribute(Attribs::Normal); }

    const QString& name() const { return m_name; }
    void setName(const QString& name) { m_name = name; }

    // Reads positions, texture coordinates, normals and indices back from the
    // GPU (colours and tangents stay empty). Context current.
    CMeshData getMeshData() const;
    // A new mesh (no material, no name) owned by the caller, or null when the
    // record breaks its invariants or there is no Graphics. Context current.
    static CMesh* fromMeshData(const CMeshData& data);

private:
    VertexLayout* m_layout = nullptr;
    std::optional<unsigned> m_material;
    QString m_name;
};
