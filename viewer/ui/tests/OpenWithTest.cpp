// The Open With launcher, the desktop entries it starts, and the application scan.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "testing/TempHome.h"
#include "ui/ApplicationsModel.h"
#include "ui/OSTools.h"
#include "ui/OpenWithStandIn.h"
#include "UiTestSupport.h"

namespace {

// Starts real shell scripts through the launcher and compares the arguments they received with the
// ones expected. Scripts, bundles and desktop entries are planted in temporary folders by write();
// argumentRecorder() makes the program to launch, and recorded() waits for its output file, reads
// it and removes it so the next launch starts clean. The fixture points PATH and the application
// folders at these temporary places before a test body runs and puts them back afterwards. Other
// tests here check the Exec expansion, the entry reader and the scan without launching anything.
void write(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // A failed ASSERT_TRUE leaves only this helper, not the test that called it, so the test goes
    // on and its later checks run without the file.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
}

// A program that writes each of its arguments on a line of `out`.
QString argumentRecorder(const QString& folder, const QString& name, const QString& out)
{
    const QString path = folder + QLatin1Char('/') + name;
    // The script collects the arguments in a .tmp file and then renames it, so a reader polling
    // for the final name cannot catch it half written. The quoted "$@" keeps an argument with
    // blanks on one line, while an argument holding a line break would show up as two. The output
    // path sits in single quotes and so must not contain one itself.
    write(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out.toUtf8() + ".tmp'\nmv '" +
                    out.toUtf8() + ".tmp' '" + out.toUtf8() + "'\n");
    // A freshly written file has no execute permission, and without it the script could not be
    // started.
    QFile(path).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

// The launched program runs as its own process, so its file may appear well after the launch
// returned; the wait lasts up to ten seconds. On a timeout the marker entry is returned, which
// equals none of the expected lists and so fails the caller's comparison with a readable text.
QStringList recorded(const QString& out)
{
    if (!qivui::waitFor([&] { return QFile::exists(out); }, 10000))
        return {QStringLiteral("<nothing recorded>")};
    QFile file(out);
    file.open(QIODevice::ReadOnly);
    // Each argument ends with a line break, so "--view\n/m/a.obj\n" splits into three pieces, the
    // last one empty. Only that last piece is dropped, which keeps an empty argument in the middle
    // visible.
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    // Without this a second launch in the same test would find the old file at once and compare
    // the previous arguments.
    QFile::remove(out);
    return lines;
}

CConfig::OpenWithApp app(const QString& command)
{
    CConfig::OpenWithApp entry;
    entry.title = QStringLiteral("Viewer");
    entry.command = command;
    entry.params = QStringLiteral("\"%{FilePath}\"");
    return entry;
}

TEST(OSTools, FixedAnswers)
{
    // The argument template does not depend on the program: an empty name, a bare command, a
    // bundle and a Windows path get the same one.
    for (const char* exe : {"", "meshlab", "/Applications/MeshLab.app", "C:\\x.exe"})
        EXPECT_EQ(OSTools::getExeArguments(QString::fromLatin1(exe)), QStringLiteral("\"%{FilePath}\""));
    EXPECT_TRUE(OSTools::findSimplify3D().isEmpty());
    const struct
    {
        const char* path;
        bool network;
    } paths[] = {{"smb://server/share/a.obj", true}, {"http://host/a.obj", true}, {"HTTP://host/a", true},
                 {"/tmp/a.obj", false},              {"C:\\scans\\a.obj", false}, {"a:/b", false},
                 {"", false},                         {"file:/x", false}};
    for (const auto& p : paths)
        EXPECT_EQ(OSTools::isNetworkPath(QString::fromLatin1(p.path)), p.network) << p.path;
}

TEST(OSTools, IconsComeFromBundlesAndDesktopEntriesOnly)
{
    QTemporaryDir dir;
    const QString png = dir.filePath(QStringLiteral("icon.png"));
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(png));

    const QString bundle = dir.filePath(QStringLiteral("Tool.app"));
    // The bundle icon is found in two steps: the plist gives the file name tool.png, and the image
    // of that name lies in Contents/Resources. Both have to be in place before the icon is asked
    // for.
    write(bundle + QStringLiteral("/Contents/Info.plist"),
          "<?xml version=\"1.0\"?><plist><dict><key>CFBundleIconFile</key><string>tool.png</string></dict></plist>");
    QDir().mkpath(bundle + QStringLiteral("/Contents/Resources"));
    ASSERT_TRUE(QFile::copy(png, bundle + QStringLiteral("/Contents/Resources/tool.png")));
    EXPECT_FALSE(OSTools::getExeIcon(bundle).isNull());

    const QString desktop = dir.filePath(QStringLiteral("tool.desktop"));
    write(desktop, "[Desktop Entry]\nType=Application\nName=Tool\nExec=tool %f\nIcon=" + png.toUtf8() + "\n");
    EXPECT_FALSE(OSTools::getExeIcon(desktop).isNull());

    // An Icon value that is a theme name and not a file path gives a null icon, as do a bare
    // command and an empty string below.
    const QString themed = dir.filePath(QStringLiteral("themed.desktop"));
    write(themed, "[Desktop Entry]\nType=Application\nName=Themed\nExec=themed\nIcon=themed-icon\n");
    EXPECT_TRUE(OSTools::getExeIcon(themed).isNull());
    EXPECT_TRUE(OSTools::getExeIcon(QStringLiteral("meshlab")).isNull());
    EXPECT_TRUE(OSTools::getExeIcon(QString()).isNull());
}

TEST(DesktopEntries, ExecValuesSplitByTheirQuotingAndExpandTheirFieldCodes)
{
    openwith::DesktopEntry entry;
    entry.valid = true;
    entry.type = QStringLiteral("Application");
    entry.name = QStringLiteral("My Viewer");
    entry.icon = QStringLiteral("viewer-icon");
    // The path holds blanks, double quotes, a percent sign, a dollar and backquotes. It must come
    // out as one unchanged argument, so it may go in only after the Exec line was split and is not
    // expanded again.
    const QString file = QStringLiteral("/scans/my \"best\" 100% $HOME `id`.obj");
    const QString entryPath = QStringLiteral("/apps/viewer.desktop");
    // With the C++ escapes removed, the fifth case reads "a \"q\" \$x \`y\` \\" inside its quotes,
    // and each backslash there gives way to the character after it. %i turns into two arguments,
    // --icon and the icon name, %% into one percent sign, and the codes from %d to %m vanish
    // without leaving empty arguments.
    const struct
    {
        const char* exec;
        QStringList argv; // empty: refused
    } cases[] = {
        {"viewer %f", {"viewer", file}},
        {"viewer %U --new", {"viewer", file, "--new"}},
        {"viewer", {"viewer", file}}, // no file code: the file goes last
        {"\"/opt/My App/viewer\" --open=%u", {"/opt/My App/viewer", "--open=" + file}},
        {"viewer \"a \\\"q\\\" \\$x \\`y\\` \\\\\" %F", {"viewer", "a \"q\" $x `y` \\", file}},
        {"viewer %i %c %k %f", {"viewer", "--icon", "viewer-icon", "My Viewer", entryPath, file}},
        {"viewer 100%% %d %D %n %N %v %m %f", {"viewer", "100%", file}},
        {"  viewer\t  %f  ", {"viewer", file}},
        {"viewer \"unbalanced %f", {}},
        {"", {}},
        {"%f", {file}}, // odd, but the file itself as the program
    };
    for (const auto& c : cases) {
        entry.exec = QString::fromUtf8(c.exec);
        QStringList argv;
        const bool ok = openwith::expandExec(entry, entryPath, file, argv);
        // An empty expected list stands for a refusal, so the return value is checked against it
        // first and the arguments are compared only after a success.
        EXPECT_EQ(ok, !c.argv.isEmpty()) << c.exec;
        if (ok) {
            EXPECT_EQ(argv, c.argv) << c.exec << " gave " << argv.join(QLatin1Char('|')).toStdString();
        }
    }
}

TEST(DesktopEntries, TheFirstEntryGroupIsReadWithEscapesAndWithoutTranslations)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("e.desktop"));
    // The file itself contains "tool\s--flag", where \s is the entry format's escape for a blank.
    // The German name and the name in the second group come after "Mesh Tool" and must not replace
    // it.
    write(path, "# comment\n[Desktop Entry]\nName=Mesh Tool\nName[de]=Netz\nType=Application\n"
                "Exec=tool\\s--flag %f\nNoDisplay=false\nHidden=true\nIcon=/x.png\n[Desktop Action New]\nName=Other\n");
    const openwith::DesktopEntry e = openwith::readDesktopEntry(path);
    EXPECT_TRUE(e.valid);
    EXPECT_EQ(e.name, QStringLiteral("Mesh Tool"));
    EXPECT_EQ(e.exec, QStringLiteral("tool --flag %f"));
    EXPECT_EQ(e.icon, QStringLiteral("/x.png"));
    EXPECT_FALSE(e.noDisplay);
    EXPECT_TRUE(e.hidden);
    // Hidden=true is enough to keep an entry off the list, although its type is Application and
    // NoDisplay is false.
    EXPECT_FALSE(openwith::isListedApplication(e));
    EXPECT_FALSE(openwith::readDesktopEntry(dir.filePath(QStringLiteral("none.desktop"))).valid);
}

class OpenWithTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes the framework skip the test body, so no test works in a
        // folder that could not be created.
        ASSERT_TRUE(dir.isValid());
        bin = dir.filePath(QStringLiteral("bin"));
        QDir().mkpath(bin);
        out = dir.filePath(QStringLiteral("args.txt"));
        oldPath = qgetenv("PATH");
        // The test's folder goes first so that its programs win over installed ones of the same
        // name. The old value stays behind it because the recorder scripts need to find mv.
        qputenv("PATH", bin.toLocal8Bit() + ':' + oldPath);
        // The viewer's application folders: only this test's.
        oldDataDirs = qgetenv("XDG_DATA_DIRS");
        qputenv("XDG_DATA_DIRS", dir.filePath(QStringLiteral("system")).toLocal8Bit());
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, so a later test would otherwise search
        // folders that are deleted together with this fixture.
        qputenv("PATH", oldPath);
        qputenv("XDG_DATA_DIRS", oldDataDirs);
    }
    QString userApplications() const { return QString::fromStdString(home.dataHome()) + QStringLiteral("/applications"); }

    qivtest::TempHome home;
    QTemporaryDir dir;
    QString bin;
    QString out;
    QByteArray oldPath;
    QByteArray oldDataDirs;
};

TEST_F(OpenWithTest, AnExecutableGetsTheModelPathAsOneUnchangedArgument)
{
    const QString recorder = argumentRecorder(bin, QStringLiteral("recorder"), out);
    // The third path would be split, expanded or run as a second command if a shell saw it. The
    // fourth contains the launcher's own placeholder and a field code, which shows that text
    // filled in once is not searched for placeholders again.
    for (const QString& model : {QStringLiteral("/scans/plain.obj"), QStringLiteral("/scans/with blanks/a b.obj"),
                                 QStringLiteral("/scans/\"quoted\" 100% $HOME `id` ;rm x.obj"),
                                 QStringLiteral("/scans/%{FilePath} %f.obj")}) {
        ASSERT_TRUE(OSTools::OpenWith(app(recorder), model)) << model.toStdString();
        EXPECT_EQ(recorded(out), QStringList{model});
    }
}

TEST_F(OpenWithTest, ABareNameIsFoundOnThePathOrAmongTheApplications)
{
    argumentRecorder(bin, QStringLiteral("meshtool"), out);
    ASSERT_TRUE(OSTools::OpenWith(app(QStringLiteral("meshtool")), QStringLiteral("/m/a.obj")));
    EXPECT_EQ(recorded(out), QStringList{QStringLiteral("/m/a.obj")});
    // Names are also tried in lower case, as application names are written.
    ASSERT_TRUE(OSTools::OpenWith(app(QStringLiteral("MeshTool")), QStringLiteral("/m/b.obj")));
    EXPECT_EQ(recorded(out), QStringList{QStringLiteral("/m/b.obj")});

    // An application known only by its desktop entry's name.
    const QString hidden = dir.filePath(QStringLiteral("elsewhere"));
    // This folder is not on PATH, so the program in it can be reached only through the desktop
    // entry written next.
    QDir().mkpath(hidden);
    const QString recorder = argumentRecorder(hidden, QStringLiteral("rec"), out);
    // The file name has nothing in common with the name asked for, so the match has to come from
    // Name, and without regard to case: "scan studio" finds "Scan Studio". The recorded arguments
    // are those of the Exec line alone; the template in params adds none.
    write(userApplications() + QStringLiteral("/org.example.Scanner.desktop"),
          "[Desktop Entry]\nType=Application\nName=Scan Studio\nExec=\"" + recorder.toUtf8() + "\" --view %f\n");
    ASSERT_TRUE(OSTools::OpenWith(app(QStringLiteral("scan studio")), QStringLiteral("/m/c d.obj")));
    EXPECT_EQ(recorded(out), (QStringList{QStringLiteral("--view"), QStringLiteral("/m/c d.obj")}));

    // An unknown name, an empty command and a full path to a missing file are each reported by
    // returning false.
    EXPECT_FALSE(OSTools::OpenWith(app(QStringLiteral("no-such-application")), QStringLiteral("/m/a.obj")));
    EXPECT_FALSE(OSTools::OpenWith(app(QString()), QStringLiteral("/m/a.obj")));
    EXPECT_FALSE(OSTools::OpenWith(app(dir.filePath(QStringLiteral("missing/tool"))), QStringLiteral("/m/a.obj")));
}

TEST_F(OpenWithTest, ADesktopEntryPathStartsItsExecLine)
{
    const QString recorder = argumentRecorder(bin, QStringLiteral("rec2"), out);
    const QString entry = dir.filePath(QStringLiteral("viewer.desktop"));
    // Exec names the bare program rec2, which is looked up on PATH, where the fixture has put the
    // bin folder first.
    write(entry, "[Desktop Entry]\nType=Application\nName=Viewer\nExec=rec2 --single %u\n");
    ASSERT_TRUE(OSTools::OpenWith(app(entry), QStringLiteral("/m/\"x\".obj")));
    EXPECT_EQ(recorded(out), (QStringList{QStringLiteral("--single"), QStringLiteral("/m/\"x\".obj")}));

    // An entry of type Link has no program to start, so it is refused even though the file exists
    // and can be read.
    const QString link = dir.filePath(QStringLiteral("link.desktop"));
    write(link, "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.invalid/\n");
    EXPECT_FALSE(OSTools::OpenWith(app(link), QStringLiteral("/m/a.obj")));
    (void)recorder;
}

TEST_F(OpenWithTest, TheScanListsEachApplicationOnceByName)
{
    const QString user = userApplications();
    const QString system = dir.filePath(QStringLiteral("system/applications"));
    // MeshLab exists three times: directly in the user's folder, in a subfolder of it and in the
    // system folder. It must give one row, taken from one of the two user copies.
    QDir().mkpath(user + QStringLiteral("/MeshLab.app/Contents"));
    QDir().mkpath(user + QStringLiteral("/Tools/MeshLab.app"));
    // The shown name ends at the first dot, so Slicer.Pro.app is listed as "Slicer".
    QDir().mkpath(user + QStringLiteral("/Tools/Slicer.Pro.app"));
    QDir().mkpath(user + QStringLiteral("/.Hidden.app"));
    QDir().mkpath(system + QStringLiteral("/MeshLab.app"));
    write(system + QStringLiteral("/blender.desktop"), "[Desktop Entry]\nType=Application\nName=Blender\nExec=blender %f\n");
    write(system + QStringLiteral("/settings.desktop"),
          "[Desktop Entry]\nType=Application\nName=Settings\nExec=settings\nNoDisplay=true\n");
    write(system + QStringLiteral("/site.desktop"), "[Desktop Entry]\nType=Link\nName=Site\n");
    write(dir.filePath(QStringLiteral("progs/tool.exe")), "x");
    write(dir.filePath(QStringLiteral("progs/uninst.exe")), "x");
    write(dir.filePath(QStringLiteral("progs/notes.txt")), "x");
    // A link to an .exe is listed under the link's own name but with the target's path. The links
    // to the uninstaller, to the text file and to the whole folder give no row.
    QFile::link(dir.filePath(QStringLiteral("progs/tool.exe")), user + QStringLiteral("/Tool Link"));
    QFile::link(dir.filePath(QStringLiteral("progs/uninst.exe")), user + QStringLiteral("/Uninstall Tool"));
    QFile::link(dir.filePath(QStringLiteral("progs/notes.txt")), user + QStringLiteral("/Notes"));
    QFile::link(dir.filePath(QStringLiteral("progs")), user + QStringLiteral("/progs-link"));

    auto* model = new ApplicationsModel(nullptr);
    model->waitForScan();
    QCoreApplication::processEvents(); // the queued items arrive
    QMap<QString, QString> rows;
    for (int i = 0; i < model->rowCount(); ++i) {
        const QModelIndex index = model->index(i, 0);
        // The duplicate check has to come before the assignment, since the map would silently
        // replace a row of the same name. The map also sorts its keys, which makes the comparison
        // below independent of the order in which items arrived.
        EXPECT_FALSE(rows.contains(index.data().toString())) << index.data().toString().toStdString();
        rows[index.data().toString()] = index.data(Qt::UserRole).toString();
        EXPECT_EQ(model->data(index, Qt::ToolTipRole), index.data(Qt::UserRole));
    }
    EXPECT_EQ(rows.keys(), (QStringList{QStringLiteral("Blender"), QStringLiteral("MeshLab"), QStringLiteral("Slicer"),
                                        QStringLiteral("Tool Link")}));
    EXPECT_TRUE(rows.value(QStringLiteral("MeshLab")) == user + QStringLiteral("/MeshLab.app") ||
                rows.value(QStringLiteral("MeshLab")) == user + QStringLiteral("/Tools/MeshLab.app"))
        << rows.value(QStringLiteral("MeshLab")).toStdString();
    EXPECT_EQ(rows.value(QStringLiteral("Blender")), system + QStringLiteral("/blender.desktop"));
    EXPECT_EQ(rows.value(QStringLiteral("Tool Link")), dir.filePath(QStringLiteral("progs/tool.exe")));
    delete model;

    // Destroyed while the scan may still run: waits, and keeps no item.
    for (int i = 0; i < 5; ++i)
        delete new ApplicationsModel(nullptr);
}

TEST_F(OpenWithTest, TheCompleterOffersNamesAnywhereInAnyCaseAndInsertsPaths)
{
    const QString user = userApplications();
    QDir().mkpath(user + QStringLiteral("/MeshLab.app"));
    QDir().mkpath(user + QStringLiteral("/LabelMaker.app"));
    QDir().mkpath(user + QStringLiteral("/Blender.app"));

    QLineEdit edit;
    auto* completer = new Completer(&edit);
    auto* model = new ApplicationsModel(completer);
    completer->setModel(model);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    completer->setFilterMode(Qt::MatchContains);
    edit.setCompleter(completer);
    model->waitForScan();
    QCoreApplication::processEvents();
    ASSERT_EQ(model->rowCount(), 3);

    // "lab" stands at the start of LabelMaker and at the end of MeshLab, so both are offered and
    // Blender is not. The result is sorted because the model's row order is not part of the
    // expectation.
    completer->setCompletionPrefix(QStringLiteral("lab"));
    QStringList offered;
    for (int i = 0; i < completer->completionCount(); ++i)
        offered << completer->completionModel()->index(i, 0).data().toString();
    offered.sort();
    EXPECT_EQ(offered, (QStringList{QStringLiteral("LabelMaker"), QStringLiteral("MeshLab")}));
    // The popup shows the name, but what goes into the line edit is the path kept under
    // Qt::UserRole. An invalid index gives an empty text.
    EXPECT_EQ(completer->pathFromIndex(model->index(0, 0)), model->index(0, 0).data(Qt::UserRole).toString());
    EXPECT_TRUE(completer->pathFromIndex(QModelIndex()).isEmpty());
}

} // namespace
