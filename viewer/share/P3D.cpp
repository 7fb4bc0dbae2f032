#include "share/P3D.h"

#include "core/CommonConfig.h"

#include <QCoreApplication>
#include <QSettings>
#include <QWidget>

QString networkErrorMessage()
{
    return QCoreApplication::translate(
               "QObject", "Upload failed due to network error. Check your internet connection and try again!") +
           QStringLiteral(" ") + QStringLiteral(" Err. [0x2200:01]");
}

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

QString makerSiteName()
{
    QSettings common(CCommonConfig::commonConfigPath(), QSettings::IniFormat);
    return common.value(QStringLiteral("Deployment/maker_site_name")).toString();
}

P3DSettings P3DSettings::fromDeployment()
{
    P3DSettings s;
    QSettings common(CCommonConfig::commonConfigPath(), QSettings::IniFormat);
    common.beginGroup(QStringLiteral("Deployment"));
    s.siteAddress = common.value(QStringLiteral("p3d_site_url")).toString();
    while (s.siteAddress.endsWith(QLatin1Char('/')))
        s.siteAddress.chop(1);
    s.uploadAddress = QUrl(common.value(QStringLiteral("p3d_upload_url")).toString());
    s.clientIdentifier = common.value(QStringLiteral("p3d_client_id")).toString();
    QString maker = common.value(QStringLiteral("link_info")).toString();
    if (!maker.isEmpty() && !maker.endsWith(QLatin1Char('/')))
        maker += QLatin1Char('/');
    s.redirectUri = maker;
    s.makerSiteName = common.value(QStringLiteral("maker_site_name")).toString();
    s.transferTimeoutMs = common.value(QStringLiteral("share_transfer_timeout_ms"), 60000).toInt();
    common.endGroup();
    s.siteName = QStringLiteral("P3D");
    return s;
}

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
    , m_diffuse(std::move(diffuse))
    , m_normal(std::move(normal))
    , m_snapshot(std::move(snapshot))
    , m_settings(P3DSettings::fromDeployment())
{
}

P3D::~P3D() = default;

void P3D::authenticate() {}
void P3D::transferFiles() {}
void P3D::finish() {}
void P3D::uploadProgress(qint64, qint64) {}
void P3D::uploadFinished(QNetworkReply*) {}
void P3D::saved(const QString&) {}
QString P3D::failureOf(QNetworkReply*, QString*) const
{
    return QString();
}
