// The collection database changed again and again while the process is
// killed (SIGKILL) at random moments: afterwards it opens, passes SQLite's
// integrity check (through the sqlite3 command line) and holds one of the
// complete rows.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonObject>

#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "CollectionTestSupport.h"
#include "collection/QivDatabase.h"

using collectiontest::collectionFolder;
using collectiontest::ensureApp;
using collectiontest::sqlite;

namespace {

constexpr const char* ChangingMarker = "QIV-CHANGING\n";
constexpr int Runs = 50;

void say(const std::string& text)
{
    if (::write(1, text.data(), text.size()) < 0)
        return;
}

// Long enough to spill into overflow pages, so a torn write would show.
QString rowName(int version)
{
    return QString(3000, QChar('a' + version)) + QString::number(version);
}

} // namespace

// Makes the database with one closed scan named version 0; prints its id.
QIV_SCENARIO(collection_kill_setup)
{
    ensureApp();
    QivDatabase db(nullptr);
    int id = -1;
    QString path;
    if (!db.isEnabled() || !db.openScan("KILL1", id, path) || !db.closeScan(id, 12.5f, 3, 2) ||
        !db.renameScan(id, rowName(0)))
        return 4;
    say("id " + std::to_string(id) + "\n");
    return 0;
}

// argv[1]: the scan's id, argv[2]: how many changes, alternating the name
// between versions 1 and 0.
QIV_SCENARIO(collection_kill_change)
{
    if (argc < 3)
        return 2;
    ensureApp();
    QivDatabase db(nullptr);
    if (!db.isEnabled())
        return 3;
    const int id = std::atoi(argv[1]);
    const int changes = std::atoi(argv[2]);
    say(ChangingMarker);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < changes; ++i)
        if (!db.renameScan(id, rowName((i + 1) % 2)))
            return 4;
    say("changed in " + std::to_string(timer.nsecsElapsed() / 1000) + " us\n");
    return 0;
}

// argv[1]: the scan's id. Opens the database as the viewer does and prints
// which version of the name the row holds.
QIV_SCENARIO(collection_kill_read)
{
    if (argc < 2)
        return 2;
    ensureApp();
    QivDatabase db(nullptr);
    QJsonObject info;
    if (!db.isEnabled() || !db.getInfo(std::atoi(argv[1]), info))
        return 3;
    const QString name = info.value("name").toString();
    for (int v = 0; v < 2; ++v)
        if (name == rowName(v))
            say("version " + std::to_string(v) + "\n");
    return 0;
}

TEST(CollectionKill, DatabaseStaysWholeAndHoldsOneCompleteRow)
{
    qivtest::TempHome home;
    const qivtest::EnvList env = home.env();
    auto r = qivtest::runScenario("collection_kill_setup", env);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto at = r.out.find("id ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string id = std::to_string(std::stoi(r.out.substr(at + 3)));

    // How long a run of changes takes.
    constexpr int Changes = 30;
    r = qivtest::runScenario("collection_kill_change", env, {id, std::to_string(Changes)});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto pos = r.out.find("changed in ");
    ASSERT_NE(pos, std::string::npos) << r.out;
    const long long loopMicros = std::stoll(r.out.substr(pos + 11));
    ASSERT_GT(loopMicros, 0);

    // The name as the sqlite3 command line sees it, as version 0 or 1 (-1: neither).
    const std::string nameQuery = "SELECT CASE NAME WHEN '" + rowName(0).toStdString() + "' THEN 0 WHEN '" +
                                  rowName(1).toStdString() + "' THEN 1 ELSE -1 END, SERIALNUMBER, CLOSED, SPEED, "
                                  "DISTANCE, SIDES, (SELECT count(*) FROM DATA) FROM DATA WHERE ID = " + id + ";";
    int killed = 0;
    int seen[2] = {0, 0};
    std::set<std::string> left;
    for (int run = 0; run < Runs; ++run) {
        const unsigned seed = 0xdb5ee000u + unsigned(run);
        std::mt19937 rng(seed);
        // Spread over the whole run of changes: run k in the k-th of Runs slices.
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        const long long delay = static_cast<long long>((run + u) / Runs * double(loopMicros));
        const std::string where = "seed " + std::to_string(seed) + " (run " + std::to_string(run) + ", kill " +
                                  std::to_string(delay) + " us)";
        r = qivtest::runScenarioKilled("collection_kill_change", qivtest::KillAt{ChangingMarker, delay}, env,
                                 {id, std::to_string(Changes)});
        ASSERT_FALSE(r.timedOut) << where;
        ASSERT_NE(r.out.find(ChangingMarker), std::string::npos) << where << "\n" << r.out << r.err;
        killed += r.signal == SIGKILL ? 1 : 0;

        // The journal a kill leaves is SQLite's own: the next opener rolls it back.
        for (const char* suffix : {"-journal", "-wal"})
            if (std::ifstream(collectionFolder(home) + "qiv.sql" + suffix))
                left.insert(std::string("qiv.sql") + suffix);

        ASSERT_EQ(sqlite(home, "PRAGMA integrity_check;"), "ok\n") << where;
        const std::string row = sqlite(home, nameQuery);
        ASSERT_TRUE(row == "0|KILL1|1|3|12.5|2|1\n" || row == "1|KILL1|1|3|12.5|2|1\n")
            << "row is " << row.substr(0, 200) << ", " << where;
        const int version = row[0] - '0';
        ++seen[version];

        const auto read = qivtest::runScenario("collection_kill_read", env, {id});
        ASSERT_EQ(read.exitCode, 0) << where << "\n" << read.out << read.err;
        EXPECT_NE(read.out.find("version " + std::to_string(version) + "\n"), std::string::npos)
            << where << "\n" << read.out;
    }
    std::ostringstream summary;
    summary << "kill test collection database: " << Runs << " runs over " << Changes << " changes in " << loopMicros
            << " us, killed " << killed << "; version 0 " << seen[0] << ", version 1 " << seen[1]
            << "; journals found after a kill:";
    for (const std::string& name : left)
        summary << ' ' << name;
    std::printf("%s\n", summary.str().c_str());
    EXPECT_GT(killed, Runs / 4);
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
}
