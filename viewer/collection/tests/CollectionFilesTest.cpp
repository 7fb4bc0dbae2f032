// Collection files on real collections: what the export writes is read by an
// independent Python reader, what it writes is imported, and damaged files
// leave the collection exactly as it was.
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>

#include "CollectionTestSupport.h"
#include "collection/QivDatabase.h"
#include "collection/QivProgressDialog.h"
#include "testing/ModalAnswerer.h"

using collectiontest::collectionFolder;
using collectiontest::ensureApp;
using collectiontest::makeFixture;
using collectiontest::sqlite;
namespace fs = std::filesystem;

namespace {

const QString kFormatError = QStringLiteral("Import file is not in correct format");
const QString kNothingNew = QStringLiteral("The contents of the imported .qiv file are already present in the "
                                           "collection. Import has not modified your collection.");
const QString kNothingExported = QStringLiteral("Nothing could be exported [Err. 0x1600:05] ");

qivtest::ChildResult qivfile(const std::vector<std::string>& args)
{
    std::vector<std::string> all{QIV_COLLECTION_QIVFILE};
    all.insert(all.end(), args.begin(), args.end());
    return qivtest::runProgram("/usr/bin/python3", all);
}

// Every file below a folder with its content (paths relative to it).
std::map<std::string, std::string> tree(const std::string& folder)
{
    std::map<std::string, std::string> out;
    if (!fs::exists(folder))
        return out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string rel = fs::relative(e.path(), folder).string();
        if (e.is_directory())
            out[rel + "/"] = "";
        else if (e.is_regular_file())
            out[rel] = qivtest::readFile(e.path().string());
    }
    return out;
}

// Answers the file dialogs with `path` (an empty path cancels) and leaves the
// progress dialogs to their own end; counts the file dialogs seen.
struct Answers
{
    Answers()
    {
        answerer.setHandler([this](QWidget* w) {
            if (dynamic_cast<QivProgressDialog*>(w))
                return true;
            auto* dialog = qobject_cast<QFileDialog*>(w);
            if (!dialog || dialog->property("answered").toBool())
                return dialog != nullptr;
            dialog->setProperty("answered", true);
            ++fileDialogs;
            captions << dialog->windowTitle();
            filters << dialog->nameFilters().join(";;");
            if (path.isEmpty()) {
                QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
            } else {
                dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(path);
                QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
            }
            return true;
        });
    }
    qivtest::ModalAnswerer answerer{QMessageBox::Ok};
    QString path;
    int fileDialogs = 0;
    QStringList captions;
    QStringList filters;
};

const std::string kRowColumns =
    "SELECT CREATED,FOLDER,NAME,SERIALNUMBER,CLOSED,P3DURL,printf('%.6f',DISTANCE),SPEED,SIDES,"
    "coalesce(SKETCHFABURL,'') FROM DATA ORDER BY FOLDER;";

class CollectionFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ensureApp();
        ASSERT_TRUE(out.isValid());
    }
    QString outFile(const char* name) const { return out.filePath(QString::fromLatin1(name)); }
    // The export fixture made in `source` and its whole collection exported to `file`.
    static void exportFixture(qivtest::TempHome& source, const QString& file)
    {
        makeFixture(source, "export");
        QivDatabase db(nullptr);
        Answers answers;
        answers.path = file;
        ASSERT_TRUE(db.exportCollection({}, nullptr));
    }
    QTemporaryDir out;
};

QJsonObject checkWithPython(const QString& file, const qivtest::TempHome& home)
{
    const auto r = qivfile({"check", file.toStdString(), collectionFolder(home)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
}

// The keys whose entries differ between two trees (never the contents: they can be large).
std::string treeDiff(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b)
{
    std::string out;
    for (const auto& [k, v] : a) {
        auto it = b.find(k);
        if (it == b.end())
            out += "only before: " + k + "\n";
        else if (it->second != v)
            out += "changed: " + k + "\n";
    }
    for (const auto& [k, v] : b) {
        if (!a.count(k))
            out += "only after: " + k + "\n";
    }
    return out;
}

} // namespace

TEST_F(CollectionFiles, ExportWritesTheFinishedScansAsTheIndependentReaderExpects)
{
    qivtest::TempHome home;
    makeFixture(home, "export");
    QivDatabase db(nullptr);
    ASSERT_TRUE(db.isEnabled());
    Answers answers;
    answers.path = outFile("all.qiv");
    ASSERT_TRUE(db.exportCollection({}, nullptr));
    EXPECT_EQ(answers.captions, QStringList{QStringLiteral("Export your QIV collection")});
    EXPECT_EQ(answers.filters, QStringList{QStringLiteral("QIV Collection (*.qiv);;All Files (*)")});
    EXPECT_EQ(answers.answerer.texts().last(), QStringLiteral("Your collection was exported"));

    const QJsonArray scans = checkWithPython(answers.path, home).value("scans").toArray();
    ASSERT_EQ(scans.size(), 4); // finished scans in table order; the open and reprocessing ones stay out
    QStringList folders;
    for (const QJsonValue& s : scans) {
        folders << s["info"]["FOLDER"].toString();
        EXPECT_FALSE(s.toObject().contains("recompressed_differs")) << s["info"]["FOLDER"].toString().toStdString();
    }
    EXPECT_EQ(folders, (QStringList{"scan_AAA111_04.05.2021-10.00.00", "scan_BBB222_07.06.2022-11.30.45",
                                    "scan_file_02.01.2023-03.04.05.678", "scan_EEE555_01.01.2020-00.00.00"}));
    const QJsonObject first = scans[0]["info"].toObject();
    EXPECT_EQ(first["WHEN"].toString(), "20210504-100000125");
    EXPECT_EQ(first["NAME"].toString(), "Bust");
    EXPECT_EQ(first["SERIAL"].toString(), "AAA111");
    EXPECT_EQ(first["CLOSED"].toInt(), 1);
    EXPECT_EQ(first["P3DURL"].toString(), "https://p3d.in/abc");
    EXPECT_EQ(first["SPEED"].toInt(), 2);
    EXPECT_EQ(first["SIDES"].toInt(), 3);
    EXPECT_FALSE(first.contains("SKETCHFABURL"));
    EXPECT_FALSE(first.contains("ID"));
    // The distance goes through single precision.
    EXPECT_EQ(scans[1]["info"]["DISTANCE"].toDouble(), double(0.1f));
    // Walk order: sub-folders first, then files, names ignoring case.
    const QString a = QStringLiteral("scan_AAA111_04.05.2021-10.00.00/");
    QStringList expected;
    for (const char* n : {"input/Deep/er/still.txt", "input/raw/cloud.bin", "input/texture/1_0.png",
                          "lttc/laser_ttc_numbers.txt", "output/a.txt", "output/B.txt", "output/empty.bin",
                          "output/mesh.obj", "output/thumbnail.png"})
        expected << a + QString::fromLatin1(n);
    QStringList files;
    for (const QJsonValue& f : scans[0]["files"].toArray())
        files << f.toString();
    EXPECT_EQ(files, expected);
    EXPECT_TRUE(scans[2]["files"].toArray().isEmpty()); // an empty scan folder
    EXPECT_TRUE(scans[3]["files"].toArray().isEmpty()); // its folder is gone: INFO only
}

TEST_F(CollectionFiles, ExportOfChosenIdsTakesOnlyTheFinishedOnes)
{
    qivtest::TempHome home;
    makeFixture(home, "export");
    QivDatabase db(nullptr);
    Answers answers;
    answers.path = outFile("some.qiv");
    ASSERT_TRUE(db.exportCollection({4, 2, 5, 99}, nullptr));
    const QJsonArray scans = checkWithPython(answers.path, home).value("scans").toArray();
    ASSERT_EQ(scans.size(), 1);
    EXPECT_EQ(scans[0]["info"]["FOLDER"].toString(), "scan_BBB222_07.06.2022-11.30.45");
}

TEST_F(CollectionFiles, NothingToExportIsReportedAndLeavesNoFile)
{
    struct Case
    {
        const char* fixture;
        QList<int> ids;
        bool asksForFile;
    };
    const Case cases[] = {
        {nullptr, {}, false},       // empty collection: no file dialog
        {"export", {4, 5}, true},   // only unfinished ids
        {"export", {6}, true},      // the only scan has no folder
    };
    for (const Case& c : cases) {
        qivtest::TempHome home;
        if (c.fixture)
            makeFixture(home, c.fixture);
        QivDatabase db(nullptr);
        Answers answers;
        answers.path = outFile("nothing.qiv");
        EXPECT_FALSE(db.exportCollection(c.ids, nullptr));
        EXPECT_EQ(answers.fileDialogs, c.asksForFile ? 1 : 0);
        EXPECT_EQ(answers.answerer.texts(), QStringList{kNothingExported});
        EXPECT_FALSE(QFileInfo::exists(answers.path));
        EXPECT_EQ(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }
}

TEST_F(CollectionFiles, CancelledFileChoiceWritesNothingAndShowsNothing)
{
    qivtest::TempHome home;
    makeFixture(home, "export");
    QivDatabase db(nullptr);
    Answers answers; // empty path: cancel
    EXPECT_FALSE(db.exportCollection({}, nullptr));
    EXPECT_FALSE(db.importCollection(nullptr));
    EXPECT_EQ(answers.fileDialogs, 2);
    EXPECT_TRUE(answers.answerer.texts().isEmpty());
}

TEST_F(CollectionFiles, RoundTripBetweenTwoDataRootsGivesTheSameRowsAndIdenticalFolders)
{
    const QString file = outFile("trip.qiv");
    qivtest::TempHome source;
    ASSERT_NO_FATAL_FAILURE(exportFixture(source, file));
    const std::string sourceRows = sqlite(source, kRowColumns);
    {
        qivtest::TempHome target;
        {
            QivDatabase db(nullptr);
            Answers answers;
            answers.path = file;
            ASSERT_TRUE(db.importCollection(nullptr));
            EXPECT_EQ(answers.captions, QStringList{QStringLiteral("Import QIV collection")});
            EXPECT_EQ(answers.filters, QStringList{QStringLiteral("QIV Collection (*.qiv)")});
            EXPECT_EQ(answers.answerer.texts(), QStringList{QStringLiteral("Your import added 4 new records")});
        }
        // The rows of the finished scans, without ID and Sketchfab link.
        std::string expected;
        for (const std::string folder : {"scan_AAA111_04.05.2021-10.00.00", "scan_BBB222_07.06.2022-11.30.45",
                                          "scan_EEE555_01.01.2020-00.00.00", "scan_file_02.01.2023-03.04.05.678"}) {
            const auto at = sourceRows.find("|" + folder + "|");
            ASSERT_NE(at, std::string::npos);
            const auto begin = sourceRows.rfind('\n', at) == std::string::npos ? 0 : sourceRows.rfind('\n', at) + 1;
            std::string line = sourceRows.substr(begin, sourceRows.find('\n', at) - begin);
            line = line.substr(0, line.rfind('|') + 1); // Sketchfab link is not carried
            expected += line + "\n";
        }
        EXPECT_EQ(sqlite(target, kRowColumns), expected);
        for (const char* folder : {"scan_AAA111_04.05.2021-10.00.00", "scan_BBB222_07.06.2022-11.30.45"}) {
            EXPECT_EQ(treeDiff(tree(collectionFolder(source) + folder), tree(collectionFolder(target) + folder)), "")
                << folder;
            EXPECT_TRUE(fs::is_directory(collectionFolder(target) + folder)) << folder;
        }
        // A file carries no empty folders: the empty scan folder comes back as its row alone.
        EXPECT_TRUE(tree(collectionFolder(target) + "scan_file_02.01.2023-03.04.05.678").empty());
        EXPECT_FALSE(fs::exists(collectionFolder(target) + "scan_EEE555_01.01.2020-00.00.00"));
        EXPECT_FALSE(fs::exists(collectionFolder(target) + "scan_CCC333_02.02.2023-00.00.00"));

        // The same file again changes nothing.
        const auto before = tree(target.qivRoot());
        {
            QivDatabase db(nullptr);
            Answers answers;
            answers.path = file;
            EXPECT_TRUE(db.importCollection(nullptr));
            EXPECT_EQ(answers.answerer.texts(), QStringList{kNothingNew});
        }
        EXPECT_EQ(sqlite(target, kRowColumns), expected);
        auto after = tree(target.qivRoot());
        after["collection/qiv.sql"] = before.at("collection/qiv.sql");
        EXPECT_EQ(treeDiff(before, after), "");
    }
}

TEST_F(CollectionFiles, FilesWrittenByTheIndependentWriterAreImported)
{
    qivtest::TempHome home;
    const QString spec = outFile("spec.json");
    const QString file = outFile("py.qiv");
    QJsonArray records;
    records.append(QJsonObject{{"tag", "INFO"},
                               {"name", "DUMMY"},
                               {"info", QJsonObject{{"WHEN", "20240303-140509250"},
                                                    {"FOLDER", "scan_PY1_03.03.2024-14.05.09"},
                                                    {"NAME", "From Python"},
                                                    {"SERIAL", "PY1"},
                                                    {"CLOSED", 1},
                                                    {"P3DURL", "https://p3d.in/x"},
                                                    {"DISTANCE", 3.25},
                                                    {"SPEED", 1},
                                                    {"SIDES", 4}}}});
    records.append(QJsonObject{{"tag", "FILE"}, {"name", "scan_PY1_03.03.2024-14.05.09/output/mesh.obj"},
                               {"text", "v 1 2 3\n"}});
    records.append(QJsonObject{{"tag", "FILE"}, {"name", "scan_PY1_03.03.2024-14.05.09/output/empty.txt"},
                               {"text", ""}});
    records.append(QJsonObject{{"tag", "SERVICE_FILE"}, {"name", "42/common/commonconfig.ini"},
                               {"text", "[General]\n"}});
    qivtest::writeFile(spec.toStdString(), QJsonDocument(records).toJson().toStdString());
    const auto w = qivfile({"write", file.toStdString(), spec.toStdString()});
    ASSERT_EQ(w.exitCode, 0) << w.err;
    {
        QivDatabase db(nullptr);
        Answers answers;
        answers.path = file;
        EXPECT_TRUE(db.importCollection(nullptr));
        EXPECT_EQ(answers.answerer.texts(), QStringList{QStringLiteral("Your import added 1 new record")});
    }
    EXPECT_EQ(sqlite(home, "SELECT CREATED,FOLDER,NAME,SERIALNUMBER,CLOSED,P3DURL,DISTANCE,SPEED,SIDES FROM DATA;"),
              "2024-03-03T14:05:09.250|scan_PY1_03.03.2024-14.05.09|From Python|PY1|1|https://p3d.in/x|3.25|1|4\n");
    const std::string scan = collectionFolder(home) + "scan_PY1_03.03.2024-14.05.09/output/";
    EXPECT_EQ(qivtest::readFile(scan + "mesh.obj"), "v 1 2 3\n");
    EXPECT_TRUE(fs::exists(scan + "empty.txt"));
    EXPECT_EQ(fs::file_size(scan + "empty.txt"), 0u);
    EXPECT_EQ(qivtest::readFile(home.qivRoot() + "tickets/42/common/commonconfig.ini"), "[General]\n");

    // Service files alone are counted as such, also when they are there already.
    const QString service = outFile("service.qiv");
    records = QJsonArray{QJsonObject{{"tag", "SERVICE_FILE"}, {"name", "42/common/commonconfig.ini"}, {"text", "new"}},
                         QJsonObject{{"tag", "SERVICE_FILE"}, {"name", "42/scan/log/QIV_scan.log"}, {"text", "log"}}};
    qivtest::writeFile(spec.toStdString(), QJsonDocument(records).toJson().toStdString());
    ASSERT_EQ(qivfile({"write", service.toStdString(), spec.toStdString()}).exitCode, 0);
    {
        QivDatabase db(nullptr);
        Answers answers;
        answers.path = service;
        EXPECT_TRUE(db.importCollection(nullptr));
        EXPECT_EQ(answers.answerer.texts(), QStringList{QStringLiteral("Your import added 2 new service files")});
    }
    EXPECT_EQ(qivtest::readFile(home.qivRoot() + "tickets/42/common/commonconfig.ini"), "[General]\n");
    EXPECT_EQ(qivtest::readFile(home.qivRoot() + "tickets/42/scan/log/QIV_scan.log"), "log");
}

// A link that is not a web address is not kept from an imported file (it would
// reach the system's URL handlers from the share bar); the scan itself is.
TEST_F(CollectionFiles, ImportedLinksThatAreNotWebAddressesAreDropped)
{
    qivtest::TempHome home;
    const QString spec = outFile("links.json");
    const QString file = outFile("links.qiv");
    const std::vector<std::pair<QString, QString>> links {
        {"file:///etc/passwd", ""},        {"smb://host/share/run.exe", ""}, {"javascript:alert(1)", ""},
        {"x-custom:open?a=1", ""},         {"https://p3d.in/ok", "https://p3d.in/ok"},
        {"http://p3d.in/old", "http://p3d.in/old"}, {"", ""},
    };
    QJsonArray records;
    std::string expected;
    for (size_t i = 0; i < links.size(); ++i) {
        const QString folder = QStringLiteral("scan_L%1_03.03.2024-14.05.0%1").arg(i);
        records.append(QJsonObject{{"tag", "INFO"},
                                   {"name", "DUMMY"},
                                   {"info", QJsonObject{{"WHEN", "20240303-140509250"},
                                                        {"FOLDER", folder},
                                                        {"NAME", "Linked"},
                                                        {"SERIAL", "L"},
                                                        {"CLOSED", 1},
                                                        {"P3DURL", links[i].first}}}});
        records.append(QJsonObject{{"tag", "FILE"}, {"name", folder + "/output/mesh.obj"}, {"text", "v 1 2 3\n"}});
        expected += folder.toStdString() + "|" + links[i].second.toStdString() + "\n";
    }
    qivtest::writeFile(spec.toStdString(), QJsonDocument(records).toJson().toStdString());
    const auto w = qivfile({"write", file.toStdString(), spec.toStdString()});
    ASSERT_EQ(w.exitCode, 0) << w.err;
    {
        QivDatabase db(nullptr);
        Answers answers;
        answers.path = file;
        EXPECT_TRUE(db.importCollection(nullptr));
        EXPECT_EQ(answers.answerer.texts(), QStringList{QStringLiteral("Your import added 7 new records")});
    }
    EXPECT_EQ(sqlite(home, "SELECT FOLDER,P3DURL FROM DATA ORDER BY FOLDER;"), expected);
}

TEST_F(CollectionFiles, DamagedOrUnsafeFilesChangeNothingAndGiveTheFormatError)
{
    qivtest::TempHome home;
    makeFixture(home, "export");
    { QivDatabase db(nullptr); } // schema settled before the snapshots
    const auto kinds = qivfile({"kinds"});
    ASSERT_EQ(kinds.exitCode, 0);
    QStringList names = QString::fromStdString(kinds.out).split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(names.size(), 25);
    const std::string rows = sqlite(home, "SELECT * FROM DATA ORDER BY ID;");
    const auto before = tree(home.dataHome());
    for (const QString& kind : names) {
        SCOPED_TRACE(kind.toStdString());
        const QString file = outFile("bad.qiv");
        ASSERT_EQ(qivfile({"bad", kind.toStdString(), file.toStdString()}).exitCode, 0);
        {
            QivDatabase db(nullptr);
            Answers answers;
            answers.path = file;
            EXPECT_FALSE(db.importCollection(nullptr));
            EXPECT_EQ(answers.answerer.texts(), QStringList{kFormatError});
        }
        EXPECT_EQ(sqlite(home, "SELECT * FROM DATA ORDER BY ID;"), rows);
        auto after = tree(home.dataHome());
        after["Mardoxa/QIV/collection/qiv.sql"] = before.at("Mardoxa/QIV/collection/qiv.sql");
        // No partial scan folder, no staging left, nothing outside the collection.
        EXPECT_EQ(treeDiff(before, after), "");
        EXPECT_FALSE(fs::exists("/tmp/qiv-escape"));
    }
}

TEST_F(CollectionFiles, AScanFolderThatExistsIsLeftUntouched)
{
    qivtest::TempHome home;
    makeFixture(home, "export");
    const std::string folder = "scan_BBB222_07.06.2022-11.30.45";
    // Also a folder that is on disk without a row.
    qivtest::writeFile(collectionFolder(home) + "scan_LOOSE/keep.txt", "keep");
    QJsonArray records{
        QJsonObject{{"tag", "INFO"},
                    {"name", "DUMMY"},
                    {"info", QJsonObject{{"FOLDER", QString::fromStdString(folder)}, {"NAME", "Other"}, {"CLOSED", 1}}}},
        QJsonObject{{"tag", "FILE"}, {"name", QString::fromStdString(folder + "/output/mesh.obj")}, {"text", "x"}},
        QJsonObject{{"tag", "FILE"}, {"name", QString::fromStdString(folder + "/output/new.txt")}, {"text", "x"}},
        QJsonObject{{"tag", "INFO"}, {"name", "DUMMY"}, {"info", QJsonObject{{"FOLDER", "scan_LOOSE"}, {"CLOSED", 1}}}},
        QJsonObject{{"tag", "FILE"}, {"name", "scan_LOOSE/keep.txt"}, {"text", "changed"}},
        QJsonObject{{"tag", "FILE"}, {"name", "scan_LOOSE/more.txt"}, {"text", "more"}}};
    const QString spec = outFile("spec.json");
    const QString file = outFile("conflict.qiv");
    qivtest::writeFile(spec.toStdString(), QJsonDocument(records).toJson().toStdString());
    ASSERT_EQ(qivfile({"write", file.toStdString(), spec.toStdString()}).exitCode, 0);
    { QivDatabase db(nullptr); }
    const std::string rows = sqlite(home, "SELECT * FROM DATA ORDER BY ID;");
    const auto before = tree(collectionFolder(home));
    {
        QivDatabase db(nullptr);
        Answers answers;
        answers.path = file;
        EXPECT_TRUE(db.importCollection(nullptr));
        EXPECT_EQ(answers.answerer.texts(), QStringList{kNothingNew});
    }
    EXPECT_EQ(sqlite(home, "SELECT * FROM DATA ORDER BY ID;"), rows);
    auto after = tree(collectionFolder(home));
    after["qiv.sql"] = before.at("qiv.sql");
    EXPECT_EQ(treeDiff(before, after), "");
}

namespace {

// A socket in a scan folder: listed like a file, but it cannot be opened for reading.
void makeSocket(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    ::close(fd);
}

} // namespace

TEST_F(CollectionFiles, AnUnreadableFileFailsTheExportAndKeepsTheEarlierFile)
{
    qivtest::TempHome home;
    makeFixture(home, "export");
    makeSocket(collectionFolder(home) + "scan_BBB222_07.06.2022-11.30.45/output/zz.sock");
    const QString target = outFile("keep.qiv");
    qivtest::writeFile(target.toStdString(), "earlier export");
    QivDatabase db(nullptr);
    Answers answers;
    answers.path = target;
    answers.answerer.setButton(QMessageBox::Yes); // replace the earlier file
    EXPECT_FALSE(db.exportCollection({}, nullptr));
    ASSERT_FALSE(answers.answerer.texts().isEmpty());
    EXPECT_EQ(answers.answerer.texts().last(), QStringLiteral("Could not read file to be exported"));
    EXPECT_EQ(qivtest::readFile(target.toStdString()), "earlier export");
    EXPECT_EQ(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"keep.qiv"});
}

// The export under a file size limit, as on a full disk.
QIV_SCENARIO(export_under_file_size_limit)
{
    ensureApp();
    QivDatabase db(nullptr);
    Answers answers;
    answers.path = QString::fromLocal8Bit(argv[1]);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{200 * 1024, 200 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    const bool ok = db.exportCollection({}, nullptr);
    std::cout << "RESULT " << ok << "\n";
    for (const QString& t : answers.answerer.texts())
        std::cout << "BOX " << t.toStdString() << "\n";
    std::cout.flush();
    return 0;
}

TEST_F(CollectionFiles, AFullDiskFailsTheExportAndRemovesItsPartialOutput)
{
    qivtest::TempHome home;
    makeFixture(home, "export");
    { QivDatabase db(nullptr); }
    const QString target = outFile("full.qiv");
    auto env = home.env();
    env.emplace_back("QT_QPA_PLATFORM", "offscreen");
    const auto r = qivtest::runScenario("export_under_file_size_limit", env, {target.toStdString()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("RESULT 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("BOX Cannot write to selected file\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("BOX Your collection was exported"), std::string::npos) << r.out;
    EXPECT_EQ(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

TEST_F(CollectionFiles, ACancelledImportChangesNothing)
{
    const QString file = outFile("trip.qiv");
    qivtest::TempHome source;
    ASSERT_NO_FATAL_FAILURE(exportFixture(source, file));
    qivtest::TempHome target;
    { QivDatabase db(nullptr); }
    const auto before = tree(target.dataHome());
    {
        QivDatabase db(nullptr);
        Answers answers;
        answers.path = file;
        // The user cancels as soon as the progress shows.
        answers.answerer.setHandler([&answers](QWidget* w) {
            if (auto* progress = dynamic_cast<QivProgressDialog*>(w)) {
                progress->cancel();
                return true;
            }
            auto* dialog = qobject_cast<QFileDialog*>(w);
            if (dialog && !dialog->property("answered").toBool()) {
                dialog->setProperty("answered", true);
                dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(answers.path);
                QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
            }
            return dialog != nullptr;
        });
        EXPECT_FALSE(db.importCollection(nullptr));
        EXPECT_TRUE(answers.answerer.texts().isEmpty());
    }
    EXPECT_EQ(sqlite(target, "SELECT count(*) FROM DATA;"), "0\n");
    auto after = tree(target.dataHome());
    after["Mardoxa/QIV/collection/qiv.sql"] = before.at("Mardoxa/QIV/collection/qiv.sql");
    EXPECT_EQ(treeDiff(before, after), "");
}
