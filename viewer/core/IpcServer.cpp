#include "core/IpcServer.h"

#include <QLocalSocket>
#include <QtEndian>

IpcServer::IpcServer(QObject* parent)
    : QObject(parent)
{
    init();
}

IpcServer::~IpcServer()
{
    if (m_client)
        m_client->disconnect(this);
    for (const QPointer<QLocalSocket>& waiting : m_waiting) {
        if (waiting)
            waiting->disconnect(this);
    }
}

bool IpcServer::init()
{
    connect(&m_server, &QLocalServer::newConnection, this, &IpcServer::newConnection, Qt::UniqueConnection);
    const QString name = QString::fromLatin1(ServerName);

    // Listening replaces an existing socket file, so first find out whether a
    // viewer still answers on it; only a file nobody answers on is removed.
    {
        QLocalSocket probe;
        probe.connectToServer(name);
        if (probe.waitForConnected(1000)) {
            probe.abort();
            return false;
        }
    }
    QLocalServer::removeServer(name);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    return m_server.listen(name);
}

void IpcServer::openfile(const QString& path)
{
    emit fileRequested(path);
}

void IpcServer::newConnection()
{
    while (QLocalSocket* next = m_server.nextPendingConnection()) {
        if (!m_client || m_client->state() != QLocalSocket::ConnectedState) {
            replaceClient(next);
            continue;
        }
        // A live client is replaced only once the newcomer speaks: a second
        // viewer's liveness probe connects and leaves without a word.
        m_waiting.append(next);
        connect(next, &QLocalSocket::readyRead, this, [this, next] { promote(next); });
        connect(next, &QLocalSocket::disconnected, this, [this, next] { forget(next); });
        if (next->bytesAvailable() > 0) {
            promote(next);
        } else if (m_waiting.size() > MaxWaitingClients) {
            QLocalSocket* oldest = m_waiting.takeFirst();
            if (oldest) {
                oldest->disconnect(this);
                oldest->abort();
                oldest->deleteLater();
            }
        }
    }
}

void IpcServer::promote(QLocalSocket* waiting)
{
    if (!m_waiting.removeOne(waiting))
        return;
    waiting->disconnect(this);
    replaceClient(waiting);
}

void IpcServer::forget(QLocalSocket* waiting)
{
    if (!m_waiting.removeOne(waiting))
        return;
    waiting->disconnect(this);
    waiting->deleteLater();
}

void IpcServer::replaceClient(QLocalSocket* next)
{
    if (m_client) {
        // Messages the old client completed before the new one came are still served.
        m_client->disconnect(this);
        m_client->waitForReadyRead(0);
        processMessages();
        if (m_client) {
            m_client->abort();
            m_client->deleteLater();
        }
    }
    m_client = next;
    connect(next, &QLocalSocket::readyRead, this, &IpcServer::receive);
    m_stream.setDevice(next);
    if (next->bytesAvailable() > 0)
        processMessages();
}

void IpcServer::receive()
{
    processMessages();
}

void IpcServer::processMessages()
{
    // Opening a file may run a nested event loop; data arriving meanwhile is
    // picked up by the loop below when it continues.
    if (m_receiving)
        return;
    m_receiving = true;
    while (m_client) {
        QLocalSocket* client = m_client;
        const QByteArray head = client->peek(4);
        if (head.size() < 4)
            break;
        const quint32 length = qFromBigEndian<quint32>(head.constData());
        if (length != 0xFFFFFFFFu && length > MaxMessageBytes) {
            dropClient();
            break;
        }
        m_stream.startTransaction();
        QString path;
        m_stream >> path;
        if (!m_stream.commitTransaction()) {
            if (m_stream.status() != QDataStream::ReadPastEnd)
                dropClient(); // not a string (odd byte count)
            break;            // else incomplete: the bytes stay buffered
        }
        if (!path.isEmpty())
            openfile(path);
    }
    m_receiving = false;
}

void IpcServer::dropClient()
{
    if (!m_client)
        return;
    QLocalSocket* client = m_client;
    m_client = nullptr;
    m_stream.setDevice(nullptr);
    client->disconnect(this);
    client->abort();
    client->deleteLater();
}
