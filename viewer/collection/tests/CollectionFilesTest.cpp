// Collection files on real collections: what the export writes is read by an
// independent Python reader, what it writes is imported, and damaged files
// leave the collection exactly as it was.
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QLockFile>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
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

// Runs an action once, right after an entry directly in `parent` is given its
// permissions: the last step of making a temporary folder, so the folder is
// complete and nothing else has been done with it yet (the C library's chmod
// is wrapped below for this).
struct ChmodHook
{
    // Compared as a path with the parent of the entry, so it must have no trailing slash: "/a/b/"
    // and "/a/b" are different paths to std::filesystem.
    std::string parent;
    // Runs inside the chmod call, on the thread that made it; that call does not return before the
    // action has ended.
    std::function<void()> action;
};
// Null when no test is waiting. It does not own the hook, which lives on the stack of the test, so
// the test must reset it before the hook goes out of scope.
std::atomic<ChmodHook*> g_chmodHook{nullptr};

} // namespace

// Defined in the test program with default visibility, so that calls from shared libraries such as
// Qt are bound to this function before the one in the C library.
extern "C" __attribute__((visibility("default"))) int chmod(const char* path, mode_t mode)
{
    using Chmod = int (*)(const char*, mode_t);
    // RTLD_NEXT looks up the definition that comes after this one. Calling chmod by name here
    // would recurse without end. The static is initialised once, on the first call.
    static const auto real = reinterpret_cast<Chmod>(::dlsym(RTLD_NEXT, "chmod"));
    const int result = real(path, mode);
    ChmodHook* hook = g_chmodHook.load();
    // The exchange clears the hook before the action starts. This makes it run once even with
    // several threads, and lets the action itself cause further chmod calls without starting
    // again. A failed chmod leaves the hook armed.
    if (result == 0 && hook && fs::path(path).parent_path() == fs::path(hook->parent) &&
        g_chmodHook.compare_exchange_strong(hook, nullptr))
        hook->action();
    return result;
}

namespace {

const QString kFormatError = QStringLiteral("Import file is not in correct format");
const QString kNothingNew = QStringLiteral("The contents of the imported .qiv file are already present in the "
                                           "collection. Import has not modified your collection.");
// The space at the end belongs to the text; the tests compare whole strings.
const QString kNothingExported = QStringLiteral("Nothing could be exported [Err. 0x1600:05] ");

// Runs the Python script with a command as first argument (such as "write", "check" or "kinds")
// and that command's own arguments after it. The script shares no code with the C++ reader and
// writer, so an error made alike in both of those still shows.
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
    // A missing folder gives the same empty map as an empty one. Tests that care about the
    // difference ask the file system as well.
    if (!fs::exists(folder))
        return out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string rel = fs::relative(e.path(), folder).string();
        // Folders get a key ending in "/", so an empty folder shows up in a comparison too. A link
        // to a folder counts as a folder here, but the iterator does not descend into it, so what
        // lies behind the link is not listed.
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
        // The handler captures this object, so an Answers must stay where it was made. Returning
        // true means the window has been dealt with; false leaves it, a message box for instance,
        // to the answerer, which presses its set button.
        answerer.setHandler([this](QWidget* w) {
            if (dynamic_cast<QivProgressDialog*>(w))
                return true;
            auto* dialog = qobject_cast<QFileDialog*>(w);
            // The same dialog can be offered again while it is still closing. The property marks
            // it as answered, so it is counted and filled in once, and later calls merely report
            // it as handled.
            if (!dialog || dialog->property("answered").toBool())
                return dialog != nullptr;
            dialog->setProperty("answered", true);
            ++fileDialogs;
            captions << dialog->windowTitle();
            filters << dialog->nameFilters().join(";;");
            if (path.isEmpty()) {
                // Queued, so that the dialog closes from its event loop after this handler has
                // returned, not in the middle of it.
                QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
            } else {
                // "fileNameEdit" is the object name of the name field in Qt's own file dialog. A
                // native dialog has no such child, and findChild would return null, so the dialogs
                // must be the ones drawn by Qt.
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

// The round-trip test depends on the column order: FOLDER must stand between two separators and
// the Sketchfab link must be last. The distance is printed with six decimals to give a stable
// text, and a null link reads as an empty one.
const std::string kRowColumns =
    "SELECT CREATED,FOLDER,NAME,SERIALNUMBER,CLOSED,P3DURL,printf('%.6f',DISTANCE),SPEED,SIDES,"
    "coalesce(SKETCHFABURL,'') FROM DATA ORDER BY FOLDER;";

// Holds the output folder that exported and prepared files go to, apart from the data folder under
// test. Each test makes its own TempHome for the data. QivDatabase is given no path, so that home
// must exist before a database is opened.
class CollectionFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The database calls open dialogs and message boxes, and widgets cannot be created without
        // an application object.
        ensureApp();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without an
        // output folder.
        ASSERT_TRUE(out.isValid());
    }
    QString outFile(const char* name) const { return out.filePath(QString::fromLatin1(name)); }
    // Where the absolute names of unsafe records point: nothing may appear there.
    std::string escapeFolder() const { return out.filePath(QStringLiteral("qiv-escape")).toStdString(); }
    // `records` written by the independent writer into `name` in the output folder.
    QString recordsFile(const QJsonArray& records, const char* name) const
    {
        // Overwritten by each call and left in the output folder. A test that lists that folder to
        // look for leftovers must therefore not use this helper.
        const QString recordsJson = outFile("records.json");
        qivtest::writeFile(recordsJson.toStdString(), QJsonDocument(records).toJson().toStdString());
        const QString file = outFile(name);
        const auto w = qivfile({"write", file.toStdString(), recordsJson.toStdString()});
        // Not an ASSERT, because those work only in functions that return void. After a failure
        // the path is still returned, and the import that follows fails as well.
        EXPECT_EQ(w.exitCode, 0) << w.err;
        return file;
    }
    // Imports `file` through a database object of its own, every box answered
    // with OK; the texts of the boxes shown.
    static QStringList importTexts(const QString& file, bool succeeds)
    {
        // The object lives only for this call, so its connection is closed before the caller looks
        // at the rows or the files.
        QivDatabase db(nullptr);
        Answers answers;
        answers.path = file;
        EXPECT_EQ(db.importCollection(nullptr), succeeds);
        return answers.answerer.texts();
    }
    // The export fixture made in `source` and its whole collection exported to `file`.
    static void exportFixture(qivtest::TempHome& source, const QString& file)
    {
        makeFixture(source, "export");
        QivDatabase db(nullptr);
        Answers answers;
        answers.path = file;
        // An empty id list stands for the whole collection. A failed ASSERT leaves just this
        // function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(db.exportCollection({}, nullptr));
    }
    QTemporaryDir out;
};

// Lets the script read the exported file against the collection folder and returns its report: a
// "scans" array whose entries have "info" and "files". Output that is not JSON becomes an empty
// object, so the callers' check of the number of scans fails and does not pass by accident.
QJsonObject checkWithPython(const QString& file, const qivtest::TempHome& home)
{
    const auto r = qivfile({"check", file.toStdString(), collectionFolder(home)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).object();
}

// The keys whose entries differ between two trees (never the contents: they can be large).
std::string treeDiff(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b)
{
    // Stays empty when both trees have the same keys and contents, which is what the tests compare
    // against; otherwise the text names each difference in the failure message.
    std::string out;
    for (const auto& [k, v] : a) {
        auto it = b.find(k);
        if (it == b.end())
            out += "only before: " + k + "\n";
        else if (it->second != v)
            out += "changed: " + k + "\n";
    }
    // Changed entries were reported by the first loop, so this one needs to look only for keys
    // that the first tree lacks.
    for (const auto& [k, v] : b) {
        if (!a.count(k))
            out += "only after: " + k + "\n";
    }
    return out;
}

// The key of the database file in a tree taken from the data home. In a tree of qivRoot() the same
// file is "collection/qiv.sql", and in one of the collection folder "qiv.sql".
const std::string kDatabaseFile = "Mardoxa/QIV/collection/qiv.sql";

// The data folder holds no row and no file more than `before` (the database
// file itself may differ in its pages).
void expectNothingImported(const qivtest::TempHome& home, const std::map<std::string, std::string>& before)
{
    // Expects no rows at all, so this check suits only a home whose collection was empty before
    // the import.
    EXPECT_EQ(sqlite(home, "SELECT count(*) FROM DATA;"), "0\n");
    auto after = tree(home.dataHome());
    // Takes the old content over, so the comparison passes whatever the pages look like now. at()
    // throws if the snapshot has no database file, so a database must have been opened once before
    // the snapshot was taken.
    after[kDatabaseFile] = before.at(kDatabaseFile);
    EXPECT_EQ(treeDiff(before, after), "");
}

} // namespace

// Exports the whole collection through the file dialog and checks the result from outside: the
// script reads the file back, and the test then compares the order of the scans, their fields and
// the order of their files with what the fixture holds.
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
    // Date, time and milliseconds without separators: 20210504-100000125 is 4 May 2021,
    // 10:00:00.125.
    EXPECT_EQ(first["WHEN"].toString(), "20210504-100000125");
    EXPECT_EQ(first["NAME"].toString(), "Bust");
    EXPECT_EQ(first["SERIAL"].toString(), "AAA111");
    EXPECT_EQ(first["CLOSED"].toInt(), 1);
    EXPECT_EQ(first["P3DURL"].toString(), "https://p3d.in/abc");
    EXPECT_EQ(first["SPEED"].toInt(), 2);
    EXPECT_EQ(first["SIDES"].toInt(), 3);
    // The Sketchfab link and the row id are not written. An importing collection gives the scan an
    // id of its own.
    EXPECT_FALSE(first.contains("SKETCHFABURL"));
    EXPECT_FALSE(first.contains("ID"));
    // The distance goes through single precision.
    EXPECT_EQ(scans[1]["info"]["DISTANCE"].toDouble(), double(0.1f));
    // Walk order: sub-folders first, then files, names ignoring case.
    const QString a = QStringLiteral("scan_AAA111_04.05.2021-10.00.00/");
    // The names are chosen to tell the orders apart: by character code "B.txt" would come before
    // "a.txt", and here it comes after it. "output/" comes last because the folders are sorted
    // among themselves in the same way.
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
    // Ids 4 and 5 are unfinished scans and 99 yields none, so only id 2 is left. Unusable ids are
    // passed over and do not make the export fail.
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
    // An empty id list means the whole collection. Id 6 is the scan that the full export writes as
    // a bare INFO record; chosen alone it does not count as something to export.
    const Case cases[] = {
        {nullptr, {}, false},       // empty collection: no file dialog
        {"export", {4, 5}, true},   // only unfinished ids
        {"export", {6}, true},      // the only scan has no folder
    };
    for (const Case& c : cases) {
        // A home of its own for each case, so that no rows of the previous fixture remain. The
        // first case makes no fixture and starts with an empty collection.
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
        // Hidden files are listed too, so a temporary file left under a name with a leading dot
        // would be noticed.
        EXPECT_EQ(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }
}

TEST_F(CollectionFiles, CancelledFileChoiceWritesNothingAndShowsNothing)
{
    qivtest::TempHome home;
    // The fixture is needed although nothing gets exported: with an empty collection the export
    // reports that at once and does not ask for a file.
    makeFixture(home, "export");
    QivDatabase db(nullptr);
    Answers answers; // empty path: cancel
    EXPECT_FALSE(db.exportCollection({}, nullptr));
    EXPECT_FALSE(db.importCollection(nullptr));
    // One dialog from the export and one from the import, which shows that both got as far as
    // asking.
    EXPECT_EQ(answers.fileDialogs, 2);
    EXPECT_TRUE(answers.answerer.texts().isEmpty());
}

TEST_F(CollectionFiles, RoundTripBetweenTwoDataRootsGivesTheSameRowsAndIdenticalFolders)
{
    const QString file = outFile("trip.qiv");
    qivtest::TempHome source;
    ASSERT_NO_FATAL_FAILURE(exportFixture(source, file));
    // Read before the second home is made. The expected rows of the target are cut out of this
    // text below.
    const std::string sourceRows = sqlite(source, kRowColumns);
    {
        // Made while the source home still exists, so that both folder trees can be compared at
        // the end; databases opened from here on work in the target.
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
        // Listed in the order that ORDER BY FOLDER gives: SQLite compares bytes by default, so the
        // capitals A, B and E come before the small "f" of scan_file.
        for (const std::string folder : {"scan_AAA111_04.05.2021-10.00.00", "scan_BBB222_07.06.2022-11.30.45",
                                          "scan_EEE555_01.01.2020-00.00.00", "scan_file_02.01.2023-03.04.05.678"}) {
            // With a separator on both sides the search matches the whole FOLDER column and not a
            // part of some other text.
            const auto at = sourceRows.find("|" + folder + "|");
            ASSERT_NE(at, std::string::npos);
            // The row starts after the previous line break. The first row has none before it, so
            // rfind returns npos and the start is 0.
            const auto begin = sourceRows.rfind('\n', at) == std::string::npos ? 0 : sourceRows.rfind('\n', at) + 1;
            std::string line = sourceRows.substr(begin, sourceRows.find('\n', at) - begin);
            // Cuts after the last separator but keeps it, because the imported row prints an empty
            // link there: "...|3|link" becomes "...|3|".
            line = line.substr(0, line.rfind('|') + 1); // Sketchfab link is not carried
            expected += line + "\n";
        }
        EXPECT_EQ(sqlite(target, kRowColumns), expected);
        for (const char* folder : {"scan_AAA111_04.05.2021-10.00.00", "scan_BBB222_07.06.2022-11.30.45"}) {
            EXPECT_EQ(treeDiff(tree(collectionFolder(source) + folder), tree(collectionFolder(target) + folder)), "")
                << folder;
            // Needed beside the comparison above: two missing folders both give an empty tree and
            // would compare as equal.
            EXPECT_TRUE(fs::is_directory(collectionFolder(target) + folder)) << folder;
        }
        // A file carries no empty folders: the empty scan folder comes back as its row alone.
        EXPECT_TRUE(tree(collectionFolder(target) + "scan_file_02.01.2023-03.04.05.678").empty());
        EXPECT_FALSE(fs::exists(collectionFolder(target) + "scan_EEE555_01.01.2020-00.00.00"));
        // An unfinished scan of the source, which the export leaves out.
        EXPECT_FALSE(fs::exists(collectionFolder(target) + "scan_CCC333_02.02.2023-00.00.00"));

        // The same file again changes nothing.
        const auto before = tree(target.qivRoot());
        {
            QivDatabase db(nullptr);
            Answers answers;
            answers.path = file;
            // An import that finds nothing to add still counts as a success; only the text of the
            // box tells the difference.
            EXPECT_TRUE(db.importCollection(nullptr));
            EXPECT_EQ(answers.answerer.texts(), QStringList{kNothingNew});
        }
        EXPECT_EQ(sqlite(target, kRowColumns), expected);
        auto after = tree(target.qivRoot());
        // Writing to SQLite may change the pages even when the rows stay the same. The rows were
        // compared above, so the file's bytes are taken out of the comparison.
        after["collection/qiv.sql"] = before.at("collection/qiv.sql");
        EXPECT_EQ(treeDiff(before, after), "");
    }
}

TEST_F(CollectionFiles, FilesWrittenByTheIndependentWriterAreImported)
{
    qivtest::TempHome home;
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
    // The path is relative to the "tickets" folder, not to the collection, and the file is
    // expected below that folder further down.
    records.append(QJsonObject{{"tag", "SERVICE_FILE"}, {"name", "42/common/commonconfig.ini"},
                               {"text", "[General]\n"}});
    EXPECT_EQ(importTexts(recordsFile(records, "py.qiv"), true),
              QStringList{QStringLiteral("Your import added 1 new record")});
    // WHEN 20240303-140509250 has become 2024-03-03T14:05:09.250 in the CREATED column.
    EXPECT_EQ(sqlite(home, "SELECT CREATED,FOLDER,NAME,SERIALNUMBER,CLOSED,P3DURL,DISTANCE,SPEED,SIDES FROM DATA;"),
              "2024-03-03T14:05:09.250|scan_PY1_03.03.2024-14.05.09|From Python|PY1|1|https://p3d.in/x|3.25|1|4\n");
    const std::string scan = collectionFolder(home) + "scan_PY1_03.03.2024-14.05.09/output/";
    EXPECT_EQ(qivtest::readFile(scan + "mesh.obj"), "v 1 2 3\n");
    EXPECT_TRUE(fs::exists(scan + "empty.txt"));
    // An empty payload must still create its file, here with a size of 0.
    EXPECT_EQ(fs::file_size(scan + "empty.txt"), 0u);
    EXPECT_EQ(qivtest::readFile(home.qivRoot() + "tickets/42/common/commonconfig.ini"), "[General]\n");

    // Service files alone are counted as such, also when they are there already.
    records = QJsonArray{QJsonObject{{"tag", "SERVICE_FILE"}, {"name", "42/common/commonconfig.ini"}, {"text", "new"}},
                         QJsonObject{{"tag", "SERVICE_FILE"}, {"name", "42/scan/log/QIV_scan.log"}, {"text", "log"}}};
    EXPECT_EQ(importTexts(recordsFile(records, "service.qiv"), true),
              QStringList{QStringLiteral("Your import added 2 new service files")});
    // The file from the first import keeps its content although the second one brought "new" for
    // it. It is still included in the two that were reported.
    EXPECT_EQ(qivtest::readFile(home.qivRoot() + "tickets/42/common/commonconfig.ini"), "[General]\n");
    EXPECT_EQ(qivtest::readFile(home.qivRoot() + "tickets/42/scan/log/QIV_scan.log"), "log");
}

namespace {

// The import's log lines about dropped links, while it lives.
class DroppedLinkLog
{
public:
    // Qt takes a plain function as message handler, so the state has to be static. For that reason
    // only one of these objects may exist at a time.
    DroppedLinkLog() { s_previous = qInstallMessageHandler(&DroppedLinkLog::handle); }
    ~DroppedLinkLog()
    {
        // The earlier handler goes back in before the lines are cleared, so no message can be
        // added to the list afterwards. Clearing lets a later object start empty.
        qInstallMessageHandler(s_previous);
        s_lines.clear();
    }
    QStringList lines() const { return s_lines; }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        // Matching lines are collected and not passed on; everything else reaches the earlier
        // handler, so other warnings still show up in the test output.
        if (text.startsWith(QStringLiteral("import: link dropped")))
            s_lines << text;
        else if (s_previous)
            s_previous(type, context, text);
    }
    static inline QtMessageHandler s_previous = nullptr;
    static inline QStringList s_lines;
};

} // namespace

// A link that is not a web address is not kept from an imported file (it would
// reach the system's URL handlers from the share bar), nor one that reads as
// another address than it opens; the scan itself is.
TEST_F(CollectionFiles, ImportedLinksThatAreNotWebAddressesAreDropped)
{
    qivtest::TempHome home;
    // Each pair is the link in the file and the link that must end up in the row. An empty second
    // part beside a filled first one means the link is dropped and a log line is written.
    const std::vector<std::pair<QString, QString>> links {
        {"file:///etc/passwd", ""},        {"smb://host/share/run.exe", ""}, {"javascript:alert(1)", ""},
        {"x-custom:open?a=1", ""},         {"https://p3d.in/ok", "https://p3d.in/ok"},
        {"http://p3d.in/old", "http://p3d.in/old"}, {"", ""},
        // User info, white space, control and bidirectional-format characters.
        {"https://p3d.in@evil.example/x", ""},
        {"https://user:pw@p3d.in/x", ""},
        {"https://p3d.in/a b", ""},
        {"https://p3d.in/x\t", ""},
        {"https://p3d.in/x" + QString(QChar(0x07)), ""},
        {"https://p3d.in/" + QString(QChar(0x7F)) + "x", ""},
        {"https://p3d.in/" + QString(QChar(0x202E)) + "lmth.exe", ""},
        {"https://p3d.in/" + QString(QChar(0x2066)) + "x", ""},
        {"https://p3d.in/" + QString(QChar(0x061C)) + "x", ""},
        {"https://p3d.in/x?a=b@c", "https://p3d.in/x?a=b@c"}, // an "@" in the query is no user info
    };
    // Installed before the import runs, so that it sees every line the import logs.
    DroppedLinkLog log;
    QStringList dropped;
    QJsonArray records;
    std::string expected;
    for (size_t i = 0; i < links.size(); ++i) {
        // An empty link is no link at all: its row stays empty too, but no log line is expected
        // for it.
        if (!links[i].first.isEmpty() && links[i].second.isEmpty())
            dropped << QStringLiteral("import: link dropped (not a web address): ") + links[i].first;
        // Two digits keep the folders, scan_L00 to scan_L16, in list order when the query sorts
        // them by name. With single digits scan_L10 would come before scan_L2, and the expected
        // text would not match.
        const QString folder = QStringLiteral("scan_L%1_03.03.2024-14.05.09").arg(i, 2, 10, QLatin1Char('0'));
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
    EXPECT_EQ(importTexts(recordsFile(records, "links.qiv"), true),
              QStringList{QStringLiteral("Your import added %1 new records").arg(links.size())});
    EXPECT_EQ(sqlite(home, "SELECT FOLDER,P3DURL FROM DATA ORDER BY FOLDER;"), expected);
    // Compared as a list, so the order counts and each dropped link must be logged exactly once.
    EXPECT_EQ(log.lines(), dropped);
}

TEST_F(CollectionFiles, DamagedFilesChangeNothingAndGiveTheFormatError)
{
    qivtest::TempHome home;
    makeFixture(home, "export");
    { QivDatabase db(nullptr); } // schema settled before the snapshots
    // The script names the kinds of damage it can produce, so a kind added there is tested here
    // without a change to this loop.
    const auto kinds = qivfile({"kinds"});
    ASSERT_EQ(kinds.exitCode, 0);
    QStringList names = QString::fromStdString(kinds.out).split('\n', Qt::SkipEmptyParts);
    // Without a lower bound, an empty list would let the test pass with no file tried.
    ASSERT_GE(names.size(), 17);
    const std::string rows = sqlite(home, "SELECT * FROM DATA ORDER BY ID;");
    // One snapshot serves all rounds. Each damaged file has to leave the data as it was, so a
    // trace of one kind would also show up in the rounds after it.
    const auto before = tree(home.dataHome());
    for (const QString& kind : names) {
        SCOPED_TRACE(kind.toStdString());
        const QString file = outFile("bad.qiv");
        // The same file name is overwritten in each round. The last argument is the folder that
        // records with absolute names point to, which must not come into being.
        ASSERT_EQ(qivfile({"bad", kind.toStdString(), file.toStdString(), escapeFolder()}).exitCode, 0);
        {
            QivDatabase db(nullptr);
            Answers answers;
            answers.path = file;
            EXPECT_FALSE(db.importCollection(nullptr));
            EXPECT_EQ(answers.answerer.texts(), QStringList{kFormatError});
        }
        EXPECT_EQ(sqlite(home, "SELECT * FROM DATA ORDER BY ID;"), rows);
        auto after = tree(home.dataHome());
        // The rows have just been compared, so the database file is exempt from the comparison of
        // bytes.
        after[kDatabaseFile] = before.at(kDatabaseFile);
        // No partial scan folder, no staging left, nothing outside the collection.
        EXPECT_EQ(treeDiff(before, after), "");
        EXPECT_FALSE(fs::exists(escapeFolder()));
    }
}

namespace {

const QString kSkipped = QStringLiteral("%1 scan(s) of the import file were skipped: a folder or file name in them is "
                                        "empty, absolute, has a \"..\" part or a backslash.");

} // namespace

TEST_F(CollectionFiles, AScanWithAnUnsafeNameIsSkippedAndTheRestIsImported)
{
    const std::string good = "scan_GOOD_01.01.2024-10.00.00";
    // Sorts before the other name, since "2" has a lower character code than "_". That is why it
    // comes first in the expected lists below.
    const std::string good2 = "scan_GOOD2_02.01.2024-10.00.00";
    // kind, the FOLDERs that must be imported, the scans reported skipped.
    const std::map<std::string, std::pair<std::string, int>> expected{
        {"absolute-name", {good2 + "\n" + good + "\n", 1}},
        {"dotdot-name", {good2 + "\n" + good + "\n", 1}},
        {"dotdot-folder", {good2 + "\n" + good + "\n", 1}},
        {"backslash-name", {good2 + "\n" + good + "\n", 1}},
        {"empty-component", {good2 + "\n" + good + "\n", 1}},
        {"dot-component", {good2 + "\n" + good + "\n", 1}},
        {"single-component", {good2 + "\n" + good + "\n", 1}},
        {"trailing-slash", {good2 + "\n" + good + "\n", 1}},
        // The bad file belongs to a scan of the file: that scan goes whole, row and files.
        {"dotdot-in-good-scan", {good2 + "\n", 1}},
        {"backslash-in-good-scan", {good2 + "\n", 1}},
        {"folder-dotdot", {good2 + "\n" + good + "\n", 1}},
        {"folder-slash", {good2 + "\n" + good + "\n", 1}},
        {"folder-empty", {good2 + "\n" + good + "\n", 1}},
        {"folder-backslash", {good2 + "\n" + good + "\n", 1}},
        {"folder-dot", {good2 + "\n" + good + "\n", 1}},
        {"folder-absolute", {good2 + "\n" + good + "\n", 1}},
        // A service file is no scan: it is left out, the scans are all there.
        {"service-dotdot", {good2 + "\n" + good + "\n", 0}},
    };
    const auto kinds = qivfile({"unsafe-kinds"});
    ASSERT_EQ(kinds.exitCode, 0);
    const QStringList names = QString::fromStdString(kinds.out).split('\n', Qt::SkipEmptyParts);
    // Equal sizes, together with the lookup of each name in the loop, make sure that the script's
    // list and this map cover the same kinds. A kind added on one side alone fails the test.
    ASSERT_EQ(size_t(names.size()), expected.size());
    for (const QString& kind : names) {
        SCOPED_TRACE(kind.toStdString());
        ASSERT_TRUE(expected.count(kind.toStdString()));
        const auto& [folders, skipped] = expected.at(kind.toStdString());
        // A new home for every kind, because the good scans are the same each time and would
        // otherwise be present already.
        qivtest::TempHome home;
        { QivDatabase db(nullptr); }
        const auto before = tree(home.dataHome());
        const QString file = outFile("unsafe.qiv");
        ASSERT_EQ(qivfile({"unsafe", kind.toStdString(), file.toStdString(), escapeFolder()}).exitCode, 0);
        {
            QivDatabase db(nullptr);
            Answers answers;
            answers.path = file;
            EXPECT_TRUE(db.importCollection(nullptr));
            // Each folder ends in a line break, so counting the breaks gives the number of rows:
            // two for most kinds, one when a good scan is skipped with its bad file.
            const int rows = int(std::count(folders.begin(), folders.end(), '\n'));
            QString text =
                QStringLiteral("Your import added %1 new %2").arg(rows).arg(rows == 1 ? "record" : "records");
            // The skipped scans are reported on a second line of the same box, not in a box of
            // their own. A count of 0 adds no line.
            if (skipped)
                text += QStringLiteral("\n") + kSkipped.arg(skipped);
            EXPECT_EQ(answers.answerer.texts(), QStringList{text});
        }
        EXPECT_EQ(sqlite(home, "SELECT FOLDER FROM DATA ORDER BY FOLDER;"), folders);
        // Only the imported scans' own files were added: nothing in the data
        // root beside them, no staging, nothing outside it.
        auto added = tree(home.dataHome());
        added.erase("Mardoxa/QIV/collection/qiv.sql");
        // Removes what was there before by key, which leaves just the entries that the import
        // created.
        for (const auto& entry : before)
            added.erase(entry.first);
        // The content the script writes for the good scans: the same 8-byte line a hundred times,
        // 800 bytes.
        std::string mesh;
        for (int i = 0; i < 100; ++i)
            mesh += "v 0 0 0\n";
        std::map<std::string, std::string> want;
        for (const std::string& f : {good, good2}) {
            if (folders.find(f + "\n") == std::string::npos)
                continue;
            // Folders are entries of their own in a tree, so the scan folder and its "output" must
            // be listed beside the file.
            want["Mardoxa/QIV/collection/" + f + "/"] = "";
            want["Mardoxa/QIV/collection/" + f + "/output/"] = "";
            want["Mardoxa/QIV/collection/" + f + "/output/mesh.obj"] = mesh;
        }
        EXPECT_EQ(treeDiff(want, added), "");
        EXPECT_FALSE(fs::exists(escapeFolder()));
        // Places inside the data home that names with ".." parts could lead to. They are checked
        // by name as well as through the tree comparison.
        EXPECT_FALSE(fs::exists(home.dataHome() + "/Mardoxa/escape.bin"));
        EXPECT_FALSE(fs::exists(home.dataHome() + "/Mardoxa/QIV/escape"));
    }
}

TEST_F(CollectionFiles, AScanThatExistsGainsOnlyTheFilesItLacks)
{
    qivtest::TempHome home;
    makeFixture(home, "export");
    const std::string folder = "scan_BBB222_07.06.2022-11.30.45";
    const std::string gone = "scan_EEE555_01.01.2020-00.00.00"; // a row whose folder is missing
    // A folder on disk without a row, and inside a known scan a link that leads
    // outside the collection and a file where the record wants a folder.
    qivtest::writeFile(collectionFolder(home) + "scan_LOOSE/keep.txt", "keep");
    // Lies in the output folder, outside the home, so a file written through the link would not
    // show up in any tree of the collection.
    const std::string outside = out.path().toStdString() + "/outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, collectionFolder(home) + folder + "/link");
    auto fileRecord = [](const std::string& name, const char* text) {
        return QJsonObject{{"tag", "FILE"}, {"name", QString::fromStdString(name)}, {"text", text}};
    };
    // The first scan is already known under another NAME, so its INFO record must not change the
    // row. Its files cover one that exists, two that are missing, one behind the link and one
    // below a name that is a plain file on disk.
    QJsonArray records{
        QJsonObject{{"tag", "INFO"},
                    {"name", "DUMMY"},
                    {"info", QJsonObject{{"FOLDER", QString::fromStdString(folder)}, {"NAME", "Other"}, {"CLOSED", 1}}}},
        fileRecord(folder + "/output/mesh.obj", "changed"),
        fileRecord(folder + "/output/new.txt", "new"),
        fileRecord(folder + "/extra/deep/more.txt", "deep"),
        fileRecord(folder + "/link/evil.txt", "evil"),
        fileRecord(folder + "/output/mesh.obj/under.txt", "under"),
        QJsonObject{{"tag", "INFO"},
                    {"name", "DUMMY"},
                    {"info", QJsonObject{{"FOLDER", "scan_LOOSE"}, {"NAME", "Loose"}, {"CLOSED", 1}}}},
        fileRecord("scan_LOOSE/keep.txt", "changed"),
        fileRecord("scan_LOOSE/more.txt", "more"),
        QJsonObject{{"tag", "INFO"},
                    {"name", "DUMMY"},
                    {"info", QJsonObject{{"FOLDER", QString::fromStdString(gone)}, {"NAME", "Back"}, {"CLOSED", 1}}}},
        fileRecord(gone + "/output/mesh.obj", "back")};
    const QString file = recordsFile(records, "conflict.qiv");
    { QivDatabase db(nullptr); }
    const std::string rows = sqlite(home, "SELECT * FROM DATA ORDER BY ID;");
    // Starts as the tree before the import and is given the allowed additions below. What is not
    // added there must be unchanged: mesh.obj and keep.txt keep their old contents, and evil.txt
    // and under.txt must not appear.
    auto expected = tree(collectionFolder(home));
    // The one new record is scan_LOOSE, whose folder had no row. Scans that have a row are not
    // counted, and the added files are not mentioned when there are new records.
    EXPECT_EQ(importTexts(file, true), QStringList{QStringLiteral("Your import added 1 new record")});
    // The known rows are as they were; the loose folder got its row.
    EXPECT_EQ(sqlite(home, "SELECT * FROM DATA WHERE FOLDER!='scan_LOOSE' ORDER BY ID;"), rows);
    EXPECT_EQ(sqlite(home, "SELECT NAME,CLOSED FROM DATA WHERE FOLDER='scan_LOOSE';"), "Loose|1\n");
    auto after = tree(collectionFolder(home));
    after["qiv.sql"] = expected.at("qiv.sql");
    expected[folder + "/output/new.txt"] = "new";
    expected[folder + "/extra/"] = "";
    expected[folder + "/extra/deep/"] = "";
    expected[folder + "/extra/deep/more.txt"] = "deep";
    expected["scan_LOOSE/more.txt"] = "more";
    expected[gone + "/"] = "";
    expected[gone + "/output/"] = "";
    expected[gone + "/output/mesh.obj"] = "back";
    EXPECT_EQ(treeDiff(expected, after), "");
    // The tree does not follow the link, so a file written through it can be noticed only by
    // looking into this folder.
    EXPECT_TRUE(fs::is_empty(outside));
}

// Files added to scans that are already in the collection are reported as
// such, counted as they land on disk; the same file again adds nothing.
TEST_F(CollectionFiles, AnImportThatOnlyAddsFilesToKnownScansSaysHowManyFiles)
{
    qivtest::TempHome home;
    makeFixture(home, "export");
    const std::string known = "scan_BBB222_07.06.2022-11.30.45";
    const std::string gone = "scan_EEE555_01.01.2020-00.00.00"; // its row is there, its folder is not
    // Just the folder and the closed flag: the rows for both scans exist, and the test expects
    // them to stay as they are.
    auto info = [](const std::string& folder) {
        return QJsonObject{{"tag", "INFO"},
                           {"name", "DUMMY"},
                           {"info", QJsonObject{{"FOLDER", QString::fromStdString(folder)}, {"CLOSED", 1}}}};
    };
    auto fileRecord = [](const std::string& name, const char* text) {
        return QJsonObject{{"tag", "FILE"}, {"name", QString::fromStdString(name)}, {"text", text}};
    };
    // Six file records that give four new files: mesh.obj of the known scan exists, and the second
    // new.txt finds the first one in place. That leaves new.txt, empty.txt, more.txt and the
    // mesh.obj of the scan whose folder was missing.
    const QJsonArray records{info(known),
                             fileRecord(known + "/output/mesh.obj", "there already"),
                             fileRecord(known + "/output/new.txt", "new"),
                             fileRecord(known + "/output/new.txt", "repeated"),
                             fileRecord(known + "/output/empty.txt", ""),
                             fileRecord(known + "/extra/deep/more.txt", "deep"),
                             info(gone),
                             fileRecord(gone + "/output/mesh.obj", "back")};
    const QString file = recordsFile(records, "files.qiv");
    { QivDatabase db(nullptr); }
    // Taken after a database has been opened and closed once, so that a change of the schema on
    // opening cannot look like a change made by the import.
    const std::string rows = sqlite(home, "SELECT * FROM DATA ORDER BY ID;");
    const auto before = tree(collectionFolder(home));

    const QStringList texts = importTexts(file, true);
    auto after = tree(collectionFolder(home));
    after["qiv.sql"] = before.at("qiv.sql");
    int newFiles = 0;
    // Counts the new paths found on disk, leaving out folders, whose keys end in "/". The number
    // in the box is then compared with this count and not with the number of records.
    for (const auto& [path, content] : after)
        newFiles += !before.count(path) && path.back() != '/';
    EXPECT_EQ(newFiles, 4) << treeDiff(before, after);
    EXPECT_EQ(texts, QStringList{QStringLiteral("Your import added %1 new files").arg(newFiles)});
    EXPECT_EQ(sqlite(home, "SELECT * FROM DATA ORDER BY ID;"), rows);

    // All files are in place now, so the same import has nothing left to add, not even the
    // repeated record.
    EXPECT_EQ(importTexts(file, true), QStringList{kNothingNew});
    auto again = tree(collectionFolder(home));
    again["qiv.sql"] = after.at("qiv.sql");
    EXPECT_EQ(treeDiff(after, again), "");
}

TEST_F(CollectionFiles, AnImportThatCannotOpenItsTransactionWritesNothing)
{
    qivtest::TempHome home;
    const QString file = outFile("good.qiv");
    ASSERT_EQ(qivfile({"good", file.toStdString()}).exitCode, 0);
    { QivDatabase db(nullptr); }
    const auto before = tree(home.dataHome());
    {
        QivDatabase db(nullptr);
        // A transaction already open on the connection: the import cannot start its own.
        QSqlQuery outer;
        // The query runs on the connection of this database object. SQLite does not nest
        // transactions, so a second BEGIN on it fails.
        ASSERT_TRUE(db.getQuery(outer));
        ASSERT_TRUE(outer.exec(QStringLiteral("BEGIN;")));
        Answers answers;
        answers.path = file;
        EXPECT_FALSE(db.importCollection(nullptr));
        EXPECT_EQ(answers.answerer.texts(), QStringList{QStringLiteral("Could not create new file")});
        // Ends the outer transaction before the rows are read from another process below.
        ASSERT_TRUE(outer.exec(QStringLiteral("ROLLBACK;")));
    }
    expectNothingImported(home, before);
}

TEST_F(CollectionFiles, ADecompressionBombIsRefusedBeforeAnythingIsWritten)
{
    qivtest::TempHome home;
    { QivDatabase db(nullptr); }
    // Enough records claiming the largest content to exceed the free space.
    struct statvfs fsInfo{};
    // Asks the file system that the home lies on, since the size of the prepared file depends on
    // its free space.
    ASSERT_EQ(::statvfs(home.qivRoot().c_str(), &fsInfo), 0);
    const unsigned long long available = (unsigned long long)fsInfo.f_bavail * fsInfo.f_frsize;
    // Each record claims 0x7FFFFFFF bytes. The division rounds down, so one extra record passes
    // the free space and a second gives some margin. With 10,000,000,000 bytes free it gives 4 + 2
    // = 6 records, which claim 12,884,901,882 bytes.
    const unsigned long long records = available / 0x7FFFFFFFull + 2;
    const QString file = outFile("bomb.qiv");
    ASSERT_EQ(qivfile({"bomb", file.toStdString(), std::to_string(records)}).exitCode, 0);
    // The file itself must be small, so that the refusal can come only from the sizes it claims: 6
    // records may take less than 16,384 bytes.
    EXPECT_LT(fs::file_size(file.toStdString()), records * 2048 + 4096);
    const auto before = tree(home.dataHome());
    {
        QivDatabase db(nullptr);
        Answers answers;
        answers.path = file;
        EXPECT_FALSE(db.importCollection(nullptr));
        // Fatal, because the next check reads the first text and there might be none.
        ASSERT_EQ(answers.answerer.texts().size(), 1);
        EXPECT_TRUE(answers.answerer.texts()[0].startsWith(
            QStringLiteral("Not enough free disk space to import this file (")))
            << answers.answerer.texts()[0].toStdString();
    }
    expectNothingImported(home, before);
}

TEST_F(CollectionFiles, AStagingFolderLeftByACrashIsRemovedByTheNextImport)
{
    qivtest::TempHome home;
    { QivDatabase db(nullptr); }
    const std::string root = home.qivRoot();
    // A leftover without any lock file, as when the process ended before it took the lock.
    qivtest::writeFile(root + ".import-Crash1/collection/scan_X/output/big.bin", std::string(4096, 'x'));
    // One whose import process died holding its lock.
    qivtest::writeFile(root + ".import-Crash2/collection/scan_Z/z.bin", "z");
    // A real process has to take the lock and end, because the lock file records the id of its
    // holder and the cleanup must find that this process is gone.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Allocated and not deleted: the destructor would release the lock and remove the file.
        // _exit also skips the exit handlers and the buffers that the child shares with the test
        // process.
        auto* held = new QLockFile(QString::fromStdString(root + ".import-Crash2/.lock"));
        // Zero switches off expiry by age, so whether the lock is stale depends on its holder
        // still running and not on the time passed.
        held->setStaleLockTime(0);
        ::_exit(held->tryLock(0) ? 0 : 1);
    }
    int status = 0;
    // Waits for the child and reaps it. Until then its process id would still exist and the lock
    // would look held.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Makes sure the lock file did outlast its holder; without it this folder would be the same
    // case as the first one.
    ASSERT_TRUE(fs::exists(root + ".import-Crash2/.lock"));
    // One that a running import holds stays.
    qivtest::writeFile(root + ".import-Live01/collection/scan_Y/a.bin", "y");
    // Held by the test process itself until the end of the test, so its holder is running while
    // the import cleans up.
    QLockFile live(QString::fromStdString(root + ".import-Live01/.lock"));
    live.setStaleLockTime(0);
    ASSERT_TRUE(live.tryLock(0));
    const QString file = outFile("good.qiv");
    ASSERT_EQ(qivfile({"good", file.toStdString()}).exitCode, 0);
    {
        QivDatabase db(nullptr);
        Answers answers;
        answers.path = file;
        EXPECT_TRUE(db.importCollection(nullptr));
        EXPECT_EQ(answers.answerer.texts(), QStringList{QStringLiteral("Your import added 1 new record")});
    }
    // The names begin with a dot, so they are listed only with the Hidden flag. The import's own
    // staging folder must be gone as well.
    EXPECT_EQ(QDir(QString::fromStdString(root)).entryList({".import-*"}, QDir::AllEntries | QDir::Hidden),
              QStringList{".import-Live01"});
    EXPECT_EQ(qivtest::readFile(root + ".import-Live01/collection/scan_Y/a.bin"), "y");
}

// An import in a process of its own: its result and the texts of its boxes.
QIV_SCENARIO(import_file)
{
    // Runs in a child process started by runScenario, with the data home given through the
    // environment and the file to import as first argument.
    ensureApp();
    QivDatabase db(nullptr);
    Answers answers;
    answers.path = QString::fromLocal8Bit(argv[1]);
    const bool ok = db.importCollection(nullptr);
    // A bool prints as 1 or 0, so the parent test looks for "RESULT 1" or "RESULT 0".
    std::cout << "RESULT " << ok << "\n";
    for (const QString& t : answers.answerer.texts())
        std::cout << "BOX " << t.toStdString() << "\n";
    std::cout.flush();
    // Also returned after a failed import. A different exit code therefore means that the scenario
    // itself broke, and the result is read from the output.
    return 0;
}

// Another viewer imports, and so cleans up stale staging folders, at the moment
// this import has made its staging folder and not yet locked it.
TEST_F(CollectionFiles, AnotherImportAtTheMomentTheStagingFolderIsMadeLeavesItAlone)
{
    qivtest::TempHome home;
    { QivDatabase db(nullptr); }
    const std::string root = home.qivRoot();
    const QString first = outFile("good.qiv");
    ASSERT_EQ(qivfile({"good", first.toStdString()}).exitCode, 0);
    // A different scan from the one in the first file, so each import adds one record and the two
    // results can be told apart.
    const std::string otherScan = "scan_OTHER_05.05.2024-10.00.00";
    const QJsonArray records{
        QJsonObject{{"tag", "INFO"},
                    {"name", "DUMMY"},
                    {"info", QJsonObject{{"FOLDER", QString::fromStdString(otherScan)}, {"CLOSED", 1}}}},
        QJsonObject{{"tag", "FILE"},
                    {"name", QString::fromStdString(otherScan + "/output/mesh.obj")},
                    {"text", "v 1 1 1\n"}}};
    const QString second = recordsFile(records, "other.qiv");

    // The child gets the same home as this process, so both imports work on one collection. The
    // offscreen platform lets it open its dialogs without a display.
    auto env = home.env();
    env.emplace_back("QT_QPA_PLATFORM", "offscreen");
    qivtest::ChildResult other;
    bool raced = false;
    {
        QivDatabase db(nullptr);
        Answers answers;
        answers.path = first;
        // The first folder made in the data root during this import is its staging folder:
        // the other import runs, start to end, before this one goes on.
        ChmodHook hook{fs::path(root).parent_path().string(), [&] {
                           // Shows afterwards that the hook did run. Without this flag the test
                           // could pass although the two imports never overlapped.
                           raced = true;
                           // Returns when the other process has ended, so its whole import,
                           // cleanup included, falls between two steps of this one.
                           other = qivtest::runScenario("import_file", env, {second.toStdString()});
                       }};
        // Set just before the import, so that folders made earlier in the same place do not
        // trigger it.
        g_chmodHook = &hook;
        const bool ok = db.importCollection(nullptr);
        // Reset even if it has not fired, because the hook goes out of scope at the end of this
        // block.
        g_chmodHook = nullptr;
        EXPECT_TRUE(ok);
        EXPECT_EQ(answers.answerer.texts(), QStringList{QStringLiteral("Your import added 1 new record")});
    }
    ASSERT_TRUE(raced);
    ASSERT_EQ(other.exitCode, 0) << other.err;
    // The box line directly follows the result, so this also checks that it was the first box
    // shown.
    EXPECT_NE(other.out.find("RESULT 1\nBOX Your import added 1 new record\n"), std::string::npos) << other.out;
    EXPECT_EQ(sqlite(home, "SELECT FOLDER FROM DATA ORDER BY FOLDER;"),
              "scan_GOOD_01.01.2024-10.00.00\n" + otherScan + "\n");
    EXPECT_EQ(qivtest::readFile(collectionFolder(home) + otherScan + "/output/mesh.obj"), "v 1 1 1\n");
    EXPECT_TRUE(fs::exists(collectionFolder(home) + "scan_GOOD_01.01.2024-10.00.00/output/mesh.obj"));
    // Neither staging folder is left.
    EXPECT_EQ(QDir(QString::fromStdString(root)).entryList({".import-*", ".new-import-*"},
                                                           QDir::AllEntries | QDir::Hidden),
              QStringList());
}

namespace {

// A socket in a scan folder: listed like a file, but it cannot be opened for reading.
void makeSocket(const std::string& path)
{
    // The descriptor is needed just for the bind, which creates the entry in the file system.
    // Closing it leaves that entry in place.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was filled with zeros and one byte is kept free, so the path stays terminated.
    // sun_path is short, about a hundred bytes, and a longer path would be cut, so the temporary
    // folder must not lie too deep.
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
    // The target exists, so a question about replacing it comes up; the usual OK would not answer
    // it.
    answers.answerer.setButton(QMessageBox::Yes); // replace the earlier file
    EXPECT_FALSE(db.exportCollection({}, nullptr));
    ASSERT_FALSE(answers.answerer.texts().isEmpty());
    // The last text, because the question about replacing the file is in the list before it.
    EXPECT_EQ(answers.answerer.texts().last(), QStringLiteral("Could not read file to be exported"));
    EXPECT_EQ(qivtest::readFile(target.toStdString()), "earlier export");
    // Nothing beside the earlier file, not even under a hidden name: the partial output is gone.
    EXPECT_EQ(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"keep.qiv"});
}

// The export under a file size limit, as on a full disk.
QIV_SCENARIO(export_under_file_size_limit)
{
    // Has a process of its own because the limit below applies to the whole process and, with the
    // hard limit lowered too, could not simply be raised again.
    ensureApp();
    QivDatabase db(nullptr);
    Answers answers;
    answers.path = QString::fromLocal8Bit(argv[1]);
    // By default this signal ends the process when a write goes past the limit. Ignored, the write
    // fails with an error instead, which the export can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // 200 * 1024 = 204,800 bytes for each file. The export of the fixture has to be larger than
    // that, or the limit would not be reached.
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
    // Says that the scenario ran through; the failure of the export itself is read from its
    // output.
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
    // Made after the source, so the import goes into this empty collection and a count of 0 rows
    // is the right result.
    qivtest::TempHome target;
    { QivDatabase db(nullptr); }
    const auto before = tree(target.dataHome());
    {
        QivDatabase db(nullptr);
        Answers answers;
        answers.path = file;
        // The user cancels as soon as the progress shows.
        answers.answerer.setHandler([&answers](QWidget* w) {
            // This handler replaces the one Answers installed, so it has to answer the file dialog
            // as well; the counters and lists of Answers stay unused in this test.
            if (auto* progress = dynamic_cast<QivProgressDialog*>(w)) {
                // Sets the cancelled state of the dialog just as its button does, from inside the
                // handler.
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
        // The user asked for the end, so no box is expected, neither an error nor a summary.
        EXPECT_TRUE(answers.answerer.texts().isEmpty());
    }
    expectNothingImported(target, before);
}
