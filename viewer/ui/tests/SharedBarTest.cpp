// The share bar: its buttons, their stacking, the browser and the remove menu;
// the rule for stored links that every opener and every box follows.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include "share/SharedBar.h"
#include "share/SharedLink.h"
#include "UiTestSupport.h"

namespace {

// Stands in for the system browser.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

class SharedBarTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
        host.resize(300, 300);
        bar = new SharedBar(&host);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    }
    void TearDown() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }

    UrlCatcher catcher;
    QWidget host;
    SharedBar* bar = nullptr;
};

TEST_F(SharedBarTest, StartsEmptyAndNarrow)
{
    EXPECT_EQ(bar->width(), 48);
    EXPECT_EQ(bar->height(), 0);
    EXPECT_FALSE(bar->p3dButton()->isVisible());
    EXPECT_FALSE(bar->sketchfabButton()->isVisible());
    EXPECT_EQ(bar->p3dButton()->toolTip(), QStringLiteral("Open on %1").arg(SharedBar::p3dSiteName()));
    EXPECT_EQ(bar->sketchfabButton()->toolTip(), QStringLiteral("Open on %1").arg(SharedBar::sketchfabSiteName()));
    EXPECT_EQ(bar->p3dButton()->size(), QSize(48, 48));
    EXPECT_EQ(bar->p3dButton()->iconSize(), QSize(48, 48));
    EXPECT_FALSE(bar->p3dButton()->icon().isNull());
    EXPECT_FALSE(bar->sketchfabButton()->icon().isNull());
}

TEST_F(SharedBarTest, VisibleButtonsStackFromTheTopSketchfabFirst)
{
    bar->setP3dUrl(QStringLiteral("https://p3d.example/m/1"));
    bar->setSketchfabUrl(QStringLiteral("https://sketchfab.example/m/2"));
    EXPECT_EQ(bar->sketchfabButton()->pos(), QPoint(0, 0));
    EXPECT_EQ(bar->p3dButton()->pos(), QPoint(0, 48));
    EXPECT_EQ(bar->height(), 96);
    EXPECT_EQ(bar->p3dButton()->property("url").toString(), QStringLiteral("https://p3d.example/m/1"));

    bar->setSketchfabUrl(QString());
    EXPECT_FALSE(bar->sketchfabButton()->isVisible());
    EXPECT_EQ(bar->p3dButton()->pos(), QPoint(0, 0));
    EXPECT_EQ(bar->height(), 48);

    bar->setP3dUrl(QString());
    EXPECT_EQ(bar->height(), 0);
}

TEST_F(SharedBarTest, AHiddenBarCountsNoButtonUntilItIsShown)
{
    bar->hide();
    bar->setP3dUrl(QStringLiteral("https://p3d.example/m/1"));
    bar->setSketchfabUrl(QStringLiteral("https://sketchfab.example/m/2"));
    EXPECT_EQ(bar->height(), 0);
    bar->show();
    EXPECT_EQ(bar->height(), 96);
}

TEST_F(SharedBarTest, AClickOpensTheAddressInTheBrowser)
{
    bar->setSketchfabUrl(QStringLiteral("https://sketchfab.example/m/2"));
    QTest::mouseClick(bar->sketchfabButton(), Qt::LeftButton);
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls.first(), QUrl(QStringLiteral("https://sketchfab.example/m/2")));

    // A cleared address opens nothing (the button is gone anyway).
    bar->setSketchfabUrl(QString());
    bar->sketchfabButton()->click();
    EXPECT_EQ(catcher.urls.size(), 1);
}

// Warnings written while it lives.
class WarningCapture
{
public:
    WarningCapture() { s_previous = qInstallMessageHandler(&WarningCapture::handle); }
    ~WarningCapture()
    {
        qInstallMessageHandler(s_previous);
        s_lines.clear();
    }
    QStringList lines() const { return s_lines; }

private:
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        if (type == QtWarningMsg)
            s_lines << text;
    }
    static inline QtMessageHandler s_previous = nullptr;
    static inline QStringList s_lines;
};

// Links that are not web addresses (e.g. from an imported collection file):
// the button still shows, so the link can be removed, but a click opens
// nothing, whatever handler the system has for the scheme, and says so in the log.
TEST_F(SharedBarTest, OnlyWebAddressesAreOpened)
{
    const QStringList schemes {"http", "file", "smb", "ftp", "javascript", "qivcustom"};
    for (const QString& scheme : schemes)
        QDesktopServices::setUrlHandler(scheme, &catcher, "open");
    const QStringList refused {"file:///etc/passwd", "smb://host/share/run.exe", "ftp://host/x",
                               "javascript:alert(1)", "qivcustom:do-something", "https:///no-host", "p3d.in/x",
                               // Web addresses that read as another one: user info, white space, control
                               // and bidirectional-format characters.
                               "https://p3d.in@evil.example/x", "http://p3d.in:x@evil.example/x",
                               "https://p3d.in/a b", "https://p3d.in/x" + QString(QChar(0x07)),
                               "https://p3d.in/" + QString(QChar(0x202E)) + "exe.x"};
    for (const QString& url : refused) {
        SCOPED_TRACE(url.toStdString());
        WarningCapture log;
        bar->setP3dUrl(url);
        ASSERT_TRUE(bar->p3dButton()->isVisible());
        QTest::mouseClick(bar->p3dButton(), Qt::LeftButton);
        EXPECT_TRUE(catcher.urls.isEmpty()) << catcher.urls.first().toString().toStdString();
        EXPECT_EQ(log.lines(), QStringList {"shared link not opened (not a web address): " + url});
    }
    for (const QString& url : {QStringLiteral("http://p3d.example/m/1"), QStringLiteral("HTTPS://P3D.example/m/2")}) {
        bar->setP3dUrl(url);
        QTest::mouseClick(bar->p3dButton(), Qt::LeftButton);
    }
    EXPECT_EQ(catcher.urls,
              (QList<QUrl> {QUrl("http://p3d.example/m/1"), QUrl("https://p3d.example/m/2")}));
    for (const QString& scheme : schemes)
        QDesktopServices::unsetUrlHandler(scheme);
}

TEST(SharedLink, WebAddressesOnly)
{
    struct Case
    {
        const char* url;
        bool web;
    };
    const std::vector<Case> cases {
        {"https://p3d.in/abc", true},          {"http://sketchfab.com/models/x", true},
        {"HTTPS://Example.com/", true},        {"https://sketchfab.com/m/'x", true},
        {"file:///etc/passwd", false},         {"FILE:///C:/Windows/calc.exe", false},
        {"smb://server/share", false},         {"javascript:alert(1)", false},
        {"data:text/html,<b>x</b>", false},    {"qivcustom:open", false},
        {"https:///path-without-host", false}, {"//host/relative", false},
        {"p3d.in/abc", false},                 {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SharedLink::isWebAddress(QString::fromUtf8(c.url)), c.web) << c.url;
}

// A web address that could read as another one is none: user info makes
// "https://p3d.in@evil.example/" a link to evil.example; white space, control
// and bidirectional-format characters hide or reorder what is shown.
TEST(SharedLink, AddressesThatReadAsAnotherAreNoWebAddresses)
{
    const std::vector<const char*> userInfo {
        "https://p3d.in@evil.example/x", "https://user:secret@p3d.in/x", "https://@evil.example/x",
        "http://p3d.in:443@evil.example/", "https://p3d.in\\@evil.example/x", "HTTPS://P3D.IN@EVIL.EXAMPLE/",
    };
    for (const char* url : userInfo)
        EXPECT_FALSE(SharedLink::isWebAddress(QString::fromUtf8(url))) << url;

    std::vector<uint> hidden {0x20, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                              0x202F, 0x205F, 0x3000, // white space
                              0x00, 0x01, 0x07, 0x1B, 0x1F, 0x7F, 0x80, 0x85, 0x9B, 0x9F, // control
                              0x061C, 0x200E, 0x200F}; // bidirectional marks
    for (uint c = 0x202A; c <= 0x202E; ++c)
        hidden.push_back(c); // embeddings and overrides
    for (uint c = 0x2066; c <= 0x2069; ++c)
        hidden.push_back(c); // isolates
    for (const uint c : hidden) {
        const QString character = QString::fromUcs4(&c, 1);
        for (const QString& url : {"https://p3d.in/a" + character + "b", character + "https://p3d.in/x",
                                   "https://p3d.in/x" + character, "https://p3d" + character + ".in/x",
                                   "https://p3d.in/x?q=" + character}) {
            EXPECT_FALSE(SharedLink::isWebAddress(url)) << std::hex << c << " in " << url.toStdString();
        }
    }

    // What stays a web address: encoded characters and an "@" outside the authority.
    for (const char* url : {"https://p3d.in/a%20b", "https://p3d.in/x%07", "https://p3d.in/x%E2%80%AE",
                            "https://p3d.in/x?by=a@b.example", "https://p3d.in/@user", "https://p3d.in/x#a@b",
                            "https://p3d.in:443/x"})
        EXPECT_TRUE(SharedLink::isWebAddress(QString::fromUtf8(url))) << url;
}

TEST(SharedLink, BoxesShowOtherTextsAsTextAndImportsDropThem)
{
    WarningCapture log;
    EXPECT_EQ(SharedLink::html(QStringLiteral("https://p3d.in/a'b<c>"), QStringLiteral("P3D & co")),
              QStringLiteral("<a href='https://p3d.in/a%27b&lt;c&gt;' style='color:lightblue'>P3D &amp; co</a>"));
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_EQ(SharedLink::html(QStringLiteral("file:///etc/passwd"), QStringLiteral("P3D <site>")),
              QStringLiteral("P3D &lt;site&gt;"));
    EXPECT_EQ(log.lines(), QStringList {"shared link shown as text (not a web address): file:///etc/passwd"});

    EXPECT_EQ(SharedLink::imported(QStringLiteral("https://p3d.in/a")), QStringLiteral("https://p3d.in/a"));
    EXPECT_EQ(SharedLink::imported(QString()), QString());
    EXPECT_EQ(SharedLink::imported(QStringLiteral("smb://host/x")), QString());
    EXPECT_EQ(log.lines().last(), QStringLiteral("import: link dropped (not a web address): smb://host/x"));

    // One that reads as another address is text in a box and dropped by an import.
    const QString spoof = QStringLiteral("https://p3d.in@evil.example/x");
    EXPECT_EQ(SharedLink::html(spoof, QStringLiteral("P3D")), QStringLiteral("P3D"));
    EXPECT_EQ(log.lines().last(), "shared link shown as text (not a web address): " + spoof);
    EXPECT_EQ(SharedLink::imported(spoof), QString());
    EXPECT_EQ(log.lines().last(), "import: link dropped (not a web address): " + spoof);
}

TEST_F(SharedBarTest, TheRemoveEntryOnlyEmitsItsSignal)
{
    bar->setP3dUrl(QStringLiteral("https://p3d.example/m/1"));
    bar->setSketchfabUrl(QStringLiteral("https://sketchfab.example/m/2"));
    QSignalSpy p3d(bar, &SharedBar::p3dUrlCleared);
    QSignalSpy sketchfab(bar, &SharedBar::sketchfabUrlCleared);

    for (QToolButton* button : {bar->p3dButton(), bar->sketchfabButton()}) {
        QStringList seen;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu || menu->actions().isEmpty())
                return;
            QAction* remove = menu->actions().first();
            seen << remove->text() << remove->toolTip();
            menu->close();
            remove->trigger();
        });
        poll.start(20);
        emit button->customContextMenuRequested(QPoint(5, 5));
        poll.stop();
        ASSERT_EQ(seen.size(), 2);
        EXPECT_EQ(seen.at(1), QStringLiteral("Removes URL if it is not valid any more"));
        if (button == bar->p3dButton())
            EXPECT_EQ(seen.at(0), QStringLiteral("Remove p3d URL from collection"));
        else
            EXPECT_EQ(seen.at(0), QStringLiteral("Remove Sketchfab URL from collection"));
    }
    EXPECT_EQ(p3d.size(), 1);
    EXPECT_EQ(sketchfab.size(), 1);
    EXPECT_EQ(bar->height(), 96);
    EXPECT_TRUE(bar->p3dButton()->isVisible());
}

} // namespace

#include "SharedBarTest.moc"
