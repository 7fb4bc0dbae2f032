#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include "share/S3Client.h"

// One object-storage put of a support package, run on a thread of its own.
// Key and payload are handed over before the thread starts and the reply is
// read after it has finished, so nothing is shared while it runs.
class UploadTask : public QObject
{
    Q_OBJECT
public:
    UploadTask(const QString& key, const QByteArray& payload, int timeoutMs);

    const S3ClientReply<void>& reply() const { return m_reply; }

signals:
    void uploadFinished();

public slots:
    void doUpload();

private:
    QString m_key;
    QByteArray m_payload;
    int m_timeoutMs;
    S3ClientReply<void> m_reply;
};
