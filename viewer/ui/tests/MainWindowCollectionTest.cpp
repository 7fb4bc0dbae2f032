// The main window's collection commands, driven through its actions.
#include "WindowTestSupport.h"

#include <QFileDialog>
#include <QImage>
#include <QJsonObject>
#include <QListWidget>
#include <QTemporaryDir>

#include "collection/QivDatabase.h"
#include "core/Config.h"
#include "render/Graphics.h"
#include "scene/Mesh.h"
#include "scene/Node.h"
#include "collection/QivDbExplorer.h"
#include "collection/QivProgressDialog.h"
#include "testing/Scenario.h"

namespace {

// Reads the database with the command-line program, so the checks do not rest on QivDatabase's own
// queries. Error output is appended, which makes a failed statement show up in the comparison. The
// result keeps the newline after each row. The file name is joined to the folder without a
// separator, so the folder string has to end with one.
std::string sqlite(const std::string& statement)
{
    const auto r = qivtest::runProgram("/usr/bin/sqlite3", {QivDatabase::collectionFolder().toStdString() + "qiv.sql",
                                                            statement});
    return r.out + r.err;
}

// Answers the collection explorer by choosing `id` (from the dialog's own loop).
std::function<bool(QWidget*)> chooseScan(int id, QList<int>* preselected = nullptr)
{
    // `id` is copied into the handler, but `preselected` is a plain pointer, so the caller's list
    // must outlive the handler.
    return [id, preselected](QWidget* w) {
        auto* explorer = qobject_cast<QivDbExplorer*>(w);
        if (!explorer)
            return false;
        // The handler can meet the same explorer repeatedly while it is open. The mark on the
        // widget makes the choice happen once; a new explorer has no such property, which reads as
        // false.
        if (explorer->property("answered").toBool())
            return true;
        explorer->setProperty("answered", true);
        if (preselected) {
            for (QListWidgetItem* item : explorer->list()->selectedItems())
                *preselected << item->data(QivDbExplorer::IdRole).toInt();
        }
        // The queued call runs from the event loop after this handler has returned. With the
        // explorer as its context object, Qt drops the call if the explorer is destroyed first.
        QMetaObject::invokeMethod(
            explorer,
            [explorer, id] {
                QListWidget* list = explorer->list();
                // Clears any preselection, so that only the item with `id` is selected on accept.
                // If no item has that id, nothing is.
                list->clearSelection();
                for (int i = 0; i < list->count(); ++i) {
                    if (list->item(i)->data(QivDbExplorer::IdRole).toInt() == id)
                        list->item(i)->setSelected(true);
                }
                explorer->doaccept();
            },
            Qt::QueuedConnection);
        return true;
    };
}

std::function<bool(QWidget*)> answerFileDialog(const QString& path)
{
    return [path](QWidget* w) {
        if (dynamic_cast<QivProgressDialog*>(w))
            return true; // it ends by itself
        auto* dialog = qobject_cast<QFileDialog*>(w);
        if (!dialog)
            return false;
        // The path is typed once per dialog; further meetings with the same one only report it as
        // handled.
        if (!dialog->property("answered").toBool()) {
            dialog->setProperty("answered", true);
            qivui::typeIntoFileDialog(dialog, path);
        }
        return true;
    };
}

} // namespace

QIV_UI_CORE_TEST(MainWindowCollection, TheCommandsAreOfferedAsTheSceneAllows)
{
    qivui::WindowSession w;
    for (QAction* a : {w.ui()->actionCollection, w.ui()->actionImportCollection, w.ui()->actionExportCollection})
        EXPECT_TRUE(a->isEnabled()) << a->objectName().toStdString();
    EXPECT_FALSE(w.ui()->actionAddToCollection->isEnabled());
    QTemporaryDir dir;
    ASSERT_TRUE(w.load(qivui::writeTriangle(dir.filePath("tri.obj"))));
    EXPECT_TRUE(w.ui()->actionAddToCollection->isEnabled());
}

QIV_UI_CORE_TEST(MainWindowCollection, AddingTheModelMakesANewScanWithItsPreviewAndPointsTheModelThere)
{
    qivui::WindowSession w;
    QTemporaryDir dir;
    // The name has two dots on purpose: the scan is named by the part before the first one, so
    // "scan.final.obj" is stored as "scan".
    ASSERT_TRUE(w.load(qivui::writeTriangle(dir.filePath("scan.final.obj"))));
    // Remembered because the command has to leave the table setting as it found it.
    const bool table = core()->config()->isTableShown();
    w.ui()->actionAddToCollection->trigger();
    // The work goes on after trigger() returns, and the message box marks its end. The database
    // and the files are looked at only after that.
    ASSERT_TRUE(qivui::waitFor([&] { return !w.answerer.texts().isEmpty(); }, 30000));
    EXPECT_EQ(w.answerer.texts().last(), QStringLiteral("Model is successfully added to collection!"));
    EXPECT_EQ(core()->config()->isTableShown(), table);

    // sqlite3 separates columns with a bar and ends each row with a newline.
    EXPECT_EQ(sqlite("SELECT NAME,SERIALNUMBER,CLOSED FROM DATA;"), "scan|file|1\n");
    const std::string folder = sqlite("SELECT FOLDER FROM DATA;");
    // Cuts off the newline that ends the row: "abc\n" has 4 characters, and the first 3 are kept.
    const QString output =
        QivDatabase::collectionFolder() + QString::fromStdString(folder.substr(0, folder.size() - 1)) + "/output/";
    EXPECT_TRUE(QFileInfo::exists(output + "mesh.obj"));
    const QImage preview(output + "thumbnail.png");
    EXPECT_EQ(preview.size(), QSize(400, 300));
    // The rendering shows the triangle, not only the background.
    QSet<QRgb> colours;
    // Every fifth pixel in both directions is enough: 80 columns by 60 rows make 4800 samples of a
    // 400 by 300 picture. A plain background would leave a single colour in the set.
    for (int y = 0; y < preview.height(); y += 5)
        for (int x = 0; x < preview.width(); x += 5)
            colours.insert(preview.pixel(x, y));
    EXPECT_GT(colours.size(), 1);

    CModel* model = w.firstModel();
    // From here on the shown model belongs to the scan: it has an id, its location is the copy in
    // the output folder, and it cannot be added a second time.
    ASSERT_TRUE(model->collectionId().has_value());
    QJsonObject info;
    ASSERT_TRUE(w->collection()->getInfo(*model->collectionId(), info));
    EXPECT_EQ(w->windowTitle(), info.value("longname").toString());
    EXPECT_EQ(model->location()->fileName(), output + "mesh.obj");
    EXPECT_FALSE(w.ui()->actionAddToCollection->isEnabled());
}

namespace {

// Searches depth first, taking a node's own meshes before those of its children. Returns null when
// the whole subtree has none.
CMesh* firstMesh(CNode* node)
{
    if (!node->meshes().empty())
        return node->meshes().front();
    for (CNode* child : node->children()) {
        if (CMesh* m = firstMesh(child))
            return m;
    }
    return nullptr;
}

} // namespace

QIV_UI_CORE_TEST(MainWindowCollection, OnlyTheGivenModelIsSavedIntoTheScan)
{
    qivui::WindowSession w;
    QTemporaryDir dir;
    ASSERT_TRUE(w.load(qivui::writeTriangle(dir.filePath("bunny.obj"))));
    // A second shown model in the scene (as a simplification leaves it).
    core()->graphics()->makeCurrent();
    CMesh* source = firstMesh(w.firstModel()->rootNode());
    ASSERT_NE(source, nullptr);
    // Reading the source mesh and building the copy both happen between makeCurrent() and
    // doneCurrent(), while the graphics context is current.
    CMeshData data = source->getMeshData();
    // The copy keeps its three vertices but lies elsewhere, so a save that took in both models
    // would write six vertices.
    for (glm::vec3& p : data.positions)
        p += glm::vec3(10.0f);
    auto* other = new CModel("remeshed");
    other->rootNode()->addMesh(CMesh::fromMeshData(data));
    core()->graphics()->doneCurrent();
    core()->scene()->addModel(other);
    ASSERT_EQ(core()->scene()->models().size(), 2u);

    w.ui()->actionAddToCollection->trigger();
    ASSERT_TRUE(qivui::waitFor([&] { return !w.answerer.texts().isEmpty(); }, 30000));
    EXPECT_EQ(w.answerer.texts().last(), QStringLiteral("Model is successfully added to collection!"));
    const std::string folder = sqlite("SELECT FOLDER FROM DATA;");
    const std::string mesh = qivtest::readFile(QivDatabase::collectionFolder().toStdString() +
                                               folder.substr(0, folder.size() - 1) + "/output/mesh.obj");
    // Counts the vertex lines of the OBJ text. The space after the v keeps "vt" and "vn" lines
    // out.
    size_t vertices = 0;
    for (size_t at = mesh.find("\nv "); at != std::string::npos; at = mesh.find("\nv ", at + 1))
        ++vertices;
    // The loop needs a newline before each match, so a vertex on the very first line is added
    // here. rfind() with position 0 tests only the start of the text, and the comparison adds 1 or
    // 0.
    vertices += mesh.rfind("v ", 0) == 0;
    EXPECT_EQ(vertices, 3u) << mesh;
    EXPECT_EQ(sqlite("SELECT NAME FROM DATA;"), "bunny\n");
    EXPECT_TRUE(other->isShown()); // shown again after the save
}

QIV_UI_CORE_TEST(MainWindowCollection, OpenFromTheCollectionLoadsTheChosenScanAndPreselectsTheShownOne)
{
    qivui::WindowSession w;
    QivDatabase* db = w->collection();
    QTemporaryDir dir;
    const int first = db->importScan(qivui::writeTriangle(dir.filePath("a.obj")), QString(), {}, QString(), "first");
    const int second = db->importScan(qivui::writeTriangle(dir.filePath("b.obj")), QString(), {}, QString(), "second");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, first);

    w.dialogHandler = chooseScan(first);
    // The spy exists before the command runs, so the signal cannot be missed.
    QSignalSpy finished(core()->sceneIO(), &CSceneIO::finished);
    w.ui()->actionCollection->trigger();
    // The signal alone is not enough; the test goes on only when the state is back to 0 as well.
    ASSERT_TRUE(qivui::waitFor([&] { return !finished.isEmpty() && core()->sceneIO()->state() == 0; }, 30000));
    ASSERT_TRUE(w.firstModel()->collectionId().has_value());
    EXPECT_EQ(*w.firstModel()->collectionId(), first);
    QJsonObject info;
    ASSERT_TRUE(db->getInfo(first, info));
    EXPECT_EQ(w->windowTitle(), info.value("longname").toString());

    // With a scan shown, the explorer preselects it; closing it loads nothing.
    QList<int> preselected;
    w.dialogHandler = [&](QWidget* widget) {
        auto* explorer = qobject_cast<QivDbExplorer*>(widget);
        if (!explorer)
            return false;
        for (QListWidgetItem* item : explorer->list()->selectedItems())
            preselected << item->data(QivDbExplorer::IdRole).toInt();
        // Queued, so that the explorer closes from its own loop after the handler has returned.
        QMetaObject::invokeMethod(explorer, "reject", Qt::QueuedConnection);
        return true;
    };
    finished.clear();
    w.ui()->actionCollection->trigger();
    // value(0) gives 0 for an empty list and `first` is above 0, so a missing preselection fails
    // here too.
    EXPECT_EQ(preselected.value(0), first);
    // No signal reports that a load did not start, so the test gives one some time to appear.
    QTest::qWait(200);
    EXPECT_TRUE(finished.isEmpty());
    EXPECT_EQ(*w.firstModel()->collectionId(), first);
}

QIV_UI_CORE_TEST(MainWindowCollection, ExportAndImportGoThroughTheFileDialogs)
{
    qivui::WindowSession w;
    QivDatabase* db = w->collection();
    QTemporaryDir dir;
    // The collection must hold a scan, so that the later import meets one it already has.
    ASSERT_GT(db->importScan(qivui::writeTriangle(dir.filePath("a.obj")), QString(), {}, QString(), "first"), 0);
    const QString file = dir.filePath("all.qiv");
    w.dialogHandler = answerFileDialog(file);
    w.ui()->actionExportCollection->trigger();
    ASSERT_TRUE(qivui::waitFor([&] { return !w.answerer.texts().isEmpty(); }, 30000));
    EXPECT_EQ(w.answerer.texts().last(), QStringLiteral("Your collection was exported"));
    ASSERT_TRUE(QFileInfo::exists(file));

    w.dialogHandler = answerFileDialog(file);
    w.ui()->actionImportCollection->trigger();
    // The text of the export is still in the list, so the import's message is the second one.
    ASSERT_TRUE(qivui::waitFor([&] { return w.answerer.texts().size() >= 2; }, 30000));
    // Importing the collection's own export brings nothing new, which has its own message.
    EXPECT_EQ(w.answerer.texts().last(),
              QStringLiteral("The contents of the imported .qiv file are already present in the collection. Import "
                             "has not modified your collection."));
}
