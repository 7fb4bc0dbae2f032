#pragma once

#include <QNetworkRequest>
#include <QObject>

class QHttpMultiPart;
class QNetworkAccessManager;
class QNetworkReply;

// Posts one prepared multipart request from the thread it was moved to and
// relays the transfer's progress and end. Serves a single post.
//
// Use: create it without parent, setRequest(), connect a QThread's started()
// to start(), finished() to the thread's quit(), then moveToThread() and start
// the thread. stop() (queued to the worker thread) aborts the post.
class UploadWorker : public QObject
{
    Q_OBJECT
public:
    explicit UploadWorker(QObject* parent = nullptr);

    // Call before the move to the worker thread. The body is not owned: the
    // caller keeps it (and its part files) alive until finished() is emitted.
    void setRequest(QNetworkRequest request, QHttpMultiPart* multiPart);

public slots:
    void start();
    // Aborts the post (finished() follows with the cancel error); nothing
    // before start().
    void stop();
    void uploadProgress(qint64 done, qint64 total);
    void uploadFinished();

signals:
    void progress(qint64 done, qint64 total);
    // Success, error or abort. The reply stays valid while the worker lives.
    void finished(QNetworkReply* reply);

private:
    QNetworkAccessManager* m_manager = nullptr;
    QNetworkRequest m_request;
    QHttpMultiPart* m_multiPart = nullptr;
    QNetworkReply* m_reply = nullptr;
};
