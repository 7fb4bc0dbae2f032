// The file-open server against an independent client (Python's socket and
// struct modules writing Qt's data-stream string form).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>

#include <cstring>
#include <memory>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/IpcServer.h"

// Readable failure output for Qt strings.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Local sockets live in the temporary folder: give each test its own.
class IpcServerTest : public ::testing::Test
{
protected:
    // The folder is switched before a test body builds a server, because Qt places a local socket
    // with a plain name under QDir::tempPath(). The application object comes first, since
    // QLocalServer and the event loop both depend on it.
    void SetUp() override
    {
        if (!QCoreApplication::instance()) {
            // QCoreApplication takes argc by reference and keeps using argv, so these have to be
            // static; plain locals would be gone once SetUp returns.
            static int argc = 1;
            static char name[] = "core_ipc_tests";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv); // lives for the whole run
        }
        ASSERT_TRUE(m_tmp.isValid());
        // qgetenv gives an empty array both for an unset variable and for an empty one. The flag
        // keeps the two apart, so TearDown can restore exactly the state found here.
        m_hadTmp = qEnvironmentVariableIsSet("TMPDIR");
        m_oldTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", m_tmp.path().toLocal8Bit());
        // Stops the test before it can create or replace a socket in the real temporary folder,
        // should Qt not have picked up the new value.
        ASSERT_EQ(QDir::tempPath(), m_tmp.path());
    }
    void TearDown() override
    {
        if (m_hadTmp)
            qputenv("TMPDIR", m_oldTmp);
        else
            qunsetenv("TMPDIR");
    }

    // Expected place of the socket: the server's fixed name inside this test's folder. The client,
    // the stat check and the stale file all use it, so it must change together with the name the
    // server listens on.
    QString socketPath() const { return m_tmp.path() + QStringLiteral("/morvane.viewer.ipc"); }

    // Runs the client while the event loop serves, then gives late signals a moment.
    QString runClient(const QStringList& args)
    {
        QProcess client;
        client.start(QStringLiteral("/usr/bin/python3"),
                     QStringList{QStringLiteral(QIV_IPC_CLIENT), socketPath()} + args);
        EXPECT_TRUE(client.waitForStarted(5000));
        QElapsedTimer timer;
        timer.start();
        // The server runs in this same thread, so one long wait for the client would leave nobody
        // to answer it. Short rounds of event processing alternate with 10 ms waits, which also
        // keep the loop from spinning at full speed; 20 seconds bounds a hanging client.
        while (client.state() != QProcess::NotRunning && timer.elapsed() < 20000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            client.waitForFinished(10);
        }
        // The client may exit before its last bytes or its disconnect have been handled here, so
        // the spies are complete only after this extra time.
        settle(150);
        EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
        return QString::fromUtf8(client.readAllStandardOutput());
    }

    // Keeps processing events for the full time instead of sleeping, as sockets owned by this
    // thread make progress only while its events are handled.
    static void settle(int ms)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    // A spy holds one argument list per emission, in order of arrival. Taking the first argument
    // of each gives a list whose comparison checks number, order and content at once.
    static QStringList paths(const QSignalSpy& spy)
    {
        QStringList out;
        for (const auto& args : spy)
            out << args.at(0).toString();
        return out;
    }

    QTemporaryDir m_tmp;
    QByteArray m_oldTmp;
    bool m_hadTmp = false;
};

} // namespace

TEST_F(IpcServerTest, ListensOnTheFixedNameForThisUserOnly)
{
    IpcServer server(nullptr);
    ASSERT_TRUE(server.isListening());
    EXPECT_EQ(server.fullServerName(), socketPath());
    struct stat st {};
    ASSERT_EQ(::stat(socketPath().toLocal8Bit().constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // 077 masks the group and other bits: 0700 & 077 gives 0 and passes, while 0755 & 077 gives
    // 055 and fails.
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
}

TEST_F(IpcServerTest, EveryMessageOfABurstIsOpenedInOrder)
{
    IpcServer server(nullptr);
    ASSERT_TRUE(server.isListening());
    QSignalSpy spy(&server, &IpcServer::fileRequested);
    // Spaces, accented letters, a dash and a Chinese character must come through the UTF-16 form
    // unchanged, whatever the locale's own encoding is.
    const QString odd = QStringLiteral("/tmp/Modèle 3D – ü/scan\u4e2d.obj");
    runClient({QStringLiteral("send"), QStringLiteral("/data/a.ply"), odd, QStringLiteral("/data/c.stl")});
    EXPECT_EQ(paths(spy), (QStringList{QStringLiteral("/data/a.ply"), odd, QStringLiteral("/data/c.stl")}));
}

TEST_F(IpcServerTest, PathInPiecesIsOpenedOnceWhenComplete)
{
    IpcServer server(nullptr);
    QSignalSpy spy(&server, &IpcServer::fileRequested);
    runClient({QStringLiteral("split"), QStringLiteral("/home/user/long path/model.obj")});
    // Comparing the whole list also rules out an early signal for a partial path and a second one
    // for the complete path.
    EXPECT_EQ(paths(spy), QStringList{QStringLiteral("/home/user/long path/model.obj")});
}

TEST_F(IpcServerTest, NewClientReplacesTheOldOne)
{
    IpcServer server(nullptr);
    QSignalSpy spy(&server, &IpcServer::fileRequested);
    const QString out = runClient({QStringLiteral("two"), QStringLiteral("/first.obj"), QStringLiteral("/second.obj")});
    // Both flags are the client's own view of its first connection. Together they show that the
    // connection was closed because of the second one and had not been closed already.
    EXPECT_TRUE(out.contains(QStringLiteral("first-open-before=1"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("first-closed-after=1"))) << out.toStdString();
    EXPECT_EQ(paths(spy), (QStringList{QStringLiteral("/first.obj"), QStringLiteral("/second.obj")}));
}

TEST_F(IpcServerTest, BadMessagesDropTheClientOnly)
{
    struct Case
    {
        // Raw bytes to send, as hex digits: a four-byte big-endian length counted in bytes, then
        // whatever text follows. 00000002 thus announces one UTF-16 unit and delivers none.
        const char* hex;
        bool dropped;
    };
    const Case cases[] = {
        {"00010002", true},                 // announces 65538 bytes: above 64 KiB
        {"7ffffff0", true},                 // a huge length is never buffered up to
        {"00000003616263", true},           // an odd byte count is no UTF-16 text
        {"00010000", false},                // exactly 64 KiB announced: waits for the text
        {"00000002", false},                // incomplete: waits
    };
    // One server takes all the cases in turn, so a case that left it stuck on an old client would
    // spoil the ones after it.
    IpcServer server(nullptr);
    QSignalSpy spy(&server, &IpcServer::fileRequested);
    for (const Case& c : cases) {
        const QString out = runClient({QStringLiteral("raw"), QString::fromLatin1(c.hex)});
        EXPECT_TRUE(out.contains(QStringLiteral("closed=%1").arg(c.dropped ? 1 : 0))) << c.hex << out.toStdString();
    }
    // Checked after every client has gone, so a message left incomplete must not be delivered on
    // disconnect either.
    EXPECT_EQ(spy.size(), 0);
    // The server still serves the next client.
    runClient({QStringLiteral("send"), QStringLiteral("/after.obj")});
    EXPECT_EQ(paths(spy), QStringList{QStringLiteral("/after.obj")});
}

TEST_F(IpcServerTest, LargestAllowedMessageIsOpened)
{
    IpcServer server(nullptr);
    QSignalSpy spy(&server, &IpcServer::fileRequested);
    // One slash and 32767 letters make 32768 units of two bytes, 65536 in all: the very length
    // that the raw case 00010000 only announces. One more letter would give 65538, which is
    // refused.
    const QString big = QStringLiteral("/") + QString(32767, QLatin1Char('x')); // 65536 bytes of UTF-16
    runClient({QStringLiteral("send"), big});
    // Has to be an ASSERT, because the next line indexes the first emission and an empty spy has
    // none.
    ASSERT_EQ(spy.size(), 1);
    EXPECT_EQ(spy[0][0].toString(), big);
}

TEST_F(IpcServerTest, NullStringOpensNothingAndKeepsTheClient)
{
    IpcServer server(nullptr);
    QSignalSpy spy(&server, &IpcServer::fileRequested);
    const QString out = runClient({QStringLiteral("null"), QStringLiteral("/n.obj")});
    // Qt's data stream writes a null string as the length 0xffffffff with no text. Read as a plain
    // number that is far above 64 KiB, so the server must recognise it before the size limit is
    // applied, or this client would be dropped.
    EXPECT_TRUE(out.contains(QStringLiteral("closed=0"))) << out.toStdString();
    EXPECT_EQ(paths(spy), QStringList{QStringLiteral("/n.obj")});
}

TEST_F(IpcServerTest, StaleSocketFileIsReplaced)
{
    // A socket file nobody listens on, as a crashed run leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const QByteArray p = socketPath().toLocal8Bit();
    // Strictly less, so that at least one zero byte of the cleared address remains behind the
    // copied path as its terminator.
    ASSERT_LT(size_t(p.size()), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, p.constData(), size_t(p.size()));
    // Binding creates the socket file, and closing the descriptor does not remove it. Since
    // listen() is never called, a connection attempt to the file is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
    ASSERT_TRUE(QFile::exists(socketPath()));

    IpcServer server(nullptr);
    ASSERT_TRUE(server.isListening());
    QSignalSpy spy(&server, &IpcServer::fileRequested);
    runClient({QStringLiteral("send"), QStringLiteral("/stale.obj")});
    EXPECT_EQ(paths(spy), QStringList{QStringLiteral("/stale.obj")});
}

TEST_F(IpcServerTest, SecondViewerDoesNotTakeOverALiveServer)
{
    IpcServer first(nullptr);
    ASSERT_TRUE(first.isListening());
    QSignalSpy firstSpy(&first, &IpcServer::fileRequested);
    {
        IpcServer second(nullptr);
        // The name is in use by a server that answers, unlike the stale file above, so the
        // newcomer has to stay without a socket and the path below must reach the first server.
        EXPECT_FALSE(second.isListening());
        QSignalSpy secondSpy(&second, &IpcServer::fileRequested);
        runClient({QStringLiteral("send"), QStringLiteral("/to-first.obj")});
        EXPECT_EQ(secondSpy.size(), 0);
    }
    EXPECT_EQ(paths(firstSpy), QStringList{QStringLiteral("/to-first.obj")});
    // The second one going away leaves the first one's socket in place.
    runClient({QStringLiteral("send"), QStringLiteral("/again.obj")});
    EXPECT_EQ(paths(firstSpy), (QStringList{QStringLiteral("/to-first.obj"), QStringLiteral("/again.obj")}));
}

TEST_F(IpcServerTest, SecondViewersProbeDoesNotCostTheServedClient)
{
    IpcServer first(nullptr);
    ASSERT_TRUE(first.isListening());
    QSignalSpy spy(&first, &IpcServer::fileRequested);
    // A sender midway through a message on a connection it keeps for several paths.
    QProcess client;
    // Started by hand and not through runClient, which returns only after the client has ended;
    // the steps below have to happen while its message is still unfinished.
    client.start(QStringLiteral("/usr/bin/python3"),
                 QStringList{QStringLiteral(QIV_IPC_CLIENT), socketPath(), QStringLiteral("hold"),
                             QStringLiteral("/kept/one.obj"), QStringLiteral("/kept/two.obj")});
    ASSERT_TRUE(client.waitForStarted(5000));
    // Time for Python to start, connect and send its first part. The empty spy afterwards confirms
    // that no complete path has arrived, so the client really is caught midway.
    settle(600);
    EXPECT_EQ(spy.size(), 0);
    {
        // Another viewer starts: its probe connects to the live server and leaves.
        IpcServer second(nullptr);
        EXPECT_FALSE(second.isListening());
    }
    // Silent newcomers beyond the waiting list's size do not cost the client either.
    std::vector<std::unique_ptr<QLocalSocket>> silent;
    // Three more connections than the waiting list holds. They are handled by the server only in
    // the event loop below, together with the rest of the held client's message.
    for (int i = 0; i < IpcServer::MaxWaitingClients + 3; ++i) {
        silent.push_back(std::make_unique<QLocalSocket>());
        silent.back()->connectToServer(socketPath());
    }
    QElapsedTimer timer;
    timer.start();
    while (client.state() != QProcess::NotRunning && timer.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        client.waitForFinished(10);
    }
    settle(150);
    const QString out = QString::fromUtf8(client.readAllStandardOutput());
    EXPECT_TRUE(out.contains(QStringLiteral("closed=0"))) << out.toStdString()
                                                            << client.readAllStandardError().toStdString();
    EXPECT_EQ(paths(spy), (QStringList{QStringLiteral("/kept/one.obj"), QStringLiteral("/kept/two.obj")}));
    // The oldest silent ones were let go; the newest still wait, and one that speaks is served.
    int open = 0;
    // Sockets the server let go have left ConnectedState by now. With three too many opened,
    // exactly the size of the list must remain.
    for (const auto& s : silent)
        open += s->state() == QLocalSocket::ConnectedState ? 1 : 0;
    EXPECT_EQ(open, IpcServer::MaxWaitingClients);
    runClient({QStringLiteral("send"), QStringLiteral("/after.obj")});
    EXPECT_EQ(paths(spy).last(), QStringLiteral("/after.obj"));
}
