// Viewer settings: the file read and written as "config.xml", defaults, and
// change signals.
#include <gtest/gtest.h>

#include <QDomDocument>
#include <QFile>
#include <QFileDevice>
#include <QSignalSpy>
#include <QStringList>

#include <cmath>
#include <limits>
#include <sys/stat.h>

#include "core/Config.h"
#include "testing/TempHome.h"

// Readable failure output for Qt strings.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Reads the bytes as UTF-8, so paths and texts with other letters survive the conversion.
QString qs(const std::string& s)
{
    return QString::fromStdString(s);
}

// A temporary home with the path of a "config.xml" in it. The file doesn't exist until write() or
// a save creates it, so a fresh object stands for a first start.
struct ConfigFile
{
    qivtest::TempHome home;
    // Built from home, which therefore has to stay declared before it: members are initialized in
    // the order of declaration.
    QString path = qs(home.path() + "/config.xml");

    // The assertion needs a function returning void. When it fails it leaves only this function,
    // and the calling test goes on with the failure recorded.
    void write(const std::string& xml) const { ASSERT_TRUE(qivtest::writeFile(path.toStdString(), xml)); }
};

// Builds an entry whose description follows from the title and whose parameters are fixed. The
// same call gives both the entry to save and the one to compare with after loading.
CConfig::OpenWithApp app(const char* title, const char* command, bool toolbar)
{
    CConfig::OpenWithApp a;
    a.title = QString::fromUtf8(title);
    a.description = QStringLiteral("about ") + a.title;
    a.command = QString::fromUtf8(command);
    a.params = QStringLiteral("\"%{FilePath}\" -x");
    a.toolbar = toolbar;
    return a;
}

} // namespace

// Fixes the built-in values, which the other tests here rely on when they expect a value to change
// or to stay.
TEST(Config, DefaultsWithoutFile)
{
    ConfigFile f;
    // This flag is static and so shared by all settings objects of the process; the reset drops
    // what another test may have left in it.
    CConfig::DebugOpenGLContext = false;
    CConfig config(f.path, nullptr);
    EXPECT_TRUE(config.isTableShown());
    EXPECT_TRUE(config.isWorldAxisShown());
    EXPECT_EQ(config.multisampling(), 4);
    EXPECT_FLOAT_EQ(config.normalLength(), 1.0f);
    EXPECT_EQ(config.normalBeginColor(), QColor(255, 0, 0));
    EXPECT_EQ(config.normalEndColor(), QColor(255, 255, 0));
    EXPECT_EQ(config.wireframeColor(), QColor(178, 178, 178));
    // The variant for drawing scales each channel from 0..255 to 0..1, so 178 becomes about 0.698.
    EXPECT_FLOAT_EQ(config.wireframeColorGlm().x, 178.0f / 255.0f);
    EXPECT_FLOAT_EQ(config.normalEndColorGlm().y, 1.0f);
    EXPECT_FLOAT_EQ(config.normalEndColorGlm().z, 0.0f);
    EXPECT_FALSE(config.reversedZ());
    EXPECT_TRUE(config.showOpenWithToolBar());
    EXPECT_TRUE(config.showMainToolbar());
    EXPECT_TRUE(config.gammaCorrection());
    EXPECT_TRUE(config.ssao());
    EXPECT_FALSE(config.disableP3DWarning());
    EXPECT_FLOAT_EQ(config.ssaoRadius(), 8.0f);
    EXPECT_EQ(config.ssaoKernelSize(), 64);
    EXPECT_FLOAT_EQ(config.ssaoBias(), 0.0f);
    EXPECT_FLOAT_EQ(config.ssaoPower(), 4.0f);
    EXPECT_EQ(config.path(), f.path);
    ASSERT_EQ(config.openWith().size(), 1);
    const CConfig::OpenWithApp& meshlab = config.openWith().first();
    EXPECT_EQ(meshlab.title, QStringLiteral("MeshLab"));
    EXPECT_EQ(meshlab.description, QStringLiteral("Open current model with MeshLab"));
    EXPECT_EQ(meshlab.command, QStringLiteral("meshlab"));
    EXPECT_EQ(meshlab.params, QStringLiteral("\"%{FilePath}\""));
    EXPECT_TRUE(meshlab.toolbar);
    EXPECT_FALSE(QFile::exists(f.path)); // nothing is written until a save
}

// Checks the file twice: with a separate XML reader for names, order and text, then by loading it
// into a second settings object.
TEST(Config, SaveWritesElementsInOrderAndLoadReadsThemBack)
{
    ConfigFile f;
    {
        CConfig config(f.path, nullptr);
        // The values set here differ from the defaults, apart from the Open With toolbar flag, so
        // a field that was not saved or not loaded shows up later.
        config.setMultisampling(2);
        config.setSsao(false);
        config.setGammaCorrection(false);
        config.setShowMainToolBar(false);
        config.setShowOpenWithToolBar(true);
        config.setDisableP3DWarning(true);
        CConfig::DebugOpenGLContext = true;
        config.setOpenWith({app("Blender <3> & co", "/usr/bin/blender", false), app("Ünïcode", "x", true)});
        ASSERT_TRUE(config.save());
    }
    // Cleared after the save, so that the true value expected further down can only come from
    // loading the file.
    CConfig::DebugOpenGLContext = false;

    // An independent reader of the file: element names and order as written.
    QFile file(f.path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_TRUE(bytes.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << bytes.left(60).constData();
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(bytes));
    const QDomElement root = doc.documentElement();
    EXPECT_EQ(root.tagName(), QStringLiteral("config"));
    QStringList names, values;
    for (QDomElement e = root.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        names << e.tagName();
        // The text of an element includes the text of everything nested in it, so OpenWith would
        // give all its entries run together; it is left empty here and examined separately below.
        values << (e.tagName() == QLatin1String("OpenWith") ? QString() : e.text());
    }
    EXPECT_EQ(names, (QStringList{"Multisampling", "SSAO", "DebugContext", "GammaCorrection", "ShowMainToolbar",
                                  "ShowOpenWithToolbar", "DisableP3DWarning", "OpenWith"}));
    EXPECT_EQ(values, (QStringList{"2", "False", "True", "False", "False", "True", "True", ""}));
    const QDomElement openWith = root.firstChildElement(QStringLiteral("OpenWith"));
    QStringList itemFields;
    // Steps from OpenWith to its first Item and walks that entry's fields. The title comes back
    // with its "<", ">" and "&" intact, so they were escaped when written.
    for (QDomElement e = openWith.firstChildElement().firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        itemFields << e.tagName() + "=" + e.text();
    EXPECT_EQ(itemFields, (QStringList{"Title=Blender <3> & co", "Description=about Blender <3> & co",
                                       "Command=/usr/bin/blender", "Params=\"%{FilePath}\" -x", "Toolbar=False"}));
    EXPECT_EQ(openWith.elementsByTagName(QStringLiteral("Item")).size(), 2);

    CConfig again(f.path, nullptr);
    EXPECT_EQ(again.multisampling(), 2);
    EXPECT_FALSE(again.ssao());
    EXPECT_FALSE(again.gammaCorrection());
    EXPECT_FALSE(again.showMainToolbar());
    EXPECT_TRUE(again.showOpenWithToolBar());
    EXPECT_TRUE(again.disableP3DWarning());
    EXPECT_TRUE(CConfig::DebugOpenGLContext);
    // Put back to false because the static flag would otherwise carry over into later tests.
    CConfig::DebugOpenGLContext = false;
    ASSERT_EQ(again.openWith().size(), 2);
    EXPECT_EQ(again.openWith()[0], app("Blender <3> & co", "/usr/bin/blender", false));
    EXPECT_EQ(again.openWith()[1], app("Ünïcode", "x", true));
}

// The default entry appears only when the file has no OpenWith element. An element that is there
// but empty means the user removed all entries, and that choice has to last.
TEST(Config, OpenWithPresenceDecidesTheDefaultList)
{
    struct Case
    {
        const char* xml;
        int entries;
        // Null when the list is expected to be empty; the title check is then skipped, as an empty
        // list has no first entry.
        const char* firstTitle;
    };
    // An Item without any fields still counts as an entry, while an unknown element between items
    // is passed over. OpenWith is found below another element too, but an Item counts only inside
    // OpenWith.
    const Case cases[] = {
        {"<config><OpenWith/></config>", 0, nullptr},                  // empty list stays empty
        {"<config><SSAO>True</SSAO></config>", 1, "MeshLab"},           // no OpenWith: defaults
        {"<config><OpenWith><Item><Title>A</Title></Item><Junk/><Item/></OpenWith></config>", 2, "A"},
        {"<config><x><OpenWith><Item><Title>Deep</Title></Item></OpenWith></x></config>", 1, "Deep"},
        {"<config><Item><Title>Loose</Title></Item></config>", 1, "MeshLab"}, // Item outside OpenWith
    };
    for (const Case& c : cases) {
        ConfigFile f;
        f.write(c.xml);
        CConfig config(f.path, nullptr);
        // Stops the test on a wrong count, before the first entry of a possibly empty list is
        // accessed.
        ASSERT_EQ(config.openWith().size(), c.entries) << c.xml;
        if (c.firstTitle) {
            EXPECT_EQ(config.openWith().first().title, QString::fromUtf8(c.firstTitle)) << c.xml;
        }
    }
}

TEST(Config, ItemFieldDefaultsAndTruthValues)
{
    ConfigFile f;
    // Covers the spellings of a flag: "FALSE" shows that letter case doesn't matter, "0" and an
    // empty element read as false, and "no" reads as true like any other text.
    f.write("<config><SSAO>no</SSAO><GammaCorrection>FALSE</GammaCorrection><ShowMainToolbar>0</ShowMainToolbar>"
            "<ShowOpenWithToolbar></ShowOpenWithToolbar><DisableP3DWarning>yes</DisableP3DWarning>"
            "<OpenWith><Item><Toolbar>false</Toolbar></Item><Item><Command>c</Command></Item></OpenWith></config>");
    CConfig config(f.path, nullptr);
    EXPECT_TRUE(config.ssao()); // only "", "0" and "false" read as false
    EXPECT_FALSE(config.gammaCorrection());
    EXPECT_FALSE(config.showMainToolbar());
    EXPECT_FALSE(config.showOpenWithToolBar());
    EXPECT_TRUE(config.disableP3DWarning());
    ASSERT_EQ(config.openWith().size(), 2);
    EXPECT_FALSE(config.openWith()[0].toolbar);
    EXPECT_TRUE(config.openWith()[0].title.isEmpty());
    EXPECT_TRUE(config.openWith()[1].toolbar); // a new entry starts with toolbar true
    EXPECT_EQ(config.openWith()[1].command, QStringLiteral("c"));
}

TEST(Config, MultisamplingParsingAndClamp)
{
    struct Case
    {
        const char* text;
        int expected;
    };
    // Whole numbers are limited to 0..8, so 16 gives 8 and -3 gives 0. Text that is not a whole
    // number, such as "2.5" or nothing, leaves the default 4. Spaces around the number are
    // ignored.
    const Case cases[] = {{"8", 8}, {"0", 0}, {"16", 8}, {"-3", 0}, {"abc", 4}, {"", 4}, {"2.5", 4}, {" 6 ", 6}};
    for (const Case& c : cases) {
        ConfigFile f;
        f.write(std::string("<config><Multisampling>") + c.text + "</Multisampling></config>");
        CConfig config(f.path, nullptr);
        EXPECT_EQ(config.multisampling(), c.expected) << c.text;
    }
    // The path doesn't exist, so the object starts from the defaults and the first change is from
    // 4.
    CConfig config(QStringLiteral("/nonexistent/config.xml"), nullptr);
    QSignalSpy spy(&config, &CConfig::multisamplingChanged);
    config.setMultisampling(32);
    EXPECT_EQ(config.multisampling(), 8);
    config.setMultisampling(9); // clamps to the value already stored: no signal
    config.setMultisampling(-1);
    EXPECT_EQ(config.multisampling(), 0);
    // Of the three calls, 32 changes 4 to 8, 9 is limited to 8 again and -1 changes 8 to 0. The
    // signals carry the limited values, not the requested ones.
    ASSERT_EQ(spy.size(), 2);
    EXPECT_EQ(spy[0][0].toInt(), 8);
    EXPECT_EQ(spy[1][0].toInt(), 0);
}

TEST(Config, MalformedFileKeepsValuesReadBeforeTheError)
{
    ConfigFile f;
    // The text ends inside GammaCorrection. The two elements closed before that point are applied,
    // and the unfinished one keeps its default of true.
    f.write("<config><Multisampling>2</Multisampling><SSAO>False</SSAO><GammaCorrection>Fal");
    CConfig config(f.path, nullptr);
    EXPECT_EQ(config.multisampling(), 2);
    EXPECT_FALSE(config.ssao());
    EXPECT_TRUE(config.gammaCorrection());
    EXPECT_EQ(config.openWith().size(), 1); // no OpenWith seen: defaults

    ConfigFile g;
    // The second entry is cut off inside its title and is dropped as a whole. OpenWith was seen,
    // so the list holds just "A" and not the default entry.
    g.write("<config><OpenWith><Item><Title>A</Title></Item><Item><Title>B</Ti");
    CConfig partial(g.path, nullptr);
    ASSERT_EQ(partial.openWith().size(), 1);
    EXPECT_EQ(partial.openWith()[0].title, QStringLiteral("A"));
}

TEST(Config, ChangeSignalsFireOnlyOnRealChange)
{
    CConfig config(QStringLiteral("/nonexistent/config.xml"), nullptr);
    QSignalSpy length(&config, &CConfig::normalLengthChanged);
    config.setNormalLength(1.000001f); // within one part in 100000
    EXPECT_EQ(length.size(), 0);
    // A difference of one part in 10000 is above the tolerance, so this is the first signal.
    config.setNormalLength(1.0001f);
    ASSERT_EQ(length.size(), 1);
    EXPECT_FLOAT_EQ(length[0][0].toFloat(), 1.0001f);
    // Going from 1.0001 to zero is the second signal; the two calls after it change nothing, as
    // negative zero equals zero.
    config.setNormalLength(0.0f);
    config.setNormalLength(0.0f); // two zeros are equal
    config.setNormalLength(-0.0f);
    EXPECT_EQ(length.size(), 2);
    config.setNormalLength(1e-30f); // any non-zero differs from zero
    EXPECT_EQ(length.size(), 3);

    QSignalSpy table(&config, &CConfig::showTableChanged);
    QSignalSpy axes(&config, &CConfig::showWorldAxesChanged);
    QSignalSpy begin(&config, &CConfig::normalBeginColorChanged);
    QSignalSpy end(&config, &CConfig::normalEndColorChanged);
    QSignalSpy wire(&config, &CConfig::wireframeColorChanged);
    QSignalSpy gamma(&config, &CConfig::gammaCorrectionChanged);
    QSignalSpy ssao(&config, &CConfig::ssaoChanged);
    // The table is shown by default, so this call is silent and only the next one signals. The
    // same goes for the axes, the end color and the gamma flag below, which are set to what they
    // already hold.
    config.setShowTable(true);
    config.setShowTable(false);
    config.setShowWorldAxes(true);
    config.setNormalBeginColor(QColor(255, 0, 0));
    config.setNormalBeginColor(QColor(0, 0, 255));
    config.setNormalEndColor(QColor(255, 255, 0));
    config.setWireframeColor(QColor(1, 2, 3));
    config.setWireframeColor(QColor(1, 2, 3));
    config.setGammaCorrection(true);
    config.setSsao(false);
    config.setSsao(false);
    EXPECT_EQ(table.size(), 1);
    EXPECT_EQ(axes.size(), 0);
    ASSERT_EQ(begin.size(), 1);
    EXPECT_EQ(begin[0][0].value<QColor>(), QColor(0, 0, 255));
    EXPECT_EQ(end.size(), 0);
    EXPECT_EQ(wire.size(), 1);
    EXPECT_EQ(gamma.size(), 0);
    EXPECT_EQ(ssao.size(), 1);

    QSignalSpy openWith(&config, &CConfig::openWithChanged);
    // Handing back the current list shows that this setter, unlike the others, doesn't compare
    // before it signals.
    const QList<CConfig::OpenWithApp> same = config.openWith();
    config.setOpenWith(same); // replaced even when equal
    EXPECT_EQ(openWith.size(), 1);

    config.setReversedZ(true); // nothing else reads it
    EXPECT_TRUE(config.reversedZ());
}

TEST(Config, LengthTolerance)
{
    EXPECT_TRUE(CConfig::lengthsEqual(0.0f, 0.0f));
    // The tolerance grows with the values: at 100000 one part in 100000 is 1, so a difference of
    // 0.5 counts as equal and the difference of 2 below does not.
    EXPECT_TRUE(CConfig::lengthsEqual(100000.0f, 100000.5f));
    EXPECT_FALSE(CConfig::lengthsEqual(100000.0f, 100002.0f));
    EXPECT_FALSE(CConfig::lengthsEqual(1.0f, -1.0f));
    // Comparisons with NaN come out false, so it never counts as equal to a length.
    EXPECT_FALSE(CConfig::lengthsEqual(std::numeric_limits<float>::quiet_NaN(), 1.0f));
}

TEST(Config, FailedSaveKeepsTheOldFile)
{
    ConfigFile f;
    CConfig config(f.path, nullptr);
    config.setMultisampling(2);
    ASSERT_TRUE(config.save());
    // The content with multisampling 2, against which the file is compared after the failed saves.
    const std::string before = qivtest::readFile(f.path.toStdString());

    // A folder the process may not write into: the save fails and the old file stays.
    const std::string dir = f.home.path();
    // Root may write regardless of the permission bits, so this part would prove nothing there and
    // is skipped.
    if (::geteuid() != 0) {
        // The file itself stays writable, only its folder is not. A save that overwrote the file
        // in place would succeed here, so the expected failure shows that saving needs to create
        // or replace an entry in the folder.
        ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
        config.setMultisampling(8);
        EXPECT_FALSE(config.save());
        ::chmod(dir.c_str(), 0700);
        // The object in memory already holds 8 while the file still has 2: a failed save doesn't
        // undo the setting, and it leaves the file as it was.
        EXPECT_EQ(qivtest::readFile(f.path.toStdString()), before);
    }
    // A destination that is a folder cannot be replaced.
    const QString folder = qs(dir + "/afolder");
    ASSERT_EQ(::mkdir(folder.toUtf8().constData(), 0700), 0);
    // An explicit destination is used in place of the path given at construction, so this and the
    // next call leave the object's own file alone, as the last check confirms.
    EXPECT_FALSE(config.save(folder));
    // Nor can one in a missing folder.
    EXPECT_FALSE(config.save(qs(dir + "/missing/config.xml")));
    EXPECT_EQ(qivtest::readFile(f.path.toStdString()), before);
}
