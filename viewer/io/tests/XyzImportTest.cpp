// XYZ import end to end: the options dialog, parsing on the pool and the point mesh.
#include <gtest/gtest.h>

#include "GLTestSupport.h"
#include "IoTestSupport.h"

#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>

#include "core/Core.h"
#include "io/SceneIO.h"
#include "io/XyzImportOptionsDialog.h"
#include "render/VertexLayout.h"
#include "scene/Model.h"
#include "scene/Node.h"
#include "scene/Scene.h"
#include "testing/ModalAnswerer.h"

namespace {

// Runs during static initialisation, so the GL environment is registered before the tests here
// load their first file.
const bool registered = [] {
    qivgl::registerEnvironment(qivgl::Options());
    return true;
}();

using iotest::RunResult;
using iotest::XyzAnswer;

// The scene outlives a single test, so it is cleared on both sides: before, so that counts such as
// "exactly one model" hold, and after, so that nothing is left for the next test. Input files live
// in a temporary directory per test.
class XyzImportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        iotest::clearScene();
    }
    void TearDown() override { iotest::clearScene(); }

    // Writes the content to a file and imports it while a handler answers the options dialog. The
    // answerer is a local and so must stay alive until iotest::load returns, since the dialog
    // opens during that call. Calls that don't pass a name share the path cloud.xyz.
    RunResult load(const QByteArray& content, const XyzAnswer& answer, const char* name = "cloud.xyz",
                   const std::function<void()>& afterStart = {})
    {
        qivtest::ModalAnswerer answerer;
        answerer.setHandler(iotest::answerXyzDialog(answer));
        return iotest::load(iotest::writeFile(dir.path(), name, content), afterStart);
    }

    // Returns null unless the scene holds exactly one model with exactly one mesh, so a non-null
    // result also proves that nothing extra was created.
    CMesh* onlyMesh()
    {
        const auto models = iotest::models();
        if (models.size() != 1)
            return nullptr;
        const auto list = iotest::meshes(models.front()->rootNode());
        return list.size() == 1 ? list.front() : nullptr;
    }

    QTemporaryDir dir;
};

TEST_F(XyzImportTest, PlainTripletsWithDefaultOptions)
{
    const RunResult r = load("1 2 3\n4 5 6\n-1 0.5 9\n", XyzAnswer());
    ASSERT_TRUE(r.done);
    EXPECT_TRUE(r.result);
    EXPECT_TRUE(r.warnings.isEmpty());
    EXPECT_EQ(r.stateInFinished, 1);
    EXPECT_EQ(r.progress.first(), 0);
    EXPECT_EQ(r.progress.last(), 100);
    CMesh* mesh = onlyMesh();
    ASSERT_TRUE(mesh);
    EXPECT_EQ(mesh->primitiveType(), Graphics::Points);
    EXPECT_FALSE(mesh->hasNormals());
    EXPECT_FALSE(mesh->hasVertexColors());
    EXPECT_FALSE(mesh->hasMaterial());
    EXPECT_EQ(iotest::readAttribute(mesh, Attribs::Position),
              (std::vector<float>{1, 2, 3, 4, 5, 6, -1, 0.5f, 9}));
    CModel* model = iotest::models().front();
    // The model is named after the file without its suffix.
    EXPECT_EQ(model->name(), "cloud");
    EXPECT_TRUE(model->isPointCloud());
    ASSERT_TRUE(model->location());
    EXPECT_TRUE(model->location()->fileName().endsWith("cloud.xyz"));
    // Box (-1, 0.5, 3)..(4, 5, 9): centre (1.5, 2.75, 6); farthest corner point (-1, 0.5, 9) or (4, 5, 6)...
    EXPECT_FLOAT_EQ(model->boundingSphere().center.x, 1.5f);
    EXPECT_FLOAT_EQ(model->boundingSphere().center.y, 2.75f);
    EXPECT_FLOAT_EQ(model->boundingSphere().center.z, 6.0f);
    // The radius reaches the farthest point from the box centre. The squared distances are 9.8125,
    // 11.3125 and 20.3125, so the third point wins with about 4.51.
    const float expected = std::max({glm::length(glm::vec3(1, 2, 3) - glm::vec3(1.5f, 2.75f, 6)),
                                     glm::length(glm::vec3(4, 5, 6) - glm::vec3(1.5f, 2.75f, 6)),
                                     glm::length(glm::vec3(-1, 0.5f, 9) - glm::vec3(1.5f, 2.75f, 6))});
    EXPECT_FLOAT_EQ(model->boundingSphere().radius, expected);
}

TEST_F(XyzImportTest, NormalsAndColoursFromTheirColumns)
{
    XyzAnswer answer;
    answer.separator = ",";
    // The tenth column is ignored, so its letters "a" and "b" are never converted to numbers, yet
    // it must be listed because the field count has to match the column count.
    answer.columns = {CoordX, CoordY, CoordZ, NormalX, NormalY, NormalZ, Red255, Green255, Blue255, Ignore};
    const RunResult r = load("0,0,0,0,0,1,255,0,51,a\n1,2,3,1,0,0,0,255,0,b\n", answer);
    ASSERT_TRUE(r.result) << r.warnings.join("|").toStdString();
    CMesh* mesh = onlyMesh();
    ASSERT_TRUE(mesh);
    EXPECT_EQ(iotest::readAttribute(mesh, Attribs::Normal), (std::vector<float>{0, 0, 1, 1, 0, 0}));
    const auto colours = iotest::readAttribute(mesh, Attribs::Color);
    // Two points with four components each: alpha is added although the file has only red, green
    // and blue.
    ASSERT_EQ(colours.size(), 8u);
    EXPECT_FLOAT_EQ(colours[0], 1.0f);
    // 51 / 255 is 0.2.
    EXPECT_FLOAT_EQ(colours[2], 0.2f);
    EXPECT_FLOAT_EQ(colours[3], 1.0f); // alpha
    EXPECT_FLOAT_EQ(colours[5], 1.0f);
    // The handler fills this in while the dialog is open, and the value is shared through a
    // pointer, so it can be read from the caller's own answer afterwards. Ignored columns count
    // too, hence 10.
    EXPECT_EQ(*answer.previewColumns, 10);
}

TEST_F(XyzImportTest, CountLineIsAWarningUnlessSkipped)
{
    QByteArray content = "250\n";
    for (int i = 0; i < 250; ++i)
        content += QByteArray::number(i) + " 0 0\n";

    // The line "250" has one field where three columns are expected, so it is reported as row 1
    // and the 250 points after it are still imported.
    const RunResult plain = load(content, XyzAnswer());
    EXPECT_TRUE(plain.result);
    ASSERT_EQ(plain.warnings.size(), 1);
    EXPECT_EQ(plain.warnings[0], QStringLiteral("Row 1 was skipped: invalid number of elements"));
    EXPECT_EQ(plain.progress, (QList<int>{0, 98, 99, 100})); // no count: no parse progress

    XyzAnswer skip;
    // The skipped line still serves as the point count, which is what makes progress during
    // parsing possible. The expected steps fit a parsing share of 98 percent: 0.4 * 98 is 39.2 and
    // 0.8 * 98 is 78.4, both rounded down.
    skip.skipLines = 1;
    const RunResult counted = load(content, skip);
    EXPECT_TRUE(counted.result);
    EXPECT_TRUE(counted.warnings.isEmpty());
    // 100 and 200 of 250 points: 39 and 78; then the fixed steps.
    EXPECT_EQ(counted.progress, (QList<int>{0, 39, 78, 98, 99, 100}));
    EXPECT_EQ(iotest::models().front()->verticesCount(), 250u);
}

TEST_F(XyzImportTest, PreviewSplitsLikeTheParser)
{
    // Doubled blanks and a trailing separator give three fields to both.
    XyzAnswer answer;
    const RunResult r = load("1  2  3 \n4 5 6\n", answer);
    EXPECT_TRUE(r.result);
    EXPECT_TRUE(r.warnings.isEmpty());
    EXPECT_EQ(*answer.previewColumns, 3);
    // The preview must show the same three fields the import uses. If it counted empty fields, the
    // user would assign columns that don't match the parsed rows.
    EXPECT_EQ(*answer.previewFirstRow, (QStringList{"1", "2", "3"}));
    EXPECT_EQ(iotest::models().front()->verticesCount(), 2u);
}

TEST_F(XyzImportTest, RefusedRowsAreWarnedAndTheRestImported)
{
    XyzAnswer answer;
    answer.columns = {CoordX, CoordY, CoordZ, Red255};
    // Red255 takes a whole number, so "128.0" is refused and "128" accepted. The third line is
    // short and the fourth is empty, while the final line break doesn't start a fifth. Row numbers
    // count lines from 1, including the good one.
    const RunResult r = load("1 2 3 128.0\n1 2 3 128\n1 2\n\n", answer);
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.warnings, (QStringList{"Row 1 was skipped: can not convert string to number",
                                       "Row 3 was skipped: invalid number of elements",
                                       "Row 4 was skipped: invalid number of elements"}));
    EXPECT_EQ(iotest::models().front()->verticesCount(), 1u);
}

TEST_F(XyzImportTest, NoPositionColumnFailsTheImport)
{
    // Puts a model in the scene first, so that the test can show a failed import leaves it in
    // place.
    iotest::addModel([] {
        CMeshData d;
        d.positions = {glm::vec3(1)};
        d.vertexCount = 1;
        d.primitive = Graphics::Points;
        return d;
    }(), "before");
    CModel* before = iotest::models().front();
    XyzAnswer answer;
    // Each field converts cleanly under these kinds, so the rows are refused only because no
    // column gives a position. Each row yields a warning, and the import as a whole then ends with
    // one error.
    answer.columns = {NormalX, NormalY, Red1};
    const RunResult r = load("0 1 0.5\n0 1 0.5\n", answer);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.warnings.size(), 2);
    EXPECT_EQ(r.warnings[0], QStringLiteral("Row 1 was skipped: row does not contains vertex position"));
    EXPECT_EQ(r.errors, QStringList{"No vertex positions imported!"});
    ASSERT_EQ(iotest::models().size(), 1u);
    // Comparing the pointer shows it is the same model object and not one built again.
    EXPECT_EQ(iotest::models().front(), before);
}

TEST_F(XyzImportTest, OnlyAnXColumnGivesZeroYAndZ)
{
    XyzAnswer answer;
    // Ignored fields may hold text. Coordinates without a column stay 0, and a single coordinate
    // column is enough for a position.
    answer.columns = {CoordX, Ignore, Ignore};
    const RunResult r = load("7 text 9\n8 more 9\n", answer);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(iotest::readAttribute(onlyMesh(), Attribs::Position), (std::vector<float>{7, 0, 0, 8, 0, 0}));
}

TEST_F(XyzImportTest, GarbageEmptyAndMissingFiles)
{
    const RunResult noise = load(iotest::garbage(20000, 5), XyzAnswer(), "noise.xyz");
    EXPECT_TRUE(noise.done);
    EXPECT_FALSE(noise.result);
    EXPECT_EQ(noise.errors.last(), QStringLiteral("No vertex positions imported!"));

    const RunResult empty = load(QByteArray(), XyzAnswer(), "empty.xyz");
    EXPECT_FALSE(empty.result);
    EXPECT_EQ(empty.errors, QStringList{"No vertex positions imported!"});

    // iotest::load is called directly because the fixture's load() would create the file first.
    // The answerer is kept in the test so that its count can be checked afterwards.
    qivtest::ModalAnswerer answerer;
    answerer.setHandler(iotest::answerXyzDialog(XyzAnswer()));
    const RunResult missing = iotest::load(dir.filePath("absent.xyz"));
    EXPECT_TRUE(missing.done);
    EXPECT_FALSE(missing.result);
    ASSERT_EQ(missing.errors.size(), 1);
    EXPECT_FALSE(missing.errors[0].isEmpty());
    EXPECT_EQ(answerer.answered(), 0); // no dialog for a file that cannot be opened
}

TEST_F(XyzImportTest, LyingCountLineReservesOnlyWhatTheFileHolds)
{
    XyzAnswer answer;
    answer.skipLines = 1;
    // The first line claims four billion points in a file of a few bytes. At 12 bytes per
    // position, believing it would mean reserving 48 GB.
    const RunResult r = load("4000000000\n1 2 3\n", answer);
    EXPECT_TRUE(r.result);
    EXPECT_EQ(iotest::models().front()->verticesCount(), 1u);
    // 4294967295 is the largest 32-bit unsigned value, so adding even one to it in 32 bits would
    // wrap to 0.
    const RunResult big = load("4294967295\n1 2 3\n4 5 6\n", answer);
    EXPECT_TRUE(big.result);
}

TEST_F(XyzImportTest, CancelledDialogEndsQuietly)
{
    XyzAnswer answer;
    // Declining the dialog is not an error: the run finishes with a false result, no error message
    // and an empty scene.
    answer.accept = false;
    const RunResult r = load("1 2 3\n", answer);
    EXPECT_TRUE(r.done);
    EXPECT_FALSE(r.result);
    EXPECT_TRUE(r.errors.isEmpty());
    EXPECT_TRUE(iotest::models().empty());
}

TEST_F(XyzImportTest, CancelDuringParsingKeepsTheScene)
{
    QByteArray content;
    for (int i = 0; i < 20000; ++i)
        content += QByteArray::number(i) + " 1 2\n";
    // Cancel as soon as the dialog is answered: the run stops after its current row.
    XyzAnswer answer;
    auto handler = iotest::answerXyzDialog(answer);
    qivtest::ModalAnswerer answerer;
    // Wraps the usual handler and cancels only once that one reports the dialog as answered. While
    // it returns false the dialog has not been dealt with, and cancelling then would test a
    // different moment.
    answerer.setHandler([handler](QWidget* w) {
        const bool done = handler(w);
        if (done)
            core()->sceneIO()->cancel();
        return done;
    });
    // The fixture's load() installs its own answerer, which knows nothing of cancelling, so the
    // file is loaded without it.
    const RunResult r = iotest::load(iotest::writeFile(dir.path(), "many.xyz", content));
    EXPECT_TRUE(r.done);
    EXPECT_FALSE(r.result);
    EXPECT_TRUE(r.errors.isEmpty());
    EXPECT_TRUE(iotest::models().empty());
}

TEST_F(XyzImportTest, DialogKeepsChoicesWhenThePreviewChanges)
{
    const QString path = iotest::writeFile(dir.path(), "pre.xyz", "header line\n1;2;3;4\n5;6;7;8\n");
    auto file = std::make_shared<QFile>(path);
    ASSERT_TRUE(file->open(QIODevice::ReadOnly));
    // The dialog is built directly on an open file and never shown. The test works on its child
    // widgets, found by object name, so those names must not change.
    XyzImportOptionsDialog dialog(file, nullptr);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("XYZ Options"));
    auto* table = dialog.findChild<QTableWidget*>("tableWidget");
    auto* separator = dialog.findChild<QLineEdit*>("separatorEdit");
    auto* skip = dialog.findChild<QSpinBox*>("skipLinesBox");
    ASSERT_TRUE(table && separator && skip);
    EXPECT_EQ(dialog.findChild<QLineEdit*>("filenameEdit")->text(), QDir::toNativeSeparators(path));
    EXPECT_EQ(skip->maximum(), 99);
    // Blank separator: "header line" gives two columns, "1;2;3;4" one.
    EXPECT_EQ(table->columnCount(), 2);
    // Row 0 holds the combo boxes, which leaves ten rows for previewed lines.
    EXPECT_EQ(table->rowCount(), 11);
    // Looks the box up anew on each call, because a change of separator can remove columns
    // together with their boxes, and a stored pointer could then dangle.
    auto box = [&](int c) { return qobject_cast<QComboBox*>(table->cellWidget(0, c)); };
    ASSERT_TRUE(box(0) && box(1));
    EXPECT_EQ(box(0)->count(), 15);
    EXPECT_EQ(box(0)->currentData().toInt(), int(CoordX));
    EXPECT_EQ(box(0)->itemText(13), QStringLiteral("Grayscale (0-255)"));
    // Selects by column kind and not by index, so this step doesn't depend on the order of the
    // entries.
    box(1)->setCurrentIndex(box(1)->findData(int(NormalZ)));

    QTest::keyClicks(separator, ";");
    // "header line" is one field now, "1;2;3;4" four.
    EXPECT_EQ(table->columnCount(), 4);
    EXPECT_EQ(box(1)->currentData().toInt(), int(NormalZ)); // kept
    // New columns start with a default taken from their position: the third is Z and those after
    // it are ignored.
    EXPECT_EQ(box(2)->currentData().toInt(), int(CoordZ));
    EXPECT_EQ(box(3)->currentData().toInt(), int(Ignore));
    EXPECT_EQ(table->item(1, 0)->text(), QStringLiteral("header line"));
    // Skipping the header moves the data up one line: table row 1 now shows "1;2;3;4" and row 2
    // "5;6;7;8". Row 3 has run out of input but still has an item, with empty text. The choice in
    // the second column survives this change too.
    skip->setValue(1);
    EXPECT_EQ(table->columnCount(), 4);
    EXPECT_EQ(table->item(1, 3)->text(), QStringLiteral("4"));
    EXPECT_EQ(table->item(2, 0)->text(), QStringLiteral("5"));
    EXPECT_EQ(table->item(3, 0)->text(), QString());
    EXPECT_EQ(box(1)->currentData().toInt(), int(NormalZ));

    // The caller owns the returned options, so they go straight into a unique_ptr.
    std::unique_ptr<XyzImportOptions> options(dialog.options());
    EXPECT_EQ(options->skipLines, 1);
    EXPECT_EQ(options->separator, QChar(';'));
    EXPECT_EQ(options->columns, (QList<XyzColumnType>{CoordX, NormalZ, CoordZ, Ignore}));

    // Columns that go away lose their choice.
    separator->clear();
    // No line contains a comma, so each is a single field and the table shrinks from four columns
    // to one, which drops the NormalZ choice.
    QTest::keyClicks(separator, ",");
    EXPECT_EQ(table->columnCount(), 1);
    separator->clear();
    QTest::keyClicks(separator, ";");
    EXPECT_EQ(table->columnCount(), 4);
    // The second column is new again and so has its default, Y, not the earlier NormalZ.
    EXPECT_EQ(box(1)->currentData().toInt(), int(CoordY));
}

TEST_F(XyzImportTest, DialogWithoutAnOpenFileStaysEmpty)
{
    // The file is neither opened nor present on disk. The dialog must still be usable: no preview,
    // no columns, and a blank as separator.
    XyzImportOptionsDialog dialog(std::make_shared<QFile>(dir.filePath("closed.xyz")), nullptr);
    EXPECT_EQ(dialog.findChild<QTableWidget*>("tableWidget")->columnCount(), 0);
    std::unique_ptr<XyzImportOptions> options(dialog.options());
    EXPECT_TRUE(options->columns.isEmpty());
    EXPECT_EQ(options->separator, QChar(' '));
}

} // namespace
