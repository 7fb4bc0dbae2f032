// Signature Version 4 signing of the object-storage requests.
#include "share/S3Client_p.h"

#include <QCryptographicHash>
#include <QLocale>
#include <QMessageAuthenticationCode>
#include <QReadLocker>
#include <QWriteLocker>

#include <algorithm>
#include <cstring>

namespace {

// Used in both the string to sign and the Authorization header; the service recomputes the
// signature from what the header declares, so the two must agree.
const QByteArray kAlgorithm = QByteArrayLiteral("AWS4-HMAC-SHA256");
const QByteArray kTerminator = QByteArrayLiteral("aws4_request");
constexpr qint64 kKeyLifetimeMs = 86400LL * 1000;

// Written as ASCII ranges instead of isalnum(), whose answer depends on the C locale and which
// would let other bytes through unescaped.
bool isUnreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Escapes each byte that is neither unreserved nor listed in keep. It works on bytes, not
// characters, so "é" in UTF-8 (C3 A9) becomes "%C3%A9". The hex digits are upper case, as
// Signature Version 4 demands; lower-case digits would change the signature.
QByteArray percentEncode(const QByteArray& in, const char* keep)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(in.size());
    for (char c : in) {
        // strchr() also matches the terminating zero of keep, so without the explicit test a NUL
        // byte would pass through unescaped.
        if (isUnreserved(c) || (c != '\0' && std::strchr(keep, c))) {
            out += c;
        } else {
            // char may be signed; without the cast, a byte such as 0xC3 could give a negative
            // index into hex.
            const auto u = static_cast<unsigned char>(c);
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0xF];
        }
    }
    return out;
}

// Gives 64 lower-case hex digits, the form in which digests appear inside the signed texts. Empty
// data is hashed like any other, so a request without a body still carries a digest.
QByteArray hexSha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

QByteArray hmac(const QByteArray& key, const QByteArray& message)
{
    // Qt takes the message first and the key second, the reverse of this helper's parameters. The
    // result is the raw 32 bytes, which lets it serve as the key of the next step.
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256);
}

// The scope, for instance 20240305/eu-west-1/s3/aws4_request, names the same date, region and
// service that deriveSigningKey() mixes into the key. If any of them differs between the two, the
// signature does not verify.
QByteArray credentialScope(const QDateTime& dateTime, const QByteArray& region, const QByteArray& service)
{
    return S3ClientPrivate::formatDate(dateTime.toUTC().date()) + '/' + region + '/' + service + '/' + kTerminator;
}

} // namespace

QByteArray S3ClientPrivate::formatDate(const QDate& date)
{
    // The C locale keeps the digits ASCII whatever the user's locale is. No time zone is applied
    // here, so callers must pass a date already in UTC.
    return QLocale::c().toString(date, QStringLiteral("yyyyMMdd")).toLatin1();
}

QByteArray S3ClientPrivate::formatDateTime(const QDateTime& dateTime)
{
    // The quotes make T and Z literal characters. Converting to UTC first is what makes the Z
    // true: 09:08:09 at UTC+2 on 5 March 2024 gives 20240305T070809Z.
    return QLocale::c().toString(dateTime.toUTC(), QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
}

QByteArray S3ClientPrivate::hash(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

QByteArray S3ClientPrivate::sign(const QByteArray& key, const QByteArray& message)
{
    return hmac(key, message);
}

// Chains four HMACs, each raw result keying the next, in the fixed order date, region, service,
// terminator. The key is therefore valid for one UTC day, one region and one service only.
QByteArray S3ClientPrivate::deriveSigningKey(const QByteArray& secret, const QByteArray& date,
                                             const QByteArray& region, const QByteArray& service)
{
    const QByteArray kDate = hmac(QByteArrayLiteral("AWS4") + secret, date);
    const QByteArray kRegion = hmac(kDate, region);
    const QByteArray kService = hmac(kRegion, service);
    return hmac(kService, kTerminator);
}

// Returns true when a new key was derived and stored, false when the cached one still holds. It
// takes no lock itself, so the caller must guard the cache. Entries are found by region alone, so
// one cache must serve a single service.
bool S3ClientPrivate::checkGenerateSigningKey(QHash<QByteArray, S3KeyStruct>* cache, const QDateTime& now,
                                              const Provider& secretProvider, const QByteArray& region,
                                              const QByteArray& service)
{
    const QDateTime utcNow = now.toUTC();
    const auto it = cache->constFind(region);
    if (it != cache->constEnd() && it->time.isValid()) {
        const QDateTime stamp = it->time.toUTC();
        // Age alone is not enough, because the date is part of the key: one made at 23:59 UTC is
        // useless at 00:01, although only two minutes old. Hence the dates are compared as well.
        const qint64 age = stamp.msecsTo(utcNow);
        // A stamp after the request (clock set back) counts as expired.
        if (age >= 0 && age < kKeyLifetimeMs && stamp.date() == utcNow.date())
            return false;
    }
    S3KeyStruct entry;
    entry.time = utcNow;
    // The secret is asked for only when a key has to be derived, not for each request.
    entry.key = deriveSigningKey(secretProvider(), formatDate(utcNow.date()), region, service);
    cache->insert(region, entry);
    return true;
}

void S3ClientPrivate::checkGenerateS3SigningKey(const QByteArray& region, const QDateTime& now)
{
    // Held for writing from look-up to store, so concurrent requests for one
    // region derive its key once.
    QWriteLocker lock(&m_keyLock);
    // The secret provider runs with m_keyLock held for writing, so it must not call back into this
    // client's signing or signingKeyEntry(), which would wait for the same lock.
    checkGenerateSigningKey(&m_signingKeys, now, m_secretAccessKeyProvider, region, m_service);
}

S3ClientPrivate::S3KeyStruct S3ClientPrivate::signingKeyEntry(const QByteArray& region)
{
    QReadLocker lock(&m_keyLock);
    // A region without an entry yields a default one, with an invalid time and an empty key.
    return m_signingKeys.value(region);
}

void S3ClientPrivate::setRequestAttributes(QNetworkRequest* request, const QUrl& url,
                                           const QHash<QByteArray, QByteArray>& headers, const QDateTime& dateTime,
                                           const QByteArray& host)
{
    request->setUrl(url);
    // The caller's headers go in first, so the User-Agent, Host and X-Amz-Date set below replace
    // any of the same name. X-Amz-Date must carry the instant that is also used in the string to
    // sign.
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it)
        request->setRawHeader(it.key(), it.value());
    request->setRawHeader(QByteArrayLiteral("User-Agent"), QByteArrayLiteral("Qt"));
    request->setRawHeader(QByteArrayLiteral("Host"), host);
    request->setRawHeader(QByteArrayLiteral("X-Amz-Date"), formatDateTime(dateTime));
}

QHash<QByteArray, QByteArray> S3ClientPrivate::requestHeaders(const QNetworkRequest& request)
{
    QHash<QByteArray, QByteArray> out;
    const QList<QByteArray> names = request.rawHeaderList();
    for (const QByteArray& name : names)
        out.insert(name, request.rawHeader(name));
    return out;
}

// Names are lowered before they enter the map, so the map's order is that of the lower-case names,
// as the signature requires. Both the canonical request and the SignedHeaders list are built
// through this function, which keeps them in step.
QMap<QByteArray, QByteArray> S3ClientPrivate::canonicalHeaders(const QHash<QByteArray, QByteArray>& headers)
{
    QMap<QByteArray, QByteArray> out; // QByteArray orders by bytes
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it)
        out.insert(it.key().toLower(), it.value().trimmed());
    return out;
}

QByteArray S3ClientPrivate::formatHeaderNameValueList(const QMap<QByteArray, QByteArray>& headers)
{
    QByteArray out;
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it)
        out += it.key() + ':' + it.value() + '\n';
    return out;
}

QByteArray S3ClientPrivate::formatHeaderNameList(const QMap<QByteArray, QByteArray>& headers)
{
    return headers.keys().join(';');
}

// Expects a decoded path and keeps the slashes. A '%' is itself escaped, so passing an encoded
// "/a%20b" would give "/a%2520b", while "/a b" gives "/a%20b".
QByteArray S3ClientPrivate::uriEncodePath(const QByteArray& path)
{
    return percentEncode(path, "/");
}

// Sorts the parameters and gives a bare name an empty value: "b=2&a" becomes "a=&b=2". An empty
// query splits into one empty part, which stays empty.
QByteArray S3ClientPrivate::createCanonicalQueryString(const QByteArray& query)
{
    QList<QByteArray> parts = query.split('&');
    std::sort(parts.begin(), parts.end());
    QByteArray out;
    for (int i = 0; i < parts.size(); ++i) {
        // The query arrives already percent-encoded, so '%' is kept to avoid escaping it twice,
        // and '=' is kept as the separator of name and value.
        QByteArray part = percentEncode(parts.at(i), "=%");
        if (!part.isEmpty() && !part.contains('='))
            part += '=';
        if (i)
            out += '&';
        out += part;
    }
    return out;
}

QByteArray S3ClientPrivate::formatCanonicalRequest(const QByteArray& method, const QByteArray& path,
                                                   const QByteArray& query,
                                                   const QHash<QByteArray, QByteArray>& headers,
                                                   const QByteArray& payloadHash)
{
    const QMap<QByteArray, QByteArray> canonical = canonicalHeaders(headers);
    // Each header line already ends in a newline, so the extra one after the list makes the blank
    // line that the format requires before the signed names.
    return method + '\n' + uriEncodePath(path) + '\n' + createCanonicalQueryString(query) + '\n' +
           formatHeaderNameValueList(canonical) + '\n' + formatHeaderNameList(canonical) + '\n' + payloadHash;
}

QByteArray S3ClientPrivate::formatStringToSign(const QDateTime& dateTime, const QByteArray& region,
                                               const QByteArray& service, const QByteArray& canonicalRequestHash)
{
    return kAlgorithm + '\n' + formatDateTime(dateTime) + '\n' + credentialScope(dateTime, region, service) + '\n' +
           canonicalRequestHash;
}

// Hashes the payload into the canonical request, hashes that into the string to sign, and signs
// the result. Returns the raw MAC; createAuthorizationHeader() turns it into hex.
QByteArray S3ClientPrivate::signRequestData(const QHash<QByteArray, QByteArray>& headers, const QByteArray& method,
                                            const QByteArray& path, const QByteArray& query,
                                            const QByteArray& payload, const QByteArray& signingKey,
                                            const QDateTime& dateTime, const QByteArray& region,
                                            const QByteArray& service)
{
    const QByteArray canonicalRequest = formatCanonicalRequest(method, path, query, headers, hexSha256(payload));
    const QByteArray stringToSign = formatStringToSign(dateTime, region, service, hexSha256(canonicalRequest));
    return hmac(signingKey, stringToSign);
}

QByteArray S3ClientPrivate::formatAuthorizationHeader(const QByteArray& accessKeyId, const QDateTime& dateTime,
                                                      const QByteArray& region, const QByteArray& service,
                                                      const QByteArray& signedHeaders, const QByteArray& signature)
{
    return kAlgorithm + " Credential=" + accessKeyId + '/' + credentialScope(dateTime, region, service) + ", " +
           "SignedHeaders=" + signedHeaders + ", " + "Signature=" + signature;
}

QByteArray S3ClientPrivate::createAuthorizationHeader(const QHash<QByteArray, QByteArray>& headers,
                                                      const QByteArray& method, const QByteArray& path,
                                                      const QByteArray& query, const QByteArray& payload,
                                                      const QByteArray& accessKeyId, const QByteArray& signingKey,
                                                      const QDateTime& dateTime, const QByteArray& region,
                                                      const QByteArray& service)
{
    const QByteArray signature =
        signRequestData(headers, method, path, query, payload, signingKey, dateTime, region, service).toHex();
    return formatAuthorizationHeader(accessKeyId, dateTime, region, service,
                                     formatHeaderNameList(canonicalHeaders(headers)), signature);
}

void S3ClientPrivate::signRequest(QNetworkRequest* request, const QByteArray& method, const QByteArray& payload,
                                  const QByteArray& accessKeyId, const QByteArray& signingKey,
                                  const QDateTime& dateTime, const QByteArray& region, const QByteArray& service)
{
    // Must be set before the headers are collected so that it is signed too. Authorization is
    // added last and stays outside the signature, as it contains it. Changing a header, the URL or
    // the payload after this call invalidates the signature.
    request->setRawHeader(QByteArrayLiteral("x-amz-content-sha256"), hexSha256(payload));
    const QHash<QByteArray, QByteArray> headers = requestHeaders(*request);
    const QUrl url = request->url();
    // The path is signed in the same encoded form that goes on the wire.
    const QByteArray path = url.path(QUrl::FullyDecoded).toUtf8();
    const QByteArray query = url.query(QUrl::FullyEncoded).toUtf8();
    request->setRawHeader(QByteArrayLiteral("Authorization"),
                          createAuthorizationHeader(headers, method, path, query, payload, accessKeyId, signingKey,
                                                    dateTime, region, service));
}

// Makes sure a current key exists, fills in the request's headers, then signs with a copy of the
// key. The payload must be the exact bytes that will be sent, since their digest is signed.
QNetworkRequest S3ClientPrivate::createSignedRequest(const QByteArray& method, const QUrl& url,
                                                     const QHash<QByteArray, QByteArray>& headers,
                                                     const QByteArray& host, const QByteArray& payload,
                                                     const QByteArray& region)
{
    // One instant for the key check, X-Amz-Date, the string to sign and the scope.
    const QDateTime now = m_clock().toUTC();
    checkGenerateS3SigningKey(region, now);

    QNetworkRequest request;
    setRequestAttributes(&request, url, headers, now, host);

    QByteArray signingKey;
    {
        // The lock covers only the copy, so neither the access key provider nor the hashing below
        // holds up other threads.
        QReadLocker lock(&m_keyLock);
        signingKey = m_signingKeys.value(region).key;
    }
    const QByteArray accessKey = m_accessKeyIdProvider();
    signRequest(&request, method, payload, accessKey, signingKey, now, region, m_service);
    return request;
}

// On a signature mismatch the service reports the string it computed itself; comparing it with
// formatStringToSign() shows where the two sides differ. Empty when the body has no such element.
QByteArray S3ClientPrivate::getStringToSign(const QByteArray& errorBody)
{
    return getErrorComponents(errorBody).value(QByteArrayLiteral("StringToSign"));
}

// The counterpart for formatCanonicalRequest(), helpful when the strings to sign differ only in
// their last line, the canonical request's hash.
QByteArray S3ClientPrivate::getCanonicalRequest(const QByteArray& errorBody)
{
    return getErrorComponents(errorBody).value(QByteArrayLiteral("CanonicalRequest"));
}
