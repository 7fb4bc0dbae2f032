// Mesh export through Assimp: OBJ with MTL and textures, binary PLY and STL,
// COLLADA with its scale and metadata; texture naming and the clash question;
// every file read by an independent reader and loaded again.
#include <gtest/gtest.h>

#include "testing/TempHome.h"
#include "GLTestSupport.h"
#include "IoTestSupport.h"

#include <QJsonArray>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <glm/gtc/matrix_transform.hpp>

#include <cmath>
#include <map>
#include <string>

#include <sys/stat.h>

#include "core/Core.h"
#include "io/ConfirmOverwriteDlg.h"
#include "io/SceneIO.h"
#include "render/Texture.h"
#include "scene/Material.h"
#include "scene/Model.h"
#include "scene/Node.h"
#include "scene/Scene.h"
#include "testing/ModalAnswerer.h"
#include "testing/Scenario.h"

namespace {

// The lambda runs while the file's globals are initialised, so the environment is registered
// before the tests start. GoogleTest only sets up environments it knows of when the run begins,
// and the fixture needs the core and a current context from the first SetUp on.
const bool registered = [] {
    qivgl::registerEnvironment(qivgl::Options());
    return true;
}();

using iotest::RunResult;

// A unit square of two triangles that share corners 1 and 3. Position and UV use the same index at
// each corner and u equals x, v equals y. The round trip relies on this to match UVs to positions
// without knowing the vertex order after a reload.
const char* SourceObj = R"(mtllib scan.mtl
o scan
v 0 0 0
v 1 0 0
v 1 1 0
v 0 1 0
vt 0 0
vt 1 0
vt 1 1
vt 0 1
vn 0 0 1
usemtl skin
f 1/1/1 2/2/1 3/3/1
f 1/1/1 3/3/1 4/4/1
)";

// Sets the process's file mode mask for the scope.
struct ScopedUmask
{
    // umask() returns the mask it replaces, so one call both sets the new mask and keeps the old
    // one. The destructor puts it back even when a failed ASSERT leaves the test early. The mask
    // belongs to the whole process, so it also covers files written by other threads.
    explicit ScopedUmask(mode_t mask) : previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous); }
    mode_t previous;
};

// Sources go to `in` and exports to `out`, two separate temporary folders, so a listing of `out`
// shows just what a save left there and a clash arises where a test plants one. A test fills the
// scene with loadSource() or addModel(), saves, then examines the files or loads them again.
class MeshExportTest : public ::testing::Test
{
protected:
    // The scene belongs to the core and outlives a test, so a model left over from an earlier one
    // would be exported along with the new one. A fatal failure here makes GoogleTest skip the
    // test body.
    void SetUp() override
    {
        ASSERT_TRUE(in.isValid() && out.isValid());
        iotest::clearScene();
    }
    void TearDown() override { iotest::clearScene(); }

    // Loads a textured quad from `in`: a diffuse map, and a bump map when asked.
    void loadSource(bool normalMap = false, const QString& folder = QString())
    {
        const QString at = folder.isEmpty() ? in.path() : folder;
        iotest::writeFile(at, "scan.obj", SourceObj);
        // The bump map statement is what decides whether the material has a normal map.
        // maps/bumps.png is written in both cases, so normalBytes is filled even when the material
        // does not use it.
        iotest::writeFile(at, "scan.mtl",
                          QByteArray("newmtl skin\nKd 0.5 0.6 0.7\nNs 20\nmap_Kd maps/skin.png\n") +
                              (normalMap ? "map_bump maps/bumps.png\n" : ""));
        // The encoded file is read back from disk instead of keeping the image, so a test can tell
        // a byte for byte copy of the texture from a picture that was decoded and encoded again.
        diffuseBytes = iotest::readAll(iotest::saveImage(
            iotest::makeImage(4, 4, QImage::Format_RGB32, [](int x, int y) { return QColor(60 * x, 60 * y, 9); }),
            at, "maps/skin.png"));
        normalBytes = iotest::readAll(iotest::saveImage(
            iotest::makeImage(2, 2, QImage::Format_RGB32, [](int, int) { return QColor(128, 128, 255); }), at,
            "maps/bumps.png"));
        const RunResult r = iotest::load(QDir(at).filePath("scan.obj"));
        // ASSERT macros return from the function they stand in, which must therefore be void. That
        // is why the helper hands its results over through diffuseBytes and normalBytes instead of
        // returning them.
        ASSERT_TRUE(r.result) << r.errors.join("|").toStdString();
        ASSERT_TRUE(r.errors.isEmpty()) << r.errors.join("|").toStdString();
    }
    QString o(const char* name) const { return out.filePath(name); }

    QTemporaryDir in;
    QTemporaryDir out;
    QByteArray diffuseBytes;
    QByteArray normalBytes;
};

TEST_F(MeshExportTest, ObjWithMtlAndItsTextureCopied)
{
    loadSource();
    const RunResult r = iotest::save(o("scan.obj"));
    ASSERT_TRUE(r.done);
    EXPECT_TRUE(r.result) << r.errors.join("|").toStdString();
    EXPECT_EQ(r.progress.first(), -1);
    EXPECT_EQ(r.progress.last(), 100);
    // filesIn() sorts the names, so the expected list has to be in alphabetical order. The exact
    // match also shows that no temporary file stayed behind, and that maps/skin.png was renamed
    // after the model and placed beside it without its subfolder.
    EXPECT_EQ(iotest::filesIn(out.path()), (QStringList{"scan.mtl", "scan.obj", "scan.png"}));
    EXPECT_EQ(iotest::readAll(o("scan.png")), diffuseBytes);
    EXPECT_TRUE(iotest::readAll(o("scan.mtl")).contains("map_Kd scan.png"));

    QString why;
    const QJsonObject obj = iotest::pyRead("obj", o("scan.obj"), &why);
    ASSERT_FALSE(obj.isEmpty()) << why.toStdString();
    EXPECT_EQ(obj.value("v").toInt(), 4);
    EXPECT_EQ(obj.value("vt").toInt(), 4);
    // The four corners share one normal, so a writer may store it once or once per vertex. Both
    // are valid OBJ, hence a lower bound here where positions and UVs are counted exactly.
    EXPECT_GE(obj.value("vn").toInt(), 1);
    EXPECT_EQ(obj.value("faces").toInt(), 2);
    EXPECT_EQ(obj.value("face_sizes").toArray(), QJsonArray{3});
    EXPECT_EQ(obj.value("bad_refs").toInt(), 0);
    EXPECT_EQ(obj.value("mtllib").toArray(), QJsonArray{"scan.mtl"});

    // Loaded again: same geometry, UVs, normals, and the texture is found.
    const RunResult again = iotest::load(o("scan.obj"));
    ASSERT_TRUE(again.result);
    EXPECT_TRUE(again.errors.isEmpty()) << again.errors.join("|").toStdString();
    CModel* model = iotest::models().front();
    // Two triangles have six corners. Four vertices after the reload mean that corners with equal
    // position, UV and normal were joined again.
    EXPECT_EQ(model->verticesCount(), 4u);
    CMesh* m = iotest::meshes(model->rootNode()).front();
    EXPECT_EQ(iotest::readAttribute(m, Attribs::Normal).size(), 12u);
    const auto uv = iotest::readAttribute(m, Attribs::TexCoord);
    const auto pos = iotest::readAttribute(m, Attribs::Position);
    ASSERT_EQ(uv.size(), 12u);
    // Both buffers hold three floats per vertex, so 3 * v is the u of one and the x of the other.
    // They are equal in the source, whatever order the vertices come back in.
    for (size_t v = 0; v < 4; ++v)
        EXPECT_FLOAT_EQ(uv[3 * v], pos[3 * v]);
    // The material is looked up through the mesh's own index, since its place in the reloaded
    // model's list is not part of what the test promises.
    const CMaterial* material = model->material(m->material());
    EXPECT_FLOAT_EQ(material->diffuse.g, 0.6f);
    ASSERT_TRUE(material->maps.value(TextureUnit::Diffuse).texture);
    EXPECT_TRUE(material->maps.value(TextureUnit::Diffuse).texture->isCreated());
}

// Two maps of one material cannot both be called scan.png, so the role of the map is added to the
// model's name. With a single diffuse map, as in the test before, the plain name is kept.
TEST_F(MeshExportTest, DiffuseAndNormalMapsGetSuffixes)
{
    loadSource(true);
    const RunResult r = iotest::save(o("scan.obj"));
    ASSERT_TRUE(r.result) << r.errors.join("|").toStdString();
    EXPECT_EQ(iotest::filesIn(out.path()),
              (QStringList{"scan.mtl", "scan.obj", "scan_diffuse.png", "scan_normal.png"}));
    EXPECT_EQ(iotest::readAll(o("scan_normal.png")), normalBytes);
    // Loaded again, the normal map comes back in its slot.
    ASSERT_TRUE(iotest::load(o("scan.obj")).result);
    CModel* model = iotest::models().front();
    // The textured material may sit at either end of the reloaded list, so both ends are tried.
    // With a single material the two expressions name the same one.
    EXPECT_TRUE(model->material(0)->hasNormalMap() || model->material(model->materialCount() - 1)->hasNormalMap());
}

TEST_F(MeshExportTest, TwoTexturedMaterialsKeepTheirOwnNames)
{
    iotest::writeFile(in.path(), "two.obj",
                      "mtllib two.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nv 5 0 0\nv 6 0 0\nv 5 1 0\nvt 0 0\nvt 1 0\nvt 0 1\n"
                      "usemtl a\nf 1/1 2/2 3/3\nusemtl b\nf 4/1 5/2 6/3\n");
    iotest::writeFile(in.path(), "two.mtl", "newmtl a\nmap_Kd first.png\nnewmtl b\nmap_Kd second.jpg\n");
    const QImage image = iotest::makeImage(2, 2, QImage::Format_RGB32, [](int x, int) { return QColor(x * 99, 0, 0); });
    iotest::saveImage(image, in.path(), "first.png");
    iotest::saveImage(image, in.path(), "second.jpg");
    ASSERT_TRUE(iotest::load(in.filePath("two.obj")).result);
    const RunResult r = iotest::save(o("copy.obj"));
    ASSERT_TRUE(r.result) << r.errors.join("|").toStdString();
    EXPECT_EQ(iotest::filesIn(out.path()), (QStringList{"copy.mtl", "copy.obj", "first.png", "second.jpg"}));
}

TEST_F(MeshExportTest, OneSetOfMapsIsNamedAfterTheModelWithASavedFilesPermissions)
{
    // The sources are private, as the temporary maps of a simplification are; what the save writes follows
    // the umask, as the model file does.
    const ScopedUmask mask(027);
    // Each case gives the map statements added to the MTL, the sorted files expected in `out`, and
    // the map kinds with the file names that the exported MTL must refer to.
    const struct
    {
        const char* statements;
        QStringList files;
        std::map<std::string, std::string> maps;
    } cases[] = {
        {"map_Kd maps/skin.png\n", {"scan.mtl", "scan.obj", "scan.png"}, {{"diffuse", "scan.png"}}},
        {"map_Kd maps/skin.png\nmap_bump maps/bumps.png\n",
         {"scan.mtl", "scan.obj", "scan_diffuse.png", "scan_normal.png"},
         {{"diffuse", "scan_diffuse.png"}, {"normal", "scan_normal.png"}}},
        // A normal map alone, as an untextured scan has after Simplify Model.
        {"map_bump maps/bumps.png\n", {"scan.mtl", "scan.obj", "scan_normal.png"}, {{"normal", "scan_normal.png"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statements);
        iotest::clearScene();
        // Files of the previous case would clash with the new names and open the overwrite
        // question, for which no answerer is installed inside this loop.
        for (const QString& name : iotest::filesIn(out.path()))
            QFile::remove(out.filePath(name));
        iotest::writeFile(in.path(), "scan.obj", SourceObj);
        iotest::writeFile(in.path(), "scan.mtl", QByteArray("newmtl skin\nKd 0.5 0.6 0.7\n") + c.statements);
        for (const char* name : {"maps/skin.png", "maps/bumps.png"}) {
            const QString picture = iotest::saveImage(
                iotest::makeImage(2, 2, QImage::Format_RGB32, [](int x, int) { return QColor(90 * x, 128, 255); }),
                in.path(), name);
            // The sources get mode 0600. Under the mask 027 a newly created file gets 0640, so a
            // copy that carried its source's permissions along would be noticed.
            ASSERT_TRUE(QFile::setPermissions(picture, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        }
        ASSERT_TRUE(iotest::load(in.filePath("scan.obj")).result);
        const RunResult r = iotest::save(o("scan.obj"));
        ASSERT_TRUE(r.result) << r.errors.join("|").toStdString();
        EXPECT_EQ(iotest::filesIn(out.path()).join(' ').toStdString(), c.files.join(' ').toStdString());
        EXPECT_EQ(qivtest::mtlMaps(o("scan.mtl").toStdString()), c.maps);
        // A new file asks for 0666, and taking away 027 leaves 0640. Model, MTL and maps are all
        // held to this value.
        for (const QString& name : c.files)
            EXPECT_EQ(qivtest::fileMode(out.filePath(name).toStdString()), 0640) << name.toStdString();
    }

    // A map saved over an existing file keeps that file's permissions, as the model file does.
    ASSERT_TRUE(QFile::setPermissions(o("scan_normal.png"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                  QFileDevice::ReadOther));
    // The last case left scan_normal.png in `out`, so this save does ask whether to replace it.
    // The answerer must exist before save() is called, because the dialog opens while that call is
    // waiting.
    qivtest::ModalAnswerer answerer;
    answerer.setHandler(iotest::answerOverwrite(QDialogButtonBox::Yes, nullptr));
    ASSERT_TRUE(iotest::save(o("scan.obj")).result);
    // 0604 can come neither from the mask (0640) nor from the source picture (0600), so it proves
    // that the replaced file's mode was taken over. The model file was 0640 before and stays so.
    EXPECT_EQ(qivtest::fileMode(o("scan_normal.png").toStdString()), 0604);
    EXPECT_EQ(qivtest::fileMode(o("scan.obj").toStdString()), 0640);
}

TEST_F(MeshExportTest, ClashQuestionYesNoAndAbort)
{
    loadSource(true);
    // One answer and what must follow from it. scan_diffuse.png never exists beforehand, so
    // diffuseReplaced really says whether it was written at all. Button 0 closes the window and
    // must act like Abort: nothing is written, not even the map that has no clash.
    struct Case
    {
        int button;
        bool result;
        bool diffuseReplaced;
        bool normalReplaced;
        bool modelWritten;
    };
    // Only scan_normal.png clashes: No keeps it and still copies the diffuse map.
    const Case cases[] = {
        {QDialogButtonBox::Yes, true, true, true, true},
        {QDialogButtonBox::No, true, true, false, true},
        {QDialogButtonBox::Abort, false, false, false, false},
        {0, false, false, false, false},
    };
    for (const Case& c : cases) {
        for (const QString& name : iotest::filesIn(out.path()))
            QFile::remove(o(name.toUtf8().constData()));
        // A short text that is no PNG stands in for somebody else's file, so keeping it and
        // replacing it with normalBytes cannot be confused.
        iotest::writeFile(out.path(), "scan_normal.png", "theirs");
        auto seen = std::make_shared<QStringList>();
        qivtest::ModalAnswerer answerer;
        answerer.setHandler(iotest::answerOverwrite(c.button, seen));
        const RunResult r = iotest::save(o("scan.obj"));
        EXPECT_TRUE(r.done) << c.button;
        EXPECT_EQ(r.result, c.result) << c.button;
        // Backing out is the user's choice, not a failure: the result is false, but no error is
        // reported.
        EXPECT_TRUE(r.errors.isEmpty()) << c.button;
        EXPECT_EQ(*seen, QStringList{"scan_normal.png"}) << c.button;
        EXPECT_EQ(QFileInfo::exists(o("scan_diffuse.png")), c.diffuseReplaced) << c.button;
        EXPECT_EQ(iotest::readAll(o("scan_normal.png")), c.normalReplaced ? normalBytes : QByteArray("theirs"))
            << c.button;
        EXPECT_EQ(QFileInfo::exists(o("scan.obj")), c.modelWritten) << c.button;
        // No temporary files are left, whatever the answer.
        for (const QString& name : iotest::filesIn(out.path()))
            EXPECT_FALSE(name.contains(".obj.") || name.contains(".png.")) << name.toStdString();
    }
}

// The list has one entry per map of a material, not one per file on disk. Two materials sharing
// one picture therefore give the same name twice, and the plural title follows from that count of
// two.
TEST_F(MeshExportTest, ClashListKeepsANameForEveryMaterial)
{
    // Two materials name one texture file; the destination already holds a file of that name.
    iotest::writeFile(in.path(), "two.obj", "mtllib two.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nv 5 0 0\nv 6 0 0\nv 5 1 0\n"
                                            "vt 0 0\nvt 1 0\nvt 0 1\no a\nusemtl red\nf 1/1 2/2 3/3\n"
                                            "o b\nusemtl blue\nf 4/1 5/2 6/3\n");
    iotest::writeFile(in.path(), "two.mtl", "newmtl red\nKd 1 0 0\nmap_Kd shared.png\n"
                                            "newmtl blue\nKd 0 0 1\nmap_Kd shared.png\n");
    iotest::saveImage(iotest::makeImage(2, 2, QImage::Format_RGB32, [](int, int) { return QColor(1, 2, 3); }),
                      in.path(), "shared.png");
    ASSERT_TRUE(iotest::load(in.filePath("two.obj")).result);
    iotest::writeFile(out.path(), "shared.png", "theirs");

    auto seen = std::make_shared<QStringList>();
    auto title = std::make_shared<QString>();
    qivtest::ModalAnswerer answerer;
    const auto answer = iotest::answerOverwrite(QDialogButtonBox::No, seen);
    // The title has to be read before the inner handler answers, since the answer closes the
    // dialog. The name check keeps other windows that reach the handler from overwriting the
    // recorded title.
    answerer.setHandler([answer, title](QWidget* widget) {
        if (widget->objectName() == QLatin1String("ConfirmOverwriteDlg"))
            *title = widget->windowTitle();
        return answer(widget);
    });
    const RunResult r = iotest::save(o("scan.obj"));
    EXPECT_TRUE(r.result) << r.errors.join("|").toStdString();
    EXPECT_EQ(*seen, (QStringList{"shared.png", "shared.png"}));
    EXPECT_EQ(*title, QStringLiteral("Texture file names conflicts"));
    EXPECT_EQ(iotest::readAll(o("shared.png")), QByteArray("theirs"));
}

TEST_F(MeshExportTest, SavingOverItselfNeverLosesTheTexture)
{
    // The model's own folder already holds its texture under the name the rule gives.
    iotest::writeFile(in.path(), "scan.obj", SourceObj);
    iotest::writeFile(in.path(), "scan.mtl", "newmtl skin\nmap_Kd scan.png\n");
    const QByteArray texture = iotest::readAll(iotest::saveImage(
        iotest::makeImage(3, 3, QImage::Format_RGB32, [](int x, int y) { return QColor(x * 80, y * 80, 5); }),
        in.path(), "scan.png"));
    ASSERT_TRUE(iotest::load(in.filePath("scan.obj")).result);
    // Source and destination of the texture are one and the same file here. After Yes, a copy that
    // first removed or truncated the destination would destroy its own source; after No the file
    // is simply left alone. The question is asked in both rounds.
    for (int button : {int(QDialogButtonBox::Yes), int(QDialogButtonBox::No)}) {
        qivtest::ModalAnswerer answerer;
        auto seen = std::make_shared<QStringList>();
        answerer.setHandler(iotest::answerOverwrite(button, seen));
        const RunResult r = iotest::save(in.filePath("scan.obj"));
        EXPECT_TRUE(r.result) << button << r.errors.join("|").toStdString();
        EXPECT_EQ(*seen, QStringList{"scan.png"});
        EXPECT_EQ(iotest::readAll(in.filePath("scan.png")), texture) << button;
        EXPECT_TRUE(iotest::readAll(in.filePath("scan.obj")).contains("usemtl"));
    }
}

// The exporter joins the shown models into one scene with one material list. A hidden model must
// add neither geometry nor extent to it, and the meshes' material indices must still lead to their
// own materials.
TEST_F(MeshExportTest, HiddenModelsStayOutAndMaterialIndicesShift)
{
    CModel* a = iotest::addModel(iotest::square(), "a", 1);
    a->material(0)->name = "first";
    a->rootNode()->setName("rootA");
    CModel* b = iotest::addModel(iotest::square(), "b", 2);
    b->material(1)->name = "second";
    b->material(1)->diffuse = glm::vec3(0.1f, 0.2f, 0.3f); // not merged with the others on import
    // Model a brings one material, so b's materials 0 and 1 become 1 and 2 in the joined list. The
    // index 1 set here has to be written as 2; left unshifted it would lead to b's first material
    // and the name "second" would be missing below.
    iotest::meshes(b->rootNode()).front()->setMaterial(1);
    b->rootNode()->setModelMatrix(glm::translate(glm::mat4(1.0f), glm::vec3(10, 0, 0)));
    CModel* hidden = iotest::addModel(iotest::square(), "hidden", 1);
    hidden->hide();
    hidden->rootNode()->setModelMatrix(glm::translate(glm::mat4(1.0f), glm::vec3(0, 50, 0)));

    const RunResult r = iotest::save(o("pair.dae"));
    ASSERT_TRUE(r.result) << r.errors.join("|").toStdString();
    QString why;
    const QJsonObject dae = iotest::pyRead("collada", o("pair.dae"), &why);
    ASSERT_FALSE(dae.isEmpty()) << why.toStdString();
    EXPECT_EQ(dae.value("geometries").toInt(), 2);
    EXPECT_EQ(dae.value("triangles").toInt(), 4);
    // World extent: both shown squares, scaled by 0.001, and not the hidden one.
    const QJsonArray hi = dae.value("world_max").toArray();
    ASSERT_EQ(hi.size(), 3);
    // b's square ends at x = 10 + 1 = 11, and 11 * 0.001 = 0.011. In y both squares end at 1,
    // giving 0.001; the hidden model would have raised that to 51 * 0.001 = 0.051.
    EXPECT_NEAR(hi.at(0).toDouble(), 0.011, 1e-6);
    EXPECT_NEAR(hi.at(1).toDouble(), 0.001, 1e-6);

    // Loaded back: an unnamed root holding the two models' roots; the second
    // mesh uses the second model's second material.
    ASSERT_TRUE(iotest::load(o("pair.dae")).result);
    CModel* model = iotest::models().front();
    // Names are collected through the meshes, not from the material list, so a material that is
    // present but assigned to the wrong mesh does not count. The order of the meshes does not
    // matter.
    std::vector<std::string> materials;
    for (CMesh* mesh : iotest::meshes(model->rootNode()))
        materials.push_back(model->material(mesh->material())->name);
    EXPECT_NE(std::find(materials.begin(), materials.end(), "first"), materials.end());
    EXPECT_NE(std::find(materials.begin(), materials.end(), "second"), materials.end());
    EXPECT_EQ(model->verticesCount(), 8u);
}

TEST_F(MeshExportTest, ColladaScaleMetadataAndRoundTrip)
{
    CModel* model = iotest::addModel(iotest::square(), "part", 1);
    // The scale is applied first and the translation second, so x from 0 to 1 becomes 2000 to
    // 3000. If the export's 0.001 were applied on the other side of this matrix, the 2000 would
    // stay unscaled and the check of world_min would fail.
    model->rootNode()->setModelMatrix(glm::translate(glm::mat4(1.0f), glm::vec3(2000, 0, 0)) *
                                      glm::scale(glm::mat4(1.0f), glm::vec3(1000.0f)));
    const RunResult r = iotest::save(o("scan.dae"));
    ASSERT_TRUE(r.result) << r.errors.join("|").toStdString();

    const qivtest::ChildResult lint = qivtest::runProgram("/usr/bin/xmllint", {"--noout", o("scan.dae").toStdString()});
    EXPECT_EQ(lint.exitCode, 0) << lint.err;
    QString why;
    const QJsonObject dae = iotest::pyRead("collada", o("scan.dae"), &why);
    ASSERT_FALSE(dae.isEmpty()) << why.toStdString();
    EXPECT_EQ(dae.value("author").toString(), "Unknown");
    EXPECT_EQ(dae.value("authoring_tool").toString(), "QIV Viewer by Mardoxa");
    // The root carries the 0.001 on the left: (x * 1000 + 2000) * 0.001.
    const QJsonArray lo = dae.value("world_min").toArray(), hi = dae.value("world_max").toArray();
    ASSERT_EQ(lo.size(), 3);
    EXPECT_NEAR(lo.at(0).toDouble(), 2.0, 1e-5);
    EXPECT_NEAR(hi.at(0).toDouble(), 3.0, 1e-5);
    EXPECT_NEAR(hi.at(1).toDouble(), 1.0, 1e-5);

    // Loaded again, the import's 1000 undoes it: the same world extent as before.
    const BoundingSphere before{glm::vec3(2500, 500, 0), std::sqrt(2.0f) * 500.0f};
    ASSERT_TRUE(iotest::load(o("scan.dae")).result);
    // The square spans (2000, 0) to (3000, 1000): its centre is (2500, 500) and half its diagonal
    // is 500 * sqrt(2), about 707.1. A missing or doubled unit factor would be off by a thousand,
    // far beyond the tolerance.
    const BoundingSphere after = iotest::models().front()->boundingSphere();
    EXPECT_NEAR(after.center.x, before.center.x, 1e-2);
    EXPECT_NEAR(after.center.y, before.center.y, 1e-2);
    EXPECT_NEAR(after.radius, before.radius, 1e-2);

    // And once more through export and import: still the same.
    ASSERT_TRUE(iotest::save(o("again.dae")).result);
    ASSERT_TRUE(iotest::load(o("again.dae")).result);
    EXPECT_NEAR(iotest::models().front()->boundingSphere().center.x, before.center.x, 1e-2);
    EXPECT_NEAR(iotest::models().front()->boundingSphere().radius, before.radius, 1e-2);
}

TEST_F(MeshExportTest, StlDropsTexturesWithAWarning)
{
    loadSource();
    const RunResult r = iotest::save(o("scan.stl"));
    ASSERT_TRUE(r.result) << r.errors.join("|").toStdString();
    EXPECT_EQ(r.warnings, QStringList{"STL format does not support textures, all texture information will be lost!"});
    EXPECT_EQ(iotest::filesIn(out.path()), QStringList{"scan.stl"});
    const QByteArray stl = iotest::readAll(o("scan.stl"));
    ASSERT_GE(stl.size(), 84);
    // A binary STL has an 80-byte header and a 4-byte triangle count, then 50 bytes per triangle:
    // twelve floats and a 2-byte attribute. Two triangles make 184 bytes; a text file would not
    // match.
    EXPECT_EQ(stl.size(), 84 + 2 * 50); // binary: two triangles
    QString why;
    const QJsonObject mesh = iotest::pyRead("meshio", o("scan.stl"), &why);
    ASSERT_FALSE(mesh.isEmpty()) << why.toStdString();
    EXPECT_EQ(mesh.value("cells").toObject().value("triangle").toInt(), 2);
}

TEST_F(MeshExportTest, PlyOfAMeshIsBinaryAndReadable)
{
    loadSource();
    const RunResult r = iotest::save(o("scan.ply"));
    ASSERT_TRUE(r.result) << r.errors.join("|").toStdString();
    EXPECT_TRUE(iotest::readAll(o("scan.ply")).contains("format binary_little_endian"));
    QString why;
    const QJsonObject ply = iotest::pyRead("plymesh", o("scan.ply"), &why);
    ASSERT_FALSE(ply.isEmpty()) << why.toStdString();
    EXPECT_EQ(ply.value("elements").toObject().value("vertex").toObject().value("count").toInt(), 4);
    EXPECT_EQ(ply.value("elements").toObject().value("face").toObject().value("count").toInt(), 2);
    // Four vertices allow indices 0 to 3. A higher maximum would point past the vertex list, a
    // lower one would mean that a corner is not used.
    EXPECT_EQ(ply.value("max_index").toInt(), 3);
    EXPECT_EQ(ply.value("trailing").toInt(), 0);
    const qivtest::ChildResult info = qivtest::runProgram("/usr/bin/assimp", {"info", o("scan.ply").toStdString()});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_TRUE(QString::fromStdString(info.out).contains(QRegularExpression("Faces:\\s+2\\n"))) << info.out;
}

TEST_F(MeshExportTest, StlAndPlyHoldWorldPositions)
{
    // A COLLADA model comes with a scaled root and a moved child: the flat
    // formats must hold the vertices where the model shows them.
    CModel* model = iotest::addModel(iotest::square(), "moved", 1);
    auto* child = new CNode();
    CMeshData data = iotest::square();
    child->addMesh(CMesh::fromMeshData(data));
    // A mesh without a material makes the conversion fail with "no material assigned", as
    // ConversionErrorsEndTheExportCleanly shows, so the added mesh needs one before it can be
    // saved.
    iotest::meshes(child).front()->setMaterial(0);
    child->setModelMatrix(glm::translate(glm::mat4(1.0f), glm::vec3(5, 0, 0)));
    model->rootNode()->addChild(child);
    model->rootNode()->setModelMatrix(glm::scale(glm::mat4(1.0f), glm::vec3(10.0f)));

    ASSERT_TRUE(iotest::save(o("moved.stl")).result);
    const QJsonObject stl = iotest::pyRead("meshio", o("moved.stl"));
    EXPECT_EQ(stl.value("cells").toObject().value("triangle").toInt(), 4);
    // The child's far edge is moved and then scaled by the root: (1 + 5) * 10 = 60. Ignoring the
    // child's matrix would give 10, ignoring the root's 6. No 0.001 is applied, unlike in COLLADA.
    EXPECT_NEAR(stl.value("max").toArray().at(0).toDouble(), 60.0, 1e-4);
    EXPECT_NEAR(stl.value("max").toArray().at(1).toDouble(), 10.0, 1e-4);

    ASSERT_TRUE(iotest::save(o("moved.ply")).result);
    const QJsonObject ply = iotest::pyRead("plymesh", o("moved.ply"));
    EXPECT_NEAR(ply.value("max").toArray().at(0).toDouble(), 60.0, 1e-4);

    ASSERT_TRUE(iotest::save(o("moved.obj")).result);
    EXPECT_NEAR(iotest::pyRead("obj", o("moved.obj")).value("max").toArray().at(0).toDouble(), 60.0, 1e-4);
}

TEST_F(MeshExportTest, PointCloudsAloneAreRefusedByStlAndDae)
{
    iotest::addModel(iotest::points(5, false, false, false), "cloud");
    for (const char* name : {"cloud.stl", "cloud.dae"}) {
        const RunResult r = iotest::save(o(name));
        // The refusal comes before the export starts: save returns false and the reason is read
        // from the hub's errorString(), not from the recorded error signals.
        EXPECT_FALSE(r.started) << name;
        EXPECT_EQ(core()->sceneIO()->errorString(),
                  "Point clouds can not be saved in this file format! Use PLY or OBJ formats.");
    }
    EXPECT_TRUE(iotest::filesIn(out.path()).isEmpty());
}

TEST_F(MeshExportTest, ConversionErrorsEndTheExportCleanly)
{
    // A point cloud next to a mesh goes through Assimp, and its mesh has no material.
    iotest::addModel(iotest::square(), "square", 1);
    iotest::addModel(iotest::points(3, false, false, false), "cloud");
    const QByteArray old = "previous content";
    iotest::writeFile(out.path(), "mixed.obj", old);
    const RunResult r = iotest::save(o("mixed.obj"));
    // Unlike a refused format, this export does start, so finished() must still arrive, carrying
    // false. A caller waiting for the end would otherwise hang until its time-out.
    EXPECT_TRUE(r.done);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.errors, QStringList{"no material assigned"});
    EXPECT_EQ(iotest::readAll(o("mixed.obj")), old);
    EXPECT_EQ(iotest::filesIn(out.path()), QStringList{"mixed.obj"});

    // A primitive Assimp has no type for.
    iotest::clearScene();
    CMeshData strip = iotest::square();
    strip.primitive = Graphics::TriangleStrip;
    iotest::addModel(strip, "strip", 1);
    const RunResult s = iotest::save(o("strip.dae"));
    EXPECT_FALSE(s.result);
    EXPECT_EQ(s.errors, QStringList{"Unsupported primitive type!"});
    EXPECT_FALSE(QFileInfo::exists(o("strip.dae")));
}

TEST_F(MeshExportTest, FailedWritesLeaveTheDestinations)
{
    loadSource();
    // Assimp cannot open its output in a folder that does not exist.
    RunResult r = iotest::save(o("missing/scan.obj"));
    EXPECT_TRUE(r.done);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.errors.size(), 1);

    // Writes that fail half way never replace the old files.
    iotest::clearScene();
    // A model large enough to pass the size limit in each of the four formats. The 20000 vertices
    // form 6666 separate triangles, so the binary STL alone needs 84 + 6666 * 50 = 333384 bytes.
    CMeshData grid;
    for (int i = 0; i < 20000; ++i) {
        grid.positions.emplace_back(float(i), float(i % 7), 0.5f);
        grid.normals.emplace_back(0, 0, 1);
    }
    for (uint32_t i = 0; i + 2 < 20000; i += 3)
        grid.indices.insert(grid.indices.end(), {i, i + 1, i + 2});
    grid.vertexCount = grid.positions.size();
    grid.indexCount = grid.indices.size();
    iotest::addModel(grid, "grid", 1);
    for (const char* name : {"big.obj", "big.stl", "big.dae", "big.ply"}) {
        const QByteArray old = iotest::garbage(2000, 3);
        iotest::writeFile(out.path(), name, old);
        {
            // The limit holds for the whole process, so it is confined to this block: the old file
            // is written before it and the checks run after it. At 49152 bytes the export gets
            // well into its output before a write fails.
            iotest::FileSizeLimit limit(48 * 1024);
            r = iotest::save(o(name));
        }
        EXPECT_TRUE(r.done) << name;
        EXPECT_FALSE(r.result) << name;
        EXPECT_EQ(r.errors.size(), 1) << name;
        EXPECT_EQ(iotest::readAll(o(name)), old) << name;
        // The half-written output must be gone as well, not just kept away from the destination's
        // name.
        EXPECT_EQ(iotest::filesIn(out.path()), QStringList{name}) << name;
        // Removed so that the exact listing in the next round does not find this round's file.
        QFile::remove(o(name));
    }
}

TEST_F(MeshExportTest, CancelBeforeTheWriteLeavesNoFile)
{
    loadSource();
    const QByteArray old = "keep me";
    iotest::writeFile(out.path(), "scan.dae", old);
    // The callback runs as soon as save has returned true, so the cancel arrives while the export
    // is under way. Like Abort in the clash question, it ends with false and no error text.
    const RunResult r = iotest::save(o("scan.dae"), [] { EXPECT_TRUE(core()->sceneIO()->cancel()); });
    EXPECT_TRUE(r.done);
    EXPECT_FALSE(r.result);
    EXPECT_TRUE(r.errors.isEmpty());
    EXPECT_EQ(iotest::readAll(o("scan.dae")), old);
    EXPECT_EQ(iotest::filesIn(out.path()), QStringList{"scan.dae"});
}

TEST(ConfirmOverwriteDlg, TextsAndResultCodes)
{
    {
        ConfirmOverwriteDlg one({"scan.png"}, nullptr);
        EXPECT_EQ(one.windowTitle(), "Texture file name conflict");
        EXPECT_EQ(one.findChild<QLabel*>("label")->text(), "There is a file with the same name in the destination folder:");
        EXPECT_EQ(one.findChild<QLabel*>("label_2")->text(), "Would you like to overwrite it?");
        EXPECT_EQ(one.findChild<QPlainTextEdit*>("plainTextEdit")->toPlainText(), "scan.png");
        EXPECT_FALSE(one.windowFlags() & Qt::WindowContextHelpButtonHint);
        EXPECT_TRUE(one.findChild<QPlainTextEdit*>("plainTextEdit")->isReadOnly());
    }
    {
        ConfirmOverwriteDlg three({"a.png", "b.png", "c.png"}, nullptr);
        EXPECT_EQ(three.windowTitle(), "Texture file names conflicts");
        EXPECT_EQ(three.findChild<QLabel*>("label_2")->text(), "Would you like to overwrite them all?");
        auto* list = three.findChild<QPlainTextEdit*>("plainTextEdit");
        EXPECT_EQ(list->toPlainText(), "a.png\nb.png\nc.png");
        // Filling the text must not leave the cursor at the end, where a long list would open
        // scrolled to its last names.
        EXPECT_EQ(list->textCursor().position(), 0);
    }
    // exec() has to return the button's own value, not the usual accepted or rejected, because the
    // export treats Yes, No and Abort differently. Closing the window gives 0, which equals none
    // of the buttons.
    for (int button : {int(QDialogButtonBox::Yes), int(QDialogButtonBox::No), int(QDialogButtonBox::Abort), 0}) {
        ConfirmOverwriteDlg dialog({"x.png"}, nullptr);
        qivtest::ModalAnswerer answerer;
        // The handler is installed before exec(), which blocks in its own event loop until the
        // dialog is answered. No list is passed for the names, as only the result code matters
        // here.
        answerer.setHandler(iotest::answerOverwrite(button, nullptr));
        EXPECT_EQ(dialog.exec(), button);
    }
}

} // namespace
