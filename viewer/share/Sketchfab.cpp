#include "share/Sketchfab.h"

#include "core/CommonConfig.h"

#include <QFile>
#include <QSettings>
#include <QWidget>

#include <sys/stat.h>

SketchfabSettings SketchfabSettings::fromDeployment()
{
    SketchfabSettings s;
    QSettings common(CCommonConfig::commonConfigPath(), QSettings::IniFormat);
    common.beginGroup(QStringLiteral("Deployment"));
    auto address = [&common](const char* key) {
        QString value = common.value(QLatin1String(key)).toString();
        while (value.endsWith(QLatin1Char('/')))
            value.chop(1);
        return value;
    };
    s.siteAddress = address("sketchfab_site_url");
    s.apiAddress = address("sketchfab_api_url");
    s.clientIdentifier = common.value(QStringLiteral("sketchfab_client_id")).toString();
    s.signUpAddress = common.value(QStringLiteral("sketchfab_signup_url")).toString();
    QString maker = common.value(QStringLiteral("link_info")).toString();
    if (!maker.isEmpty() && !maker.endsWith(QLatin1Char('/')))
        maker += QLatin1Char('/');
    s.redirectUri = maker;
    s.makerSiteName = common.value(QStringLiteral("maker_site_name")).toString();
    s.transferTimeoutMs = common.value(QStringLiteral("share_transfer_timeout_ms"), 60000).toInt();
    common.endGroup();
    s.siteName = QStringLiteral("Sketchfab");

    // The client secret lives in the owner-only key store, never beside the other settings.
    const QByteArray keyPath = QFile::encodeName(CCommonConfig::keyStorePath());
    struct stat st {};
    if (::stat(keyPath.constData(), &st) == 0 && !(st.st_mode & (S_IRWXG | S_IRWXO))) {
        QSettings keys(CCommonConfig::keyStorePath(), QSettings::IniFormat);
        s.clientSecret = keys.value(QStringLiteral("sketchfab_client_secret")).toString();
    }
    return s;
}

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

bool SketchfabSettings::isServiceAddress(const QUrl& url) const
{
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
        !url.userInfo().isEmpty())
        return false;
    for (const QString& configured : {siteAddress, apiAddress}) {
        const QUrl base(configured);
        if (base.scheme() == QLatin1String("https") && !base.host().isEmpty() &&
            url.host().compare(base.host(), Qt::CaseInsensitive) == 0 && url.port(443) == base.port(443))
            return true;
    }
    return false;
}

Sketchfab::Sketchfab(QObject* parent)
    : QObject(parent)
    , m_settings(SketchfabSettings::fromDeployment())
{
}

Sketchfab::~Sketchfab() = default;

void Sketchfab::share(const QString&, const QString&, const QString&, std::shared_ptr<QFile>, std::shared_ptr<QFile>,
                      std::shared_ptr<QFile>, QWidget*)
{
}
void Sketchfab::authenticate() {}
void Sketchfab::showLoginWindow(QAuthenticator*) {}
void Sketchfab::transferFiles() {}
void Sketchfab::finish() {}
void Sketchfab::uploadProgress(qint64, qint64) {}
void Sketchfab::uploadFinished(QNetworkReply*) {}
void Sketchfab::infoFinished() {}
void Sketchfab::cancel()
{
    m_cancelled = true;
}
void Sketchfab::uploadJob() {}
void Sketchfab::end(const QString&) {}

std::shared_ptr<QFile> sketchfabZipJob(std::shared_ptr<QFile>, std::shared_ptr<QFile>, std::shared_ptr<QFile>)
{
    return nullptr;
}
