// Mesh import through Assimp: geometry, materials, textures, COLLADA scale,
// primitive splitting and bad files, checked against what the fixtures hold.
#include <gtest/gtest.h>

#include "GLTestSupport.h"
#include "IoTestSupport.h"

#include <QDataStream>
#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>

#include "core/Core.h"
#include "io/SceneIO.h"
#include "render/Texture.h"
#include "render/VertexLayout.h"
#include "scene/Material.h"
#include "scene/Model.h"
#include "scene/Node.h"
#include "scene/Scene.h"

namespace {

// The initialiser runs before main, so the environment is registered before gtest starts the first
// test. The constant is there to make the call happen.
const bool registered = [] {
    qivgl::registerEnvironment(qivgl::Options());
    return true;
}();

using iotest::RunResult;

// A textured unit quad (object "quad") and an untextured triangle (object
// "plain") with a material that gives shininess 0.
const char* QuadObj = R"(# fixture
mtllib quad.mtl
o quad
v 0 0 0
v 1 0 0
v 1 1 0
v 0 1 0
vt 0 0
vt 1 0
vt 1 1
vt 0 1
vn 0 0 1
usemtl textured
f 1/1/1 2/2/1 3/3/1
f 1/1/1 3/3/1 4/4/1
o plain
v 2 0 0
v 3 0 0
v 2 1 0
usemtl matte
f 5 6 7
)";

// The nine colour numbers of the first material all differ, so checking one channel of each colour
// also catches swapped colours or channels. Both maps are named without a folder, and the fixture
// writes them beside the model.
const char* QuadMtl = R"(newmtl textured
Ka 0.1 0.2 0.3
Kd 0.4 0.5 0.6
Ks 0.7 0.8 0.9
Ns 12
map_Kd tex.png
map_bump bump.png
newmtl matte
Kd 0.9 0.1 0.1
Ns 0
)";

// Builds a binary STL: an 80-byte header, a 4-byte count and 50 bytes per triangle, so two
// triangles make 84 + 100 = 184 bytes. `declared` is written as given and not derived from the
// corners, which lets a test state a count the body does not hold.
QByteArray binaryStl(const std::vector<glm::vec3>& corners, quint32 declared)
{
    // Filled with 'x', so the file does not begin with "solid", the word that opens a text STL.
    QByteArray bytes(80, 'x');
    QDataStream out(&bytes, QIODevice::Append);
    // Both settings are needed: QDataStream writes big-endian by default and streams a float as 8
    // bytes, while STL holds little-endian 4-byte floats.
    out.setByteOrder(QDataStream::LittleEndian);
    out.setFloatingPointPrecision(QDataStream::SinglePrecision);
    out << declared;
    // Corners left over after the last full triangle are dropped. The sum on the left keeps an
    // empty list correct, where size() - 2 would wrap around.
    for (size_t t = 0; t + 2 < corners.size(); t += 3) {
        // The stored normal is +z for each triangle, whatever its corners are.
        out << 0.0f << 0.0f << 1.0f;
        for (size_t k = 0; k < 3; ++k)
            out << corners[t + k].x << corners[t + k].y << corners[t + k].z;
        // The two attribute bytes that close each 50-byte record.
        out << quint16(0);
    }
    return bytes;
}

// Gives each test its own temporary folder for fixtures and an empty scene. The scene is reached
// through core() and not owned by the fixture, so it is cleared on both sides of a test.
class AssimpImportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a
        // folder to write to.
        ASSERT_TRUE(dir.isValid());
        iotest::clearScene();
    }
    void TearDown() override { iotest::clearScene(); }

    // Writes the OBJ, its MTL and, if asked, the two images, and returns the path of the OBJ. With
    // false the MTL still names both images, which is how the missing-texture case is made. A
    // second call writes the same files again.
    QString quadFixture(bool withTextures = true)
    {
        iotest::writeFile(dir.path(), "quad.obj", QuadObj);
        iotest::writeFile(dir.path(), "quad.mtl", QuadMtl);
        if (withTextures) {
            // Two pixels of different colour, left red and right green, so that a mirrored upload
            // shows.
            iotest::saveImage(iotest::makeImage(2, 1, QImage::Format_RGB32, [](int x, int) {
                return x ? QColor(0, 255, 0) : QColor(255, 0, 0);
            }), dir.path(), "tex.png");
            // The usual encoding of a flat normal, (0, 0, 1).
            iotest::saveImage(iotest::makeImage(1, 1, QImage::Format_RGB32, [](int, int) {
                return QColor(128, 128, 255);
            }), dir.path(), "bump.png");
        }
        return dir.filePath("quad.obj");
    }

    // Loads something first, so failures can be seen to leave it in place.
    CModel* loadKnownGood()
    {
        const RunResult r = iotest::load(quadFixture());
        // EXPECT, not ASSERT, because gtest's fatal checks work only in functions returning void.
        // Callers therefore have to check the returned pointer themselves.
        EXPECT_TRUE(r.result);
        const auto models = iotest::models();
        return models.empty() ? nullptr : models.front();
    }

    // The folder and the files in it are deleted when the fixture is destroyed.
    QTemporaryDir dir;
};

// Returns the first mesh with that name, or null, so callers assert on the result before using it.
CMesh* meshNamed(CModel* model, const QString& name)
{
    for (CMesh* mesh : iotest::meshes(model->rootNode())) {
        if (mesh->name() == name)
            return mesh;
    }
    return nullptr;
}

TEST_F(AssimpImportTest, ObjWithMaterialsAndTextures)
{
    const RunResult r = iotest::load(quadFixture());
    ASSERT_TRUE(r.done);
    EXPECT_TRUE(r.result);
    EXPECT_TRUE(r.errors.isEmpty()) << r.errors.join("|").toStdString();
    EXPECT_EQ(r.stateInFinished, 1);
    EXPECT_EQ(core()->sceneIO()->state(), 0);
    // first() and last() must not be called on an empty list, hence the fatal check.
    ASSERT_FALSE(r.progress.isEmpty());
    EXPECT_EQ(r.progress.first(), 0);
    EXPECT_EQ(r.progress.last(), 100);
    // Sorted means that a value may repeat but the progress never steps back.
    EXPECT_TRUE(std::is_sorted(r.progress.begin(), r.progress.end()));

    const auto models = iotest::models();
    ASSERT_EQ(models.size(), 1u);
    CModel* model = models.front();
    EXPECT_EQ(model->name(), "quad");
    ASSERT_TRUE(model->location());
    // Both sides are made absolute, so the test does not depend on how the model stores its path.
    EXPECT_EQ(QFileInfo(model->location()->fileName()).absoluteFilePath(), QFileInfo(dir.filePath("quad.obj")).absoluteFilePath());
    EXPECT_EQ(model->verticesCount(), 7u); // 4 shared quad corners + 3
    EXPECT_EQ(model->facesCount(), 3u);
    // The corners span x 0..3 and y 0..1, so the centre is (1.5, 0.5) and the radius half the
    // diagonal, sqrt(1.5² + 0.5²) = sqrt(2.5).
    EXPECT_NEAR(model->boundingSphere().center.x, 1.5f, 1e-6);
    EXPECT_NEAR(model->boundingSphere().center.y, 0.5f, 1e-6);
    EXPECT_NEAR(model->boundingSphere().radius, std::sqrt(2.5f), 1e-5);

    CMesh* quad = meshNamed(model, "quad");
    CMesh* plain = meshNamed(model, "plain");
    ASSERT_TRUE(quad && plain);
    EXPECT_EQ(quad->primitiveType(), Graphics::Triangles);

    // Positions, UVs and normals as the file gives them, per vertex.
    const auto pos = iotest::readAttribute(quad, Attribs::Position);
    const auto uv = iotest::readAttribute(quad, Attribs::TexCoord);
    const auto nrm = iotest::readAttribute(quad, Attribs::Normal);
    const auto tan = iotest::readAttribute(quad, Attribs::Tangent);
    // The values come as flat floats: 4 vertices times 3 components for positions, UVs and
    // normals, times 4 for tangents. The sizes are fatal checks because the loop below indexes by
    // them.
    ASSERT_EQ(pos.size(), 12u);
    ASSERT_EQ(uv.size(), 12u);
    ASSERT_EQ(nrm.size(), 12u);
    ASSERT_EQ(tan.size(), 16u);
    // Each vertex is compared with its own position, so the test holds whatever order the importer
    // gives the vertices.
    for (size_t v = 0; v < 4; ++v) {
        EXPECT_FLOAT_EQ(uv[3 * v], pos[3 * v]) << v; // this quad's UVs equal its x, y
        EXPECT_FLOAT_EQ(uv[3 * v + 1], pos[3 * v + 1]) << v;
        EXPECT_FLOAT_EQ(nrm[3 * v + 2], 1.0f) << v;
        // u grows along +x, so the tangent is +x with positive handedness.
        EXPECT_NEAR(tan[4 * v], 1.0f, 1e-4) << v;
        EXPECT_NEAR(tan[4 * v + 1], 0.0f, 1e-4) << v;
        // The fourth component may be +1 or -1; abs lets either through.
        EXPECT_NEAR(std::abs(tan[4 * v + 3]), 1.0f, 1e-6) << v;
    }
    const auto indices = iotest::readIndices(quad);
    // Two triangles of three indices. Values below 4 show that the indices count from this mesh's
    // own first vertex.
    EXPECT_EQ(indices.size(), 6u);
    EXPECT_TRUE(std::all_of(indices.begin(), indices.end(), [](uint32_t i) { return i < 4; }));
    // No UVs, no tangents; normals come from the smoothing step.
    EXPECT_FALSE(plain->hasTexCoords());
    EXPECT_FALSE(plain->hasAttribute(Attribs::Tangent));
    EXPECT_TRUE(plain->hasNormals());

    ASSERT_TRUE(quad->hasMaterial() && plain->hasMaterial());
    CMaterial* textured = model->material(quad->material());
    CMaterial* matte = model->material(plain->material());
    ASSERT_TRUE(textured && matte);
    EXPECT_EQ(textured->name, "textured");
    EXPECT_EQ(matte->name, "matte");
    EXPECT_FLOAT_EQ(textured->ambient.g, 0.2f);
    EXPECT_FLOAT_EQ(textured->diffuse.b, 0.6f);
    EXPECT_FLOAT_EQ(textured->specular.r, 0.7f);
    EXPECT_FLOAT_EQ(textured->shininess, 12.0f);
    // The file's Ns 0 is not taken over: the material is expected to end up with 32 instead.
    EXPECT_FLOAT_EQ(matte->shininess, 32.0f);
    EXPECT_FALSE(matte->hasDiffuseMap());

    // The diffuse map and the bump map (height type) as normal map, uploaded.
    ASSERT_TRUE(textured->hasDiffuseMap());
    ASSERT_TRUE(textured->hasNormalMap());
    const STextureMap diffuse = textured->maps.value(TextureUnit::Diffuse);
    ASSERT_TRUE(diffuse.texture && diffuse.file);
    // The file name alone is compared, not the folder it was found in.
    EXPECT_EQ(QFileInfo(diffuse.file->fileName()).fileName(), QStringLiteral("tex.png"));
    ASSERT_TRUE(diffuse.texture->isCreated());
    int w = 0, h = 0, format = 0;
    const auto pixels = iotest::readTexture(diffuse.texture->id(), w, h, format);
    ASSERT_EQ(w, 2);
    EXPECT_EQ(format, GL_RGB);
    EXPECT_EQ(pixels[0], 255); // left: red
    // Index 5 is 1 * 4 + 1, the green of the second pixel with four bytes read per pixel, although
    // the texture's own format is GL_RGB.
    EXPECT_EQ(pixels[5], 255); // right: green
    const STextureMap normal = textured->maps.value(TextureUnit::Normal);
    ASSERT_TRUE(normal.texture);
    EXPECT_TRUE(normal.texture->isCreated());
}

TEST_F(AssimpImportTest, MissingTextureIsAnErrorLineButTheModelLoads)
{
    const RunResult r = iotest::load(quadFixture(false));
    EXPECT_TRUE(r.result);
    // One line for each map the material names, diffuse before bump. The count is fatal because
    // both entries are read next.
    ASSERT_EQ(r.errors.size(), 2);
    EXPECT_EQ(r.errors[0], QStringLiteral("Fail to load texture file tex.png: file not found or inaccessible"));
    EXPECT_EQ(r.errors[1], QStringLiteral("Fail to load texture file bump.png: file not found or inaccessible"));
    ASSERT_EQ(iotest::models().size(), 1u);
    CModel* model = iotest::models().front();
    CMaterial* textured = model->material(meshNamed(model, "quad")->material());
    // The slot keeps its file, without a texture.
    EXPECT_TRUE(textured->hasDiffuseMap());
    EXPECT_FALSE(textured->maps.value(TextureUnit::Diffuse).texture);
    EXPECT_TRUE(textured->maps.value(TextureUnit::Diffuse).file);
}

TEST_F(AssimpImportTest, AbsoluteTexturePathIsReportedAndResolved)
{
    // The image lies in a subfolder, not beside the model, so looking for its bare file name next
    // to the OBJ would not find it: the absolute path itself has to work.
    const QString elsewhere = dir.filePath("maps");
    QDir().mkpath(elsewhere);
    const QString texture = iotest::saveImage(iotest::makeImage(1, 1, QImage::Format_RGB32, [](int, int) {
        return QColor(1, 2, 3);
    }), elsewhere, "abs.png");
    iotest::writeFile(dir.path(), "abs.mtl", QByteArray("newmtl m\nmap_Kd ") + texture.toUtf8() + "\n");
    // A vanished absolute path falls back to the file name beside the model.
    iotest::writeFile(dir.path(), "gone.mtl", "newmtl g\nmap_Kd /no/such/folder/beside.png\n");
    iotest::saveImage(iotest::makeImage(1, 1, QImage::Format_RGB32, [](int, int) { return QColor(9, 9, 9); }),
                      dir.path(), "beside.png");
    // %1 takes the material name, which has to match the MTL of the same round: "m" in abs.mtl,
    // "g" in gone.mtl.
    const char* body = "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nusemtl %1\nf 1/1 2/2 3/3\n";
    for (const char* name : {"abs", "gone"}) {
        const QString obj = iotest::writeFile(dir.path(), QString(name) + ".obj",
                                              QString("mtllib %1.mtl\n").arg(name).toUtf8() +
                                                  QString(body).arg(name == QString("abs") ? "m" : "g").toUtf8());
        const RunResult r = iotest::load(obj);
        EXPECT_TRUE(r.result) << name;
        // The warning comes for the path being absolute, whether or not the file exists there. The
        // fallback in the "gone" round must succeed without an error line.
        ASSERT_EQ(r.warnings.size(), 1) << name;
        EXPECT_TRUE(r.warnings[0].startsWith("Absolute texture path was detected: ")) << name;
        EXPECT_TRUE(r.errors.isEmpty()) << name << r.errors.join("|").toStdString();
        CModel* model = iotest::models().front();
        const CMaterial* m = model->material(iotest::meshes(model->rootNode()).front()->material());
        ASSERT_TRUE(m->maps.value(TextureUnit::Diffuse).texture) << name;
        EXPECT_TRUE(m->maps.value(TextureUnit::Diffuse).texture->isCreated()) << name;
    }
}

TEST_F(AssimpImportTest, PlyAndStlGetDefaultMaterialColours)
{
    const char* ply = "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                      "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
                      "element face 1\nproperty list uchar int vertex_indices\nend_header\n"
                      "0 0 0 255 0 0\n4 0 0 0 255 0\n0 3 0 0 0 255\n3 0 1 2\n";
    // The vertex colours are bytes in the file, 0..255, and are expected as floats, so 255 has to
    // arrive as 1.0.
    const RunResult r = iotest::load(iotest::writeFile(dir.path(), "tri.ply", ply));
    ASSERT_TRUE(r.result) << r.errors.join("|").toStdString();
    CModel* model = iotest::models().front();
    EXPECT_EQ(model->verticesCount(), 3u);
    CMesh* mesh = iotest::meshes(model->rootNode()).front();
    const auto colours = iotest::readAttribute(mesh, Attribs::Color);
    const auto pos = iotest::readAttribute(mesh, Attribs::Position);
    // Three vertices with four components each.
    ASSERT_EQ(colours.size(), 12u);
    for (size_t v = 0; v < 3; ++v) {
        // Red at the origin, green at x = 4, blue at y = 3, whatever the vertex order.
        const int channel = pos[3 * v] > 1 ? 1 : (pos[3 * v + 1] > 1 ? 2 : 0);
        // For the vertex (0, 3, 0) x is not above 1 but y is, so the channel is 2 and the value at
        // 4 * v + 2, blue, must be 1.
        EXPECT_FLOAT_EQ(colours[4 * v + size_t(channel)], 1.0f) << v;
    }
    // The corners span 4 by 3, so the diagonal is 5 and the radius 2.5.
    EXPECT_NEAR(model->boundingSphere().radius, 2.5f, 1e-5);
    // Comparing with a default-constructed material instead of fixed numbers keeps the test valid
    // when the defaults change.
    const CMaterial defaults;
    ASSERT_GE(model->materialCount(), 1u);
    EXPECT_EQ(model->material(0)->diffuse, defaults.diffuse);
    EXPECT_EQ(model->material(0)->ambient, defaults.ambient);
    EXPECT_EQ(model->material(0)->shininess, defaults.shininess);

    // The declared count of 2 matches the six corners. The upper-case extension checks that the
    // format is found regardless of case.
    const RunResult s = iotest::load(iotest::writeFile(
        dir.path(), "two.STL", binaryStl({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}}, 2)));
    ASSERT_TRUE(s.result) << s.errors.join("|").toStdString();
    // Fetched again, because the pointer from the PLY load must not be used after another model
    // was loaded.
    model = iotest::models().front();
    EXPECT_EQ(model->name(), "two");
    EXPECT_EQ(model->facesCount(), 2u);
    EXPECT_EQ(model->material(0)->specular, defaults.specular);
}

TEST_F(AssimpImportTest, ColladaIsScaledByAThousandAtItsRoot)
{
    // One triangle in a node "part" moved by 0.5 along x. COLLADA writes matrices row by row, so
    // the 0.5 that ends the first row is the x translation.
    const char* dae = R"(<?xml version="1.0" encoding="utf-8"?>
<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">
  <asset><unit name="meter" meter="1"/><up_axis>Y_UP</up_axis></asset>
  <library_geometries>
    <geometry id="tri" name="tri">
      <mesh>
        <source id="tri-pos">
          <float_array id="tri-pos-array" count="9">0 0 0 1 0 0 0 1 0</float_array>
          <technique_common><accessor source="#tri-pos-array" count="3" stride="3">
            <param name="X" type="float"/><param name="Y" type="float"/><param name="Z" type="float"/>
          </accessor></technique_common>
        </source>
        <vertices id="tri-vtx"><input semantic="POSITION" source="#tri-pos"/></vertices>
        <triangles count="1"><input semantic="VERTEX" source="#tri-vtx" offset="0"/><p>0 1 2</p></triangles>
      </mesh>
    </geometry>
  </library_geometries>
  <library_visual_scenes>
    <visual_scene id="Scene" name="Scene">
      <node id="part" name="part">
        <matrix sid="transform">1 0 0 0.5 0 1 0 0 0 0 1 0 0 0 0 1</matrix>
        <instance_geometry url="#tri"/>
      </node>
    </visual_scene>
  </library_visual_scenes>
  <scene><instance_visual_scene url="#Scene"/></scene>
</COLLADA>
)";
    const RunResult r = iotest::load(iotest::writeFile(dir.path(), "scan.DAE", dae));
    ASSERT_TRUE(r.result) << r.errors.join("|").toStdString();
    CModel* model = iotest::models().front();
    const glm::mat4& root = model->rootNode()->modelMatrix();
    // The scale must sit on the diagonal of the root matrix, with the last element left at 1 so
    // that w is not scaled along with x, y and z.
    EXPECT_FLOAT_EQ(root[0][0], 1000.0f);
    EXPECT_FLOAT_EQ(root[1][1], 1000.0f);
    EXPECT_FLOAT_EQ(root[2][2], 1000.0f);
    EXPECT_FLOAT_EQ(root[3][3], 1.0f);
    ASSERT_EQ(model->rootNode()->children().size(), 1u);
    const CNode* part = model->rootNode()->children().front();
    EXPECT_EQ(part->name(), QStringLiteral("part"));
    // glm indexes by column first, so [3][0] is the x translation.
    EXPECT_FLOAT_EQ(part->modelMatrix()[3][0], 0.5f); // translation stays in the child, unscaled
    // World vertices (0.5,0,0), (1.5,0,0), (0.5,1,0), times 1000.
    EXPECT_NEAR(model->boundingSphere().center.x, 1000.0f, 1e-2);
    // Scaled, x runs from 500 to 1500 and y from 0 to 1000: the centre is (1000, 500) and the
    // radius half the diagonal of a 1000 by 1000 square, about 707.1.
    EXPECT_NEAR(model->boundingSphere().center.y, 500.0f, 1e-2);
    EXPECT_NEAR(model->boundingSphere().radius, 500.0f * std::sqrt(2.0f), 1e-2);

    // The same geometry as OBJ is not scaled.
    const RunResult o = iotest::load(iotest::writeFile(dir.path(), "tri.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"));
    ASSERT_TRUE(o.result);
    EXPECT_FLOAT_EQ(iotest::models().front()->rootNode()->modelMatrix()[0][0], 1.0f);
    // Half the diagonal of the unit square around the triangle, sqrt(2) / 2 = sqrt(0.5).
    EXPECT_NEAR(iotest::models().front()->boundingSphere().radius, std::sqrt(0.5f), 1e-6);
}

TEST_F(AssimpImportTest, MixedPrimitivesAreSplitByType)
{
    // One triangle, two line segments and two points in one file; the points reuse vertices that
    // the lines also use.
    const char* obj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 5 5 5\nv 6 6 6\nv 7 7 7\n"
                      "f 1 2 3\nl 4 5\nl 5 6\np 6\np 4\n";
    const RunResult r = iotest::load(iotest::writeFile(dir.path(), "mixed.obj", obj));
    ASSERT_TRUE(r.result) << r.errors.join("|").toStdString();
    const auto list = iotest::meshes(iotest::models().front()->rootNode());
    std::map<int, size_t> indicesByPrimitive;
    for (CMesh* mesh : list) {
        const auto indices = iotest::readIndices(mesh);
        // Summed per type, so the test does not depend on how many meshes the importer makes of
        // one primitive type.
        indicesByPrimitive[int(mesh->primitiveType())] += indices.size();
        const size_t per = mesh->primitiveType() == Graphics::Triangles ? 3
                           : mesh->primitiveType() == Graphics::Lines   ? 2
                                                                         : 1;
        // A mesh holding mixed primitives would, in general, leave a remainder here.
        EXPECT_EQ(indices.size() % per, 0u);
        // The file has no texture coordinates, so there is nothing to derive tangents from.
        EXPECT_FALSE(mesh->hasAttribute(Attribs::Tangent));
    }
    // One triangle of 3 indices, two lines of 2 and two points of 1.
    EXPECT_EQ(indicesByPrimitive[Graphics::Triangles], 3u);
    EXPECT_EQ(indicesByPrimitive[Graphics::Lines], 4u);
    EXPECT_EQ(indicesByPrimitive[Graphics::Points], 2u);
}

TEST_F(AssimpImportTest, BadFilesEndInAnErrorAndLeaveTheSceneAlone)
{
    // This pointer is the reference for the whole test: after each bad file the scene must still
    // hold this very object, not a reloaded copy.
    CModel* before = loadKnownGood();
    ASSERT_TRUE(before);

    QByteArray truncatedPly = "ply\nformat binary_little_endian 1.0\nelement vertex 100\nproperty float x\n"
                              "property float y\nproperty float z\nelement face 50\n"
                              "property list uchar int vertex_indices\nend_header\n";
    // 100 vertices of three 4-byte floats need 1200 bytes, before any face; the body has 10.
    truncatedPly.append(QByteArray(10, '\x01'));
    // 4,000,000,000 still fits an unsigned 32-bit count, but the vertices alone would take
    // 48,000,000,000 bytes against a body of 64.
    QByteArray hugePly = "ply\nformat binary_little_endian 1.0\nelement vertex 4000000000\nproperty float x\n"
                         "property float y\nproperty float z\nelement face 4000000000\n"
                         "property list uchar int vertex_indices\nend_header\n";
    hugePly.append(QByteArray(64, '\0'));
    // 300,000,000 * 12 is 3,600,000,000 bytes, which fits an unsigned 32-bit number but not a
    // signed one, so this size catches other arithmetic than the huge file does.
    QByteArray bigPly = "ply\nformat binary_little_endian 1.0\nelement vertex 300000000\nproperty float x\n"
                        "property float y\nproperty float z\nend_header\n";
    bigPly.append(QByteArray(64, '\0'));
    // The text form of the same lie: four billion vertices declared, one line present.
    const QByteArray hugeAsciiPly = "ply\nformat ascii 1.0\nelement vertex 4000000000\nproperty float x\n"
                                    "property float y\nproperty float z\nend_header\n0 0 0\n";
    // The file is 134 bytes long. The size its count asks for, 4294967295 * 50 + 84, would wrap to
    // 34 in 32-bit arithmetic and so seem to fit.
    QByteArray hugeStl = binaryStl({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, 0xFFFFFFFFu);
    const std::pair<const char*, QByteArray> cases[] = {
        {"empty.obj", QByteArray()},
        {"empty.ply", QByteArray()},
        {"empty.stl", QByteArray()},
        {"empty.dae", QByteArray()},
        {"noise.obj", iotest::garbage(5000, 1)},
        {"noise.ply", iotest::garbage(5000, 2)},
        {"noise.stl", iotest::garbage(5000, 3)},
        {"noise.dae", iotest::garbage(5000, 4)},
        {"truncated.ply", truncatedPly},
        {"huge.ply", hugePly},
        {"big.ply", bigPly},
        {"hugeascii.ply", hugeAsciiPly},
        {"huge.stl", hugeStl},
        {"cut.dae", "<?xml version=\"1.0\"?><COLLADA version=\"1.4.1\"><library_geometries><geometry"},
    };
    for (const auto& c : cases) {
        const RunResult r = iotest::load(iotest::writeFile(dir.path(), c.first, c.second));
        // The load is expected to start and then fail, unlike an unsupported extension, which is
        // refused before it starts.
        EXPECT_TRUE(r.started) << c.first;
        EXPECT_TRUE(r.done) << c.first;
        EXPECT_FALSE(r.result) << c.first;
        EXPECT_FALSE(r.errors.isEmpty()) << c.first;
        // Fatal, because front() on an empty list is undefined.
        ASSERT_EQ(iotest::models().size(), 1u) << c.first;
        EXPECT_EQ(iotest::models().front(), before) << c.first;
    }
    // A path that is not there at all.
    const RunResult missing = iotest::load(dir.filePath("absent.obj"));
    // A missing file is reported in the same way as a damaged one: no result, at least one error
    // line and the old model kept.
    EXPECT_FALSE(missing.result);
    EXPECT_FALSE(missing.errors.isEmpty());
    EXPECT_EQ(iotest::models().front(), before);
}

TEST_F(AssimpImportTest, CancelEndsWithoutErrorAndKeepsThePreviousModel)
{
    CModel* before = loadKnownGood();
    ASSERT_TRUE(before);
    const QString path = quadFixture();
    // cancel() has to return true, so it must be called while the load is still running.
    const RunResult r = iotest::load(path, [] { EXPECT_TRUE(core()->sceneIO()->cancel()); });
    EXPECT_TRUE(r.done);
    EXPECT_FALSE(r.result);
    // No error line is what tells a cancelled load from a failed one; both end with a false
    // result.
    EXPECT_TRUE(r.errors.isEmpty()) << r.errors.join("|").toStdString();
    ASSERT_EQ(iotest::models().size(), 1u);
    EXPECT_EQ(iotest::models().front(), before);

    // The plug-in runs normally again afterwards.
    EXPECT_TRUE(iotest::load(path).result);
}

TEST_F(AssimpImportTest, UnsupportedExtensionAndBusyHub)
{
    // The last suffix, "bak", decides, although the content is a valid OBJ. The refusal is read
    // from errorString(), as no load was started that could report it.
    const RunResult r = iotest::load(iotest::writeFile(dir.path(), "scan.obj.bak", QuadObj));
    EXPECT_FALSE(r.started);
    EXPECT_EQ(core()->sceneIO()->errorString(), QStringLiteral("File format is not supported!"));

    const QString path = quadFixture();
    ASSERT_TRUE(core()->sceneIO()->loadFile(path));
    // The first load is still running here, so a second load and a save must both be refused. No
    // wait may come between these calls, or the hub would be free again.
    EXPECT_FALSE(core()->sceneIO()->loadFile(path));
    EXPECT_FALSE(core()->sceneIO()->saveFile(dir.filePath("out.xyz")));
    // Attached after the load was started, so the finish has to arrive while the recorder waits
    // and not inside loadFile.
    iotest::HubRecorder recorder(core()->sceneIO());
    EXPECT_TRUE(recorder.waitFinished());
    // Exactly one finish, the successful one: the two refused calls must not add their own.
    EXPECT_EQ(recorder.finished, QList<bool>{true});
    qivgl::makeCurrent();
    EXPECT_EQ(iotest::models().size(), 1u);
}

// Pins the order of the formats and which plug-in handles each extension. A plug-in added or moved
// changes these lists, and the test has to change with it.
TEST(CoreRegistration, PluginsInTheirOrder)
{
    QStringList imports;
    for (const SFormat& f : core()->sceneIO()->importFormats())
        imports << f.extensions;
    EXPECT_EQ(imports, (QStringList{"obj", "ply", "stl", "dae", "xyz"}));
    // The class name comes from the meta-object, so the test needs no header of a plug-in.
    EXPECT_STREQ(core()->sceneIO()->getImportPlugin("a.obj")->metaObject()->className(), "CAssimpImport");
    EXPECT_STREQ(core()->sceneIO()->getImportPlugin("a.xyz")->metaObject()->className(), "CXyzImport");

    QStringList exports;
    for (const SFormat& f : core()->sceneIO()->exportFormats())
        exports << f.extensions;
    EXPECT_EQ(exports, (QStringList{"obj", "ply", "xyz", "stl", "dae"}));
    // OBJ, PLY and XYZ have exporters of their own, while STL and DAE share one; "a.DAE" also
    // checks that case does not matter.
    const std::pair<const char*, const char*> owners[] = {
        {"a.obj", "CObjExport"}, {"a.ply", "CPlyExport"}, {"a.xyz", "CXyzExport"},
        {"a.stl", "CAssimpExport"}, {"a.DAE", "CAssimpExport"},
    };
    for (const auto& owner : owners)
        EXPECT_STREQ(core()->sceneIO()->getExportPlugin(owner.first)->metaObject()->className(), owner.second);
    // The last suffix counts here as well, and an unknown one gives null.
    EXPECT_EQ(core()->sceneIO()->getExportPlugin("a.obj.bak"), nullptr);
}

} // namespace
