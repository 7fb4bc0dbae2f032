/*
 * Examines a scene that Assimp has read and puts the findings into words for the user.
 * sceneDefect() checks the top-level arrays, then the meshes through meshDefect(), then the node
 * graph, and returns the text of the first defect or an empty string. The order matters: a pointer
 * is tested before the loop that reads through it. sceneContents() lists what a scene holds
 * besides meshes, for the message about a file that has none. Neither changes the scene.
 */
#include "io/AssimpSceneCheck.h"

#include <QCoreApplication>
#include <QStringList>

#include <assimp/scene.h>

#include <unordered_set>
#include <vector>

namespace {

// Uses the worker's class name as context, so these free functions share its translations.
QString tr(const char* text)
{
    return QCoreApplication::translate("AssimpImportWorker", text);
}

// The index is part of the text even when there is a name, as names may repeat: mesh 2 named Wheel
// gives "2 (Wheel)".
QString meshName(const aiMesh* mesh, unsigned index)
{
    const QString name = QString::fromUtf8(mesh->mName.C_Str());
    return name.isEmpty() ? QString::number(index) : QStringLiteral("%1 (%2)").arg(index).arg(name);
}

// The caller has ruled out a null mesh. The vertex count is checked first because faces, bones and
// morph targets are all measured against it.
QString meshDefect(const aiScene* scene, const aiMesh* mesh, unsigned index)
{
    const unsigned n = mesh->mNumVertices;
    if (n == 0 || !mesh->mVertices)
        return tr("mesh %1 has no vertices").arg(meshName(mesh, index));
    if (mesh->mNumFaces && !mesh->mFaces)
        return tr("mesh %1 lacks its faces").arg(meshName(mesh, index));
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
        const aiFace& face = mesh->mFaces[f];
        if (face.mNumIndices == 0 || !face.mIndices)
            return tr("face %1 of mesh %2 has no vertex").arg(f).arg(meshName(mesh, index));
        for (unsigned k = 0; k < face.mNumIndices; ++k) {
            // Indices count from 0: with 8 vertices, 7 is the last valid one and 8 is refused.
            if (face.mIndices[k] >= n)
                return tr("face %1 of mesh %2 refers to vertex %3 of %4")
                    .arg(f)
                    .arg(meshName(mesh, index))
                    .arg(face.mIndices[k])
                    .arg(n);
        }
    }
    for (unsigned t = 0; t < AI_MAX_NUMBER_OF_TEXTURECOORDS; ++t) {
        // Three is the limit because each coordinate is stored in an aiVector3D.
        if (mesh->mTextureCoords[t] && mesh->mNumUVComponents[t] > 3)
            return tr("mesh %1 has texture coordinates of %2 components")
                .arg(meshName(mesh, index))
                .arg(mesh->mNumUVComponents[t]);
    }
    // In a scene without materials the index has nothing to refer to and is not checked.
    if (scene->mNumMaterials && mesh->mMaterialIndex >= scene->mNumMaterials)
        return tr("mesh %1 refers to material %2 of %3")
            .arg(meshName(mesh, index))
            .arg(mesh->mMaterialIndex)
            .arg(scene->mNumMaterials);
    if (mesh->mNumBones && !mesh->mBones)
        return tr("mesh %1 lacks its bones").arg(meshName(mesh, index));
    for (unsigned b = 0; b < mesh->mNumBones; ++b) {
        const aiBone* bone = mesh->mBones[b];
        if (!bone || (bone->mNumWeights && !bone->mWeights))
            return tr("bone %1 of mesh %2 is missing").arg(b).arg(meshName(mesh, index));
        for (unsigned w = 0; w < bone->mNumWeights; ++w) {
            if (bone->mWeights[w].mVertexId >= n)
                return tr("bone %1 of mesh %2 weighs vertex %3 of %4")
                    .arg(b)
                    .arg(meshName(mesh, index))
                    .arg(bone->mWeights[w].mVertexId)
                    .arg(n);
        }
    }
    if (mesh->mNumAnimMeshes && !mesh->mAnimMeshes)
        return tr("mesh %1 lacks its morph targets").arg(meshName(mesh, index));
    for (unsigned a = 0; a < mesh->mNumAnimMeshes; ++a) {
        const aiAnimMesh* morph = mesh->mAnimMeshes[a];
        // A morph target holds replacements for the mesh's vertices one by one, so the counts must
        // be equal.
        if (!morph || morph->mNumVertices != n)
            return tr("morph target %1 of mesh %2 does not match its vertices").arg(a).arg(meshName(mesh, index));
    }
    return QString();
}

} // namespace

QString sceneDefect(const aiScene* scene)
{
    if (!scene || !scene->mRootNode)
        return tr("the scene has no root node");
    if (scene->mNumMeshes && !scene->mMeshes)
        return tr("the scene lacks its meshes");
    if (scene->mNumMaterials && !scene->mMaterials)
        return tr("the scene lacks its materials");
    for (unsigned m = 0; m < scene->mNumMaterials; ++m) {
        if (!scene->mMaterials[m])
            return tr("material %1 is missing").arg(m);
    }
    if (scene->mNumTextures && !scene->mTextures)
        return tr("the scene lacks its embedded textures");
    for (unsigned i = 0; i < scene->mNumMeshes; ++i) {
        const aiMesh* mesh = scene->mMeshes[i];
        if (!mesh)
            return tr("mesh %1 is missing").arg(i);
        const QString defect = meshDefect(scene, mesh, i);
        if (!defect.isEmpty())
            return defect;
    }

    // The node graph, without recursion (a deep file must not exhaust the stack).
    std::unordered_set<const aiNode*> seen;
    std::vector<const aiNode*> pending{scene->mRootNode};
    while (!pending.empty()) {
        const aiNode* node = pending.back();
        pending.pop_back();
        // The insertion fails for a node met before. This catches a cycle, which would keep this
        // loop and the later recursive walks from ending, and a node with two parents, which would
        // be deleted twice along with the tree.
        if (!seen.insert(node).second)
            return tr("node %1 is reached twice").arg(QString::fromUtf8(node->mName.C_Str()));
        if (node->mNumMeshes && !node->mMeshes)
            return tr("node %1 lacks its meshes").arg(QString::fromUtf8(node->mName.C_Str()));
        for (unsigned k = 0; k < node->mNumMeshes; ++k) {
            if (node->mMeshes[k] >= scene->mNumMeshes)
                return tr("node %1 refers to mesh %2 of %3")
                    .arg(QString::fromUtf8(node->mName.C_Str()))
                    .arg(node->mMeshes[k])
                    .arg(scene->mNumMeshes);
        }
        if (node->mNumChildren && !node->mChildren)
            return tr("node %1 lacks its children").arg(QString::fromUtf8(node->mName.C_Str()));
        for (unsigned c = 0; c < node->mNumChildren; ++c) {
            // Null children are refused before they are pushed, and the root was tested at the
            // top, so a node taken from `pending` can be read without a test.
            if (!node->mChildren[c])
                return tr("child %1 of node %2 is missing").arg(c).arg(QString::fromUtf8(node->mName.C_Str()));
            pending.push_back(node->mChildren[c]);
        }
    }
    return QString();
}

QString sceneContents(const aiScene* scene)
{
    if (!scene)
        return QString();
    QStringList parts;
    const auto add = [&parts](unsigned count, const char* one, const char* many) {
        // A count of zero adds nothing, so a scene with none of these gives an empty string, which
        // the caller words differently.
        if (count == 1)
            parts << tr(one);
        else if (count > 1)
            parts << tr(many).arg(count);
    };
    add(scene->mNumCameras, "1 camera", "%1 cameras");
    add(scene->mNumLights, "1 light", "%1 lights");
    add(scene->mNumAnimations, "1 animation", "%1 animations");
    add(scene->mNumTextures, "1 embedded texture", "%1 embedded textures");
    // No part or a single one needs no "and"; takeLast() below must not be called on an empty
    // list.
    if (parts.size() <= 1)
        return parts.join(QString());
    const QString last = parts.takeLast();
    // Two cameras, one light and three animations become "2 cameras, 1 light and 3 animations".
    return tr("%1 and %2").arg(parts.join(QStringLiteral(", ")), last);
}
