#pragma once

// A small HTTPS server on 127.0.0.1 (ephemeral port) that answers every request
// with what a handler returns and records the requests. Runs on its own thread,
// so a test may block in a client call while it answers. Uses the test CA's
// server certificate.

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QThread>

#include <functional>

class CannedHttpsServer
{
public:
    using HeaderList = QList<QPair<QByteArray, QByteArray>>;
    struct Request
    {
        QByteArray method;
        QByteArray target; // path and query as sent
        HeaderList headers;
        QByteArray body;
        QByteArray header(const QByteArray& name) const;
    };
    struct Response
    {
        int status = 200;
        QByteArray reason = "OK";
        HeaderList headers; // Content-Length is added from the body unless given here
        QByteArray body;
    };
    using Handler = std::function<Response(const Request&)>;

    explicit CannedHttpsServer(Handler handler);
    ~CannedHttpsServer();
    CannedHttpsServer(const CannedHttpsServer&) = delete;
    CannedHttpsServer& operator=(const CannedHttpsServer&) = delete;

    bool isListening() const { return m_port > 0; }
    int port() const { return m_port; }
    QList<Request> requests() const;

    // Internal: called on the server thread.
    Response handle(const Request& request);

private:
    Handler m_handler;
    mutable QMutex m_mutex;
    QList<Request> m_requests;
    QThread m_thread;
    class Listener* m_listener = nullptr;
    int m_port = 0;
};
