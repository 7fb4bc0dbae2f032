#pragma once

// A loopback model-hosting service (P3D-like or Sketchfab-like, see
// share_service_peer.py) over TLS with the test CA: token, upload and details
// endpoints that check every request and log one JSON object per request.

#include "testing/peers/WebServicePeers.h"

namespace qivtest::peers {

class ShareServicePeer : public JsonLogPeer
{
public:
    // Configuration keys: see share_service_peer.py ("service" is required).
    bool start(const QJsonObject& config);
    // The requests logged so far to one path, oldest first.
    QList<QJsonObject> eventsAt(const QString& method, const QString& path) const;
};

} // namespace qivtest::peers
