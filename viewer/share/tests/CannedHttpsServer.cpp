/*
 * Each connection's decrypted bytes gather in a buffer of its own until one whole request is
 * there; the request is then recorded, passed to the handler, and the reply is written to the same
 * socket. The listener, its sockets and the buffers live on the worker thread, while the recorded
 * requests are shared with other threads under a mutex. The constructor waits until the port is
 * known, so a caller can use it at once. The destructor stops the worker before the members it
 * uses are destroyed.
 */
#include "CannedHttpsServer.h"

#include "testing/peers/LoopbackPeers.h"

#include <QFile>
#include <QHash>
#include <QMutexLocker>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>

QByteArray CannedHttpsServer::Request::header(const QByteArray& name) const
{
    for (const auto& h : headers) {
        // Header names match in any case, and the first of several equal names wins.
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

class Listener : public QTcpServer
{
public:
    Listener(CannedHttpsServer* owner, QSslCertificate cert, QSslKey key)
        : m_owner(owner)
        , m_cert(std::move(cert))
        , m_key(std::move(key))
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setLocalCertificate(m_cert);
        socket->setPrivateKey(m_key);
        // Connected with the listener as context, so nothing reaches a listener already gone.
        connect(socket, &QSslSocket::readyRead, this, [this, socket] { serve(socket); });
        // The buffer goes with its socket: the map is keyed by address, so a later socket at the
        // same address would otherwise start with old bytes.
        connect(socket, &QSslSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
        socket->startServerEncryption();
    }

private:
    void serve(QSslSocket* socket)
    {
        QByteArray& buf = m_buffers[socket];
        buf += socket->readAll();
        // One read may hold several requests or only part of one, so this loops until the buffer
        // has no complete request left.
        for (;;) {
            const int end = buf.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QList<QByteArray> lines = buf.left(end).split('\n');
            CannedHttpsServer::Request req;
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            req.method = first.value(0);
            req.target = first.value(1);
            int length = 0;
            for (int i = 1; i < lines.size(); ++i) {
                const int colon = lines[i].indexOf(':');
                if (colon <= 0)
                    continue;
                const QByteArray name = lines[i].left(colon).trimmed();
                const QByteArray value = lines[i].mid(colon + 1).trimmed();
                req.headers.append({name, value});
                if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                    length = value.toInt();
            }
            // With the header end at 50 and a length of 10, 64 bytes are needed. Until then the
            // buffer stays as it is, and the headers are parsed again on the next read.
            if (buf.size() < end + 4 + length)
                return;
            req.body = buf.mid(end + 4, length);
            buf.remove(0, end + 4 + length);

            const CannedHttpsServer::Response resp = m_owner->handle(req);
            QByteArray out = "HTTP/1.1 " + QByteArray::number(resp.status) + ' ' + resp.reason + "\r\n";
            bool hasLength = false;
            for (const auto& h : resp.headers) {
                out += h.first + ": " + h.second + "\r\n";
                hasLength = hasLength || h.first.compare("Content-Length", Qt::CaseInsensitive) == 0;
            }
            if (!hasLength)
                out += "Content-Length: " + QByteArray::number(resp.body.size()) + "\r\n";
            out += "\r\n";
            // A HEAD reply keeps the length of the body but must not carry the body itself.
            if (req.method != "HEAD")
                out += resp.body;
            socket->write(out);
        }
    }

    CannedHttpsServer* m_owner;
    QSslCertificate m_cert;
    QSslKey m_key;
    QHash<QSslSocket*, QByteArray> m_buffers;
};

CannedHttpsServer::CannedHttpsServer(Handler handler)
    : m_handler(std::move(handler))
{
    const auto& ca = qivtest::peers::testCa();
    // On this and the next early return the port stays 0, which isListening() reports as false.
    if (!ca.ok)
        return;
    const QList<QSslCertificate> certs = QSslCertificate::fromPath(ca.serverPem);
    QFile keyFile(ca.serverKey);
    if (certs.isEmpty() || !keyFile.open(QIODevice::ReadOnly))
        return;
    const QSslKey key(keyFile.readAll(), QSsl::Ec);
    m_listener = new Listener(this, certs.first(), key);
    m_listener->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, m_listener, &QObject::deleteLater);
    m_thread.start();
    int port = 0;
    // The blocking call lets the lambda write to a local variable: it has finished before the port
    // is read below.
    QMetaObject::invokeMethod(
        m_listener,
        [this, &port] {
            if (m_listener->listen(QHostAddress::LocalHost, 0))
                port = m_listener->serverPort();
        },
        Qt::BlockingQueuedConnection);
    m_port = port;
}

CannedHttpsServer::~CannedHttpsServer()
{
    if (m_thread.isRunning()) {
        m_thread.quit();
        m_thread.wait();
    }
}

QList<CannedHttpsServer::Request> CannedHttpsServer::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

CannedHttpsServer::Response CannedHttpsServer::handle(const Request& request)
{
    {
        // The lock ends before the handler runs, so a handler may call requests() without a
        // deadlock.
        QMutexLocker lock(&m_mutex);
        m_requests.append(request);
    }
    return m_handler(request);
}
