// The social network's share dialog in the embedded browser (under Xvfb),
// against a loopback share-dialog page. The maker's site (the redirect target)
// is "maker.localhost" on a port where nothing listens: the browser resolves
// it to loopback, and the failed load after the redirect must not count.
#include "share/Facebook.h"

#include "core/CommonConfig.h"
#include "testing/ModalAnswerer.h"
#include "testing/Scenario.h"
#include "testing/TempHome.h"
#include "testing/peers/WebServicePeers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QSettings>
#include <QTcpServer>
#include <QTimer>
#include <QUrlQuery>
#include <QWebEngineView>

#include <unistd.h>

namespace {

using qivtest::peers::JsonLogPeer;

const QString kMakerSite = QStringLiteral("https://Maker.localhost:9/any/path/");
// The space and the ampersand would break the query if they were not escaped.
const QString kAppId = QStringLiteral("qiv app&id");

// Shared by the whole suite, as the browser keeps the home it started with.
qivtest::TempHome* g_home = nullptr;

class ShareDialogPeer : public JsonLogPeer
{
public:
    // `mode` picks the peer's behaviour; the tests use "redirect", "fail", "bounce" and
    // "supersede". Without a usable test CA nothing is launched and the CA's error becomes the
    // peer's.
    bool start(const QString& mode)
    {
        const qivtest::peers::TestCa& ca = qivtest::peers::testCa();
        if (!ca.ok)
            return fail(ca.error);
        m_log = m_dir.filePath(QStringLiteral("requests.jsonl"));
        return launch(QStringLiteral("/usr/bin/python3"),
                      {qivtest::peers::peersDir() + QStringLiteral("/share_dialog_peer.py"), QStringLiteral("--cert"),
                       ca.serverPem, QStringLiteral("--key"), ca.serverKey, QStringLiteral("--log"), m_log,
                       QStringLiteral("--mode"), mode});
    }
};

// Writing the .keep file comes first because certutil needs the database folder to exist. The
// "C,," flags trust the CA for TLS servers only. Both exit codes are judged together at the end.
bool trustCaInBrowser(const std::string& home)
{
    const std::string db = "sql:" + home + "/.pki/nssdb";
    if (!qivtest::writeFile(home + "/.pki/nssdb/.keep", ""))
        return false;
    const auto made = qivtest::runProgram("/usr/bin/certutil", {"-d", db, "-N", "--empty-password"});
    const auto added = qivtest::runProgram(
        "/usr/bin/certutil",
        {"-d", db, "-A", "-t", "C,,", "-n", "qiv-test-ca", "-i", qivtest::peers::testCa().caPem.toStdString()});
    return made.exitCode == 0 && added.exitCode == 0;
}

// Call this before the dialog is made. The sync() puts the values on disk at once, so code that
// opens the file anew finds them.
void setSocialNetwork(const QString& address)
{
    QSettings common(CCommonConfig::commonConfigPath(), QSettings::IniFormat);
    common.beginGroup(QStringLiteral("Deployment"));
    common.setValue(QStringLiteral("facebook_url"), address);
    common.setValue(QStringLiteral("facebook_app_id"), kAppId);
    common.setValue(QStringLiteral("link_info"), kMakerSite);
    common.endGroup();
    common.sync();
}

// What one dialog left behind. The result is 1 when accepted, 0 when rejected and -2 when run()
// gave up waiting.
struct Outcome
{
    int result = -1;
    QStringList boxes;
    QStringList boxTitles;
    QStringList urls; // the view's addresses, in order
};

// Runs the dialog modally; `whileOpen` may act on it once its first page is
// up (nothing: the page decides). Gives up after `ms`.
Outcome run(const QString& model, const std::function<void(Facebook&)>& whileOpen = {}, int ms = 30000)
{
    Outcome out;
    qivtest::ModalAnswerer answerer(QMessageBox::Ok);
    // The dialog under test is modal too, so the handler singles it out from the message boxes
    // that the answerer is to close.
    answerer.setHandler([](QWidget* w) { return qobject_cast<Facebook*>(w) != nullptr; });
    Facebook dialog(model);
    QObject::connect(dialog.view(), &QWebEngineView::urlChanged, &dialog,
                     [&out](const QUrl& url) { out.urls << url.toString(); });
    if (whileOpen)
        QTimer::singleShot(0, &dialog, [&] { whileOpen(dialog); });
    // Ending the dialog here makes a hang a failed test instead of a stuck one.
    QTimer::singleShot(ms, &dialog, [&dialog] {
        ADD_FAILURE() << "the dialog did not end";
        dialog.done(-2);
    });
    out.result = dialog.exec();
    // Late signals of the closed dialog's page must not show anything.
    QElapsedTimer settle;
    settle.start();
    // The dialog and the answerer are both still alive during this wait, so a late box would be
    // answered and then counted in the texts read below.
    while (settle.elapsed() < 1500)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    out.boxes = answerer.texts();
    out.boxTitles = answerer.titles();
    return out;
}

// The tests compare the whole list of boxes with this single text, so a second box fails them as
// well.
const QString kFailure = QStringLiteral(
    "Could not connect to Facebook, please check your internet connection. Err. [0x2200:08]");

// The order of the suite's set-up matters: environment, home and CA database have to be in place
// before the first dialog starts the browser.
class FacebookWebTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qiv-test-bus");
        if (::getuid() == 0)
            qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1"); // Chromium's sandbox refuses to run as root
        g_home = new qivtest::TempHome; // before the browser starts: it reads HOME once
        ASSERT_TRUE(qivtest::peers::trustTestCa()) << qivtest::peers::testCa().error.toStdString();
        ASSERT_TRUE(trustCaInBrowser(g_home->path()));
        // A default that cannot connect; each test sets its own address before it runs the dialog.
        setSocialNetwork(QStringLiteral("https://localhost:1"));
        if (!QApplication::instance()) {
            // Qt WebEngine needs shared OpenGL contexts, and the attribute only works when set
            // before the application object exists.
            QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
            // QApplication keeps references to argc and argv, so they must outlive this function.
            static int argc = 1;
            static char name[] = "share_facebook_web_tests";
            static char* argv[] = {name, nullptr};
            new QApplication(argc, argv);
        }
    }
    static void TearDownTestSuite()
    {
        delete g_home;
        g_home = nullptr;
    }
};

TEST_F(FacebookWebTest, TheShareAddressCarriesTheModelAddressWholeAndTheDialogIsAcceptedOnTheMakersHost)
{
    ShareDialogPeer peer;
    ASSERT_TRUE(peer.start(QStringLiteral("redirect"))) << peer.error().toStdString();
    setSocialNetwork(peer.baseUrl());
    // The address holds characters with a meaning in a query (&, =, #, +), a raw space, an escape
    // already made (%20) and a non-ASCII letter. The peer must get it back unchanged, so "%20" may
    // not turn into a space.
    const QString model = QStringLiteral("https://p3d.localhost/m/a&b=c#frag+x y%20é");
    const Outcome r = run(model);
    EXPECT_EQ(r.result, 1);
    EXPECT_TRUE(r.boxes.isEmpty()) << r.boxes.join('|').toStdString();

    const QList<QJsonObject> events = peer.events();
    // This must stop the test on failure, because the lines below index the first event.
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].value("path").toString(), QStringLiteral("/dialog/share"));
    QStringList keys;
    QStringList values;
    for (const QJsonValue& item : events[0].value("items").toArray()) {
        keys << item.toArray().at(0).toString();
        values << item.toArray().at(1).toString();
    }
    // Names and values are compared as lists, so the order of the query items is checked too.
    EXPECT_EQ(keys, (QStringList {"app_id", "display", "href", "redirect_uri"}));
    EXPECT_EQ(values, (QStringList {kAppId, "popup", model, "https://maker.localhost:9"}));
    ASSERT_FALSE(r.urls.isEmpty());
    // Nothing listens at the redirect target, yet the dialog was accepted: reaching the host is
    // what counts, not loading the page.
    EXPECT_EQ(QUrl(r.urls.last()).host(), QStringLiteral("maker.localhost"));
}

TEST_F(FacebookWebTest, AFailedFirstPageShowsTheConnectionBoxOnceAndRejects)
{
    // A port that was free a moment ago: the connection is refused.
    QTcpServer probe;
    // Listening without a port lets the system pick a free one; closing the probe then leaves it
    // without a listener.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    setSocialNetwork(QStringLiteral("https://localhost:%1").arg(port));
    const Outcome refused = run(QStringLiteral("https://p3d.localhost/m/1"));
    EXPECT_EQ(refused.result, 0);
    EXPECT_EQ(refused.boxes, QStringList {kFailure});
    EXPECT_EQ(refused.boxTitles.value(0), QStringLiteral("An error occurred"));

    ShareDialogPeer peer;
    ASSERT_TRUE(peer.start(QStringLiteral("fail"))) << peer.error().toStdString();
    setSocialNetwork(peer.baseUrl());
    // Here a server does take the connection, unlike the refused case above, but the outcome must
    // be the same.
    const Outcome dropped = run(QStringLiteral("https://p3d.localhost/m/1"));
    EXPECT_EQ(dropped.result, 0);
    EXPECT_EQ(dropped.boxes, QStringList {kFailure});

    // A server redirect to an unreachable host that is not the maker's fails too.
    ShareDialogPeer bouncing;
    ASSERT_TRUE(bouncing.start(QStringLiteral("bounce"))) << bouncing.error().toStdString();
    setSocialNetwork(bouncing.baseUrl());
    const Outcome bounced = run(QStringLiteral("https://p3d.localhost/m/1"));
    EXPECT_EQ(bounced.result, 0);
    EXPECT_EQ(bounced.boxes, QStringList {kFailure});
}

TEST_F(FacebookWebTest, AReplacedNavigationIsNoFailureAndClosingTheWindowRejectsWithoutABox)
{
    ShareDialogPeer peer;
    ASSERT_TRUE(peer.start(QStringLiteral("supersede"))) << peer.error().toStdString();
    setSocialNetwork(peer.baseUrl());
    const Outcome r = run(QStringLiteral("https://p3d.localhost/m/1"), [&peer](Facebook& dialog) {
        // Once the second page is asked for and has had time to load, the user closes the window.
        QTimer* poll = new QTimer(&dialog);
        // The timer belongs to the dialog and ends with it. Stopping it at the first sight of
        // "/page" keeps later ticks from scheduling another close.
        QObject::connect(poll, &QTimer::timeout, &dialog, [&peer, &dialog, poll] {
            for (const QJsonObject& e : peer.events()) {
                if (e.value("path").toString() == QStringLiteral("/page")) {
                    poll->stop();
                    QTimer::singleShot(1500, &dialog, &QDialog::close);
                }
            }
        });
        poll->start(50);
    });
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.boxes.isEmpty()) << r.boxes.join('|').toStdString();
    QStringList paths;
    for (const QJsonObject& e : peer.events())
        paths << e.value("path").toString();
    // The "/stall" request shows that a navigation was really begun before "/page" took its place;
    // without it the test would prove nothing about replaced loads.
    EXPECT_EQ(paths, (QStringList {"/dialog/share", "/stall", "/page"}));
}

TEST_F(FacebookWebTest, WithoutAConfiguredSocialNetworkTheDialogFailsLikeAnUnreachableOne)
{
    // An empty address gives an empty share URL, and the dialog must still end with the box rather
    // than stay open on a blank page.
    setSocialNetwork(QString());
    EXPECT_TRUE(Facebook::shareDialogUrl(QStringLiteral("https://p3d.localhost/m/1")).isEmpty());
    const Outcome r = run(QStringLiteral("https://p3d.localhost/m/1"));
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.boxes, QStringList {kFailure});
}

} // namespace
