#pragma once

#include "share/OAuth2.h"

#include <QFile>
#include <QFuture>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <atomic>
#include <memory>

class QAuthenticator;
class QNetworkAccessManager;
class QWidget;

// Deployment settings of the Sketchfab service, group "Deployment" of
// "commonconfig.ini" (the client secret in the owner-only key store beside
// it); none has a built-in value:
//   sketchfab_site_url      web site address, scheme and host, no trailing "/"
//   sketchfab_api_url       interface host address, scheme and host
//   sketchfab_client_id     the application's client identifier
//   sketchfab_client_secret (key store) the application's client secret
//   sketchfab_signup_url    the sign-up page the login form links to
//   link_info               the maker's web site (redirect URI: its root, ending in "/")
//   maker_site_name         the maker's web site name (description placeholder)
//   share_transfer_timeout_ms  a transfer with no data for this long fails (default 60000)
struct SketchfabSettings
{
    QString siteAddress;
    QString apiAddress;
    QString clientIdentifier;
    QString clientSecret;
    QString signUpAddress;
    QString redirectUri;
    QString siteName;
    QString makerSiteName;
    int transferTimeoutMs = 60000;

    static SketchfabSettings fromDeployment();
    // Site and interface addresses https with a host, client identifier and secret.
    bool isComplete() const;
    QString authorizationUrl() const; // site + "/oauth2/authorize/"
    QString tokenUrl() const;         // site + "/oauth2/token/"
    QUrl modelsAddress() const;       // interface + "/v3/models"
    // An https address on the site host (pages that may be opened) or on the
    // interface host (addresses the access token may be sent to).
    bool isSiteAddress(const QUrl& url) const;
    bool isApiAddress(const QUrl& url) const;
};

// Uploads one model to Sketchfab: a zip of the OBJ file, the material files it
// names, the diffuse texture and the normal map with its green channel
// inverted (built on the global thread pool), after a sign-in with the
// password grant (a login dialog asks for the credentials; a stored refresh
// token skips it). The archive is posted with the name, description and tags
// from a pool thread; on 201 the model's details give its viewer address,
// which opens in the system browser and is reported with `uploaded`.
//
// Create it with new on the main thread, wire its signals (progress,
// progressFormat, canCancel, error, finished, uploaded) and call share(). It
// shows no window but the login dialog, reports only by signals, emits
// finished() exactly once (error() just before it on failure) and then
// deletes itself.
class Sketchfab : public QObject
{
    Q_OBJECT
public:
    explicit Sketchfab(QObject* parent = nullptr);
    ~Sketchfab() override;

    // Starts the share; returns once the sign-in has started (the login dialog,
    // when needed, runs inside this call). diffuse and normal may be null.
    void share(const QString& name, const QString& description, const QString& tags, std::shared_ptr<QFile> obj,
               std::shared_ptr<QFile> diffuse, std::shared_ptr<QFile> normal, QWidget* parent);

    // Handlers, connected by member-function pointer.
    void authenticate();
    void showLoginWindow(QAuthenticator* authenticator);
    void transferFiles();
    void finish();
    void uploadProgress(qint64 sent, qint64 total);
    void uploadFinished(QNetworkReply* reply);
    void infoFinished();

public slots:
    // Marks the share as cancelled; the next upload progress report aborts it.
    void cancel();

signals:
    void canCancel(bool value);
    void stop();
    // Percent, or -1 for a busy bar.
    void progress(int value);
    // Caption; "%p" in it stands for the percentage.
    void progressFormat(QString text);
    void uploaded(const QString& url);
    void finished();
    void error(QString text);

private:
    struct UploadOutcome
    {
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QString errorText;
        int status = 0;
        QByteArray body;
    };
    void uploadJob();
    void handleUpload(const UploadOutcome& outcome);
    void end(const QString& message);

    QPointer<QWidget> m_parentWidget;
    OAuth2 m_oauth;
    bool m_cancelled = false;
    QString m_name;
    QString m_description;
    QString m_tags;
    QString m_accessToken;
    QFuture<std::shared_ptr<QFile>> m_archive;
    SketchfabSettings m_settings;
    QNetworkAccessManager* m_infoManager = nullptr;
    std::atomic<bool> m_stopRequested{false};
    bool m_finalizing = false;
    bool m_ended = false;
};

// The zip the upload posts: the OBJ file, the material files its "mtllib"
// lines name (only those, when they exist in its folder), the diffuse texture
// and a green-inverted copy of the normal map stored under the name the
// material file gives the normal map (else under the map's own name). Null when
// no archive could be made. Runs on any thread.
std::shared_ptr<QFile> sketchfabZipJob(std::shared_ptr<QFile> obj, std::shared_ptr<QFile> diffuse,
                                       std::shared_ptr<QFile> normal);
