#pragma once

// Client for an S3-compatible object storage service over HTTPS, every request
// signed with AWS Signature Version 4.
//
// Every operation blocks the calling thread until the service has answered or
// the request has failed, and may be called from any thread. The storage host
// and the default region are the common settings `url_host` and `region`
// (read at each use); the bucket name and the key pair come from the caller.
// Objects are addressed virtual-host style (https://<bucket>.<url_host>/<path>).
// TLS peers are verified against QSslConfiguration::defaultConfiguration().
//
// Failures never throw: they are recorded in the returned reply (S3 error,
// its text, and the network error of the last request).

#include <QByteArray>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

Q_DECLARE_LOGGING_CATEGORY(s3client)
Q_DECLARE_LOGGING_CATEGORY(s3client_Internal)

class S3ClientPrivate;
class S3ClientReplyPrivate;

// Outcome of one operation: a copyable handle; copies share one state. A handle
// without state (default-constructed) answers every accessor with the "missing
// state" values below. Safe to read from any thread once the operation returned.
class S3ClientReplyBase
{
public:
    enum S3Error {
        NoS3Error = 0,
        S3NetworkError = 1,
        BucketNameEmpty = 3,
        NoSuchBucket = 4,
        ObjectNameEmpty = 5,
        NoSuchKey = 6,
        OtherS3Error = 7,
        ReplyNotInitialised = 9,
        ReplyStateMissing = 11
    };

    // Takes ownership of state; null gives a reply without state.
    explicit S3ClientReplyBase(S3ClientReplyPrivate* state = nullptr);

    // S3 error is 0 (false without state).
    bool isSuccess() const;
    // Network error of the last request; 0 without request, 499 without state.
    QNetworkReply::NetworkError networkError() const;
    // Its text; empty without request, "empty error string" without state.
    QString networkErrorString() const;
    S3Error s3Error() const;
    QString s3ErrorString() const;
    // The network error text when the request failed, else the S3 error text
    // when there is an S3 error, else empty.
    QString anyErrorString() const;
    // The value bytes: object contents, region or response body.
    QByteArray replyData() const;
    // Raw response header of the last request (empty when absent).
    QByteArray headerValue(const QByteArray& name) const;
    // Writes the state to the debug log.
    void prettyPrintReply() const;

    S3ClientReplyPrivate* state() const { return d.get(); }

protected:
    std::shared_ptr<S3ClientReplyPrivate> d;
};

template <typename T>
class S3ClientReply;

template <>
class S3ClientReply<void> : public S3ClientReplyBase
{
public:
    using S3ClientReplyBase::S3ClientReplyBase;
    void value() const {}
};

template <>
class S3ClientReply<bool> : public S3ClientReplyBase
{
public:
    using S3ClientReplyBase::S3ClientReplyBase;
    bool value() const;
};

template <>
class S3ClientReply<int> : public S3ClientReplyBase
{
public:
    using S3ClientReplyBase::S3ClientReplyBase;
    int value() const;
};

template <>
class S3ClientReply<QByteArray> : public S3ClientReplyBase
{
public:
    using S3ClientReplyBase::S3ClientReplyBase;
    QByteArray value() const;
};

// The client. Copies share one private part (and its network thread); it is
// destroyed with the last copy. Never call the operations from inside a slot of
// the client's own network thread.
class S3Client
{
public:
    // Both keys are converted to Latin-1 and kept as fixed values.
    S3Client(const QString& accessKeyId, const QString& secretAccessKey);
    // The providers are called whenever a value is needed, possibly from
    // several threads at once; they must be safe for that.
    S3Client(std::function<QByteArray()> accessKeyIdProvider, std::function<QByteArray()> secretAccessKeyProvider);

    // The bucket's region, asked of the storage host (no cache).
    S3ClientReply<QByteArray> location(const QByteArray& bucket);
    // Stores content as object path; headers are "Name:value" entries.
    S3ClientReply<void> put(const QByteArray& bucket, const QString& path, const QByteArray& content,
                            const QStringList& headers);
    // True when the object is there and has a length.
    S3ClientReply<bool> exists(const QByteArray& bucket, const QString& path);
    // The object's length in bytes (0 when it does not fit an int).
    S3ClientReply<int> size(const QByteArray& bucket, const QString& path);
    // The object's contents.
    S3ClientReply<QByteArray> get(const QByteArray& bucket, const QString& path);
    // Deletes the object; the response body is in replyData().
    S3ClientReply<void> remove(const QByteArray& bucket, const QString& path);

    // Empties the signing-key cache and the bucket-location cache.
    void clearCaches();
    QByteArray accessKeyId() const;
    QByteArray secretAccessKey() const;

    // A transfer that makes no progress for this long is aborted and reported
    // as a network error (default 60000 ms; 0 disables the limit).
    void setTransferTimeout(int milliseconds);

    // Internals (signing, the blocking network manager), for tests and tools.
    S3ClientPrivate* d_func() const { return d.get(); }

private:
    std::shared_ptr<S3ClientPrivate> d;
};
