// The authorisation-code grant in the embedded browser (under Xvfb): the login
// page of a loopback authorisation server redirects with a code (or a refusal,
// or a forged state); the server checks state and PKCE S256. The browser
// trusts the test CA through an NSS database in the test's home folder.
#include "share/OAuth2.h"
#include "share/SealKeyStore.h"
#include "share/SealedValue.h"

#include "BrowserTestSupport.h"

#include "testing/ModalAnswerer.h"
#include "testing/Scenario.h"
#include "testing/TempHome.h"
#include "testing/peers/WebServicePeers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QTimer>
#include <QWebEngineView>

namespace {

using qivtest::peers::OAuthPeer;

const QString kClient = QStringLiteral("qiv-web-client");

// A plain pointer rather than a static object, so the folder goes away at a chosen moment, in
// TearDownTestSuite, and not during static destruction.
qivtest::TempHome* g_home = nullptr;

// What one run() produced. The signals are counted rather than flagged, so one that is emitted
// twice fails the test as surely as a missing one.
struct Outcome
{
    int authenticated = 0, error = 0, canceled = 0, opened = 0, closed = 0;
    QStringList boxes;
    // Leaves out opened and closed. A total of 1 beside, say, canceled == 1 proves that exactly
    // one ending signal came and that neither of the other two followed it.
    int total() const { return authenticated + error + canceled; }
};

class OAuth2WebTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        // The home folder is made before the application object, so that Qt and the browser start
        // up with its environment. Ownership passes to g_home before the error is checked.
        g_home = browsertest::makeBrowserHome(error).release();
        ASSERT_TRUE(error.empty()) << error;
        if (!QApplication::instance()) {
            // Qt takes this attribute into account only if it is set before the application object
            // is constructed, and the web engine needs the shared contexts.
            QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
            // QApplication keeps references to argc and argv, so both must live as long as it
            // does; locals of this function would dangle.
            static int argc = 1;
            static char name[] = "share_oauth_web_tests";
            static char* argv[] = {name, nullptr};
            new QApplication(argc, argv);
        }
    }
    static void TearDownTestSuite()
    {
        delete g_home; // restores the environment and removes the folder
        g_home = nullptr;
    }
    void SetUp() override
    {
        // Each test starts without a cached key and without a token file, so whatever a test finds
        // in the store was written by that test.
        SealKeyStore::forgetCachedKey();
        QFile::remove(OAuth2::tokenStorePath());
    }

    // Runs one sign-in against a new server and a new OAuth2 object and returns what it signalled.
    // The server's events and the access token land in the fixture's members, which the next call
    // overwrites, so check them before running again.
    Outcome run(const QString& mode, bool closeWhenLoaded = false)
    {
        OAuthPeer peer;
        Outcome out;
        // The extras repeat the query items added below to the authorise and token steps. The item
        // of the refresh step stands in neither list.
        const QJsonObject config {{"client_id", kClient},
                                  {"redirect_uri", "self"},
                                  {"authorize_mode", mode},
                                  {"authorize_extras", QJsonArray {QJsonArray {"display", "popup"}}},
                                  {"token_extras", QJsonArray {QJsonArray {"client_secret", "web-s3cret"}}}};
        // EXPECT, not ASSERT: the fatal form returns without a value and does not compile in a
        // function that returns an Outcome.
        EXPECT_TRUE(peer.start(config)) << peer.error().toStdString();
        OAuth2 o;
        o.setClientIdentifier(kClient);
        o.setAuthorizationUrl(peer.baseUrl() + QStringLiteral("/authorize"));
        o.setTokenUrl(peer.baseUrl() + QStringLiteral("/token"));
        o.setRedirectURI(peer.baseUrl() + QStringLiteral("/callback"));
        o.setLoginWindowTitle(QStringLiteral("Uploading scan to the service"));
        o.addQueryItem(OAuth2::AuthorizeStep, QStringLiteral("display"), QStringLiteral("popup"));
        o.addQueryItem(OAuth2::TokenStep, QStringLiteral("client_secret"), QStringLiteral("web-s3cret"));
        o.addQueryItem(OAuth2::RefreshStep, QStringLiteral("refresh_only"), QStringLiteral("x"));

        // The login window is left to the browser, or closed once its page has loaded
        // (watched from the moment it is shown, before its page can finish).
        qivtest::ShownDialogs logins(
            [](QDialog* d) { return d->findChild<QWebEngineView*>(QString(), Qt::FindDirectChildrenOnly) != nullptr; },
            [closeWhenLoaded](QDialog* dialog) {
                // The short timer lets the view finish its loadFinished signal before the dialog
                // closes. With the dialog as context, the pending close is dropped if the dialog
                // is destroyed first.
                if (closeWhenLoaded)
                    QObject::connect(dialog->findChild<QWebEngineView*>(), &QWebEngineView::loadFinished, dialog,
                                     [dialog](bool) { QTimer::singleShot(100, dialog, &QDialog::close); });
            });
        qivtest::ModalAnswerer answerer(QMessageBox::Ok);
        // Returning true keeps the answerer away from the login window, while message boxes are
        // still answered with OK and their texts recorded.
        answerer.setHandler([](QWidget* w) { return qobject_cast<QDialog*>(w) && w->findChild<QWebEngineView*>(); });
        QEventLoop loop;
        // Only the three ending signals quit the loop; opening and closing the view are merely
        // counted.
        QObject::connect(&o, &OAuth2::authenticated, &loop, [&] { ++out.authenticated; loop.quit(); });
        QObject::connect(&o, &OAuth2::error, &loop, [&] { ++out.error; loop.quit(); });
        QObject::connect(&o, &OAuth2::canceled, &loop, [&] { ++out.canceled; loop.quit(); });
        QObject::connect(&o, &OAuth2::webViewOpened, &loop, [&] { ++out.opened; });
        QObject::connect(&o, &OAuth2::webViewClosed, &loop, [&] { ++out.closed; });
        // Started from within the loop, because quit() has no effect before exec(): an ending
        // signalled at once would be lost and the run would last the full minute.
        QTimer::singleShot(0, &o, [&] { o.authenticate(OAuth2::AuthorizationCodeGrant); });
        // If no ending signal comes, the run returns with total() at 0 and the test fails on its
        // counts instead of hanging.
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
        // Keeps events flowing for another 300 ms, so that a second ending signal, a late close or
        // a late message box is still counted.
        QEventLoop settle;
        QTimer::singleShot(300, &settle, &QEventLoop::quit);
        settle.exec();
        out.boxes = answerer.texts();
        events = peer.events();
        accessToken = o.accessToken();
        return out;
    }

    // Lists the last run's requests as "METHOD path", for example "GET /authorize", and on the way
    // fails the test for any request the server did not mark as ok.
    QStringList requests() const
    {
        QStringList out;
        for (const QJsonObject& e : events) {
            EXPECT_TRUE(e.value(QStringLiteral("ok")).toBool())
                << QJsonDocument(e).toJson(QJsonDocument::Compact).toStdString();
            out << e.value(QStringLiteral("method")).toString() + QLatin1Char(' ') +
                       e.value(QStringLiteral("path")).toString();
        }
        return out;
    }

    QList<QJsonObject> events;
    QString accessToken;
};

TEST_F(OAuth2WebTest, CodeIsExchangedWithStateAndPkce)
{
    for (const char* mode : {"code", "reorder"}) {
        SCOPED_TRACE(mode);
        const Outcome r = run(QString::fromLatin1(mode));
        EXPECT_EQ(r.authenticated, 1);
        EXPECT_EQ(r.total(), 1);
        EXPECT_EQ(r.opened, 1);
        EXPECT_EQ(r.closed, 1);
        EXPECT_TRUE(r.boxes.isEmpty());
        EXPECT_FALSE(accessToken.isEmpty());
        const QStringList reqs = requests();
        // Guards first() and last(), which must not be called on an empty list. Other requests of
        // the browser may lie between the two.
        ASSERT_GE(reqs.size(), 2);
        EXPECT_EQ(reqs.first(), QStringLiteral("GET /authorize"));
        EXPECT_EQ(reqs.last(), QStringLiteral("POST /token"));
        // The form is an array of name and value pairs: the second pair's value must be the code
        // recorded with the authorise request. Reordering the token request's fields breaks this
        // index.
        const QJsonArray form = events.last().value(QStringLiteral("form")).toArray();
        EXPECT_EQ(form.at(1).toArray().at(1).toString(), events.first().value(QStringLiteral("code")).toString());
        QSettings s(OAuth2::tokenStorePath(), QSettings::IniFormat);
        // The key is the host name without the port. The prefix shows that the token was stored
        // sealed and not as readable text.
        EXPECT_TRUE(s.value(QStringLiteral("localhost/refreshtoken")).toString().startsWith(SealedValue::Prefix));
        // Otherwise the second mode could pass the check above on the token left by the first.
        QFile::remove(OAuth2::tokenStorePath());
    }
}

TEST_F(OAuth2WebTest, RefusalCancels)
{
    for (const char* mode : {"deny", "deny-extra"}) {
        SCOPED_TRACE(mode);
        const Outcome r = run(QString::fromLatin1(mode));
        EXPECT_EQ(r.canceled, 1);
        EXPECT_EQ(r.total(), 1);
        // Here the code closes the view itself once the refusal arrives, so webViewClosed is
        // emitted, unlike when the user closes the window.
        EXPECT_EQ(r.closed, 1);
        EXPECT_TRUE(r.boxes.isEmpty());
        EXPECT_FALSE(requests().contains(QStringLiteral("POST /token")));
    }
}

TEST_F(OAuth2WebTest, ForgedOrUnusableRedirectFailsWithBox)
{
    for (const char* mode : {"wrong-state", "no-state", "code-twice", "empty-code", "other-error"}) {
        SCOPED_TRACE(mode);
        const Outcome r = run(QString::fromLatin1(mode));
        EXPECT_EQ(r.error, 1);
        EXPECT_EQ(r.total(), 1);
        EXPECT_EQ(r.boxes, QStringList {OAuth2::authFailedMessage()});
        // These redirects are turned down before the exchange, so no code reaches the token
        // address.
        EXPECT_FALSE(requests().contains(QStringLiteral("POST /token")));
        EXPECT_TRUE(accessToken.isEmpty());
    }
}

// A login page that never redirects, and redirects to another host or to the
// redirect path with a trailing "/": none is caught, so the browsing goes on
// until the user closes the window, which cancels.
TEST_F(OAuth2WebTest, ClosingTheLoginWindowCancels)
{
    for (const char* mode : {"hold", "elsewhere", "slash"}) {
        SCOPED_TRACE(mode);
        const Outcome r = run(QString::fromLatin1(mode), true);
        EXPECT_EQ(r.canceled, 1);
        EXPECT_EQ(r.total(), 1);
        EXPECT_EQ(r.opened, 1);
        // webViewClosed stays silent when the window is closed from outside; the cancel signal
        // alone reports it.
        EXPECT_EQ(r.closed, 0);
        EXPECT_TRUE(r.boxes.isEmpty());
        const QStringList reqs = requests();
        ASSERT_FALSE(reqs.isEmpty());
        EXPECT_EQ(reqs.first(), QStringLiteral("GET /authorize"));
        EXPECT_FALSE(reqs.contains(QStringLiteral("POST /token")));
        EXPECT_TRUE(accessToken.isEmpty());
    }
}

} // namespace
