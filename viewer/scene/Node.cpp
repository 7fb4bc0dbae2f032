/*
 * Implements an owning tree of meshes and child nodes. Deleting a node deletes its whole subtree,
 * and the queries combine a node's own meshes with the results of its children. Each mesh or child
 * must therefore hang under one node only, or it would be deleted twice.
 */
#include "scene/Node.h"

#include "render/VertexLayout.h"
#include "scene/Mesh.h"

CNode::~CNode()
{
    for (CMesh* mesh : m_meshes)
        delete mesh;
    for (CNode* child : m_children)
        delete child;
}

void CNode::addMesh(CMesh* mesh)
{
    if (mesh)
        m_meshes.push_back(mesh);
}

void CNode::addChild(CNode* child)
{
    if (child)
        m_children.push_back(child);
}

bool CNode::isPointCloud() const
{
    for (const CMesh* mesh : m_meshes) {
        // A mesh without a layout reports Triangles, so it makes the answer false.
        if (mesh->primitiveType() != Graphics::Points)
            return false;
    }
    for (const CNode* child : m_children) {
        if (!child->isPointCloud())
            return false;
    }
    return true;
}

size_t CNode::verticesCount() const
{
    size_t count = 0;
    for (const CMesh* mesh : m_meshes) {
        if (const VertexLayout* layout = mesh->vertexLayout())
            count += layout->vertexCount();
    }
    for (const CNode* child : m_children)
        count += child->verticesCount();
    return count;
}

size_t CNode::facesCount() const
{
    size_t count = 0;
    for (const CMesh* mesh : m_meshes) {
        const VertexLayout* layout = mesh->vertexLayout();
        if (!layout || layout->primitive() != Graphics::Triangles)
            continue;
        // An indexed cube with 24 vertices and 36 indices counts 36 / 3 = 12 faces. Strips, fans,
        // lines and points were skipped above and add nothing.
        count += (layout->isIndexed() ? layout->elementCount() : layout->vertexCount()) / 3;
    }
    for (const CNode* child : m_children)
        count += child->facesCount();
    return count;
}
