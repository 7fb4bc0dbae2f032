#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <cstddef>

// Whole-file copies and moves that report the bytes done, so that the final
// move of an export and its texture copies can drive a progress bar. Runs on
// the export's worker thread; cancel() may come from any thread, but no
// operation looks at it while it works.
class FileIO : public QObject
{
    Q_OBJECT
public:
    explicit FileIO(QObject* parent);

    // Copies `from` to `to`; fails when `to` exists.
    bool copy(const QString& from, const QString& to);
    // Moves `from` over `to`, replacing it in one step (rename); across
    // volumes through a temporary file beside `to`. On failure `to` is as it
    // was.
    bool move(const QString& from, const QString& to);
    // Copies `from` over `to` through a temporary file beside `to`, which then
    // replaces `to` in one step; on failure `to` is as it was and nothing is
    // left behind. A source that is the destination is left alone (true).
    // The result has the permissions of a saved file
    // (fileio::savedFilePermissions), never the source's.
    bool replace(const QString& from, const QString& to);

    void cancel() { m_cancel = true; }
    bool isCanceled() const { return m_cancel; }

signals:
    void progress(size_t bytesDone, size_t bytesTotal);
    void finished(bool result);

private:
    std::atomic<bool> m_cancel{false};
};

namespace fileio {

// Size of the file in bytes; 0 when it cannot be opened.
size_t fileSize(const QString& path);

// Whether two paths name the same existing file.
bool sameFile(const QString& a, const QString& b);

// Copies `from` into a new temporary file beside `to` (flushed to disk, with
// `permissions`, or those of `from` when negative) and renames it over `to`.
// On failure `to` is untouched and the temporary file is gone.
bool copyOver(const QString& from, const QString& to, int permissions = -1);

// Permissions a newly created file gets from the process's file mode mask.
int defaultPermissions();

// Permissions of a saved file written first elsewhere and then put at
// `destination`: those of the file it replaces, else those of a new file
// (defaultPermissions()), never the private 0600 of a temporary file.
int savedFilePermissions(const QString& destination);

} // namespace fileio
