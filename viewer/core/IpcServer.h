#pragma once

#include <QDataStream>
#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QString>

class QLocalSocket;

// The file-open server: another process of the same user connects to the local
// socket "morvane.viewer.ipc" and sends file paths, each one QString in Qt's
// data-stream form (32-bit big-endian byte length, then UTF-16BE text). Every
// path is handed on to be opened. One client is served at a time; a new client
// replaces the old one as soon as it sends its first bytes (a connection that
// leaves without a word, as another viewer's liveness probe does, costs the
// served client nothing). There is no reply. Main thread only.
class IpcServer : public QObject
{
    Q_OBJECT
public:
    static constexpr const char* ServerName = "morvane.viewer.ipc";
    // Largest text a message may carry; a larger announced length drops the client.
    static constexpr quint32 MaxMessageBytes = 64 * 1024;
    // Newcomers kept waiting for their first bytes beside a served client; the
    // oldest is dropped beyond this.
    static constexpr int MaxWaitingClients = 8;

    explicit IpcServer(QObject* parent);
    ~IpcServer() override;

    // Starts listening. When another viewer already serves the name, this one
    // does not take it over; a socket file left by a crashed run is removed.
    bool init();
    bool isListening() const { return m_server.isListening(); }
    QString fullServerName() const { return m_server.fullServerName(); }

    // Hands a received path on to be opened.
    void openfile(const QString& path);

signals:
    // A client asked for this file to be opened; the import hub listens here.
    void fileRequested(const QString& path);

private slots:
    void newConnection();
    void receive();

private:
    // Handles every complete message buffered on the current client.
    void processMessages();
    void dropClient();
    // Makes `next` the served client; the old one's complete messages are served first.
    void replaceClient(QLocalSocket* next);
    void promote(QLocalSocket* waiting);
    void forget(QLocalSocket* waiting);

    QLocalServer m_server;
    QPointer<QLocalSocket> m_client;
    QList<QPointer<QLocalSocket>> m_waiting;
    QDataStream m_stream;
    bool m_receiving = false;
};
