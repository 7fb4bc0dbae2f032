#pragma once

// Internals of S3Client: request signing, reply states and the blocking
// network manager. Not part of the client's interface; the tests use it.

#include "share/S3Client.h"

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QReadWriteLock>
#include <QThread>
#include <QUrl>
#include <QWaitCondition>

#include <atomic>
#include <functional>
#include <memory>

// What a network reply reported, copied on the network thread under the
// manager's lock. Reply objects read this copy, never the network reply.
struct S3NetworkOutcome
{
    bool finished = false;
    bool headersIn = false;
    int httpStatus = 0;
    QList<QNetworkReply::RawHeaderPair> headers;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    QByteArray body;

    QByteArray header(const QByteArray& name) const;
};

using S3NetworkResult = std::shared_ptr<const S3NetworkOutcome>;

// One request in flight through the blocking manager.
struct S3PendingRequest
{
    QNetworkReply* reply = nullptr; // owned by the network manager; touched on its thread only
    bool head = false;
    S3NetworkOutcome outcome;       // guarded by the manager's mutex
};
using S3PendingRequestPtr = std::shared_ptr<S3PendingRequest>;

class S3ClientReplyPrivate
{
public:
    S3ClientReplyPrivate() = default;
    S3ClientReplyPrivate(S3ClientReplyBase::S3Error error, const QString& text);

    QByteArray m_value;
    bool m_hasValue = false;
    int m_intValue = 0;
    // The last request's outcome; null until a request was sent.
    std::shared_ptr<const S3NetworkOutcome> m_networkReply;
    S3ClientReplyBase::S3Error m_s3Error = S3ClientReplyBase::ReplyNotInitialised;
    QString m_errorString = QStringLiteral("Internal error: un-initianlized S3ClientReply.");

    bool isSuccess() const { return m_s3Error == S3ClientReplyBase::NoS3Error; }
    QNetworkReply::NetworkError networkError() const;
    QString networkErrorString() const;
    S3ClientReplyBase::S3Error s3Error() const { return m_s3Error; }
    QString s3ErrorString() const { return m_errorString; }
    QString anyErrorString() const;
    QByteArray bytearrayValue() const { return m_value; }
    bool boolValue() const { return m_hasValue && m_intValue; }
    int intValue() const { return m_hasValue ? m_intValue : 0; }
    QByteArray headerValue(const QByteArray& name) const;
    void prettyPrintReply() const;
};

// A network manager whose custom-verb request can be called across threads by name.
class SlottetNetworkAccessManager : public QNetworkAccessManager
{
    Q_OBJECT
public:
    using QNetworkAccessManager::QNetworkAccessManager;

public slots:
    QNetworkReply* sendCustomRequest_slot(QNetworkRequest request, QByteArray verb, QByteArray data);
};

// A network manager with a blocking GET for the thread that owns it.
class BlockingNetworkAccessManager : public QNetworkAccessManager
{
    Q_OBJECT
public:
    using QNetworkAccessManager::QNetworkAccessManager;
    // Issues a GET and runs a local event loop until one of this manager's
    // replies has finished; returns the GET's reply (owned by the manager).
    QNetworkReply* syncGet(const QNetworkRequest& request);
};

// Runs all HTTP traffic on a thread of its own while callers block.
class ThreadsafeBlockingNetworkAccesManager : public QObject
{
    Q_OBJECT
public:
    ThreadsafeBlockingNetworkAccesManager();
    ~ThreadsafeBlockingNetworkAccesManager() override;

    // Sends the request on the network thread and blocks until the reply has
    // finished (for "HEAD": until a 200 or 404 status is in), or until
    // cancelAll(). Returns what the reply reported by then. Never call it on
    // the network thread (returns null there).
    S3NetworkResult sendCustomRequest(const QNetworkRequest& request, const QByteArray& verb,
                                          const QByteArray& data);
    // Ends every waiting sendCustomRequest and aborts its reply.
    void cancelAll();
    // Blocks until no request is pending.
    void waitForAll();
    int pendingRequests();
    QThread* networkThread() { return &m_thread; }

public slots:
    void wakeWaitingThreads();

private:
    void record(const S3PendingRequestPtr& pending, bool finished);
    void abortOnNetworkThread(const S3PendingRequestPtr& pending);

    SlottetNetworkAccessManager* m_manager = nullptr;
    QThread m_thread;
    QMutex m_mutex;
    QWaitCondition m_requestCondition;
    QWaitCondition m_allDoneCondition;
    int m_pending = 0;
    bool m_cancel = false;
};

class S3ClientPrivate
{
public:
    struct S3KeyStruct
    {
        QDateTime time;
        QByteArray key;
    };
    using Provider = std::function<QByteArray()>;
    using Clock = std::function<QDateTime()>;

    S3ClientPrivate(Provider accessKeyIdProvider, Provider secretAccessKeyProvider);
    ~S3ClientPrivate();

    // Operations behind the facade.
    S3ClientReply<QByteArray> location(const QByteArray& bucket);
    S3ClientReply<void> put(const QByteArray& bucket, const QString& path, const QByteArray& content,
                            const QStringList& headers);
    S3ClientReply<bool> exists(const QByteArray& bucket, const QString& path);
    S3ClientReply<int> size(const QByteArray& bucket, const QString& path);
    S3ClientReply<QByteArray> get(const QByteArray& bucket, const QString& path);
    S3ClientReply<void> remove(const QByteArray& bucket, const QString& path);
    void clearCaches();
    QByteArray accessKeyId() const { return m_accessKeyIdProvider(); }
    QByteArray secretAccessKey() const { return m_secretAccessKeyProvider(); }
    void preflight(const QByteArray& bucket);
    static bool checkBucketName(S3ClientReplyPrivate* state, const QByteArray& bucket);
    static bool checkPath(S3ClientReplyPrivate* state, const QByteArray& path);

    void setTransferTimeout(int ms) { m_transferTimeoutMs = ms; }
    int transferTimeout() const { return m_transferTimeoutMs; }
    // Source of the request time stamp (UTC); tests freeze it.
    void setClock(Clock clock) { m_clock = std::move(clock); }
    ThreadsafeBlockingNetworkAccesManager* manager() { return m_manager.get(); }
    // Region cached for a bucket (empty when none).
    QByteArray cachedRegion(const QByteArray& bucket);

    // --- Signing (Signature Version 4) ---
    QNetworkRequest createSignedRequest(const QByteArray& method, const QUrl& url,
                                        const QHash<QByteArray, QByteArray>& headers, const QByteArray& host,
                                        const QByteArray& payload, const QByteArray& region);
    void checkGenerateS3SigningKey(const QByteArray& region, const QDateTime& now);
    static bool checkGenerateSigningKey(QHash<QByteArray, S3KeyStruct>* cache, const QDateTime& now,
                                        const Provider& secretProvider, const QByteArray& region,
                                        const QByteArray& service);
    static QByteArray deriveSigningKey(const QByteArray& secret, const QByteArray& date, const QByteArray& region,
                                       const QByteArray& service);
    static QByteArray formatDate(const QDate& date);
    static QByteArray formatDateTime(const QDateTime& dateTime);
    static QByteArray hash(const QByteArray& data);
    static QByteArray sign(const QByteArray& key, const QByteArray& message);
    static void setRequestAttributes(QNetworkRequest* request, const QUrl& url,
                                     const QHash<QByteArray, QByteArray>& headers, const QDateTime& dateTime,
                                     const QByteArray& host);
    static void signRequest(QNetworkRequest* request, const QByteArray& method, const QByteArray& payload,
                            const QByteArray& accessKeyId, const QByteArray& signingKey, const QDateTime& dateTime,
                            const QByteArray& region, const QByteArray& service);
    static QHash<QByteArray, QByteArray> requestHeaders(const QNetworkRequest& request);
    static QMap<QByteArray, QByteArray> canonicalHeaders(const QHash<QByteArray, QByteArray>& headers);
    static QByteArray formatHeaderNameValueList(const QMap<QByteArray, QByteArray>& headers);
    static QByteArray formatHeaderNameList(const QMap<QByteArray, QByteArray>& headers);
    static QByteArray uriEncodePath(const QByteArray& path);
    static QByteArray createCanonicalQueryString(const QByteArray& query);
    static QByteArray formatCanonicalRequest(const QByteArray& method, const QByteArray& path,
                                             const QByteArray& query, const QHash<QByteArray, QByteArray>& headers,
                                             const QByteArray& payloadHash);
    static QByteArray formatStringToSign(const QDateTime& dateTime, const QByteArray& region,
                                         const QByteArray& service, const QByteArray& canonicalRequestHash);
    static QByteArray signRequestData(const QHash<QByteArray, QByteArray>& headers, const QByteArray& method,
                                      const QByteArray& path, const QByteArray& query, const QByteArray& payload,
                                      const QByteArray& signingKey, const QDateTime& dateTime,
                                      const QByteArray& region, const QByteArray& service);
    static QByteArray formatAuthorizationHeader(const QByteArray& accessKeyId, const QDateTime& dateTime,
                                                const QByteArray& region, const QByteArray& service,
                                                const QByteArray& signedHeaders, const QByteArray& signature);
    static QByteArray createAuthorizationHeader(const QHash<QByteArray, QByteArray>& headers,
                                                const QByteArray& method, const QByteArray& path,
                                                const QByteArray& query, const QByteArray& payload,
                                                const QByteArray& accessKeyId, const QByteArray& signingKey,
                                                const QDateTime& dateTime, const QByteArray& region,
                                                const QByteArray& service);
    static QByteArray getStringToSign(const QByteArray& errorBody);
    static QByteArray getCanonicalRequest(const QByteArray& errorBody);

    // --- Replies ---
    static QHash<QByteArray, QByteArray> getErrorComponents(const QByteArray& body);
    static void processNetworkReplyState(S3ClientReplyPrivate* state, const S3NetworkResult& reply);
    static QHash<QByteArray, QByteArray> parseHeaderList(const QStringList& headers);

    // Copy of the cache entry for a region (tests).
    S3KeyStruct signingKeyEntry(const QByteArray& region);

private:
    S3ClientReplyPrivate* processS3Request(const QByteArray& method, const QByteArray& bucket, const QString& path,
                                           const QByteArray& query, const QByteArray& payload,
                                           const QStringList& headers, bool* sent = nullptr);
    S3NetworkResult sendS3Request(const QByteArray& bucket, const QByteArray& method, const QByteArray& path,
                                      const QByteArray& query, const QByteArray& payload,
                                      const QHash<QByteArray, QByteArray>& headers);
    S3NetworkResult sendRequest(const QByteArray& method, QNetworkRequest request, const QByteArray& payload);
    bool cacheBucketLocation(S3ClientReplyPrivate* state, const QByteArray& bucket);
    S3ClientReplyPrivate* location_impl(const QByteArray& bucket);
    static QByteArray storageHost();
    static QByteArray defaultRegion();

    Provider m_accessKeyIdProvider;
    Provider m_secretAccessKeyProvider;
    QByteArray m_service;
    QHash<QByteArray, S3KeyStruct> m_signingKeys;
    QReadWriteLock m_keyLock;
    QHash<QByteArray, QByteArray> m_bucketLocations;
    QReadWriteLock m_locationLock;
    std::unique_ptr<ThreadsafeBlockingNetworkAccesManager> m_manager;
    Clock m_clock;
    std::atomic<int> m_transferTimeoutMs{60000};
};
