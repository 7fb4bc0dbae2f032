// The sealed sign-in stores: values sealed with the per-user key, the key in
// the Secret Service (a real gnome-keyring-daemon on a private session bus, in
// a child process) or, with no service reachable, in a 0600 key file; tampered,
// moved, foreign and unsealed values; the cookie store's file.
#include "share/CookieJar.h"
#include "share/SealKeyStore.h"
#include "share/SealedValue.h"

#include "testing/Scenario.h"
#include "testing/TempHome.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QNetworkCookie>
#include <QSettings>

#include <sys/stat.h>

namespace {

// No session bus: the key file stands in for the credential store.
constexpr const char* kNoBus = "unix:path=/nonexistent/qiv-test-bus";

QCoreApplication* app()
{
    static int argc = 1;
    static char name[] = "sealed_stores_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance = QCoreApplication::instance() ? QCoreApplication::instance()
                                                                      : new QCoreApplication(argc, argv);
    return instance;
}

// Captures Qt's messages while it lives.
struct LogCapture
{
    static QStringList& lines()
    {
        static QStringList l;
        return l;
    }
    LogCapture()
    {
        lines().clear();
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) { lines() << m; });
    }
    ~LogCapture() { qInstallMessageHandler(nullptr); }
    QString all() const { return lines().join('\n'); }
};

class SealedStores : public ::testing::Test
{
protected:
    void SetUp() override
    {
        app();
        qputenv("DBUS_SESSION_BUS_ADDRESS", kNoBus);
        home = std::make_unique<qivtest::TempHome>();
        SealKeyStore::forgetCachedKey();
    }
    void TearDown() override
    {
        SealKeyStore::forgetCachedKey();
        home.reset();
    }
    QByteArray sealed(const QByteArray& plain, const QByteArray& where)
    {
        QByteArray out;
        EXPECT_TRUE(SealedValue::seal(plain, where, &out));
        return out;
    }
    std::unique_ptr<qivtest::TempHome> home;
};

TEST_F(SealedStores, FallbackKeyFileIsPrivateAndLoggedOnce)
{
    LogCapture log;
    const QByteArray a = sealed("refresh-token-1", "w");
    const QByteArray b = sealed("refresh-token-1", "w");
    EXPECT_TRUE(a.startsWith(SealedValue::Prefix));
    EXPECT_NE(a, b); // a fresh nonce each time
    EXPECT_FALSE(a.contains("refresh-token-1"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(SealKeyStore::fallbackKeyPath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, SealKeyStore::KeySize);
    EXPECT_EQ(log.all().count(QStringLiteral("no Secret Service reachable")), 1);

    // Another run of the program reads the same key.
    SealKeyStore::forgetCachedKey();
    QByteArray plain;
    EXPECT_EQ(SealedValue::open(a, "w", &plain), SealedValue::Opened::Ok);
    EXPECT_EQ(plain, QByteArray("refresh-token-1"));
    EXPECT_EQ(SealedValue::open(sealed("", "w"), "w", &plain), SealedValue::Opened::Ok);
    EXPECT_TRUE(plain.isEmpty());
}

TEST_F(SealedStores, TamperedMovedAndForeignValuesAreRejected)
{
    const QByteArray good = sealed("secret-value-xyz", "tokens.ini/a.example/refreshtoken");
    QByteArray flipped = good;
    flipped[flipped.size() - 6] = flipped[flipped.size() - 6] == 'A' ? 'B' : 'A';
    QByteArray flippedBody = good;
    flippedBody[12] = flippedBody[12] == 'A' ? 'B' : 'A';
    const QByteArray cases[] = {
        flipped,
        flippedBody,
        good.left(good.size() - 4),
        good.left(int(qstrlen(SealedValue::Prefix)) + 10),
        good + "AAAA",
        QByteArray(SealedValue::Prefix) + "!!not base64!!",
        QByteArray(SealedValue::Prefix),
        QByteArray("secret-value-xyz"), // unsealed
    };
    LogCapture log;
    for (const QByteArray& c : cases) {
        QByteArray out = "untouched";
        EXPECT_EQ(SealedValue::open(c, "tokens.ini/a.example/refreshtoken", &out), SealedValue::Opened::Rejected)
            << c.constData();
        EXPECT_EQ(out, QByteArray("untouched"));
    }
    QByteArray out;
    // Moved to another service's group.
    EXPECT_EQ(SealedValue::open(good, "tokens.ini/b.example/refreshtoken", &out), SealedValue::Opened::Rejected);

    // Copied from another user (another key).
    const QByteArray mine = good;
    home = std::make_unique<qivtest::TempHome>();
    SealKeyStore::forgetCachedKey();
    EXPECT_EQ(SealedValue::open(mine, "tokens.ini/a.example/refreshtoken", &out), SealedValue::Opened::Rejected);
    EXPECT_FALSE(log.all().contains(QStringLiteral("secret-value-xyz")));
}

TEST_F(SealedStores, KeyFileReadableByOthersOrDamagedIsNotUsed)
{
    const QByteArray good = sealed("v", "w");
    const QByteArray path = QFile::encodeName(SealKeyStore::fallbackKeyPath());
    ASSERT_EQ(::chmod(path.constData(), 0644), 0);
    SealKeyStore::forgetCachedKey();
    LogCapture log;
    QByteArray out;
    EXPECT_EQ(SealedValue::open(good, "w", &out), SealedValue::Opened::NoKey);
    EXPECT_FALSE(SealedValue::seal("v", "w", &out));
    EXPECT_TRUE(log.all().contains(QStringLiteral("not private")));

    ASSERT_EQ(::chmod(path.constData(), 0600), 0);
    ASSERT_TRUE(qivtest::writeFile(path.toStdString(), "short"));
    SealKeyStore::forgetCachedKey();
    EXPECT_EQ(SealedValue::open(good, "w", &out), SealedValue::Opened::NoKey);
    EXPECT_TRUE(log.all().contains(QStringLiteral("damaged")));
}

QNetworkCookie cookie(const QByteArray& name, const QByteArray& value, QDateTime expiry = QDateTime())
{
    QNetworkCookie c(name, value);
    c.setDomain(QStringLiteral(".service.example"));
    c.setPath(QStringLiteral("/"));
    c.setSecure(true);
    c.setHttpOnly(true);
    if (expiry.isValid())
        c.setExpirationDate(expiry);
    return c;
}

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST_F(SealedStores, CookiesAreSealedWrittenAtOnceAndReadBack)
{
    const QDateTime later = QDateTime::currentDateTimeUtc().addDays(30);
    {
        CookieJar unloaded;
        EXPECT_TRUE(unloaded.insertCookie(cookie("early", "v0")));
    }
    EXPECT_FALSE(QFileInfo::exists(CookieJar::storePath())); // never loaded: never written
    {
        CookieJar jar;
        jar.load();
        EXPECT_TRUE(jar.isEmpty());
        ASSERT_TRUE(jar.insertCookie(cookie("sessionid", "s3cr3t-cookie-value", later)));
        ASSERT_TRUE(jar.insertCookie(cookie("nolifetime", "session-only-value")));
        // Written before insertCookie returned, and sealed.
        const QByteArray file = fileBytes(CookieJar::storePath());
        EXPECT_FALSE(file.isEmpty());
        EXPECT_FALSE(file.contains("s3cr3t-cookie-value"));
        EXPECT_FALSE(file.contains("session-only-value"));
        QSettings s(CookieJar::storePath(), QSettings::IniFormat);
        EXPECT_EQ(s.beginReadArray(QStringLiteral("cookies")), 2);
        s.setArrayIndex(0);
        EXPECT_TRUE(s.value(QStringLiteral("cookie")).toByteArray().startsWith(SealedValue::Prefix));
        s.endArray();
    }
    CookieJar again;
    again.load();
    again.load(); // once only
    const QList<QNetworkCookie> all = again.allCookies();
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[0].name(), QByteArray("sessionid"));
    EXPECT_EQ(all[0].value(), QByteArray("s3cr3t-cookie-value"));
    EXPECT_TRUE(all[0].isSecure() && all[0].isHttpOnly());
    EXPECT_EQ(all[0].expirationDate().toSecsSinceEpoch(), later.toSecsSinceEpoch());
    EXPECT_TRUE(all[1].isSessionCookie());
    EXPECT_EQ(again.cookiesForUrl(QUrl(QStringLiteral("https://www.service.example/x"))).size(), 2);
    EXPECT_TRUE(again.cookiesForUrl(QUrl(QStringLiteral("http://www.service.example/x"))).isEmpty());
    again.clear();
    EXPECT_TRUE(again.isEmpty());
    QSettings s(CookieJar::storePath(), QSettings::IniFormat);
    EXPECT_EQ(s.beginReadArray(QStringLiteral("cookies")), 0);
}

TEST_F(SealedStores, ExpiredCookieIsDroppedAndTheFileRewritten)
{
    {
        CookieJar jar;
        jar.load();
        jar.insertCookie(cookie("old", "x", QDateTime::currentDateTimeUtc().addSecs(3)));
    }
    {
        QSettings s(CookieJar::storePath(), QSettings::IniFormat);
        EXPECT_EQ(s.beginReadArray(QStringLiteral("cookies")), 1);
    }
    // Age the stored cookie by writing it back with a past expiry.
    {
        QByteArray text;
        ASSERT_TRUE(SealedValue::seal(cookie("old", "x", QDateTime::currentDateTimeUtc().addDays(-1))
                                          .toRawForm(QNetworkCookie::Full),
                                      "cookies.ini/cookies/cookie", &text));
        QSettings s(CookieJar::storePath(), QSettings::IniFormat);
        s.beginWriteArray(QStringLiteral("cookies"), 1);
        s.setArrayIndex(0);
        s.setValue(QStringLiteral("cookie"), text);
        s.endArray();
    }
    {
        CookieJar jar;
        jar.load();
        EXPECT_TRUE(jar.isEmpty());
    }
    QSettings s(CookieJar::storePath(), QSettings::IniFormat);
    EXPECT_EQ(s.beginReadArray(QStringLiteral("cookies")), 0);
}

TEST_F(SealedStores, LegacyUnsealedCookiesAreResealedThenRefused)
{
    {
        QSettings s(CookieJar::storePath(), QSettings::IniFormat);
        s.beginWriteArray(QStringLiteral("cookies"), 3);
        s.setArrayIndex(0);
        s.setValue(QStringLiteral("cookie"), cookie("legacy", "clear-legacy-value").toRawForm());
        s.setArrayIndex(1);
        s.setValue(QStringLiteral("cookie"), QByteArray("\x01garbage without a name"));
        s.setArrayIndex(2);
        s.setValue(QStringLiteral("cookie"), cookie("second", "v2").toRawForm());
        s.endArray();
        s.setValue(QStringLiteral("cookies/4/cookie"), cookie("beyond", "size").toRawForm()); // ignored
    }
    {
        CookieJar jar;
        jar.load();
        ASSERT_EQ(jar.allCookies().size(), 2);
        EXPECT_EQ(jar.allCookies()[0].value(), QByteArray("clear-legacy-value"));
    }
    EXPECT_FALSE(fileBytes(CookieJar::storePath()).contains("clear-legacy-value"));
    EXPECT_FALSE(fileBytes(CookieJar::storePath()).contains("beyond"));

    // From now on a clear value slipped into the file is refused.
    {
        QSettings s(CookieJar::storePath(), QSettings::IniFormat);
        s.beginWriteArray(QStringLiteral("cookies"), 3);
        s.setArrayIndex(2);
        s.setValue(QStringLiteral("cookie"), cookie("injected", "evil").toRawForm());
        s.endArray();
    }
    LogCapture log;
    CookieJar jar;
    jar.load();
    ASSERT_EQ(jar.allCookies().size(), 2);
    for (const QNetworkCookie& c : jar.allCookies())
        EXPECT_NE(c.name(), QByteArray("injected"));
    EXPECT_TRUE(log.all().contains(QStringLiteral("not sealed")));
    EXPECT_FALSE(log.all().contains(QStringLiteral("evil")));
}

TEST_F(SealedStores, WithoutKeyCookiesStayUnwrittenAndSealedOnesAbsent)
{
    {
        CookieJar jar;
        jar.load();
        jar.insertCookie(cookie("keep", "me"));
    }
    const QByteArray before = fileBytes(CookieJar::storePath());
    ASSERT_EQ(::chmod(QFile::encodeName(SealKeyStore::fallbackKeyPath()).constData(), 0666), 0);
    SealKeyStore::forgetCachedKey();
    LogCapture log;
    {
        CookieJar jar;
        jar.load();
        EXPECT_TRUE(jar.isEmpty());
        jar.insertCookie(cookie("new", "unsealable"));
    }
    EXPECT_EQ(fileBytes(CookieJar::storePath()), before); // nothing lost, nothing in the clear
    EXPECT_TRUE(log.all().contains(QStringLiteral("no sealing key")));
}

// Child process on a private session bus with an unlocked gnome-keyring-daemon:
// seals, forgets the key, opens again (the key comes back from the service).
QIV_SCENARIO(keyring_roundtrip)
{
    app();
    QByteArray text;
    if (!SealedValue::seal("keyring-sealed-value", "w", &text))
        return 2;
    SealKeyStore::forgetCachedKey();
    QByteArray plain;
    if (SealedValue::open(text, "w", &plain) != SealedValue::Opened::Ok || plain != "keyring-sealed-value")
        return 3;
    printf("SEALED %s\n", text.constData());
    printf("KEYFILE %d\n", QFileInfo::exists(SealKeyStore::fallbackKeyPath()) ? 1 : 0);
    return 0;
}

qivtest::ChildResult runInKeyringSession(const qivtest::TempHome& home, const std::string& scenario, bool unlock)
{
    qivtest::EnvList env = home.env();
    env.push_back({"QIV_SCENARIO", scenario});
    env.push_back({"-DBUS_SESSION_BUS_ADDRESS", ""});
    if (!unlock) {
        // No display: the keyring's unlock prompt cannot appear, as when the
        // user dismisses it, instead of waiting for someone to type.
        env.push_back({"-DISPLAY", ""});
        env.push_back({"-WAYLAND_DISPLAY", ""});
    }
    const std::string start = unlock ? "printf 'test-keyring-password' | gnome-keyring-daemon --unlock "
                                       "--components=secrets >/dev/null 2>&1 && "
                                     : "gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1; ";
    const std::string script = start + "exec \"$0\"; ";
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return {};
    return qivtest::runProgram("/usr/bin/dbus-run-session", {"--", "/bin/sh", "-c", script, self}, env, 90);
}

TEST(SealedStoresKeyring, KeyLivesInTheSecretService)
{
    qivtest::TempHome home;
    const qivtest::ChildResult r = runInKeyringSession(home, "keyring_roundtrip", true);
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("SEALED qivseal1:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("KEYFILE 0"), std::string::npos) << r.out; // no key file beside a reachable service
    EXPECT_EQ(r.err.find("no Secret Service reachable"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("keyring-sealed-value"), std::string::npos);
    EXPECT_EQ(r.err.find("keyring-sealed-value"), std::string::npos);
}

// A service that is there but locked (no unlocked login keyring): no key, so
// nothing is sealed, and no key file is made behind the service's back.
QIV_SCENARIO(keyring_locked)
{
    app();
    QByteArray text;
    const bool sealedIt = SealedValue::seal("locked-value", "w", &text);
    printf("SEALED %d KEYFILE %d\n", sealedIt ? 1 : 0, QFileInfo::exists(SealKeyStore::fallbackKeyPath()) ? 1 : 0);
    return 0;
}

TEST(SealedStoresKeyring, LockedServiceGivesNoKeyAndNoFile)
{
    qivtest::TempHome home;
    const qivtest::ChildResult r = runInKeyringSession(home, "keyring_locked", false);
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("SEALED 0 KEYFILE 0"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("credential store: cannot"), std::string::npos) << r.err;
}

} // namespace
