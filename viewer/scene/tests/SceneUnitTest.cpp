// Scene records that need no context: mesh-data invariants, material and
// model defaults, the light list and the resource look-ups.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <stdexcept>

#include "scene/Decorations.h"
#include "scene/Material.h"
#include "scene/Mesh.h"
#include "scene/Model.h"
#include "scene/Node.h"
#include "scene/Scene.h"
#include "testing/StreamCapture.h"

namespace {

// Smallest data that passes isValid(): each count equals the length of its array, and the indices
// 0, 1 and 2 all lie below vertexCount 3. The optional arrays stay empty, which also counts as
// valid.
CMeshData triangle()
{
    CMeshData d;
    d.vertexCount = 3;
    d.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    d.indexCount = 3;
    d.indices = {0, 1, 2};
    return d;
}

TEST(SceneMeshData, Invariants)
{
    EXPECT_TRUE(CMeshData().isValid());
    EXPECT_EQ(CMeshData().primitive, 4);
    EXPECT_TRUE(triangle().isValid());

    // Each case breaks one rule of an otherwise valid triangle, so a failure points at that rule.
    // The lambdas capture nothing, which is what lets them convert to the plain function pointer
    // in spoil.
    struct Case
    {
        const char* what;
        void (*spoil)(CMeshData&);
    } cases[] = {
        {"short positions", [](CMeshData& d) { d.positions.pop_back(); }},
        {"long normals", [](CMeshData& d) { d.normals.assign(4, glm::vec3(0)); }},
        {"short colours", [](CMeshData& d) { d.colors.assign(2, glm::vec4(1)); }},
        {"short texture coordinates", [](CMeshData& d) { d.texCoords.assign(1, glm::vec3(0)); }},
        {"long tangents", [](CMeshData& d) { d.tangents.assign(9, glm::vec4(0)); }},
        {"index count", [](CMeshData& d) { d.indexCount = 6; }},
        {"index out of range", [](CMeshData& d) { d.indices[2] = 3; }},
    };
    for (const Case& c : cases) {
        // A fresh triangle per case keeps the damage of one case from hiding that of the next. The
        // numbers sit just off the valid ones where it matters: with 3 vertices, 4 normals are too
        // many, and index 3 is the first one out of range.
        CMeshData d = triangle();
        c.spoil(d);
        EXPECT_FALSE(d.isValid()) << c.what;
    }
    // The optional arrays are accepted once each has exactly one element per vertex, here 3.
    CMeshData full = triangle();
    full.normals.assign(3, glm::vec3(0, 0, 1));
    full.colors.assign(3, glm::vec4(1));
    full.tangents.assign(3, glm::vec4(1, 0, 0, 1));
    full.texCoords.assign(3, glm::vec3(0));
    EXPECT_TRUE(full.isValid());
}

TEST(SceneMesh, MaterialIndex)
{
    CMesh mesh;
    EXPECT_FALSE(mesh.hasMaterial());
    // Caught by hand rather than with EXPECT_THROW because the message is checked too. FAIL()
    // returns from the test, so the lines below do not run if nothing was thrown.
    try {
        (void)mesh.material();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no material assigned");
    }
    // Index 2 is taken although no model or material list exists: the mesh only stores the number
    // and does not check it against anything.
    mesh.setMaterial(2);
    EXPECT_TRUE(mesh.hasMaterial());
    EXPECT_EQ(mesh.material(), 2u);
    mesh.removeMaterial();
    EXPECT_FALSE(mesh.hasMaterial());
    EXPECT_FALSE(mesh.hasNormals());
    EXPECT_EQ(mesh.vertexLayout(), nullptr);
    // Ties the default primitive to the named constant; the mesh-data test above pins the same
    // default to the bare number 4.
    EXPECT_EQ(CMeshData().primitive, int(Graphics::Triangles));
}

TEST(SceneMaterial, DefaultsAndCopy)
{
    CMaterial m;
    EXPECT_EQ(m.ambient, glm::vec3(0.4f));
    EXPECT_EQ(m.diffuse, glm::vec3(0.8f));
    EXPECT_EQ(m.specular, glm::vec3(0.1f));
    EXPECT_EQ(m.shininess, 32.0f);
    EXPECT_TRUE(m.name.empty());
    EXPECT_FALSE(m.hasDiffuseMap());
    m.name = "skin";
    m.diffuse = glm::vec3(1, 0, 0);
    // The texture pointer is null and only the file is set, yet the copy must still report a
    // normal map below: an image that has not become a texture counts as a map.
    m.maps[TextureUnit::Normal] = STextureMap{nullptr, std::make_shared<QFile>("nm.png")};
    // The copy is a separate heap object that the caller owns, hence the delete further down.
    CMaterial* c = m.copy();
    EXPECT_EQ(c->name, "skin");
    EXPECT_EQ(c->diffuse, glm::vec3(1, 0, 0));
    EXPECT_TRUE(c->hasNormalMap());
    EXPECT_FALSE(c->hasDiffuseMap());
    // Comparing shared pointers compares addresses, so this shows that the copy shares the QFile
    // instead of opening its own.
    EXPECT_EQ(c->maps[TextureUnit::Normal].file, m.maps[TextureUnit::Normal].file);
    delete c;
    // The numeric values of the units are pinned, so reordering the enum fails here.
    EXPECT_EQ(int(TextureUnit::Diffuse), 0);
    EXPECT_EQ(int(TextureUnit::Normal), 2);
}

TEST(SceneModel, DefaultsAndSimpleState)
{
    CModel model;
    EXPECT_EQ(model.name(), "noname");
    EXPECT_TRUE(model.isShown());
    EXPECT_EQ(model.materialCount(), 0u);
    EXPECT_EQ(model.material(0), nullptr);
    EXPECT_EQ(model.boundingSphere().radius, 0.0f);
    EXPECT_FALSE(model.location());
    EXPECT_FALSE(model.collectionId());
    // ASSERT rather than EXPECT, because the root is dereferenced further down.
    ASSERT_NE(model.rootNode(), nullptr);
    EXPECT_TRUE(model.isPointCloud()); // an empty tree counts as one
    EXPECT_EQ(model.meshCount(), 0u);

    model.hide();
    EXPECT_FALSE(model.isShown());
    model.show();

    // The id is set to 7 first, so the check proves that 0 and negative ids clear a stored id, not
    // merely that they are refused on an empty model.
    for (int id : {0, -3}) {
        model.setCollectionId(7);
        model.setCollectionId(id);
        EXPECT_FALSE(model.collectionId()) << id;
    }
    model.setCollectionId(7);
    EXPECT_EQ(model.collectionId(), 7);

    CNode* root = model.rootNode();
    model.setRootNode(root); // same root: kept, not deleted
    EXPECT_EQ(model.rootNode(), root);
    root->setName(QStringLiteral("root"));
    // A null root is ignored, so the model keeps the root it has.
    model.setRootNode(nullptr);
    EXPECT_EQ(model.rootNode(), root);

    auto* other = new CNode();
    // A null child is dropped without being stored; hasChildren() would otherwise be true here.
    other->addChild(nullptr);
    EXPECT_FALSE(other->hasChildren());
    other->addChild(new CNode());
    // A grandchild makes the new tree two levels deep below its root before the model receives it.
    other->children()[0]->addChild(new CNode());
    model.setRootNode(other);
    EXPECT_EQ(model.rootNode(), other);

    auto* material = new CMaterial();
    model.addMaterial(material);
    EXPECT_EQ(model.material(0), material);
    // With one material stored, index 1 is just past the end and yields null instead of failing.
    EXPECT_EQ(model.material(1), nullptr);
    EXPECT_TRUE(model.textures(TextureUnit::Normal).isEmpty());

    const CModel named("scan");
    EXPECT_EQ(named.name(), "scan");
}

TEST(SceneLists, LightsWarnFromTheSixth)
{
    CScene scene;
    scene.setGammaCorrection(true); // no lights: nothing happens
    EXPECT_TRUE(scene.lights().empty());

    // Collects what is written to std::cerr. The text accumulates over the test, so each later
    // check expects the earlier messages as well.
    qivtest::StreamCapture err(std::cerr);
    for (int i = 0; i < 5; ++i)
        scene.addLightSource(SLightSource());
    EXPECT_EQ(err.text(), "");
    // The limit only warns. The sixth and seventh light each add one message, without a line break
    // between them, and both are still stored, which gives the size of 7 below.
    scene.addLightSource(SLightSource());
    EXPECT_EQ(err.text(), "Lights count exceeds max lights limit!");
    scene.addLightSource(SLightSource());
    EXPECT_EQ(err.text(), "Lights count exceeds max lights limit!Lights count exceeds max lights limit!");
    EXPECT_EQ(scene.lights().size(), 7u);

    SLightSource head;
    head.position = glm::vec3(1, 2, 3);
    CScene lit;
    lit.addLightSource(head);
    // Switching gamma correction on or off rewrites the three colours of the first light with a
    // fixed set for each mode. The position set above must survive both switches.
    lit.setGammaCorrection(true);
    EXPECT_EQ(lit.lights()[0].ambient, glm::vec3(0.5f));
    EXPECT_EQ(lit.lights()[0].diffuse, glm::vec3(0.7f));
    EXPECT_EQ(lit.lights()[0].specular, glm::vec3(0.7f));
    lit.setGammaCorrection(false);
    EXPECT_EQ(lit.lights()[0].ambient, glm::vec3(0.6f));
    EXPECT_EQ(lit.lights()[0].diffuse, glm::vec3(0.85f));
    EXPECT_EQ(lit.lights()[0].specular, glm::vec3(0.9f));
    EXPECT_EQ(lit.lights()[0].position, glm::vec3(1, 2, 3));
    scene.destroy();
    lit.destroy();
}

TEST(SceneLists, ResourceLookupsByKind)
{
    CScene scene;
    auto* material = new CMaterial();
    scene.resources()["DefaultMaterial"] = material;
    qivtest::StreamCapture err(std::cerr);
    EXPECT_EQ(CScene::get<CMaterial*>(scene.resources(), "DefaultMaterial"), material);
    EXPECT_EQ(err.text(), "");
    // The name exists but holds another type: the look-up reports that and returns null rather
    // than a miscast pointer.
    EXPECT_EQ(CScene::get<Texture*>(scene.resources(), "DefaultMaterial"), nullptr);
    EXPECT_EQ(err.text(), "get Invalid resource type!\n");
    // An unknown name gives a different message. The first half of the expected text is still left
    // from the look-up before.
    EXPECT_EQ(CScene::get<Texture*>(scene.resources(), "DefaultTexture"), nullptr);
    EXPECT_EQ(err.text(), "get Invalid resource type!\nget shit happens");
    scene.destroy(); // frees the material
    EXPECT_EQ(CScene::get<CMaterial*>(scene.resources(), "DefaultMaterial"), nullptr);
    EXPECT_EQ(scene.table(), nullptr);
    scene.destroy(); // twice is harmless
}

TEST(SceneLists, ClearKeepsTableAndResources)
{
    CScene scene;
    scene.clear();
    EXPECT_TRUE(scene.models().empty());
    scene.addModel(new CModel("a"));
    // A null model is skipped, so "b" lands at index 1 and the size is 2.
    scene.addModel(nullptr);
    scene.addModel(new CModel("b"));
    ASSERT_EQ(scene.models().size(), 2u);
    EXPECT_EQ(scene.models()[1]->name(), "b");
    // The table is there without having been added. Reading its name after clear() shows that the
    // same object is still alive, whereas destroy() leaves table() null, as the test above checks.
    CTable* table = scene.table();
    scene.clear();
    EXPECT_TRUE(scene.models().empty());
    EXPECT_EQ(scene.table(), table);
    EXPECT_EQ(table->name(), "Table");
    scene.destroy();
}

} // namespace
