#pragma once

#include <QString>

// A copy of a destination that is about to be written in place, put back
// when the writing fails or is cancelled. The copy lies in the system
// temporary folder and is removed with this object. Movable, not copyable.
// Worker thread.
class BackupCopy
{
public:
    // Copies the file at `fileName` aside when one exists.
    explicit BackupCopy(const QString& fileName);
    BackupCopy(BackupCopy&& other) noexcept;
    BackupCopy& operator=(BackupCopy&& other) noexcept;
    BackupCopy(const BackupCopy&) = delete;
    BackupCopy& operator=(const BackupCopy&) = delete;
    ~BackupCopy();

    // False when a file existed but could not be copied aside: writing over
    // it then would leave no way back, so writers refuse to start.
    bool isValid() const { return m_valid; }
    // Puts the old content back in one step (through a temporary file beside
    // the destination), or removes the destination when there was no old
    // file. When the old content cannot be put back, the backup is kept on
    // disk (and logged) instead of being removed.
    bool restore();
    QString filename() const { return m_fileName; }
    QString backupFileName() const { return m_backupFileName; }

private:
    QString m_fileName;
    QString m_backupFileName;
    bool m_valid = true;
    bool m_keep = false;
};

// The name of a fresh temporary file in the system temporary folder (the file
// itself is gone again).
QString getTempFileName();
