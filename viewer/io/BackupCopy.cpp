/*
 * Keeps the earlier content of a file in a temporary copy and can put it back. An empty backup
 * name means there is nothing to restore from or clean up, and the moves, the destructor and
 * restore() all branch on it.
 */
#include "io/BackupCopy.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <utility>

#include "io/FileIO.h"

QString getTempFileName()
{
    QTemporaryFile file;
    // Only the name outlives this function: QTemporaryFile deletes its file when destroyed, which
    // QFile::copy() needs, as it refuses an existing target.
    return file.open() ? file.fileName() : QString();
}

BackupCopy::BackupCopy(const QString& fileName)
    : m_fileName(fileName)
{
    if (!QFileInfo::exists(fileName))
        return;
    m_backupFileName = getTempFileName();
    if (m_backupFileName.isEmpty() || !QFile::copy(fileName, m_backupFileName)) {
        QFile::remove(m_backupFileName);
        m_backupFileName.clear();
        m_valid = false;
    }
}

// Emptying the source's names leaves its destructor nothing to delete, so the backup has one
// owner.
BackupCopy::BackupCopy(BackupCopy&& other) noexcept
    : m_fileName(std::exchange(other.m_fileName, QString()))
    , m_backupFileName(std::exchange(other.m_backupFileName, QString()))
    , m_valid(other.m_valid)
    , m_keep(other.m_keep)
{
}

BackupCopy& BackupCopy::operator=(BackupCopy&& other) noexcept
{
    if (this != &other) {
        // The backup held so far is dropped before its name is overwritten, or nobody would remove
        // it.
        if (!m_backupFileName.isEmpty() && !m_keep)
            QFile::remove(m_backupFileName);
        m_fileName = std::exchange(other.m_fileName, QString());
        m_backupFileName = std::exchange(other.m_backupFileName, QString());
        m_valid = other.m_valid;
        m_keep = other.m_keep;
    }
    return *this;
}

BackupCopy::~BackupCopy()
{
    if (!m_backupFileName.isEmpty() && !m_keep)
        QFile::remove(m_backupFileName);
}

bool BackupCopy::restore()
{
    if (m_backupFileName.isEmpty()) {
        QFile::remove(m_fileName);
        return true;
    }
    if (fileio::copyOver(m_backupFileName, m_fileName))
        return true;
    // Stops the destructor from deleting what may be the last copy of the old content.
    m_keep = true;
    qWarning().noquote() << "Could not restore" << m_fileName << "- its previous content is kept in"
                         << m_backupFileName;
    return false;
}
