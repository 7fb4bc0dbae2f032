/*
 * Starts a scripted share service through launchConfigured and filters its request log, which
 * eventsAt reads afresh on each call, by exact method and path.
 */
#include "testing/peers/ShareServicePeer.h"


namespace qivtest::peers {

bool ShareServicePeer::start(const QJsonObject& config)
{
    return launchConfigured(QStringLiteral("share_service_peer.py"), config);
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
