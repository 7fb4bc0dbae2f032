// The main window's commands that run the embedded browser: the credential
// reset (files, the browser profile's folder and cookies), the Facebook share
// dialog opened with the chosen link, and the P3D sign-in window that a reset
// brings back, all against loopback services. The browser trusts the test CA
// through an NSS database in the child's home folder.
#include <QDialog>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QProgressDialog>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QToolButton>
#include <QWebEngineView>

#include "collection/QivDatabase.h"
#include "collection/QivInputDialog.h"
#include "share/CookieJar.h"
#include "share/Facebook.h"
#include "share/OAuth2.h"
#include "share/SharedBar.h"
#include "testing/Scenario.h"
#include "testing/peers/ShareServicePeer.h"
#include "WindowTestSupport.h"

namespace {

// These tests drive the main window's credential reset and its two share commands with the real
// embedded browser, inside a child process with its own home folder. The helpers prepare what a
// command will read: settings in the deployment file, the trusted test CA, and a scan that is both
// in the collection and loaded. Each share test starts its loopback service before writing the
// settings, because the service's address is known only then. It then triggers the menu action,
// polls until the dialogs are gone or the database has changed, and compares what the service
// logged with what was asked for.
const bool platform = [] {
    // Runs during static initialisation, before main, so the platform name is set before a test
    // body can create the window. The returned true only gives the constant a value.
    qivui::setChildPlatform("xcb");
    return true;
}();

using qivtest::peers::JsonLogPeer;
using qivtest::peers::ShareServicePeer;
using qivui::SeenBox;
using qivui::WindowSession;

// Given both to the loopback service and to the deployment settings, so the two sides agree on the
// client id.
const QString kP3dClient = QStringLiteral("p3dclient0123456789abcdefghijklmnopqrstu");

// The result ends in a slash, so callers append relative paths such as "common/cookies.ini"
// directly.
QString qivRoot()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Mardoxa/QIV/");
}

// Merges into the existing group: keys that are not passed keep their values. The second Facebook
// share relies on this, replacing "facebook_url" alone while "facebook_app_id" and "link_info"
// stay.
void writeDeployment(const QMap<QString, QVariant>& values)
{
    QSettings ini(qivRoot() + QStringLiteral("common/commonconfig.ini"), QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("Deployment"));
    for (auto it = values.begin(); it != values.end(); ++it)
        ini.setValue(it.key(), it.value());
    ini.endGroup();
    ini.sync();
}

// Standard output and error are joined, so a failed query shows up as text that matches no
// expected value. The tool ends each row with a newline, which callers must include in their
// comparison.
std::string sqlite(const std::string& statement)
{
    const auto r = qivtest::runProgram("/usr/bin/sqlite3",
                                       {QivDatabase::collectionFolder().toStdString() + "qiv.sql", statement});
    return r.out + r.err;
}

// The test CA for Qt's connections and for the browser (before its first page).
void trustTestCa()
{
    ASSERT_TRUE(qivtest::peers::trustTestCa()) << qivtest::peers::testCa().error.toStdString();
    const std::string home = qgetenv("HOME").toStdString();
    const std::string db = "sql:" + home + "/.pki/nssdb";
    // certutil creates its database in a folder that must already exist; writing a placeholder
    // file brings the folder into being.
    ASSERT_TRUE(qivtest::writeFile(home + "/.pki/nssdb/.keep", ""));
    EXPECT_EQ(qivtest::runProgram("/usr/bin/certutil", {"-d", db, "-N", "--empty-password"}).exitCode, 0);
    // "C,," trusts the certificate as an issuer of server certificates and leaves the other two
    // trust fields, mail and code signing, empty.
    EXPECT_EQ(qivtest::runProgram("/usr/bin/certutil", {"-d", db, "-A", "-t", "C,,", "-n", "qiv-test-ca", "-i",
                                                        qivtest::peers::testCa().caPem.toStdString()})
                  .exitCode,
              0);
}

// Returns the collection id, so it checks with EXPECT_: the ASSERT_ macros need a function
// returning void. After a failure here the calling test therefore goes on.
int importAndLoad(WindowSession& w, const QString& name)
{
    const QString src = QFileInfo(qivui::sampleScanPath()).absolutePath();
    const int id = w->collection()->importScan(qivui::sampleScanPath(), QString(), {src + "/sample_scan.png"},
                                               src + "/sample_scan.mtl", name);
    EXPECT_GT(id, 0);
    QJsonObject info;
    EXPECT_TRUE(w->collection()->getInfo(id, info));
    // Loads the path recorded for the collection entry, not the sample itself, so the model in the
    // window is the one the returned id stands for.
    EXPECT_TRUE(w.load(info.value("path").toString()));
    return id;
}

class ShareDialogPeer : public JsonLogPeer
{
public:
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
    // Each logged event may hold "items", a list of name and value pairs. The first pair named
    // "href" in log order wins: [["x","1"],["href","u"]] gives "u". Events without items are
    // passed over, and with no match the null string differs from every link the test expects.
    QString href() const
    {
        for (const QJsonObject& e : events()) {
            for (const QJsonValue& item : e.value("items").toArray()) {
                if (item.toArray().at(0).toString() == QStringLiteral("href"))
                    return item.toArray().at(1).toString();
            }
        }
        return QString();
    }
};

// The browser looks for a session bus; with none reachable it waits for its
// time-outs, so the child is pointed at one that answers at once that it is not there.
void browserChild(qivui::ChildSetup& setup)
{
    setup.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qiv-test-bus");
    // Must outlast the longest test's waits together: the Facebook test may wait 150 s twice,
    // which is 300 s before start-up and loading are counted.
    setup.timeoutSeconds = 420; // the browser is slow on a busy machine
}

// True for a folder as well as a file, which the test with a folder in place of the token file
// depends on.
bool exists(const QString& path)
{
    return QFileInfo(path).exists();
}

} // namespace

QIV_UI_CORE_TEST_PREPARED(MainWindowCredentials, ResetRemovesTheStoresAndTheBrowserProfileFolderEveryTime, browserChild(setup))
{
    WindowSession w;
    const QString cookies = CookieJar::storePath();
    const QString tokens = OAuth2::tokenStorePath();
    const QString web = qivRoot() + QStringLiteral("viewer/web/");
    // Pins both locations first; otherwise the later checks for absence could pass on paths the
    // program never used.
    ASSERT_EQ(cookies, qivRoot() + QStringLiteral("common/cookies.ini"));
    ASSERT_EQ(tokens, qivRoot() + QStringLiteral("common/tokens.ini"));
    qivtest::writeFile(cookies.toStdString(), "[cookies]\nx=1\n");
    qivtest::writeFile(tokens.toStdString(), "[localhost]\nrefreshtoken=abc\n");
    // One file in a subfolder and one at the top, so the reset has to clear the profile folder
    // recursively.
    qivtest::writeFile((web + "Cache/data_1").toStdString(), "cached");
    qivtest::writeFile((web + "Cookies").toStdString(), "db");

    qivui::BoxRecorder boxes;
    // The files are written once, before the loop, so the second round resets with these stores
    // already gone and must still report success.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        w.ui()->actionResetCredentials->trigger();
        // The recorder accumulates, so round 0 waits for one box and round 1 for two. Waiting for
        // the modal widget to go as well keeps the next trigger from running under an open box.
        ASSERT_TRUE(qivui::waitFor([&] { return boxes.boxes.size() == round + 1 && !QApplication::activeModalWidget(); }));
        EXPECT_EQ(boxes.boxes.last().text, QStringLiteral("Credentials cleared!"));
        EXPECT_EQ(boxes.boxes.last().title, QString()); // the shared warning title, empty in the viewer
        EXPECT_EQ(boxes.boxes.last().icon, QMessageBox::Information);
        EXPECT_FALSE(exists(cookies));
        EXPECT_FALSE(exists(tokens));
        EXPECT_FALSE(exists(web + "Cache/data_1"));
        EXPECT_FALSE(exists(web + "Cookies"));
    }
}

QIV_UI_CORE_TEST_PREPARED(MainWindowCredentials, AStoreThatCannotBeRemovedIsNamedAndTheRestIsStillCleared, browserChild(setup))
{
    WindowSession w;
    const QString cookies = CookieJar::storePath();
    const QString tokens = OAuth2::tokenStorePath();
    // A folder where the token file belongs cannot be removed as a file.
    qivtest::writeFile((tokens + "/inside").toStdString(), "x");
    qivtest::writeFile(cookies.toStdString(), "[cookies]\nx=1\n");
    qivui::BoxRecorder boxes;
    w.ui()->actionResetCredentials->trigger();
    ASSERT_TRUE(qivui::waitFor([&] { return boxes.boxes.size() == 1 && !QApplication::activeModalWidget(); }));
    // The exact match also proves that the cookie file, which was removed, is not listed.
    EXPECT_EQ(boxes.boxes[0].text, QStringLiteral("These credentials could not be removed:<br>") + tokens);
    EXPECT_EQ(boxes.boxes[0].icon, QMessageBox::Warning);
    EXPECT_FALSE(exists(cookies));
    EXPECT_TRUE(exists(tokens));
}

QIV_UI_CORE_TEST_PREPARED(MainWindowShareWeb, FacebookSharesTheChosenLinkAndClosesOnTheMakersSite, browserChild(setup))
{
    WindowSession w;
    trustTestCa();
    ShareDialogPeer social;
    ASSERT_TRUE(social.start(QStringLiteral("redirect"))) << social.error().toStdString();
    writeDeployment({{"facebook_url", social.baseUrl()},
                     {"facebook_app_id", "qiv-app"},
                     {"link_info", "https://maker.localhost:9/"}});
    const int id = importAndLoad(w, QStringLiteral("bunny"));
    // Both links hold characters that break an unescaped query. Without escaping, "&b=2" would
    // become a separate item and leave href ending in "?a=1", and "#1" below would be a fragment,
    // which is not sent at all.
    const QString p3d = QStringLiteral("https://p3d.localhost/m1?a=1&b=2");
    const QString sketchfab = QStringLiteral("https://sketchfab.localhost/models/u#1");

    qivtest::ShownDialogs watch([](QDialog* d) { return qobject_cast<Facebook*>(d) != nullptr; });
    // References, so the wait conditions below see the counters change as dialogs open and finish.
    const int& shown = watch.shown;
    const int& results = watch.results;
    // The page decides.
    w.dialogHandler = [](QWidget* widget) { return qobject_cast<Facebook*>(widget) != nullptr; };

    // One link: its dialog opens at once.
    ASSERT_TRUE(w->collection()->setSketchfabURL(id, sketchfab));
    qivui::BoxRecorder boxes;
    w.ui()->actionShareFacebook->trigger();
    ASSERT_TRUE(qivui::waitFor([&] { return results == 1 && !QApplication::activeModalWidget(); }, 150000));
    EXPECT_EQ(social.href(), sketchfab);
    EXPECT_TRUE(boxes.boxes.isEmpty());

    // Both links: the user picks P3D.
    ASSERT_TRUE(w->collection()->setP3DURL(id, p3d));
    // A new peer has a log of its own, so its href can only come from the second share.
    ShareDialogPeer second;
    ASSERT_TRUE(second.start(QStringLiteral("redirect"))) << second.error().toStdString();
    writeDeployment({{"facebook_url", second.baseUrl()}});
    boxes.clicks = QStringList {"Use P3D"};
    w.ui()->actionShareFacebook->trigger();
    ASSERT_TRUE(qivui::waitFor([&] { return results == 2 && !QApplication::activeModalWidget(); }, 150000));
    EXPECT_EQ(shown, 2);
    EXPECT_EQ(second.href(), p3d);
    // One box over both shares: the question appears only when there are two links to choose from.
    ASSERT_EQ(boxes.boxes.size(), 1);
    EXPECT_EQ(boxes.boxes[0].title, QStringLiteral("Share with Facebook"));
}

QIV_UI_CORE_TEST_PREPARED(MainWindowShareWeb, AfterAResetTheP3dShareSignsInAgainInTheBrowser, browserChild(setup))
{
    WindowSession w;
    trustTestCa();
    ShareServicePeer service;
    ASSERT_TRUE(service.start({{"service", "p3d"},
                               {"client_id", kP3dClient},
                               {"redirect_uri", "https://localhost:{port}/"},
                               {"refresh_token", "old-refresh"}}))
        << service.error().toStdString();
    writeDeployment({{"p3d_site_url", service.baseUrl()},
                     {"p3d_upload_url", service.baseUrl()},
                     {"p3d_client_id", kP3dClient},
                     {"link_info", service.baseUrl()},
                     {"maker_site_name", "Maker Site"}});
    {
        // The inner scope destroys the settings object, which writes the token to disk before the
        // reset looks for it.
        QSettings s(OAuth2::tokenStorePath(), QSettings::IniFormat);
        s.setValue(QStringLiteral("localhost/refreshtoken"), QStringLiteral("old-refresh"));
    }
    const int id = importAndLoad(w, QStringLiteral("bunny"));

    w.ui()->actionResetCredentials->trigger();
    ASSERT_TRUE(qivui::waitFor([&] { return w.answerer.texts().size() == 1 && !QApplication::activeModalWidget(); }));
    EXPECT_EQ(w.answerer.texts().value(0), QStringLiteral("Credentials cleared!"));

    qivui::UrlCatcher urls;
    // The sign-in window holds the browser itself (the upload's dialogs may hold that window).
    qivtest::ShownDialogs logins([](QDialog* dialog) {
        return dialog->findChild<QWebEngineView*>(QString(), Qt::FindDirectChildrenOnly) != nullptr;
    });
    // Returning true leaves the dialog to this handler or to the page; false hands it back to the
    // default answering.
    w.dialogHandler = [&](QWidget* widget) {
        if (qobject_cast<QProgressDialog*>(widget))
            return true;
        if (auto* prompt = qobject_cast<QivInputDialog*>(widget)) {
            // The handler can meet the same prompt more than once; the property makes sure it is
            // accepted a single time.
            if (!prompt->property("answered").toBool()) {
                prompt->setProperty("answered", true);
                // Queued, so the prompt closes from the event loop after this handler has
                // returned.
                QMetaObject::invokeMethod(prompt, "accept", Qt::QueuedConnection);
            }
            return true;
        }
        if (widget->findChild<QWebEngineView*>())
            return true; // the service's page signs in and redirects
        return false;
    };
    w.ui()->actionShare_p3din->trigger();
    // The newline matches the end of the row printed by sqlite3.
    const std::string link = service.baseUrl().toStdString() + "/m1\n";
    ASSERT_TRUE(qivui::waitFor(
        [&] { return sqlite("SELECT P3DURL FROM DATA WHERE ID=" + std::to_string(id) + ";") == link; }, 200000))
        << w.answerer.texts().join('|').toStdString();
    // The stored refresh token would have been accepted by the service; one sign-in window and one
    // authorize request show that the reset really dropped it.
    EXPECT_EQ(logins.shown, 1);
    EXPECT_EQ(service.eventsAt(QStringLiteral("GET"), QStringLiteral("/o/authorize/")).size(), 1);
    ASSERT_TRUE(qivui::waitFor([&] { return !urls.urls.isEmpty(); }, 10000));
    EXPECT_EQ(urls.urls.value(0).toStdString() + "\n", link);
    for (const QJsonObject& e : service.events())
        EXPECT_TRUE(e.value("ok").toBool()) << QJsonDocument(e).toJson().toStdString();
}
