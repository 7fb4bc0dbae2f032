// The sealed sign-in stores: values sealed with the per-user key, the key in
// the Secret Service (a real gnome-keyring-daemon on a private session bus, in
// a child process) or, with no service reachable, in a 0600 key file; tampered,
// moved, foreign and unsealed values; the cookie store's file.
#include "share/CookieJar.h"
#include "share/OAuth2.h"
#include "share/SealKeyStore.h"
#include "share/SealedValue.h"

#include "testing/ModalAnswerer.h"
#include "testing/Scenario.h"
#include "testing/TempHome.h"
#include "testing/peers/LoopbackPeers.h"
#include "testing/peers/WebServicePeers.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QAuthenticator>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QNetworkCookie>
#include <QSettings>
#include <QTimer>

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

// A key that cannot be had (here the key file is readable by others) is
// looked for once per load or save, not once per sealed value, and again in
// the next one.
TEST_F(SealedStores, AKeyThatCannotBeHadIsLookedForOncePerOperation)
{
    {
        CookieJar jar;
        jar.load();
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(jar.insertCookie(cookie("c" + QByteArray::number(i), "v")));
    }
    const QByteArray before = fileBytes(CookieJar::storePath());
    ASSERT_EQ(::chmod(QFile::encodeName(SealKeyStore::fallbackKeyPath()).constData(), 0644), 0);
    SealKeyStore::forgetCachedKey();
    LogCapture log;
    const QString lookedFor = QStringLiteral("not private");
    {
        CookieJar jar;
        jar.load();
        EXPECT_TRUE(jar.isEmpty());
        EXPECT_EQ(log.all().count(lookedFor), 1) << log.all().toStdString();
    }
    {
        CookieJar jar;
        jar.load();
        EXPECT_EQ(log.all().count(lookedFor), 2);
    }
    EXPECT_EQ(fileBytes(CookieJar::storePath()), before);

    // A jar without a file: three cookies at once are one save, its clear is
    // one, and so is its last save.
    ASSERT_TRUE(QFile::remove(CookieJar::storePath()));
    {
        CookieJar jar;
        jar.load();
        EXPECT_TRUE(jar.setCookiesFromUrl({cookie("a", "1"), cookie("b", "2"), cookie("c", "3")},
                                          QUrl(QStringLiteral("https://www.service.example/"))));
        EXPECT_EQ(log.all().count(lookedFor), 3);
        EXPECT_EQ(jar.allCookies().size(), 3);
        EXPECT_TRUE(jar.insertCookie(cookie("d", "4")));
        EXPECT_EQ(log.all().count(lookedFor), 4);
        jar.clear();
        EXPECT_EQ(log.all().count(lookedFor), 5);
    }
    EXPECT_EQ(log.all().count(lookedFor), 5); // nothing left to seal at the end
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
        // Nothing set aside: the values' key may be in a keyring out of reach.
        EXPECT_EQ(QDir(QFileInfo(store).absolutePath()).entryList({QFileInfo(store).fileName() + ".*"}, QDir::Files),
                  QStringList());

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
// unlocked in-memory "session" collection; "delete" deletes the entries of
// ours (a keyring reset); "items" prints how many unlocked and locked entries
// of ours there are; "watch PROGRAM" runs the program while watching the bus
// as a monitor, then prints how many unlock prompts (Prompt.Prompt calls) and
// unlock requests (Service.Unlock calls) were made.
const char* const kSecretServicePy = R"(
import os, sys
import dbus, dbus.bus, dbus.lowlevel
if sys.argv[1] == "watch":
    import subprocess
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib
    DBusGMainLoop(set_as_default=True)
    address = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    watched = {("org.freedesktop.Secret.Prompt", "Prompt"): 0, ("org.freedesktop.Secret.Service", "Unlock"): 0}
    loop = GLib.MainLoop()
    ended = []
    def seen(connection, message):
        kind = message.get_type()
        name = (message.get_interface(), message.get_member())
        if kind == dbus.lowlevel.MESSAGE_TYPE_METHOD_CALL and name in watched:
            watched[name] += 1
        elif kind == dbus.lowlevel.MESSAGE_TYPE_SIGNAL and name == ("org.qiv.test.Watch", "Ended"):
            loop.quit()
        return dbus.lowlevel.HANDLER_RESULT_HANDLED
    monitor = dbus.bus.BusConnection(address)
    monitor.add_message_filter(seen)
    monitor.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
                          "BecomeMonitor", "asu", ([], dbus.UInt32(0)))
    child = subprocess.Popen(sys.argv[2:])
    def exited(pid, status):
        # The daemon hands the monitor every message it routed before this
        # signal: all calls of the program, which waited for their answers.
        ended.append(status)
        bus = dbus.bus.BusConnection(address)
        bus.send_message(dbus.lowlevel.SignalMessage("/org/qiv/test", "org.qiv.test.Watch", "Ended"))
        bus.flush()
        ended.append(bus)
    GLib.child_watch_add(GLib.PRIORITY_DEFAULT, child.pid, exited)
    loop.run()
    print("PROMPTS %d UNLOCKS %d" % (watched[("org.freedesktop.Secret.Prompt", "Prompt")],
                                     watched[("org.freedesktop.Secret.Service", "Unlock")]), flush=True)
    sys.exit(os.waitstatus_to_exitcode(ended[0]))
bus = dbus.SessionBus()
svc = dbus.Interface(bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets"),
                     "org.freedesktop.Secret.Service")
ours = {"server": "QIV", "user": "sign-in store key"}
if sys.argv[1] == "lock":
    svc.Lock([svc.ReadAlias("default")])
    svc.SetAlias("default", dbus.ObjectPath("/org/freedesktop/secrets/collection/session"))
elif sys.argv[1] == "delete":
    unlocked, locked = svc.SearchItems(ours)
    assert unlocked and not locked
    for path in unlocked:
        dbus.Interface(bus.get_object("org.freedesktop.secrets", path), "org.freedesktop.Secret.Item").Delete()
else:
    unlocked, locked = svc.SearchItems(ours)
    print("ITEMS unlocked=%d locked=%d" % (len(unlocked), len(locked)))
)";

std::string secretServicePy(const std::string& what)
{
    return "/usr/bin/python3 -c \"$QIV_TEST_SECRETS_PY\" " + what;
}

// Runs `scenario` on a private session bus with a gnome-keyring-daemon, under
// the watch of the script above; with `unlock` its login keyring is made (or
// opened) with a password. `before` runs in the session before the scenario;
// the entries of ours are listed after it.
qivtest::ChildResult runInKeyringSession(const qivtest::TempHome& home, const std::string& scenario, bool unlock,
                                         const std::string& before = {}, const qivtest::EnvList& extra = {})
{
    qivtest::EnvList env = home.env();
    env.push_back({"QIV_SCENARIO", scenario});
    env.push_back({"QIV_TEST_SECRETS_PY", kSecretServicePy});
    env.push_back({"-DBUS_SESSION_BUS_ADDRESS", ""});
    // No display: an unlock prompt cannot appear, as when the user dismisses
    // it, instead of waiting for someone to type.
    env.push_back({"-DISPLAY", ""});
    env.push_back({"-WAYLAND_DISPLAY", ""});
    env.insert(env.end(), extra.begin(), extra.end());
    const std::string start = unlock ? "printf 'test-keyring-password' | gnome-keyring-daemon --unlock "
                                       "--components=secrets >/dev/null 2>&1 && "
                                     : "gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1; ";
    const std::string script = start + (before.empty() ? std::string() : before + " && ") +
                               secretServicePy("watch \"$0\"") + "; s=$?; " + secretServicePy("items") + "; exit $s";
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return {};
    return qivtest::runProgram("/usr/bin/dbus-run-session", {"--", "/bin/sh", "-c", script, self}, env, 90);
}

// The same scenario without a session bus: the key file stands in.
qivtest::ChildResult runWithoutService(const qivtest::TempHome& home, const std::string& scenario)
{
    qivtest::EnvList env = home.env();
    env.push_back({"DBUS_SESSION_BUS_ADDRESS", kNoBus});
    return qivtest::runScenario(scenario, env, {}, 90);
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
    EXPECT_NE(r.out.find("PROMPTS 0 UNLOCKS 0"), std::string::npos) << r.out;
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

const QByteArray kTokenWhere = "tokens.ini/localhost/refreshtoken";
const QString kStoredToken = QStringLiteral("stored-refresh-token");

// Fills both sign-in stores with values sealed with the key this session
// has: five cookies, and the refresh token of the loopback service.
QIV_SCENARIO(keyring_fill)
{
    app();
    {
        CookieJar jar;
        jar.load();
        for (int i = 0; i < 5; ++i) {
            if (!jar.insertCookie(cookie("c" + QByteArray::number(i), "value-" + QByteArray::number(i))))
                return 2;
        }
    }
    QByteArray token;
    if (!SealedValue::seal(kStoredToken.toUtf8(), kTokenWhere, &token))
        return 3;
    QSettings s(OAuth2::tokenStorePath(), QSettings::IniFormat);
    s.setValue(QStringLiteral("localhost/refreshtoken"), QString::fromLatin1(token));
    s.setValue(QStringLiteral("localhost/sealed"), true);
    s.sync();
    if (s.status() != QSettings::NoError || !fileBytes(CookieJar::storePath()).contains(SealedValue::Prefix))
        return 4;
    return 0;
}

// Reads both stores: the cookies' names, and what became of the refresh token.
QIV_SCENARIO(keyring_stores)
{
    app();
    CookieJar jar;
    jar.load();
    QByteArrayList names;
    for (const QNetworkCookie& c : jar.allCookies())
        names << c.name();
    const QByteArray stored =
        QSettings(OAuth2::tokenStorePath(), QSettings::IniFormat).value("localhost/refreshtoken").toString().toUtf8();
    QByteArray plain;
    const SealedValue::Opened opened = SealedValue::open(stored, kTokenWhere, &plain);
    printf("COOKIES %s TOKEN %s KEYFILE %d\n", names.join(',').constData(),
           stored.isEmpty()                       ? "none"
           : opened == SealedValue::Opened::Ok    ? (plain == kStoredToken.toUtf8() ? "stored" : "other")
           : opened == SealedValue::Opened::NoKey ? "nokey"
                                                  : "rejected",
           QFileInfo::exists(SealKeyStore::fallbackKeyPath()) ? 1 : 0);
    return 0;
}

// Stores sealed in a session without the service (with the key file) open in
// a later session whose service is unlocked and holds no entry: the key file
// is used, and no entry is made beside it.
TEST(SealedStoresKeyring, StoresSealedWithTheKeyFileOpenInALaterSessionWithTheService)
{
    qivtest::TempHome home;
    const qivtest::ChildResult fill = runWithoutService(home, "keyring_fill");
    ASSERT_EQ(fill.exitCode, 0) << fill.out << fill.err;
    ASSERT_EQ(qivtest::fileMode(SealKeyStore::fallbackKeyPath().toStdString()), 0600);

    const qivtest::ChildResult r = runInKeyringSession(home, "keyring_stores", true);
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("COOKIES c0,c1,c2,c3,c4 TOKEN stored KEYFILE 1"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("ITEMS unlocked=0 locked=0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("PROMPTS 0 UNLOCKS 0"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("set aside"), std::string::npos) << r.err;
}

// The files of the common folder named after a sign-in store but not the store.
QStringList setAsideFiles(const qivtest::TempHome& home, const QString& store)
{
    return QDir(QString::fromStdString(home.qivRoot() + "common"))
        .entryList({store + QStringLiteral(".*")}, QDir::Files | QDir::Hidden | QDir::System);
}

// An unlocked service without any entry of ours, no key file, and a store
// that holds a sealed value no key can open: the store is set aside (renamed,
// not rewritten), and a new key is made, in the service only.
TEST(SealedStoresKeyring, AnUnlockedServiceWithoutAnyEntrySetsUnopenableStoresAsideForANewKey)
{
    qivtest::TempHome home;
    const std::string value = std::string(SealedValue::Prefix) + QByteArray(40, 'k').toBase64().toStdString();
    const std::string tokens = "[a.example]\nrefreshtoken=" + value + "\nsealed=true\n";
    ASSERT_TRUE(qivtest::writeFile(home.qivRoot() + "common/tokens.ini", tokens));
    const qivtest::ChildResult r = runInKeyringSession(home, "keyring_open", true, {}, {{"QIV_TEST_SEALED", value}});
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("OPEN rejected SEAL 1 KEYFILE 0"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("ITEMS unlocked=1 locked=0"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("set aside"), std::string::npos) << r.err;
    EXPECT_FALSE(QFileInfo::exists(OAuth2::tokenStorePath()));
    const QStringList aside = setAsideFiles(home, QStringLiteral("tokens.ini"));
    ASSERT_EQ(aside.size(), 1) << aside.join(' ').toStdString();
    EXPECT_EQ(qivtest::readFile(home.qivRoot() + "common/" + aside.first().toStdString()), tokens);
}

// Signs in twice with the password grant against a loopback authorisation
// server, forgetting the key in between (as a new run of the program would):
// the second sign-in is kept when it needs no password, its refresh token
// having been stored, read back and accepted.
QIV_SCENARIO(keyring_signin)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc1 = 1;
    static char name[] = "sealed_stores_tests";
    static char* argv1[] = {name, nullptr};
    QApplication application(argc1, argv1);
    qivtest::ModalAnswerer answerer(QMessageBox::Ok);
    if (!qivtest::peers::trustTestCa())
        return 2;
    qivtest::peers::OAuthPeer peer;
    const QJsonObject config {{"client_id", "qiv-client"},
                              {"username", "user@example.org"},
                              {"password", "pass-word"},
                              {"redirect_uri", "https://localhost/callback"},
                              {"refresh_token", kStoredToken}};
    if (!peer.start(config))
        return 3;
    const int rounds = qEnvironmentVariableIsSet("QIV_TEST_ONE_SIGNIN") ? 1 : 2;
    for (int round = 1; round <= rounds; ++round) {
        OAuth2 o;
        o.setClientIdentifier(QStringLiteral("qiv-client"));
        o.setTokenUrl(peer.baseUrl() + QStringLiteral("/token"));
        o.setRedirectURI(QStringLiteral("https://localhost/callback"));
        QString outcome;
        int asked = 0;
        QEventLoop loop;
        QObject::connect(&o, &OAuth2::authenticated, &loop, [&] { outcome = "authenticated"; loop.quit(); });
        QObject::connect(&o, &OAuth2::error, &loop, [&] { outcome = "error"; loop.quit(); });
        QObject::connect(&o, &OAuth2::canceled, &loop, [&] { outcome = "canceled"; loop.quit(); });
        QObject::connect(
            &o, &OAuth2::authenticationRequired, &loop,
            [&](QAuthenticator* a) {
                ++asked;
                a->setUser(QStringLiteral("user@example.org"));
                a->setPassword(QStringLiteral("pass-word"));
            },
            Qt::DirectConnection);
        o.authenticate(OAuth2::PasswordGrant);
        if (outcome.isEmpty()) {
            QTimer::singleShot(60000, &loop, &QEventLoop::quit); // a hang guard only
            loop.exec();
        }
        printf("ROUND %d %s asked=%d\n", round, qPrintable(outcome), asked);
        SealKeyStore::forgetCachedKey();
    }
    QStringList grants;
    for (const QJsonObject& e : peer.events())
        grants << e.value(QStringLiteral("grant_type")).toString() + (e.value("ok").toBool() ? "" : "!");
    printf("GRANTS %s\n", qPrintable(grants.join(',')));
    return 0;
}

// The keyring is reset (our entry deleted, or the keyring replaced by a new
// one) while both stores hold values sealed with its key. The next session
// sets them aside, byte for byte, makes exactly one new key, and a sign-in is
// kept again: the next one needs no password, in that session and later ones.
TEST(SealedStoresKeyring, AKeyringResetSetsTheStoresAsideAndASignInIsKeptAgain)
{
    for (const bool replaceKeyring : {false, true}) {
        SCOPED_TRACE(replaceKeyring ? "keyring replaced" : "entry deleted");
        qivtest::TempHome home;
        const qivtest::ChildResult fill = runInKeyringSession(home, "keyring_fill", true);
        ASSERT_EQ(fill.exitCode, 0) << fill.out << fill.err;
        ASSERT_NE(fill.out.find("ITEMS unlocked=1 locked=0"), std::string::npos) << fill.out;
        const std::string cookies = qivtest::readFile(CookieJar::storePath().toStdString());
        const std::string tokens = qivtest::readFile(OAuth2::tokenStorePath().toStdString());
        ASSERT_NE(cookies.find(SealedValue::Prefix), std::string::npos);
        ASSERT_NE(tokens.find(SealedValue::Prefix), std::string::npos);

        std::string reset;
        if (replaceKeyring)
            qivtest::removeTree(home.dataHome() + "/keyrings");
        else
            reset = secretServicePy("delete");
        const qivtest::ChildResult signin = runInKeyringSession(home, "keyring_signin", true, reset);
        ASSERT_FALSE(signin.timedOut);
        ASSERT_EQ(signin.exitCode, 0) << signin.out << signin.err;
        EXPECT_NE(signin.out.find("ROUND 1 authenticated asked=1"), std::string::npos) << signin.out << signin.err;
        EXPECT_NE(signin.out.find("ROUND 2 authenticated asked=0"), std::string::npos) << signin.out << signin.err;
        EXPECT_NE(signin.out.find("GRANTS password,refresh_token\n"), std::string::npos) << signin.out;
        EXPECT_NE(signin.out.find("ITEMS unlocked=1 locked=0"), std::string::npos) << signin.out;
        EXPECT_NE(signin.out.find("PROMPTS 0 UNLOCKS 0"), std::string::npos) << signin.out;
        EXPECT_NE(signin.err.find("set aside"), std::string::npos) << signin.err;

        // Set aside, not rewritten, not deleted; no key file.
        const QStringList cookiesAside = setAsideFiles(home, QStringLiteral("cookies.ini"));
        const QStringList tokensAside = setAsideFiles(home, QStringLiteral("tokens.ini"));
        ASSERT_EQ(cookiesAside.size(), 1) << cookiesAside.join(' ').toStdString();
        ASSERT_EQ(tokensAside.size(), 1) << tokensAside.join(' ').toStdString();
        EXPECT_EQ(qivtest::readFile(home.qivRoot() + "common/" + cookiesAside.first().toStdString()), cookies);
        EXPECT_EQ(qivtest::readFile(home.qivRoot() + "common/" + tokensAside.first().toStdString()), tokens);
        EXPECT_FALSE(QFileInfo::exists(CookieJar::storePath()));
        EXPECT_FALSE(QFileInfo::exists(SealKeyStore::fallbackKeyPath()));

        // A later session reads the new token with the new key, and sets nothing more aside.
        const qivtest::ChildResult later = runInKeyringSession(home, "keyring_stores", true);
        ASSERT_EQ(later.exitCode, 0) << later.out << later.err;
        EXPECT_NE(later.out.find("COOKIES  TOKEN other KEYFILE 0"), std::string::npos) << later.out << later.err;
        EXPECT_NE(later.out.find("ITEMS unlocked=1 locked=0"), std::string::npos) << later.out;
        EXPECT_EQ(setAsideFiles(home, QStringLiteral("tokens.ini")), tokensAside);
        EXPECT_EQ(setAsideFiles(home, QStringLiteral("cookies.ini")), cookiesAside);
    }
}

// One operation, named in QIV_TEST_OPERATION, with a keyring that gives no key
// ("none": nothing at all).
QIV_SCENARIO(keyring_operation)
{
    const QByteArray operation = qgetenv("QIV_TEST_OPERATION");
    if (operation == "none")
        return 0;
    if (operation == "signin") {
        qputenv("QIV_TEST_ONE_SIGNIN", "1");
        return qiv_scenario_keyring_signin(argc, argv);
    }
    app();
    CookieJar jar;
    jar.load();
    if (operation == "set cookies") {
        const QUrl url(QStringLiteral("https://www.service.example/"));
        jar.setCookiesFromUrl({cookie("a", "1"), cookie("b", "2"), cookie("c", "3")}, url);
    }
    printf("COOKIES %d\n", int(jar.allCookies().size()));
    return 0;
}

// A keyring that gives no key: the collection that holds it is locked and the
// unlock prompt is dismissed (no display here); or the stores hold values
// sealed elsewhere (with a key file gone since) and the keyring holds no entry
// but is locked, or has no collection at all. Each load, save or sign-in asks
// at most once, the stores stay byte for byte, nothing is set aside, and no
// key is made.
TEST(SealedStoresKeyring, AKeyringThatGivesNoKeyIsAskedOncePerOperationAndNothingIsRewritten)
{
    enum class Keyring { Dismissed, LockedWithoutEntry, WithoutCollection };
    struct Case
    {
        const char* name;
        const char* operation;
        Keyring keyring;
        const char* prompts;
    };
    const Case cases[] = {
        // The load opens five sealed cookies; its jar then writes nothing.
        {"load, dismissed", "load", Keyring::Dismissed, "PROMPTS 1 "},
        {"load, locked without entry", "load", Keyring::LockedWithoutEntry, "PROMPTS 0 "},
        {"load, no collection", "load", Keyring::WithoutCollection, "PROMPTS 0 "},
        // readTokens finds a sealed token, the password grant follows, saveTokens has no key.
        {"sign-in, dismissed", "signin", Keyring::Dismissed, "PROMPTS 1 "},
        {"sign-in, locked without entry", "signin", Keyring::LockedWithoutEntry, "PROMPTS 0 "},
        // No cookie file: three cookies given at once (a save for each and one for all),
        // then the jar's last save when it goes: two operations.
        {"set cookies, dismissed", "set cookies", Keyring::Dismissed, "PROMPTS 2 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qivtest::TempHome home;
        const bool dismissed = c.keyring == Keyring::Dismissed;
        if (dismissed) {
            const qivtest::ChildResult fill = runInKeyringSession(home, "keyring_fill", true);
            ASSERT_EQ(fill.exitCode, 0) << fill.out << fill.err;
        } else {
            if (c.keyring == Keyring::LockedWithoutEntry) {
                // A login keyring, made once and locked from then on.
                const qivtest::ChildResult made =
                    runInKeyringSession(home, "keyring_operation", true, {}, {{"QIV_TEST_OPERATION", "none"}});
                ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
            }
            const qivtest::ChildResult fill = runWithoutService(home, "keyring_fill");
            ASSERT_EQ(fill.exitCode, 0) << fill.out << fill.err;
            ASSERT_TRUE(QFile::remove(SealKeyStore::fallbackKeyPath()));
        }
        if (std::string(c.operation) == "set cookies") {
            ASSERT_TRUE(QFile::remove(CookieJar::storePath()));
        }
        const std::string cookies = qivtest::readFile(CookieJar::storePath().toStdString());
        const std::string tokens = qivtest::readFile(OAuth2::tokenStorePath().toStdString());

        const qivtest::ChildResult r =
            runInKeyringSession(home, "keyring_operation", dismissed, dismissed ? secretServicePy("lock") : "",
                                {{"QIV_TEST_OPERATION", c.operation}});
        ASSERT_FALSE(r.timedOut);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        if (std::string(c.operation) == "signin") {
            EXPECT_NE(r.out.find("ROUND 1 authenticated asked=1"), std::string::npos) << r.out << r.err;
            EXPECT_NE(r.out.find("GRANTS password\n"), std::string::npos) << r.out;
        } else {
            EXPECT_NE(r.out.find(std::string(c.operation) == "load" ? "COOKIES 0\n" : "COOKIES 3\n"),
                      std::string::npos)
                << r.out;
        }
        EXPECT_NE(r.out.find(c.prompts), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.out.find(dismissed ? "ITEMS unlocked=0 locked=1" : "ITEMS unlocked=0 locked=0"),
                  std::string::npos)
            << r.out;
        if (!dismissed) {
            EXPECT_NE(r.err.find(c.keyring == Keyring::LockedWithoutEntry ? "it is locked" : "no default collection"),
                      std::string::npos)
                << r.err;
        }
        EXPECT_EQ(qivtest::readFile(CookieJar::storePath().toStdString()), cookies);
        EXPECT_EQ(qivtest::readFile(OAuth2::tokenStorePath().toStdString()), tokens);
        EXPECT_TRUE(setAsideFiles(home, QStringLiteral("cookies.ini")).isEmpty());
        EXPECT_TRUE(setAsideFiles(home, QStringLiteral("tokens.ini")).isEmpty());
        EXPECT_FALSE(QFileInfo::exists(SealKeyStore::fallbackKeyPath()));
        EXPECT_EQ(r.err.find("set aside"), std::string::npos) << r.err;
    }
}

} // namespace
