// The file-open socket's message framing: arbitrary bytes from a client, sent
// in arbitrary pieces, against an independent decoder of the stream.
//
// Input: piece size (1 byte), then the bytes the client sends. A final
// well-formed message follows them, so every complete message is known to
// have been read once that one arrives (unless the stream is dropped first).

#include "core/IpcServer.h"

#include "testing/fuzz/FuzzBytes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <cstdlib>
#include <vector>

namespace {

QCoreApplication* g_app = nullptr;
IpcServer* g_server = nullptr;
QStringList g_received;

enum class End { Clean, Incomplete, Dropped };

// Qt's QString data-stream form: 32-bit big-endian byte length (0xFFFFFFFF:
// null), then UTF-16BE. Lengths above the limit or odd lengths end the stream.
End decode(const QByteArray& bytes, QStringList& paths)
{
    int pos = 0;
    while (bytes.size() - pos >= 4) {
        const auto* p = reinterpret_cast<const uchar*>(bytes.constData() + pos);
        const quint32 length = (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | p[3];
        if (length == 0xFFFFFFFFu) {
            pos += 4;
            continue;
        }
        if (length > IpcServer::MaxMessageBytes || length % 2)
            return End::Dropped;
        if (quint32(bytes.size() - pos - 4) < length)
            return End::Incomplete;
        QString path;
        for (quint32 i = 0; i < length; i += 2)
            path.append(QChar(ushort((p[4 + i] << 8) | p[5 + i])));
        if (!path.isEmpty())
            paths.append(path);
        pos += 4 + int(length);
    }
    return bytes.size() == pos ? End::Clean : End::Incomplete;
}

QByteArray message(const QString& path)
{
    QByteArray out(4, '\0');
    const quint32 n = quint32(path.size()) * 2;
    out[0] = char(n >> 24);
    out[1] = char(n >> 16);
    out[2] = char(n >> 8);
    out[3] = char(n);
    for (QChar c : path) {
        out.append(char(c.unicode() >> 8));
        out.append(char(c.unicode() & 0xFF));
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // The socket lives in the temporary folder: one of its own per process.
    auto* tmp = new QTemporaryDir();
    qputenv("TMPDIR", QFile::encodeName(tmp->path()));
    g_app = new QCoreApplication(*argc, *argv);
    g_server = new IpcServer(nullptr);
    if (!g_server->isListening())
        std::abort();
    QObject::connect(g_server, &IpcServer::fileRequested, [](const QString& path) { g_received.append(path); });
    static QTemporaryDir* const s_tmp = tmp;
    std::atexit([] {
        delete g_server;
        delete g_app;
        delete s_tmp;
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qivfuzz::Bytes in(data, size);
    const int piece = 1 + in.u8();
    const std::string_view body = in.rest();
    QByteArray stream(body.data(), int(body.size()));
    stream += message(QStringLiteral("/end/of/input"));

    QStringList expected;
    const End end = decode(stream, expected);
    g_received.clear();

    QLocalSocket client;
    client.connectToServer(g_server->fullServerName());
    if (!client.waitForConnected(2000))
        std::abort();
    for (int pos = 0; pos < stream.size() && client.state() == QLocalSocket::ConnectedState; pos += piece) {
        client.write(stream.mid(pos, piece));
        client.flush();
        QCoreApplication::processEvents();
    }

    QElapsedTimer timer;
    timer.start();
    while (g_received.size() < expected.size() && timer.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (end != End::Clean) // nothing more may come
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    if (g_received != expected)
        std::abort();
    client.abort();
    QCoreApplication::processEvents();
    return 0;
}
