// The collection explorer on a real collection made by the fixture script,
// driven through its slots, keys and mouse as a user would, under Xvfb.
#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QTest>
#include <QTimer>

#include <filesystem>

#include "CollectionTestSupport.h"
#include "collection/QivDatabase.h"
#include "collection/QivDbExplorer.h"
#include "collection/QivInputDialog.h"
#include "testing/ModalAnswerer.h"
#include "ui/Resources.h"

using collectiontest::collectionFolder;
using collectiontest::makeFixture;
using collectiontest::sqlite;
namespace fs = std::filesystem;

namespace {

// Folders of scans 1 and 2 in the "export" fixture. The date has the day first, so 04.05.2021 is 4
// May.
const std::string kA = "scan_AAA111_04.05.2021-10.00.00";
const std::string kB = "scan_BBB222_07.06.2022-11.30.45";

// Unlike ensureApp, this uses a real display where DISPLAY is set and registers the icon
// resources. The platform has to be chosen before the application object exists. argc and argv are
// static because QApplication keeps referring to them as long as it lives.
void ensureGuiApp()
{
    static int argc = 1;
    static char name[] = "collection_explorer_tests";
    static char* argv[] = {name, nullptr};
    if (!qApp) {
        // A real X server when there is one (scripts/test runs under Xvfb).
        if (qgetenv("DISPLAY").isEmpty())
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // The application is not deleted and serves the tests until the process ends. Its name,
        // taken from argv[0], matters to canAddMoreScans.
        new QApplication(argc, argv);
        qivInitResources();
    }
}

// What selectScan gives the explorer: ScanInfo of the finished scans, newest first.
QJsonArray scanInfos(QivDatabase& db, const QList<int>& ids)
{
    QJsonArray array;
    for (int id : ids) {
        QJsonObject info;
        // getInfo refuses scans that are still open, so the ids passed in must belong to closed or
        // reprocessed rows.
        EXPECT_TRUE(db.getInfo(id, info)) << id;
        info.insert("valid", db.wasScanCompletedOnce(id));
        // A scan without a usable mesh has an empty path. It gets its folder instead, so that its
        // entry still points somewhere.
        if (info.value("path").toString().isEmpty())
            info.insert("path", QivDatabase::collectionFolder() + info.value("folder").toString());
        array.append(info);
    }
    return array;
}

// Returns the ids in display order and leaves out hidden entries, so one helper serves both the
// sorting and the search checks.
QList<int> shownIds(const QListWidget* list)
{
    QList<int> ids;
    for (int i = 0; i < list->count(); ++i) {
        if (!list->item(i)->isHidden())
            ids << list->item(i)->data(QivDbExplorer::IdRole).toInt();
    }
    return ids;
}

QStringList texts(const QListWidget* list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

// Returns null when the list has no entry for the id, which the delete test uses to see that an
// entry is gone.
QListWidgetItem* itemOf(const QListWidget* list, int id)
{
    for (int i = 0; i < list->count(); ++i) {
        if (list->item(i)->data(QivDbExplorer::IdRole).toInt() == id)
            return list->item(i);
    }
    return nullptr;
}

// Each id must have an entry in the list, because the result of itemOf is used without a null
// check.
void selectOnly(QListWidget* list, const QList<int>& ids)
{
    list->clearSelection();
    for (int id : ids)
        itemOf(list, id)->setSelected(true);
}

QStringList actionTexts(const QList<QAction*>& actions)
{
    QStringList out;
    for (QAction* a : actions)
        out << a->text();
    return out;
}

// Members are destroyed in reverse order: answerer, then database, then home, so the database goes
// before its folder. An explorer returned by open() is a local of the test and goes before all
// three.
class Explorer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ensureGuiApp();
        // Message boxes are answered with OK unless a test calls setButton. A handler set by a
        // test sees each dialog first, and returning false leaves it to the default answer.
        answerer = std::make_unique<qivtest::ModalAnswerer>(QMessageBox::Ok);
        // The collection has to be complete before the database opens it on the next line.
        makeFixture(home, "export");
        db = std::make_unique<QivDatabase>(nullptr);
        ASSERT_TRUE(db->isEnabled());
    }
    // Shows the explorer with show(), so the test keeps control and can call slots directly, where
    // selectScan blocks until the dialog closes. openId is the scan in use by the viewer, or -1
    // for none. The wait for exposure is needed before mouse events and geometry mean anything.
    std::unique_ptr<QivDbExplorer> open(int openId)
    {
        // The fixture has six rows, and these five ids are the ones selectScan offers, in its
        // order from newest to oldest.
        auto explorer = std::make_unique<QivDbExplorer>(db.get(), scanInfos(*db, {5, 3, 2, 1, 6}), openId);
        explorer->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(explorer.get()));
        return explorer;
    }
    qivtest::TempHome home;
    std::unique_ptr<QivDatabase> db;
    std::unique_ptr<qivtest::ModalAnswerer> answerer;
};

} // namespace

TEST_F(Explorer, SelectScanShowsTheFinishedScansNewestFirstAndReturnsTheChoice)
{
    QList<int> seen;
    QString title;
    QList<int> preselected;
    bool normalView = false;
    // selectScan does not return until the dialog closes, so everything to be seen or done inside
    // it happens in this handler.
    answerer->setHandler([&](QWidget* w) {
        auto* explorer = qobject_cast<QivDbExplorer*>(w);
        // The handler can be called again for the same dialog. Once seen is filled, it just
        // reports the explorer as dealt with, so the choice is queued once.
        if (!explorer || !seen.isEmpty())
            return explorer != nullptr;
        seen = shownIds(explorer->list());
        title = explorer->windowTitle();
        for (QListWidgetItem* item : explorer->list()->selectedItems())
            preselected << item->data(QivDbExplorer::IdRole).toInt();
        normalView = explorer->list()->viewMode() == QListView::IconMode &&
                     explorer->list()->iconSize() == QSize(200, 150) && explorer->list()->spacing() == 17;
        // From the dialog's own loop, not from inside the answerer->
        QMetaObject::invokeMethod(
            explorer,
            [explorer] {
                // Scan 2 was preselected, so choosing scan 1 shows that the result follows the
                // selection and not the id passed in.
                selectOnly(explorer->list(), {1});
                explorer->doaccept();
            },
            Qt::QueuedConnection);
        return true;
    });
    // These start values could not come from the collection, so the checks below show that
    // selectScan wrote them.
    int id = -7;
    QString path = "untouched";
    QString longName;
    ASSERT_TRUE(db->selectScan(id, path, longName, 2));
    // This is the same list that open() builds by hand, which ties the other tests to what
    // selectScan really shows.
    EXPECT_EQ(seen, (QList<int>{5, 3, 2, 1, 6}));
    EXPECT_EQ(title, "This is your collection");
    EXPECT_EQ(preselected, QList<int>{2});
    EXPECT_TRUE(normalView);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(path.toStdString(), collectionFolder(home) + kA + "/output/mesh.obj");
    EXPECT_TRUE(longName.startsWith("Bust scanned on AAA111 @ ")) << longName.toStdString();
}

TEST_F(Explorer, AnEmptyCollectionWarnsOnOkAndClosingReturnsNothing)
{
    qivtest::TempHome empty;
    // The first database belongs to the fixture's home. It is closed and replaced now that the
    // empty home is in place, so that the new one works on the empty collection.
    db.reset();
    db = std::make_unique<QivDatabase>(nullptr);
    int count = -1;
    QStringList menu{"not run"};
    answerer->setHandler([&](QWidget* w) {
        auto* explorer = qobject_cast<QivDbExplorer*>(w);
        // count also serves as the marker for the first visit, being -1 until then. A list of seen
        // ids would not do, as it stays empty here.
        if (!explorer || count >= 0)
            return explorer != nullptr;
        count = explorer->list()->count();
        menu = actionTexts(explorer->contextActions());
        QMetaObject::invokeMethod(
            explorer,
            [explorer] {
                explorer->doaccept(); // warns, stays open
                // The reject is posted to the event loop, so it runs after doaccept has shown its
                // warning and returned.
                QTimer::singleShot(0, explorer, &QDialog::reject);
            },
            Qt::QueuedConnection);
        return true;
    });
    int id = -7;
    QString path = "untouched";
    QString longName = "untouched";
    EXPECT_FALSE(db->selectScan(id, path, longName, -1));
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(menu.isEmpty());
    EXPECT_EQ(answerer->texts(), QStringList{"You need to select a single scan for this function"});
    EXPECT_EQ(answerer->titles().value(0), "Could not open a scan");
    // A cancelled choice leaves all three outputs as the caller set them.
    EXPECT_EQ(id, -7);
    EXPECT_EQ(path, "untouched");
    EXPECT_EQ(longName, "untouched");
}

TEST_F(Explorer, EntriesCarryTheirScanInfoInTheirRoles)
{
    auto explorer = open(-1);
    const QListWidgetItem* a = itemOf(explorer->list(), 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(), "Bust");
    EXPECT_EQ(a->data(QivDbExplorer::NameRole).toString(), "Bust");
    EXPECT_EQ(a->data(QivDbExplorer::SerialRole).toString(), "AAA111");
    // The 125 milliseconds are not in the folder name, so the value comes from the database row.
    EXPECT_EQ(a->data(QivDbExplorer::CreatedRole).toString(), "2021-05-04 10:00:00-125");
    EXPECT_EQ(a->data(QivDbExplorer::ClosedRole).toInt(), 1);
    EXPECT_EQ(a->data(QivDbExplorer::P3dUrlRole).toString(), "https://p3d.in/abc");
    EXPECT_EQ(a->data(QivDbExplorer::SketchfabUrlRole).toString(), "https://sketchfab.com/m/1");
    EXPECT_FLOAT_EQ(a->data(QivDbExplorer::DistanceRole).toFloat(), 2.5f);
    EXPECT_EQ(a->data(QivDbExplorer::SpeedRole).toInt(), 2);
    EXPECT_EQ(a->data(QivDbExplorer::SidesRole).toInt(), 3);
    EXPECT_TRUE(a->data(QivDbExplorer::ValidRole).toBool());
    // An imported model's serial shows as unknown; a scan without mesh carries its folder.
    EXPECT_EQ(itemOf(explorer->list(), 3)->data(QivDbExplorer::SerialRole).toString(), "unknown");
    const QListWidgetItem* gone = itemOf(explorer->list(), 6);
    EXPECT_FALSE(gone->data(QivDbExplorer::ValidRole).toBool());
    EXPECT_EQ(gone->data(QivDbExplorer::PathRole).toString().toStdString(),
              collectionFolder(home) + "scan_EEE555_01.01.2020-00.00.00");
}

TEST_F(Explorer, ScansThatAreNotReadyAreRefusedAndTheDialogStaysOpen)
{
    auto explorer = open(-1);
    // Two ways of not being ready: scan 5 has a CLOSED value for reprocessing, scan 6 is closed
    // but has no mesh. Both must give the same message.
    for (int id : {5, 6}) { // reprocessing; finished without a mesh
        SCOPED_TRACE(id);
        QListWidgetItem* item = itemOf(explorer->list(), id);
        const QRect rect = explorer->list()->visualItemRect(item);
        explorer->list()->scrollToItem(item);
        QTest::mouseClick(explorer->list()->viewport(), Qt::LeftButton, {}, rect.center());
        // A double click means open, so it runs into the same check as OK would.
        QTest::mouseDClick(explorer->list()->viewport(), Qt::LeftButton, {}, rect.center());
        EXPECT_TRUE(explorer->isVisible());
        // 0 is also the result of a dialog that was not finished yet. Together with the visible
        // window it shows that nothing was accepted.
        EXPECT_EQ(explorer->result(), 0);
        // This must stop the test on failure, since last() may not be called on an empty list.
        ASSERT_FALSE(answerer->texts().isEmpty());
        EXPECT_EQ(answerer->texts().last(), "This scan is not proper processed yet and cannot be opened");
    }
    // Several selected: OK asks for one.
    selectOnly(explorer->list(), {1, 2});
    explorer->doaccept();
    EXPECT_EQ(answerer->texts().last(), "You need to select a single scan for this function");
    EXPECT_TRUE(explorer->isVisible());
}

TEST_F(Explorer, SortingViewsAndSearch)
{
    auto explorer = open(-1);
    QListWidget* list = explorer->list();
    EXPECT_EQ(shownIds(list), (QList<int>{5, 3, 2, 1, 6})); // date, newest first
    explorer->sortByName();
    // The sort key and the direction are separate. The list started with the newest first, so
    // changing to names keeps the descending order and runs from Vase to Again.
    EXPECT_EQ(texts(list), (QStringList{"Vase", "Imported", "Gone", "Bust", "Again"}));
    explorer->sortAscending();
    EXPECT_EQ(texts(list), (QStringList{"Again", "Bust", "Gone", "Imported", "Vase"}));
    explorer->sortByDate();
    // The ascending order chosen above still holds, so going back to dates now puts the oldest
    // first.
    EXPECT_EQ(shownIds(list), (QList<int>{6, 1, 2, 3, 5}));

    explorer->viewList();
    EXPECT_EQ(list->viewMode(), QListView::ListMode);
    // The icon sizes keep a 4:3 shape: 50 wide gives 37.5, rounded to 38.
    EXPECT_EQ(list->iconSize(), QSize(50, 38));
    EXPECT_EQ(list->spacing(), 5);
    EXPECT_TRUE(itemOf(list, 1)->text().startsWith("Bust scanned on AAA111"));
    // The search looks at the shown text: the serial is found in the list view only.
    QTest::keyClicks(explorer->searchEdit(), "aaa111");
    // The typed text is in lower case and the serial in upper case, so the search ignores case.
    EXPECT_EQ(shownIds(list), QList<int>{1});
    EXPECT_TRUE(explorer->clearSearchAction()->isVisible());
    // A sort shows names again, also in the list view.
    explorer->sortDecending();
    EXPECT_EQ(itemOf(list, 1)->text(), "Bust");
    // Sorting replaced the long names with plain ones, and no plain name contains "aaa111".
    // Running the filter again therefore hides all entries.
    explorer->filterChanged(explorer->searchEdit()->text());
    EXPECT_TRUE(shownIds(list).isEmpty());
    explorer->clearSearch();
    EXPECT_EQ(shownIds(list).size(), 5);
    EXPECT_FALSE(explorer->clearSearchAction()->isVisible());

    // The three icon views differ only in size and spacing, so a table of slots with the expected
    // values covers them. Each one also has to leave the list mode set above.
    const struct
    {
        void (QivDbExplorer::*slot)();
        QSize icon;
        int spacing;
    } views[] = {{&QivDbExplorer::viewLarge, {400, 300}, 35},
                 {&QivDbExplorer::viewNormal, {200, 150}, 17},
                 {&QivDbExplorer::viewSmall, {100, 75}, 10}};
    for (const auto& v : views) {
        (explorer.get()->*v.slot)();
        EXPECT_EQ(list->viewMode(), QListView::IconMode);
        EXPECT_EQ(list->iconSize(), v.icon);
        EXPECT_EQ(list->spacing(), v.spacing);
        EXPECT_EQ(itemOf(list, 1)->text(), "Bust");
    }

    explorer->resize(1400, 760);
    // The resize has to be processed by the event loop before the new width can be read.
    QTest::qWait(20);
    // The search field takes half the window, 1400 / 2 = 700, but does not go below 300: at 500
    // wide, half would be 250.
    EXPECT_EQ(explorer->searchEdit()->width(), 700);
    explorer->resize(500, 760);
    QTest::qWait(20);
    EXPECT_EQ(explorer->searchEdit()->width(), 300);
    EXPECT_EQ(explorer->searchEdit()->objectName(), "QivExplorerSearchEdit");
    EXPECT_EQ(explorer->searchEdit()->maxLength(), 50);
    EXPECT_EQ(explorer->searchEdit()->placeholderText(), "Search...");
}

TEST_F(Explorer, BadgesArePaintedWhereTheyBelong)
{
    auto explorer = open(-1);
    QTemporaryDir dir;
    const QString thumb = dir.filePath("t.png");
    // The thumbnail has exactly the size that is rendered, so no scaling shifts or blends the
    // pixels. The single colour makes anything painted over it stand out.
    QImage plain(200, 150, QImage::Format_RGB32);
    plain.fill(QColor(10, 20, 30));
    ASSERT_TRUE(plain.save(thumb));
    const QImage p3d(":/QivDatabase/icons/p3d.png");
    const QImage sketchfab(":/QivDatabase/icons/sketchfab.png");
    const QImage turbo(":/QivDatabase/icons/turbo.png");
    // The corners below are worked out from these sizes, so a changed icon should stop the test
    // here and not in a pixel comparison.
    ASSERT_EQ(p3d.size(), QSize(32, 32));
    ASSERT_EQ(sketchfab.size(), QSize(32, 32));
    ASSERT_EQ(turbo.size(), QSize(64, 44));
    // The badge's own opaque centre pixel, placed by its top-left corner.
    auto badgeAt = [](const QImage& icon, const QImage& badge, QPoint corner) {
        const QPoint c(badge.width() / 2, badge.height() / 2);
        return icon.pixel(corner + c) == badge.pixel(c);
    };
    auto render = [&](bool valid, int speed, const char* sf, const char* p) {
        return explorer->makeIconForItem(valid, speed, sf, p, thumb).pixmap(200, 150).toImage();
    };
    // The bottom right place: 200 - 32 - 20 = 148 and 150 - 32 - 5 = 113, so the badge's top-left
    // corner is at (148, 113).
    const QPoint p3dCorner(200 - 32 - 20, 150 - 32 - 5);
    QImage img = render(true, 0, "", "https://p3d.in/x");
    EXPECT_TRUE(badgeAt(img, p3d, p3dCorner));
    img = render(true, 0, "https://sketchfab.com/x", "");
    EXPECT_TRUE(badgeAt(img, sketchfab, p3dCorner)); // alone it takes the corner
    img = render(true, 0, "https://sketchfab.com/x", "https://p3d.in/x");
    EXPECT_TRUE(badgeAt(img, p3d, p3dCorner));
    // With both links, the Sketchfab badge moves up to (148, 71). That is 42 pixels higher: the
    // badge's 32 plus a gap of 10.
    EXPECT_TRUE(badgeAt(img, sketchfab, QPoint(200 - 32 - 20, 150 - 32 - 32 - 15)));
    EXPECT_TRUE(badgeAt(render(true, 3, "", ""), turbo, QPoint(0, 0)));
    // Pixel (32, 22) is the centre of the turbo badge. The speed of 3 would earn the badge, but
    // valid is false.
    EXPECT_EQ(render(false, 3, "", "").pixel(32, 22), plain.pixel(32, 22)); // not valid: no turbo
    EXPECT_EQ(render(true, 0, "", "").pixel(32, 22), plain.pixel(32, 22));
    // Selected entries are not tinted.
    const QIcon icon = explorer->makeIconForItem(true, 0, "", "", thumb);
    // Pixel (100, 75) lies in the middle of the picture, outside all badge places, so a highlight
    // colour for selected items would show there.
    EXPECT_EQ(icon.pixmap(200, 150, QIcon::Selected).toImage().pixel(100, 75), plain.pixel(100, 75));
}

TEST_F(Explorer, TheContextMenuOffersWhatTheSelectionAllows)
{
    auto explorer = open(-1);
    QListWidget* list = explorer->list();
    list->clearSelection();
    EXPECT_TRUE(explorer->contextActions().isEmpty());
    selectOnly(list, {1}); // has input/ and lttc/
    // Compress is offered as long as there is something to remove from the folder, here input/ and
    // lttc/.
    EXPECT_EQ(actionTexts(explorer->contextActions()),
              (QStringList{"Delete", "&Compress", "&Export", "&Rename", "Properties"}));
    selectOnly(list, {2}); // neither: already compressed
    EXPECT_EQ(actionTexts(explorer->contextActions()), (QStringList{"Delete", "&Export", "&Rename", "Properties"}));
    selectOnly(list, {1, 5}); // one not finished
    // Rename and Properties work on one scan, so they go with two selected. Compress goes too,
    // although scan 1 alone would allow it.
    EXPECT_EQ(actionTexts(explorer->contextActions()), (QStringList{"Delete", "&Export"}));

    // The menu itself: "View" and "Sort by" always, then the entries.
    QStringList shown;
    // ShowContextMenu does not return while the menu is open, so the timer must be started first.
    // It reads the menu from inside that loop and closes it, which lets the call return.
    QTimer::singleShot(200, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (QAction* a : menu->actions())
                shown << (a->isSeparator() ? QString("-") : a->text());
            menu->close();
        }
    });
    selectOnly(list, {1});
    explorer->ShowContextMenu(QPoint(5, 5));
    EXPECT_EQ(shown, (QStringList{"View", "Sort by", "-", "Delete", "&Compress", "&Export", "&Rename", "-",
                                  "Properties"}));

    // "Add scan" only for the scanning program, with the point-cloud backup present.
    qivtest::writeFile(collectionFolder(home) + kA + "/pcls/pcls_bckp.3dscan", "x");
    // The backup file now exists, yet the answer is no, because the application name is still that
    // of this test program.
    EXPECT_FALSE(explorer->canAddMoreScans(1));
    QCoreApplication::setApplicationName("QIV");
    EXPECT_TRUE(explorer->canAddMoreScans(1));
    EXPECT_FALSE(explorer->canAddMoreScans(2));
    // The application object is shared by the tests of this process, so the name is put back for
    // those that follow.
    QCoreApplication::setApplicationName("collection_explorer_tests");
}

TEST_F(Explorer, DeleteRefusesTheOpenScanAndOtherwiseRemovesRowFolderAndEntry)
{
    auto explorer = open(2);
    QListWidget* list = explorer->list();
    // Scan 1 could be deleted, but scan 2 is in use. The selection is refused as a whole: the row
    // count stays at 6, so scan 1 is not deleted either.
    selectOnly(list, {1, 2});
    explorer->deleteScan();
    EXPECT_EQ(answerer->texts(), QStringList{"Model is in use. Please reset the scene and try it again. [Warn. 0x1600:01] "});
    EXPECT_EQ(sqlite(home, "SELECT count(*) FROM DATA;"), "6\n");

    // Declining the question has to leave the table as it is.
    answerer->setButton(QMessageBox::No);
    selectOnly(list, {1});
    explorer->deleteScan();
    EXPECT_EQ(sqlite(home, "SELECT count(*) FROM DATA;"), "6\n");
    answerer->setButton(QMessageBox::Yes);
    // The selection outlived the declined question, so the same scan is deleted now without
    // selecting it again.
    explorer->deleteScan();
    EXPECT_EQ(answerer->texts().last().toStdString(),
              "By clicking 'YES', this will permanently delete the scan from your collection.\nAre you sure you would "
              "like to proceed?");
    EXPECT_EQ(answerer->titles().last(), "Delete of scans");
    EXPECT_EQ(sqlite(home, "SELECT count(*) FROM DATA WHERE ID=1;"), "0\n");
    // Row, folder and list entry are checked one by one, because deleting touches three places
    // that must stay in step.
    EXPECT_FALSE(fs::exists(collectionFolder(home) + kA));
    EXPECT_EQ(itemOf(list, 1), nullptr);
    // Five entries were shown, so four are left. Deleting two more below leaves two.
    EXPECT_EQ(list->count(), 4);

    selectOnly(list, {3, 5});
    explorer->deleteScan();
    EXPECT_TRUE(answerer->texts().last().contains("delete all 2 scans"));
    EXPECT_EQ(list->count(), 2);
}

TEST_F(Explorer, CompressAsksThenThinsTheFolders)
{
    auto explorer = open(-1);
    answerer->setButton(QMessageBox::Yes);
    selectOnly(explorer->list(), {1});
    explorer->compressScan();
    // Two boxes appear under the same title: first the question, then the message that it is done.
    EXPECT_EQ(answerer->titles(), (QStringList{"Compress of scans", "Compress of scans"}));
    EXPECT_EQ(answerer->texts().last(), "Compression is finished");
    EXPECT_FALSE(fs::exists(collectionFolder(home) + kA + "/input"));
    EXPECT_FALSE(fs::exists(collectionFolder(home) + kA + "/lttc"));
    EXPECT_TRUE(fs::exists(collectionFolder(home) + kA + "/output/mesh.obj"));
    // With input/ and lttc/ gone there is nothing left to remove, so the action is no longer
    // offered for this scan.
    EXPECT_FALSE(explorer->canCompressScans(1));
}

TEST_F(Explorer, RenameStoresTheNewName)
{
    auto explorer = open(-1);
    QString preset;
    // renameScan blocks in the input dialog, so the handler fills it in. Other widgets get false
    // and fall back to the button set for message boxes.
    answerer->setHandler([&](QWidget* w) {
        auto* input = qobject_cast<QivInputDialog*>(w);
        if (!input)
            return false;
        preset = input->text();
        EXPECT_EQ(input->windowTitle(), "Enter name of model");
        // The name contains markup on purpose: it must reach the database and the list entry
        // unchanged, as text.
        input->lineEdit()->setText("Renamed <b>bust</b>");
        // The accept is queued, so it runs in the dialog's own loop after this handler has
        // returned.
        QMetaObject::invokeMethod(input, "accept", Qt::QueuedConnection);
        return true;
    });
    selectOnly(explorer->list(), {1});
    explorer->renameScan();
    EXPECT_EQ(preset, "Bust");
    // The stored row and the visible entry are both checked, since the explorer has to update its
    // list as well as the database.
    EXPECT_EQ(sqlite(home, "SELECT NAME FROM DATA WHERE ID=1;"), "Renamed <b>bust</b>\n");
    EXPECT_EQ(itemOf(explorer->list(), 1)->text(), "Renamed <b>bust</b>");
}

TEST_F(Explorer, PropertiesShowEveryValueAsTextAndLinkOnlyWebAddresses)
{
    // The database is closed while the command line changes the file, then opened again so that
    // the explorer starts from the changed row.
    db.reset();
    // In SQL a doubled quote stands for one, so the stored address ends in m/'x.
    sqlite(home, "UPDATE DATA SET NAME='<img src=x onerror=1>', P3DURL='javascript:alert(1)', "
                 "SKETCHFABURL='https://sketchfab.com/m/''x' WHERE ID=2;");
    qivtest::writeFile(collectionFolder(home) + kB + "/output/mesh.obj", std::string(1536000, 'v'));
    db = std::make_unique<QivDatabase>(nullptr);
    auto explorer = open(-1);
    QString text;
    Qt::TextFormat format = Qt::AutoText;
    QString title;
    // infoScan returns once its box is closed, so a timer looks for the box every 50 ms from
    // within that loop. It finds it by object name, copies what is to be checked and closes it.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(top);
            if (box && box->isVisible() && box->objectName() == "QivScanProperties") {
                text = box->text();
                format = box->textFormat();
                title = box->windowTitle();
                box->close();
            }
        }
    });
    poll.start(50);
    selectOnly(explorer->list(), {2});
    explorer->infoScan();
    poll.stop();
    // The box shows rich text, so markup inside a value would take effect if it were not escaped
    // first.
    EXPECT_EQ(format, Qt::RichText);
    EXPECT_EQ(title, "Info about this scan");
    EXPECT_TRUE(text.startsWith("Name: &lt;img src=x onerror=1&gt;<br>Unit: BBB222<br>Date: 2022-06-07 11:30:45-000<br>"))
        << text.toStdString();
    // The mesh has 1536000 bytes, and divided by 1024 twice that is about 1.46. The expected 1.4
    // means the size is cut off after one digit, as rounding would give 1.5.
    EXPECT_TRUE(text.contains("File size: 1.4 MBs")) << text.toStdString();
    EXPECT_FALSE(text.contains("href='javascript")) << text.toStdString();
    // The javascript address is still shown, but as plain text without a link.
    EXPECT_TRUE(text.contains("javascript:alert(1)"));
    // The link attribute is enclosed in single quotes, so a quote in the address would end it
    // early. It is written as %27 there, while the visible text keeps the quote.
    EXPECT_TRUE(text.endsWith("<br>Sketchfab: <a href='https://sketchfab.com/m/%27x' style='color:lightblue'>"
                              "https://sketchfab.com/m/'x</a>"))
        << text.toStdString();

    selectOnly(explorer->list(), {1, 2});
    explorer->infoScan();
    EXPECT_EQ(answerer->texts().last(), "You need to select a single scan for this function");
    EXPECT_EQ(answerer->titles().last(), "Could not inform on scan");
}

TEST_F(Explorer, F12AsksForAValidTicketNumber)
{
    auto explorer = open(-1);
    // Nothing selected: the service-data question; No ends it.
    explorer->list()->clearSelection();
    // The question offers to send start-up information without a scan. No ends the action, so no
    // ticket dialog follows.
    answerer->setButton(QMessageBox::No);
    QApplication::setActiveWindow(explorer.get());
    QTest::keyClick(explorer.get(), Qt::Key_F12);
    EXPECT_EQ(answerer->texts(), QStringList{"None of the scans was selected.\n\n Should we send just scanner start-up\n "
                                            "information to the support service?"});

    // A scan selected: entries that are no ticket number are refused, the text stays for another try.
    QStringList presets;
    // Three entries that fail in different ways: no number at all, a number that is not a valid
    // ticket, and nothing.
    const QStringList typed{"abc", "0", ""};
    answerer->setHandler([&](QWidget* w) {
        auto* input = qobject_cast<QivInputDialog*>(w);
        if (!input)
            return false;
        // After the three entries the dialog comes up a fourth time, and this time it is
        // cancelled. Without that, send2Support would keep asking.
        if (presets.size() >= typed.size()) {
            QMetaObject::invokeMethod(input, "reject", Qt::QueuedConnection);
            return true;
        }
        // The text is read before it is replaced, so presets records what the dialog offered. The
        // list has then grown by one, which is why typed is indexed with size() - 1.
        presets << input->text();
        EXPECT_EQ(input->windowTitle(), "Enter QIV ticket number");
        EXPECT_EQ(input->lineEdit()->placeholderText(), "Enter QIV ticket number received from support");
        input->lineEdit()->setText(typed[presets.size() - 1]);
        QMetaObject::invokeMethod(input, "accept", Qt::QueuedConnection);
        return true;
    });
    answerer->setButton(QMessageBox::Yes);
    selectOnly(explorer->list(), {1});
    explorer->send2Support();
    // Each dialog starts with the entry refused before it, so this list runs one step behind
    // typed.
    EXPECT_EQ(presets, (QStringList{"", "abc", "0"}));
    // The first text belongs to the question answered with No above, so it is skipped.
    const QStringList asked = answerer->texts().mid(1);
    const QString hint = "Tickets are given to you by support.\nPlease enter your ticket number.";
    // The empty entry has its own wording, as there is nothing to quote back to the user.
    EXPECT_EQ(asked, (QStringList{"'abc' is not a valid ticket number.\n" + hint,
                                  "'0' is not a valid ticket number.\n" + hint, "The ticket number is empty.\n" + hint}));
}
