// The program's own point writers (XYZ, OBJ points, binary PLY points), each
// file read back by an independent reader, plus cancel and failed writes.
#include <gtest/gtest.h>

#include "GLTestSupport.h"
#include "IoTestSupport.h"

#include <QJsonArray>
#include <QTemporaryDir>

#include <glm/gtc/matrix_transform.hpp>

#include <cmath>

#include "core/Core.h"
#include "io/PlyExport.h"
#include "io/SceneIO.h"
#include "scene/Material.h"
#include "scene/Model.h"
#include "scene/Node.h"
#include "scene/Scene.h"
#include "testing/ModalAnswerer.h"

namespace {

// Saves models from the shared scene through the real export path and judges each run by its
// RunResult and by the file left on disk. The extension of the path selects the writer.
// iotest::points() yields the same data for the same arguments, so a test calls it again to get
// the expected values. Since the scene outlives a single test, the fixture clears it before and
// after. This initialiser runs before main() and so registers the environment ahead of the first
// test.
const bool registered = [] {
    qivgl::registerEnvironment(qivgl::Options());
    return true;
}();

using iotest::RunResult;

// A missing key or an index past the end gives an empty vector, because Qt's JSON getters fall
// back to empty values instead of failing. A size check on the result therefore catches a missing
// row before its numbers are compared.
std::vector<double> row(const QJsonObject& o, const char* key, int i)
{
    std::vector<double> out;
    for (const QJsonValue& v : o.value(key).toArray().at(i).toArray())
        out.push_back(v.toDouble());
    return out;
}

// GoogleTest builds a new fixture object per test, so each test gets its own empty folder. Tests
// rely on this when they compare the whole file list to find leftovers.
class PointExportTest : public ::testing::Test
{
protected:
    // A failed ASSERT here keeps the test body from running, so nothing is written to an invalid
    // folder.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        iotest::clearScene();
    }
    void TearDown() override { iotest::clearScene(); }
    QString path(const char* name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

TEST_F(PointExportTest, XyzLinesHoldPositionNormalAndColour)
{
    // The three flags ask for normals, colours and texture coordinates, in that order. Point i of
    // n lies at (i/n, 2i/n, 3i/n), as the expected values in these tests show.
    iotest::addModel(iotest::points(3, true, true, false), "cloud");
    const RunResult r = iotest::save(path("out.xyz"));
    ASSERT_TRUE(r.done);
    EXPECT_TRUE(r.result) << r.errors.join("|").toStdString();
    EXPECT_EQ(r.stateInFinished, 2);
    // The size is asserted first because the next lines index entries 0 and 1. Repeated
    // percentages are allowed: is_sorted() only rejects a step back.
    ASSERT_GE(r.progress.size(), 3);
    EXPECT_EQ(r.progress[0], 0);
    EXPECT_EQ(r.progress[1], 1);
    EXPECT_EQ(r.progress.last(), 100);
    EXPECT_TRUE(std::is_sorted(r.progress.begin(), r.progress.end()));

    QString why;
    const QJsonObject xyz = iotest::pyRead("xyz", path("out.xyz"), &why);
    ASSERT_FALSE(xyz.isEmpty()) << why.toStdString();
    EXPECT_EQ(xyz.value("count").toInt(), 3);
    ASSERT_EQ(xyz.value("rows").toArray().size(), 3);
    const CMeshData d = iotest::points(3, true, true, false);
    for (int i = 0; i < 3; ++i) {
        const auto values = row(xyz, "rows", i);
        ASSERT_EQ(values.size(), 9u);
        for (int k = 0; k < 3; ++k) {
            // The tolerance covers the rounding in the text: 1/3 is written as 0.333333, which is
            // off by about 3e-7.
            EXPECT_NEAR(values[size_t(k)], d.positions[size_t(i)][k], 1e-5);
            EXPECT_NEAR(values[size_t(3 + k)], d.normals[size_t(i)][k], 1e-5);
            // The colour of vertex i is floats 4i..4i+2 of the buffer; alpha is not written.
            EXPECT_NEAR(values[size_t(6 + k)], d.colors[size_t(i)][k], 1e-5);
        }
    }
    // printf's %g with six significant digits, blanks between, a line feed at the end.
    const QByteArray text = iotest::readAll(path("out.xyz"));
    // The first line is the point count. Vertex 0 follows with position 0 0 0, the normal (1, 0,
    // 0.5) divided by its length 1.118, which gives 0.894427 0 0.447214, and the colour 0 1 0.5.
    EXPECT_TRUE(text.startsWith("3\n0 0 0 0.894427 0 0.447214 0 1 0.5\n0.333333 0.666667 1 ")) << text.constData();
    EXPECT_TRUE(text.endsWith("\n"));
}

TEST_F(PointExportTest, XyzWorldSpaceHiddenModelsAndPlainLines)
{
    CModel* moved = iotest::addModel(iotest::points(2, true, false, false), "moved");
    // The right-hand matrix acts first, so x of point 1 goes from 0.5 to 1 by the scale and to 2
    // by the move. With the factors swapped it would be (0.5 + 1) * 2 = 3.
    moved->rootNode()->setModelMatrix(glm::translate(glm::mat4(1.0f), glm::vec3(1, 0, 0)) *
                                      glm::scale(glm::mat4(1.0f), glm::vec3(2.0f)));
    CModel* hidden = iotest::addModel(iotest::points(2, false, false, false), "hidden");
    hidden->hide();
    const RunResult r = iotest::save(path("world.xyz"));
    ASSERT_TRUE(r.result) << r.errors.join("|").toStdString();
    const QJsonObject xyz = iotest::pyRead("xyz", path("world.xyz"));
    EXPECT_EQ(xyz.value("count").toInt(), 4); // hidden models count and are written
    const auto second = row(xyz, "rows", 1);
    ASSERT_EQ(second.size(), 6u);
    EXPECT_NEAR(second[0], 1.0 + 2 * 0.5, 1e-5); // x scaled then moved by 1
    EXPECT_NEAR(second[1], 2 * 1.0, 1e-5);
    // A uniform scale keeps the direction, so the expected normal is the model's own one. Without
    // normalising after the transform it would come out with length 2.
    const glm::vec3 n = glm::normalize(glm::vec3(1.0f, 0.5f, 0.5f));
    EXPECT_NEAR(second[3], n.x, 1e-5); // normals stay unit length
    EXPECT_NEAR(second[4], n.y, 1e-5);
    // Rows follow the order in which the models were added: 0 and 1 belong to the moved model, 2
    // and 3 to the hidden one. The columns are chosen per model, so one file can hold rows of six
    // and of three numbers.
    EXPECT_EQ(row(xyz, "rows", 2).size(), 3u); // no normals, no colours: three numbers
    EXPECT_EQ(row(xyz, "rows", 3), (std::vector<double>{0.5, 1, 1.5}));
}

TEST_F(PointExportTest, XyzRoundTripThroughTheImport)
{
    iotest::addModel(iotest::points(500, true, true, false), "cloud");
    ASSERT_TRUE(iotest::save(path("trip.xyz")).result);
    // Without this the saved model would still be in the scene, and the count of one model after
    // the import would not hold.
    iotest::clearScene();
    iotest::XyzAnswer answer;
    // The export puts the point count on its first line, which the import must skip. The columns
    // below repeat the order the writer uses: position, normal, colour.
    answer.skipLines = 1;
    answer.columns = {CoordX, CoordY, CoordZ, NormalX, NormalY, NormalZ, Red1, Green1, Blue1};
    qivtest::ModalAnswerer answerer;
    // The handler has to be in place before load(), because the column dialog comes up during that
    // call.
    answerer.setHandler(iotest::answerXyzDialog(answer));
    const RunResult r = iotest::load(path("trip.xyz"));
    ASSERT_TRUE(r.result);
    EXPECT_TRUE(r.warnings.isEmpty());
    ASSERT_EQ(iotest::models().size(), 1u);
    CMesh* mesh = iotest::meshes(iotest::models().front()->rootNode()).front();
    const auto positions = iotest::readAttribute(mesh, Attribs::Position);
    const CMeshData d = iotest::points(500, true, true, false);
    // Attributes come back as one flat array, 500 * 3 = 1500 numbers, with z of point i at 3 * i +
    // 2. Comparing by index also proves that the order of the points survived.
    ASSERT_EQ(positions.size(), 1500u);
    for (size_t i = 0; i < 500; ++i)
        EXPECT_NEAR(positions[3 * i + 2], d.positions[i].z, 1e-5);
    EXPECT_EQ(iotest::readAttribute(mesh, Attribs::Normal).size(), 1500u);
}

TEST_F(PointExportTest, EmptySceneIsRefusedAndNoFileAppears)
{
    for (const char* name : {"empty.xyz", "empty.obj"}) {
        const RunResult r = iotest::save(path(name));
        EXPECT_TRUE(r.done) << name;
        EXPECT_FALSE(r.result) << name;
        // Comparing the whole list checks the exact text and also that the error came once.
        EXPECT_EQ(r.errors, QStringList{"Total verticies count is zero, nothing to export!"}) << name;
        if (QString(name).endsWith(".xyz")) {
            EXPECT_EQ(r.progress, QList<int>{0}) << name; // the start, even of a run that fails at once
        }
    }
    EXPECT_TRUE(iotest::filesIn(dir.path()).isEmpty());
}

TEST_F(PointExportTest, PlyRecordsMatchTheHeader)
{
    CMeshData d = iotest::points(3, true, true, false);
    // These colours reach the edges of the byte conversion. In vertex 0, 0.5 becomes 127.5 and
    // rounds up to 128, and 1.5 is clamped to 255. In vertex 1, -0.2 is clamped to 0, 0.2 gives
    // 51, and 0.999 gives 254.7, rounded to 255.
    d.colors[0] = glm::vec4(1.0f, 0.5f, 1.5f, 1.0f);
    d.colors[1] = glm::vec4(-0.2f, 0.2f, 0.999f, 1.0f);
    iotest::addModel(d, "cloud");
    const RunResult r = iotest::save(path("out.ply"));
    ASSERT_TRUE(r.result) << r.errors.join("|").toStdString();
    QString why;
    const QJsonObject ply = iotest::pyRead("ply", path("out.ply"), &why);
    ASSERT_FALSE(ply.isEmpty()) << why.toStdString();
    EXPECT_EQ(ply.value("count").toInt(), 3);
    // Six floats of 4 bytes and three colour bytes make 27. A zero for trailing means the body
    // ends exactly after the last record.
    EXPECT_EQ(ply.value("record_size").toInt(), 27);
    EXPECT_EQ(ply.value("trailing").toInt(), 0);
    QStringList properties;
    for (const QJsonValue& v : ply.value("properties").toArray())
        properties << v.toString();
    EXPECT_EQ(properties, (QStringList{"x", "y", "z", "nx", "ny", "nz", "red", "green", "blue"}));
    const auto first = row(ply, "records", 0);
    // Skips the six floats of position and normal, which leaves red, green and blue.
    EXPECT_EQ(std::vector<double>(first.begin() + 6, first.end()), (std::vector<double>{255, 128, 255}));
    const auto second = row(ply, "records", 1);
    EXPECT_EQ(std::vector<double>(second.begin() + 6, second.end()), (std::vector<double>{0, 51, 255}));
    EXPECT_FLOAT_EQ(float(second[0]), d.positions[1].x);
    EXPECT_FLOAT_EQ(float(second[3]), d.normals[1].x);
    EXPECT_EQ(colourByte(0.5f), 128);
    // NaN needs a defined result of its own: it compares false with both limits of a clamp, and
    // converting it to an integer is undefined in C++.
    EXPECT_EQ(colourByte(std::nanf("")), 0);
}

// A PLY element has one record layout for all its vertices. Normals exist in the first model but
// not in the second, so they are dropped; both have texture coordinates, so s and t stay. Five
// floats make the record 20 bytes.
TEST_F(PointExportTest, PlyPropertiesOnlyWhenEveryMeshHasThem)
{
    iotest::addModel(iotest::points(2, true, false, true), "a");
    iotest::addModel(iotest::points(3, false, false, true), "b");
    ASSERT_TRUE(iotest::save(path("mixed.ply")).result);
    const QJsonObject ply = iotest::pyRead("ply", path("mixed.ply"));
    EXPECT_EQ(ply.value("count").toInt(), 5);
    EXPECT_EQ(ply.value("record_size").toInt(), 20);
    QStringList properties;
    for (const QJsonValue& v : ply.value("properties").toArray())
        properties << v.toString();
    EXPECT_EQ(properties, (QStringList{"x", "y", "z", "s", "t"}));
    // Records 0 and 1 come from the first model, so record 4 is the third point of the second one.
    // Its index 4 is t, here 1 - 2/3, about 0.333.
    EXPECT_NEAR(row(ply, "records", 4)[4], 1.0 - 2.0 / 3.0, 1e-6);
}

// Unlike XYZ and OBJ, PLY accepts an empty scene: the run succeeds, and the file ends right after
// the header.
TEST_F(PointExportTest, PlyOfAnEmptySceneIsAHeaderOnly)
{
    const RunResult r = iotest::save(path("none.ply"));
    EXPECT_TRUE(r.result);
    EXPECT_EQ(iotest::pyRead("ply", path("none.ply")).value("count").toInt(), 0);
    EXPECT_TRUE(iotest::readAll(path("none.ply")).endsWith("end_header\n"));
}

TEST_F(PointExportTest, PlyRefusesTexturesItCannotCarry)
{
    CModel* model = iotest::addModel(iotest::points(3, false, false, false), "mapped", 2);
    // A default STextureMap is enough here, since the refusal depends on the entry in the map and
    // not on a loaded image.
    model->material(0)->maps.insert(TextureUnit::Normal, STextureMap());
    RunResult r = iotest::save(path("refused.ply"));
    // The refusal comes before the run starts, so the reason is read from sceneIO() and not from
    // the errors gathered during a run.
    EXPECT_FALSE(r.started);
    EXPECT_EQ(core()->sceneIO()->errorString(),
              "This model has normal map and thus can not be saved in PLY format, use DAE or OBJ instead");
    // The normal map has to go first, or the next save could be refused for that reason and the
    // texture count would stay untested.
    model->material(0)->maps.clear();
    model->material(0)->maps.insert(TextureUnit::Diffuse, STextureMap());
    model->material(1)->maps.insert(TextureUnit::Diffuse, STextureMap());
    r = iotest::save(path("refused.ply"));
    EXPECT_FALSE(r.started);
    EXPECT_EQ(core()->sceneIO()->errorString(),
              "This model has more than one texture and thus can not be saved in PLY format, use DAE or OBJ instead");
    // Hidden models do not count; a single diffuse map is fine.
    model->material(1)->maps.clear();
    r = iotest::save(path("one.ply"));
    EXPECT_TRUE(r.result);
    EXPECT_EQ(core()->sceneIO()->state(), 0);
    EXPECT_FALSE(QFileInfo::exists(path("refused.ply")));
}

TEST_F(PointExportTest, PlyHiddenMeshBesideAShownCloudIsWrittenAsPoints)
{
    iotest::addModel(iotest::points(2, false, false, false), "cloud");
    CModel* mesh = iotest::addModel(iotest::square(), "square", 1);
    mesh->hide();
    ASSERT_TRUE(iotest::save(path("points.ply")).result);
    const QJsonObject ply = iotest::pyRead("ply", path("points.ply"));
    // Two cloud points plus the four corners of the square. Record 4 is the third corner, as the
    // cloud fills records 0 and 1.
    EXPECT_EQ(ply.value("count").toInt(), 6);
    EXPECT_EQ(row(ply, "records", 4), (std::vector<double>{1, 1, 0}));
}

TEST_F(PointExportTest, ObjPointLinesInVertexOrder)
{
    iotest::addModel(iotest::points(2, true, true, true), "full");
    iotest::addModel(iotest::points(2, false, false, false), "bare");
    const RunResult r = iotest::save(path("points.obj"));
    ASSERT_TRUE(r.result) << r.errors.join("|").toStdString();
    EXPECT_EQ(r.progress.last(), 100);
    QString why;
    const QJsonObject obj = iotest::pyRead("objpts", path("points.obj"), &why);
    ASSERT_FALSE(obj.isEmpty()) << why.toStdString();
    // One letter per line of the file: each vertex of the first model writes position, normal and
    // texture coordinate together, and the bare model writes positions alone. Indices count per
    // kind, so v 3 is the last bare point although there are just two vt rows.
    EXPECT_EQ(obj.value("order").toString(), "pntpntpp");
    EXPECT_EQ(obj.value("other").toInt(), 0); // no faces, groups or materials
    EXPECT_EQ(row(obj, "v", 1).size(), 6u);   // position and colour
    EXPECT_EQ(row(obj, "v", 3), (std::vector<double>{0.5, 1, 1.5}));
    EXPECT_NEAR(row(obj, "v", 1)[3], 0.5, 1e-6);
    EXPECT_NEAR(row(obj, "vt", 1)[1], 0.5, 1e-6);
    EXPECT_EQ(row(obj, "vt", 1).size(), 2u);
    EXPECT_FALSE(QFileInfo::exists(path("points.mtl")));
    EXPECT_EQ(iotest::filesIn(dir.path()), QStringList{"points.obj"});
}

TEST_F(PointExportTest, ObjToANetworkLikePathSplitsTheProgress)
{
    iotest::addModel(iotest::points(3000, false, false, false), "cloud");
    // A real folder named "host:" lets a path containing "://" resolve on the local disk. The
    // doubled slash counts as one, so the file is read back below as host:/cloud.obj.
    QDir().mkpath(path("host:"));
    const RunResult r = iotest::save(dir.path() + "/host://cloud.obj");
    ASSERT_TRUE(r.result) << r.errors.join("|").toStdString();
    ASSERT_GE(r.progress.size(), 3);
    EXPECT_EQ(r.progress.last(), 100);
    // For such a path the writing fills at most the first half of the progress, and the last
    // report jumps to 100. The size check above keeps this index valid.
    EXPECT_LE(r.progress[r.progress.size() - 2], 50);
    EXPECT_EQ(iotest::pyRead("objpts", path("host:/cloud.obj")).value("v").toArray().size(), 3000);
}

TEST_F(PointExportTest, ObjCommitFailureIsReportedOnce)
{
    iotest::addModel(iotest::points(3, false, false, false), "cloud");
    // A folder that is not empty occupies the target name, so a finished file cannot be moved over
    // it. The run then fails at its last step, and the folder must survive with its content.
    QDir().mkpath(path("taken.obj/inside"));
    const RunResult r = iotest::save(path("taken.obj"));
    EXPECT_TRUE(r.done); // exactly one finished()
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.errors, QStringList{"Fail to save file!"});
    EXPECT_EQ(iotest::filesIn(dir.path()), QStringList{});
    EXPECT_TRUE(QFileInfo(path("taken.obj/inside")).isDir());
}

// Cancel and failed writes over an existing file, for each of the writers.
struct Writer
{
    // Serves as the target's file name, selects the writer by its extension, and gives the test
    // its suffix.
    const char* name;
    bool inPlace;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Writer.
// Without it a parameter would be printed as raw bytes, including a pointer value that can change
// between runs.
void PrintTo(const Writer& writer, std::ostream* os)
{
    *os << writer.name;
}

// Adds the parameter to the existing fixture, so these tests keep its temporary folder and the
// clearing of the scene.
class PointWriterFailureTest : public PointExportTest, public ::testing::WithParamInterface<Writer>
{
};

TEST_P(PointWriterFailureTest, CancelKeepsTheOldFileByteForByte)
{
    // The cloud is large so that the export is still under way when the callback cancels it.
    iotest::addModel(iotest::points(200000, true, true, false), "big");
    const QByteArray old = iotest::garbage(4096, 9);
    const QString target = iotest::writeFile(dir.path(), GetParam().name, old);
    const RunResult r = iotest::save(target, [] { EXPECT_TRUE(core()->sceneIO()->cancel()); });
    EXPECT_TRUE(r.done);
    EXPECT_FALSE(r.result);
    // A cancel is not an error: the result is false, but no message may be reported.
    EXPECT_TRUE(r.errors.isEmpty()) << r.errors.join("|").toStdString();
    EXPECT_EQ(iotest::readAll(target), old);
    // The listing must hold the old file alone, so a partial or temporary file left by the writer
    // would fail here.
    EXPECT_EQ(iotest::filesIn(dir.path()), QStringList{GetParam().name});

    // To a new path, a cancel leaves nothing.
    const QString fresh = dir.filePath(QString("new_") + GetParam().name);
    EXPECT_FALSE(iotest::save(fresh, [] { core()->sceneIO()->cancel(); }).result);
    EXPECT_FALSE(QFileInfo::exists(fresh));
}

TEST_P(PointWriterFailureTest, FailedWriteKeepsTheOldFileByteForByte)
{
    iotest::addModel(iotest::points(50000, true, true, false), "big");
    const QByteArray old = iotest::garbage(3000, 11);
    const QString target = iotest::writeFile(dir.path(), GetParam().name, old);
    // Declared outside the block so that the result outlives the limit, which must end before the
    // checks.
    RunResult r;
    {
        // 64 KiB is far below what 50000 points need: as PLY records they take 50000 * 27 =
        // 1350000 bytes. The write therefore fails partway and not at opening.
        iotest::FileSizeLimit limit(64 * 1024);
        r = iotest::save(target);
    }
    EXPECT_TRUE(r.done);
    EXPECT_FALSE(r.result);
    // Exactly one error is required, and this must hold before errors[0] is read. The wording is
    // left open, as it may differ by writer.
    ASSERT_EQ(r.errors.size(), 1);
    EXPECT_FALSE(r.errors[0].isEmpty());
    EXPECT_EQ(iotest::readAll(target), old);
    EXPECT_EQ(iotest::filesIn(dir.path()), QStringList{GetParam().name});
}

TEST_P(PointWriterFailureTest, UnopenableDestinationIsAnError)
{
    iotest::addModel(iotest::points(3, false, false, false), "cloud");
    const RunResult r = iotest::save(dir.filePath(QString("no/such/folder/") + GetParam().name));
    EXPECT_TRUE(r.done);
    EXPECT_FALSE(r.result);
    ASSERT_EQ(r.errors.size(), 1);
    // XYZ reports 0 before it tries to create the file, so the progress holds that single entry
    // even though the file could not be opened.
    if (QString(GetParam().name).endsWith(".xyz")) {
        EXPECT_TRUE(r.errors[0].startsWith("Fail to create file, ")) << r.errors[0].toStdString();
        EXPECT_EQ(r.progress, QList<int>{0});
    }
    EXPECT_TRUE(iotest::filesIn(dir.path()).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Writers, PointWriterFailureTest,
                         ::testing::Values(Writer{"scan.xyz", true}, Writer{"scan.ply", true},
                                           Writer{"scan.obj", false}),
                         [](const ::testing::TestParamInfo<Writer>& info) {
                             // Takes the part after the first dot, so "scan.xyz" gives the suffix
                             // "xyz". GoogleTest does not accept a dot in a test name, and
                             // suffixes must be unique, so a new writer needs an extension of its
                             // own.
                             return std::string(QString(info.param.name).section('.', 1).toLatin1().constData());
                         });

} // namespace
