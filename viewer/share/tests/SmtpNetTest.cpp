// Smtp against a mail relay on loopback over implicit TLS: aiosmtpd with AUTH
// LOGIN, and scripted relays that split, drop or withhold their replies. The
// received message is checked with Python's email parser (in the peer).
#include "share/Smtp.h"
#include "testing/peers/LoopbackPeers.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <vector>

namespace {

// Serves both as the login name and as the sender address, so the auth event, the MAIL FROM
// argument and the From header are all compared with this one value.
const QString kUser = QStringLiteral("qiv@relay.localhost");
// Has to stay a string that no other log line would contain, because one test searches the whole
// captured log for it and for its base64 form.
const QString kPassword = QStringLiteral("p4ss-w0rd-7f3e");
const QString kTier = QStringLiteral("tier@relay.localhost");

class SmtpTest : public ::testing::Test
{
protected:
    // Runs once before the first test of the suite. The application object comes first because
    // event loops and timers depend on it; the test CA has to be trusted before a client can
    // complete a TLS handshake with the local relay.
    static void SetUpTestSuite()
    {
        qivtest::peers::ensureCoreApplication();
        ASSERT_TRUE(qivtest::peers::trustTestCa()) << qivtest::peers::testCa().error.toStdString();
    }
};

// Sends one mail and waits for the first status, as the ticket code does.
struct Outcome
{
    // Every status received while sendAndWait runs, in order of arrival. An empty vector means
    // that the wait ran out, which no test accepts, since each compares with exactly one value.
    std::vector<int> statuses;
    // Turns false only if a status arrives while sendMail is still on the stack. It also stays
    // true when no status arrives at all, so it means something only together with a check of
    // statuses.
    bool returnedBeforeStatus = true;
    // Becomes null by itself when the client is destroyed. Tests can therefore check for
    // self-deletion, or delete whatever is left without risking a double delete, since deleting
    // null does nothing.
    QPointer<Smtp> client;
};

// The smtp object must be on the heap, because it may delete itself. The default wait of 15
// seconds is longer than the client timeouts used here, at most 10 seconds, so a client that gives
// up reports its own status before this wait ends.
Outcome sendAndWait(Smtp* smtp, const QString& from, const QString& to, const QString& subject, const QString& body,
                    const QStringList& files, int waitMs = 15000)
{
    Outcome out;
    out.client = smtp;
    bool returned = false;
    QEventLoop loop;
    // The loop is the context object of the connection. It is destroyed before the locals that the
    // lambda captures by reference, which ends the connection, so a later signal cannot write into
    // a dead stack frame.
    QObject::connect(smtp, &Smtp::status, &loop, [&](int s) {
        out.statuses.push_back(s);
        if (!returned)
            out.returnedBeforeStatus = false;
        loop.quit();
    });
    QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
    smtp->sendMail(from, to, subject, body, files);
    returned = true;
    // Calling quit on a loop that is not yet running has no effect. If the status had already
    // arrived inside sendMail, exec would sit out the full wait, so it is skipped in that case.
    if (out.statuses.empty())
        loop.exec();
    return out;
}

// Lets the event loop run for a while (late signals, self-deletion).
void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    // Delivers deletions requested with deleteLater that are still pending. The tests run without
    // an outer event loop that would pick them up, and a QPointer to the client would otherwise
    // stay set.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Keeps order and duplicates, so a comparison with a fixed list checks the sequence of the
// dialogue as well as its content.
QStringList eventNames(const QList<QJsonObject>& events)
{
    QStringList names;
    for (const QJsonObject& e : events)
        names << e.value(QStringLiteral("event")).toString();
    return names;
}

// Gives an empty object when no event has that name. Lookups in it then yield empty strings or
// false, so a missing event shows up as a failed comparison and not as a crash.
QJsonObject firstEvent(const QList<QJsonObject>& events, const QString& name)
{
    for (const QJsonObject& e : events) {
        if (e.value(QStringLiteral("event")).toString() == name)
            return e;
    }
    return {};
}

// Deterministic binary content. As 37 is odd, the values run through all 256 bytes before they
// repeat, so a file of 256 bytes or more contains zero, CR and LF bytes. With seed 1 the data
// starts 1, 38, 75.
QByteArray fileBytes(int n, int seed)
{
    QByteArray b;
    for (int i = 0; i < n; ++i)
        b += char((i * 37 + seed) & 0xFF);
    return b;
}

// Collects all Qt log output for as long as the object lives; messages are not passed on to the
// previous handler meanwhile. Only one instance may exist at a time, because the handler finds its
// target through a single static pointer.
class MessageCapture
{
public:
    MessageCapture()
    {
        // The pointer is set before the handler is installed and cleared after it is removed, so
        // the handler has a target for as long as it is active.
        s_self = this;
        m_previous = qInstallMessageHandler(&MessageCapture::handler);
    }
    ~MessageCapture()
    {
        qInstallMessageHandler(m_previous);
        s_self = nullptr;
    }
    QString text() const { return m_text; }

private:
    static void handler(QtMsgType, const QMessageLogContext&, const QString& msg)
    {
        if (s_self)
            s_self->m_text += msg + QLatin1Char('\n');
    }
    // Qt takes a plain function as message handler, with no user data, so the current instance has
    // to be reachable statically.
    static MessageCapture* s_self;
    QtMessageHandler m_previous = nullptr;
    QString m_text;
};
MessageCapture* MessageCapture::s_self = nullptr;

// Covers the two changes made to text before it goes out as mail data: a lone line feed becomes CR
// LF, and a dot at the start of a line is doubled. A dot inside a line, as in x.y, stays single.
TEST_F(SmtpTest, TransportForm)
{
    const std::vector<std::pair<QString, QString>> cases = {
        {QStringLiteral("a\nb\n"), QStringLiteral("a\r\nb\r\n")},
        {QStringLiteral("a\r\nb"), QStringLiteral("a\r\nb")}, // only a lone line feed changes
        {QStringLiteral(".\n"), QStringLiteral("..\r\n")},
        {QStringLiteral(".start\nx.y\n..two"), QStringLiteral("..start\r\nx.y\r\n...two")},
        {QStringLiteral("x\r.y"), QStringLiteral("x\r.y")}, // a lone carriage return ends no line
        {QStringLiteral("\n.\n"), QStringLiteral("\r\n..\r\n")},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in.toStdString());
        EXPECT_EQ(Smtp::transportForm(in).toStdString(), out.toStdString());
    }
}

TEST_F(SmtpTest, DeliversOneMimeMailThroughAiosmtpd)
{
    qivtest::peers::SmtpPeer relay;
    ASSERT_TRUE(relay.start(QStringLiteral("relay"), kUser, kPassword)) << relay.error().toStdString();

    QTemporaryDir dir;
    const QByteArray small = fileBytes(100, 1);
    const QByteArray big = fileBytes(5000, 7);
    {
        // The enclosing block destroys the QFile, which flushes and closes it, so the content is
        // complete on disk before the client reads it.
        QFile f(dir.filePath(QStringLiteral("serials.bin")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(small);
    }
    {
        QFile f(dir.filePath(QStringLiteral("package.qiv")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(big);
    }
    // Contains the difficult cases on purpose: a line starting with a dot, a line that is only a
    // dot and would end the data if sent unchanged, and a non-ASCII letter that has to survive as
    // UTF-8.
    const QString body = QStringLiteral("<html><body><p>Ticket 4711</p>\n.hidden line\n.\n<p>caf\u00e9</p>\n"
                                        "<a href=\"https://example.invalid/x\">package</a></body></html>");
    const QString subject = QStringLiteral("Support ticket 4711");

    auto* smtp = new Smtp(kUser, kPassword, QStringLiteral("localhost"), relay.port(), 10000);
    MessageCapture capture;
    // The second path is never created. It sits between two real files to show that skipping it
    // does not disturb the attachment that follows.
    const Outcome out = sendAndWait(smtp, kUser, kTier, subject, body,
                                    {dir.filePath(QStringLiteral("serials.bin")),
                                     dir.filePath(QStringLiteral("missing.bin")),
                                     dir.filePath(QStringLiteral("package.qiv"))});
    ASSERT_EQ(out.statuses, std::vector<int>{1});
    EXPECT_TRUE(out.returnedBeforeStatus);
    // The status can reach the test before the relay has recorded QUIT, so the event list is read
    // only after this wait; otherwise the sequence below could come out one entry short.
    ASSERT_TRUE(relay.waitForEvent(QStringLiteral("quit"), 10000));
    settle(300); // the relay closes after QUIT: no second status
    EXPECT_EQ(out.statuses, std::vector<int>{1});
    EXPECT_TRUE(out.client.isNull()) << "the client deletes itself once the dialogue is over";

    const QList<QJsonObject> events = relay.events();
    EXPECT_EQ(eventNames(events), (QStringList{QStringLiteral("ehlo"), QStringLiteral("ehlo"), QStringLiteral("auth"),
                                               QStringLiteral("mail"), QStringLiteral("rcpt"), QStringLiteral("data"),
                                               QStringLiteral("quit")}));
    const QJsonObject auth = firstEvent(events, QStringLiteral("auth"));
    EXPECT_EQ(auth.value(QStringLiteral("mechanism")).toString(), QStringLiteral("LOGIN"));
    EXPECT_EQ(auth.value(QStringLiteral("login")).toString(), kUser);
    EXPECT_TRUE(auth.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(firstEvent(events, QStringLiteral("mail")).value(QStringLiteral("arg")).toString(), kUser);
    EXPECT_EQ(firstEvent(events, QStringLiteral("rcpt")).value(QStringLiteral("arg")).toString(), kTier);

    const QJsonObject data = firstEvent(events, QStringLiteral("data"));
    const QJsonObject parsed = data.value(QStringLiteral("parsed")).toObject();
    EXPECT_EQ(parsed.value(QStringLiteral("to")).toString(), kTier);
    EXPECT_EQ(parsed.value(QStringLiteral("from")).toString(), kUser);
    EXPECT_EQ(parsed.value(QStringLiteral("subject")).toString(), subject);
    EXPECT_EQ(parsed.value(QStringLiteral("mime_version")).toString(), QStringLiteral("1.0"));
    EXPECT_EQ(parsed.value(QStringLiteral("content_type")).toString(), QStringLiteral("multipart/mixed"));
    EXPECT_EQ(parsed.value(QStringLiteral("boundary")).toString(), QStringLiteral("frontier"));
    EXPECT_TRUE(parsed.value(QStringLiteral("defects")).toArray().isEmpty())
        << QJsonDocument(parsed.value(QStringLiteral("defects")).toArray()).toJson().constData();

    const QJsonArray parts = parsed.value(QStringLiteral("parts")).toArray();
    ASSERT_EQ(parts.size(), 3); // the missing attachment is skipped
    const QJsonObject html = parts.at(0).toObject();
    EXPECT_EQ(html.value(QStringLiteral("content_type")).toString(), QStringLiteral("text/html"));
    // isNull is true for a JSON null but not for an absent key, so the peer has to report the
    // charset explicitly as null. The HTML part declares no charset.
    EXPECT_TRUE(html.value(QStringLiteral("charset")).isNull());
    const QString received =
        QString::fromUtf8(QByteArray::fromBase64(html.value(QStringLiteral("payload_b64")).toString().toLatin1()))
            .replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // Dot-stuffing was undone by the relay: the lines starting with "." are intact.
    EXPECT_EQ(received, body + QStringLiteral("\n"));

    const std::vector<std::pair<QString, QByteArray>> attachments = {{QStringLiteral("serials.bin"), small},
                                                                     {QStringLiteral("package.qiv"), big}};
    for (int i = 0; i < 2; ++i) {
        // Part 0 is the HTML text, so attachment i is found at part i + 1.
        const QJsonObject p = parts.at(i + 1).toObject();
        SCOPED_TRACE(attachments[i].first.toStdString());
        EXPECT_EQ(p.value(QStringLiteral("content_type")).toString(), QStringLiteral("application/octet-stream"));
        EXPECT_EQ(p.value(QStringLiteral("disposition")).toString(), QStringLiteral("attachment"));
        EXPECT_EQ(p.value(QStringLiteral("filename")).toString(), attachments[i].first);
        EXPECT_EQ(p.value(QStringLiteral("cte")).toString(), QStringLiteral("base64"));
        EXPECT_TRUE(QByteArray::fromBase64(p.value(QStringLiteral("payload_b64")).toString().toLatin1()) ==
                    attachments[i].second);
        EXPECT_TRUE(p.value(QStringLiteral("defects")).toArray().isEmpty());
    }

    // Raw form: CR LF lines, base64 in lines of 76, the closing boundary last.
    const QByteArray raw = QByteArray::fromBase64(data.value(QStringLiteral("raw")).toString().toLatin1());
    EXPECT_TRUE(raw.startsWith("To: " + kTier.toUtf8() + "\r\nFrom: " + kUser.toUtf8() + "\r\nSubject: "));
    // The replacement works in place, so it is done on a copy. Once all CR LF pairs are gone, any
    // line feed still present was sent without its carriage return.
    QByteArray withoutCrlf = raw;
    EXPECT_FALSE(withoutCrlf.replace("\r\n", "").contains('\n')) << "a lone line feed went out";
    // Splitting at the line feed leaves the carriage return at the end of each line. That is why
    // the expected lines below end in one and the sizes are one larger than the number of
    // characters.
    const QList<QByteArray> lines = raw.split('\n');
    // The base64 text starts three lines after this header, with the empty line that closes the
    // part headers just before it. If the header is not found, indexOf gives -1 and the sum is 2,
    // which the next check rejects.
    const int smallStart = lines.indexOf("Content-Disposition: attachment; filename=serials.bin;\r") + 3;
    ASSERT_GT(smallStart, 3);
    EXPECT_EQ(lines.at(smallStart - 1), QByteArray("\r"));
    // 100 bytes make 34 groups of three, the last one padded, and so 136 base64 characters: one
    // full line of 76 and a rest of 60. The boundary follows directly, without an empty line.
    EXPECT_EQ(lines.at(smallStart).size(), 76 + 1);     // 100 bytes: 76 characters ...
    EXPECT_EQ(lines.at(smallStart + 1).size(), 60 + 1); // ... and 60
    EXPECT_EQ(lines.at(smallStart + 2), QByteArray("--frontier\r"));
    const int bigStart = lines.indexOf("Content-Disposition: attachment; filename=package.qiv;\r") + 3;
    ASSERT_GT(bigStart, 3);
    int b64Lines = 0;
    // Counts base64 lines up to the next boundary. Each line that has another one after it must be
    // full, 76 characters plus the carriage return; the last may be shorter and is not measured.
    for (int i = bigStart; i < lines.size() && !lines.at(i).startsWith("--"); ++i, ++b64Lines) {
        if (i + 1 < lines.size() && !lines.at(i + 1).startsWith("--")) {
            EXPECT_EQ(lines.at(i).size(), 77) << i;
        }
    }
    const int base64Length = (5000 + 2) / 3 * 4;
    EXPECT_EQ(b64Lines, (base64Length + 75) / 76);
    EXPECT_TRUE(raw.endsWith("--frontier--\r\n\r\n") || raw.endsWith("--frontier--\r\n"))
        << raw.right(40).toStdString();
    // Stuffed on the wire, unstuffed by the relay: a lone "." line did not end the data.
    EXPECT_TRUE(raw.contains("\r\n.hidden line\r\n.\r\n<p>"));

    // Neither the password nor its base64 form is ever logged.
    const QString log = capture.text();
    // Shows that the capture really received the client's output; without it the two negative
    // checks would also pass on an empty log.
    EXPECT_TRUE(log.contains(QLatin1String("Smtp::sendMail")));
    EXPECT_FALSE(log.contains(kPassword));
    // AUTH LOGIN sends the password in base64, which anyone can decode, so logging that form would
    // reveal it just as the plain text would.
    EXPECT_FALSE(log.contains(QString::fromLatin1(kPassword.toUtf8().toBase64())));
}

// Even with no attachments the mail stays multipart, with the HTML as its only part between the
// opening and the closing boundary.
TEST_F(SmtpTest, SingleHtmlPartWithoutFiles)
{
    qivtest::peers::SmtpPeer relay;
    ASSERT_TRUE(relay.start(QStringLiteral("relay"), kUser, kPassword)) << relay.error().toStdString();
    auto* smtp = new Smtp(kUser, kPassword, QStringLiteral("localhost"), relay.port(), 10000);
    const Outcome out = sendAndWait(smtp, kUser, kTier, QStringLiteral("No files"), QStringLiteral("<b>hi</b>"), {});
    ASSERT_EQ(out.statuses, std::vector<int>{1});
    ASSERT_TRUE(relay.waitForEvent(QStringLiteral("data"), 5000));
    const QJsonObject data = firstEvent(relay.events(), QStringLiteral("data"));
    const QJsonArray parts = data.value(QStringLiteral("parsed")).toObject().value(QStringLiteral("parts")).toArray();
    ASSERT_EQ(parts.size(), 1);
    const QByteArray raw = QByteArray::fromBase64(data.value(QStringLiteral("raw")).toString().toLatin1());
    EXPECT_TRUE(raw.contains("--frontier\r\nContent-Type: text/html\r\n\r\n<b>hi</b>\r\n\r\n--frontier--\r\n"))
        << raw.toStdString();
    // This test waits for the data event and not for the end of the dialogue, so the client may or
    // may not have deleted itself by now. The QPointer covers both cases.
    delete out.client.data();
}

// The client has to collect reply bytes until a line is complete. Acting on a fragment would send
// commands too early or twice, and the exact list of received lines would no longer match.
TEST_F(SmtpTest, FragmentedRepliesAreBuffered)
{
    qivtest::peers::SmtpPeer relay;
    ASSERT_TRUE(relay.start(QStringLiteral("fragmented"))) << relay.error().toStdString();
    auto* smtp = new Smtp(kUser, kPassword, QStringLiteral("localhost"), relay.port(), 10000);
    const Outcome out = sendAndWait(smtp, kUser, kTier, QStringLiteral("Split"), QStringLiteral("<p>x</p>"), {});
    ASSERT_EQ(out.statuses, std::vector<int>{1});
    ASSERT_TRUE(relay.waitForEvent(QStringLiteral("quit"), 10000));
    QStringList lines;
    for (const QJsonObject& e : relay.events()) {
        // This relay records each command line as received, so the two base64 lines that answer
        // the AUTH LOGIN prompts can be compared literally.
        if (e.value(QStringLiteral("event")).toString() == QLatin1String("line"))
            lines << e.value(QStringLiteral("text")).toString();
    }
    EXPECT_EQ(lines, (QStringList{QStringLiteral("EHLO localhost"), QStringLiteral("EHLO localhost"),
                                  QStringLiteral("AUTH LOGIN"), QString::fromLatin1(kUser.toUtf8().toBase64()),
                                  QString::fromLatin1(kPassword.toUtf8().toBase64()),
                                  QStringLiteral("MAIL FROM:<") + kUser + QLatin1Char('>'),
                                  QStringLiteral("RCPT TO:<") + kTier + QLatin1Char('>'), QStringLiteral("DATA"),
                                  QStringLiteral("QUIT")}));
    const QJsonObject data = firstEvent(relay.events(), QStringLiteral("data"));
    EXPECT_EQ(data.value(QStringLiteral("parsed")).toObject().value(QStringLiteral("subject")).toString(),
              QStringLiteral("Split"));
    settle(200);
    EXPECT_EQ(out.statuses, std::vector<int>{1});
    delete out.client.data();
}

struct FailureCase
{
    const char* name;
    QString mode;       // relay mode, empty for no relay at all
    // Given to the client only. The relay is always started with kPassword, so a different value
    // here produces a refused login.
    QString password;
    QString subject;
    int timeoutMs;
    // Shows how far the dialogue got: a refused login must stop before MAIL, and a bad header
    // value must stop before the first EHLO.
    QStringList forbiddenEvents; // what the relay must not have seen
};

// Each case gets a new relay and a new client, so nothing carries over between them. Whatever the
// cause, the caller sees the same result: a single status 0.
TEST_F(SmtpTest, FailuresGiveStatusZeroOnce)
{
    const std::vector<FailureCase> cases = {
        {"refused login", QStringLiteral("relay"), QStringLiteral("wrong"), QStringLiteral("s"), 10000,
         {QStringLiteral("mail"), QStringLiteral("data")}},
        {"relay closes after the greeting", QStringLiteral("close-after-greeting"), kPassword, QStringLiteral("s"),
         10000, {}},
        {"relay never answers", QStringLiteral("silent"), kPassword, QStringLiteral("s"), 700, {}},
        {"unreachable relay", QString(), kPassword, QStringLiteral("s"), 10000, {}},
        {"line break in a header value", QStringLiteral("relay"), kPassword,
         QStringLiteral("s\r\nBcc: victim@relay.localhost"), 10000, {QStringLiteral("ehlo")}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        qivtest::peers::SmtpPeer relay;
        int port = 0;
        if (!c.mode.isEmpty()) {
            ASSERT_TRUE(relay.start(c.mode, kUser, kPassword)) << relay.error().toStdString();
            port = relay.port();
        } else {
            // Binding to port 0 lets the system pick a free port. The probe is destroyed at the
            // end of this block, so nothing listens there when the client connects.
            QTcpServer probe;
            ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        }
        auto* smtp = new Smtp(kUser, c.password, QStringLiteral("localhost"), port, c.timeoutMs);
        const Outcome out = sendAndWait(smtp, kUser, kTier, c.subject, QStringLiteral("<p>x</p>"), {});
        EXPECT_EQ(out.statuses, std::vector<int>{0});
        // Holds even for the header value that is rejected without any dialogue: the failure is
        // reported from the event loop and never from inside sendMail, so callers need not expect
        // a signal during the call.
        EXPECT_TRUE(out.returnedBeforeStatus);
        settle(300);
        EXPECT_EQ(out.statuses, std::vector<int>{0});
        const QStringList names = eventNames(relay.events());
        for (const QString& f : c.forbiddenEvents)
            EXPECT_FALSE(names.contains(f)) << f.toStdString();
        delete out.client.data();
    }
}

TEST_F(SmtpTest, HandshakeThatNeverEndsTimesOut)
{
    QTcpServer stall; // listens, never accepts: the TLS handshake never completes
    ASSERT_TRUE(stall.listen(QHostAddress::LocalHost, 0));
    auto* smtp = new Smtp(kUser, kPassword, QStringLiteral("localhost"), stall.serverPort(), 500);
    QElapsedTimer clock;
    clock.start();
    const Outcome out = sendAndWait(smtp, kUser, kTier, QStringLiteral("s"), QStringLiteral("b"), {});
    // The limit leaves ample room above the client's 500 ms but is well below the 15 seconds of
    // sendAndWait, so it passes only if the client itself ended the attempt.
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(out.statuses, std::vector<int>{0});
    EXPECT_TRUE(out.returnedBeforeStatus);
    settle(700); // nothing comes later from the abandoned connection
    EXPECT_EQ(out.statuses, std::vector<int>{0});
    delete out.client.data();
}

TEST_F(SmtpTest, UntrustedRelayCertificateIsRefused)
{
    qivtest::peers::SmtpPeer relay;
    ASSERT_TRUE(relay.start(QStringLiteral("relay"), kUser, kPassword)) << relay.error().toStdString();
    // The default configuration applies to the whole process, so it is saved here and put back
    // after the wait. No fatal assertion may come between the two, since it would return early and
    // leave later tests without the test CA.
    const QSslConfiguration trusted = QSslConfiguration::defaultConfiguration();
    QSslConfiguration plain = trusted;
    plain.setCaCertificates(QSslConfiguration::systemCaCertificates());
    // Has to happen before the client is created, because a QSslSocket takes over the default
    // configuration when it is constructed.
    QSslConfiguration::setDefaultConfiguration(plain);
    auto* smtp = new Smtp(kUser, kPassword, QStringLiteral("localhost"), relay.port(), 10000);
    const Outcome out = sendAndWait(smtp, kUser, kTier, QStringLiteral("s"), QStringLiteral("b"), {});
    QSslConfiguration::setDefaultConfiguration(trusted);
    EXPECT_EQ(out.statuses, std::vector<int>{0});
    settle(200);
    // No EHLO means that the connection ended during the handshake, before the login name or
    // password could be sent.
    EXPECT_FALSE(eventNames(relay.events()).contains(QStringLiteral("ehlo")));
    delete out.client.data();
}

// An attachment that exists but cannot be read is treated differently from a missing one: the
// missing file is skipped and the mail goes out, while this one fails the whole mail.
TEST_F(SmtpTest, UnreadableAttachmentFailsTheMail)
{
    qivtest::peers::SmtpPeer relay;
    ASSERT_TRUE(relay.start(QStringLiteral("relay"), kUser, kPassword)) << relay.error().toStdString();
    QTemporaryDir dir;
    // A folder exists but cannot be read as a file (file modes do not stop root).
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder.bin")));
    auto* smtp = new Smtp(kUser, kPassword, QStringLiteral("localhost"), relay.port(), 10000);
    const Outcome out = sendAndWait(smtp, kUser, kTier, QStringLiteral("s"), QStringLiteral("b"),
                                    {dir.filePath(QStringLiteral("folder.bin"))});
    EXPECT_EQ(out.statuses, std::vector<int>{0});
    EXPECT_TRUE(out.returnedBeforeStatus);
    settle(200);
    // No events at all, not even an EHLO: the failure is found before the dialogue starts, so the
    // relay never sees part of a mail.
    EXPECT_TRUE(relay.events().isEmpty());
    delete out.client.data();
}

} // namespace
