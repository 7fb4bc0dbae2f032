// Model relocation: which names the texture files get in the new folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>

#include "scene/Material.h"
#include "scene/Model.h"
#include "views/ViewUtils.h"

namespace {

// Pins the renaming rules of UpdateLocationReferences, working purely on path strings: the tests
// create no files on disk. Each test fills a CModel with materials, relocates it and reads the
// resulting map paths back through mapFile. Maps are counted over the whole model: a lone diffuse
// map takes the model's base name, one diffuse plus one normal map or a lone normal map also get a
// tag, and larger sets keep their names. The suffix of the texture is kept in each case.
std::shared_ptr<QFile> file(const char* path)
{
    return std::make_shared<QFile>(QString::fromUtf8(path));
}

// Resolves a relative folder against the current directory, so "c" and "scan7.PNG" give the same
// absolute path the relocation yields, wherever the test is started.
QString in(const QString& folder, const char* name)
{
    return QDir(QFileInfo(folder).absoluteFilePath()).absoluteFilePath(QString::fromUtf8(name));
}

// Reads with value(), which inserts no entry for a missing unit. An entry without a file gives an
// empty string.
QString mapFile(CMaterial* m, TextureUnit::TextureUnits unit)
{
    return m->maps.value(unit).file ? m->maps.value(unit).file->fileName() : QString();
}

TEST(UpdateLocationReferences, OneDiffuseMapTakesTheModelName)
{
    CModel model;
    auto* m = new CMaterial();
    // The folder and "skin" are replaced, while ".PNG" must survive in upper case.
    m->maps[TextureUnit::Diffuse] = STextureMap{nullptr, file("/old/place/skin.PNG")};
    model.addMaterial(m);
    UpdateLocationReferences(&model, QStringLiteral("c/scan7.obj"));
    // The location keeps the relative path exactly as passed, unlike the texture paths, which
    // become absolute.
    EXPECT_EQ(model.location()->fileName(), "c/scan7.obj");
    EXPECT_EQ(mapFile(m, TextureUnit::Diffuse), in("c", "scan7.PNG"));
    EXPECT_TRUE(QFileInfo(mapFile(m, TextureUnit::Diffuse)).isAbsolute());
}

TEST(UpdateLocationReferences, DiffuseAndNormalMapsAreTagged)
{
    CModel model;
    auto* m = new CMaterial();
    m->maps[TextureUnit::Diffuse] = STextureMap{nullptr, file("skin.PNG")};
    m->maps[TextureUnit::Normal] = STextureMap{nullptr, file("nm.png")};
    model.addMaterial(m);
    UpdateLocationReferences(&model, QStringLiteral("c/scan7.obj"));
    // The tags keep the two maps apart; with equal suffixes, untagged names would be identical.
    EXPECT_EQ(mapFile(m, TextureUnit::Diffuse), in("c", "scan7_diffuse.PNG"));
    EXPECT_EQ(mapFile(m, TextureUnit::Normal), in("c", "scan7_normal.png"));
}

TEST(UpdateLocationReferences, ANormalMapAloneIsTagged)
{
    // A simplified untextured scan: its only map is the baked normal map, a temporary file.
    CModel model;
    auto* m = new CMaterial();
    // The whole temporary base name goes, random part included: only ".png" reaches the result.
    m->maps[TextureUnit::Normal] = STextureMap{nullptr, file("/tmp/normal_map_Ab12Cd.png")};
    model.addMaterial(m);
    UpdateLocationReferences(&model, QStringLiteral("c/scan7.obj"));
    EXPECT_EQ(mapFile(m, TextureUnit::Normal).toStdString(), in("c", "scan7_normal.png").toStdString());
    // Handling the normal map must not leave a diffuse entry behind in the material.
    EXPECT_FALSE(m->hasDiffuseMap());
}

TEST(UpdateLocationReferences, SeveralMapsKeepTheirNames)
{
    CModel model;
    auto* a = new CMaterial();
    auto* b = new CMaterial();
    // The two diffuse maps sit in different materials, yet they count together, so only their
    // folders change.
    a->maps[TextureUnit::Diffuse] = STextureMap{nullptr, file("/x/one.jpg")};
    b->maps[TextureUnit::Diffuse] = STextureMap{nullptr, file("/y/two.png")};
    model.addMaterial(a);
    model.addMaterial(nullptr); // skipped
    model.addMaterial(b);
    UpdateLocationReferences(&model, QStringLiteral("c/scan7.obj"));
    EXPECT_EQ(mapFile(a, TextureUnit::Diffuse), in("c", "one.jpg"));
    EXPECT_EQ(mapFile(b, TextureUnit::Diffuse), in("c", "two.png"));

    // One diffuse map with two normal maps: the names stay as well.
    CModel mixed;
    auto* c = new CMaterial();
    auto* d = new CMaterial();
    c->maps[TextureUnit::Diffuse] = STextureMap{nullptr, file("d.png")};
    c->maps[TextureUnit::Normal] = STextureMap{nullptr, file("n1.png")};
    d->maps[TextureUnit::Normal] = STextureMap{nullptr, file("n2.png")};
    mixed.addMaterial(c);
    mixed.addMaterial(d);
    // Tagging would give both normal maps the name m_normal.png, so the diffuse map's presence
    // does not help.
    UpdateLocationReferences(&mixed, QStringLiteral("/z/m.obj"));
    EXPECT_EQ(mapFile(c, TextureUnit::Normal), "/z/n1.png");
    EXPECT_EQ(mapFile(d, TextureUnit::Normal), "/z/n2.png");

    // Two normal maps and no diffuse map: the names stay.
    CModel normals;
    auto* e = new CMaterial();
    auto* f = new CMaterial();
    e->maps[TextureUnit::Normal] = STextureMap{nullptr, file("n3.png")};
    f->maps[TextureUnit::Normal] = STextureMap{nullptr, file("n4.png")};
    normals.addMaterial(e);
    normals.addMaterial(f);
    UpdateLocationReferences(&normals, QStringLiteral("/z/m.obj"));
    EXPECT_EQ(mapFile(e, TextureUnit::Normal), "/z/n3.png");
    EXPECT_EQ(mapFile(f, TextureUnit::Normal), "/z/n4.png");
}

TEST(UpdateLocationReferences, ModelWithoutMaterialsOnlyMoves)
{
    CModel model;
    // Here a location exists beforehand and is replaced; the tests above start without one.
    model.setLocation(file("/old/a.obj"));
    UpdateLocationReferences(&model, QStringLiteral("/new/b.obj"));
    EXPECT_EQ(model.location()->fileName(), "/new/b.obj");
    UpdateLocationReferences(nullptr, QStringLiteral("/new/b.obj")); // nothing
}

TEST(UpdateLocationReferences, BaseNameDropsOnlyTheLastSuffix)
{
    CModel model;
    auto* m = new CMaterial();
    m->maps[TextureUnit::Diffuse] = STextureMap{nullptr, file("t.tga")};
    m->maps[TextureUnit::Normal] = STextureMap{nullptr, nullptr}; // nothing to re-point
    model.addMaterial(m);
    UpdateLocationReferences(&model, QStringLiteral("/c/scan.high.obj"));
    // The normal entry has no file but still counts: the diffuse map gets its tag instead of plain
    // scan.high.tga.
    EXPECT_EQ(mapFile(m, TextureUnit::Diffuse), "/c/scan.high_diffuse.tga");
    EXPECT_EQ(mapFile(m, TextureUnit::Normal), QString());
}

TEST(UpdateLocationReferences, TexturesAreUntouchedAndCopiesKeepTheirFiles)
{
    CModel model;
    auto* m = new CMaterial();
    m->maps[TextureUnit::Diffuse] = STextureMap{nullptr, file("/a/skin.png")};
    // The copy is taken before the move and holds the same QFile. Relocation therefore has to put
    // a new QFile into the map; renaming the shared one would change the copy's path too.
    CMaterial* copy = m->copy(); // shares the map until one of them is written
    model.addMaterial(m);
    UpdateLocationReferences(&model, QStringLiteral("/b/scan.obj"));
    EXPECT_EQ(mapFile(m, TextureUnit::Diffuse), "/b/scan.png");
    EXPECT_EQ(mapFile(copy, TextureUnit::Diffuse), "/a/skin.png");
    // This copy was never added to the model, so the test frees it itself.
    delete copy;
}

} // namespace
