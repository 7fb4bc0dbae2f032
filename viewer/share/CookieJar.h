#pragma once

#include <QNetworkCookieJar>
#include <QString>

// A cookie jar kept in "cookies.ini" of the common settings folder, with each
// cookie sealed (SealedValue) under the per-user key. Loaded on request; once
// loaded, every change and the destructor write the file back. A store never
// loaded never touches the file. A load, a save, a clear and a
// setCookiesFromUrl each ask the credential store at most once for the key
// (SealKeyStore::Operation). Main thread only.
class CookieJar : public QNetworkCookieJar
{
    Q_OBJECT
public:
    explicit CookieJar(QObject* parent = nullptr);
    ~CookieJar() override;

    // Reads the file once; later calls do nothing. Damaged, foreign or (once
    // the file is sealed) unsealed entries are skipped with a log line; older
    // unsealed files are read and written back sealed. Entries that cannot be
    // opened for want of a key are absent, and the file is then never written
    // by this jar, so they are there again once the key is back.
    void load();
    // Writes the file when loaded (and not kept, see load). Without a sealing
    // key the file is left as it is (logged), so no cookie is written in the
    // clear.
    void save();
    // When loaded: deletes every cookie and writes the file (unless kept).
    void clear();
    bool isEmpty() const;

    QList<QNetworkCookie> allCookies() const;
    QList<QNetworkCookie> cookiesForUrl(const QUrl& url) const override;
    bool setCookiesFromUrl(const QList<QNetworkCookie>& cookieList, const QUrl& url) override;
    bool insertCookie(const QNetworkCookie& cookie) override;
    bool updateCookie(const QNetworkCookie& cookie) override;
    bool deleteCookie(const QNetworkCookie& cookie) override;

    static QString storePath();

private:
    QString m_path;
    bool m_loaded = false;
    bool m_keepFile = false; // some entries could not be opened: the file stays as it is
};
