/*
 * Keeps a uniquely named file until commit() passes its name to a FileIO, which moves it over the
 * destination. The same FileIO serves cancel(), isCanceled() and the progress signal, so
 * setFileIO() must be called before the operation it is meant to serve.
 */
#include "io/TemporaryFile.h"

#include <QDebug>
#include <QFile>

#include "io/FileIO.h"
#include "ui/OSTools.h"

TemporaryFile::TemporaryFile(const QString& fileName)
    : QObject(nullptr)
    , m_temp(OSTools::isNetworkPath(fileName) ? std::make_shared<QTemporaryFile>()
                                             : std::make_shared<QTemporaryFile>(fileName))
    , m_fileName(fileName)
{
    // Opening fixes the unique name and makes the file exist, empty.
    if (m_temp->open())
        m_temp->close();
    qDebug().noquote().nospace() << "Creating temporary file: " << m_temp->fileName();
    setFileIO(nullptr);
}

TemporaryFile::~TemporaryFile() = default;

QString TemporaryFile::tempFileName() const
{
    return m_temp ? m_temp->fileName() : m_fileName;
}

// A FileIO whose parent is this object was made here and is deleted when replaced; a caller's own
// is only disconnected and must stay alive while it is set.
void TemporaryFile::setFileIO(FileIO* io)
{
    if (!io) {
        if (m_io && m_io->parent() == this)
            return;
        io = new FileIO(this);
    }
    if (io == m_io)
        return;
    if (m_io) {
        disconnect(m_io, &FileIO::progress, this, &TemporaryFile::progress);
        if (m_io->parent() == this)
            delete m_io;
    }
    m_io = io;
    connect(m_io, &FileIO::progress, this, &TemporaryFile::progress, Qt::DirectConnection);
}

bool TemporaryFile::commit()
{
    if (!m_temp)
        return false;
    const QString name = m_temp->fileName();
    // With auto-removal still on, the reset below would delete the file before it could be moved.
    m_temp->setAutoRemove(false);
    m_temp.reset();

    // A saved file's permissions, not the temporary file's private mode.
    QFile::setPermissions(name, QFileDevice::Permissions(fileio::savedFilePermissions(m_fileName)));
    const bool ok = m_io->move(name, m_fileName);
    if (!ok || m_io->isCanceled())
        QFile::remove(name);
    return ok;
}

void TemporaryFile::cancel()
{
    m_io->cancel();
}

bool TemporaryFile::isCanceled() const
{
    return m_io->isCanceled();
}
