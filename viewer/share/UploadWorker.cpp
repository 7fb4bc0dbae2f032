/*
 * Posts one request and passes its reply's signals on as its own, with m_reply also marking that
 * the post has begun.
 */
#include "share/UploadWorker.h"

#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>

UploadWorker::UploadWorker(QObject* parent)
    : QObject(parent)
{
}

void UploadWorker::setRequest(QNetworkRequest request, QHttpMultiPart* multiPart)
{
    m_request = request;
    m_multiPart = multiPart;
}

void UploadWorker::start()
{
    if (m_reply)
        return; // one post per worker
    // Created here rather than in the constructor, so that it belongs to the thread running
    // start().
    m_manager = new QNetworkAccessManager(this);
    m_reply = m_manager->post(m_request, m_multiPart);
    connect(m_reply, &QNetworkReply::uploadProgress, this, &UploadWorker::uploadProgress);
    connect(m_reply, &QNetworkReply::finished, this, &UploadWorker::uploadFinished);
}

void UploadWorker::stop()
{
    if (m_reply)
        m_reply->abort();
}

void UploadWorker::uploadProgress(qint64 done, qint64 total)
{
    emit progress(done, total);
}

void UploadWorker::uploadFinished()
{
    // m_reply stays set after the end, so a later start() posts nothing.
    emit finished(m_reply);
}
