/*
 * Resolves a texture name in two rounds: exact paths first, then the same paths with the file name
 * compared without regard to case. An exact hit under a later reading of the name therefore wins
 * over a case-only match under an earlier one.
 */
#include "io/TexturePath.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace {

// A file in the candidate's folder whose name matches it but for case.
QString caseInsensitiveMatch(const QString& candidate)
{
    const QFileInfo info(candidate);
    const QDir dir = info.absoluteDir();
    if (!dir.exists())
        return QString();
    const QString name = info.fileName();
    // Sorted by name, so that the choice among entries differing only in case does not depend on
    // the order of the directory.
    const QStringList entries = dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString& entry : entries) {
        if (entry.compare(name, Qt::CaseInsensitive) == 0)
            return dir.filePath(entry);
    }
    return QString();
}

} // namespace

QString findTextureFile(const QString& folder, const QString& written)
{
    const QDir base(folder);
    const QString asWritten = QDir::cleanPath(base.absoluteFilePath(written));
    if (QFileInfo::exists(asWritten))
        return asWritten;

    QStringList candidates{asWritten};
    if (written.contains(QLatin1Char('\\'))) {
        QString slashed = written;
        slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
        const QString resolved = QDir::cleanPath(base.absoluteFilePath(slashed));
        if (QFileInfo::exists(resolved))
            return resolved;
        candidates << resolved;
        // "\maps\a.jpg" is rooted on the drive the model came from; here, beside the model.
        int skip = 0;
        // For "\maps\a.jpg" and the folder "/m", slashed is "/maps/a.jpg" and skip ends at 1; the
        // rest, "maps/a.jpg", resolves to "/m/maps/a.jpg".
        while (skip < slashed.size() && slashed.at(skip) == QLatin1Char('/'))
            ++skip;
        if (skip > 0 && written.startsWith(QLatin1Char('\\'))) {
            const QString beside = QDir::cleanPath(base.absoluteFilePath(slashed.mid(skip)));
            if (QFileInfo::exists(beside))
                return beside;
            candidates << beside;
        }
    }
    // Only the file name is compared this way; a folder spelled in the wrong case still fails on a
    // case-sensitive file system.
    for (const QString& candidate : candidates) {
        const QString match = caseInsensitiveMatch(candidate);
        if (!match.isEmpty())
            return match;
    }
    return asWritten;
}
