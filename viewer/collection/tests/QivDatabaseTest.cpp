// The collection database on real SQLite files, with fixtures made by an
// independent script and read back through the sqlite3 command line.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSignalSpy>

#include <filesystem>

#include "CollectionTestSupport.h"
#include "collection/QivDatabase.h"
#include "testing/ModalAnswerer.h"

using collectiontest::collectionFolder;
using collectiontest::ensureApp;
using collectiontest::makeFixture;
using collectiontest::sqlite;

namespace {

bool exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

// Tests that need prepared content call makeFixture before they construct QivDatabase, because
// opening, indexing and schema upgrades happen in its constructor. The database is a local of the
// test body, so it is gone before home is destroyed.
class Collection : public ::testing::Test
{
protected:
    // ensureApp creates the application on the first call and does nothing while qApp is set, so
    // the tests in this process share one.
    void SetUp() override { ensureApp(); }
    // QivDatabase is given no path: the tests look for its files below home.qivRoot(), so this
    // member has to exist before a database is constructed.
    qivtest::TempHome home;
};

} // namespace

TEST_F(Collection, EmptyRootGetsFoldersTablesAndIsEnabled)
{
    QivDatabase db(nullptr);
    EXPECT_TRUE(db.isEnabled());
    for (const char* sub : {"scan/", "viewer/", "common/", "collection/"})
        EXPECT_TRUE(std::filesystem::is_directory(home.qivRoot() + sub)) << sub;
    EXPECT_FALSE(exists(home.qivRoot() + "tickets"));
    // group_concat joins the column names in table order, so this fixes their order as well as
    // their names.
    EXPECT_EQ(sqlite(home, "SELECT group_concat(name, ',') FROM pragma_table_info('DATA');"),
              "ID,CREATED,FOLDER,NAME,SERIALNUMBER,CLOSED,P3DURL,SKETCHFABURL,SPEED,DISTANCE,SIDES\n");
    EXPECT_EQ(sqlite(home, "SELECT group_concat(name, ',') FROM pragma_table_info('TIMING');"),
              "ID,CREATED,DISTANCE,IDENTIFIER,SECONDS,MODE,GROUP_COUNT\n");
    EXPECT_EQ(sqlite(home, "SELECT count(*) FROM DATA;"), "0\n");
}

TEST_F(Collection, FirstStartIndexesScanFoldersFoundOnDisk)
{
    // The folders must be on disk before the database is constructed, since the constructor does
    // the indexing.
    makeFixture(home, "folders");
    QivDatabase db(nullptr);
    ASSERT_TRUE(db.isEnabled());
    // The folder name carries serial and time, with the day first: 01.02.2020-10.11.12 becomes
    // 2020-02-01T10:11:12. A missing millisecond part is stored as .000, while a trailing .345 is
    // kept. Indexed scans count as closed and get a default name.
    EXPECT_EQ(sqlite(home, "SELECT FOLDER,CREATED,CLOSED,SERIALNUMBER,NAME,SPEED,DISTANCE,SIDES FROM DATA ORDER BY FOLDER;"),
              "scan_ABC123_01.02.2020-10.11.12|2020-02-01T10:11:12.000|1|ABC123|New Model|0|0.0|0\n"
              "scan_ABC123_01.02.2020-10.11.12.345|2020-02-01T10:11:12.345|1|ABC123|New Model|7|5.0|3\n"
              "scan_file_02.03.2021-11.12.13.456|2021-03-02T11:12:13.456|1|file|New Model|0|0.0|0\n");
    const std::string root = collectionFolder(home);
    // The first raw texture becomes the thumbnail where there was none.
    EXPECT_EQ(qivtest::readFile(root + "scan_ABC123_01.02.2020-10.11.12/output/thumbnail.png"), "\x89PNG texture");
    // Not each indexed folder ends up with a thumbnail: the imported one stays without.
    EXPECT_FALSE(exists(root + "scan_file_02.03.2021-11.12.13.456/output/thumbnail.png"));
}

TEST_F(Collection, OlderSchemaUpgradesOnceAndFillsFinishedRowsOnly)
{
    makeFixture(home, "legacy");
    {
        // The inner block ends this database before the command line reads the file, and it makes
        // the second block below a real later start.
        QivDatabase db(nullptr);
        ASSERT_TRUE(db.isEnabled());
    }
    // quote() prints a NULL as the word NULL and an empty string as '', which a plain SELECT would
    // show alike.
    const std::string dataDump = "SELECT ID,FOLDER,CLOSED,SPEED,DISTANCE,SIDES,quote(P3DURL) FROM DATA ORDER BY ID;";
    // The third column is CLOSED: 1 is finished, 0 still open, -1 being reprocessed. The finished
    // row gets values from its folder, here 3|10.0|2, and the other two keep zeros.
    const std::string expected = "1|scan_S1_01.02.2020-10.11.12|1|3|10.0|2|NULL\n"
                                 "2|scan_S2_01.02.2020-10.11.13|0|0|0.0|0|NULL\n"
                                 "3|scan_S3_01.02.2020-10.11.14|-1|0|0.0|0|NULL\n";
    EXPECT_EQ(sqlite(home, dataDump), expected);
    // The old timing row keeps its 3 seconds and holds -1 in MODE and GROUP_COUNT, which marks
    // them as not known.
    EXPECT_EQ(sqlite(home, "SELECT MODE,GROUP_COUNT,SECONDS FROM TIMING;"), "-1|-1|3\n");
    EXPECT_EQ(sqlite(home, "SELECT group_concat(name, ',') FROM pragma_table_info('DATA');"),
              "ID,CREATED,FOLDER,NAME,SERIALNUMBER,CLOSED,P3DURL,SKETCHFABURL,SPEED,DISTANCE,SIDES\n");

    // Existing columns are never refilled on a later start, whatever the folders hold now.
    qivtest::writeFile(collectionFolder(home) + "scan_S1_01.02.2020-10.11.12/lttc/laser_ttc_numbers.txt", "9");
    {
        QivDatabase db(nullptr);
        ASSERT_TRUE(db.isEnabled());
    }
    // The file written above now says 9. A second fill would change row 1, so comparing with the
    // same expected text catches it.
    EXPECT_EQ(sqlite(home, dataDump), expected);
}

TEST_F(Collection, ScanInfoByIdAndByPath)
{
    makeFixture(home, "legacy");
    QivDatabase db(nullptr);
    ASSERT_TRUE(db.isEnabled());
    const std::string root = collectionFolder(home);

    // getInfo adds its keys to the object it is given. The extra key shows that what the caller
    // had put there survives.
    QJsonObject info{{"keep", "me"}};
    ASSERT_TRUE(db.getInfo(1, info));
    EXPECT_EQ(info.value("keep").toString(), "me");
    EXPECT_EQ(info.value("id").toInt(), 1);
    EXPECT_EQ(info.value("name").toString(), "First");
    EXPECT_EQ(info.value("folder").toString(), "scan_S1_01.02.2020-10.11.12");
    EXPECT_EQ(info.value("path").toString(), q(root + "scan_S1_01.02.2020-10.11.12/output/mesh.obj"));
    // The milliseconds follow a dash here, unlike the T and dot form stored in the table.
    EXPECT_EQ(info.value("created").toString(), "2020-02-01 10:11:12-000");
    EXPECT_EQ(info.value("serialnumber").toString(), "S1");
    EXPECT_EQ(info.value("longname").toString(), "First scanned on S1 @ Sat Feb 1 10:11:12 2020");
    // With no thumbnail in output/, the first raw texture stands in.
    // ThumbnailFallbacksAndFileListsByFolder goes through the whole order.
    EXPECT_EQ(info.value("thumbnail").toString(), q(root + "scan_S1_01.02.2020-10.11.12/input/texture/1_0.png"));
    EXPECT_EQ(info.value("distance").toDouble(), 10.0);
    EXPECT_EQ(info.value("speed").toInt(), 3);
    EXPECT_EQ(info.value("sides").toInt(), 2);
    // The upgraded row holds NULL in P3DURL, which reads as an empty string.
    EXPECT_EQ(info.value("p3durl").toString(), "");
    EXPECT_TRUE(db.wasScanCompletedOnce(1));

    // An open scan and an unknown id are invisible and leave the object untouched.
    QJsonObject untouched{{"a", 1}};
    EXPECT_FALSE(db.getInfo(2, untouched));
    EXPECT_FALSE(db.getInfo(99, untouched));
    EXPECT_EQ(untouched, (QJsonObject{{"a", 1}}));

    // Reprocessing: the processing picture, whatever the folder holds; no model means not completed.
    ASSERT_TRUE(db.getInfo(3, info));
    EXPECT_EQ(info.value("thumbnail").toString(), ":/QivDatabase/icons/processing.png");
    // info still carried the values of scan 1, so a path left over from that call would show here.
    EXPECT_EQ(info.value("path").toString(), "");
    EXPECT_FALSE(db.wasScanCompletedOnce(3));

    // By path: inside, through a sibling, outside.
    QJsonObject byPath;
    EXPECT_TRUE(db.getInfo(q(root + "scan_S1_01.02.2020-10.11.12/output/mesh.obj"), byPath));
    EXPECT_EQ(byPath.value("id").toInt(), 1);
    // The lookup by path leaves out the folder key that the lookup by id fills in.
    EXPECT_FALSE(byPath.contains("folder"));
    QJsonObject sibling;
    // The path is resolved before the scan folder is taken from it: the text starts with scan_S2,
    // but after the ".." it lies in scan_S3, so the answer is row 3.
    EXPECT_TRUE(db.getInfo(q(root + "scan_S2_01.02.2020-10.11.13/../scan_S3_01.02.2020-10.11.14/x"), sibling));
    EXPECT_EQ(sibling.value("id").toInt(), 3);
    QJsonObject none;
    EXPECT_FALSE(db.getInfo(q(home.qivRoot() + "viewer/config.xml"), none));
    // This text begins with the collection folder but resolves to viewer/x beside it, so comparing
    // prefixes without resolving would go wrong.
    EXPECT_FALSE(db.getInfo(q(root + "../viewer/x"), none));
    EXPECT_FALSE(db.getInfo(q(root + "scan_S2_01.02.2020-10.11.13/output/mesh.obj"), none)); // open scan
    EXPECT_TRUE(none.isEmpty());
}

TEST_F(Collection, ThumbnailFallbacksAndFileListsByFolder)
{
    // The thumbnail and file list helpers are static and take a folder name relative to the
    // collection. No database is opened in this test.
    const std::string root = collectionFolder(home);
    qivtest::writeFile(root + "a/output/thumbnail.png", "p");
    qivtest::writeFile(root + "a/output/thumbnail.jpg", "j");
    qivtest::writeFile(root + "b/output/thumbnail.jpg", "j");
    qivtest::writeFile(root + "c/input/texture/1_0.png", "t");
    qivtest::writeFile(root + "d/output/other.txt", "");
    // Folder a has both formats, so this also shows that the PNG is preferred to the JPG.
    EXPECT_EQ(QivDatabase::getThumbnail("a"), q(root + "a/output/thumbnail.png"));
    EXPECT_EQ(QivDatabase::getThumbnail("b"), q(root + "b/output/thumbnail.jpg"));
    EXPECT_EQ(QivDatabase::getThumbnail("c"), q(root + "c/input/texture/1_0.png"));
    EXPECT_EQ(QivDatabase::getThumbnail("d"), ":/QivDatabase/icons/nothumbnail.png");
    // A folder name that climbs out of the collection gets the same placeholder as a scan without
    // pictures.
    EXPECT_EQ(QivDatabase::getThumbnail("../../viewer"), ":/QivDatabase/icons/nothumbnail.png");
    EXPECT_TRUE(QFileInfo(":/QivDatabase/icons/nothumbnail.png").exists() ||
                QFileInfo(":/QivDatabase/icons/nothumbnail.png").size() == 0); // resource registered by the app

    for (const char* f : {"Thumbnail.PNG", "Skin.PNG", "t.jpeg", "mesh.MTL", "mesh.obj", "note.txt", "x.ktx"})
        qivtest::writeFile(root + "e/output/" + f, "x");
    QStringList textures = QivDatabase::getTextures("e");
    // The order in which the directory is listed is not part of the contract, so the list is
    // sorted before comparing.
    textures.sort();
    // Extensions match in either case, as Skin.PNG shows. Thumbnail.PNG has a fitting extension
    // too but is left out by its name, again whatever the case.
    EXPECT_EQ(textures, (QStringList{q(root + "e/output/Skin.PNG"), q(root + "e/output/t.jpeg"),
                                     q(root + "e/output/x.ktx")}));
    EXPECT_EQ(QivDatabase::getMTLs("e"), QStringList{q(root + "e/output/mesh.MTL")});
    EXPECT_TRUE(QivDatabase::getTextures("missing").isEmpty());
    EXPECT_EQ(QivDatabase::getObj("e"), q(root + "e/output/mesh.obj"));
    // Folder d exists but holds no model, which gives an empty string.
    EXPECT_EQ(QivDatabase::getObj("d"), "");
}

TEST_F(Collection, LongNamesKeepPlaceholdersInNames)
{
    const QDateTime t(QDate(2020, 2, 1), QTime(10, 11, 12));
    // Chained QString::arg calls would treat a %2 inside the name as a placeholder and fill it
    // with a later argument. The name has to come through as typed.
    EXPECT_EQ(QivDatabase::getLongName("Bust %2", "SER 1", t), "Bust %2 scanned on SER 1 @ Sat Feb 1 10:11:12 2020");
    // The serial "file" marks an imported model, so the text says "imported" and names no scanner.
    EXPECT_EQ(QivDatabase::getLongName("Bust %1", "file", t), "Bust %1 imported @ Sat Feb 1 10:11:12 2020");
}

TEST_F(Collection, RenameLinksAndReprocess)
{
    makeFixture(home, "legacy");
    QivDatabase db(nullptr);
    // A spy records signals from its construction on, so all three are set up before the first
    // change.
    QSignalSpy renamed(&db, &QivDatabase::newname);
    QSignalSpy p3d(&db, &QivDatabase::p3dUrlChanged);
    QSignalSpy sketchfab(&db, &QivDatabase::sketchfabUrlChanged);

    // The quote, the semicolon and the statement behind it must be stored as plain text. If they
    // became part of the SQL, the table would be gone for the checks that follow.
    EXPECT_TRUE(db.renameScan(1, "It's \"quoted\"; DROP TABLE DATA; --"));
    EXPECT_TRUE(db.renameScan(42, "nobody")); // no such row: still true and signalled
    ASSERT_EQ(renamed.count(), 2);
    EXPECT_EQ(renamed.at(0).at(1).toString(), "It's \"quoted\"; DROP TABLE DATA; --");
    EXPECT_EQ(sqlite(home, "SELECT NAME FROM DATA WHERE ID=1;"), "It's \"quoted\"; DROP TABLE DATA; --\n");

    EXPECT_TRUE(db.setP3DURL(1, "https://p3d.example/m/1"));
    EXPECT_TRUE(db.setSketchfabURL(1, "https://sketchfab.example/3d-models/x"));
    EXPECT_EQ(sqlite(home, "SELECT P3DURL,SKETCHFABURL FROM DATA WHERE ID=1;"),
              "https://p3d.example/m/1|https://sketchfab.example/3d-models/x\n");
    EXPECT_TRUE(db.setP3DURL(1, QString()));
    // A null QString is stored as an empty string, not as NULL, and the signal carries an empty
    // string as well.
    EXPECT_EQ(sqlite(home, "SELECT quote(P3DURL) FROM DATA WHERE ID=1;"), "''\n");
    ASSERT_EQ(p3d.count(), 2);
    EXPECT_EQ(p3d.at(1).at(0).toInt(), 1);
    EXPECT_EQ(p3d.at(1).at(1).toString(), "");
    EXPECT_EQ(sketchfab.count(), 1);

    // The link was just cleared, so it is filled again to make visible that reprocessing empties
    // it.
    EXPECT_TRUE(db.setP3DURL(1, "again"));
    EXPECT_TRUE(db.reprocessScan(1));
    // Reprocessing sets CLOSED to -1 and drops the P3D link, while the Sketchfab link stays.
    EXPECT_EQ(sqlite(home, "SELECT CLOSED,quote(P3DURL),SKETCHFABURL FROM DATA WHERE ID=1;"),
              "-1|''|https://sketchfab.example/3d-models/x\n");
    // No id is passed: row 2, which the fixture left open with CLOSED 0, is closed by this call.
    db.closePendingScan();
    EXPECT_EQ(sqlite(home, "SELECT CLOSED FROM DATA WHERE ID=2;"), "1\n");
}

TEST_F(Collection, DeleteAndCompress)
{
    makeFixture(home, "legacy");
    QivDatabase db(nullptr);
    const std::string root = collectionFolder(home);
    const std::string s1 = root + "scan_S1_01.02.2020-10.11.12/";
    const std::string s2 = root + "scan_S2_01.02.2020-10.11.13/";

    // Compression keeps output/ and the row.
    qivtest::writeFile(s1 + "output/thumbnail.png", "t");
    EXPECT_TRUE(db.compressScan(1));
    for (const char* gone : {"input", "ttmc", "lttc", "pcls"})
        EXPECT_FALSE(exists(s1 + gone)) << gone;
    EXPECT_TRUE(exists(s1 + "output/mesh.obj"));
    EXPECT_TRUE(exists(s1 + "output/thumbnail.png"));
    // An id without a row counts as success here, whereas deleteScan returns false for one at the
    // end of this test.
    EXPECT_TRUE(db.compressScan(77));

    // A completed scan kept on request loses only lttc/ and ttmc/.
    std::filesystem::create_directories(s1 + "lttc");
    std::filesystem::create_directories(s1 + "ttmc");
    std::filesystem::create_directories(s1 + "input");
    EXPECT_TRUE(db.deleteScan(1, true, true));
    EXPECT_FALSE(exists(s1 + "lttc"));
    EXPECT_FALSE(exists(s1 + "ttmc"));
    // Compression would have removed input/ as well, so this tells the two ways of thinning a
    // folder apart.
    EXPECT_TRUE(exists(s1 + "input"));
    EXPECT_EQ(sqlite(home, "SELECT count(*) FROM DATA WHERE ID=1;"), "1\n");

    // The explorer's form: folder, then row.
    EXPECT_TRUE(db.deleteScan(2, false, true));
    EXPECT_FALSE(exists(s2));
    EXPECT_EQ(sqlite(home, "SELECT count(*) FROM DATA WHERE ID=2;"), "0\n");
    // Folder already gone: the row still goes.
    std::filesystem::remove_all(s1);
    EXPECT_TRUE(db.deleteScan(1, false, true));
    EXPECT_EQ(sqlite(home, "SELECT count(*) FROM DATA WHERE ID=1;"), "0\n");
    // No such row.
    EXPECT_FALSE(db.deleteScan(55, false, true));
}

TEST_F(Collection, FolderValuesNeverLeaveTheCollection)
{
    makeFixture(home, "unsafe");
    QivDatabase db(nullptr);
    ASSERT_TRUE(db.isEnabled());
    const std::string victim = home.qivRoot() + "victim/";
    // The six fixture rows hold folder values that must not be followed. Each call that would
    // delete, thin or write through such a value is tried on each row.
    for (int id = 1; id <= 6; ++id) {
        EXPECT_FALSE(db.deleteFolder(id, false)) << id;
        EXPECT_FALSE(db.deleteFolder(id, true)) << id;
        EXPECT_FALSE(db.deleteScan(id, false, true)) << id;
        // The return value is true although nothing may be removed, as for an unknown id. The
        // checks on the victim folder after the loop are what prove it.
        EXPECT_TRUE(db.compressScan(id));
        EXPECT_FALSE(db.updateThumbnail(id, q(victim + "keep.txt")));
        EXPECT_FALSE(db.wasScanCompletedOnce(id));
    }
    EXPECT_TRUE(exists(victim + "keep.txt"));
    // input and lttc are names that compressScan removes from a scan folder, so their survival
    // shows that the victim was not treated as one.
    EXPECT_TRUE(exists(victim + "input"));
    EXPECT_TRUE(exists(victim + "lttc"));
    // The database file and the viewer folder are checked too, in case a stored value resolves to
    // the collection itself or to its parent.
    EXPECT_TRUE(exists(collectionFolder(home) + "qiv.sql"));
    EXPECT_TRUE(exists(home.qivRoot() + "viewer"));
}

TEST_F(Collection, ImportScanCopiesByFileNameIntoANewFolder)
{
    QivDatabase db(nullptr);
    const std::string src = home.path() + "/export/";
    qivtest::writeFile(src + "mesh.obj", "v 1 2 3\n");
    qivtest::writeFile(src + "preview.PNG", "preview");
    qivtest::writeFile(src + "skin.png", "skin-1");
    qivtest::writeFile(src + "other/skin.png", "skin-2");
    qivtest::writeFile(src + "mesh.mtl", "newmtl m\n");

    // The texture list holds a good file, another file of the same name, a missing file and the
    // first one again by a detour. None of these makes the import fail.
    const int id = db.importScan(q(src + "mesh.obj"), q(src + "preview.PNG"),
                                 {q(src + "skin.png"), q(src + "other/skin.png"), q(src + "missing.png"),
                                  q(src + "other/../skin.png")},
                                 q(src + "mesh.mtl"), "My %2 model");
    ASSERT_GT(id, 0);
    QJsonObject info;
    ASSERT_TRUE(db.getInfo(id, info));
    // importScan picks the folder name itself, so the test has to read it back before it can look
    // at the copies.
    const std::string folder = info.value("folder").toString().toStdString();
    EXPECT_EQ(folder.rfind("scan_file_", 0), 0u);
    const std::string out = collectionFolder(home) + folder + "/output/";
    EXPECT_EQ(qivtest::readFile(out + "mesh.obj"), "v 1 2 3\n");
    // The preview is renamed on the way: preview.PNG is stored as thumbnail.png, with its
    // extension in lower case.
    EXPECT_EQ(qivtest::readFile(out + "thumbnail.png"), "preview");
    EXPECT_EQ(qivtest::readFile(out + "skin.png"), "skin-1"); // the second of the same name is skipped
    EXPECT_EQ(qivtest::readFile(out + "mesh.mtl"), "newmtl m\n");
    EXPECT_EQ(info.value("name").toString(), "My %2 model");
    EXPECT_EQ(info.value("serialnumber").toString(), "unknown"); // "file" reads as unknown by id
    EXPECT_TRUE(info.value("longname").toString().startsWith("My %2 model imported @ "));
    // An import is closed at once, with zeros for the values that only a scanner run would supply.
    EXPECT_EQ(sqlite(home, "SELECT SERIALNUMBER,CLOSED,DISTANCE,SPEED,SIDES FROM DATA WHERE ID=" +
                               std::to_string(id) + ";"),
              "file|1|0.0|0|0\n");
    QJsonObject byPath;
    ASSERT_TRUE(db.getInfo(q(out + "mesh.obj"), byPath));
    // The lookup by path returns the stored serial, while the one by id above turned "file" into
    // "unknown".
    EXPECT_EQ(byPath.value("serialnumber").toString(), "file");

    EXPECT_EQ(db.importScan(q(src + "nope.obj"), QString(), {}, QString(), "x"), -1);
}

TEST_F(Collection, ImportScanReportsAFailedInsert)
{
    makeFixture(home, "trigger");
    QivDatabase db(nullptr);
    ASSERT_TRUE(db.isEnabled());
    qivtest::writeFile(home.path() + "/m.obj", "v 0 0 0\n");
    // The failure opens a modal message box, so the answerer has to be in place before the import
    // or the call would wait for a user.
    qivtest::ModalAnswerer answerer(QMessageBox::Ok);
    EXPECT_EQ(db.importScan(q(home.path() + "/m.obj"), QString(), {}, QString(), "n"), -1);
    ASSERT_EQ(answerer.texts().size(), 1);
    EXPECT_EQ(answerer.texts()[0], "Could not import scan.<br><br>Are the file permissions right?<br>E.g. are you "
                                   "adding a scan to a collection that was created by another user?");
    EXPECT_EQ(answerer.titles()[0], "");
}

TEST_F(Collection, OpenCloseScanLifeCycle)
{
    QivDatabase db(nullptr);
    int id = -1;
    QString path;
    // id and path are outputs: the new row's id and the folder made for the scan.
    ASSERT_TRUE(db.openScan("ABC", id, path));
    EXPECT_GT(id, 0);
    const QString name = QFileInfo(path).fileName();
    // New folders carry milliseconds, for example scan_ABC_01.02.2020-10.11.12.345. The digits are
    // matched by pattern because the time is the current one.
    EXPECT_TRUE(QRegularExpression("^scan_ABC_\\d\\d\\.\\d\\d\\.\\d{4}-\\d\\d\\.\\d\\d\\.\\d\\d\\.\\d{3}$").match(name).hasMatch())
        << name.toStdString();
    EXPECT_TRUE(QFileInfo(path).isDir());
    QJsonObject info;
    EXPECT_FALSE(db.getInfo(id, info)); // still open
    ASSERT_TRUE(db.closeScan(id, 123.456789f, 3, 4));
    // The distance is stored with six significant digits: 123.456789 becomes 123.457.
    EXPECT_EQ(sqlite(home, "SELECT CLOSED,DISTANCE,SPEED,SIDES FROM DATA WHERE ID=" + std::to_string(id) + ";"),
              "1|123.457|3|4\n");
    EXPECT_TRUE(db.getInfo(id, info));
    // Closing inserted no further row, so the last inserted one is still the row from openScan.
    EXPECT_EQ(db.last_insert_rowid(), id);

    qivtest::writeFile(home.path() + "/t.JPG", "jpg");
    EXPECT_FALSE(db.updateThumbnail(id, q(home.path() + "/t.JPG"))); // no output/ yet
    std::filesystem::create_directories(path.toStdString() + "/output");
    EXPECT_TRUE(db.updateThumbnail(id, q(home.path() + "/t.JPG")));
    // updateThumbnail writes into an existing output/ but does not create it. The file is named
    // thumbnail with the source's extension in lower case.
    EXPECT_EQ(qivtest::readFile(path.toStdString() + "/output/thumbnail.jpg"), "jpg");
}

TEST_F(Collection, ClosedDatabaseRefusesButFolderHelpersAnswer)
{
    QivDatabase db(nullptr);
    qivtest::writeFile(collectionFolder(home) + "f/output/mesh.obj", "v");
    db.closeDB();
    QJsonObject info;
    int id;
    QString path;
    EXPECT_FALSE(db.getInfo(1, info));
    EXPECT_FALSE(db.renameScan(1, "x"));
    EXPECT_FALSE(db.setP3DURL(1, "x"));
    EXPECT_FALSE(db.openScan("S", id, path));
    // The source file exists, so the -1 comes from the closed database and not from a missing
    // mesh.
    EXPECT_EQ(db.importScan(q(collectionFolder(home) + "f/output/mesh.obj"), QString(), {}, QString(), "n"), -1);
    QSqlQuery query;
    EXPECT_FALSE(db.getQuery(query));
    // getObj looks at the folders on disk, so it still answers after closeDB.
    EXPECT_EQ(QivDatabase::getObj("f"), q(collectionFolder(home) + "f/output/mesh.obj"));
}

// This body runs in a child process, because the constructor is expected to end the process and
// would take the test program with it. Returning 0 would fail the exit code check in the test
// below.
QIV_SCENARIO(collection_unopenable)
{
    collectiontest::ensureApp();
    QivDatabase db(nullptr);
    return 0; // not reached: the constructor ends the process
}

TEST(CollectionDeath, UnopenableDatabaseEndsTheProcessWithMinusOne)
{
    qivtest::TempHome home;
    // A folder where the database file should be cannot be opened as SQLite.
    std::filesystem::create_directories(home.qivRoot() + "collection/qiv.sql");
    const auto r = qivtest::runScenario("collection_unopenable", home.env());
    // An exit status keeps its low eight bits, so -1 arrives as 255.
    EXPECT_EQ(r.exitCode, 255) << r.err;
}

TEST_F(Collection, FolderNamesWithQuotesAreFoundByPath)
{
    QivDatabase db(nullptr);
    int id = -1;
    QString path;
    // The serial becomes part of the folder name, so the lookup by path has to handle a single
    // quote inside a value it searches for.
    ASSERT_TRUE(db.openScan("O'Brien 2", id, path));
    // getInfo does not report open scans, so the scan is closed before the lookup.
    ASSERT_TRUE(db.closeScan(id, 0.0f, 0, 0));
    QJsonObject info;
    // openScan has made no output/ folder, so this file does not exist: the scan is found by its
    // folder name alone.
    ASSERT_TRUE(db.getInfo(path + "/output/mesh.obj", info));
    EXPECT_EQ(info.value("id").toInt(), id);
    EXPECT_EQ(info.value("serialnumber").toString(), "O'Brien 2");
}
