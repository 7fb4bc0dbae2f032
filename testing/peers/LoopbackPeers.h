#pragma once

// Loopback peers for the network tests: a throw-away TLS certificate authority,
// s3rver (S3-compatible storage with signature checks) over TLS, and a mail
// relay over implicit TLS (aiosmtpd, or scripted misbehaving relays). Each peer
// runs as a child process on an ephemeral port of 127.0.0.1 and ends with its
// object. TLS is verified as usual: trustTestCa() adds the test CA to Qt's
// default TLS configuration.

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class QCoreApplication;

namespace qivtest::peers {

// Folder of the peer scripts (testing/peers in the source tree).
QString peersDir();

// The JSON objects of a peer's event log, one per line; a line still being
// written (no end yet) does not parse and is left out. Empty when unreadable.
QList<QJsonObject> readJsonLines(const QString& path);

// A QCoreApplication for tests that need Qt's event machinery (created once).
QCoreApplication* ensureCoreApplication();

// From now on, names under ".localhost" (e.g. "bucket.s3.localhost") resolve to
// loopback in this process, as RFC 6761 reserves them; other names are looked
// up as before. Links a getaddrinfo wrapper into the test binary.
void resolveLocalhostSubdomains();

struct TestCa
{
    bool ok = false;
    QString error;
    QString caPem;     // the authority to trust
    QString serverPem; // localhost, *.localhost, s3.localhost, *.s3.localhost, 127.0.0.1, ::1
    QString serverKey;
};

// Made once per process in a temporary folder (make-test-ca.sh).
const TestCa& testCa();

// Adds the test CA to QSslConfiguration::defaultConfiguration(); false when the
// CA could not be made.
bool trustTestCa();

// A peer child process that prints "PORT <n>" once it listens and ends when
// its standard input closes.
class PeerProcess
{
public:
    PeerProcess() = default;
    virtual ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    int port() const { return m_port; }
    // Why start() failed, with the child's standard error.
    QString error() const { return m_error; }
    void stop();

protected:
    bool launch(const QString& program, const QStringList& args, int timeoutMs = 20000);
    bool fail(const QString& why)
    {
        m_error = why;
        return false;
    }

private:
    std::unique_ptr<QProcess> m_process;
    int m_port = 0;
    QString m_error;
};

// s3rver behind a TLS front that checks Signature Version 4 signatures (with
// botocore; s3rver itself checks only the access key id). Storage host
// "s3.localhost:<port>", buckets at "<bucket>.s3.localhost:<port>"; the key
// pair is S3RVER / S3RVER.
class S3rverPeer : public PeerProcess
{
public:
    static constexpr const char* accessKeyId = "S3RVER";
    static constexpr const char* secretAccessKey = "S3RVER";

    // Starts with the given buckets already made.
    bool start(const QStringList& buckets);
    QString storageHost() const { return QStringLiteral("s3.localhost:%1").arg(port()); }

private:
    class Upstream : public PeerProcess
    {
    public:
        using PeerProcess::launch;
    };
    QTemporaryDir m_data;
    Upstream m_s3rver;
};

// Mail relay; mode is one of "relay", "fragmented", "close-after-greeting", "silent".
class SmtpPeer : public PeerProcess
{
public:
    bool start(const QString& mode, const QString& user = QString(), const QString& password = QString());
    // Events logged so far, oldest first ("ehlo", "auth", "mail", "rcpt", "data", "quit", "line", ...).
    QList<QJsonObject> events() const;
    // Waits (running the Qt event loop) until an event of that name is logged.
    bool waitForEvent(const QString& name, int timeoutMs);

private:
    QTemporaryDir m_dir;
    QString m_log;
};

} // namespace qivtest::peers
