/*
 * Carries one model share through a chain of asynchronous steps. share() starts the zip job on the
 * thread pool and then the sign-in; a successful sign-in starts uploadJob() on a pool thread,
 * which waits for the zip, posts it and queues the outcome back to the object's own thread. There
 * handleUpload() asks for the model's details and infoFinished() opens the viewer page. The chain
 * is left through end(), whose first call decides the result. The settings struct supplies the
 * addresses and also judges those that the server sends back.
 */
#include "share/Sketchfab.h"
#include "core/SettingsFile.h"

#include "core/CommonConfig.h"
#include "share/P3D.h"
#include "share/ShareTools.h"
#include "share/SketchfabLoginDialog.h"

#include <QAuthenticator>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QWidget>
#include <QtConcurrent>

SketchfabSettings SketchfabSettings::fromDeployment()
{
    SketchfabSettings s;
    s.siteName = QStringLiteral("Sketchfab");
    QSettings common(CCommonConfig::commonConfigPath(), QSettings::IniFormat);
    // On a failed decode just siteName is set; isComplete() then fails and authenticate() ends the
    // share before any network traffic.
    if (!qiv::settingsDecode(common))
        return s;
    common.beginGroup(QStringLiteral("Deployment"));
    // Paths such as "/oauth2/token/" are appended to these addresses, so a trailing "/" kept here
    // would yield "//oauth2/token/".
    s.siteAddress = withoutTrailingSlashes(common.value(QStringLiteral("sketchfab_site_url")).toString());
    s.apiAddress = withoutTrailingSlashes(common.value(QStringLiteral("sketchfab_api_url")).toString());
    s.clientIdentifier = common.value(QStringLiteral("sketchfab_client_id")).toString();
    s.signUpAddress = common.value(QStringLiteral("sketchfab_signup_url")).toString();
    const ModelServiceDeployment shared = ModelServiceDeployment::read(common);
    s.redirectUri = shared.redirectUri;
    s.makerSiteName = shared.makerSiteName;
    s.transferTimeoutMs = shared.transferTimeoutMs;
    common.endGroup();

    // The client secret lives in the owner-only key store, never beside the other settings.
    s.clientSecret = CCommonConfig::keyStoreValue(QStringLiteral("sketchfab_client_secret"));
    return s;
}

// An unset address has neither scheme nor host and fails here just as a plain http one does. The
// redirect address is required too; the sign-up address and maker name may be missing.
bool SketchfabSettings::isComplete() const
{
    const QUrl site(siteAddress);
    const QUrl api(apiAddress);
    return site.scheme() == QLatin1String("https") && !site.host().isEmpty() &&
           api.scheme() == QLatin1String("https") && !api.host().isEmpty() && !clientIdentifier.isEmpty() &&
           !clientSecret.isEmpty() && !redirectUri.isEmpty();
}

QString SketchfabSettings::authorizationUrl() const
{
    return siteAddress + QStringLiteral("/oauth2/authorize/");
}

QString SketchfabSettings::tokenUrl() const
{
    return siteAddress + QStringLiteral("/oauth2/token/");
}

QUrl SketchfabSettings::modelsAddress() const
{
    return QUrl(apiAddress + QStringLiteral("/v3/models"));
}

namespace {

// Compares scheme, host and port, but not the path. port(443) fills in the https default, so an
// address without a port matches one that spells out ":443", while ":8443" does not. An empty or
// non-https configured address matches nothing.
bool onHost(const QUrl& url, const QString& configured)
{
    const QUrl base(configured);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() &&
           url.userInfo().isEmpty() && base.scheme() == QLatin1String("https") && !base.host().isEmpty() &&
           url.host().compare(base.host(), Qt::CaseInsensitive) == 0 && url.port(443) == base.port(443);
}

} // namespace

bool SketchfabSettings::isSiteAddress(const QUrl& url) const
{
    return onHost(url, siteAddress);
}

bool SketchfabSettings::isApiAddress(const QUrl& url) const
{
    return onHost(url, apiAddress);
}

Sketchfab::Sketchfab(QObject* parent)
    : QObject(parent)
    , m_settings(SketchfabSettings::fromDeployment())
{
}

Sketchfab::~Sketchfab()
{
    // The zip job holds its own references to the files and uses no member of this object. A
    // default-constructed future counts as finished, so an object that never shared does not block
    // here.
    m_archive.waitForFinished();
}

void Sketchfab::share(const QString& name, const QString& description, const QString& tags,
                      std::shared_ptr<QFile> obj, std::shared_ptr<QFile> diffuse, std::shared_ptr<QFile> normal,
                      QWidget* parent)
{
    emit progress(-1);
    emit progressFormat(tr("Preparing, please wait..."));
    m_name = name;
    m_description = description;
    m_tags = tags;
    m_parentWidget = parent;
    // Packing runs while the user signs in. The future is stored before authenticate(), since a
    // successful sign-in leads to uploadJob(), which reads it.
    m_archive = QtConcurrent::run(&sketchfabZipJob, obj, diffuse, normal);
    authenticate();
}

void Sketchfab::authenticate()
{
    if (!m_settings.isComplete()) {
        qWarning() << "Sketchfab: the service is not configured (Deployment settings sketchfab_site_url,"
                      " sketchfab_api_url, sketchfab_client_id, link_info; sketchfab_client_secret in the key store)";
        end(unknownErrorMessage());
        return;
    }
    m_oauth.setAuthorizationUrl(m_settings.authorizationUrl());
    m_oauth.setTokenUrl(m_settings.tokenUrl());
    m_oauth.setRedirectURI(m_settings.redirectUri);
    m_oauth.setScope(QStringLiteral("write"));
    m_oauth.setClientIdentifier(m_settings.clientIdentifier);
    m_oauth.setLoginWindowTitle(tr("Uploading %1 to ").arg(m_name) + m_settings.siteName);
    m_oauth.setLoginWindowIcon(QIcon(QStringLiteral(":/UI/icons/sketchfab.png")));
    m_oauth.addQueryItem(OAuth2::RefreshStep, QStringLiteral("client_secret"), m_settings.clientSecret);

    // Direct, because the handler fills in the authenticator it gets by pointer: the credentials
    // must be there when the emission returns.
    connect(&m_oauth, &OAuth2::authenticationRequired, this, &Sketchfab::showLoginWindow, Qt::DirectConnection);
    connect(&m_oauth, &OAuth2::authenticated, this, &Sketchfab::transferFiles);
    connect(&m_oauth, &OAuth2::canceled, this, &Sketchfab::finish);
    connect(&m_oauth, &OAuth2::error, this, &Sketchfab::finish);

    m_oauth.authenticate(OAuth2::PasswordGrant);
}

void Sketchfab::showLoginWindow(QAuthenticator* authenticator)
{
    // The QPointer yields null once the parent widget is gone, and the dialog then opens without a
    // parent. A rejected dialog leaves the authenticator untouched.
    SketchfabLoginDialog dialog(m_parentWidget.data());
    if (dialog.exec() != QDialog::Accepted)
        return;
    authenticator->setUser(dialog.username());
    authenticator->setPassword(dialog.password());
    // HTTP Basic form: identifier and secret joined by ":" and Base64-encoded. This names the
    // application, whereas the user and password above name the person.
    const QByteArray client = (m_settings.clientIdentifier + QLatin1Char(':') + m_settings.clientSecret).toUtf8();
    authenticator->setOption(QStringLiteral("Authorization"), QByteArray("Basic " + client.toBase64()));
}

void Sketchfab::transferFiles()
{
    qDebug() << "Sketchfab::transferFiles";
    m_accessToken = m_oauth.accessToken();
    (void)QtConcurrent::run([this] { uploadJob(); });
}

// Runs on a pool thread, so it brings its own event loop and keeps the manager, reply and body
// local to this function. Results go back as queued calls that run in the object's own thread;
// end() and handleUpload() must not be called directly from here.
void Sketchfab::uploadJob()
{
    // Blocks until the zip job is done. The future keeps its own reference, so the temporary
    // archive outlives this local pointer.
    std::shared_ptr<QFile> archive = m_archive.result();
    if (!ShareTools::VerifyFile(archive)) {
        QMetaObject::invokeMethod(
            this, [this] { end(tr("Fail to compress files for upload!") + QStringLiteral(" Err. [0x2200:07]")); },
            Qt::QueuedConnection);
        return;
    }

    QHttpMultiPart multiPart(QHttpMultiPart::FormDataType);
    ShareTools::AddFormField(&multiPart, QStringLiteral("name"), m_name.toUtf8());
    ShareTools::AddFormField(&multiPart, QStringLiteral("tags"),
                             (m_tags + QStringLiteral(" scan 3d-scan qiv-scanner")).toUtf8());
    ShareTools::AddFormField(&multiPart, QStringLiteral("description"), m_description.toUtf8());
    ShareTools::AddFormField(&multiPart, QStringLiteral("isInspectable"), QByteArrayLiteral("true"));
    ShareTools::AddFormField(&multiPart, QStringLiteral("license"), QByteArrayLiteral("by-nc-sa"));
    ShareTools::AddFileField(&multiPart, QStringLiteral("modelFile"), archive);

    // The token goes only to the configured interface host: no redirect is followed.
    QNetworkRequest request(m_settings.modelsAddress());
    request.setRawHeader("Authorization", "Bearer " + m_accessToken.toUtf8());
    // A redirect therefore comes back as a plain 3xx status, which handleUpload() treats as a
    // failure because it is not 201.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(m_settings.transferTimeoutMs);

    qDebug() << "Start uploading";
    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.post(request, &multiPart);
    QEventLoop loop;
    connect(reply, &QNetworkReply::uploadProgress, this, &Sketchfab::uploadProgress);
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The reply belongs to this thread, so a stop() emitted in the object's thread is queued and
    // abort() runs from the loop below.
    connect(this, &Sketchfab::stop, reply, &QNetworkReply::abort);
    emit progress(0);
    emit progressFormat(tr("Uploading %p%"));
    // quit() has no effect on a loop that is not running yet, so entering it after the reply has
    // finished would wait forever.
    if (!reply->isFinished())
        loop.exec();

    // Everything the main thread needs, read here where the reply lives; the
    // reply, its manager and the body go with this job.
    UploadOutcome outcome;
    outcome.error = reply->error();
    outcome.errorText = reply->errorString();
    // Without an HTTP answer the attribute is missing and toInt() gives 0, the value
    // handleUpload() tests first.
    outcome.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    outcome.body = reply->readAll();
    disconnect(this, &Sketchfab::stop, reply, nullptr);
    delete reply;
    qDebug() << "Uploading thread finished";
    QMetaObject::invokeMethod(
        this, [this, outcome] { handleUpload(outcome); }, Qt::QueuedConnection);
}

void Sketchfab::uploadProgress(qint64 sent, qint64 total)
{
    qDebug().noquote() << QStringLiteral("uploadProgress %1/%2").arg(sent).arg(total);
    if (total < 0)
        return;
    if (m_cancelled) {
        // More reports may arrive after the abort request, so the flag keeps stop() to one
        // emission. handleUpload() reads it to recognise the user's cancel.
        if (!m_stopRequested) {
            m_stopRequested = true;
            emit stop();
        }
    } else if (total > 0) {
        // 512 of 2048 bytes gives 25. The total > 0 test keeps a 0 of 0 report out of the
        // division.
        emit progress(int(double(sent) * 100.0 / double(total)));
    }
    // Qt may close a transfer with a second report of 0 of 0: finalize once.
    if (sent == total && !m_finalizing) {
        // All bytes are out but the server's answer is pending: the bar turns busy and cancelling
        // is switched off, as it depends on further progress reports.
        m_finalizing = true;
        emit canCancel(false);
        emit progress(-1);
        emit progressFormat(tr("Finalizing, please wait..."));
        emit canCancel(false);
    }
}

void Sketchfab::uploadFinished(QNetworkReply* reply)
{
    if (!reply)
        return;
    UploadOutcome outcome;
    outcome.error = reply->error();
    outcome.errorText = reply->errorString();
    outcome.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    outcome.body = reply->readAll();
    reply->deleteLater();
    handleUpload(outcome);
}

namespace {

// Yields an empty object for a body that is not a JSON object, such as an HTML error page, so
// callers can look up keys without a check and get empty values.
QJsonObject jsonObject(const QByteArray& body)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    return doc.isObject() ? doc.object() : QJsonObject();
}

QString jsonText(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson());
}

// The failure text of a server's answer other than the expected success.
QString serverFailure(int status, const QJsonObject& object)
{
    qDebug().noquote() << QStringLiteral("Server responce:\n") + QStringLiteral("HTTP %1 ").arg(status) +
                              jsonText(object);
    if (status == 507 || object.value(QStringLiteral("status")).toInt() == 507)
        return noSpaceMessage();
    if (!object.contains(QStringLiteral("error")))
        return unknownErrorMessage();
    const QJsonValue error = object.value(QStringLiteral("error"));
    // A non-string error is wrapped again, because QJsonDocument takes an object or array but no
    // bare value: an error of {"detail":"x"} is shown as {"error":{"detail":"x"}}.
    const QString text = error.isString() ? error.toString()
                                          : QString::fromUtf8(QJsonDocument(QJsonObject {{"error", error}})
                                                                  .toJson(QJsonDocument::Compact));
    return serverErrorMessage().arg(text);
}

} // namespace

void Sketchfab::handleUpload(const UploadOutcome& outcome)
{
    qDebug() << "uploadFinished";
    if (outcome.status == 0) {
        // No answer from the server: a cancel, a time-out or a network failure.
        if (outcome.error == QNetworkReply::OperationCanceledError && m_stopRequested) {
            // An abort asked for through stop() is the user's own cancel and ends quietly; a
            // cancelled operation without that flag goes on to the network error below.
            end(QString());
            return;
        }
        qDebug().noquote() << QStringLiteral("Network error: ") + outcome.errorText + QLatin1Char(' ') +
                                  QString::fromUtf8(outcome.body);
        end(networkErrorMessage());
        return;
    }
    const QJsonObject object = jsonObject(outcome.body);
    if (outcome.status != 201) {
        end(serverFailure(outcome.status, object));
        return;
    }
    qDebug().noquote() << jsonText(object);
    // The next request carries the access token to an address taken from the answer, so it is
    // checked first. A missing or non-string "uri" becomes empty text and is refused too.
    const QString uri = object.value(QStringLiteral("uri")).toString();
    const QUrl url(uri, QUrl::StrictMode);
    if (uri.isEmpty() || !m_settings.isApiAddress(url)) {
        qWarning().noquote() << QStringLiteral("Sketchfab: model address refused (not https on the interface host): ") +
                                    uri;
        end(unknownErrorMessage());
        return;
    }
    if (!m_infoManager) {
        m_infoManager = new QNetworkAccessManager(this);
        m_infoManager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    }
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + m_accessToken.toUtf8());
    request.setTransferTimeout(m_settings.transferTimeoutMs);
    QNetworkReply* reply = m_infoManager->get(request);
    connect(reply, &QNetworkReply::finished, this, &Sketchfab::infoFinished);
    qDebug() << "Retreiving model details";
}

void Sketchfab::infoFinished()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply)
        return;
    qDebug() << "Model details received";
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    // With redirects left unfollowed, a 3xx answer sets no reply error, so the status range is
    // tested as well.
    if (reply->error() != QNetworkReply::NoError || status < 200 || status >= 300) {
        qDebug().noquote() << QStringLiteral("Network error: ") + reply->errorString() + QLatin1Char(' ') +
                                  QString::fromUtf8(body);
        end(networkErrorMessage());
        return;
    }
    const QJsonObject object = jsonObject(body);
    const QString viewer = object.value(QStringLiteral("viewerUrl")).toString();
    if (viewer.isEmpty()) {
        qDebug().noquote() << QStringLiteral("Fail to parse model url: ") + jsonText(object);
        end(unknownErrorMessage());
        return;
    }
    // The address goes to the system's URL handler, which acts on other schemes too, so just an
    // https page on the site host is passed on. StrictMode makes a malformed address invalid.
    const QUrl url(viewer, QUrl::StrictMode);
    if (!m_settings.isSiteAddress(url)) {
        qWarning().noquote() << QStringLiteral("Sketchfab: viewer address refused (not https on the site host): ") +
                                    viewer;
        end(unknownErrorMessage());
        return;
    }
    QDesktopServices::openUrl(url);
    emit uploaded(viewer);
    end(QString());
}

void Sketchfab::finish()
{
    qDebug() << "Sketchfab::finish";
    end(QString());
}

void Sketchfab::cancel()
{
    m_cancelled = true;
}

// Ends the share. m_ended lets the first call win, so a late signal cannot emit finished() again;
// an empty message skips error(). deleteLater() is needed because callers are still running inside
// this object's methods: with incomplete settings even share() itself has not returned yet.
void Sketchfab::end(const QString& message)
{
    if (m_ended)
        return;
    m_ended = true;
    if (!message.isEmpty())
        emit error(message);
    emit finished();
    deleteLater();
}

namespace {

// The file names (as written) of the material files an OBJ file's "mtllib"
// statements name.
QStringList materialLibraries(const QString& objPath)
{
    QStringList names;
    QFile in(objPath);
    if (!in.open(QIODevice::ReadOnly))
        return names;
    while (!in.atEnd()) {
        const QByteArray line = in.readLine().trimmed();
        // The keyword must be followed by a blank: "mtllibs a.mtl" fails at index 6. The size test
        // keeps at(6) in range for a bare "mtllib".
        if (!line.startsWith("mtllib") || line.size() < 7 || !QChar(line.at(6)).isSpace())
            continue;
        // "my part.mtl" stays one name if such a file exists beside the model; otherwise it
        // becomes "my" and "part.mtl".
        const QString rest = QString::fromUtf8(line.mid(7)).trimmed();
        if (rest.isEmpty())
            continue;
        // One name with blanks, or several names separated by blanks.
        if (QFileInfo::exists(QFileInfo(objPath).dir().filePath(rest)))
            names << rest;
        else
            names << rest.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    }
    return names;
}

// The texture file names that normal-map statements of the material files use.
QStringList normalMapNames(const QStringList& materialPaths)
{
    static const QStringList keys {QStringLiteral("norm"), QStringLiteral("map_bump"), QStringLiteral("bump"),
                                   QStringLiteral("map_kn")};
    QStringList names;
    for (const QString& path : materialPaths) {
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly))
            continue;
        while (!in.atEnd()) {
            const QString line = QString::fromUtf8(in.readLine()).trimmed();
            const QStringList words = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
            if (words.size() < 2 || !keys.contains(words.first().toLower()))
                continue;
            // The file name follows any options: "map_Bump -bm 0.5 tex/n.png" yields "n.png".
            const QString name = QFileInfo(words.last()).fileName();
            if (!name.isEmpty() && !names.contains(name))
                names << name;
        }
    }
    return names;
}

// A file inside the folder (or below it), resolved without following a name out of it.
QString fileInFolder(const QDir& folder, const QString& name)
{
    const QFileInfo info(folder.filePath(name));
    if (!info.isFile())
        return QString();
    // Canonical paths have ".." and symbolic links resolved, so the prefix test sees the real
    // location. The "/" added to the root matters: for the folder /a/b, a file in /a/bc would
    // otherwise pass.
    const QString canonical = info.canonicalFilePath();
    const QString root = folder.canonicalPath() + QLatin1Char('/');
    return canonical.startsWith(root) ? canonical : QString();
}

} // namespace

std::shared_ptr<QFile> sketchfabZipJob(std::shared_ptr<QFile> obj, std::shared_ptr<QFile> diffuse,
                                       std::shared_ptr<QFile> normal)
{
    if (!obj)
        return nullptr;
    QStringList files {obj->fileName()};
    const QDir folder = QFileInfo(obj->fileName()).absoluteDir();
    QStringList materials;
    for (const QString& name : materialLibraries(obj->fileName())) {
        const QString path = fileInFolder(folder, name);
        if (path.isEmpty()) {
            qDebug().noquote() << QStringLiteral("Material file not found beside the model: ") + name;
            continue;
        }
        if (materials.contains(path))
            continue;
        qDebug().noquote() << QStringLiteral("Find material ") + name;
        materials << path;
    }
    files << materials;
    if (diffuse)
        files << diffuse->fileName();

    // The inverted normal map is stored under the name the material file gives
    // the normal map, so the archive's model finds it.
    QTemporaryDir flippedFolder(QDir::tempPath() + QStringLiteral("/sketchfab_normal_XXXXXX"));
    // The folder is declared outside this block because ZipFiles() reads the copy later;
    // QTemporaryDir removes it when the function returns.
    if (normal) {
        std::shared_ptr<QFile> flipped = ShareTools::FlipNormalMap(normal);
        if (flipped && flippedFolder.isValid()) {
            const QString own = QFileInfo(normal->fileName()).fileName();
            const QStringList named = normalMapNames(materials);
            QString entry = own;
            bool matched = false;
            // Case is ignored in the match, but the material's spelling is taken: a map
            // "Normal.PNG" and a material naming "normal.png" give the entry "normal.png".
            for (const QString& n : named) {
                if (n.compare(own, Qt::CaseInsensitive) == 0) {
                    entry = n;
                    matched = true;
                    break;
                }
            }
            // Without a match, a lone name is taken to mean this map; with several the choice
            // would be a guess, so the map's own name stays.
            if (!matched && named.size() == 1)
                entry = named.first();
            const QString copy = flippedFolder.filePath(entry);
            if (QFile::copy(flipped->fileName(), copy))
                files << copy;
            else
                qDebug() << "Sketchfab: cannot stage the inverted normal map; sent without it";
        }
    }

    auto archive = std::make_shared<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/sketchfab_upload_XXXXXX.zip"));
    // open() creates the file and settles its name, which ZipFiles() needs. QTemporaryFile deletes
    // it when the last shared pointer goes.
    if (!archive->open())
        return nullptr;
    if (!ShareTools::ZipFiles(archive->fileName(), files))
        return nullptr;
    return archive;
}
