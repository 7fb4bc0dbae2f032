// The core object: data folders, creation order effects, translations, log takeover.
#include <gtest/gtest.h>

#include <ostream>

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstdio>
#include <iostream>

#include "core/Core.h"
#include "core/Log.h"
#include "testing/Scenario.h"
#include "testing/TempHome.h"

namespace {

// Reports a failed check from a child on its real standard error (the C
// library's stream, which the log does not capture).
#define CHILD_CHECK(cond)                                                                                      \
    do {                                                                                                       \
        if (!(cond)) {                                                                                         \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__);                            \
            return 1;                                                                                          \
        }                                                                                                      \
    } while (0)

// The path hangs off the temporary home, so the parent test reads the log its own child wrote and
// no other run's log.
std::string logPath(const qivtest::TempHome& home)
{
    return home.qivRoot() + "viewer/viewer.log";
}

} // namespace

// Runs in a child process started by runScenario, since the core replaces the process's output
// streams. Each failed CHILD_CHECK returns 1, so exit code 0 means that the whole sequence held.
QIV_SCENARIO(core_create)
{
    QCoreApplication app(argc, argv);
    CHILD_CHECK(core() == nullptr);
    CCore::create();
    CCore* first = core();
    CHILD_CHECK(first != nullptr);
    // A second create must keep the existing object, as pointers handed out earlier would
    // otherwise dangle.
    CCore::create();
    CHILD_CHECK(core() == first);
    CHILD_CHECK(first->scheduler() != nullptr);
    CHILD_CHECK(first->log() != nullptr);
    // Both services are Qt children of the core, so deleting the core deletes them too.
    CHILD_CHECK(first->scheduler()->asObject()->parent() == first);
    CHILD_CHECK(first->log()->parent() == first);
    CHILD_CHECK(!first->isInitialized());

    const QString root = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                         QStringLiteral("/Mardoxa/QIV/");
    CHILD_CHECK(CCore::localDataLocation(QString()) == root + QStringLiteral("viewer/"));
    const QString dumps = CCore::localDataLocation(QStringLiteral("CrashDumps/"));
    // The argument is appended to the viewer folder, so "CrashDumps/" gives "viewer/CrashDumps/"
    // with the trailing slash kept.
    CHILD_CHECK(dumps == root + QStringLiteral("viewer/CrashDumps/"));
    // Nothing in this scenario creates the folder, so asking for the location must have made it.
    CHILD_CHECK(QFileInfo(dumps).isDir());
    CHILD_CHECK(CCore::commonDataLocation(QStringLiteral("x/y/")) == root + QStringLiteral("common/x/y/"));
    CHILD_CHECK(QFileInfo(root + QStringLiteral("common/x/y/")).isDir());

    // These three lines go through three different routes, and the parent looks for each of them
    // in the log.
    std::cout << "to standard output" << std::endl;
    std::cerr << "to standard error" << std::endl;
    qWarning() << "a Qt warning";
    // cleanup without initialize is harmless.
    first->cleanup();
    CHILD_CHECK(!first->isInitialized());
    return 0;
}

TEST(CoreSpine, CreateBuildsServicesFoldersAndTakesOverTheStreams)
{
    qivtest::TempHome home;
    const auto r = qivtest::runScenario("core_create", home.env());
    // Without a clean child run the log checks below would mean little, so the test stops here and
    // shows the child's errors.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The common settings print before the log takes over; later output goes to the log.
    EXPECT_NE(r.out.find("COMMON_CONFIG_FILE : "), std::string::npos);
    EXPECT_EQ(r.out.find("to standard output"), std::string::npos);
    EXPECT_EQ(r.err.find("to standard error"), std::string::npos);
    const std::string log = qivtest::readFile(logPath(home));
    EXPECT_NE(log.find("Starting QIVViewer 22.04.21.1220 on "), std::string::npos);
    // The newline in front proves that stream text is logged without a prefix. The Qt message is
    // searched with a leading space instead, because a prefix comes before it.
    EXPECT_NE(log.find("\nto standard output\n"), std::string::npos);
    EXPECT_NE(log.find("\nto standard error\n"), std::string::npos);
    EXPECT_NE(log.find(" a Qt warning\n"), std::string::npos);
    // English: no translator, no translation line.
    EXPECT_EQ(log.find("Fail to load translator"), std::string::npos);
}

// Exits with 1 when the text stays untranslated, which the parent expects for a language without a
// "qt" file.
QIV_SCENARIO(core_translations)
{
    QCoreApplication app(argc, argv);
    CCore::create();
    // The one module present ("qt") translates; the others are logged as missing.
    CHILD_CHECK(QCoreApplication::translate("QObject", "Critical error") == QStringLiteral("Kritischer Fehler"));
    return 0;
}

struct TranslationCase
{
    const char* language;
    // Listed in the order the log must show them; it must not be empty, because the test reads
    // front().
    std::vector<std::string> missing;
};

// GoogleTest prints the parameter with this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const TranslationCase& c)
{
    return os << c.language;
}


class CoreTranslations : public ::testing::TestWithParam<TranslationCase>
{
};

TEST_P(CoreTranslations, LoadsWhatExistsAndLogsEachMissingModule)
{
    const TranslationCase& c = GetParam();
    qivtest::TempHome home;
    // The language must be on disk before the child starts, because its core reads it during
    // creation.
    qivtest::writeFile(home.qivRoot() + "common/commonconfig.ini",
                       std::string("[General]\nLanguage=") + c.language + "\n");
    const auto r = qivtest::runScenario("core_translations", home.env());
    const std::string log = qivtest::readFile(logPath(home));
    size_t pos = 0;
    for (const std::string& module : c.missing) {
        const std::string line = " Fail to load translator for module: " + module + "\n";
        const size_t at = log.find(line, pos);
        ASSERT_NE(at, std::string::npos) << module << " missing or out of order in:\n" << log;
        // Searching on from the end of the last match enforces the order: for "de", a "qiv_common"
        // line ahead of the "qtbase" line would not be found.
        pos = at + line.size();
    }
    // Only the German "qt" file exists, so its text is translated exactly when it loaded.
    const bool qtMissing = c.missing.front() == "qt";
    // The newline after "qt" keeps "module: qtbase" from matching. For "de" the first missing
    // module is "qtbase", so qtMissing is false and no such line may appear.
    EXPECT_EQ(log.find("module: qt\n") != std::string::npos, qtMissing);
    EXPECT_EQ(r.exitCode, qtMissing ? 1 : 0) << r.err;
}

// "de_DE" expects the same list as "de", so a regional name must reach the plain German file.
INSTANTIATE_TEST_SUITE_P(Languages, CoreTranslations,
                         ::testing::Values(TranslationCase{"de", {"qtbase", "qiv_common", "qiv_viewer", "custom"}},
                                           TranslationCase{"de_DE", {"qtbase", "qiv_common", "qiv_viewer", "custom"}},
                                           TranslationCase{"fr", {"qt", "qtbase", "qiv_common", "qiv_viewer",
                                                                  "custom"}}));

TEST(CoreSpine, ClearDirectoryRemovesFilesWithADotOnly)
{
    qivtest::TempHome home;
    const std::string dir = home.path() + "/clear/";
    qivtest::writeFile(dir + "a.txt", "a");
    qivtest::writeFile(dir + "b.obj", "b");
    qivtest::writeFile(dir + "nodot", "c");
    // The dot in the folder name shows that the name rule applies to files only, and the file
    // inside shows that subfolders are not emptied.
    qivtest::writeFile(dir + "sub.dir/keep.txt", "d");
    EXPECT_TRUE(CCore::clearDirectory(QString::fromStdString(dir)));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dir + "a.txt")));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dir + "b.obj")));
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(dir + "nodot")));
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(dir + "sub.dir/keep.txt")));
    // A folder that does not exist counts as cleared, not as a failure.
    EXPECT_TRUE(CCore::clearDirectory(QString::fromStdString(home.path() + "/does-not-exist")));
}
