// The mail relay's reply reader: a TLS relay on the loopback answers with
// arbitrary bytes in arbitrary pieces, then closes. The outcome must be what
// an independent reading of those bytes says: 1 exactly when the ten replies
// of the dialogue come with the expected codes, else 0; always exactly once.
//
// Input: piece size (1 byte), then the relay's side of the dialogue.

#include "share/Smtp.h"

#include "testing/fuzz/FuzzBytes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QPointer>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

QCoreApplication* g_app = nullptr;
QSslCertificate g_cert;
QSslKey g_key;

QMutex g_scriptLock;
QByteArray g_script;
int g_piece = 1;

// How many replies of the dialogue the relay's bytes hold with the expected
// codes before the first wrong one or their end; 10 is the whole dialogue,
// the only one the client may report as sent.
int acceptedReplies(const QByteArray& script)
{
    static const char* const codes[] = {"220", "250", "250", "334", "334", "235", "250", "250", "354", "250"};
    int reply = 0;
    int start = 0;
    for (;;) {
        const int end = script.indexOf('\n', start);
        if (end < 0)
            return reply; // the relay closed before the dialogue ended
        QByteArray line = script.mid(start, end - start + 1);
        start = end + 1;
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        const bool final = line.size() >= 3 && std::isdigit(uchar(line[0])) && std::isdigit(uchar(line[1])) &&
                           std::isdigit(uchar(line[2])) && (line.size() == 3 || line[3] == ' ');
        if (!final)
            continue;
        if (line.left(3) != codes[reply])
            return reply;
        if (++reply == 10)
            return reply;
    }
}

// Commands in what the client sent: one a line, the message after DATA one
// up to its closing dot.
int clientCommands(const QByteArray& sent)
{
    int commands = 0, pos = 0;
    bool inData = false;
    for (;;) {
        if (inData) {
            const int end = sent.indexOf("\r\n.\r\n", pos);
            if (end < 0)
                return commands;
            ++commands;
            pos = end + 5;
            inData = false;
        } else {
            const int end = sent.indexOf("\r\n", pos);
            if (end < 0)
                return commands;
            ++commands;
            inData = sent.mid(pos, end - pos) == "DATA";
            pos = end + 2;
        }
    }
}

// Serves one scripted relay side per connection on its own thread.
class Relay : public QTcpServer
{
public:
    void incomingConnection(qintptr handle) override
    {
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(handle)) {
            delete socket;
            return;
        }
        socket->setLocalCertificate(g_cert);
        socket->setPrivateKey(g_key);
        // The relay closes once it has written its bytes and the client has
        // answered every reply it could accept: a relay that closes earlier
        // races the client's next command against its own last replies.
        auto* sent = new QByteArray();
        QObject::connect(socket, &QObject::destroyed, [sent] { delete sent; });
        auto accepted = std::make_shared<int>(0);
        QObject::connect(socket, &QSslSocket::encrypted, socket, [socket, accepted] {
            QByteArray script;
            int piece;
            {
                QMutexLocker lock(&g_scriptLock);
                script = g_script;
                piece = g_piece;
            }
            *accepted = acceptedReplies(script);
            for (int pos = 0; pos < script.size(); pos += piece) {
                socket->write(script.mid(pos, piece));
                socket->flush();
            }
            if (*accepted == 0)
                socket->disconnectFromHost();
        });
        QObject::connect(socket, &QSslSocket::readyRead, socket, [socket, sent, accepted] {
            *sent += socket->readAll();
            if (*accepted > 0 && clientCommands(*sent) >= *accepted)
                socket->disconnectFromHost();
        });
        QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, [socket] { socket->abort(); });
        socket->startServerEncryption();
    }
};

Relay* g_relay = nullptr;
QThread* g_relayThread = nullptr;
quint16 g_port = 0;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g_app = new QCoreApplication(*argc, *argv);
    QTemporaryDir dir;
    const QString key = dir.filePath(QStringLiteral("key.pem")), cert = dir.filePath(QStringLiteral("cert.pem"));
    const int rc = QProcess::execute(QStringLiteral("openssl"),
                                     {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                                      QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                                      QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                                      QStringLiteral("-subj"), QStringLiteral("/CN=localhost"),
                                      QStringLiteral("-addext"), QStringLiteral("subjectAltName=DNS:localhost"),
                                      QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-keyout"), key,
                                      QStringLiteral("-out"), cert});
    QFile certFile(cert), keyFile(key);
    if (rc != 0 || !certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "smtp_reply_fuzzer: no test certificate (openssl)\n");
        std::abort();
    }
    g_cert = QSslCertificate(certFile.readAll());
    g_key = QSslKey(keyFile.readAll(), QSsl::Ec);
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates({g_cert});
    QSslConfiguration::setDefaultConfiguration(config);

    g_relayThread = new QThread();
    g_relay = new Relay();
    g_relay->moveToThread(g_relayThread);
    g_relayThread->start();
    QMetaObject::invokeMethod(
        g_relay, [] { g_relay->listen(QHostAddress::LocalHost, 0); g_port = g_relay->serverPort(); },
        Qt::BlockingQueuedConnection);
    if (g_port == 0)
        std::abort();
    std::atexit([] {
        // QThread::wait() returns before the thread's exit-time destructors
        // run, OpenSSL's per-thread random generators among them: released
        // here, on the relay's thread, so the exit-time leak check never
        // races them.
        QMetaObject::invokeMethod(
            g_relay, [] { delete g_relay; OPENSSL_thread_stop(); }, Qt::BlockingQueuedConnection);
        g_relayThread->quit();
        g_relayThread->wait();
        delete g_relayThread;
        delete g_app;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qivfuzz::Bytes in(data, size);
    const int piece = 1 + in.u8();
    const std::string_view body = in.rest();
    const QByteArray script(body.data(), int(body.size()));
    {
        QMutexLocker lock(&g_scriptLock);
        g_script = script;
        g_piece = piece;
    }

    QList<int> outcomes;
    // The client may delete itself once the dialogue is over.
    QPointer<Smtp> smtp = new Smtp(QStringLiteral("user"), QStringLiteral("secret"), QStringLiteral("localhost"), g_port, 30000);
    QObject::connect(smtp, &Smtp::status, [&outcomes](int s) { outcomes.append(s); });
    smtp->sendMail(QStringLiteral("a@b.test"), QStringLiteral("c@d.test"), QStringLiteral("scan"),
                   QStringLiteral("<p>hello</p>"));
    QElapsedTimer timer;
    timer.start();
    while (outcomes.isEmpty() && timer.elapsed() < 45000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // A second outcome would come right behind the first.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    delete smtp.data();

    if (outcomes.size() != 1) {
        std::fprintf(stderr, "smtp fault: %d outcomes\n", int(outcomes.size()));
        std::abort();
    }
    const int expected = acceptedReplies(script) == 10 ? 1 : 0;
    if (outcomes[0] != expected) {
        std::fprintf(stderr, "smtp fault: status %d, the bytes say %d\n", outcomes[0], expected);
        std::abort();
    }
    return 0;
}
