#pragma once

#include <QDialog>
#include <QString>
#include <QUrl>

class CookieJar;
class QWebEngineView;

// The social network's share dialog for one published model, in an embedded
// browser window. Closes as accepted (1) on the first page of the maker's web
// host, where the share dialog redirects after posting; a page that cannot be
// loaded shows the 0x2200:08 box once and closes the dialog as rejected (0).
// Failures of navigations that a newer one replaced, and any failure after
// the dialog was accepted, are not reported. The settings, read when the
// dialog is made (group "Deployment" of "commonconfig.ini", no built-in
// values): "facebook_url" (the social network's address), "facebook_app_id",
// and the maker's web site "link_info" as the redirect target. Created
// without parent and run modally; main thread.
class Facebook : public QDialog
{
    Q_OBJECT
public:
    static constexpr int ReplacementGraceMs = 250;

    explicit Facebook(QString url);
    ~Facebook() override;

    // The share-dialog address for the model address `url`: "/dialog/share"
    // with app_id, display=popup, href and redirect_uri, each value fully
    // percent-encoded. Empty when the social network is not configured.
    static QUrl shareDialogUrl(const QString& url);
    // The maker's web site reduced to scheme and authority, no trailing slash.
    static QString redirectUri();

    QWebEngineView* view() const { return m_view; }

public slots:
    void ChangedUrl(const QUrl& url);
    void loadFinished(bool ok);

private:
    class Page;

    QWebEngineView* m_view = nullptr;
    CookieJar* m_cookieJar = nullptr;
    QString m_redirectHost;
    // Main-frame navigations asked for so far and the latest one's address: a
    // failure is reported only when it belongs to the latest navigation and
    // no newer one follows within ReplacementGraceMs.
    quint64 m_navigations = 0;
    QUrl m_lastNavigation;
    bool m_accepted = false;
    bool m_failed = false;
};
