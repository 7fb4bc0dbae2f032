#pragma once

#include <QFile>
#include <QList>

#include <glm/glm.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scene/Material.h"

class CNode;

struct BoundingSphere
{
    glm::vec3 center{0.0f, 0.0f, 0.0f};
    float radius = 0.0f;
};

// One loaded model: a node tree, the materials its meshes refer to by index,
// a bounding sphere, the file it came from and its collection id. Owns its
// materials and root node; deleting it deletes GL objects (context current).
class CModel
{
public:
    CModel();
    explicit CModel(const std::string& name);
    virtual ~CModel();
    CModel(const CModel&) = delete;
    CModel& operator=(const CModel&) = delete;

    const std::string& name() const { return m_name; }
    void setName(const std::string& name) { m_name = name; }

    CNode* rootNode() { return m_rootNode; }
    const CNode* rootNode() const { return m_rootNode; }
    // Deletes the current root unless it is the same node; a null root is refused.
    void setRootNode(CNode* node);

    bool isShown() const { return m_shown; }
    void show() { m_shown = true; }
    void hide() { m_shown = false; }

    // Null when the index is out of range.
    CMaterial* material(unsigned index) const;
    size_t materialCount() const { return m_materials.size(); }
    void addMaterial(CMaterial* material);
    const std::vector<CMaterial*>& materials() const { return m_materials; }

    const BoundingSphere& boundingSphere() const { return m_boundingSphere; }
    void setBoundingSphere(const BoundingSphere& sphere) { m_boundingSphere = sphere; }

    std::shared_ptr<QFile> location() const { return m_location; }
    void setLocation(std::shared_ptr<QFile> location) { m_location = std::move(location); }

    std::optional<int> collectionId() const { return m_collectionId; }
    // Ids above 0 are stored; 0 or less clears the id.
    void setCollectionId(int id);

    bool isPointCloud() const;
    size_t verticesCount() const;
    size_t facesCount() const;
    size_t meshCount() const;

    // Pointers to every material's map entry for `unit`, in material order.
    QList<STextureMap*> textures(TextureUnit::TextureUnits unit);

private:
    bool m_shown = true;
    std::vector<CMaterial*> m_materials;
    std::string m_name;
    BoundingSphere m_boundingSphere;
    std::shared_ptr<QFile> m_location;
    std::optional<int> m_collectionId;
    CNode* m_rootNode = nullptr;
};
