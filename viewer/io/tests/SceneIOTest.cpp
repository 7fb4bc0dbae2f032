// The import/export hub with stand-in plug-ins: choice by extension, state,
// signal order and the refusal of a second operation.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>

#include <memory>

#include "io/AssimpImport.h"
#include "io/SceneIO.h"
#include "io/XyzImport.h"

namespace {

// QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so these must
// be globals and not locals of SetUp().
int g_argc = 1;
char g_arg0[] = "io_unit_tests";
char* g_argv[] = {g_arg0, nullptr};

class AppEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // An application that already exists is kept, because Qt allows only one per process. The
        // new one is left alive until the process ends.
        if (!QCoreApplication::instance())
            new QCoreApplication(g_argc, g_argv);
    }
};

// The initializer runs before main(), so the environment is known when the tests start. GoogleTest
// takes ownership of the object; the returned true only gives the constant a value.
const bool registered = [] {
    ::testing::AddGlobalTestEnvironment(new AppEnvironment());
    return true;
}();

// Accepting a read only starts a run. The stub never reports the end by itself, so a test decides
// when the run is over by emitting finished() on it.
class StubImport : public CImportPlugin
{
public:
    StubImport(QStringList extensions, bool accept = true)
        : m_extensions(std::move(extensions))
        , m_accept(accept)
    {
    }
    // Gives one format per extension, so {"obj", "ply"} counts as two; StubExport puts all of its
    // extensions into a single format.
    QList<SFormat> formats() const override
    {
        QList<SFormat> list;
        for (const QString& e : m_extensions)
            list.append({{e}, QStringLiteral("Stub %1").arg(e)});
        return list;
    }
    QString description() const override { return QStringLiteral("stub"); }
    // Counts the request and changes nothing else; the run goes on until the test emits
    // finished().
    bool cancel() override
    {
        ++cancels;
        return true;
    }
    bool read(const QString& path) override
    {
        // Counted before the refusal, so refused calls are included.
        ++reads;
        lastPath = path;
        if (!m_accept) {
            // Emitted while read() is still on the stack, so the hub must be listening before it
            // calls the plug-in if it is to keep this text.
            emit error(QStringLiteral("refused by stub"));
            return false;
        }
        // Also emitted from within read(), before the hub knows whether the run was accepted. This
        // is what puts the order of started and progress to the test below.
        emit progress(0);
        return true;
    }
    int reads = 0;
    int cancels = 0;
    QString lastPath;

private:
    QStringList m_extensions;
    bool m_accept;
};

class StubExport : public CExportPlugin
{
public:
    explicit StubExport(QStringList extensions)
        : m_extensions(std::move(extensions))
    {
    }
    QList<SFormat> formats() const override { return {{m_extensions, QStringLiteral("Stub export")}}; }
    QString description() const override { return QStringLiteral("stub"); }
    // Succeeds without emitting anything, so here too the test has to end the run.
    bool write(const QString&) override
    {
        ++writes;
        return true;
    }
    int writes = 0;

private:
    QStringList m_extensions;
};

void drain()
{
    // Several rounds, so that events posted by handlers during one round are delivered in a later
    // one.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

TEST(SceneIO, SupportsLowerCasesThePathAndNeedsNoDot)
{
    CAssimpImport assimp;
    CXyzImport xyz;
    EXPECT_TRUE(assimp.supports(QStringLiteral("/data/Scan.OBJ")));
    // The match is on the end of the whole path without a dot, so "scanobj" counts as obj. For the
    // same reason "scan.obj.bak" and a name with a trailing space fail below.
    EXPECT_TRUE(assimp.supports(QStringLiteral("/data/scanobj")));
    EXPECT_TRUE(assimp.supports(QStringLiteral("a.Dae")));
    EXPECT_FALSE(assimp.supports(QStringLiteral("/data/scan.obj.bak")));
    EXPECT_FALSE(assimp.supports(QStringLiteral("/data/scan.xyz")));
    EXPECT_TRUE(xyz.supports(QStringLiteral("cloud.XYZ")));
    EXPECT_FALSE(xyz.supports(QStringLiteral("cloud.xyz ")));
    // Cancelling with no import running still answers true.
    EXPECT_EQ(assimp.cancel(), true);
}

TEST(SceneIO, FormatsAndFilterStrings)
{
    CSceneIO hub(nullptr);
    hub.registerImportPlugin(new CAssimpImport());
    hub.registerImportPlugin(new CXyzImport());
    const QList<SFormat> formats = hub.importFormats();
    QStringList extensions;
    for (const SFormat& f : formats)
        extensions << f.extensions;
    // Formats come out in the order of registration, and within a plug-in in its own order.
    EXPECT_EQ(extensions, (QStringList{"obj", "ply", "stl", "dae", "xyz"}));
    EXPECT_EQ(formats.first().getFilterString(), QStringLiteral("Wavefront OBJ file format (*.obj)"));
    EXPECT_EQ(formats.last().description, QStringLiteral("XYZ text format"));
    const SFormat two{{"stl", "dae"}, QStringLiteral("Meshes")};
    EXPECT_EQ(two.getFilterString(), QStringLiteral("Meshes (*.stl *.dae)"));
    EXPECT_TRUE(hub.exportFormats().isEmpty());
}

TEST(SceneIO, UnsupportedPathEmitsNothing)
{
    CSceneIO hub(nullptr);
    hub.registerImportPlugin(new StubImport({"obj"}));
    QSignalSpy started(&hub, &CSceneIO::started);
    QSignalSpy finished(&hub, &CSceneIO::finished);
    EXPECT_FALSE(hub.loadFile(QStringLiteral("scan.obj.bak")));
    // Import and export plug-ins are looked up separately: an importer for obj does not make obj a
    // format that can be saved.
    EXPECT_FALSE(hub.saveFile(QStringLiteral("scan.obj")));
    // Lets queued signals arrive before they are counted, as a zero would otherwise prove little.
    drain();
    EXPECT_EQ(hub.errorString(), QStringLiteral("File format is not supported!"));
    EXPECT_EQ(started.count(), 0);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(hub.state(), 0);
    EXPECT_FALSE(hub.cancel());
}

TEST(SceneIO, FirstRegisteredPluginWinsAndRepeatsAreIgnored)
{
    CSceneIO hub(nullptr);
    auto* first = new StubImport({"obj"});
    auto* second = new StubImport({"obj", "ply"});
    hub.registerImportPlugin(first);
    hub.registerImportPlugin(second);
    hub.registerImportPlugin(first);
    hub.registerImportPlugin(nullptr);
    // One format from the first plug-in and two from the second. Registering the first again adds
    // nothing, nor does the null pointer, and the second's obj stays listed although the lookup
    // prefers the first.
    EXPECT_EQ(hub.importFormats().size(), 3);
    EXPECT_EQ(hub.getImportPlugin(QStringLiteral("a.obj")), first);
    EXPECT_EQ(hub.getImportPlugin(QStringLiteral("a.ply")), second);
    EXPECT_EQ(hub.getImportPlugin(QStringLiteral("a.stl")), nullptr);
}

TEST(SceneIO, RunStatesAndSignalOrder)
{
    CSceneIO hub(nullptr);
    auto* importer = new StubImport({"obj"});
    auto* exporter = new StubExport({"obj"});
    hub.registerImportPlugin(importer);
    hub.registerExportPlugin(exporter);

    QStringList events;
    // Starts at a value that the hub's states 0 (idle), 1 (loading) and 2 (saving) do not use, so
    // a handler that never ran would be noticed.
    int stateInFinished = -1;
    // The event list is compared before the save further down, because that run emits started
    // again and so connects a second progress listener.
    QObject::connect(&hub, &CSceneIO::started, [&] {
        events << "started";
        // Listeners that connect in their started handler still get the run's first progress.
        QObject::connect(&hub, &CSceneIO::progress, [&](int v) { events << QStringLiteral("progress %1").arg(v); });
    });
    QObject::connect(&hub, &CSceneIO::error, [&](const QString& m) { events << "error " + m; });
    QObject::connect(&hub, &CSceneIO::finished, [&](bool r) {
        events << QStringLiteral("finished %1").arg(r);
        // Read inside the handler to pin down that the hub still shows the running operation there
        // and turns idle only after finished has been delivered.
        stateInFinished = hub.state();
    });

    ASSERT_TRUE(hub.loadFile(QStringLiteral("/tmp/a.obj")));
    EXPECT_EQ(hub.state(), 1);
    EXPECT_EQ(importer->lastPath, QStringLiteral("/tmp/a.obj"));
    // Delivers started and the first progress before the error is emitted, which gives the events
    // a fixed order.
    drain();
    emit importer->error(QStringLiteral("texture missing"));
    emit importer->finished(true);
    drain();
    // An error in the middle of a run is passed on but does not end it: the run still finishes
    // with true, and the text remains in errorString().
    EXPECT_EQ(events, (QStringList{"started", "progress 0", "error texture missing", "finished 1"}));
    EXPECT_EQ(stateInFinished, 1);
    EXPECT_EQ(hub.state(), 0);
    EXPECT_EQ(hub.errorString(), QStringLiteral("texture missing"));

    ASSERT_TRUE(hub.saveFile(QStringLiteral("/tmp/b.obj")));
    EXPECT_EQ(exporter->writes, 1);
    EXPECT_EQ(hub.state(), 2);
    emit exporter->finished(false);
    drain();
    EXPECT_EQ(stateInFinished, 2);
    EXPECT_EQ(hub.state(), 0);
}

TEST(SceneIO, SecondOperationIsRefusedWhileOneRuns)
{
    CSceneIO hub(nullptr);
    auto* importer = new StubImport({"obj"});
    auto* other = new StubImport({"ply"});
    auto* exporter = new StubExport({"obj"});
    hub.registerImportPlugin(importer);
    hub.registerImportPlugin(other);
    hub.registerExportPlugin(exporter);
    QSignalSpy started(&hub, &CSceneIO::started);
    QSignalSpy finished(&hub, &CSceneIO::finished);

    ASSERT_TRUE(hub.loadFile(QStringLiteral("a.obj")));
    // The same plug-in, another importer and an exporter are all turned away, so the limit is one
    // operation for the whole hub, not one per plug-in or direction.
    EXPECT_FALSE(hub.loadFile(QStringLiteral("b.obj")));
    EXPECT_FALSE(hub.loadFile(QStringLiteral("c.ply")));
    EXPECT_FALSE(hub.saveFile(QStringLiteral("d.obj")));
    EXPECT_EQ(importer->reads, 1);
    EXPECT_EQ(other->reads, 0);
    EXPECT_EQ(exporter->writes, 0);
    EXPECT_EQ(hub.state(), 1);
    EXPECT_FALSE(hub.errorString().isEmpty());

    // Only the running plug-in can end the run.
    emit other->finished(true);
    drain();
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(hub.state(), 1);

    // Cancelling only passes the request to the running plug-in. The hub stays busy until that
    // plug-in emits finished.
    EXPECT_TRUE(hub.cancel());
    EXPECT_EQ(importer->cancels, 1);
    emit importer->finished(false);
    drain();
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(hub.state(), 0);
    EXPECT_TRUE(hub.loadFile(QStringLiteral("b.obj")));
    // One for each accepted load; the three refused calls emitted none.
    EXPECT_EQ(started.count(), 2);
}

TEST(SceneIO, PluginThatRefusesLeavesTheHubIdle)
{
    CSceneIO hub(nullptr);
    hub.registerImportPlugin(new StubImport({"obj"}, false));
    QSignalSpy started(&hub, &CSceneIO::started);
    EXPECT_FALSE(hub.loadFile(QStringLiteral("a.obj")));
    // The plug-in's own message is kept although the run never began, so a caller can tell the
    // user why loadFile() returned false.
    EXPECT_EQ(hub.errorString(), QStringLiteral("refused by stub"));
    EXPECT_EQ(hub.state(), 0);
    EXPECT_EQ(started.count(), 0);
}

TEST(SceneIO, DestructorDeletesThePlugins)
{
    auto hub = std::make_unique<CSceneIO>(nullptr);
    // A QPointer turns null when its object is destroyed, which makes the deletion visible without
    // touching freed memory.
    QPointer<CIoPlugin> a = new StubImport({"obj"});
    QPointer<CIoPlugin> b = new StubExport({"obj"});
    // Registration hands the plug-in to the hub, so tests must not delete it or put it on the
    // stack. The cast is needed as the pointer is held by its base type.
    hub->registerImportPlugin(static_cast<CImportPlugin*>(a.data()));
    hub->registerExportPlugin(static_cast<CExportPlugin*>(b.data()));
    hub.reset();
    EXPECT_TRUE(a.isNull());
    EXPECT_TRUE(b.isNull());
}

} // namespace
