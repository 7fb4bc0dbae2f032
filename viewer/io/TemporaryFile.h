#pragma once

#include <QObject>
#include <QString>
#include <QTemporaryFile>

#include <cstddef>
#include <memory>

class FileIO;

// A temporary file that stands in for a destination while it is written and
// replaces it only on commit(). It lies beside the destination (named after
// it with a dot and six random characters), so the replacement is one rename;
// for a destination containing "://" it lies in the system temporary folder.
// Dropped uncommitted, it removes itself and the destination is untouched.
// Writers open their own file on tempFileName(). Worker thread.
class TemporaryFile : public QObject
{
    Q_OBJECT
public:
    explicit TemporaryFile(const QString& fileName);
    ~TemporaryFile() override;

    // The temporary file's name while it exists; after commit the destination's.
    QString tempFileName() const;
    QString originalFileName() const { return m_fileName; }

    // The mover used by commit(); null falls back to one of our own.
    void setFileIO(FileIO* io);
    // Moves the temporary file over the destination (which keeps its
    // permissions, or gets those of a new file). False when the move failed
    // or on a second call; the temporary file is removed then.
    bool commit();
    void cancel();
    bool isCanceled() const;

signals:
    void progress(size_t bytesDone, size_t bytesTotal);

private:
    std::shared_ptr<QTemporaryFile> m_temp;
    QString m_fileName;
    FileIO* m_io = nullptr;
};
