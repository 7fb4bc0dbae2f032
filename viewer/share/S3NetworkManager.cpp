// Blocking HTTP for the object-storage client: the traffic runs on a thread of
// its own, callers wait on a condition. Network replies are created, read and
// aborted only on that thread; callers see copies recorded under the lock.
#include "share/S3Client_p.h"

#include <QEventLoop>
#include <QMutexLocker>

QByteArray S3NetworkOutcome::header(const QByteArray& name) const
{
    for (const auto& pair : headers) {
        if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
            return pair.second;
    }
    return {};
}

QNetworkReply* SlottetNetworkAccessManager::sendCustomRequest_slot(QNetworkRequest request, QByteArray verb,
                                                                   QByteArray data)
{
    if (data.isEmpty())
        return sendCustomRequest(request, verb);
    // The byte-array form keeps its own read-only buffer on this thread for
    // as long as the upload needs it.
    return sendCustomRequest(request, verb, data);
}

QNetworkReply* BlockingNetworkAccessManager::syncGet(const QNetworkRequest& request)
{
    QNetworkReply* reply = get(request);
    QEventLoop loop;
    connect(this, &QNetworkAccessManager::finished, &loop, &QEventLoop::quit);
    while (!reply->isFinished())
        loop.exec();
    return reply;
}

ThreadsafeBlockingNetworkAccesManager::ThreadsafeBlockingNetworkAccesManager()
{
    m_manager = new SlottetNetworkAccessManager;
    m_manager->moveToThread(&m_thread);
    // Deferred deletes still run when the thread finishes.
    connect(&m_thread, &QThread::finished, m_manager, &QObject::deleteLater);
    m_thread.setObjectName(QStringLiteral("s3client network"));
    m_thread.start(QThread::InheritPriority);
}

ThreadsafeBlockingNetworkAccesManager::~ThreadsafeBlockingNetworkAccesManager()
{
    cancelAll();
    waitForAll();
    m_thread.quit();
    m_thread.wait();
}

void ThreadsafeBlockingNetworkAccesManager::record(const S3PendingRequestPtr& pending, bool finished)
{
    QNetworkReply* reply = pending->reply;
    if (!reply)
        return;
    S3NetworkOutcome outcome;
    outcome.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    outcome.headers = reply->rawHeaderPairs();
    outcome.headersIn = !outcome.headers.isEmpty();
    if (finished) {
        outcome.finished = true;
        outcome.error = reply->error();
        outcome.errorString = reply->errorString();
        if (reply->isOpen())
            outcome.body = reply->readAll();
        pending->reply = nullptr;
        reply->deleteLater();
    }
    QMutexLocker lock(&m_mutex);
    pending->outcome = std::move(outcome);
    m_requestCondition.wakeAll();
}

void ThreadsafeBlockingNetworkAccesManager::abortOnNetworkThread(const S3PendingRequestPtr& pending)
{
    QMetaObject::invokeMethod(
        m_manager,
        [pending] {
            // Null once the reply finished: nothing left to abort.
            if (pending->reply)
                pending->reply->abort();
        },
        Qt::BlockingQueuedConnection);
}

S3NetworkResult ThreadsafeBlockingNetworkAccesManager::sendCustomRequest(const QNetworkRequest& request,
                                                                         const QByteArray& verb,
                                                                         const QByteArray& data)
{
    if (QThread::currentThread() == &m_thread) {
        // A blocking call here would wait for itself.
        qWarning() << "S3Client: request issued on the client's own network thread";
        return {};
    }
    auto pending = std::make_shared<S3PendingRequest>();
    pending->head = verb == "HEAD";
    {
        QMutexLocker lock(&m_mutex);
        ++m_pending;
    }

    // Created and wired on the network thread in one step, so no signal of the
    // reply can come before its handlers are connected.
    QMetaObject::invokeMethod(
        m_manager,
        [this, pending, request, verb, data] {
            QNetworkReply* reply = m_manager->sendCustomRequest_slot(request, verb, data);
            pending->reply = reply;
            connect(reply, &QNetworkReply::finished, reply, [this, pending] { record(pending, true); });
            if (pending->head)
                connect(reply, &QNetworkReply::metaDataChanged, reply, [this, pending] { record(pending, false); });
            if (reply->isFinished())
                record(pending, true);
        },
        Qt::BlockingQueuedConnection);

    QMutexLocker lock(&m_mutex);
    for (;;) {
        const S3NetworkOutcome& o = pending->outcome;
        if (o.finished || m_cancel)
            break;
        if (pending->head && o.headersIn && (o.httpStatus == 200 || o.httpStatus == 404))
            break;
        m_requestCondition.wait(&m_mutex);
    }
    if (m_cancel && !pending->outcome.finished) {
        lock.unlock();
        abortOnNetworkThread(pending);
        lock.relock();
    }
    auto result = std::make_shared<const S3NetworkOutcome>(pending->outcome);
    if (--m_pending == 0) {
        m_cancel = false;
        m_allDoneCondition.wakeAll();
    }
    return result;
}

void ThreadsafeBlockingNetworkAccesManager::cancelAll()
{
    QMutexLocker lock(&m_mutex);
    if (m_pending > 0) {
        m_cancel = true;
        m_requestCondition.wakeAll();
    }
}

void ThreadsafeBlockingNetworkAccesManager::waitForAll()
{
    QMutexLocker lock(&m_mutex);
    while (m_pending > 0)
        m_allDoneCondition.wait(&m_mutex);
}

int ThreadsafeBlockingNetworkAccesManager::pendingRequests()
{
    QMutexLocker lock(&m_mutex);
    return m_pending;
}

void ThreadsafeBlockingNetworkAccesManager::wakeWaitingThreads()
{
    QMutexLocker lock(&m_mutex);
    m_requestCondition.wakeAll();
}
