#pragma once

// Loopback peers of the web services the sign-in and upload tests talk to,
// both over TLS with the test CA (LoopbackPeers.h):
//  - OAuthPeer: an OAuth 2.0 authorisation server (login page, redirect
//    target, token endpoint) that checks every request exactly;
//  - UploadPeer: a multipart/form-data receiver that parses what it gets with
//    Python's email parser.
// Each logs one JSON object per request.

#include "testing/peers/LoopbackPeers.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTemporaryDir>

namespace qivtest::peers {

class JsonLogPeer : public PeerProcess
{
public:
    // Requests logged so far, oldest first.
    QList<QJsonObject> events() const;
    // Runs the Qt event loop until `count` requests are logged.
    bool waitForEvents(int count, int timeoutMs);
    QString baseUrl() const { return QStringLiteral("https://localhost:%1").arg(port()); }

protected:
    // Starts peersDir()/script under Debian's Python with the test CA's server
    // certificate, `config` written as its JSON configuration file and its
    // request log in m_dir.
    bool launchConfigured(const QString& script, const QJsonObject& config);

    QTemporaryDir m_dir;
    QString m_log;
};

// Configuration keys: see oauth_peer.py. Its addresses: baseUrl() + "/authorize",
// "/token", "/callback".
class OAuthPeer : public JsonLogPeer
{
public:
    bool start(const QJsonObject& config);
};

// mode "normal" or "slow" (reads the body in small pieces with pauses).
class UploadPeer : public JsonLogPeer
{
public:
    bool start(const QString& mode = QStringLiteral("normal"));
};

} // namespace qivtest::peers
