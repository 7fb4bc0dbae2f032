// Mesh import of files written by other programs: point clouds and cut text
// files from meshio, and the import library's own test models (Debian's
// assimp-testmodels), whose scenes Assimp itself gives the expected counts.
#include <gtest/gtest.h>

#include "GLTestSupport.h"
#include "IoTestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QSet>
#include <QTemporaryDir>

#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "io/AssimpImportWorker.h"
#include "render/Texture.h"
#include "render/VertexLayout.h"
#include "scene/Material.h"
#include "scene/Model.h"
#include "scene/Node.h"

namespace {

// The lambda runs while the namespace-scope constants are initialised, so the environment is
// registered before any test of this file starts. The bool exists only to give the call something
// to initialise.
const bool registered = [] {
    qivgl::registerEnvironment(qivgl::Options());
    return true;
}();

using iotest::RunResult;

// An absolute path outside the source tree. Tests that read from it assert that it exists first,
// so a machine without the package fails with a hint instead of passing with nothing tested.
const QString TestModels = QStringLiteral("/usr/share/assimp/models");
// Compared with the complete error list of a load, so the importer's wording has to match this
// text character for character.
const QString Damaged = QStringLiteral("The file is damaged: it declares more data than it holds!");

// A missing key or a value that is no array gives an empty list, because toArray() then returns an
// empty array. An element that is no number becomes 0.
std::vector<double> numbers(const QJsonValue& value)
{
    std::vector<double> out;
    for (const QJsonValue& v : value.toArray())
        out.push_back(v.toDouble());
    return out;
}

// Per vertex: position, then the optional normal and colour, as one row.
// Per vertex, sorted so that two lists of the same vertices compare whatever
// order the reader keeps.
template <typename T>
std::vector<std::vector<double>> vertexRows(const std::vector<T>& pos, const std::vector<T>& nrm,
                                            const std::vector<T>& col, size_t colourWidth)
{
    // The position list alone sets the number of rows. A normal or colour list that isn't empty
    // must cover the same n vertices, or the iterators below run past its end. With both present a
    // row has 9 numbers.
    const size_t n = pos.size() / 3;
    std::vector<std::vector<double>> out(n);
    for (size_t v = 0; v < n; ++v) {
        out[v].assign(pos.begin() + long(3 * v), pos.begin() + long(3 * v + 3));
        if (!nrm.empty())
            out[v].insert(out[v].end(), nrm.begin() + long(3 * v), nrm.begin() + long(3 * v + 3));
        // The stride is colourWidth but only three components are copied. Buffers read back from
        // the mesh use 4 and lose their alpha here, while the script's colours use 3, so both
        // sides end up with rows of equal width.
        if (!col.empty())
            out[v].insert(out[v].end(), col.begin() + long(colourWidth * v), col.begin() + long(colourWidth * v + 3));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Gives each test an empty scene and a temporary folder of its own. The scene belongs to the
// shared core, so it is cleared on both sides of a test: before, against leftovers of other tests,
// and after, so that nothing is handed on.
class AssimpRealFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to write
        // into a folder that couldn't be created.
        ASSERT_TRUE(dir.isValid());
        iotest::clearScene();
    }
    void TearDown() override { iotest::clearScene(); }

    // Something on screen, so a refused file can be seen to leave it there.
    CModel* loadKnownGood()
    {
        // One triangle is enough here. The caller gets a null pointer if nothing was loaded and
        // has to assert on it, since the expectation below doesn't stop the test.
        const RunResult r = iotest::load(
            iotest::writeFile(dir.path(), "known.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"));
        EXPECT_TRUE(r.result);
        return iotest::models().empty() ? nullptr : iotest::models().front();
    }

    // The script fills the temporary folder and returns a JSON object keyed by file name, which
    // holds the values that the tests compare with. On failure the message shows what the script
    // wrote to its error stream.
    QJsonObject writeModels()
    {
        QString error;
        const QJsonObject written = iotest::pyWriteModels(dir.path(), &error);
        EXPECT_FALSE(written.isEmpty()) << error.toStdString();
        return written;
    }

    QTemporaryDir dir;
};

TEST_F(AssimpRealFilesTest, PointCloudsLoadAsPointModels)
{
    const QJsonObject written = writeModels();
    const char* files[] = {"cloud_ascii_normals.ply", "cloud_ascii_colours.ply", "cloud_ascii_plain.ply",
                           "cloud_binary_full.ply", "cloud_binary_plain.ply", "cloud.obj"};
    for (const char* name : files) {
        SCOPED_TRACE(name);
        const QJsonObject expected = written.value(name).toObject();
        // value() on an unknown name gives an empty object, so this catches a file that the script
        // didn't describe before its empty lists are taken for expectations.
        ASSERT_FALSE(expected.isEmpty());
        const RunResult r = iotest::load(dir.filePath(name));
        ASSERT_TRUE(r.done);
        ASSERT_TRUE(r.result) << r.errors.join("|").toStdString();
        EXPECT_TRUE(r.errors.isEmpty()) << r.errors.join("|").toStdString();

        // Taking the front model on every pass relies on a successful load replacing the model of
        // the pass before.
        CModel* model = iotest::models().front();
        const std::vector<double> points = numbers(expected.value("points"));
        // The script's points are one flat list of x, y, z, so 12 numbers stand for 4 vertices.
        EXPECT_EQ(model->verticesCount(), points.size() / 3);
        EXPECT_EQ(model->facesCount(), 0u);
        const auto list = iotest::meshes(model->rootNode());
        ASSERT_EQ(list.size(), 1u);
        CMesh* mesh = list.front();
        EXPECT_EQ(mesh->primitiveType(), Graphics::Points);
        EXPECT_FALSE(mesh->hasAttribute(Attribs::Tangent));

        const bool normals = expected.contains("normals");
        const bool colours = expected.contains("colours");
        EXPECT_EQ(mesh->hasNormals(), normals);
        EXPECT_EQ(mesh->hasAttribute(Attribs::Color), colours);
        // Absent attributes are passed as empty lists on both sides, so the rows of got and want
        // have the same width and the loop below can take its bound from want alone.
        const auto got = vertexRows(iotest::readAttribute(mesh, Attribs::Position),
                                    normals ? iotest::readAttribute(mesh, Attribs::Normal) : std::vector<float>(),
                                    colours ? iotest::readAttribute(mesh, Attribs::Color) : std::vector<float>(), 4);
        const auto want = vertexRows(points, normals ? numbers(expected.value("normals")) : std::vector<double>(),
                                     colours ? numbers(expected.value("colours")) : std::vector<double>(), 3);
        ASSERT_EQ(got.size(), want.size());
        // Differences are counted and checked once, so a wrong file gives one failure and not one
        // for each number.
        size_t wrong = 0;
        for (size_t v = 0; v < got.size(); ++v) {
            for (size_t k = 0; k < want[v].size(); ++k) {
                // The tolerance is relative for large values and absolute for small ones: a
                // coordinate of 50 may be off by 0.0005, a colour of 0.2 by 0.00001.
                if (std::abs(got[v][k] - want[v][k]) > 1e-5 * std::max(1.0, std::abs(want[v][k])))
                    ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0u);
        const BoundingSphere sphere = model->boundingSphere();
        EXPECT_GT(sphere.radius, 40.0f); // the points spread over +-50 on each axis
        // The farthest a point can lie from the centre is a corner of the cube, 50 times the root
        // of 3, about 86.6. The small addition allows for float rounding.
        EXPECT_LT(sphere.radius, 50.0f * std::sqrt(3.0f) + 1e-3f);
    }
}

TEST_F(AssimpRealFilesTest, CutAsciiPlyIsRefusedBeforeReading)
{
    // The uncut file is loaded first. It shows that the format itself is accepted, and it leaves a
    // model in the scene that the refused files must not disturb.
    const QJsonObject written = writeModels();
    // The whole file, for comparison: counts as the writer wrote them.
    const RunResult whole = iotest::load(dir.filePath("grid_ascii.ply"));
    ASSERT_TRUE(whole.result) << whole.errors.join("|").toStdString();
    CModel* before = iotest::models().front();
    EXPECT_EQ(before->facesCount(), size_t(written.value("grid_ascii.ply").toObject().value("faces").toInt()));
    // The fixed number stands beside the script's own count, so a script that suddenly writes a
    // smaller grid is noticed too.
    EXPECT_EQ(before->facesCount(), 3200u);

    for (const char* name : {"grid_cut_10.ply", "grid_cut_50.ply", "grid_cut_99.ply", "grid_cut_inline.ply"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(written.contains(name));
        const RunResult r = iotest::load(dir.filePath(name));
        EXPECT_TRUE(r.done);
        EXPECT_FALSE(r.result);
        // Comparing whole lists also demands that the message comes exactly once and that no
        // second error follows it.
        EXPECT_EQ(r.errors, QStringList{Damaged});
        ASSERT_EQ(iotest::models().size(), 1u);
        // The pointer is compared, not the content: the model has to be the same object as before
        // the refused load.
        EXPECT_EQ(iotest::models().front(), before);
    }
}

TEST_F(AssimpRealFilesTest, FilesWithoutAMeshSaySo)
{
    CModel* before = loadKnownGood();
    ASSERT_TRUE(before);
    // The three cases cover the forms of the message: with a camera count, with a light count, and
    // the bare sentence when the file offers neither.
    const std::pair<QString, QString> cases[] = {
        {TestModels + "/Collada/cameras.dae", "The file contains no mesh, only 3 cameras!"},
        {TestModels + "/Collada/lights.dae", "The file contains no mesh, only 5 lights!"},
        {iotest::writeFile(dir.path(), "comments.obj", "# nothing but a comment, long enough to be read\n"),
         "The file contains no mesh!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first.toStdString());
        ASSERT_TRUE(QFileInfo::exists(c.first)) << "assimp-testmodels is installed by scripts/install-deps";
        const RunResult r = iotest::load(c.first);
        EXPECT_TRUE(r.done);
        EXPECT_FALSE(r.result);
        EXPECT_EQ(r.errors, QStringList{c.second});
        EXPECT_EQ(iotest::models().front(), before);
    }
}

TEST_F(AssimpRealFilesTest, WindowsTexturePathsAreFound)
{
    // spider.obj names its five maps ".\name.jpg"; teapots.DAE reaches one
    // folder up with "..\LWO\LWO2\MappingModes\earthSpherical.jpg".
    // earthCylindrical.DAE roots its path: "\..\LWO\LWO2\MappingModes\EarthCylindric.jpg"
    // for the file earthCylindric.jpg.
    for (const char* file : {"/OBJ/spider.obj", "/Collada/teapots.DAE", "/Collada/earthCylindrical.DAE"}) {
        const QString path = TestModels + file;
        SCOPED_TRACE(file);
        ASSERT_TRUE(QFileInfo::exists(path)) << "assimp-testmodels is installed by scripts/install-deps";
        // How many materials name a diffuse map, as Assimp reads the file.
        Assimp::Importer importer;
        // Read with the import's own flags, so the scene counted here has gone through the same
        // processing steps as the one the viewer loads.
        const aiScene* scene = importer.ReadFile(path.toUtf8().constData(), AssimpImportFlags);
        ASSERT_TRUE(scene);
        // Counts materials, not maps: a material with two diffuse textures adds 1, as it does in
        // the model loop below.
        int named = 0;
        for (unsigned m = 0; m < scene->mNumMaterials; ++m)
            named += scene->mMaterials[m]->GetTextureCount(aiTextureType_DIFFUSE) > 0 ? 1 : 0;
        // Without this, a file that names no map would pass by comparing zero with zero.
        ASSERT_GT(named, 0);

        const RunResult r = iotest::load(path);
        ASSERT_TRUE(r.result) << r.errors.join("|").toStdString();
        EXPECT_TRUE(r.errors.isEmpty()) << r.errors.join("|").toStdString();
        CModel* model = iotest::models().front();
        int textured = 0;
        for (size_t m = 0; m < model->materialCount(); ++m) {
            const CMaterial* material = model->material(m);
            if (!material->hasDiffuseMap())
                continue;
            const STextureMap map = material->maps.value(TextureUnit::Diffuse);
            ASSERT_TRUE(map.file);
            EXPECT_TRUE(QFileInfo(map.file->fileName()).isFile()) << map.file->fileName().toStdString();
            // On Linux a backslash is an ordinary character in a file name, so one left in the
            // path would mean that it was never turned into a folder separator.
            EXPECT_FALSE(map.file->fileName().contains('\\')) << map.file->fileName().toStdString();
            ASSERT_TRUE(map.texture);
            EXPECT_TRUE(map.texture->isCreated());
            ++textured;
        }
        EXPECT_EQ(textured, named);
    }

    // Our own file: a Windows sub-folder path whose name differs in case.
    iotest::saveImage(iotest::makeImage(1, 1, QImage::Format_RGB32, [](int, int) { return QColor(5, 6, 7); }),
                      dir.filePath("maps"), "Skin.png");
    // The material asks for maps\SKIN.PNG while the disk holds maps/Skin.png, so both the
    // separator and the case have to be resolved. The last check expects the spelling found on
    // disk.
    iotest::writeFile(dir.path(), "win.mtl", "newmtl m\nmap_Kd maps\\SKIN.PNG\n");
    const RunResult r = iotest::load(iotest::writeFile(
        dir.path(), "win.obj", "mtllib win.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nusemtl m\n"
                               "f 1/1 2/2 3/3\n"));
    ASSERT_TRUE(r.result);
    EXPECT_TRUE(r.errors.isEmpty()) << r.errors.join("|").toStdString();
    // The material is reached through the index stored in the mesh, so the check doesn't depend on
    // the order or number of materials in the model.
    const CMaterial* m = iotest::models().front()->material(
        iotest::meshes(iotest::models().front()->rootNode()).front()->material());
    ASSERT_TRUE(m->maps.value(TextureUnit::Diffuse).texture);
    EXPECT_EQ(m->maps.value(TextureUnit::Diffuse).file->fileName(), dir.filePath("maps/Skin.png"));
}

// Counts Assimp itself gives for a file read with the import's flags: vertices
// and triangles of every mesh reference of the node tree.
struct Counts
{
    size_t vertices = 0;
    // While the tree is walked this holds the sum of face indices, not triangles. The caller
    // divides by 3 at the end: two triangles add 6, and 6 / 3 gives 2.
    size_t triangles = 0;
};

// Walks the tree and adds to the counts it is given, so the caller starts with a fresh Counts. A
// mesh referenced by two nodes is counted twice.
void countNode(const aiNode* node, const aiScene* scene, Counts& counts)
{
    for (unsigned i = 0; i < node->mNumMeshes; ++i) {
        const aiMesh* mesh = scene->mMeshes[node->mMeshes[i]];
        counts.vertices += mesh->mNumVertices;
        // The low four bits are the point, line, triangle and polygon flags. Masking drops any
        // higher flag, which would otherwise spoil the equality tests below.
        const unsigned types = mesh->mPrimitiveTypes & 0xFu;
        // Meshes made purely of one of these kinds add no triangles, but their vertices have been
        // counted already. A mesh that mixes kinds goes on to the face loop.
        if (types == aiPrimitiveType_POINT || types == aiPrimitiveType_LINE || types == aiPrimitiveType_POLYGON)
            continue;
        for (unsigned f = 0; f < mesh->mNumFaces; ++f)
            counts.triangles += mesh->mFaces[f].mNumIndices;
    }
    for (unsigned c = 0; c < node->mNumChildren; ++c)
        countNode(node->mChildren[c], scene, counts);
}

TEST_F(AssimpRealFilesTest, ImportLibraryTestModelsMatchAssimp)
{
    ASSERT_TRUE(QFileInfo::exists(TestModels)) << "assimp-testmodels is installed by scripts/install-deps";
    QStringList files;
    for (const char* folder : {"OBJ", "PLY", "STL", "Collada"}) {
        // Name filters ignore case unless QDir::CaseSensitive is set, so "*.dae" also finds files
        // ending in .DAE.
        QDirIterator it(TestModels + "/" + folder, {"*.obj", "*.ply", "*.stl", "*.dae"}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
    }
    // The iterator promises no order. Sorting makes the sequence of loads the same on each run.
    files.sort();
    // Guards against a half-installed package, with which the loop would pass after checking next
    // to nothing.
    ASSERT_GE(files.size(), 50);
    QSet<QString> shipped; // every file name of the package, lower case
    for (QDirIterator it(TestModels, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        shipped.insert(QFileInfo(it.next()).fileName().toLower());

    for (const QString& path : files) {
        SCOPED_TRACE(path.toStdString());
        Assimp::Importer importer;
        const aiScene* scene = importer.ReadFile(path.toUtf8().constData(), AssimpImportFlags);
        // Assimp can return a scene that is flagged incomplete or has no mesh. Both count as
        // unreadable here, and the viewer is then expected to refuse the file with some error.
        const bool readable = scene && !(scene->mFlags & AI_SCENE_FLAGS_INCOMPLETE) && scene->mNumMeshes > 0;
        const RunResult r = iotest::load(path);
        ASSERT_TRUE(r.done);
        // The declared records need 70051 * 31 = 2171581 bytes, 69 more than there are. This case
        // comes before the general one because Assimp's own result can't serve as the expectation.
        if (path.endsWith("PLY/pond.0.ply")) {
            // Binary, 70051 records of 31 bytes declared, 2171512 bytes after the header:
            // cut inside record 70049. Assimp reads it anyway; we refuse it.
            EXPECT_FALSE(r.result);
            EXPECT_EQ(r.errors, QStringList{Damaged});
            continue;
        }
        if (!readable) {
            EXPECT_FALSE(r.result);
            EXPECT_FALSE(r.errors.isEmpty());
            continue;
        }
        ASSERT_TRUE(r.result) << r.errors.join("|").toStdString();
        Counts counts;
        countNode(scene->mRootNode, scene, counts);
        CModel* model = iotest::models().front();
        EXPECT_EQ(model->verticesCount(), counts.vertices);
        EXPECT_EQ(model->facesCount(), counts.triangles / 3);
        // A map may be reported missing only when no file of that name (in any case) is there.
        for (const QString& error : r.errors) {
            // A load may succeed and still report errors, but only this kind is accepted.
            const QString prefix = QStringLiteral("Fail to load texture file ");
            ASSERT_TRUE(error.startsWith(prefix)) << error.toStdString();
            // Cuts the reason off at the first ": " and keeps the last part of the path:
            // "..\maps\Skin.PNG: reason" becomes "Skin.PNG", which is then looked up in lower
            // case.
            QString name = error.mid(prefix.size()).section(QStringLiteral(": "), 0, 0);
            name = name.replace('\\', '/').section('/', -1);
            EXPECT_FALSE(shipped.contains(name.toLower())) << error.toStdString();
        }
    }
}

} // namespace
