// Object-storage client: operations, replies and the bucket-location cache.
#include "share/S3Client_p.h"

#include "core/CommonConfig.h"

#include <QBuffer>
#include <QDebug>
#include <QMetaEnum>
#include <QReadLocker>
#include <QWriteLocker>
#include <QXmlStreamReader>

#include <iostream>
#include <limits>

// Turns calls on buckets and objects into signed HTTPS requests and folds each answer, whether
// transport failure, S3 error document or payload, into one reply state. S3Client forwards to
// S3ClientPrivate, where object calls pass through processS3Request(): it checks the names, makes
// sure the bucket's region is cached, sends, and translates the result. The region must be known
// first because it goes into the signing. Signing keys and bucket regions are shared between
// calls, each map under its own read-write lock. Reply handles read the finished state and fall
// back to fixed failure values when they have none.
Q_LOGGING_CATEGORY(s3client, "s3client.API")
Q_LOGGING_CATEGORY(s3client_Internal, "s3client.internal")

namespace {

const QString kEmptyErrorString = QStringLiteral("empty error string");

// A non-negative decimal integer, nothing else.
bool parseLength(const QByteArray& text, qint64* out)
{
    // 18 digits is the longest text that cannot overflow: 999999999999999999 is below the qint64
    // maximum of about 9.22e18. Longer text is refused rather than wrapped, and `*out` stays
    // untouched on each failure.
    if (text.isEmpty() || text.size() > 18)
        return false;
    qint64 v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        // "205" runs 2, 20, 205. Signs and spaces have already been refused, so "+5" and " 5"
        // fail.
        v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
}

} // namespace

// ---------------------------------------------------------------- reply state

S3ClientReplyPrivate::S3ClientReplyPrivate(S3ClientReplyBase::S3Error error, const QString& text)
    : m_s3Error(error)
    , m_errorString(text)
{
}

// NoError also stands for "no reply recorded", as after an empty bucket name, so this value alone
// does not prove success; the S3 error has to be checked as well.
QNetworkReply::NetworkError S3ClientReplyPrivate::networkError() const
{
    return m_networkReply ? m_networkReply->error : QNetworkReply::NoError;
}

QString S3ClientReplyPrivate::networkErrorString() const
{
    return m_networkReply ? m_networkReply->errorString : QString();
}

// A recorded network error wins over the S3 error. After exists() has cleared the S3 error for a
// 404, the network text can therefore still come back here, so a non-empty text is no test for
// failure.
QString S3ClientReplyPrivate::anyErrorString() const
{
    if (m_networkReply && m_networkReply->error != QNetworkReply::NoError)
        return m_networkReply->errorString;
    if (m_s3Error != S3ClientReplyBase::NoS3Error)
        return m_errorString;
    return QString();
}

QByteArray S3ClientReplyPrivate::headerValue(const QByteArray& name) const
{
    return m_networkReply ? m_networkReply->header(name) : QByteArray();
}

// Prints the stored value in full, so a reply to get() writes the whole downloaded object to the
// debug output.
void S3ClientReplyPrivate::prettyPrintReply() const
{
    qDebug().noquote() << "Reply:                   :" << static_cast<const void*>(this);
    qDebug().noquote() << "Reply Error State        :" << int(m_s3Error) << m_errorString;
    if (m_networkReply) {
        const QMetaEnum e = QMetaEnum::fromType<QNetworkReply::NetworkError>();
        qDebug().noquote() << "NetworkReply Error State :" << e.valueToKey(m_networkReply->error)
                           << m_networkReply->errorString;
        qDebug().noquote() << "NetworkReply Headers:";
        for (const auto& pair : m_networkReply->headers)
            qDebug().noquote() << "  " << QString::fromLatin1(pair.first) << QString::fromLatin1(pair.second);
        qDebug().noquote() << "S3 reply data            :" << QString::fromUtf8(m_value);
    } else {
        qDebug().noquote() << "m_networkReply is null";
    }
}

// ---------------------------------------------------------------- reply handles

S3ClientReplyBase::S3ClientReplyBase(S3ClientReplyPrivate* state)
    : d(state)
{
}

// A handle without state counts as failed. The other accessors agree with this: they give
// UnknownServerError, ReplyStateMissing or a fixed text instead of dereferencing null.
bool S3ClientReplyBase::isSuccess() const
{
    return d && d->isSuccess();
}

QNetworkReply::NetworkError S3ClientReplyBase::networkError() const
{
    return d ? d->networkError() : QNetworkReply::UnknownServerError;
}

QString S3ClientReplyBase::networkErrorString() const
{
    return d ? d->networkErrorString() : kEmptyErrorString;
}

S3ClientReplyBase::S3Error S3ClientReplyBase::s3Error() const
{
    return d ? d->s3Error() : ReplyStateMissing;
}

QString S3ClientReplyBase::s3ErrorString() const
{
    return d ? d->s3ErrorString() : kEmptyErrorString;
}

QString S3ClientReplyBase::anyErrorString() const
{
    return d ? d->anyErrorString() : kEmptyErrorString;
}

QByteArray S3ClientReplyBase::replyData() const
{
    return d ? d->bytearrayValue() : QByteArray();
}

QByteArray S3ClientReplyBase::headerValue(const QByteArray& name) const
{
    return d ? d->headerValue(name) : QByteArray();
}

void S3ClientReplyBase::prettyPrintReply() const
{
    if (d)
        d->prettyPrintReply();
    else
        qDebug() << "Reply: no state";
}

// False can mean that the object is absent, that the check failed or that there is no state;
// isSuccess() has to be asked first to tell these apart.
bool S3ClientReply<bool>::value() const
{
    return d && d->boolValue();
}

// 0 is ambiguous: besides an empty object it covers missing state and, from size(), a length that
// is unreadable or too large for int.
int S3ClientReply<int>::value() const
{
    return d ? d->intValue() : 0;
}

QByteArray S3ClientReply<QByteArray>::value() const
{
    return d ? d->bytearrayValue() : QByteArray();
}

// ---------------------------------------------------------------- facade

namespace {

// The lambda owns its copy of the bytes, so the provider stays valid after the caller's string is
// gone. The conversion is Latin-1: characters outside that set do not survive it.
S3ClientPrivate::Provider constantProvider(const QString& value)
{
    const QByteArray bytes = value.toLatin1();
    return [bytes] { return bytes; };
}

} // namespace

S3Client::S3Client(const QString& accessKeyId, const QString& secretAccessKey)
    : d(std::make_shared<S3ClientPrivate>(constantProvider(accessKeyId), constantProvider(secretAccessKey)))
{
}

S3Client::S3Client(std::function<QByteArray()> accessKeyIdProvider,
                   std::function<QByteArray()> secretAccessKeyProvider)
    : d(std::make_shared<S3ClientPrivate>(std::move(accessKeyIdProvider), std::move(secretAccessKeyProvider)))
{
}

// Asks the service each time: the answer is neither taken from the region cache nor stored in it.
S3ClientReply<QByteArray> S3Client::location(const QByteArray& bucket)
{
    return d->location(bucket);
}

// Each entry of `headers` is one "Name:value" string; entries without a name are dropped before
// the request is signed.
S3ClientReply<void> S3Client::put(const QByteArray& bucket, const QString& path, const QByteArray& content,
                                  const QStringList& headers)
{
    return d->put(bucket, path, content, headers);
}

S3ClientReply<bool> S3Client::exists(const QByteArray& bucket, const QString& path)
{
    return d->exists(bucket, path);
}

S3ClientReply<int> S3Client::size(const QByteArray& bucket, const QString& path)
{
    return d->size(bucket, path);
}

S3ClientReply<QByteArray> S3Client::get(const QByteArray& bucket, const QString& path)
{
    return d->get(bucket, path);
}

S3ClientReply<void> S3Client::remove(const QByteArray& bucket, const QString& path)
{
    return d->remove(bucket, path);
}

void S3Client::clearCaches()
{
    d->clearCaches();
}

QByteArray S3Client::accessKeyId() const
{
    return d->accessKeyId();
}

QByteArray S3Client::secretAccessKey() const
{
    return d->secretAccessKey();
}

void S3Client::setTransferTimeout(int milliseconds)
{
    d->setTransferTimeout(milliseconds);
}

// ---------------------------------------------------------------- private part

S3ClientPrivate::S3ClientPrivate(Provider accessKeyIdProvider, Provider secretAccessKeyProvider)
    : m_accessKeyIdProvider(std::move(accessKeyIdProvider))
    , m_secretAccessKeyProvider(std::move(secretAccessKeyProvider))
    , m_service(QByteArrayLiteral("s3"))
    , m_clock([] { return QDateTime::currentDateTimeUtc(); })
{
    // Both providers are called during construction, so each must hold a callable; an empty
    // std::function would throw std::bad_function_call here. An empty key only causes a warning
    // and the object is still built.
    if (m_accessKeyIdProvider().isEmpty())
        qWarning() << "access key id not specified";
    if (m_secretAccessKeyProvider().isEmpty())
        qWarning() << "secret access key not set";
    m_manager = std::make_unique<ThreadsafeBlockingNetworkAccesManager>();
}

// Only warns; it does not wait for or cancel requests itself. Callers have to let their requests
// return before the last reference goes away.
S3ClientPrivate::~S3ClientPrivate()
{
    if (m_manager->pendingRequests() > 0)
        qWarning() << "S3Client object deleted with pending requests in flight";
}

QByteArray S3ClientPrivate::storageHost()
{
    return GetCommonConfig()->url_host.toUtf8();
}

// Used twice in a region look-up: to sign the query, when the bucket's own region is not known
// yet, and as the result when the answer names no region.
QByteArray S3ClientPrivate::defaultRegion()
{
    return GetCommonConfig()->region.toUtf8();
}

// Takes the two locks one after the other, never together, so no lock order arises. Another thread
// may briefly see the keys gone and the regions still there, and a request already past its region
// look-up may find its entry missing.
void S3ClientPrivate::clearCaches()
{
    {
        QWriteLocker lock(&m_keyLock);
        m_signingKeys.clear();
    }
    QWriteLocker lock(&m_locationLock);
    m_bucketLocations.clear();
}

// Empty for a bucket that has not been looked up; no request is made. The value is copied while
// the lock is held.
QByteArray S3ClientPrivate::cachedRegion(const QByteArray& bucket)
{
    QReadLocker lock(&m_locationLock);
    return m_bucketLocations.value(bucket);
}

// On failure the error is written into `state`, which the caller then returns as the finished
// reply without sending anything.
bool S3ClientPrivate::checkBucketName(S3ClientReplyPrivate* state, const QByteArray& bucket)
{
    if (!bucket.isEmpty())
        return true;
    state->m_s3Error = S3ClientReplyBase::BucketNameEmpty;
    state->m_errorString = QStringLiteral("Bucket name is empty");
    return false;
}

bool S3ClientPrivate::checkPath(S3ClientReplyPrivate* state, const QByteArray& path)
{
    if (!path.isEmpty())
        return true;
    state->m_s3Error = S3ClientReplyBase::ObjectNameEmpty;
    state->m_errorString = QStringLiteral("Object name is empty");
    return false;
}

// Flattens the document into one map, used for error bodies and for the location answer alike. An
// Error element holding a Code with the text NoSuchKey gives Error with its own text, empty here,
// and Code with "NoSuchKey". Nesting is lost, and of repeated names the last one wins.
QHash<QByteArray, QByteArray> S3ClientPrivate::getErrorComponents(const QByteArray& body)
{
    // Each element maps to its own character data (the text directly inside it).
    QHash<QByteArray, QByteArray> out;
    QXmlStreamReader reader(body);
    QList<QByteArray> open;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            // name() is the local name without namespace prefix, so look-ups by plain names also
            // match documents that declare a namespace.
            const QByteArray name = reader.name().toUtf8();
            out.insert(name, QByteArray());
            open.append(name);
            break;
        }
        case QXmlStreamReader::EndElement:
            if (!open.isEmpty())
                open.removeLast();
            break;
        case QXmlStreamReader::Characters:
            // Appends because the reader may deliver the text of one element in several pieces.
            // Text after a closed child goes back to the enclosing element, which is last in
            // `open` again.
            if (!open.isEmpty())
                out[open.last()] += reader.text().toUtf8();
            break;
        default:
            break;
        }
    }
    // atEnd() also turns true on a parse error, so malformed input ends the loop and the elements
    // read up to there are still returned.
    if (reader.hasError())
        qDebug() << "xml err";
    return out;
}

// Sorts a result into three cases: nothing sent, success, or failure refined by the S3 error body.
// Code NoSuchKey sets that error with the bare message as text; an unlisted code such as
// AccessDenied becomes OtherS3Error with the code in front, "AccessDenied: " and then the message.
void S3ClientPrivate::processNetworkReplyState(S3ClientReplyPrivate* state, const S3NetworkResult& reply)
{
    if (!reply) {
        state->m_s3Error = S3ClientReplyBase::S3NetworkError;
        state->m_errorString = QStringLiteral("request not sent");
        return;
    }
    state->m_networkReply = reply;
    if (reply->error == QNetworkReply::NoError) {
        state->m_s3Error = S3ClientReplyBase::NoS3Error;
        state->m_errorString.clear();
        return;
    }
    state->m_s3Error = S3ClientReplyBase::S3NetworkError;
    state->m_errorString = reply->errorString;
    // The raw error body becomes the stored value, so a failed get() can carry an error document
    // where the object's data would be. Callers must check for success before using the value.
    state->m_value = reply->body;
    // Answers to HEAD and failures without an answer end here and keep the network error and its
    // text.
    if (reply->body.isEmpty())
        return;
    const QHash<QByteArray, QByteArray> parts = getErrorComponents(reply->body);
    // Cleared before the test for an Error element: a body that is not an S3 error, such as a
    // proxy's HTML page, leaves S3NetworkError with an empty text. anyErrorString() still finds
    // the text in the network reply.
    state->m_errorString.clear();
    if (!parts.contains(QByteArrayLiteral("Error")))
        return;
    const QByteArray code = parts.value(QByteArrayLiteral("Code"));
    if (code == "NoSuchBucket") {
        state->m_s3Error = S3ClientReplyBase::NoSuchBucket;
    } else if (code == "NoSuchKey") {
        state->m_s3Error = S3ClientReplyBase::NoSuchKey;
    } else {
        state->m_s3Error = S3ClientReplyBase::OtherS3Error;
        state->m_errorString = QString::fromUtf8(code) + QStringLiteral(": ");
    }
    state->m_errorString += QString::fromUtf8(parts.value(QByteArrayLiteral("Message")));
}

// "Content-Type:text/plain" becomes the name Content-Type with the value text/plain. A later entry
// with the same name replaces the earlier one; names are compared case-sensitively, so different
// spellings stay separate.
QHash<QByteArray, QByteArray> S3ClientPrivate::parseHeaderList(const QStringList& headers)
{
    QHash<QByteArray, QByteArray> out;
    for (const QString& entry : headers) {
        const int colon = entry.indexOf(QLatin1Char(':'));
        if (colon <= 0)
            continue; // no name: nothing to send
        const QString name = entry.left(colon);
        const QString value = entry.section(QLatin1Char(':'), 1, 1);
        out.insert(name.toLatin1(), value.toLatin1());
    }
    return out;
}

S3NetworkResult S3ClientPrivate::sendRequest(const QByteArray& method, QNetworkRequest request,
                                             const QByteArray& payload)
{
    // Read for each request, so a changed timeout applies from the next one. Setting it after
    // signing is harmless, as it is a local transfer option and not a header.
    request.setTransferTimeout(m_transferTimeoutMs.load());
    return m_manager->sendCustomRequest(request, method, payload);
}

// Puts the bucket in front of the storage host as a subdomain, whereas the region look-up puts it
// in the path. `path` must arrive unencoded, since it is percent-encoded here.
// cacheBucketLocation() has to succeed for the bucket first.
S3NetworkResult S3ClientPrivate::sendS3Request(const QByteArray& bucket, const QByteArray& method,
                                               const QByteArray& path, const QByteArray& query,
                                               const QByteArray& payload,
                                               const QHash<QByteArray, QByteArray>& headers)
{
    const QByteArray host = bucket + '.' + storageHost();
    const QUrl url = QUrl::fromEncoded(QByteArrayLiteral("https://") + host + '/' + uriEncodePath(path) + '?' +
                                           query,
                                       QUrl::StrictMode);
    QByteArray region;
    bool cached = false;
    {
        // The region is copied out and the lock released before the request, so a slow transfer
        // does not block threads that want to add or clear regions.
        QReadLocker lock(&m_locationLock);
        const auto it = m_bucketLocations.constFind(bucket);
        if (it != m_bucketLocations.constEnd()) {
            region = *it;
            cached = true;
        }
    }
    if (!cached) // the caches were cleared meanwhile
        qDebug() << "No region for" << bucket;
    // Method and payload go to both the signing and the sending and must be the same in both,
    // because an S3 signature covers them.
    return sendRequest(method, createSignedRequest(method, url, headers, host, payload, region), payload);
}

// Returns a newly allocated state, never null, that the caller has to take over. On success its
// value is the region name, not the XML answer.
S3ClientReplyPrivate* S3ClientPrivate::location_impl(const QByteArray& bucket)
{
    auto* state = new S3ClientReplyPrivate;
    if (!checkBucketName(state, bucket))
        return state;
    const QByteArray host = storageHost();
    const QByteArray region = defaultRegion();
    const QUrl url = QUrl::fromEncoded(QByteArrayLiteral("https://") + host + '/' + uriEncodePath(bucket) +
                                           QByteArrayLiteral("?location"),
                                       QUrl::StrictMode);
    const QByteArray method = QByteArrayLiteral("GET");
    processNetworkReplyState(state, sendRequest(method, createSignedRequest(method, url, {}, host, {}, region), {}));
    if (!state->isSuccess())
        return state;
    state->m_value = state->m_networkReply->body;
    QByteArray location = getErrorComponents(state->m_value).value(QByteArrayLiteral("LocationConstraint"));
    // S3 leaves LocationConstraint empty for its us-east-1 region. That case, and an answer
    // without the element, both resolve to the configured default region.
    if (location.isEmpty()) {
        std::cout << "location empty, using: " << region.constData() << std::endl;
        location = region;
    }
    state->m_value = location;
    return state;
}

S3ClientReply<QByteArray> S3ClientPrivate::location(const QByteArray& bucket)
{
    return S3ClientReply<QByteArray>(location_impl(bucket));
}

// Makes sure the bucket has a cached region and returns whether it has succeeded. No lock is held
// during the network look-up, so two threads may query the same bucket at once; the first insert
// stays and the second result is dropped. Failures are not cached, so the next call tries again.
bool S3ClientPrivate::cacheBucketLocation(S3ClientReplyPrivate* state, const QByteArray& bucket)
{
    {
        QReadLocker lock(&m_locationLock);
        if (m_bucketLocations.contains(bucket))
            return true;
    }
    const std::unique_ptr<S3ClientReplyPrivate> lookup(location_impl(bucket));
    if (!lookup->isSuccess()) {
        // `state` is null when called from preflight(). Otherwise the failed look-up becomes the
        // caller's own result, including its network reply, which is why processS3Request()
        // reports separately whether the object request was sent.
        if (state) {
            state->m_networkReply = lookup->m_networkReply;
            state->m_s3Error = lookup->m_s3Error;
            state->m_errorString = lookup->m_errorString;
        }
        return false;
    }
    {
        QReadLocker lock(&m_locationLock);
        if (m_bucketLocations.contains(bucket))
            return true;
    }
    QWriteLocker lock(&m_locationLock);
    // Checked again under the write lock, because another thread may have inserted the bucket
    // between the release of the read lock and this point.
    if (!m_bucketLocations.contains(bucket))
        m_bucketLocations.insert(bucket, lookup->m_value);
    return true;
}

// Fills the region cache ahead of time so that the first object request is spared the look-up. A
// failure is dropped here and shows up when a later request repeats the look-up.
void S3ClientPrivate::preflight(const QByteArray& bucket)
{
    cacheBucketLocation(nullptr, bucket);
}

// Common path of the object operations. It stops at the first failing step and returns the state
// with that step's error; the state is never null and passes to the caller.
S3ClientReplyPrivate* S3ClientPrivate::processS3Request(const QByteArray& method, const QByteArray& bucket,
                                                        const QString& path, const QByteArray& query,
                                                        const QByteArray& payload, const QStringList& headers,
                                                        bool* sent)
{
    auto* state = new S3ClientReplyPrivate;
    // Reset before the early returns, so that a bad name or a failed region look-up reads as not
    // sent.
    if (sent)
        *sent = false;
    const QByteArray objectName = path.toUtf8();
    if (!checkBucketName(state, bucket) || !checkPath(state, objectName))
        return state;
    if (!cacheBucketLocation(state, bucket))
        return state;
    processNetworkReplyState(state,
                             sendS3Request(bucket, method, objectName, query, payload, parseHeaderList(headers)));
    if (sent)
        *sent = state->m_networkReply != nullptr;
    return state;
}

S3ClientReply<void> S3ClientPrivate::put(const QByteArray& bucket, const QString& path, const QByteArray& content,
                                         const QStringList& headers)
{
    return S3ClientReply<void>(processS3Request(QByteArrayLiteral("PUT"), bucket, path, {}, content, headers));
}

S3ClientReply<QByteArray> S3ClientPrivate::get(const QByteArray& bucket, const QString& path)
{
    S3ClientReplyPrivate* state = processS3Request(QByteArrayLiteral("GET"), bucket, path, {}, {}, {});
    // Only a success replaces the value; after a failure it keeps what processNetworkReplyState()
    // stored.
    if (state->isSuccess())
        state->m_value = state->m_networkReply->body;
    return S3ClientReply<QByteArray>(state);
}

S3ClientReply<void> S3ClientPrivate::remove(const QByteArray& bucket, const QString& path)
{
    S3ClientReplyPrivate* state = processS3Request(QByteArrayLiteral("DELETE"), bucket, path, {}, {}, {});
    if (state->isSuccess())
        state->m_value = state->m_networkReply->body;
    return S3ClientReply<void>(state);
}

// HEAD answers carry no body, so the HTTP status decides: 200 gives the value,
// 404 says the object is not there, anything else keeps the recorded error.
S3ClientReply<bool> S3ClientPrivate::exists(const QByteArray& bucket, const QString& path)
{
    // When true, it also guarantees that the network reply is not null, which the reads below rely
    // on.
    bool sent = false;
    S3ClientReplyPrivate* state = processS3Request(QByteArrayLiteral("HEAD"), bucket, path, {}, {}, {}, &sent);
    // The status of the object request only, not of a failed region look-up.
    const int status = sent ? state->m_networkReply->httpStatus : 0;
    // A 404 is a valid "no" here, so the error recorded for it is cleared and the reply counts as
    // answered.
    if (status == 200 || status == 404) {
        qint64 length = 0;
        state->m_s3Error = S3ClientReplyBase::NoS3Error;
        state->m_errorString.clear();
        // A 200 counts as present only with a readable Content-Length: "0" gives true, since an
        // empty object exists, while a missing header gives false. A 404 gives false without
        // looking at the header.
        state->m_intValue =
            status == 200 && parseLength(state->m_networkReply->header(QByteArrayLiteral("Content-Length")), &length);
        state->m_hasValue = true;
    }
    return S3ClientReply<bool>(state);
}

// Unlike exists(), treats a 404 as the error NoSuchKey. Statuses other than 200 and 404 keep the
// error already recorded.
S3ClientReply<int> S3ClientPrivate::size(const QByteArray& bucket, const QString& path)
{
    bool sent = false;
    S3ClientReplyPrivate* state = processS3Request(QByteArrayLiteral("HEAD"), bucket, path, {}, {}, {}, &sent);
    // The status of the object request only, not of a failed region look-up.
    const int status = sent ? state->m_networkReply->httpStatus : 0;
    if (status == 200) {
        const QByteArray lengthText = state->m_networkReply->header(QByteArrayLiteral("Content-Length"));
        if (!lengthText.isEmpty()) {
            qint64 length = 0;
            state->m_s3Error = S3ClientReplyBase::NoS3Error;
            state->m_errorString.clear();
            // Compared as qint64 before the cast: 2147483647 is returned as it is, 2147483648
            // gives 0, and so does text such as "12x". The reply still carries no error in these
            // cases.
            state->m_intValue = parseLength(lengthText, &length) && length <= std::numeric_limits<int>::max()
                                    ? static_cast<int>(length)
                                    : 0;
            state->m_hasValue = true;
        } else {
            // A 200 without Content-Length gives no size to report and is answered like a missing
            // object.
            state->m_s3Error = S3ClientReplyBase::NoSuchKey;
            state->m_errorString = QStringLiteral("Object Not Found");
        }
    } else if (status == 404) {
        state->m_s3Error = S3ClientReplyBase::NoSuchKey;
        state->m_errorString = QStringLiteral("Object Not Found");
    }
    return S3ClientReply<int>(state);
}
