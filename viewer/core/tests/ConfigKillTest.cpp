// "config.xml" saved again and again while the process is killed (SIGKILL) at
// random moments: the file is always one of the two complete versions, byte
// for byte, and loads with its values.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <unistd.h>

#include <map>
#include <random>
#include <sstream>
#include <string>

#include "core/Config.h"
#include "testing/Scenario.h"
#include "testing/TempHome.h"

namespace {

constexpr const char* SavingMarker = "QIV-SAVING\n";
constexpr int Runs = 50;

void say(const std::string& text)
{
    if (::write(1, text.data(), text.size()) < 0)
        return;
}

// Version 0 or 1 of the settings: a long Open With list (so that one save
// takes a while) and a few plain values, all different between the two.
void applyVersion(CConfig& config, int version)
{
    QList<CConfig::OpenWithApp> list;
    for (int i = 0; i < 1500; ++i) {
        CConfig::OpenWithApp app;
        app.title = QStringLiteral("Tool %1 v%2").arg(i).arg(version);
        app.description = QStringLiteral("Opens the model with tool %1 (version %2)").arg(i).arg(version);
        app.command = QStringLiteral("/opt/tools/tool%1-%2").arg(i).arg(version);
        app.params = QStringLiteral("\"%{FilePath}\" --mode %1").arg(version);
        app.toolbar = (i + version) % 2 == 0;
        list << app;
    }
    config.setOpenWith(list);
    config.setMultisampling(version ? 2 : 8);
    config.setGammaCorrection(version == 1);
}

int startApp()
{
    static int argc = 1;
    static char name[] = "core_kill_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return app ? 0 : 1;
}

} // namespace

// argv[1]: the file, argv[2]: the version to write once. Exit 0 when saved.
QIV_SCENARIO(config_save_once)
{
    if (argc < 3)
        return 2;
    startApp();
    CConfig config(QString::fromLocal8Bit(argv[1]), nullptr);
    applyVersion(config, std::atoi(argv[2]));
    return config.save() ? 0 : 4;
}

// argv[1]: the file, argv[2]: how many saves, alternating versions 1 and 0.
QIV_SCENARIO(config_save_loop)
{
    if (argc < 3)
        return 2;
    startApp();
    CConfig config(QString::fromLocal8Bit(argv[1]), nullptr);
    const int saves = std::atoi(argv[2]);
    say(SavingMarker);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < saves; ++i) {
        applyVersion(config, (i + 1) % 2);
        if (!config.save())
            return 4;
    }
    say("saved in " + std::to_string(timer.nsecsElapsed() / 1000) + " us\n");
    return 0;
}

// argv[1]: the file. Prints what it loaded.
QIV_SCENARIO(config_load)
{
    if (argc < 2)
        return 2;
    startApp();
    CConfig config(QString::fromLocal8Bit(argv[1]), nullptr);
    const auto& list = config.openWith();
    say("multisampling " + std::to_string(config.multisampling()) + " entries " + std::to_string(list.size()) +
        " last " + (list.isEmpty() ? std::string() : list.last().title.toStdString()) + "\n");
    return 0;
}

TEST(ConfigKill, FileIsAlwaysOneCompleteVersion)
{
    qivtest::TempHome home;
    const std::string dir = home.path();
    const std::string file = dir + "/config.xml";
    const qivtest::EnvList env = home.env();

    // The two versions as the same code writes them without a kill.
    for (const char* v : {"0", "1"}) {
        const auto r = qivtest::runScenario("config_save_once", env, {dir + "/ref" + v + ".xml", v});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    const std::string versions[2] = {qivtest::readFile(dir + "/ref0.xml"), qivtest::readFile(dir + "/ref1.xml")};
    ASSERT_NE(versions[0], versions[1]);
    ASSERT_GT(versions[0].size(), 100000u);

    // How long a run of saves takes.
    constexpr int Saves = 40;
    ASSERT_TRUE(qivtest::writeFile(file, versions[0]));
    auto r = qivtest::runScenario("config_save_loop", env, {file, std::to_string(Saves)});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_EQ(qivtest::readFile(file), versions[Saves % 2]);
    const auto pos = r.out.find("saved in ");
    ASSERT_NE(pos, std::string::npos) << r.out;
    const long long loopMicros = std::stoll(r.out.substr(pos + 9));
    ASSERT_GT(loopMicros, 0);

    int killed = 0;
    int seen[2] = {0, 0};
    std::map<std::string, int> left;
    for (int run = 0; run < Runs; ++run) {
        const unsigned seed = 0xc0f16000u + unsigned(run);
        std::mt19937 rng(seed);
        // Spread over the whole run of saves: run k in the k-th of Runs slices.
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
        const long long delay = static_cast<long long>((run + u) / Runs * double(loopMicros));
        const std::string where = "seed " + std::to_string(seed) + " (run " + std::to_string(run) + ", kill " +
                                  std::to_string(delay) + " us)";
        ASSERT_TRUE(qivtest::writeFile(file, versions[0]));
        r = qivtest::runScenarioKilled("config_save_loop", qivtest::KillAt{SavingMarker, delay}, env,
                                 {file, std::to_string(Saves)});
        ASSERT_FALSE(r.timedOut) << where;
        killed += r.signal == SIGKILL ? 1 : 0;
        const std::string got = qivtest::readFile(file);
        const int version = got == versions[0] ? 0 : got == versions[1] ? 1 : -1;
        ASSERT_NE(version, -1) << "config.xml is neither version (" << got.size() << " bytes), " << where;
        ++seen[version];

        const auto loaded = qivtest::runScenario("config_load", env, {file});
        EXPECT_EQ(loaded.out, version ? "multisampling 2 entries 1500 last Tool 1499 v1\n"
                                      : "multisampling 8 entries 1500 last Tool 1499 v0\n")
            << where;

        for (const QString& name : QDir(QString::fromStdString(dir)).entryList(QDir::Files | QDir::Hidden)) {
            if (name == "config.xml" || name.startsWith("ref"))
                continue;
            EXPECT_FALSE(name.endsWith(".xml")) << name.toStdString() << " left beside, " << where;
            left[name.left(11).toStdString()] += 1;
            QFile::remove(QString::fromStdString(dir) + "/" + name);
        }
    }
    std::ostringstream summary;
    summary << "kill test config.xml: " << Runs << " runs over " << Saves << " saves in " << loopMicros
            << " us, killed " << killed << "; version 0 " << seen[0] << ", version 1 " << seen[1] << "; left beside:";
    for (const auto& [name, count] : left)
        summary << ' ' << name << "* x" << count;
    std::printf("%s\n", summary.str().c_str());
    EXPECT_GT(killed, Runs / 4);
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
}
