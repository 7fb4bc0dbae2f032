/*
 * Keeps the cookies of a QNetworkCookieJar in an INI file, one sealed value per array entry.
 * load() opens the entries and feeds them through insertCookie(); afterwards the overridden
 * mutators call the base class and then save(), which rewrites the whole array. Two flags steer
 * this: until m_loaded is set, save() and clear() do nothing, and m_keepFile blocks writing for
 * the rest of the jar's life. Nested calls each open a SealKeyStore::Operation, so that a group of
 * saves shares one key look-up.
 */
#include "share/CookieJar.h"
#include "core/SettingsFile.h"

#include "share/SealKeyStore.h"
#include "share/SealedValue.h"

#include <QDebug>
#include <QNetworkCookie>
#include <QSettings>
#include <QStandardPaths>

namespace {

const QString kArray = QStringLiteral("cookies");
const QString kCookie = QStringLiteral("cookie");
// Set once the file has been written sealed: unsealed entries are refused from then on.
const QString kSealedMarker = QStringLiteral("sealed");
// Passed to both seal() and open(), so the two must stay in step. It holds no index, so an entry
// may change its position between saves.
const QByteArray kWhere = QByteArrayLiteral("cookies.ini/cookies/cookie");

} // namespace

QString CookieJar::storePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Mardoxa/QIV/") +
           QStringLiteral("common/") + QStringLiteral("cookies.ini");
}

CookieJar::CookieJar(QObject* parent)
    : QNetworkCookieJar(parent)
    , m_path(storePath())
{
}

CookieJar::~CookieJar()
{
    // The base class is still intact at this point, so its cookie list can be read.
    save();
}

void CookieJar::load()
{
    if (m_loaded)
        return;
    const SealKeyStore::Operation operation;
    QSettings settings(m_path, QSettings::IniFormat);
    if (!qiv::settingsDecode(settings)) {
        m_loaded = true;
        return;
    }
    // A file without the marker reads as false, and its unsealed entries are then accepted as
    // legacy ones.
    const bool sealedFile = settings.value(kSealedMarker).toBool();
    bool legacy = false;
    int skipped = 0;
    int unopened = 0;
    const int count = settings.beginReadArray(kArray);
    for (int i = 0; i < count; ++i) {
        settings.setArrayIndex(i);
        const QByteArray stored = settings.value(kCookie).toByteArray();
        QByteArray raw;
        if (SealedValue::looksSealed(stored)) {
            const SealedValue::Opened opened = SealedValue::open(stored, kWhere, &raw);
            if (opened != SealedValue::Opened::Ok) {
                ++skipped;
                // Counted apart from damaged entries, since only a missing key makes the file
                // worth keeping unchanged.
                if (opened == SealedValue::Opened::NoKey)
                    ++unopened;
                qWarning().noquote() << "cookie store: entry" << i
                                     << (opened == SealedValue::Opened::NoKey
                                             ? "cannot be opened: the credential store gave no key"
                                             : "is damaged or was sealed elsewhere; ignored");
                continue;
            }
        } else if (stored.isEmpty()) {
            // Not counted as skipped: with 3 entries, one empty and one damaged, the log says 1 of
            // 3.
            continue;
        } else if (sealedFile) {
            ++skipped;
            qWarning().noquote() << "cookie store: entry" << i << "is not sealed; ignored";
            continue;
        } else {
            raw = stored; // written by an older version: sealed on the next save
            legacy = true;
        }
        const QList<QNetworkCookie> cookies = QNetworkCookie::parseCookies(raw);
        // Each insertion calls save(), which returns at once because m_loaded is still false;
        // otherwise a half-read list would overwrite the file.
        for (const QNetworkCookie& cookie : cookies)
            insertCookie(cookie);
    }
    settings.endArray();
    if (skipped)
        qWarning().noquote() << "cookie store:" << skipped << "of" << count << "entries not used";
    if (unopened) {
        // Those cookies are still good once the key is back: never write over them.
        m_keepFile = true;
        qWarning().noquote() << "cookie store: no sealing key for" << unopened << "entries; cookies.ini left unchanged";
    }
    // Must come after the insertions and before the legacy save, which would do nothing without
    // it. If m_keepFile was set above, that save is skipped too.
    m_loaded = true;
    if (legacy)
        save();
}

void CookieJar::save()
{
    if (!m_loaded || m_keepFile)
        return;
    const SealKeyStore::Operation operation;
    const QList<QNetworkCookie> cookies = QNetworkCookieJar::allCookies();
    QList<QByteArray> sealed;
    sealed.reserve(cookies.size());
    // Everything is sealed in memory before the settings are opened, so a failure at any cookie
    // leaves the stored array whole. The Full form keeps domain, path and expiry, which load()
    // needs to restore the cookie.
    for (const QNetworkCookie& cookie : cookies) {
        QByteArray text;
        if (!SealedValue::seal(cookie.toRawForm(QNetworkCookie::Full), kWhere, &text)) {
            qWarning() << "cookie store: no sealing key; cookies.ini left unchanged";
            return;
        }
        sealed.append(text);
    }
    QSettings settings(m_path, QSettings::IniFormat);
    if (!qiv::settingsDecode(settings))
        return;
    settings.remove(kArray); // no stale (possibly unsealed) entries past the new size
    settings.setValue(kSealedMarker, true);
    // Passing the size stores it even when it is 0, so an emptied jar reads back as empty.
    settings.beginWriteArray(kArray, sealed.size());
    for (int i = 0; i < sealed.size(); ++i) {
        settings.setArrayIndex(i);
        settings.setValue(kCookie, sealed.at(i));
    }
    settings.endArray();
    // Forces the write now, so that status() reflects its outcome.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        qWarning() << "cookie store: cannot write" << m_path;
}

void CookieJar::clear()
{
    if (!m_loaded)
        return;
    const SealKeyStore::Operation operation; // one for every save below
    // A copy, since deleteCookie() changes the jar's list during the loop. Each deletion saves as
    // well: 3 cookies lead to files with 2, 1 and 0 entries, then the final save.
    const QList<QNetworkCookie> cookies = QNetworkCookieJar::allCookies();
    for (const QNetworkCookie& cookie : cookies)
        deleteCookie(cookie);
    save();
}

bool CookieJar::isEmpty() const
{
    return QNetworkCookieJar::allCookies().isEmpty();
}

QList<QNetworkCookie> CookieJar::allCookies() const
{
    return QNetworkCookieJar::allCookies();
}

QList<QNetworkCookie> CookieJar::cookiesForUrl(const QUrl& url) const
{
    return QNetworkCookieJar::cookiesForUrl(url);
}

bool CookieJar::setCookiesFromUrl(const QList<QNetworkCookie>& cookieList, const QUrl& url)
{
    // The base class calls the virtual insertCookie() for each cookie it accepts, so the override
    // below saves once per cookie before the save here.
    const SealKeyStore::Operation operation; // one for the save of each cookie and the last
    const bool changed = QNetworkCookieJar::setCookiesFromUrl(cookieList, url);
    if (changed)
        save();
    return changed;
}

bool CookieJar::insertCookie(const QNetworkCookie& cookie)
{
    // The base class first removes a cookie with the same identity through the virtual
    // deleteCookie(), so replacing one saves twice. An already expired cookie is only removed:
    // this returns false, but the deletion has been saved.
    const bool changed = QNetworkCookieJar::insertCookie(cookie);
    if (changed)
        save();
    return changed;
}

bool CookieJar::updateCookie(const QNetworkCookie& cookie)
{
    const bool changed = QNetworkCookieJar::updateCookie(cookie);
    if (changed)
        save();
    return changed;
}

bool CookieJar::deleteCookie(const QNetworkCookie& cookie)
{
    const bool changed = QNetworkCookieJar::deleteCookie(cookie);
    if (changed)
        save();
    return changed;
}
