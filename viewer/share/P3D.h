#pragma once

#include "share/OAuth2.h"

#include <QFile>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <memory>

class QNetworkReply;
class QSettings;
class QThread;
class QWidget;
class QivProgressDialog;

// Failure texts of the model uploads (P3D and Sketchfab), each ending in its
// untranslated code. serverErrorMessage() keeps its "%1" for the caller to fill
// with the service's error text.
QString networkErrorMessage();
QString serverErrorMessage();
QString unknownErrorMessage();
QString noSpaceMessage();

// The maker's web site name as the uploads' descriptions name it (deployment
// setting "maker_site_name").
QString makerSiteName();

// The deployment settings both model services read, from the "Deployment"
// group open in `deployment`: link_info as the redirect URI (the maker's site
// root, ending in "/"), maker_site_name and share_transfer_timeout_ms.
struct ModelServiceDeployment
{
    QString redirectUri;
    QString makerSiteName;
    int transferTimeoutMs = 60000;

    static ModelServiceDeployment read(const QSettings& deployment);
};

// A configured service address without its trailing "/" characters.
QString withoutTrailingSlashes(QString address);

// Deployment settings of the P3D service, group "Deployment" of
// "commonconfig.ini"; none has a built-in value:
//   p3d_site_url        web site address, scheme and host ("https://host"), no trailing "/"
//   p3d_upload_url      upload server, scheme and host
//   p3d_client_id       the application's client identifier at the service
//   link_info           the maker's web site (redirect URI: its root, ending in "/")
//   maker_site_name     the maker's web site name, as the uploaded description names it
//   share_transfer_timeout_ms  a transfer with no data for this long fails (default 60000)
struct P3DSettings
{
    QString siteAddress;
    QUrl uploadAddress;
    QString clientIdentifier;
    QString redirectUri;
    QString siteName;
    QString makerSiteName;
    int transferTimeoutMs = 60000;

    static P3DSettings fromDeployment();
    // Site and upload address https with a host, and a client identifier.
    bool isComplete() const;
    QString authorizationUrl() const; // site + "/o/authorize/"
    QString tokenUrl() const;         // site + "/o/token/"
    // The model page of a short identifier (site + "/" + id, the id percent-encoded
    // as one path segment); empty for an empty identifier.
    QString modelPage(const QString& shortId) const;
};

// Uploads one model to P3D: the OBJ file, its diffuse texture and normal map
// (each scaled to at most 1024 pixels on the global thread pool while the user
// signs in) and a snapshot. Sign-in is the authorisation-code grant in an
// embedded browser (a stored refresh token skips it); the upload is one
// multipart POST from a thread of its own at idle priority, with a modal
// progress dialog. On success the model page opens in the system browser and
// `uploaded` carries its address. Failures show a warning box.
//
// Create it with new on the main thread and do not delete it: it starts at
// once, and deletes itself when done (every path ends in finish()). Any file
// may be null; the files are shared with the caller and only read.
class P3D : public QObject
{
    Q_OBJECT
public:
    P3D(const QString& name, std::shared_ptr<QFile> obj, std::shared_ptr<QFile> diffuse, std::shared_ptr<QFile> normal,
        std::shared_ptr<QFile> snapshot, QWidget* parent);
    ~P3D() override;

    // Handlers, connected by member-function pointer.
    void authenticate();
    void transferFiles();
    void finish();
    void uploadProgress(qint64 sent, qint64 total);
    void uploadFinished(QNetworkReply* reply);
    void saved(const QString& shortId);

signals:
    // The model page address after a successful upload.
    void uploaded(const QString& url);
    // Asks the upload worker to abort.
    void stop();

private:
    struct UploadOutcome
    {
        int error = 0; // QNetworkReply::NetworkError
        QString errorText;
        int status = 0;
        QByteArray body;
    };
    static UploadOutcome outcomeOf(QNetworkReply* reply);
    QString failureOf(const UploadOutcome& reply, QString* shortId) const;
    void handleUpload(const UploadOutcome& outcome);

    QPointer<QWidget> m_parentWidget;
    OAuth2 m_oauth;
    QivProgressDialog* m_progress = nullptr;
    QString m_name;
    std::shared_ptr<QFile> m_obj;
    std::shared_ptr<QFile> m_diffuse;
    std::shared_ptr<QFile> m_normal;
    std::shared_ptr<QFile> m_snapshot;
    QFuture<std::shared_ptr<QFile>> m_diffuseResized;
    QFuture<std::shared_ptr<QFile>> m_normalResized;
    P3DSettings m_settings;
    QPointer<QThread> m_thread;
    bool m_stopRequested = false;
    bool m_finished = false;
};
