/*
 * Holds a model's node tree and materials and answers questions about them. The vertex, face, mesh
 * and point cloud queries start at the root node and recurse through its children. They use the
 * root without a null check, which works because the constructor creates one and setRootNode()
 * refuses null.
 */
#include "scene/Model.h"

#include "scene/Node.h"

CModel::CModel()
    : CModel("noname")
{
}

CModel::CModel(const std::string& name)
    : m_name(name)
    , m_rootNode(new CNode())
{
}

CModel::~CModel()
{
    for (CMaterial* material : m_materials)
        delete material;
    delete m_rootNode;
    m_location.reset();
}

void CModel::setRootNode(CNode* node)
{
    if (!node || node == m_rootNode)
        return;
    delete m_rootNode;
    m_rootNode = node;
}

CMaterial* CModel::material(unsigned index) const
{
    return index < m_materials.size() ? m_materials[index] : nullptr;
}

void CModel::addMaterial(CMaterial* material)
{
    // The model deletes this pointer later, so add it once only. Its position is the index meshes
    // store: the first material added is 0.
    m_materials.push_back(material);
}

void CModel::setCollectionId(int id)
{
    if (id > 0)
        m_collectionId = id;
    else
        m_collectionId.reset();
}

bool CModel::isPointCloud() const
{
    return m_rootNode->isPointCloud();
}

size_t CModel::verticesCount() const
{
    return m_rootNode->verticesCount();
}

size_t CModel::facesCount() const
{
    return m_rootNode->facesCount();
}

namespace {

size_t countMeshes(const CNode* node)
{
    size_t count = node->meshes().size();
    for (const CNode* child : node->children())
        count += countMeshes(child);
    return count;
}

} // namespace

size_t CModel::meshCount() const
{
    return countMeshes(m_rootNode);
}

// The pointers reach into the materials' own maps, so fetch them again after changing a map or
// deleting a material.
QList<STextureMap*> CModel::textures(TextureUnit::TextureUnits unit)
{
    QList<STextureMap*> result;
    for (CMaterial* material : m_materials) {
        if (!material)
            continue;
        auto it = material->maps.find(unit); // non-const find detaches a shared map first
        if (it != material->maps.end())
            result.append(&it.value());
    }
    return result;
}
