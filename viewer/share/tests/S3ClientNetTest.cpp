// S3Client against s3rver over TLS on loopback (signatures checked by the
// server), plus a canned HTTPS server for answers s3rver does not give.
#include "CannedHttpsServer.h"

#include "core/CommonConfig.h"
#include "share/S3Client_p.h"
#include "testing/TempHome.h"
#include "testing/peers/LoopbackPeers.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMutex>
#include <QSettings>
#include <QSslConfiguration>
#include <QTcpServer>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Drives S3Client's blocking calls and checks the reply objects they return: the S3 error, the
// network error, the value and the raw body. A global environment first starts the storage peer
// and writes its host into the common settings, which the clients then use. Tests that need a
// different server swap that host for the length of a scope and create their clients inside it.
// Because the tests share one process, one bucket and one set of global settings, what a test
// changes has to be put back, and the objects they store have different keys. The credential
// callbacks serve as counters that show how often the client signs or reads its secret.
const QByteArray kBucket = "qiv-bucket";

// One s3rver per test process; the common settings point at it.
class S3rverEnvironment : public ::testing::Environment
{
public:
    // The order matters: the temporary home has to exist before the settings file is written, and
    // the peer has to be running before its storage host can be stored there. A failed ASSERT
    // leaves the rest of the set-up undone.
    void SetUp() override
    {
        qivtest::peers::ensureCoreApplication();
        // Object requests put the bucket in front of the storage host, as in
        // qiv-bucket.s3.localhost, so names below localhost have to resolve too.
        qivtest::peers::resolveLocalhostSubdomains();
        ASSERT_TRUE(qivtest::peers::trustTestCa()) << qivtest::peers::testCa().error.toStdString();
        home = std::make_unique<qivtest::TempHome>();
        peer = std::make_unique<qivtest::peers::S3rverPeer>();
        ASSERT_TRUE(peer->start({QString::fromLatin1(kBucket), QStringLiteral("other-bucket")}))
            << "s3rver (testing/peers/node, installed by scripts/install-deps): " << peer->error().toStdString();
        {
            // The inner scope and sync() make sure that the values are on disk before
            // GetCommonConfig() is asked for them below.
            QSettings ini(CCommonConfig::commonConfigPath(), QSettings::IniFormat);
            ini.setValue(QStringLiteral("Deployment/url_host"), peer->storageHost());
            ini.setValue(QStringLiteral("Deployment/region"), QStringLiteral("us-east-1"));
            ini.sync();
        }
        // Confirms that the configuration in use carries the host just written. Without this check
        // the tests could talk to some other host and fail in confusing ways.
        ASSERT_EQ(GetCommonConfig()->url_host, peer->storageHost());
    }
    void TearDown() override
    {
        // The peer goes first, so that the home folder is still there while the server shuts down.
        peer.reset();
        home.reset();
    }

    std::unique_ptr<qivtest::TempHome> home;
    std::unique_ptr<qivtest::peers::S3rverPeer> peer;
};

// Registered by a static initialiser, so it is in place before main() runs the tests. GoogleTest
// takes ownership and deletes the environment itself, so nothing here may delete it.
S3rverEnvironment* g_env = static_cast<S3rverEnvironment*>(::testing::AddGlobalTestEnvironment(new S3rverEnvironment));

// Points the storage host elsewhere for one test.
class StorageHostOverride
{
public:
    // Changes the shared configuration in place, so it affects the whole process and not just one
    // client. The tests create it before their client. The destructor puts the old host back even
    // when an ASSERT leaves the test early.
    explicit StorageHostOverride(const QString& host)
        : m_saved(GetCommonConfig()->url_host)
    {
        GetCommonConfig()->url_host = host;
    }
    ~StorageHostOverride() { GetCommonConfig()->url_host = m_saved; }

private:
    QString m_saved;
};

S3Client goodClient()
{
    return S3Client(QString::fromLatin1(qivtest::peers::S3rverPeer::accessKeyId),
                    QString::fromLatin1(qivtest::peers::S3rverPeer::secretAccessKey));
}

// Gives the same bytes for the same length, so content can be rebuilt for comparison. Bytes 0, 1
// and 2 are 0, 131 and 6 (262 & 0xFF). As 131 is odd, a full row of 256 bytes holds every byte
// value, zero included. The term i / 256 shifts the next row by one (byte 256 is 1, not 0), so
// swapped or repeated neighbouring rows show up. The pattern repeats after 65536 bytes.
QByteArray binaryContent(int n)
{
    QByteArray b;
    b.reserve(n);
    for (int i = 0; i < n; ++i)
        b += char((i * 131 + i / 256) & 0xFF);
    return b;
}

// Collects every Qt message while alive.
class MessageCapture
{
public:
    MessageCapture()
    {
        // Qt takes a plain function as message handler, so the static pointer is how it finds the
        // object. It is set before the handler is installed, or the first messages would be lost.
        // It also means that one capture can be active at a time.
        s_self = this;
        m_previous = qInstallMessageHandler(&MessageCapture::handler);
    }
    ~MessageCapture()
    {
        // Qt gets its former handler back before the pointer is cleared, so new messages no longer
        // come to this class.
        qInstallMessageHandler(m_previous);
        s_self = nullptr;
    }
    QString text()
    {
        QMutexLocker lock(&m_mutex);
        return m_text;
    }

private:
    static void handler(QtMsgType, const QMessageLogContext&, const QString& msg)
    {
        if (s_self) {
            // Qt calls the handler on the thread that logs, which may not be the test's thread, so
            // the text is guarded by the mutex. Messages are kept here and not passed on to the
            // previous handler.
            QMutexLocker lock(&s_self->m_mutex);
            s_self->m_text += msg + QLatin1Char('\n');
        }
    }
    static MessageCapture* s_self;
    QtMessageHandler m_previous = nullptr;
    QMutex m_mutex;
    QString m_text;
};
MessageCapture* MessageCapture::s_self = nullptr;

TEST(S3ClientNet, ObjectRoundTrip)
{
    S3Client client = goodClient();
    const QString name = QStringLiteral("support/ticket 1-caf\u00e9.qiv"); // blank and non-ASCII in the key
    // 204817 bytes: large enough to need many reads and not a round block size, so a lost tail
    // would be noticed.
    const QByteArray content = binaryContent(200 * 1024 + 17);

    const S3ClientReply<void> put = client.put(kBucket, name, content, {});
    ASSERT_TRUE(put.isSuccess()) << put.anyErrorString().toStdString();
    EXPECT_EQ(put.s3Error(), S3ClientReplyBase::NoS3Error);
    EXPECT_TRUE(put.anyErrorString().isEmpty());
    // The put had to find out the bucket's region first and left it in the cache, where the calls
    // below find it.
    EXPECT_EQ(client.d_func()->cachedRegion(kBucket), QByteArray("us-east-1"));

    const S3ClientReply<bool> exists = client.exists(kBucket, name);
    EXPECT_TRUE(exists.isSuccess()) << exists.anyErrorString().toStdString();
    EXPECT_TRUE(exists.value());

    const S3ClientReply<int> size = client.size(kBucket, name);
    EXPECT_TRUE(size.isSuccess()) << size.anyErrorString().toStdString();
    EXPECT_EQ(size.value(), content.size());

    const S3ClientReply<QByteArray> get = client.get(kBucket, name);
    ASSERT_TRUE(get.isSuccess()) << get.anyErrorString().toStdString();
    EXPECT_TRUE(get.value() == content);

    const S3ClientReply<void> removed = client.remove(kBucket, name);
    EXPECT_TRUE(removed.isSuccess()) << removed.anyErrorString().toStdString();

    // A missing object is a valid answer for exists(): the call succeeds with the value false.
    // size() has no such answer to give, so below it reports NoSuchKey, with 0 as its value.
    const S3ClientReply<bool> gone = client.exists(kBucket, name);
    EXPECT_TRUE(gone.isSuccess());
    EXPECT_FALSE(gone.value());

    const S3ClientReply<int> noSize = client.size(kBucket, name);
    EXPECT_EQ(noSize.s3Error(), S3ClientReplyBase::NoSuchKey);
    EXPECT_EQ(noSize.s3ErrorString(), QStringLiteral("Object Not Found"));
    EXPECT_EQ(noSize.value(), 0);

    // Unlike the HEAD behind size(), a GET brings back the service's error document, so the reply
    // has the service's own text and the raw body can be searched for the code.
    const S3ClientReply<QByteArray> noObject = client.get(kBucket, name);
    EXPECT_FALSE(noObject.isSuccess());
    EXPECT_EQ(noObject.s3Error(), S3ClientReplyBase::NoSuchKey);
    EXPECT_FALSE(noObject.s3ErrorString().isEmpty());
    EXPECT_EQ(noObject.networkError(), QNetworkReply::ContentNotFoundError);
    // The network reply failed, so its text is what anyErrorString reports.
    EXPECT_EQ(noObject.anyErrorString(), noObject.networkErrorString());
    EXPECT_TRUE(noObject.replyData().contains("NoSuchKey"));
}

TEST(S3ClientNet, EmptyObjectAndSignedExtraHeader)
{
    S3Client client = goodClient();
    // Extra headers are passed as single "Name:value" strings. The peer stores the content type
    // and returns it with the later look-up, which shows that the header arrived and that the
    // signature was still accepted.
    const S3ClientReply<void> put =
        client.put(kBucket, QStringLiteral("notes/plain.txt"), "hello", {QStringLiteral("Content-Type:text/plain")});
    ASSERT_TRUE(put.isSuccess()) << put.anyErrorString().toStdString();
    const S3ClientReply<bool> exists = client.exists(kBucket, QStringLiteral("notes/plain.txt"));
    EXPECT_TRUE(exists.value());
    EXPECT_EQ(exists.headerValue("Content-Type"), QByteArray("text/plain"));

    const S3ClientReply<void> empty = client.put(kBucket, QStringLiteral("notes/empty"), QByteArray(), {});
    ASSERT_TRUE(empty.isSuccess()) << empty.anyErrorString().toStdString();
    // A size of 0 is also what a failed size() returns, so isSuccess() is what tells an empty
    // object from a missing one.
    const S3ClientReply<int> size = client.size(kBucket, QStringLiteral("notes/empty"));
    EXPECT_TRUE(size.isSuccess());
    EXPECT_EQ(size.value(), 0);
    EXPECT_TRUE(client.get(kBucket, QStringLiteral("notes/empty")).value().isEmpty());
}

TEST(S3ClientNet, LocationOfTheDefaultRegion)
{
    S3Client client = goodClient();
    const S3ClientReply<QByteArray> loc = client.location(kBucket);
    ASSERT_TRUE(loc.isSuccess()) << loc.anyErrorString().toStdString();
    // s3rver answers an empty LocationConstraint: the default region is used.
    EXPECT_EQ(loc.value(), QByteArray("us-east-1"));
    // location() does not use or fill the cache.
    EXPECT_TRUE(client.d_func()->cachedRegion(kBucket).isEmpty());
}

TEST(S3ClientNet, FirstPutLooksUpTheRegionOnce)
{
    // Counts the calls for the access key id: one at construction and one for each signed request.
    // The callback holds a reference, so the counter is declared before the client and outlives
    // it.
    std::atomic<int> signedRequests{0};
    S3Client client(
        [&] {
            ++signedRequests;
            return QByteArray(qivtest::peers::S3rverPeer::accessKeyId);
        },
        [] { return QByteArray(qivtest::peers::S3rverPeer::secretAccessKey); });
    EXPECT_EQ(signedRequests.load(), 1); // construction
    ASSERT_TRUE(client.put(kBucket, QStringLiteral("count/a"), "a", {}).isSuccess());
    EXPECT_EQ(signedRequests.load(), 3); // location, then the object
    ASSERT_TRUE(client.put(kBucket, QStringLiteral("count/b"), "b", {}).isSuccess());
    EXPECT_EQ(signedRequests.load(), 4);
    // Dropping the cached region makes the next put look it up again, so the count rises by two,
    // from 4 to 6, and not by one.
    client.clearCaches();
    EXPECT_TRUE(client.d_func()->cachedRegion(kBucket).isEmpty());
    ASSERT_TRUE(client.put(kBucket, QStringLiteral("count/c"), "c", {}).isSuccess());
    EXPECT_EQ(signedRequests.load(), 6);
}

// One set of credentials and bucket with the refusal it should cause. textStart is the expected
// beginning of the S3 error text; an empty one accepts any text that is not empty.
struct RefusalCase
{
    const char* name;
    QString accessKey;
    QString secret;
    QByteArray bucket;
    S3ClientReplyBase::S3Error error;
    const char* textStart;
};

TEST(S3ClientNet, ServiceRefusalsMapToS3Errors)
{
    const QString key = QString::fromLatin1(qivtest::peers::S3rverPeer::accessKeyId);
    const QString secret = QString::fromLatin1(qivtest::peers::S3rverPeer::secretAccessKey);
    // Codes reported as OtherS3Error are told apart by the error text, which starts with the
    // service's code. The missing bucket has its own error value, so no code is expected in front.
    const std::vector<RefusalCase> cases = {
        {"wrong secret", key, QStringLiteral("WRONG-SECRET-8d1f"), kBucket, S3ClientReplyBase::OtherS3Error,
         "SignatureDoesNotMatch: "},
        {"unknown key", QStringLiteral("NOBODY"), secret, kBucket, S3ClientReplyBase::OtherS3Error,
         "InvalidAccessKeyId: "},
        {"missing bucket", key, secret, "no-such-bucket", S3ClientReplyBase::NoSuchBucket, ""},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        S3Client client(c.accessKey, c.secret);
        const S3ClientReply<void> put = client.put(c.bucket, QStringLiteral("t/x.qiv"), "payload", {});
        EXPECT_FALSE(put.isSuccess());
        EXPECT_EQ(put.s3Error(), c.error);
        EXPECT_TRUE(put.s3ErrorString().startsWith(QLatin1String(c.textStart))) << put.s3ErrorString().toStdString();
        EXPECT_GT(put.s3ErrorString().size(), int(qstrlen(c.textStart))); // the service's message follows
        EXPECT_NE(put.networkError(), QNetworkReply::NoError);
        EXPECT_EQ(put.anyErrorString(), put.networkErrorString());
        // The failed region look-up ended the operation: nothing cached.
        EXPECT_TRUE(client.d_func()->cachedRegion(c.bucket).isEmpty());
        // Nothing was cached, so exists() repeats the region look-up. That is a GET with an error
        // document, which is why the same S3 error comes back here, although a refused HEAD would
        // carry no code.
        const S3ClientReply<bool> exists = client.exists(c.bucket, QStringLiteral("t/x.qiv"));
        EXPECT_EQ(exists.s3Error(), c.error);
        EXPECT_FALSE(exists.value());
    }
}

TEST(S3ClientNet, RefusedConnectionIsANetworkError)
{
    int closedPort = 0;
    {
        // Listening on port 0 lets the system pick a free port. The probe closes at the end of the
        // scope, so the port has no listener when the client connects.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    StorageHostOverride host(QStringLiteral("s3.localhost:%1").arg(closedPort));
    S3Client client = goodClient();
    const S3ClientReply<void> put = client.put(kBucket, QStringLiteral("x"), "x", {});
    EXPECT_EQ(put.s3Error(), S3ClientReplyBase::S3NetworkError);
    EXPECT_EQ(put.networkError(), QNetworkReply::ConnectionRefusedError);
    EXPECT_FALSE(put.anyErrorString().isEmpty());
    // The service never answered, so the S3 error text is filled with the network error's text.
    EXPECT_EQ(put.s3ErrorString(), put.networkErrorString());
}

TEST(S3ClientNet, UntrustedCertificateIsRefused)
{
    const QSslConfiguration trusted = QSslConfiguration::defaultConfiguration();
    QSslConfiguration plain = trusted;
    // The system's certificates do not include the test CA, so the peer's certificate cannot be
    // verified and the handshake fails before a request is sent.
    plain.setCaCertificates(QSslConfiguration::systemCaCertificates());
    QSslConfiguration::setDefaultConfiguration(plain);
    S3Client client = goodClient();
    const S3ClientReply<void> put = client.put(kBucket, QStringLiteral("x"), "x", {});
    // The default configuration belongs to the whole process. It is restored straight after the
    // put, or the later tests would no longer trust the peer.
    QSslConfiguration::setDefaultConfiguration(trusted);
    EXPECT_EQ(put.s3Error(), S3ClientReplyBase::S3NetworkError);
    EXPECT_EQ(put.networkError(), QNetworkReply::SslHandshakeFailedError);
}

TEST(S3ClientNet, ConcurrentCallersShareOneClient)
{
    // Shows that the derived signing key is shared: the threads make 24 puts and 24 gets, but the
    // secret may be read three times at most.
    std::atomic<int> secretCalls{0};
    S3Client client([] { return QByteArray(qivtest::peers::S3rverPeer::accessKeyId); },
                    [&] {
                        ++secretCalls;
                        return QByteArray(qivtest::peers::S3rverPeer::secretAccessKey);
                    });
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run. The other captures are references, which hold because the threads are
        // joined before the test ends.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                const QString name = QStringLiteral("par/%1-%2").arg(t).arg(i);
                // Each name has its own length, from 1000 for 0-0 to 1503 for 5-3, so a reply
                // handed to the wrong caller cannot match. Failures are counted here and checked
                // on the main thread after the join.
                const QByteArray content = binaryContent(1000 + t * 100 + i);
                if (!client.put(kBucket, name, content, {}).isSuccess() || client.get(kBucket, name).value() != content)
                    ++failures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(client.d_func()->manager()->pendingRequests(), 0);
    // Construction, then one key for the region (two if the UTC date turned).
    EXPECT_LE(secretCalls.load(), 3);
}

TEST(S3ClientNet, ReplyOutlivesItsClient)
{
    S3ClientReply<QByteArray> reply;
    {
        S3Client client = goodClient();
        ASSERT_TRUE(client.put(kBucket, QStringLiteral("keep/me"), "kept", {}).isSuccess());
        // The reply is assigned to an object outside the scope, so the client is gone when its
        // value and headers are read. They must not depend on the client or its network manager.
        reply = client.get(kBucket, QStringLiteral("keep/me"));
    }
    EXPECT_TRUE(reply.isSuccess());
    EXPECT_EQ(reply.value(), QByteArray("kept"));
    EXPECT_FALSE(reply.headerValue("Content-Length").isEmpty());
}

TEST(S3ClientNet, StalledTransferTimesOutAndCancelAllEndsWaits)
{
    // The system completes the TCP connection from the listen queue, so the client is not refused
    // but waits, which is what both halves of the test need.
    QTcpServer stall; // listens but never accepts: the TLS handshake never ends
    ASSERT_TRUE(stall.listen(QHostAddress::LocalHost, 0));
    StorageHostOverride host(QStringLiteral("s3.localhost:%1").arg(stall.serverPort()));

    {
        S3Client client = goodClient();
        client.setTransferTimeout(400);
        QElapsedTimer clock;
        clock.start();
        const S3ClientReply<void> put = client.put(kBucket, QStringLiteral("slow"), "x", {});
        // The limit is far above the 400 ms timeout, so a slow machine passes while a put that
        // hangs is still noticed.
        EXPECT_LT(clock.elapsed(), 10000);
        EXPECT_EQ(put.s3Error(), S3ClientReplyBase::S3NetworkError);
        EXPECT_EQ(put.networkError(), QNetworkReply::OperationCanceledError);
    }
    {
        S3Client client = goodClient();
        // Switches the time limit off, so that cancelAll() is what ends the put below.
        client.setTransferTimeout(0);
        ThreadsafeBlockingNetworkAccesManager* manager = client.d_func()->manager();
        manager->waitForAll(); // nothing pending: returns at once
        S3ClientReply<void> put;
        std::thread caller([&] { put = client.put(kBucket, QStringLiteral("slow"), "x", {}); });
        QElapsedTimer clock;
        clock.start();
        // Waits until the other thread's request is registered. Cancelling earlier would find
        // nothing to cancel, and the put would then wait with no time limit.
        while (manager->pendingRequests() == 0 && clock.elapsed() < 10000)
            QThread::msleep(10);
        // The one pending request is the region look-up; the object itself is not sent before that
        // has been answered.
        ASSERT_EQ(manager->pendingRequests(), 1);
        QThread::msleep(100);
        manager->cancelAll();
        // The other thread writes the reply, so it may be read only after the join.
        caller.join();
        EXPECT_LT(clock.elapsed(), 10000);
        EXPECT_EQ(put.s3Error(), S3ClientReplyBase::S3NetworkError);
        EXPECT_EQ(put.networkError(), QNetworkReply::OperationCanceledError);
        manager->waitForAll();
        EXPECT_EQ(manager->pendingRequests(), 0);
    }
}

TEST(S3ClientNet, SecretsStayOutOfTheLog)
{
    const QString wrongSecret = QStringLiteral("WRONG-SECRET-3b9c");
    // Installed before the clients are created and read after their scope has closed, so messages
    // from construction and destruction are caught as well.
    MessageCapture capture;
    {
        S3Client good = goodClient();
        const auto ok = good.put(kBucket, QStringLiteral("log/check"), "x", {});
        ok.prettyPrintReply();
        S3Client bad(QString::fromLatin1(qivtest::peers::S3rverPeer::accessKeyId), wrongSecret);
        const auto refused = bad.put(kBucket, QStringLiteral("log/check"), "x", {});
        refused.prettyPrintReply();
        EXPECT_FALSE(refused.s3ErrorString().contains(wrongSecret));
        EXPECT_FALSE(refused.anyErrorString().contains(wrongSecret));
        // The braces matter: with round brackets this line would declare a function and create no
        // client. Construction alone is enough to log the two messages about missing credentials
        // checked below.
        S3Client empty{QString(), QString()};
    }
    const QString log = capture.text();
    // The expected messages prove that the capture worked. Without them the checks for absent text
    // would also pass on an empty log.
    EXPECT_TRUE(log.contains(QLatin1String("Reply Error State"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QLatin1String("access key id not specified")));
    EXPECT_TRUE(log.contains(QLatin1String("secret access key not set")));
    EXPECT_FALSE(log.contains(wrongSecret));
    // "Signature=" is part of the Authorization header of a signed request, so its absence shows
    // that this header was not logged.
    EXPECT_FALSE(log.contains(QLatin1String("Signature=")));
}

// ---------------------------------------------------------------- canned answers

using Canned = CannedHttpsServer;

// Wraps the region in the document that S3 returns for a location request, with the default status
// of 200.
Canned::Response locationAnswer(const QByteArray& region)
{
    Canned::Response r;
    r.headers = {{"Content-Type", "application/xml"}};
    r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/"
             "2006-03-01/\">" +
             region + "</LocationConstraint>";
    return r;
}

TEST(S3ClientNet, CannedAnswersOfTheService)
{
    // Runs on the server's thread and captures nothing. The location query is tested first because
    // its path names the bucket, while object requests carry the bucket in the host name and just
    // the key in the path.
    Canned server([](const Canned::Request& req) {
        if (req.target.endsWith("?location"))
            return locationAnswer("eu-west-3");
        Canned::Response r;
        // Cuts off the query: "/huge?" becomes "/huge".
        const QByteArray path = req.target.left(req.target.indexOf('?'));
        if (path == "/huge") {
            // A length given here replaces the one computed from the body, so a HEAD can announce
            // a size that is never sent.
            r.headers = {{"Content-Length", "3000000000"}};
        } else if (path == "/no-length") {
            r.headers = {{"Content-Length", ""}};
        } else if (path == "/forbidden") {
            r.status = 403;
            r.reason = "Forbidden";
        } else if (path == "/denied") {
            r.status = 403;
            r.reason = "Forbidden";
            r.body = "<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
        } else if (path == "/empty-error") {
            r.status = 500;
            r.reason = "Internal Server Error";
        } else if (path == "/not-xml") {
            r.status = 503;
            r.reason = "Service Unavailable";
            r.body = "busy, try later";
        } else {
            r.body = "ok";
        }
        return r;
    });
    ASSERT_TRUE(server.isListening());
    StorageHostOverride host(QStringLiteral("s3.localhost:%1").arg(server.port()));
    // The canned server does not check signatures, so any credentials that are not empty will do.
    S3Client client(QStringLiteral("AKID"), QStringLiteral("SECRET"));

    // 3000000000 is above the int limit of 2147483647. The call still succeeds but gives 0, so a
    // caller cannot tell such an object from an empty one by the value.
    EXPECT_EQ(client.size(kBucket, QStringLiteral("huge")).value(), 0); // does not fit an int
    EXPECT_TRUE(client.size(kBucket, QStringLiteral("huge")).isSuccess());
    EXPECT_TRUE(client.exists(kBucket, QStringLiteral("huge")).value());

    // The bucket lives in another region: object requests are signed for it.
    EXPECT_EQ(client.d_func()->cachedRegion(kBucket), QByteArray("eu-west-3"));
    // The first size() caused both requests checked here: the region look-up and then the HEAD.
    // The size check before the indexing keeps a missing request from reading past the end of the
    // list.
    const QList<Canned::Request> seen = server.requests();
    ASSERT_GE(seen.size(), 2);
    EXPECT_EQ(seen[0].method, QByteArray("GET"));
    EXPECT_EQ(seen[0].target, QByteArray("/qiv-bucket?location"));
    EXPECT_EQ(seen[0].header("Host"), "s3.localhost:" + QByteArray::number(server.port()));
    // The region is not known yet, so the look-up is signed for us-east-1 and sent to the plain
    // storage host with the bucket in the path. The HEAD then uses the region from the answer and
    // the bucket's own host name.
    EXPECT_TRUE(seen[0].header("Authorization").contains("/us-east-1/s3/aws4_request"));
    EXPECT_EQ(seen[1].method, QByteArray("HEAD"));
    EXPECT_EQ(seen[1].target, QByteArray("/huge?"));
    EXPECT_EQ(seen[1].header("Host"), "qiv-bucket.s3.localhost:" + QByteArray::number(server.port()));
    EXPECT_TRUE(seen[1].header("Authorization").contains("/eu-west-3/s3/aws4_request"));

    // The status is 200 here, but the client takes an empty Content-Length as a sign that there is
    // no object, so size() and exists() both treat it as missing.
    const S3ClientReply<int> noLength = client.size(kBucket, QStringLiteral("no-length"));
    EXPECT_EQ(noLength.s3Error(), S3ClientReplyBase::NoSuchKey);
    EXPECT_EQ(noLength.s3ErrorString(), QStringLiteral("Object Not Found"));
    EXPECT_FALSE(client.exists(kBucket, QStringLiteral("no-length")).value());

    // A HEAD refused with neither 200 nor 404 keeps the recorded error.
    const S3ClientReply<bool> forbidden = client.exists(kBucket, QStringLiteral("forbidden"));
    // The value false alone does not mean that the object is missing; isSuccess() has to be
    // checked as well.
    EXPECT_FALSE(forbidden.isSuccess());
    EXPECT_FALSE(forbidden.value());
    EXPECT_EQ(forbidden.s3Error(), S3ClientReplyBase::S3NetworkError);
    EXPECT_EQ(forbidden.networkError(), QNetworkReply::ContentAccessDenied);
    EXPECT_EQ(client.size(kBucket, QStringLiteral("forbidden")).s3Error(), S3ClientReplyBase::S3NetworkError);

    const S3ClientReply<QByteArray> denied = client.get(kBucket, QStringLiteral("denied"));
    EXPECT_EQ(denied.s3Error(), S3ClientReplyBase::OtherS3Error);
    // The text is built as code, colon and message from the two elements of the error document.
    EXPECT_EQ(denied.s3ErrorString(), QStringLiteral("AccessDenied: Access Denied"));
    EXPECT_EQ(denied.anyErrorString(), denied.networkErrorString());

    // With no body to parse, the S3 text is taken from the network error, unlike the next case,
    // where an unreadable body leaves it empty.
    const S3ClientReply<QByteArray> emptyError = client.get(kBucket, QStringLiteral("empty-error"));
    EXPECT_EQ(emptyError.s3Error(), S3ClientReplyBase::S3NetworkError);
    EXPECT_EQ(emptyError.s3ErrorString(), emptyError.networkErrorString());
    EXPECT_FALSE(emptyError.s3ErrorString().isEmpty());

    // A body without an error document: S3 error 1, its text cleared.
    const S3ClientReply<QByteArray> notXml = client.get(kBucket, QStringLiteral("not-xml"));
    EXPECT_EQ(notXml.s3Error(), S3ClientReplyBase::S3NetworkError);
    EXPECT_TRUE(notXml.s3ErrorString().isEmpty());
    // anyErrorString() still has the network error's text, so it is the one to show to a user when
    // the S3 text may be empty.
    EXPECT_FALSE(notXml.anyErrorString().isEmpty());
    EXPECT_EQ(notXml.replyData(), QByteArray("busy, try later"));

    const S3ClientReply<void> removed = client.remove(kBucket, QStringLiteral("gone"));
    EXPECT_TRUE(removed.isSuccess());
    EXPECT_EQ(removed.replyData(), QByteArray("ok"));

    // The plain blocking GET of the calling thread's own manager.
    BlockingNetworkAccessManager blocking;
    QNetworkReply* reply =
        blocking.syncGet(QNetworkRequest(QUrl(QStringLiteral("https://s3.localhost:%1/plain").arg(server.port()))));
    // syncGet() returns once the reply has finished, so its error and body can be read without
    // running an event loop.
    ASSERT_TRUE(reply->isFinished());
    EXPECT_EQ(reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(reply->readAll(), QByteArray("ok"));
}

} // namespace
