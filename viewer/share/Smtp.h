#pragma once

// Sends one mail (an HTML body and optional attachments, MIME multipart)
// through an SMTP relay over implicit TLS with AUTH LOGIN.
//
// Runs on the thread that created it and needs that thread's event loop.
// sendMail() builds the message and connects (blocking for at most the
// time-out); the dialogue then runs on the socket's signals. The outcome comes
// exactly once per mail through status(), queued, after sendMail() returned:
// 1 when the relay accepted the message, 0 otherwise. Once the dialogue is over
// the client may delete itself (deleteLater): owners keep it in a QPointer.
// The relay's certificate is verified against
// QSslConfiguration::defaultConfiguration(). The password is never logged.

#include <QAbstractSocket>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

class QSslSocket;
class QTextStream;

class Smtp : public QObject
{
    Q_OBJECT
public:
    // timeout: milliseconds allowed for connecting and for each relay answer.
    Smtp(const QString& user, const QString& pass, const QString& host, int port = 465, int timeout = 30000);
    ~Smtp() override;

    // One mail per client. from, to and subject must not hold line breaks
    // (such a mail is refused with status 0); files are attachment paths, a
    // missing one is skipped, an unreadable one fails the mail.
    void sendMail(const QString& from, const QString& to, const QString& subject, const QString& body,
                  QStringList files = QStringList());

    // The message as it goes after DATA: lone line feeds become CR LF and
    // lines starting with "." gain a second one.
    static QString transportForm(const QString& message);

signals:
    void status(int);

public slots:
    void stateChanged(QAbstractSocket::SocketState socketState);
    void errorReceived(QAbstractSocket::SocketError socketError);
    void disconnected();
    void connected();
    void readyRead();

private:
    enum states {
        None,
        AwaitGreeting,
        AwaitFirstEhlo,
        AwaitSecondEhlo,
        AwaitUserPrompt,
        AwaitPasswordPrompt,
        AwaitAuthResult,
        AwaitMailFromReply,
        AwaitRcptToReply,
        AwaitDataReply,
        AwaitDataEndReply,
        Closing
    };

    void handleReply(const QString& code);
    void send(const QString& text);
    void finish(int result);
    void answerTimedOut();

    int timeout;
    QString message;
    QTextStream* t = nullptr;
    QSslSocket* socket = nullptr;
    QString from;
    QString rcpt;
    QString response;
    QString user;
    QString pass;
    QString host;
    int port;
    int state = None;

    QTimer m_answerTimer;
    bool m_statusQueued = false;
    bool m_statusDelivered = false;
    bool m_deleteAfterStatus = false;
};
