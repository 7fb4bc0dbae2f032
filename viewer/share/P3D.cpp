/*
 * Uploads one model with its textures and snapshot to the configured service, then opens the
 * model's page in the browser. The constructor starts the texture resizes on pool threads and
 * queues the sign-in; when m_oauth reports success, transferFiles() builds the multipart request
 * and hands it to an UploadWorker on its own thread. There the reply is reduced to a plain
 * UploadOutcome, which is queued back to handleUpload(). Failure, cancel and success all end in
 * finish(), which closes the progress dialog and deletes the object, so it must be created on the
 * heap.
 */
#include "share/P3D.h"
#include "core/SettingsFile.h"

#include "collection/QivProgressDialog.h"
#include "core/CommonConfig.h"
#include "core/UserInfo.h"
#include "share/ShareTools.h"
#include "share/UploadWorker.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QPushButton>
#include <QSettings>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QtConcurrent>

QString networkErrorMessage()
{
    return QCoreApplication::translate(
               "QObject", "Upload failed due to network error. Check your internet connection and try again!") +
           QStringLiteral(" ") + QStringLiteral(" Err. [0x2200:01]");
}

// The %1 is left in the text for failureOf(), which fills in the server's own words.
QString serverErrorMessage()
{
    return QCoreApplication::translate("QObject", "Upload failed due to server error: %1") +
           QStringLiteral(" Err. [0x2200:02]");
}

QString unknownErrorMessage()
{
    return QCoreApplication::translate("QObject", "Upload failed due to unknown error. Please try again later!") +
           QStringLiteral(" Err. [0x2200:03]");
}

QString noSpaceMessage()
{
    return QCoreApplication::translate("QObject",
                                       "There is not enough space for this model\nCheck your account details please.") +
           QStringLiteral(" Err. [0x2200:04]");
}

// Empty when the shared settings cannot be decoded or lack the key. The full key is used here
// because no group is opened.
QString makerSiteName()
{
    QSettings common(CCommonConfig::commonConfigPath(), QSettings::IniFormat);
    if (!qiv::settingsDecode(common))
        return QString();
    return common.value(QStringLiteral("Deployment/maker_site_name")).toString();
}

// Reads bare key names, so the caller must have opened the "Deployment" group, as fromDeployment()
// does.
ModelServiceDeployment ModelServiceDeployment::read(const QSettings& deployment)
{
    ModelServiceDeployment d;
    QString maker = deployment.value(QStringLiteral("link_info")).toString();
    // Makes sure of a final slash, so /cb becomes /cb/; OAuth2 compares the redirect as a whole
    // string. An empty value stays empty, which lets isComplete() notice it.
    if (!maker.isEmpty() && !maker.endsWith(QLatin1Char('/')))
        maker += QLatin1Char('/');
    d.redirectUri = maker;
    d.makerSiteName = deployment.value(QStringLiteral("maker_site_name")).toString();
    // In milliseconds, 60000 when the key is absent. Text that is not a number gives 0, which Qt
    // takes as no time-out.
    d.transferTimeoutMs = deployment.value(QStringLiteral("share_transfer_timeout_ms"), 60000).toInt();
    return d;
}

// Works on its own copy and strips all slashes at the end, so the paths appended later, which
// start with one, do not produce a double slash.
QString withoutTrailingSlashes(QString address)
{
    while (address.endsWith(QLatin1Char('/')))
        address.chop(1);
    return address;
}

// If the settings cannot be decoded only siteName is set; isComplete() then fails, and the upload
// ends with a warning before any sign-in.
P3DSettings P3DSettings::fromDeployment()
{
    P3DSettings s;
    s.siteName = QStringLiteral("P3D");
    QSettings common(CCommonConfig::commonConfigPath(), QSettings::IniFormat);
    if (!qiv::settingsDecode(common))
        return s;
    common.beginGroup(QStringLiteral("Deployment"));
    s.siteAddress = withoutTrailingSlashes(common.value(QStringLiteral("p3d_site_url")).toString());
    s.uploadAddress = QUrl(common.value(QStringLiteral("p3d_upload_url")).toString());
    s.clientIdentifier = common.value(QStringLiteral("p3d_client_id")).toString();
    // Must stay before endGroup(), as read() looks its keys up in the open group.
    const ModelServiceDeployment shared = ModelServiceDeployment::read(common);
    s.redirectUri = shared.redirectUri;
    s.makerSiteName = shared.makerSiteName;
    s.transferTimeoutMs = shared.transferTimeoutMs;
    common.endGroup();
    return s;
}

// Both addresses have to be https because tokens travel to them. The maker's name and the time-out
// are not required.
bool P3DSettings::isComplete() const
{
    const QUrl site(siteAddress);
    return site.scheme() == QLatin1String("https") && !site.host().isEmpty() &&
           uploadAddress.scheme() == QLatin1String("https") && !uploadAddress.host().isEmpty() &&
           !clientIdentifier.isEmpty() && !redirectUri.isEmpty();
}

QString P3DSettings::authorizationUrl() const
{
    return siteAddress + QStringLiteral("/o/authorize/");
}

QString P3DSettings::tokenUrl() const
{
    return siteAddress + QStringLiteral("/o/token/");
}

// The identifier comes from the server's reply. Encoding keeps it a single path segment: a/b
// becomes a%2Fb, and a '?' cannot start a query.
QString P3DSettings::modelPage(const QString& shortId) const
{
    if (shortId.isEmpty())
        return QString();
    return siteAddress + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(shortId));
}

P3D::P3D(const QString& name, std::shared_ptr<QFile> obj, std::shared_ptr<QFile> diffuse,
         std::shared_ptr<QFile> normal, std::shared_ptr<QFile> snapshot, QWidget* parent)
    : m_parentWidget(parent)
    , m_name(name)
    , m_obj(std::move(obj))
    , m_snapshot(std::move(snapshot))
    , m_settings(P3DSettings::fromDeployment())
{
    // The task gets its own copy of the shared pointer. Without a texture the future stays
    // default-constructed, which counts as finished and holds no result; transferFiles() and the
    // destructor rely on that.
    if (diffuse)
        m_diffuseResized = QtConcurrent::run(&ShareTools::AdjustSize, diffuse, 1024);
    if (normal)
        m_normalResized = QtConcurrent::run(&ShareTools::AdjustSize, normal, 1024);
    // Signing in runs a modal login window: start it from the event loop, so the
    // caller has connected `uploaded` and the constructor returns at once.
    QTimer::singleShot(0, this, &P3D::authenticate);
}

// Blocks until both resizes are done and then up to ten seconds for the upload thread.
P3D::~P3D()
{
    // The resize tasks hold only their own shared pointers; nothing to wait for
    // unless they still run.
    m_diffuseResized.waitForFinished();
    m_normalResized.waitForFinished();
    // The upload thread ends right after its reply has been read; let it end
    // before this object goes, so its deletion is queued before ours is done.
    if (m_thread)
        m_thread->wait(10000);
}

// The progress dialog is made first, since the login window takes it as its parent and both exits
// below expect finish() to close it.
void P3D::authenticate()
{
    m_progress = new QivProgressDialog(tr("Uploading to ") + m_settings.siteName + QStringLiteral("..."), tr("Cancel"),
                                       0, 0, m_parentWidget.data());
    m_progress->setLabelText(tr("Preparing, please wait..."));
    // An equal minimum and maximum show a busy bar; transferFiles() switches to 0 to 100.
    m_progress->setRange(0, 0);
    // The dialog has to outlast a full bar, because the server's answer is still due at that
    // point.
    m_progress->setAutoClose(false);

    if (!m_settings.isComplete()) {
        qWarning() << "P3D: the service is not configured (Deployment settings p3d_site_url, p3d_upload_url,"
                      " p3d_client_id, link_info)";
        userinfo::standard_warn(m_parentWidget.data(), unknownErrorMessage(), msg_Error, QMessageBox::Ok);
        finish();
        return;
    }

    m_oauth.setAuthorizationUrl(m_settings.authorizationUrl());
    m_oauth.setTokenUrl(m_settings.tokenUrl());
    m_oauth.setRedirectURI(m_settings.redirectUri);
    m_oauth.setScope(QStringLiteral("write"));
    m_oauth.setClientIdentifier(m_settings.clientIdentifier);
    m_oauth.setLoginWindowTitle(tr("Uploading %1 to ").arg(m_name) + m_settings.siteName);
    m_oauth.setLoginWindowIcon(QIcon(QStringLiteral(":/UI/icons/p3din.png")));
    m_oauth.setParentWidget(m_progress);

    // All connections must stand before authenticate(): the code grant can emit webViewOpened()
    // from inside that call.
    connect(&m_oauth, &OAuth2::authenticated, this, &P3D::transferFiles);
    connect(&m_oauth, &OAuth2::canceled, this, &P3D::finish);
    connect(&m_oauth, &OAuth2::error, this, &P3D::finish);
    connect(&m_oauth, &OAuth2::webViewOpened, m_progress, &QWidget::hide);
    connect(&m_oauth, &OAuth2::webViewClosed, m_progress, &QWidget::show);

    m_oauth.authenticate(OAuth2::AuthorizationCodeGrant);
}

void P3D::transferFiles()
{
    qDebug() << "P3D::transferFiles";
    // Waits without freezing the windows: each round handles events for at most 20 ms, then sleeps
    // 2 ms. Other handlers can therefore run in the middle of this method.
    while (!m_diffuseResized.isFinished() || !m_normalResized.isFinished()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    // A texture that was not given has no result, and result() may only be called when there is
    // one.
    if (m_normalResized.resultCount() > 0)
        m_normal = m_normalResized.result();
    if (m_diffuseResized.resultCount() > 0)
        m_diffuse = m_diffuseResized.result();

    // Only the model file is mandatory; a texture or snapshot that fails the same check is simply
    // left out.
    if (!ShareTools::VerifyFile(m_obj)) {
        userinfo::standard_warn(m_parentWidget.data(), tr("OBJ file is missing, can not upload!"), msg_Error,
                                QMessageBox::Ok);
        finish();
        return;
    }

    if (m_progress) {
        m_progress->setLabelText(tr("Uploading, please wait..."));
        m_progress->setRange(0, 100);
        m_progress->setValue(0);
    }

    auto* multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType, this);
    const QJsonObject info {{QStringLiteral("description"), tr("Model uploaded with QIV by ") + m_settings.makerSiteName},
                            {QStringLiteral("name"), m_name}};
    ShareTools::AddFormField(multiPart, QStringLiteral("model_info"), QJsonDocument(info).toJson(QJsonDocument::Indented));
    ShareTools::AddFormField(multiPart, QStringLiteral("model_settings"),
                             QByteArrayLiteral("{\"default_navigation\":\"turntable\"}"));
    ShareTools::AddFileField(multiPart, QStringLiteral("model"), m_obj);

    // The index links a file part to its entry in the materials JSON. With both textures the
    // diffuse one is sent as new-tex-idx-0 and the normal map as new-tex-idx-1; without a diffuse
    // texture the normal map takes 0, because the index is the number of entries so far.
    QStringList textures;
    if (ShareTools::VerifyFile(m_diffuse)) {
        const int index = textures.size();
        ShareTools::AddFileField(multiPart, QStringLiteral("new-tex-idx-%1").arg(index), m_diffuse);
        textures << QStringLiteral("\"diff\": {\"new_index\":%1}").arg(index);
    }
    if (ShareTools::VerifyFile(m_normal)) {
        const int index = textures.size();
        ShareTools::AddFileField(multiPart, QStringLiteral("new-tex-idx-%1").arg(index), m_normal);
        textures << QStringLiteral("\"norm\": {\"new_index\":%1}").arg(index);
    }
    if (!textures.isEmpty()) {
        // With both textures this gives [{"textures":{"diff": {"new_index":0},"norm":
        // {"new_index":1}}}]. With none the field is omitted.
        ShareTools::AddFormField(multiPart, QStringLiteral("materials"),
                                 (QStringLiteral("[{\"textures\":{") + textures.join(QLatin1Char(',')) +
                                  QStringLiteral("}}]"))
                                     .toUtf8());
    }
    if (ShareTools::VerifyFile(m_snapshot))
        ShareTools::AddFileField(multiPart, QStringLiteral("snapshot"), m_snapshot);

    // The token goes only to the configured upload server: no redirect is followed.
    QNetworkRequest request(m_settings.uploadAddress);
    request.setRawHeader("Authorization", "Bearer " + m_oauth.accessToken().toUtf8());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // A stalled transfer is aborted with the same error code as a user's cancel; failureOf() tells
    // them apart by m_stopRequested.
    request.setTransferTimeout(m_settings.transferTimeoutMs);

    // Has no parent, because it may outlive this object if the destructor's wait runs out; it
    // deletes itself when finished.
    auto* thread = new QThread;
    auto* worker = new UploadWorker;
    worker->setRequest(request, multiPart);
    connect(thread, &QThread::started, worker, &UploadWorker::start);
    connect(worker, &UploadWorker::finished, thread, &QThread::quit);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // The worker lives on the other thread, so reports arrive queued, and some may still come
    // after finish() has run.
    connect(worker, &UploadWorker::progress, this, &P3D::uploadProgress);
    // The reply is read on the worker's thread, where it lives, and the worker
    // (with its network manager and the reply) goes when that thread ends.
    connect(
        worker, &UploadWorker::finished, worker,
        [this](QNetworkReply* reply) {
            // Copies the needed values while still on the reply's thread and touches no member of
            // this object; the rest happens in handleUpload() on this object's own thread.
            const UploadOutcome outcome = outcomeOf(reply);
            QMetaObject::invokeMethod(this, [this, outcome] { handleUpload(outcome); }, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(this, &P3D::stop, worker, &UploadWorker::stop);
    m_thread = thread;
    // Moved before the thread starts, so that started() runs the worker's start() on the new
    // thread.
    worker->moveToThread(thread);
    thread->start();
    // Has an effect only on a running thread, hence after start().
    thread->setPriority(QThread::IdlePriority);
}

void P3D::uploadProgress(qint64 sent, qint64 total)
{
    qDebug().noquote() << QStringLiteral("P3D::uploadProgress %1/%2").arg(sent).arg(total);
    // Qt reports a total of -1 when the size is unknown, and no percentage can be worked out from
    // that.
    if (total < 0 || !m_progress)
        return;
    // A press on Cancel takes effect at the next report. The flag limits stop() to one emission
    // and later tells failureOf() that the abort was wanted.
    if (m_progress->wasCanceled()) {
        if (!m_stopRequested) {
            m_stopRequested = true;
            emit stop();
        }
    } else if (total > 0) {
        // A window-modal progress dialog processes events in setValue: the
        // upload may end (and the dialog go) inside this call.
        m_progress->setValue(int(double(sent) * 100.0 / double(total)));
        if (!m_progress)
            return;
    }
    // The body is out and only the answer is pending, so the bar turns busy. Cancelling is
    // switched off, as the server may already be storing the model.
    if (sent == total) {
        m_progress->setLabelText(tr("Finalizing, please wait..."));
        m_progress->setRange(0, 0);
        if (auto* cancel = m_progress->findChild<QPushButton*>())
            cancel->setEnabled(false);
    }
}

// Takes copies of what failureOf() needs, so the result stays valid after the reply is deleted and
// can cross threads. The status is 0 if the server never answered.
P3D::UploadOutcome P3D::outcomeOf(QNetworkReply* reply)
{
    UploadOutcome o;
    o.error = reply->error();
    o.errorText = reply->errorString();
    o.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An aborted reply may already be closed, and a closed device cannot be read.
    o.body = reply->isOpen() ? reply->readAll() : QByteArray();
    return o;
}

// There are three results: a message means failure, an empty string with *shortId set means
// success, and an empty string with *shortId empty means the user cancelled.
QString P3D::failureOf(const UploadOutcome& reply, QString* shortId) const
{
    if (reply.status == 0) {
        // No answer from the server: a network failure, a time-out or a cancel.
        if (reply.error == QNetworkReply::OperationCanceledError && m_stopRequested)
            return QString();
        qDebug().noquote() << QStringLiteral("Network error %1: %2").arg(int(reply.error)).arg(reply.errorText)
                           << reply.body;
        return networkErrorMessage();
    }
    // The server answered: its status first, then the JSON.
    const QJsonDocument doc = QJsonDocument::fromJson(reply.body);
    // A body that is not a JSON object becomes an empty one, so its status reads as 0 and the
    // reply counts as a failure even with HTTP 200.
    const QJsonObject object = doc.isObject() ? doc.object() : QJsonObject();
    const int jsonStatus = object.value(QStringLiteral("status")).toInt();
    // Both levels must report success: HTTP 200 with "status":507 inside the JSON goes on to the
    // space message below.
    if (reply.status >= 200 && reply.status < 300 && jsonStatus == 200) {
        *shortId = object.value(QStringLiteral("result"))
                       .toObject()
                       .value(QStringLiteral("viewer_model"))
                       .toObject()
                       .value(QStringLiteral("shortid"))
                       .toString();
        // Without an identifier there is no page to open, so the success is reported as an unknown
        // error.
        if (shortId->isEmpty()) {
            qDebug().noquote() << QStringLiteral("P3D: the reply names no model: ") +
                                      QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
            return unknownErrorMessage();
        }
        return QString();
    }
    qDebug().noquote() << QStringLiteral("Server responce:\n") + QStringLiteral("HTTP %1 ").arg(reply.status) +
                              QString::fromUtf8(QJsonDocument(object).toJson());
    if (reply.status == 507 || jsonStatus == 507)
        return noSpaceMessage();
    if (!object.contains(QStringLiteral("error")))
        return unknownErrorMessage();
    const QJsonValue error = object.value(QStringLiteral("error"));
    // A plain string is shown as it is. Other values are wrapped first, as a JSON document needs
    // an object or array at the top: the number 5 is shown as {"error":5}.
    const QString text = error.isString() ? error.toString()
                                          : QString::fromUtf8(QJsonDocument(QJsonObject {{"error", error}})
                                                                  .toJson(QJsonDocument::Compact));
    qDebug().noquote() << QStringLiteral("P3D: server error: ") + text;
    return serverErrorMessage().arg(text);
}

// Entry for a caller that holds the reply itself; a null reply is handled as an empty outcome.
void P3D::uploadFinished(QNetworkReply* reply)
{
    handleUpload(reply ? outcomeOf(reply) : UploadOutcome {});
}

// A cancelled upload gives neither a message nor an identifier, so nothing is shown and only
// finish() runs.
void P3D::handleUpload(const UploadOutcome& outcome)
{
    QString shortId;
    const QString message = failureOf(outcome, &shortId);
    if (!message.isEmpty()) // may carry the service's own error text
        userinfo::standard_warn(m_parentWidget.data(), message, msg_Error, QMessageBox::Ok, Qt::PlainText);
    else if (!shortId.isEmpty())
        saved(shortId);
    finish();
}

void P3D::saved(const QString& shortId)
{
    const QString page = m_settings.modelPage(shortId);
    const QUrl url(page);
    // The finished address is parsed again and must still be https on the configured host;
    // otherwise no browser opens and uploaded() is not emitted.
    if (page.isEmpty() || url.scheme() != QLatin1String("https") ||
        url.host().compare(QUrl(m_settings.siteAddress).host(), Qt::CaseInsensitive) != 0) {
        qWarning().noquote() << QStringLiteral("P3D: model page refused: ") + page;
        return;
    }
    QDesktopServices::openUrl(url);
    emit uploaded(page);
}

void P3D::finish()
{
    // More than one signal can lead here, and closing and deletion must happen once.
    if (m_finished)
        return;
    m_finished = true;
    qDebug() << "P3D::finish";
    if (m_progress) {
        m_progress->close();
        m_progress->deleteLater();
        // Cleared at once, so progress reports still in the queue find no dialog and return.
        m_progress = nullptr;
    }
    // Deferred because this can run inside a signal of m_oauth, a member that an immediate delete
    // would destroy during its own emission.
    deleteLater();
}
