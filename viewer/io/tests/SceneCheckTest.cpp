// Structural check of imported scenes and where named textures are found.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <assimp/scene.h>

#include <functional>
#include <memory>

#include "io/AssimpSceneCheck.h"
#include "io/TexturePath.h"

namespace {

// A scene of one mesh with `vertices` vertices and the given faces, one node
// referring to it, one material. The scene owns everything it points to.
std::unique_ptr<aiScene> makeScene(unsigned vertices, const std::vector<std::vector<unsigned>>& faces)
{
    auto scene = std::make_unique<aiScene>();
    // Everything is allocated with new or new[] to match the deletes in the destructors of
    // Assimp's types; a pointer to a local array would break when the scene is freed.
    auto* mesh = new aiMesh();
    mesh->mNumVertices = vertices;
    mesh->mVertices = vertices ? new aiVector3D[vertices] : nullptr;
    mesh->mNumFaces = unsigned(faces.size());
    // Without faces the pointer stays null, which is how the point cloud at the end of the next
    // test is built.
    mesh->mFaces = faces.empty() ? nullptr : new aiFace[faces.size()];
    for (size_t f = 0; f < faces.size(); ++f) {
        mesh->mFaces[f].mNumIndices = unsigned(faces[f].size());
        mesh->mFaces[f].mIndices = faces[f].empty() ? nullptr : new unsigned[faces[f].size()];
        std::copy(faces[f].begin(), faces[f].end(), mesh->mFaces[f].mIndices);
    }
    // The flag describes faces of three indices, so callers should pass triangles or no faces at
    // all.
    mesh->mPrimitiveTypes = faces.empty() ? aiPrimitiveType_POINT : aiPrimitiveType_TRIANGLE;
    scene->mNumMeshes = 1;
    scene->mMeshes = new aiMesh*[1]{mesh};
    scene->mNumMaterials = 1;
    scene->mMaterials = new aiMaterial*[1]{new aiMaterial()};
    scene->mRootNode = new aiNode("root");
    scene->mRootNode->mNumMeshes = 1;
    // The 0 is an index into the scene's mesh list, not a count.
    scene->mRootNode->mMeshes = new unsigned[1]{0};
    return scene;
}

// Each row damages a fresh sound scene in one way and expects the exact message. Indices in the
// messages count from 0, while the number after "of" is the size of the list: "vertex 4 of 4" is
// one past the last valid index, 3.
TEST(SceneCheck, SoundScenesPassBrokenOnesSayWhy)
{
    struct Case
    {
        const char* what;
        std::function<void(aiScene&)> damage;
        const char* defect; // empty: sound
    };
    const Case cases[] = {
        {"triangle mesh", [](aiScene&) {}, ""},
        {"index past the vertices",
         [](aiScene& s) { s.mMeshes[0]->mFaces[1].mIndices[2] = 4; },
         "face 1 of mesh 0 refers to vertex 4 of 4"},
        {"face without indices",
         [](aiScene& s) {
             // The array is freed before the pointer is cleared, as the face's destructor would no
             // longer reach it.
             delete[] s.mMeshes[0]->mFaces[0].mIndices;
             s.mMeshes[0]->mFaces[0].mIndices = nullptr;
             s.mMeshes[0]->mFaces[0].mNumIndices = 0;
         },
         "face 0 of mesh 0 has no vertex"},
        {"material past the list", [](aiScene& s) { s.mMeshes[0]->mMaterialIndex = 3; },
         "mesh 0 refers to material 3 of 1"},
        {"node refers to a missing mesh", [](aiScene& s) { s.mRootNode->mMeshes[0] = 1; },
         "node root refers to mesh 1 of 1"},
        {"no vertices",
         [](aiScene& s) {
             s.mMeshes[0]->mName = aiString("part");
             // Only the count drops to 0; the vertex array stays and is still freed by the mesh.
             // The name set above shows up in brackets in the message, which leaves it out for
             // unnamed meshes.
             s.mMeshes[0]->mNumVertices = 0;
         },
         "mesh 0 (part) has no vertices"},
        {"four-component texture coordinates",
         [](aiScene& s) {
             s.mMeshes[0]->mTextureCoords[0] = new aiVector3D[4];
             // Texture coordinates have at most three components, as aiVector3D holds three, so 4
             // is the first impossible value.
             s.mMeshes[0]->mNumUVComponents[0] = 4;
         },
         "mesh 0 has texture coordinates of 4 components"},
        {"bone weight past the vertices",
         [](aiScene& s) {
             aiMesh* m = s.mMeshes[0];
             m->mNumBones = 1;
             m->mBones = new aiBone*[1]{new aiBone()};
             // The bone frees its weight array itself, so this row needs no clean-up.
             m->mBones[0]->mNumWeights = 1;
             m->mBones[0]->mWeights = new aiVertexWeight[1]{aiVertexWeight(9, 1.0f)};
         },
         "bone 0 of mesh 0 weighs vertex 9 of 4"},
        {"node reached twice",
         [](aiScene& s) {
             auto* child = new aiNode("child");
             child->mParent = s.mRootNode;
             s.mRootNode->mNumChildren = 1;
             s.mRootNode->mChildren = new aiNode*[1]{child};
             // The child lists itself as its own child; detached again before the scene is freed.
             child->mNumChildren = 1;
             // A walk down the children would never end here, so the check has to notice a node
             // that it has already met.
             child->mChildren = new aiNode*[1]{child};
         },
         "node child is reached twice"},
    };
    for (const Case& c : cases) {
        // Two triangles share the edge from 0 to 2 and use all four vertices, so the undamaged
        // scene has no defect.
        auto scene = makeScene(4, {{0, 1, 2}, {0, 2, 3}});
        c.damage(*scene);
        EXPECT_EQ(sceneDefect(scene.get()).toStdString(), c.defect) << c.what;
        // Only the last row adds a child. Its destructor deletes its children, hence itself a
        // second time, unless the loop is cut. Just the pointer array is freed here; the child
        // node still belongs to the root.
        if (scene->mRootNode->mNumChildren) {
            aiNode* child = scene->mRootNode->mChildren[0];
            if (child->mNumChildren) {
                delete[] child->mChildren;
                child->mChildren = nullptr;
                child->mNumChildren = 0;
            }
        }
    }
    // A point cloud: vertices, no faces (Assimp's own validation refuses it).
    EXPECT_EQ(sceneDefect(makeScene(5, {}).get()), QString());
    EXPECT_FALSE(sceneDefect(nullptr).isEmpty());
}

TEST(SceneCheck, ContentsOfAMeshlessScene)
{
    // The scene has no meshes, and the text names only kinds with a count above zero. It takes the
    // singular for 1, joins two parts with "and", and puts a comma between the earlier ones when
    // there are three.
    aiScene scene;
    EXPECT_EQ(sceneContents(&scene), QString());
    scene.mNumCameras = 1;
    EXPECT_EQ(sceneContents(&scene), QStringLiteral("1 camera"));
    scene.mNumCameras = 3;
    scene.mNumLights = 1;
    EXPECT_EQ(sceneContents(&scene), QStringLiteral("3 cameras and 1 light"));
    scene.mNumAnimations = 2;
    EXPECT_EQ(sceneContents(&scene), QStringLiteral("3 cameras, 1 light and 2 animations"));
    // Counts only: nothing was allocated behind them.
    scene.mNumCameras = scene.mNumLights = scene.mNumAnimations = 0;
}

TEST(TexturePath, WindowsSeparatorsAndCase)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = dir.path();
    for (const char* file : {"model/tex.jpg", "model/maps/Skin.PNG", "shared/Wood.jpg", "model/both.png",
                             "model/Both.png"}) {
        // Creates the parent folders first, since opening a file for writing does not. Both
        // "both.png" and "Both.png" can exist only on a file system that tells upper from lower
        // case, which the table below relies on.
        QDir().mkpath(QFileInfo(root + "/" + file).absolutePath());
        QFile f(root + "/" + file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QString folder = root + "/model";
    // Backslashes are read as separators, and a leading one does not make the path absolute:
    // "\..\shared\Wood.jpg" still starts from the model folder. When nothing matches, the result
    // is the folder joined with the name exactly as written, so a message can quote the original
    // spelling.
    const struct
    {
        const char* written;
        QString found;
    } cases[] = {
        {"tex.jpg", folder + "/tex.jpg"},
        {".\\tex.jpg", folder + "/tex.jpg"},
        {"maps\\Skin.PNG", folder + "/maps/Skin.PNG"},
        {"maps\\skin.png", folder + "/maps/Skin.PNG"},
        {"MAPS\\skin.png", folder + "/MAPS\\skin.png"}, // only the last component is matched: as written
        {"..\\shared\\wood.JPG", root + "/shared/Wood.jpg"},
        {"\\..\\shared\\Wood.jpg", root + "/shared/Wood.jpg"},
        {"both.png", folder + "/both.png"}, // an exact name wins over a case match
        {"TEX.jpg", folder + "/tex.jpg"},
        {"absent.jpg", folder + "/absent.jpg"},
        {".\\absent.jpg", folder + "/.\\absent.jpg"}, // reported as written
        {"", folder},
    };
    for (const auto& c : cases)
        EXPECT_EQ(findTextureFile(folder, QString::fromUtf8(c.written)).toStdString(), c.found.toStdString()) << c.written;
    // An absolute path stays as it is.
    EXPECT_EQ(findTextureFile(folder, root + "/shared/Wood.jpg"), root + "/shared/Wood.jpg");
}

} // namespace
