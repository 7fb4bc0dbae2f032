#include "testing/peers/ShareServicePeer.h"

#include <QFile>
#include <QJsonDocument>

namespace qivtest::peers {

bool ShareServicePeer::start(const QJsonObject& config)
{
    const TestCa& ca = testCa();
    if (!ca.ok)
        return fail(ca.error);
    m_log = m_dir.filePath(QStringLiteral("requests.jsonl"));
    const QString configPath = m_dir.filePath(QStringLiteral("config.json"));
    QFile f(configPath);
    if (!f.open(QIODevice::WriteOnly) || f.write(QJsonDocument(config).toJson()) < 0)
        return fail(QStringLiteral("cannot write the peer's configuration"));
    f.close();
    return launch(QStringLiteral("/usr/bin/python3"),
                  {peersDir() + QStringLiteral("/share_service_peer.py"), QStringLiteral("--cert"), ca.serverPem,
                   QStringLiteral("--key"), ca.serverKey, QStringLiteral("--config"), configPath,
                   QStringLiteral("--log"), m_log});
}

QList<QJsonObject> ShareServicePeer::eventsAt(const QString& method, const QString& path) const
{
    QList<QJsonObject> out;
    for (const QJsonObject& e : events())
        if (e.value(QStringLiteral("method")).toString() == method && e.value(QStringLiteral("path")).toString() == path)
            out << e;
    return out;
}

} // namespace qivtest::peers
