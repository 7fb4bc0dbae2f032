/*
 * Starts the loopback servers for network tests and makes the certificates they present. Both
 * start() methods first need testCa(), then hand a command line to launch(), which returns once
 * the child has announced its port or has failed; after a failed precondition, fail() keeps the
 * reason for error(). A client in this process accepts the servers only after trustTestCa() has
 * changed the default TLS configuration, so that call belongs before the connections are made. The
 * mail peer reports back through a log file, which events() and waitForEvent() read again on each
 * call.
 */
#include "testing/peers/LoopbackPeers.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QThread>

namespace qivtest::peers {

QString peersDir()
{
    return QStringLiteral(QIV_TEST_PEERS_DIR);
}

QCoreApplication* ensureCoreApplication()
{
    if (!QCoreApplication::instance()) {
        // QCoreApplication keeps a reference to argc and uses argv for as long as it exists, so
        // these are static rather than locals.
        static int argc = 1;
        static char name[] = "qiv-net-test";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv); // lives until the process ends
    }
    return QCoreApplication::instance();
}

const TestCa& testCa()
{
    static const TestCa ca = [] {
        TestCa out;
        // Static, because the returned paths point into this folder and it must outlast the
        // lambda; it is removed at process exit.
        static QTemporaryDir dir;
        if (!dir.isValid()) {
            out.error = QStringLiteral("no temporary folder");
            return out;
        }
        QProcess p;
        p.start(QStringLiteral("/bin/bash"), {peersDir() + QStringLiteral("/make-test-ca.sh"), dir.path()});
        // waitForFinished also returns false when the script could not be started, so that case
        // ends here too.
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            out.error = QStringLiteral("make-test-ca.sh failed: ") + QString::fromLocal8Bit(p.readAllStandardError());
            return out;
        }
        out.caPem = dir.filePath(QStringLiteral("ca.pem"));
        out.serverPem = dir.filePath(QStringLiteral("server.pem"));
        out.serverKey = dir.filePath(QStringLiteral("server.key"));
        out.ok = QFileInfo::exists(out.caPem) && QFileInfo::exists(out.serverPem) && QFileInfo::exists(out.serverKey);
        if (!out.ok)
            out.error = QStringLiteral("certificate files missing");
        return out;
    }();
    return ca;
}

bool trustTestCa()
{
    const TestCa& ca = testCa();
    if (!ca.ok)
        return false;
    const QList<QSslCertificate> certs = QSslCertificate::fromPath(ca.caPem, QSsl::Pem);
    if (certs.isEmpty())
        return false;
    // This is a copy, so the change takes effect only when it is set back below. The contains()
    // check keeps repeated calls from adding the same certificate twice.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> all = config.caCertificates();
    for (const QSslCertificate& c : certs) {
        if (!all.contains(c))
            all.append(c);
    }
    config.setCaCertificates(all);
    QSslConfiguration::setDefaultConfiguration(config);
    return true;
}

PeerProcess::~PeerProcess()
{
    stop();
}

void PeerProcess::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        // Closing standard input asks the child to end by itself. One that is still running after
        // 5 seconds is killed, with up to 2 more seconds to reap it.
        m_process->closeWriteChannel();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(2000);
        }
    }
    m_process.reset();
}

// Starts the child and reads its output until a line such as "PORT 4321" gives the port, here
// 4321. Other lines are collected for the error message. The timeout applies to the start and to
// the wait for the port separately, so a call can take about twice timeoutMs.
bool PeerProcess::launch(const QString& program, const QStringList& args, int timeoutMs)
{
    stop();
    m_process = std::make_unique<QProcess>();
    m_process->setProgram(program);
    m_process->setArguments(args);
    m_process->start();
    if (!m_process->waitForStarted(timeoutMs)) {
        m_error = QStringLiteral("cannot start ") + program;
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    QByteArray out;
    while (clock.elapsed() < timeoutMs) {
        // Buffered lines are used up before the state is checked, so output from a child that has
        // already exited is still read.
        if (m_process->canReadLine()) {
            const QByteArray line = m_process->readLine().trimmed();
            if (line.startsWith("PORT ")) {
                m_port = line.mid(5).toInt();
                return m_port > 0;
            }
            out += line + '\n';
            continue;
        }
        if (m_process->state() == QProcess::NotRunning)
            break;
        m_process->waitForReadyRead(200);
    }
    // The message is built before stop(), which destroys the process object and its unread
    // standard error.
    m_error = program + QStringLiteral(" did not start listening: ") + QString::fromLocal8Bit(out) +
              QString::fromLocal8Bit(m_process->readAllStandardError());
    stop();
    return false;
}

bool S3rverPeer::start(const QStringList& buckets)
{
    const TestCa& ca = testCa();
    if (!ca.ok)
        return fail(ca.error);
    if (!QFileInfo::exists(peersDir() + QStringLiteral("/node/node_modules/s3rver/package.json")))
        return fail(QStringLiteral("s3rver is not installed in testing/peers/node (scripts/install-deps does it)"));
    QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty())
        node = QStringLiteral("/usr/bin/node");
    QStringList args{peersDir() + QStringLiteral("/s3rver.js"), QStringLiteral("--dir"), m_data.path()};
    for (const QString& b : buckets)
        args << QStringLiteral("--bucket") << b;
    // s3rver has to be up first, because its port is an argument of the front. The front is this
    // object's own process, so port() gives the TLS side that clients connect to.
    if (!m_s3rver.launch(node, args))
        return fail(m_s3rver.error());
    return launch(QStringLiteral("/usr/bin/python3"),
                  {peersDir() + QStringLiteral("/s3_signing_front.py"), QStringLiteral("--cert"), ca.serverPem,
                   QStringLiteral("--key"), ca.serverKey, QStringLiteral("--upstream-port"),
                   QString::number(m_s3rver.port()), QStringLiteral("--access-key"), QString::fromLatin1(accessKeyId),
                   QStringLiteral("--secret"), QString::fromLatin1(secretAccessKey)});
}

bool SmtpPeer::start(const QString& mode, const QString& user, const QString& password)
{
    const TestCa& ca = testCa();
    if (!ca.ok)
        return fail(ca.error);
    m_log = m_dir.filePath(QStringLiteral("events.jsonl"));
    return launch(QStringLiteral("/usr/bin/python3"),
                  {peersDir() + QStringLiteral("/smtp_peer.py"), QStringLiteral("--cert"), ca.serverPem,
                   QStringLiteral("--key"), ca.serverKey, QStringLiteral("--log"), m_log, QStringLiteral("--mode"),
                   mode, QStringLiteral("--user"), user, QStringLiteral("--password"), password});
}

QList<QJsonObject> readJsonLines(const QString& path)
{
    QList<QJsonObject> out;
    QFile f(path);
    if (path.isEmpty() || !f.open(QIODevice::ReadOnly))
        return out;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray& line : lines) {
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        // This also drops the empty piece that split() leaves after the final newline.
        if (doc.isObject())
            out.append(doc.object());
    }
    return out;
}

QList<QJsonObject> SmtpPeer::events() const
{
    return readJsonLines(m_log);
}

// The log is checked before the deadline, so a timeout of 0 still looks once, and an event logged
// before the call counts as well. Processing events between checks lets Qt clients living in this
// thread make progress while the test waits; the sleep keeps the loop from spinning when no events
// are pending.
bool SmtpPeer::waitForEvent(const QString& name, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        for (const QJsonObject& e : events()) {
            if (e.value(QStringLiteral("event")).toString() == name)
                return true;
        }
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
}

} // namespace qivtest::peers
