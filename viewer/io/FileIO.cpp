/*
 * Copies and moves whole files so that the destination changes in a single rename. copyOver() is
 * the core: it fills a temporary file beside the destination, syncs it and renames it into place.
 * The FileIO methods choose between it, a plain rename and QFile::copy(), and report progress
 * once, at the end, with the full size.
 */
#include "io/FileIO.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace fileio {

size_t fileSize(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? size_t(file.size()) : 0;
}

bool sameFile(const QString& a, const QString& b)
{
    const QString ca = QFileInfo(a).canonicalFilePath();
    // canonicalFilePath() resolves links and is empty for a missing file; without the check two
    // missing paths would count as the same file.
    return !ca.isEmpty() && ca == QFileInfo(b).canonicalFilePath();
}

int defaultPermissions()
{
    // The mask is read without changing it (umask() would, for every thread).
    int mask = 022;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            // The text after the colon is octal: "0022" gives 022, and 0666 & ~022 is 0644, so the
            // owner reads and writes while group and others read. Without such a line the preset
            // 022 stands.
            mask = std::stoi(line.substr(6), nullptr, 8);
            break;
        }
    }
    const int mode = 0666 & ~mask;
    int permissions = 0;
    if (mode & 0400)
        permissions |= QFileDevice::ReadOwner | QFileDevice::ReadUser;
    if (mode & 0200)
        permissions |= QFileDevice::WriteOwner | QFileDevice::WriteUser;
    if (mode & 0040)
        permissions |= QFileDevice::ReadGroup;
    if (mode & 0020)
        permissions |= QFileDevice::WriteGroup;
    if (mode & 0004)
        permissions |= QFileDevice::ReadOther;
    if (mode & 0002)
        permissions |= QFileDevice::WriteOther;
    return permissions;
}

int savedFilePermissions(const QString& destination)
{
    const QFileInfo target(destination);
    return target.exists() ? int(target.permissions()) : defaultPermissions();
}

bool copyOver(const QString& from, const QString& to, int permissions)
{
    QFile source(from);
    // Each early return below leaves auto-removal on, so the temporary file disappears with its
    // object.
    if (!source.open(QIODevice::ReadOnly))
        return false;
    QTemporaryFile temp(to); // "<to>.XXXXXX": same folder, so the rename stays on one volume
    if (!temp.open())
        return false;
    std::vector<char> buffer(size_t(1) << 20);
    for (;;) {
        const qint64 n = source.read(buffer.data(), qint64(buffer.size()));
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (temp.write(buffer.data(), n) != n)
            return false;
    }
    // The data must be on disk before the rename, or a crash could leave the destination's name on
    // a file without its content.
    if (!temp.flush() || ::fsync(temp.handle()) != 0)
        return false;
    // Set before the rename, so the destination never appears with the temporary file's private
    // permissions.
    temp.setPermissions(permissions < 0 ? source.permissions() : QFileDevice::Permissions(permissions));
    if (std::rename(QFile::encodeName(temp.fileName()).constData(), QFile::encodeName(to).constData()) != 0)
        return false;
    temp.setAutoRemove(false); // its name is gone; `to` is the file now
    return true;
}

} // namespace fileio

FileIO::FileIO(QObject* parent)
    : QObject(parent)
{
}

bool FileIO::copy(const QString& from, const QString& to)
{
    m_cancel = false;
    const size_t size = fileio::fileSize(from);
    const bool ok = QFile::copy(from, to);
    if (ok)
        emit progress(size, size);
    return ok;
}

bool FileIO::move(const QString& from, const QString& to)
{
    m_cancel = false;
    // Measured first, because after a successful move the source is gone.
    const size_t size = fileio::fileSize(from);
    bool ok = std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
    // rename() cannot cross volumes and reports EXDEV; then the content is copied, and the source
    // is removed only once the copy is in place.
    if (!ok && errno == EXDEV)
        ok = fileio::copyOver(from, to) && QFile::remove(from);
    if (ok)
        emit progress(size, size);
    return ok;
}

bool FileIO::replace(const QString& from, const QString& to)
{
    m_cancel = false;
    const size_t size = fileio::fileSize(from);
    const bool ok = fileio::sameFile(from, to) || fileio::copyOver(from, to, fileio::savedFilePermissions(to));
    if (ok)
        emit progress(size, size);
    return ok;
}
