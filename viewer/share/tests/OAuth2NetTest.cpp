// OAuth2 password grant and refresh against a loopback authorisation server
// that checks every request exactly; the failure table with the boxes answered
// by the test helper; the sealed token store.
#include "share/OAuth2.h"
#include "share/SealKeyStore.h"
#include "share/SealedValue.h"

#include "testing/ModalAnswerer.h"
#include "testing/TempHome.h"
#include "testing/peers/WebServicePeers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QAuthenticator>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QTimer>

namespace {

using qivtest::peers::OAuthPeer;

const QString kClient = QStringLiteral("qiv-client");
const QString kSecret = QStringLiteral("cl13nt-s3cr3t-value");
const QString kUser = QStringLiteral("scanner@example.org");
// The space and the characters &, =, + and % all have a meaning in form encoding, so a password
// sent without escaping would reach the peer changed.
const QString kPassword = QStringLiteral("p@ss w0rd&=+%");
const QString kRedirect = QStringLiteral("https://localhost/callback");

// The Qt message handler is a plain function pointer and cannot capture anything, so the lines it
// collects need a static home.
QStringList& logLines()
{
    static QStringList lines;
    return lines;
}

// Counters instead of flags, so that a signal sent twice is seen. total() adds up the three final
// outcomes and leaves out `asked`, which is only a step on the way; a correct sign-in has a total
// of 1.
struct Outcome
{
    int authenticated = 0, error = 0, canceled = 0, asked = 0;
    QStringList boxes;
    int total() const { return authenticated + error + canceled; }
};

// Each test gets a home folder of its own, and with it an empty token store. The log is collected
// while the test runs and searched for secrets afterwards.
class OAuth2Test : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qiv-test-bus");
        if (!QApplication::instance()) {
            // Without a display the offscreen platform is used, as the message boxes need a widget
            // application in either case.
            if (qEnvironmentVariableIsEmpty("DISPLAY"))
                qputenv("QT_QPA_PLATFORM", "offscreen");
            static int argc = 1;
            static char name[] = "share_oauth_net_tests";
            static char* argv[] = {name, nullptr};
            new QApplication(argc, argv);
        }
        ASSERT_TRUE(qivtest::peers::trustTestCa()) << qivtest::peers::testCa().error.toStdString();
    }
    void SetUp() override
    {
        home = std::make_unique<qivtest::TempHome>();
        // The sealing key is cached in the process, so a key from the previous test's home has to
        // be dropped once the new home is in place.
        SealKeyStore::forgetCachedKey();
        logLines().clear();
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { logLines() << m; });
    }
    void TearDown() override
    {
        // The default handler comes back first, so messages from here on are no longer collected.
        qInstallMessageHandler(nullptr);
        // Nothing secret in the log, whatever the test did.
        const QString log = logLines().join('\n');
        EXPECT_FALSE(log.contains(kPassword)) << log.toStdString();
        EXPECT_FALSE(log.contains(kSecret)) << log.toStdString();
        // Tests add the tokens they know of to `secrets`, and run() adds the access tokens it
        // sees. A token missing from that list is not looked for.
        for (const QString& t : secrets)
            EXPECT_FALSE(log.contains(t)) << t.toStdString();
        home.reset();
    }

    // Settings for a peer that accepts the constants above. Entries in `extra` replace those of
    // the same name or are added: {"refresh_mode": "keep"} leaves the defaults alone and adds one
    // entry. The token extras must agree with what configure() sends.
    QJsonObject config(QJsonObject extra = {}) const
    {
        QJsonObject c {{"client_id", kClient}, {"client_secret", kSecret},  {"username", kUser},
                       {"password", kPassword}, {"redirect_uri", kRedirect}, {"basic_auth", true},
                       {"refresh_secret", true}, {"token_extras", QJsonArray {QJsonArray {"extra", "t&v=1"}}}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            c[it.key()] = it.value();
        return c;
    }

    // Configured as the password-grant service is.
    void configure(OAuth2& o, const OAuthPeer& peer)
    {
        o.setClientIdentifier(kClient);
        o.setAuthorizationUrl(peer.baseUrl() + QStringLiteral("/authorize"));
        o.setTokenUrl(peer.baseUrl() + QStringLiteral("/token"));
        o.setRedirectURI(kRedirect);
        o.setScope(QStringLiteral("write"));
        // The secret is a form field in the refresh step only; for the password grant it travels
        // in the Authorization header that run() sets.
        o.addQueryItem(OAuth2::RefreshStep, QStringLiteral("client_secret"), kSecret);
        o.addQueryItem(OAuth2::TokenStep, QStringLiteral("extra"), QStringLiteral("t&v=1"));
        // This item belongs to the authorisation step, so the token requests made here must not
        // carry it.
        o.addQueryItem(OAuth2::AuthorizeStep, QStringLiteral("display"), QStringLiteral("popup"));
    }

    // Starts the peer with the default service and signs in once, which stores a sealed refresh token.
    void startAndSignIn(OAuthPeer& peer)
    {
        // A failed ASSERT only leaves this function, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_TRUE(peer.start(config())) << peer.error().toStdString();
        OAuth2 o;
        configure(o, peer);
        ASSERT_EQ(run(o).authenticated, 1);
    }

    // authenticationRequired as a login dialog would answer it; an empty user cancels.
    Outcome run(OAuth2& o, const QString& user = kUser, const QString& password = kPassword,
                std::function<void()> onAsked = {})
    {
        // Drives one sign-in to its first outcome and reports the signals and boxes. The
        // connections use the local loop as context, so they cannot outlive this call.
        Outcome out;
        qivtest::ModalAnswerer answerer(QMessageBox::Ok);
        QEventLoop loop;
        QObject::connect(&o, &OAuth2::authenticated, &loop, [&] { ++out.authenticated; loop.quit(); });
        QObject::connect(&o, &OAuth2::error, &loop, [&] { ++out.error; loop.quit(); });
        QObject::connect(&o, &OAuth2::canceled, &loop, [&] { ++out.canceled; loop.quit(); });
        QObject::connect(
            &o, &OAuth2::authenticationRequired, &loop,
            [&](QAuthenticator* a) {
                // The connection is direct because the authenticator has to be filled in before
                // the signal returns. `onAsked` runs before any answer is given, so it sees the
                // state at the moment of asking.
                ++out.asked;
                if (onAsked)
                    onAsked();
                // Leaving the authenticator untouched is the cancel case.
                if (user.isEmpty())
                    return;
                a->setUser(user);
                a->setPassword(password);
                // Basic authentication is the Base64 form of "client:secret"; these are the
                // client's credentials, not the user's, which go in the two calls above.
                a->setOption(QStringLiteral("Authorization"),
                             QByteArray("Basic ") + (kClient + ':' + kSecret).toUtf8().toBase64());
            },
            Qt::DirectConnection);
        // Started from inside the loop: an outcome signalled before exec() would call quit() on a
        // loop not yet running, and the wait would then last until the timeout.
        QTimer::singleShot(0, &o, [&] { o.authenticate(OAuth2::PasswordGrant); });
        // A timeout adds no failure itself; it leaves the outcome counters at 0, and the caller's
        // expectations fail on that.
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        loop.exec();
        // Room for a second, wrong outcome to show up.
        QEventLoop settle;
        QTimer::singleShot(150, &settle, &QEventLoop::quit);
        settle.exec();
        out.boxes = answerer.texts();
        // The same object may be run again, so the handlers that refer to this call's locals are
        // removed before those go.
        o.disconnect(&loop);
        if (!o.accessToken().isEmpty())
            secrets << o.accessToken();
        return out;
    }

    // Reads the store as a file, without going through OAuth2, so the tests see what was really
    // saved. A missing entry gives an empty string.
    QString storedValue(const QString& group = QStringLiteral("localhost")) const
    {
        QSettings s(OAuth2::tokenStorePath(), QSettings::IniFormat);
        return s.value(group + QStringLiteral("/refreshtoken")).toString();
    }
    // Puts an unsealed token in the store, as if left by a program that did not seal. With
    // `markSealed` the entry also claims to have been sealed before, which changes whether it is
    // accepted. The settings object writes the file when it goes out of scope.
    void storeClear(const QString& token, bool markSealed = false)
    {
        QSettings s(OAuth2::tokenStorePath(), QSettings::IniFormat);
        s.setValue(QStringLiteral("localhost/refreshtoken"), token);
        if (markSealed)
            s.setValue(QStringLiteral("localhost/sealed"), true);
    }
    // Lists the grant types the peer has seen since it started, in order, and along the way checks
    // that the peer approved each request. Calling it is therefore a check in itself, and the list
    // grows over several sign-ins.
    QStringList grants(const OAuthPeer& peer) const
    {
        QStringList out;
        for (const QJsonObject& e : peer.events()) {
            EXPECT_TRUE(e.value(QStringLiteral("ok")).toBool())
                << QJsonDocument(e).toJson(QJsonDocument::Compact).toStdString();
            out << e.value(QStringLiteral("grant_type")).toString();
        }
        return out;
    }

    std::unique_ptr<qivtest::TempHome> home;
    QStringList secrets;
};

TEST_F(OAuth2Test, PasswordGrantWithBasicClientAuthStoresSealedRefreshToken)
{
    OAuthPeer peer;
    ASSERT_TRUE(peer.start(config())) << peer.error().toStdString();
    OAuth2 o;
    configure(o, peer);
    const Outcome r = run(o);
    EXPECT_EQ(r.authenticated, 1);
    EXPECT_EQ(r.total(), 1);
    EXPECT_EQ(r.asked, 1);
    EXPECT_TRUE(r.boxes.isEmpty());
    EXPECT_FALSE(o.accessToken().isEmpty());
    ASSERT_EQ(grants(peer), QStringList {"password"});
    const QJsonObject e = peer.events().first();
    EXPECT_EQ(e.value(QStringLiteral("content_type")).toString(), QStringLiteral("application/x-www-form-urlencoded"));
    // Only the prefix is checked here; that the value can be opened and used is shown by the
    // refresh that follows.
    const QString stored = storedValue();
    EXPECT_TRUE(stored.startsWith(QLatin1String(SealedValue::Prefix))) << stored.toStdString();

    // The next sign-in refreshes with what was stored: one request, no login.
    OAuth2 again;
    // A second object has no token in memory, so whatever it refreshes with can only come from the
    // store.
    configure(again, peer);
    const Outcome r2 = run(again);
    EXPECT_EQ(r2.authenticated, 1);
    EXPECT_EQ(r2.asked, 0);
    EXPECT_EQ(grants(peer), (QStringList {"password", "refresh_token"}));
    EXPECT_NE(again.accessToken(), o.accessToken());
    // The peer hands out a new refresh token with the refresh, so the stored value has to change.
    // Keeping the old one would make the following sign-in fail.
    EXPECT_NE(storedValue(), stored); // rotated
}

TEST_F(OAuth2Test, WrongPasswordShowsBadCredentialsAndStoresNothing)
{
    OAuthPeer peer;
    ASSERT_TRUE(peer.start(config())) << peer.error().toStdString();
    OAuth2 o;
    configure(o, peer);
    // Only the password is wrong. The client credentials still hold, so the refusal is about the
    // user and leads to the bad-credentials box.
    const Outcome r = run(o, kUser, QStringLiteral("wrong"));
    EXPECT_EQ(r.error, 1);
    EXPECT_EQ(r.total(), 1);
    EXPECT_EQ(r.boxes, QStringList {OAuth2::badCredentialsMessage()});
    EXPECT_EQ(OAuth2::badCredentialsMessage(), QStringLiteral("Invalid username or password. Err. [0x2200:06]"));
    EXPECT_TRUE(storedValue().isEmpty());
    EXPECT_TRUE(o.accessToken().isEmpty());
}

TEST_F(OAuth2Test, EmptyAuthenticatorCancelsWithoutRequest)
{
    OAuthPeer peer;
    ASSERT_TRUE(peer.start(config())) << peer.error().toStdString();
    OAuth2 o;
    configure(o, peer);
    // The empty user makes run() leave the authenticator blank. Cancelling is the user's own
    // choice, so there is no box, and the empty event list shows that no credentials were sent.
    const Outcome r = run(o, QString());
    EXPECT_EQ(r.canceled, 1);
    EXPECT_EQ(r.total(), 1);
    EXPECT_TRUE(r.boxes.isEmpty());
    EXPECT_TRUE(peer.events().isEmpty());
}

TEST_F(OAuth2Test, LegacyTokenIsResealedAndAReplyWithoutNewRefreshTokenKeepsIt)
{
    const QString legacy = QStringLiteral("legacy-refresh-token-42");
    secrets << legacy;
    OAuthPeer peer;
    // The peer is told to accept the legacy token and, in "keep" mode, to answer a refresh without
    // a new one.
    ASSERT_TRUE(peer.start(config({{"refresh_token", legacy}, {"refresh_mode", "keep"}}))) << peer.error().toStdString();
    storeClear(legacy);
    // The first round reads the clear token and must leave it sealed; the second has to open that
    // sealed value and send the same token again.
    for (int round = 0; round < 2; ++round) {
        OAuth2 o;
        configure(o, peer);
        const Outcome r = run(o);
        EXPECT_EQ(r.authenticated, 1) << round;
        EXPECT_EQ(r.asked, 0) << round;
        EXPECT_FALSE(storedValue().contains(legacy));
        EXPECT_TRUE(storedValue().startsWith(QLatin1String(SealedValue::Prefix)));
    }
    // Both refreshes carried the same (kept) token, validated by the peer.
    EXPECT_EQ(grants(peer), (QStringList {"refresh_token", "refresh_token"}));
    // The form is a list of [name, value] pairs in the order sent: the pair at index 1 holds the
    // refresh token, and the client secret comes last.
    const QJsonArray form = peer.events().last().value(QStringLiteral("form")).toArray();
    EXPECT_EQ(form.at(1).toArray().at(1).toString(), legacy);
    EXPECT_EQ(form.last().toArray().at(0).toString(), QStringLiteral("client_secret"));

    // Once sealed, a clear value put back into the file is not used.
    storeClear(legacy, true);
    OAuth2 o;
    configure(o, peer);
    const Outcome r = run(o);
    EXPECT_EQ(r.asked, 1); // straight to the grant
    // The grant list ends with "password" and not with a third refresh, although the peer would
    // have accepted the legacy token.
    EXPECT_EQ(grants(peer).last(), QStringLiteral("password"));
}

TEST_F(OAuth2Test, InvalidGrantClearsTheTokenBeforeGrantingAgain)
{
    OAuthPeer peer;
    ASSERT_TRUE(peer.start(config({{"refresh_mode", "invalid_grant"}}))) << peer.error().toStdString();
    storeClear(QStringLiteral("stale-refresh-token"));
    secrets << QStringLiteral("stale-refresh-token");
    OAuth2 o;
    configure(o, peer);
    // The starting text tells two cases apart: if no login was asked for it stays "not asked", and
    // if the token was cleared in time it becomes empty.
    QString valueWhenAsked = QStringLiteral("not asked");
    // The store is read at the moment of asking. A check after the sign-in would come too late,
    // since the new grant has stored a fresh token by then.
    const Outcome r = run(o, kUser, kPassword, [&] { valueWhenAsked = storedValue(); });
    EXPECT_EQ(r.authenticated, 1);
    EXPECT_EQ(r.total(), 1);
    EXPECT_TRUE(r.boxes.isEmpty());
    EXPECT_TRUE(valueWhenAsked.isEmpty()) << valueWhenAsked.toStdString();
    EXPECT_EQ(grants(peer), (QStringList {"refresh_token", "password"}));
    // The password grant that followed has filled the store again, this time with a sealed value.
    EXPECT_TRUE(storedValue().startsWith(QLatin1String(SealedValue::Prefix)));
}

TEST_F(OAuth2Test, TamperedStoredTokenIsTreatedAsAbsent)
{
    OAuthPeer peer;
    ASSERT_NO_FATAL_FAILURE(startAndSignIn(peer));
    QString v = storedValue();
    // Swapping in 'A', or 'B' where an 'A' already stands, makes sure the character really
    // changes. It sits near the end, so the prefix stays whole and the value still looks sealed.
    v[v.size() - 3] = v[v.size() - 3] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    {
        // The inner scope matters: the settings object writes the changed value to the file when
        // it is destroyed, before the next sign-in reads it.
        QSettings s(OAuth2::tokenStorePath(), QSettings::IniFormat);
        s.setValue(QStringLiteral("localhost/refreshtoken"), v);
    }
    OAuth2 o;
    configure(o, peer);
    const Outcome r = run(o);
    EXPECT_EQ(r.asked, 1);
    EXPECT_EQ(r.authenticated, 1);
    // Two password grants and no refresh: the damaged token was never sent to the server.
    EXPECT_EQ(grants(peer), (QStringList {"password", "password"}));
    EXPECT_TRUE(logLines().join('\n').contains(QStringLiteral("damaged or was sealed elsewhere")));
}

// The key is out of reach for a while (here its file is moved away): the
// stored token cannot be opened, so the user signs in again, and the stored
// token is neither replaced nor sealed with a new key; it opens again once
// the key is back.
TEST_F(OAuth2Test, ASignInWithoutTheKeyKeepsTheSealedToken)
{
    OAuthPeer peer;
    ASSERT_NO_FATAL_FAILURE(startAndSignIn(peer));
    const QString stored = storedValue();
    ASSERT_TRUE(stored.startsWith(QLatin1String(SealedValue::Prefix)));
    // Moving the file is not enough, as the key is also held in memory; it must be forgotten too
    // before the sign-in can miss it.
    const QString keyFile = SealKeyStore::fallbackKeyPath();
    const QString away = keyFile + QStringLiteral(".away");
    ASSERT_TRUE(QFile::rename(keyFile, away));
    SealKeyStore::forgetCachedKey();

    OAuth2 o;
    configure(o, peer);
    const Outcome r = run(o);
    EXPECT_EQ(r.asked, 1);
    EXPECT_EQ(r.authenticated, 1);
    EXPECT_EQ(grants(peer), (QStringList {"password", "password"}));
    // The sign-in brought a new refresh token, but without the key it cannot be sealed, so the old
    // sealed value has to stay byte for byte.
    EXPECT_EQ(storedValue(), stored);
    // A new key made here would stand in the way of the old one, and the kept token could no
    // longer be opened.
    EXPECT_FALSE(QFileInfo::exists(keyFile));
    // The key was looked for once in that sign-in (reading and saving the
    // token), and once more in the next one.
    const QString noKey = QStringLiteral("hold sealed values");
    EXPECT_EQ(logLines().join('\n').count(noKey), 1) << logLines().join('\n').toStdString();
    // The same object signs in once more. The count goes from 1 to 2, so the missing key is looked
    // for again per sign-in and not just once per process.
    EXPECT_EQ(run(o).authenticated, 1);
    EXPECT_EQ(logLines().join('\n').count(noKey), 2);
    EXPECT_EQ(storedValue(), stored);

    ASSERT_TRUE(QFile::rename(away, keyFile));
    // Drops what was remembered while the file was away, so the key is looked up afresh.
    SealKeyStore::forgetCachedKey();
    QByteArray plain;
    // The second argument names the file, group and entry the value was sealed for, and has to be
    // the same text when opening it.
    EXPECT_EQ(SealedValue::open(stored.toUtf8(), "tokens.ini/localhost/refreshtoken", &plain),
              SealedValue::Opened::Ok);
    EXPECT_FALSE(plain.isEmpty());
    // The token is known only now that it has been opened; adding it lets TearDown search the log
    // for it.
    secrets << QString::fromUtf8(plain);
}

// One row of the failure tables: the peer's prepared reply and the box it must lead to. `None`
// means that no box is shown, while the error signal is still expected.
struct Canned
{
    const char* name;
    int status;
    const char* body;
    const char* contentType;
    const char* location; // a redirect's target, or null
    enum Box { None, AuthFailed, BadCredentials } box;
};

TEST_F(OAuth2Test, TokenReplyFailureTable)
{
    // Three groups: a success status with an unusable body fails without a box, an error status
    // shows the general box, and only the exact description "Invalid credentials given." shows the
    // bad-credentials box. The row ending in "!" differs by one character and gets the general
    // box, as does the one where the right text sits inside an array.
    const Canned cases[] = {
        {"200 not JSON", 200, "access_token=a&refresh_token=b", "text/plain", nullptr, Canned::None},
        {"200 array", 200, "[\"access_token\"]", "application/json", nullptr, Canned::None},
        {"200 no refresh token", 200, "{\"access_token\":\"aaaa\"}", "application/json", nullptr, Canned::None},
        {"200 no access token", 200, "{\"refresh_token\":\"rrrr\"}", "application/json", nullptr, Canned::None},
        {"200 number token", 200, "{\"access_token\":5,\"refresh_token\":\"r\"}", "application/json", nullptr,
         Canned::None},
        {"204 empty", 204, "", "application/json", nullptr, Canned::None},
        {"400 HTML", 400, "<html>bad</html>", "text/html", nullptr, Canned::AuthFailed},
        {"500 empty", 500, "", "text/plain", nullptr, Canned::AuthFailed},
        {"400 other description", 400, "{\"error\":\"invalid_grant\",\"error_description\":\"Invalid credentials given!\"}",
         "application/json", nullptr, Canned::AuthFailed},
        {"401 bad credentials", 401, "{\"error_description\":\"Invalid credentials given.\"}", "application/json",
         nullptr, Canned::BadCredentials},
        {"400 description not a string", 400, "{\"error_description\":[\"Invalid credentials given.\"]}",
         "application/json", nullptr, Canned::AuthFailed},
        {"302 to another host", 302, "{\"access_token\":\"x\",\"refresh_token\":\"y\"}", "application/json",
         "https://elsewhere.localhost:9/token", Canned::AuthFailed},
    };
    for (const Canned& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject reply {{"status", c.status}, {"body", QString::fromUtf8(c.body)}, {"content_type", c.contentType}};
        if (c.location)
            reply["headers"] = QJsonObject {{"Location", c.location}};
        OAuthPeer peer;
        // Prepared replies are filed under the grant type they answer, so this one is used for the
        // password request only.
        ASSERT_TRUE(peer.start(config({{"replies", QJsonObject {{"password", QJsonArray {reply}}}}})));
        OAuth2 o;
        configure(o, peer);
        const Outcome r = run(o);
        EXPECT_EQ(r.error, 1);
        EXPECT_EQ(r.total(), 1);
        const QStringList expected = c.box == Canned::None ? QStringList()
                                     : c.box == Canned::AuthFailed ? QStringList {OAuth2::authFailedMessage()}
                                                                   : QStringList {OAuth2::badCredentialsMessage()};
        EXPECT_EQ(r.boxes, expected);
        // For the redirect row a second event would mean that the credentials had been sent on.
        EXPECT_EQ(peer.events().size(), 1); // a redirect is not followed
        // This covers the rows that do carry a token, such as the one with only a refresh token: a
        // reply that fails must leave nothing behind.
        EXPECT_TRUE(storedValue().isEmpty());
        EXPECT_TRUE(o.accessToken().isEmpty());
    }
    EXPECT_EQ(OAuth2::authFailedMessage(),
              QStringLiteral("Failed to authenticate. Please try again later! Err. [0x2200:05]"));
}

TEST_F(OAuth2Test, RefreshFailureTableKeepsTheStoredToken)
{
    // A success status without a usable token shows the general box here, whereas the same kind of
    // reply to a password grant shows none. The "invalid_grant" error is left out because it
    // clears the token, which has a test of its own.
    const Canned cases[] = {
        {"500 JSON", 500, "{\"error\":\"server_error\"}", "application/json", nullptr, Canned::AuthFailed},
        {"400 other error", 400, "{\"error\":\"invalid_client\"}", "application/json", nullptr, Canned::AuthFailed},
        {"400 not JSON", 400, "nope", "text/plain", nullptr, Canned::AuthFailed},
        {"200 not JSON", 200, "nope", "text/plain", nullptr, Canned::AuthFailed},
        {"200 no access token", 200, "{\"refresh_token\":\"zzz\"}", "application/json", nullptr, Canned::AuthFailed},
        {"301 elsewhere", 301, "", "text/plain", "https://elsewhere.localhost:9/", Canned::AuthFailed},
    };
    for (const Canned& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject reply {{"status", c.status}, {"body", QString::fromUtf8(c.body)}, {"content_type", c.contentType}};
        if (c.location)
            reply["headers"] = QJsonObject {{"Location", c.location}};
        OAuthPeer peer;
        ASSERT_TRUE(peer.start(config({{"replies", QJsonObject {{"refresh_token", QJsonArray {reply}}}}})));
        // Stored in the clear, so each row also checks that the token gets sealed even though the
        // refresh fails.
        storeClear(QStringLiteral("kept-refresh-token"));
        secrets << QStringLiteral("kept-refresh-token");
        OAuth2 o;
        configure(o, peer);
        const Outcome r = run(o);
        EXPECT_EQ(r.error, 1);
        EXPECT_EQ(r.total(), 1);
        // A failed refresh ends the sign-in; it does not fall back to asking for the password.
        EXPECT_EQ(r.asked, 0);
        EXPECT_EQ(r.boxes, QStringList {OAuth2::authFailedMessage()});
        const QString stored = storedValue();
        QByteArray plain;
        // The sealed text cannot be compared directly, so it is opened first; the assertion stops
        // the test if that fails, as `plain` would mean nothing then.
        ASSERT_EQ(SealedValue::open(stored.toUtf8(), "tokens.ini/localhost/refreshtoken", &plain),
                  SealedValue::Opened::Ok);
        EXPECT_EQ(plain, QByteArray("kept-refresh-token"));
        // Each row needs a fresh store. The entry is marked as sealed by now, and a clear token
        // written over it by the next row would be ignored, leading to a login instead of a
        // refresh.
        QFile::remove(OAuth2::tokenStorePath());
    }
}

} // namespace
