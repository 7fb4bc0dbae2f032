#pragma once

#include <QString>

#include <glm/glm.hpp>

#include <cstddef>
#include <vector>

class CMesh;

// Scene-graph node: owned meshes, a model matrix relative to the parent, owned
// children and a name. Deleting a node deletes GL objects: context current.
class CNode
{
public:
    CNode() = default;
    ~CNode();
    CNode(const CNode&) = delete;
    CNode& operator=(const CNode&) = delete;

    const glm::mat4& modelMatrix() const { return m_modelMatrix; }
    void setModelMatrix(const glm::mat4& matrix) { m_modelMatrix = matrix; }

    void addMesh(CMesh* mesh);
    const std::vector<CMesh*>& meshes() const { return m_meshes; }

    // A null child is ignored.
    void addChild(CNode* child);
    const std::vector<CNode*>& children() const { return m_children; }
    bool hasChildren() const { return !m_children.empty(); }

    const QString& name() const { return m_name; }
    void setName(const QString& name) { m_name = name; }

    // True when every mesh here draws points and every child is a point cloud
    // (so an empty tree counts as one).
    bool isPointCloud() const;
    size_t verticesCount() const;
    size_t facesCount() const;

private:
    std::vector<CMesh*> m_meshes;
    glm::mat4 m_modelMatrix{1.0f};
    std::vector<CNode*> m_children;
    QString m_name;
};
