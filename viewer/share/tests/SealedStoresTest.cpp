// The sealed sign-in stores: values sealed with the per-user key, the key in
// the Secret Service (a real gnome-keyring-daemon on a private session bus, in
// a child process) or, with no service reachable, in a 0600 key file; tampered,
// moved, foreign and unsealed values; the cookie store's file.
#include "share/CookieJar.h"
#include "share/OAuth2.h"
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
        newHome();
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
    // A fresh data root; the old one goes first, since it restores the
    // environment it found when it goes.
    void newHome()
    {
        home.reset();
        home = std::make_unique<qivtest::TempHome>();
        SealKeyStore::forgetCachedKey();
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
    newHome();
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

// The key is missing for a while (here the key file is readable by others,
// so it is not used): the jar cannot open its entries, and whatever happens
// to it meanwhile it never writes over them, so they are there once the key is.
TEST_F(SealedStores, CookiesThatCannotBeOpenedAreNeverWrittenOver)
{
    enum class Meanwhile { Nothing, KeyBackThenNewCookie, Clear };
    for (const Meanwhile meanwhile : {Meanwhile::Nothing, Meanwhile::KeyBackThenNewCookie, Meanwhile::Clear}) {
        newHome();
        {
            CookieJar jar;
            jar.load();
            ASSERT_TRUE(jar.insertCookie(cookie("first", "one")));
            ASSERT_TRUE(jar.insertCookie(cookie("second", "two")));
        }
        const QByteArray before = fileBytes(CookieJar::storePath());
        ASSERT_TRUE(before.contains(SealedValue::Prefix));
        const QByteArray keyPath = QFile::encodeName(SealKeyStore::fallbackKeyPath());
        ASSERT_EQ(::chmod(keyPath.constData(), 0644), 0);
        SealKeyStore::forgetCachedKey();
        {
            LogCapture log;
            CookieJar jar;
            jar.load();
            EXPECT_TRUE(jar.isEmpty());
            EXPECT_TRUE(log.all().contains(QStringLiteral("left unchanged")));
            if (meanwhile == Meanwhile::KeyBackThenNewCookie) {
                ASSERT_EQ(::chmod(keyPath.constData(), 0600), 0);
                SealKeyStore::forgetCachedKey();
                jar.insertCookie(cookie("third", "three"));
            } else if (meanwhile == Meanwhile::Clear) {
                jar.clear();
            }
        }
        EXPECT_EQ(fileBytes(CookieJar::storePath()), before) << int(meanwhile);

        ASSERT_EQ(::chmod(keyPath.constData(), 0600), 0);
        SealKeyStore::forgetCachedKey();
        CookieJar jar;
        jar.load();
        QList<QByteArray> names;
        for (const QNetworkCookie& c : jar.allCookies())
            names << c.name();
        EXPECT_EQ(names, (QList<QByteArray>{"first", "second"})) << int(meanwhile);
    }
}

// The key file is gone but a store holds sealed values (made with that key,
// or with a key of the Secret Service that is out of reach now): a new key
// would make them unreadable for good, so there is none, and nothing is
// rewritten. Once the stores hold nothing sealed, a key is made again.
TEST_F(SealedStores, NoNewKeyFileWhileAStoreHoldsSealedValues)
{
    const QByteArray value = sealed("refresh-token", "tokens.ini/a.example/refreshtoken");
    for (const bool cookies : {true, false}) {
        newHome();
        const QString store = cookies ? CookieJar::storePath() : OAuth2::tokenStorePath();
        const std::string text = cookies ? "[General]\nsealed=true\ncookies\\1\\cookie=@ByteArray(" +
                                               value.toStdString() + ")\ncookies\\size=1\n"
                                         : "[a.example]\nrefreshtoken=" + value.toStdString() + "\nsealed=true\n";
        ASSERT_TRUE(qivtest::writeFile(store.toStdString(), text));
        LogCapture log;
        QByteArray out;
        EXPECT_FALSE(SealedValue::seal("v", "w", &out)) << store.toStdString();
        EXPECT_EQ(SealedValue::open(value, "tokens.ini/a.example/refreshtoken", &out), SealedValue::Opened::NoKey);
        {
            CookieJar jar;
            jar.load();
            EXPECT_TRUE(jar.isEmpty());
        }
        EXPECT_FALSE(QFileInfo::exists(SealKeyStore::fallbackKeyPath())) << store.toStdString();
        EXPECT_EQ(qivtest::readFile(store.toStdString()), text);
        EXPECT_TRUE(log.all().contains(QStringLiteral("hold sealed values"))) << log.all().toStdString();

        ASSERT_TRUE(QFile::remove(store));
        SealKeyStore::forgetCachedKey();
        EXPECT_TRUE(SealedValue::seal("v", "w", &out));
        EXPECT_TRUE(QFileInfo::exists(SealKeyStore::fallbackKeyPath()));
    }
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

// Asks the Secret Service on the session bus, independently of our code:
// "lock" locks the default collection and points the default alias at the
// unlocked in-memory "session" collection; "items" prints how many unlocked
// and locked entries of ours there are.
const char* const kSecretServicePy = R"(
import dbus, sys
bus = dbus.SessionBus()
svc = dbus.Interface(bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets"),
                     "org.freedesktop.Secret.Service")
if sys.argv[1] == "lock":
    svc.Lock([svc.ReadAlias("default")])
    svc.SetAlias("default", dbus.ObjectPath("/org/freedesktop/secrets/collection/session"))
else:
    unlocked, locked = svc.SearchItems({"server": "QIV", "user": "sign-in store key"})
    print("ITEMS unlocked=%d locked=%d" % (len(unlocked), len(locked)))
)";

std::string secretServicePy(const std::string& what)
{
    return "/usr/bin/python3 -c '" + std::string(kSecretServicePy) + "' " + what;
}

// Runs `scenario` on a private session bus with a gnome-keyring-daemon; with
// `unlock` its login keyring is made (or opened) with a password. `before`
// runs in the session before the scenario; the entries of ours are listed
// after it.
qivtest::ChildResult runInKeyringSession(const qivtest::TempHome& home, const std::string& scenario, bool unlock,
                                         const std::string& before = {}, const qivtest::EnvList& extra = {})
{
    qivtest::EnvList env = home.env();
    env.push_back({"QIV_SCENARIO", scenario});
    env.push_back({"-DBUS_SESSION_BUS_ADDRESS", ""});
    // No display: an unlock prompt cannot appear, as when the user dismisses
    // it, instead of waiting for someone to type.
    env.push_back({"-DISPLAY", ""});
    env.push_back({"-WAYLAND_DISPLAY", ""});
    env.insert(env.end(), extra.begin(), extra.end());
    const std::string start = unlock ? "printf 'test-keyring-password' | gnome-keyring-daemon --unlock "
                                       "--components=secrets >/dev/null 2>&1 && "
                                     : "gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1; ";
    const std::string script = start + (before.empty() ? std::string() : before + " && ") + "\"$0\"; s=$?; " +
                               secretServicePy("items") + "; exit $s";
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
    EXPECT_NE(r.out.find("ITEMS unlocked=1 locked=0"), std::string::npos) << r.out;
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
    EXPECT_NE(r.out.find("ITEMS unlocked=0 locked=0"), std::string::npos) << r.out;
}

// Opens the sealed value given in QIV_TEST_SEALED, then tries to seal.
QIV_SCENARIO(keyring_open)
{
    app();
    QByteArray plain;
    const SealedValue::Opened opened = SealedValue::open(qgetenv("QIV_TEST_SEALED"), "w", &plain);
    QByteArray text;
    const bool sealedIt = SealedValue::seal("another-value", "w", &text);
    printf("OPEN %s SEAL %d KEYFILE %d\n",
           opened == SealedValue::Opened::Ok       ? (plain == "keyring-sealed-value" ? "ok" : "wrong")
           : opened == SealedValue::Opened::NoKey  ? "nokey"
                                                   : "rejected",
           sealedIt ? 1 : 0, QFileInfo::exists(SealKeyStore::fallbackKeyPath()) ? 1 : 0);
    return 0;
}

// The collection that holds the key is locked, and the unlock prompt fails.
// A new entry could still be written (here the default alias points at an
// unlocked collection, as when the user accepts a second prompt), but none is:
// no key, nothing sealed, and once unlocked the old key opens the old value.
TEST(SealedStoresKeyring, ALockedCollectionKeepsItsKeyAndNoNewOneIsMade)
{
    qivtest::TempHome home;
    const qivtest::ChildResult first = runInKeyringSession(home, "keyring_roundtrip", true);
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    const std::string::size_type at = first.out.find("SEALED ");
    ASSERT_NE(at, std::string::npos) << first.out;
    const std::string value = first.out.substr(at + 7, first.out.find('\n', at) - at - 7);
    const qivtest::EnvList env = {{"QIV_TEST_SEALED", value}};

    const qivtest::ChildResult locked = runInKeyringSession(home, "keyring_open", true, secretServicePy("lock"), env);
    ASSERT_FALSE(locked.timedOut);
    ASSERT_EQ(locked.exitCode, 0) << locked.out << locked.err;
    EXPECT_NE(locked.out.find("OPEN nokey SEAL 0 KEYFILE 0"), std::string::npos) << locked.out << locked.err;
    EXPECT_NE(locked.out.find("ITEMS unlocked=0 locked=1"), std::string::npos) << locked.out;
    EXPECT_NE(locked.err.find("locked collection"), std::string::npos) << locked.err;

    const qivtest::ChildResult unlocked = runInKeyringSession(home, "keyring_open", true, {}, env);
    ASSERT_EQ(unlocked.exitCode, 0) << unlocked.out << unlocked.err;
    EXPECT_NE(unlocked.out.find("OPEN ok SEAL 1 KEYFILE 0"), std::string::npos) << unlocked.out << unlocked.err;
    EXPECT_NE(unlocked.out.find("ITEMS unlocked=1 locked=0"), std::string::npos) << unlocked.out;
}

// An unlocked service without our entry, but a store holds a sealed value
// (its key was lost or is out of reach): no key is made over it.
TEST(SealedStoresKeyring, NoNewKeyInAnUnlockedServiceWhileAStoreHoldsSealedValues)
{
    qivtest::TempHome home;
    const std::string value = std::string(SealedValue::Prefix) + QByteArray(40, 'k').toBase64().toStdString();
    const std::string tokens = "[a.example]\nrefreshtoken=" + value + "\nsealed=true\n";
    ASSERT_TRUE(qivtest::writeFile(home.qivRoot() + "common/tokens.ini", tokens));
    const qivtest::ChildResult r = runInKeyringSession(home, "keyring_open", true, {}, {{"QIV_TEST_SEALED", value}});
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("OPEN nokey SEAL 0 KEYFILE 0"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("ITEMS unlocked=0 locked=0"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("hold sealed values"), std::string::npos) << r.err;
    EXPECT_EQ(qivtest::readFile(home.qivRoot() + "common/tokens.ini"), tokens);
}

} // namespace
