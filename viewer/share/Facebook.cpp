/*
 * Runs the share dialog in an embedded web view and turns its navigations into a dialog result.
 * The constructor builds the address from the deployment settings and starts loading; Page records
 * each main-frame navigation in the owner, ChangedUrl() accepts on reaching the redirect host, and
 * loadFinished() decides whether a failed load is final. The m_accepted and m_failed flags let the
 * first outcome win, so late signals and timers change nothing.
 */
#include "share/Facebook.h"
#include "core/SettingsFile.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSettings>
#include <QTimer>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "core/CommonConfig.h"
#include "core/UserInfo.h"
#include "core/WebProfile.h"
#include "share/CookieJar.h"

namespace {

// Opens the settings on every call. An undecodable file and a missing key both give an empty
// string, which callers treat as not configured.
QString deploymentValue(const char* key)
{
    QSettings common(CCommonConfig::commonConfigPath(), QSettings::IniFormat);
    if (!qiv::settingsDecode(common))
        return QString();
    common.beginGroup(QStringLiteral("Deployment"));
    return common.value(QLatin1String(key)).toString().trimmed();
}

QByteArray queryItem(const char* key, const QString& value)
{
    // Encodes everything but unreserved characters: a value "a&b" becomes "a%26b" and cannot start
    // a new item.
    return QByteArray(key) + '=' + QUrl::toPercentEncoding(value);
}

} // namespace

// Counts the main-frame navigations the page starts, server and client
// redirects included, and keeps the address of the latest.
class Facebook::Page : public QWebEnginePage
{
public:
    Page(Facebook* owner, QObject* parent)
        : QWebEnginePage(parent)
        , m_owner(owner)
    {
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override
    {
        // Frames inside the page are left out, so their traffic cannot make a failed main page
        // look replaced. The base class still decides whether the navigation goes ahead.
        if (isMainFrame) {
            ++m_owner->m_navigations;
            m_owner->m_lastNavigation = url;
        }
        return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
    }

private:
    Facebook* m_owner;
};

QString Facebook::redirectUri()
{
    const QUrl site(deploymentValue("link_info"));
    // A host name written without a scheme parses as a path, so its host is empty and it is
    // refused.
    if (!site.isValid() || site.host().isEmpty())
        return QString();
    return site.toString(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo |
                         QUrl::StripTrailingSlash);
}

QUrl Facebook::shareDialogUrl(const QString& url)
{
    QUrl dialog(deploymentValue("facebook_url"));
    if (!dialog.isValid() || dialog.host().isEmpty())
        return QUrl();
    // Replaces any path in the configured address; its query and fragment are replaced or dropped
    // below.
    dialog.setPath(QStringLiteral("/dialog/share"));
    // Built by hand so that '&', '#', '+' or '=' in the model address stay inside its value.
    const QByteArray query = queryItem("app_id", deploymentValue("facebook_app_id")) + '&' +
                             queryItem("display", QStringLiteral("popup")) + '&' + queryItem("href", url) + '&' +
                             queryItem("redirect_uri", redirectUri());
    // The text is already encoded and pure ASCII, so StrictMode takes it as it is, without trying
    // to repair it.
    dialog.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    dialog.setFragment(QString());
    return dialog;
}

Facebook::Facebook(QString url)
    : QDialog(nullptr)
{
    qivWebProfile(); // the default profile, in the viewer's own folder, before the page exists
    m_view = new QWebEngineView(this);
    m_view->setPage(new Page(this, m_view));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);

    m_cookieJar = new CookieJar(this);
    m_cookieJar->load();
    m_view->page()->profile()->cookieStore()->loadAllCookies();

    // Connected before the load starts, so no early signal is missed.
    connect(m_view, SIGNAL(urlChanged(QUrl)), this, SLOT(ChangedUrl(QUrl)));
    connect(m_view, SIGNAL(loadFinished(bool)), this, SLOT(loadFinished(bool)));

    // Stored once for ChangedUrl(); it stays empty when the web site is not configured.
    m_redirectHost = QUrl(redirectUri()).host(QUrl::FullyDecoded);
    const QUrl address = shareDialogUrl(url);
    if (address.isEmpty()) {
        // Reported like an unreachable site, once the dialog runs.
        qWarning() << "Facebook: the social network's address is not configured";
        // Deferred because done() has no use before the dialog runs. No navigation has been
        // recorded, so loadFinished() skips its replacement check and the error appears after the
        // grace period.
        QTimer::singleShot(0, this, [this] { loadFinished(false); });
    } else {
        m_view->load(address);
    }

    m_view->setContextMenuPolicy(Qt::NoContextMenu);
    setWindowFlags(windowFlags() | Qt::CustomizeWindowHint | Qt::WindowMaximizeButtonHint);
    setWindowTitle(tr("Uploading to Facebook"));
    resize(1024, 680);
}

Facebook::~Facebook()
{
    // The view is destroyed with the dialog's children, after this destructor body; its signals
    // must no longer reach the slots by then.
    m_view->disconnect(this);
    m_cookieJar->deleteLater();
}

void Facebook::ChangedUrl(const QUrl& url)
{
    qDebug() << "ChangedUrl" << url.toString(QUrl::RemoveUserInfo);
    // The test for an empty redirect host matters: pages without a host, such as about:blank,
    // would otherwise match it and accept the dialog.
    if (m_accepted || m_failed || m_redirectHost.isEmpty())
        return;
    // Only the host counts, without regard to case; path and query are ignored, and a subdomain is
    // not a match.
    if (url.host(QUrl::FullyDecoded).compare(m_redirectHost, Qt::CaseInsensitive) != 0)
        return;
    // Set before closing, so that a load aborted by the closing is not reported as a failure.
    m_accepted = true;
    done(1);
}

void Facebook::loadFinished(bool ok)
{
    qDebug().noquote() << QStringLiteral("loadFinished") + QStringLiteral(" OK: ") +
                              (ok ? QStringLiteral("true") : QStringLiteral("false"));
    if (ok || m_accepted || m_failed)
        return;
    // A real failure commits an error page for the address that failed; a
    // navigation that a newer one replaced ends without committing, and the
    // newer one may be asked for only just after that end.
    const QUrl shown = m_view->page()->url();
    // Trailing slashes are ignored, as the shown and the requested address may differ in just
    // that.
    if (!m_lastNavigation.isEmpty() && shown.adjusted(QUrl::StripTrailingSlash) !=
                                           m_lastNavigation.adjusted(QUrl::StripTrailingSlash)) {
        qDebug() << "loadFinished: the failed navigation was replaced";
        return;
    }
    // Remembers the count at the time of failure. If it is 3 now and 4 when the timer fires, a
    // newer navigation took over and nothing is reported; if it is still 3, the failure is final.
    const quint64 navigations = m_navigations;
    // With the dialog as context, the timer's call is dropped if the dialog is destroyed first.
    QTimer::singleShot(ReplacementGraceMs, this, [this, navigations] {
        // Checked again, as the dialog may have been accepted, or another timer may have reported,
        // during the wait.
        if (m_accepted || m_failed)
            return;
        if (m_navigations != navigations) {
            qDebug() << "loadFinished: the failed navigation was replaced";
            return;
        }
        // Set before the box is shown, so that another failure arriving meanwhile does not bring
        // up a second one.
        m_failed = true;
        userinfo::standard_error(nullptr,
                                 tr("Could not connect to Facebook, please check your internet connection.") +
                                     QStringLiteral(" Err. [0x2200:08]"),
                                 QCoreApplication::translate("QObject", "An error occurred"), QMessageBox::Ok);
        done(0);
    });
}
