// UploadWorker posting a multipart body built with ShareTools from its own
// thread to a loopback HTTPS receiver that parses it with Python's email parser.
#include "share/ShareTools.h"
#include "share/UploadWorker.h"

#include "testing/peers/WebServicePeers.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QNetworkReply>
#include <QPointer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

namespace {

using qivtest::peers::UploadPeer;

// Each test gets its own fixture object, so `dir` is a fresh folder that QTemporaryDir removes
// together with the files made in it. The files must outlive the upload that reads them, which
// holds because every test finishes its run before the fixture goes.
class UploadWorkerTest : public ::testing::Test
{
protected:
    // Runs once, before the first test. The application object has to exist before threads and
    // event loops are used, and the test CA has to be trusted before the first HTTPS request, or
    // the loopback receiver's certificate would be rejected.
    static void SetUpTestSuite()
    {
        qivtest::peers::ensureCoreApplication();
        ASSERT_TRUE(qivtest::peers::trustTestCa()) << qivtest::peers::testCa().error.toStdString();
    }
    QTemporaryDir dir;

    // The file is closed before VerifyFile looks at it, so all bytes are on disk and the upload
    // starts from a closed file. The checks are EXPECT and not ASSERT because an ASSERT can only
    // return from a void function.
    std::shared_ptr<QFile> file(const QString& name, const QByteArray& data)
    {
        auto f = std::make_shared<QFile>(dir.filePath(name));
        EXPECT_TRUE(f->open(QIODevice::WriteOnly));
        f->write(data);
        f->close();
        EXPECT_TRUE(ShareTools::VerifyFile(f));
        return f;
    }
};

QByteArray noise(int size)
{
    // The fixed seed gives the same bytes on every run, and a shorter result is the beginning of a
    // longer one. bounded(256) yields 0 to 255, so line ends and zero bytes occur in the data and
    // would show a body that is treated as text.
    QRandomGenerator gen(5);
    QByteArray out(size, '\0');
    for (char& c : out)
        c = char(gen.bounded(256));
    return out;
}

// The defaults describe a run whose finished signal never came: NoError and status 0 then say
// nothing about the upload, so tests assert `finished` before they read the rest.
struct Outcome
{
    QList<QPair<qint64, qint64>> progress;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    // Stays 0 when the reply carries no HTTP status, because an invalid QVariant converts to 0.
    int status = 0;
    QByteArray body;
    bool finished = false;
    bool finishedOnWorkerThread = false;
};

// Runs one worker as the uploads do; `onProgress` may ask to stop.
Outcome runWorker(const QNetworkRequest& request, QHttpMultiPart* multi, bool stopOnFirstProgress = false)
{
    Outcome run;
    auto* thread = new QThread;
    auto* worker = new UploadWorker;
    // The worker still belongs to the calling thread here, so it can be set up directly. The
    // caller keeps `multi` and deletes it after this function returns.
    worker->setRequest(request, multi);
    // Lives in the calling thread. Lambdas connected with it as context are queued to this thread,
    // so they can change `run` without a lock although the worker emits from its own thread.
    QObject context;
    QEventLoop loop;
    QObject::connect(thread, &QThread::started, worker, &UploadWorker::start);
    // The QThread object itself belongs to the calling thread, so quit() is delivered by `loop`
    // below and the worker's event loop ends only while that loop is running.
    QObject::connect(worker, &UploadWorker::finished, thread, &QThread::quit);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    bool stopped = false;
    QObject::connect(worker, &UploadWorker::progress, &context, [&](qint64 done, qint64 total) {
        run.progress.append({done, total});
        // Reports of 0 bytes don't count, so the stop comes after some of the body has gone out,
        // and `stopped` keeps later reports from asking again.
        if (stopOnFirstProgress && !stopped && done > 0) {
            stopped = true;
            // Queued, so that stop() runs in the worker's thread, where the worker was started,
            // and not in the one that handles this report.
            QMetaObject::invokeMethod(worker, &UploadWorker::stop, Qt::QueuedConnection);
        }
    });
    QObject::connect(worker, &UploadWorker::finished, &context, [&](QNetworkReply* reply) {
        run.finished = true;
        run.finishedOnWorkerThread = reply->thread() == worker->thread();
        run.error = reply->error();
        run.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A cancelled reply may already be closed, and reading a closed device gives only a
        // warning and no bytes.
        if (reply->isOpen())
            run.body = reply->readAll();
        loop.quit();
    });
    // The thread deletes itself through deleteLater, which may or may not have happened by the
    // time the loop returns. The QPointer turns null in the first case, so the wait below never
    // touches a deleted object.
    QPointer<QThread> guard(thread);
    // Has to come before start(): the receiver's thread is looked up when `started` is emitted,
    // and this is what makes UploadWorker::start run in the new thread.
    worker->moveToThread(thread);
    thread->start();
    // Has to follow start(), as setPriority() has no effect on a thread that isn't running.
    thread->setPriority(QThread::IdlePriority);
    // Upper limit for a run. If it strikes first, the loop ends with `finished` still false, and
    // the caller's assertion reports it.
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    if (guard)
        guard->wait(10000);
    delete worker; // its thread has ended: deleting it here is safe
    return run;
}

TEST_F(UploadWorkerTest, PostsEveryPartIntactWithBaseNamesOnly)
{
    UploadPeer peer;
    ASSERT_TRUE(peer.start()) << peer.error().toStdString();
    const QByteArray model = noise(700000);
    // The signature holds no zero byte, so the constructor from a C string takes all 8 bytes, and
    // the snapshot is 3008 bytes long.
    const QByteArray snapshot = QByteArray("\x89PNG\r\n\x1a\n").append(noise(3000));
    auto obj = file(QStringLiteral("model.obj"), model);
    // Spaces and quotes in the file name test how the Content-Disposition parameter is written;
    // each quote is expected back as %22.
    auto snap = file(QStringLiteral("snap \"shot\".png"), snapshot);

    auto* multi = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    ShareTools::AddFormField(multi, QStringLiteral("name"), QString::fromUtf8("M\xC3\xBCller's scan").toUtf8());
    // A field without content must still arrive as a part of its own, with size 0.
    ShareTools::AddFormField(multi, QStringLiteral("empty"), QByteArray());
    ShareTools::AddFileField(multi, QStringLiteral("modelFile"), obj);
    ShareTools::AddFileField(multi, QStringLiteral("snapshot"), snap);
    QNetworkRequest request(QUrl(peer.baseUrl() + QStringLiteral("/upload")));
    const Outcome run = runWorker(request, multi);
    delete multi;

    ASSERT_TRUE(run.finished);
    EXPECT_TRUE(run.finishedOnWorkerThread);
    EXPECT_EQ(run.error, QNetworkReply::NoError);
    EXPECT_EQ(run.status, 201);
    // The reply's own figures: rising to the whole body (Qt may add a closing 0 of 0).
    QList<QPair<qint64, qint64>> sent;
    for (const auto& p : run.progress)
        if (p.second > 0)
            sent.append(p);
    ASSERT_FALSE(sent.isEmpty());
    EXPECT_EQ(sent.last().first, sent.last().second);
    // The files alone make 700000 + 3008 = 703008 bytes. The total must be larger, as it also
    // counts the boundaries, the part headers and the two text fields.
    EXPECT_GT(sent.last().second, qint64(model.size() + snapshot.size()));
    for (int i = 1; i < sent.size(); ++i)
        EXPECT_GE(sent[i].first, sent[i - 1].first);

    const auto events = peer.events();
    ASSERT_EQ(events.size(), 1);
    const QJsonObject e = events.first();
    EXPECT_TRUE(e.value(QStringLiteral("multipart")).toBool());
    EXPECT_TRUE(e.value(QStringLiteral("defects")).toArray().isEmpty());
    EXPECT_TRUE(e.value(QStringLiteral("content_type")).toString().startsWith(QLatin1String("multipart/form-data")));
    const QJsonArray parts = e.value(QStringLiteral("parts")).toArray();
    ASSERT_EQ(parts.size(), 4);
    auto part = [&](int i) { return parts.at(i).toObject(); };
    EXPECT_EQ(part(0).value(QStringLiteral("name")).toString(), QStringLiteral("name"));
    EXPECT_EQ(part(0).value(QStringLiteral("text")).toString(), QString::fromUtf8("M\xC3\xBCller's scan"));
    // isNull() is false for a missing key, so the receiver must have recorded the file name
    // explicitly as null.
    EXPECT_TRUE(part(0).value(QStringLiteral("filename")).isNull());
    EXPECT_EQ(part(1).value(QStringLiteral("size")).toInt(), 0);
    EXPECT_EQ(part(2).value(QStringLiteral("name")).toString(), QStringLiteral("modelFile"));
    EXPECT_EQ(part(2).value(QStringLiteral("filename")).toString(), QStringLiteral("model.obj"));
    EXPECT_EQ(part(2).value(QStringLiteral("size")).toInt(), model.size());
    EXPECT_EQ(part(2).value(QStringLiteral("sha256")).toString(),
              QString::fromLatin1(QCryptographicHash::hash(model, QCryptographicHash::Sha256).toHex()));
    // The quote in the name is escaped, so the parser sees one parameter; no folder leaks.
    EXPECT_EQ(part(3).value(QStringLiteral("filename")).toString(), QStringLiteral("snap %22shot%22.png"));
    EXPECT_EQ(part(3).value(QStringLiteral("sha256")).toString(),
              QString::fromLatin1(QCryptographicHash::hash(snapshot, QCryptographicHash::Sha256).toHex()));
    const QJsonArray headers = part(2).value(QStringLiteral("headers")).toArray();
    // Each header is a [name, value] pair, and the count rules out extra ones. The last check
    // looks for the temporary folder in the disposition, where a full path would show up.
    ASSERT_EQ(headers.size(), 2);
    EXPECT_EQ(headers.at(0).toArray().at(0).toString(), QStringLiteral("Content-Type"));
    EXPECT_EQ(headers.at(0).toArray().at(1).toString(), QStringLiteral("application/octet-stream"));
    EXPECT_EQ(headers.at(1).toArray().at(0).toString(), QStringLiteral("Content-Disposition"));
    EXPECT_FALSE(headers.at(1).toArray().at(1).toString().contains(dir.path()));
}

TEST_F(UploadWorkerTest, StopDuringTransferFinishesWithAbortedReply)
{
    UploadPeer peer;
    ASSERT_TRUE(peer.start(QStringLiteral("slow"))) << peer.error().toStdString();
    // 8388608 bytes leave plenty still to send when the first progress report triggers the stop.
    auto big = file(QStringLiteral("big.bin"), noise(8 * 1024 * 1024));
    auto* multi = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    ShareTools::AddFileField(multi, QStringLiteral("modelFile"), big);
    QElapsedTimer timer;
    timer.start();
    const Outcome run = runWorker(QNetworkRequest(QUrl(peer.baseUrl() + QStringLiteral("/upload"))), multi, true);
    delete multi;
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.error, QNetworkReply::OperationCanceledError);
    // Half of runWorker's 60 second limit; the time includes ending the worker's thread.
    EXPECT_LT(timer.elapsed(), 30000);
    // The receiver notices the broken transfer on its own side, possibly after the client has
    // finished, so its event has to be waited for.
    ASSERT_TRUE(peer.waitForEvents(1, 20000));
    EXPECT_TRUE(peer.events().first().value(QStringLiteral("aborted")).toBool());
}

TEST_F(UploadWorkerTest, StopBeforeStartDoesNothingAndRefusedConnectionFinishes)
{
    UploadWorker idle;
    idle.stop(); // no reply yet: nothing happens

    // A port nobody listens on: the error still arrives through finished.
    QTcpServer probe;
    // Without a port number the system picks a free one. Closing the socket again leaves a port
    // that refuses connections, and the refusal comes before any TLS handshake, so no receiver is
    // needed.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    auto* multi = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    ShareTools::AddFormField(multi, QStringLiteral("a"), "b");
    const Outcome run = runWorker(QNetworkRequest(QUrl(QStringLiteral("https://localhost:%1/upload").arg(port))), multi);
    delete multi;
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.error, QNetworkReply::ConnectionRefusedError);
}

} // namespace
