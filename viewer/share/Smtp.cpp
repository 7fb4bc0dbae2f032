/*
 * Sends one mail through an SMTP relay over a connection that is encrypted from the start.
 * sendMail() builds the whole MIME message first and then connects; from there the relay's replies
 * drive the exchange: readyRead() gathers lines into complete replies, and handleReply() checks
 * each code against the current state and sends the next command. Failures and success meet in
 * finish(), which queues a single status signal, 1 for accepted and 0 for failed. A timer,
 * restarted with each command and each arrival of data, ends the exchange when the relay falls
 * silent.
 */
#include "share/Smtp.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QSslSocket>
#include <QTextStream>

namespace {

// A relay answer that grows past this without ending is not an SMTP reply.
constexpr int kMaxReplyBytes = 64 * 1024;

// A line break inside a header value or file name would end that header line and turn the rest
// into a line of its own.
bool holdsLineBreak(const QString& s)
{
    return s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('\n'));
}

// The last line of a reply: three digits, then a blank or the line end.
bool isFinalReplyLine(const QByteArray& line)
{
    QByteArray l = line;
    while (l.endsWith('\n') || l.endsWith('\r'))
        l.chop(1);
    if (l.size() < 3)
        return false;
    for (int i = 0; i < 3; ++i) {
        if (l.at(i) < '0' || l.at(i) > '9')
            return false;
    }
    // "250 OK" and a bare "250" end a reply, while "250-SIZE" announces that more lines follow.
    return l.size() == 3 || l.at(3) == ' ';
}

} // namespace

Smtp::Smtp(const QString& user, const QString& pass, const QString& host, int port, int timeout)
    : timeout(timeout)
    , user(user)
    , pass(pass)
    , host(host)
    , port(port)
{
    socket = new QSslSocket(this);
    connect(socket, &QIODevice::readyRead, this, &Smtp::readyRead);
    connect(socket, &QAbstractSocket::connected, this, &Smtp::connected);
    connect(socket, &QAbstractSocket::errorOccurred, this, &Smtp::errorReceived);
    connect(socket, &QAbstractSocket::stateChanged, this, &Smtp::stateChanged);
    connect(socket, &QAbstractSocket::disconnected, this, &Smtp::disconnected);

    m_answerTimer.setSingleShot(true);
    m_answerTimer.setInterval(timeout);
    connect(&m_answerTimer, &QTimer::timeout, this, &Smtp::answerTimedOut);
}

Smtp::~Smtp()
{
    // The stream goes first, because its destructor may still flush into the socket.
    delete t;
    delete socket;
}

// Works in two passes: bare "\n" becomes "\r\n" while existing pairs stay, then each line that
// starts with "." gets a second one. So "a\n.\n" becomes "a\r\n..\r\n", and the receiver strips
// the extra dot again.
QString Smtp::transportForm(const QString& message)
{
    QString crlf;
    crlf.reserve(message.size() + message.size() / 32 + 8);
    for (int i = 0; i < message.size(); ++i) {
        const QChar c = message.at(i);
        if (c == QLatin1Char('\n') && (i == 0 || message.at(i - 1) != QLatin1Char('\r')))
            crlf += QLatin1Char('\r');
        crlf += c;
    }
    // No line of the message may end the data early.
    QString out;
    out.reserve(crlf.size() + 16);
    // The first character counts as the start of a line, although no line end precedes it.
    bool lineStart = true;
    for (int i = 0; i < crlf.size(); ++i) {
        const QChar c = crlf.at(i);
        if (lineStart && c == QLatin1Char('.'))
            out += QLatin1Char('.');
        out += c;
        lineStart = c == QLatin1Char('\n') && i > 0 && crlf.at(i - 1) == QLatin1Char('\r');
    }
    return out;
}

void Smtp::sendMail(const QString& from, const QString& to, const QString& subject, const QString& body,
                    QStringList files)
{
    qDebug() << "Smtp::sendMail" << from << to << subject << body << "nrfiles: " << files;
    if (state != None) {
        qWarning() << "Smtp::sendMail" << "a client sends one mail only";
        return;
    }
    if (holdsLineBreak(from) || holdsLineBreak(to) || holdsLineBreak(subject)) {
        qDebug() << "Smtp::sendMail" << "header value holds a line break; mail refused";
        finish(0);
        return;
    }

    message = QStringLiteral("To: ") + to + QLatin1Char('\n');
    message += QStringLiteral("From: ") + from + QLatin1Char('\n');
    message += QStringLiteral("Subject: ") + subject + QLatin1Char('\n');
    message += QStringLiteral("MIME-Version: 1.0\n");
    message += QStringLiteral("Content-Type: multipart/mixed; boundary=frontier\n\n");
    message += QStringLiteral("--frontier\n");
    message += QStringLiteral("Content-Type: text/html\n\n");
    message += body;
    message += QStringLiteral("\n\n");

    if (files.isEmpty()) {
        qDebug() << "SMTP::"
                 << "No attachments found";
    } else {
        qDebug() << "SMTP::"
                 << "Files to be sent: " << files;
        for (const QString& filePath : qAsConst(files)) {
            QFile file(filePath);
            if (!file.exists())
                continue;
            const QString name = QFileInfo(filePath).fileName();
            if (holdsLineBreak(name)) {
                qDebug() << "Smtp::sendMail" << "attachment name holds a line break; mail refused";
                finish(0);
                return;
            }
            if (!file.open(QIODevice::ReadOnly)) {
                qDebug() << "Smtp::sendMail"
                         << "Couldn't open the file";
                finish(0);
                return;
            }
            const QByteArray encoded = file.readAll().toBase64();
            message += QStringLiteral("--frontier\n");
            message += QStringLiteral("Content-Type: application/octet-stream\nContent-Disposition: attachment; "
                                      "filename=") +
                       name + QStringLiteral(";\nContent-Transfer-Encoding: base64\n\n");
            // Splits the Base64 text into lines of at most 76 characters, the MIME limit: 100
            // bytes encode to 136 characters, giving lines of 76 and 60.
            for (int i = 0; i < encoded.size(); i += 76) {
                message += QString::fromLatin1(encoded.mid(i, 76));
                message += QLatin1Char('\n');
            }
        }
    }
    message += QStringLiteral("--frontier--\n");
    message = transportForm(message);

    this->from = from;
    rcpt = to;
    // Set before connecting, since readyRead() and errorReceived() ignore events in the None state
    // and an early greeting or failure would be lost.
    state = AwaitGreeting;
    // The stream exists before connecting: the greeting may be handled while
    // the connection is still being waited for.
    t = new QTextStream(socket);
    t->setCodec("UTF-8");
    socket->connectToHostEncrypted(host, static_cast<quint16>(port), QIODevice::ReadWrite,
                                   QAbstractSocket::AnyIPProtocol);
    if (!socket->waitForEncrypted(timeout)) {
        qDebug() << "SMTP::error:" << socket->errorString();
        // The error handler may have run during the wait and reported the failure already; then
        // nothing is left to do here.
        if (state != Closing) {
            socket->abort();
            finish(0);
        }
        return;
    }
    if (state != Closing)
        m_answerTimer.start();
}

void Smtp::send(const QString& text)
{
    *t << text;
    // QTextStream buffers its output, so without the flush the command could stay in memory while
    // the relay waits.
    t->flush();
    m_answerTimer.start();
}

void Smtp::finish(int result)
{
    state = Closing;
    m_answerTimer.stop();
    // The first result wins. After finish(1) the relay closing the connection may raise a socket
    // error, whose finish(0) must not turn the success into a failure.
    if (m_statusQueued)
        return;
    m_statusQueued = true;
    // Queued, so the caller has returned from sendMail and is waiting.
    QMetaObject::invokeMethod(
        this,
        [this, result] {
            m_statusDelivered = true;
            emit status(result);
            if (m_deleteAfterStatus)
                deleteLater();
        },
        Qt::QueuedConnection);
}

void Smtp::answerTimedOut()
{
    if (state == Closing || state == None)
        return;
    qDebug() << "SMTP::error:"
             << "no answer from the relay within" << timeout << "ms";
    // finish() comes before abort(), so the state is already Closing when the socket's signals
    // fire.
    finish(0);
    socket->abort();
}

void Smtp::readyRead()
{
    // Data after the end, such as the answer to QUIT, is discarded and triggers the object's
    // deletion. While the status is still queued, deletion is put off, because deleting the object
    // would drop the pending call and the signal with it.
    if (state == Closing) {
        socket->readAll();
        if (m_statusDelivered)
            deleteLater();
        else
            m_deleteAfterStatus = true;
        return;
    }
    if (state == None)
        return;
    m_answerTimer.start();

    // One arrival may hold several lines or part of one, so an unfinished line stays in the
    // socket. The state is tested again each time, as handleReply() may have ended the exchange.
    while (state != Closing && socket->canReadLine()) {
        const QByteArray line = socket->readLine();
        response += QString::fromUtf8(line);
        if (response.size() > kMaxReplyBytes)
            break;
        if (!isFinalReplyLine(line))
            continue;
        handleReply(QString::fromLatin1(line.left(3)));
        response.clear();
    }
    // Two limits are needed: response grows with many continuation lines, whereas a line without
    // an end never leaves the socket and shows up in bytesAvailable() alone.
    if (state != Closing && (response.size() > kMaxReplyBytes || socket->bytesAvailable() > kMaxReplyBytes)) {
        qDebug() << "SMTP::readyRead : Unexpected reply from SMTP server" << response.left(256);
        response.clear();
        finish(0);
    }
}

void Smtp::handleReply(const QString& code)
{
    // Tests the reply against the one code this state accepts. A refused login, say "535" where
    // "235" is wanted, logs the reply and ends the mail with status 0; the caller then just
    // returns.
    auto expect = [&](const char* wanted) {
        if (code == QLatin1String(wanted))
            return true;
        qDebug() << "SMTP::readyRead : Unexpected reply from SMTP server" << response;
        finish(0);
        return false;
    };

    switch (state) {
    case AwaitGreeting:
        if (!expect("220"))
            return;
        send(QStringLiteral("EHLO localhost\r\n"));
        state = AwaitFirstEhlo;
        break;
    case AwaitFirstEhlo:
        if (!expect("250"))
            return;
        if (!socket->isEncrypted() && !socket->waitForEncrypted(timeout)) {
            qDebug() << "SMTP::error:" << socket->errorString();
            finish(0);
            return;
        }
        send(QStringLiteral("EHLO localhost\r\n"));
        state = AwaitSecondEhlo;
        break;
    case AwaitSecondEhlo:
        if (!expect("250"))
            return;
        send(QStringLiteral("AUTH LOGIN\r\n"));
        state = AwaitUserPrompt;
        break;
    case AwaitUserPrompt:
        if (!expect("334"))
            return;
        send(QString::fromLatin1(user.toUtf8().toBase64()) + QStringLiteral("\r\n"));
        state = AwaitPasswordPrompt;
        break;
    case AwaitPasswordPrompt:
        if (!expect("334"))
            return;
        send(QString::fromLatin1(pass.toUtf8().toBase64()) + QStringLiteral("\r\n"));
        state = AwaitAuthResult;
        break;
    case AwaitAuthResult:
        if (!expect("235"))
            return;
        send(QStringLiteral("MAIL FROM:<") + from + QStringLiteral(">\r\n"));
        state = AwaitMailFromReply;
        break;
    case AwaitMailFromReply:
        if (!expect("250"))
            return;
        send(QStringLiteral("RCPT TO:<") + rcpt + QStringLiteral(">\r\n"));
        state = AwaitRcptToReply;
        break;
    case AwaitRcptToReply:
        if (!expect("250"))
            return;
        send(QStringLiteral("DATA\r\n"));
        state = AwaitDataReply;
        break;
    case AwaitDataReply:
        if (!expect("354"))
            return;
        // The lone dot ends the data. It cannot be mistaken for a line of the message, as
        // transportForm() has doubled every leading dot.
        send(message + QStringLiteral("\r\n.\r\n"));
        state = AwaitDataEndReply;
        break;
    case AwaitDataEndReply:
        if (!expect("250"))
            return;
        // The relay has accepted the mail, so success is reported without waiting for the answer
        // to QUIT. send() starts the answer timer and finish() stops it, so this order matters.
        send(QStringLiteral("QUIT\r\n"));
        finish(1);
        break;
    default:
        break;
    }
}

void Smtp::errorReceived(QAbstractSocket::SocketError socketError)
{
    qDebug() << "SMTP::error:" << socketError << socket->errorString();
    if (state != None)
        finish(0);
}

void Smtp::stateChanged(QAbstractSocket::SocketState) {}

void Smtp::connected() {}

void Smtp::disconnected() {}
