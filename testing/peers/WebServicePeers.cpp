/*
 * Launches Python peer scripts with the test CA's certificate and reads back the JSON lines they
 * log. A start method sets m_log before launching, and events() then parses that same path, so the
 * log file carries the requests back to the test.
 */
#include "testing/peers/WebServicePeers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

namespace qivtest::peers {

QList<QJsonObject> JsonLogPeer::events() const
{
    return readJsonLines(m_log);
}

bool JsonLogPeer::waitForEvents(int count, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // The whole log is read again each round, so count is the total logged, not the number of new
    // requests; a zero timeout still gets one check.
    while (events().size() < count) {
        if (timer.elapsed() > timeoutMs)
            return false;
        // Keeps Qt work in this thread going, which a plain sleep would hold up.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

bool JsonLogPeer::launchConfigured(const QString& script, const QJsonObject& config)
{
    const TestCa& ca = testCa();
    if (!ca.ok)
        return fail(ca.error);
    m_log = m_dir.filePath(QStringLiteral("requests.jsonl"));
    const QString configPath = m_dir.filePath(QStringLiteral("config.json"));
    QFile f(configPath);
    if (!f.open(QIODevice::WriteOnly) || f.write(QJsonDocument(config).toJson()) < 0)
        return fail(QStringLiteral("cannot write the peer's configuration"));
    // Closing flushes the buffered JSON, so the script finds the complete file when it opens it.
    f.close();
    return launch(QStringLiteral("/usr/bin/python3"),
                  {peersDir() + QLatin1Char('/') + script, QStringLiteral("--cert"), ca.serverPem,
                   QStringLiteral("--key"), ca.serverKey, QStringLiteral("--config"), configPath,
                   QStringLiteral("--log"), m_log});
}

bool OAuthPeer::start(const QJsonObject& config)
{
    return launchConfigured(QStringLiteral("oauth_peer.py"), config);
}

bool UploadPeer::start(const QString& mode)
{
    const TestCa& ca = testCa();
    if (!ca.ok)
        return fail(ca.error);
    m_log = m_dir.filePath(QStringLiteral("requests.jsonl"));
    return launch(QStringLiteral("/usr/bin/python3"),
                  {peersDir() + QStringLiteral("/upload_peer.py"), QStringLiteral("--cert"), ca.serverPem,
                   QStringLiteral("--key"), ca.serverKey, QStringLiteral("--log"), m_log, QStringLiteral("--mode"),
                   mode});
}

} // namespace qivtest::peers
