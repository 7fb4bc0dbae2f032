/*
 * Packs files into a zip archive, makes scaled or green-inverted copies of images, and builds the
 * parts of a multipart form. The image functions decode the file by its name, not through the
 * caller's handle, and return a new temporary file whose lifetime hangs on the returned pointer.
 * That pointer has to outlive the post once the file is given to AddFileField, which passes on
 * only the bare device. Failures are reported through the return value, and the archive code
 * funnels its own through abandonArchive.
 */
#include "share/ShareTools.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QImage>
#include <QImageReader>
#include <QSet>
#include <QTemporaryFile>

#include <minizip/zip.h>
#include <zlib.h>

namespace ShareTools {

namespace {

// QTemporaryFile replaces the XXXXXX and keeps the ".png" ending, from which AdjustSize's save,
// given no format, picks PNG.
QString temporaryImageTemplate()
{
    return QDir::tempPath() + QStringLiteral("/normal_map_XXXXXX.png");
}

// The image behind a file, recognised by its contents.
QImage loadImage(const QString& fileName)
{
    QImageReader reader(fileName);
    reader.setDecideFormatFromContent(true);
    return reader.read();
}

std::shared_ptr<QTemporaryFile> openTemporaryImage()
{
    auto tmp = std::make_shared<QTemporaryFile>(temporaryImageTemplate());
    // Opening is what creates the file and settles its real name, so fileName() is usable for
    // saving only after this.
    if (!tmp->open())
        return nullptr;
    return tmp;
}

// An entry name not yet taken (case-insensitively): "name.ext", "name_2.ext", ...
QString uniqueEntryName(const QString& fileName, QSet<QString>& taken)
{
    QString candidate = fileName;
    const QFileInfo info(fileName);
    const QString base = info.completeBaseName();
    const QString suffix = info.suffix();
    // With "a.png" taken, "A.png" folds to the same key and becomes "A_2.png". The new name is
    // tested and recorded too, so a later file really called "a_2.png" becomes "a_2_2.png".
    for (int n = 2; taken.contains(candidate.toCaseFolded()); ++n) {
        candidate = base + QStringLiteral("_") + QString::number(n);
        if (!suffix.isEmpty())
            candidate += QStringLiteral(".") + suffix;
    }
    taken.insert(candidate.toCaseFolded());
    return candidate;
}

// Closes the archive (when open) and removes what was written.
bool abandonArchive(zipFile zip, const QString& zipPath)
{
    // Callers pass null when the archive never opened or zipClose has already consumed the handle,
    // as closing twice would use freed memory. The close comes before the removal because some
    // platforms refuse to delete an open file.
    if (zip)
        zipClose(zip, nullptr);
    QFile::remove(zipPath);
    return false;
}

// Streams one file into an open entry; false on any read or write failure.
bool copyIntoEntry(zipFile zip, QFile& in)
{
    constexpr qint64 chunk = 1 << 20;
    QByteArray buffer(int(chunk), Qt::Uninitialized);
    for (;;) {
        const qint64 got = in.read(buffer.data(), chunk);
        if (got < 0)
            return false;
        // A read of zero bytes can mean the end or an error, so both are checked before the copy
        // counts as complete.
        if (got == 0)
            return in.atEnd() && in.error() == QFileDevice::NoError;
        if (zipWriteInFileInZip(zip, buffer.constData(), unsigned(got)) != ZIP_OK)
            return false;
    }
}

// Percent-escapes what could end the quoted string: the quote, CR, LF, and the
// backslash, which many parsers read as the start of a quoted pair.
QByteArray escapeFormName(const QString& name)
{
    QByteArray out;
    // Working on UTF-8 bytes cannot split a character: bytes of multi-byte sequences are all 0x80
    // or above and never match these ASCII cases. For example, a"b becomes a%22b.
    for (const char c : name.toUtf8()) {
        switch (c) {
        case '"': out += "%22"; break;
        case '\\': out += "%5C"; break;
        case '\r': out += "%0D"; break;
        case '\n': out += "%0A"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace

QByteArray QuotedFormName(const QString& name)
{
    return '"' + escapeFormName(name) + '"';
}

bool ZipFiles(QString zipPath, QStringList files)
{
    const QByteArray nativePath = QFile::encodeName(zipPath);
    zipFile zip = zipOpen64(nativePath.constData(), APPEND_STATUS_CREATE);
    if (!zip) {
        qDebug() << "Fail to create ZIP file";
        return abandonArchive(nullptr, zipPath);
    }

    QSet<QString> taken;
    for (const QString& path : files) {
        qDebug().noquote() << QStringLiteral("Zipping ") + path;
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly)) {
            qDebug() << "Fail to read input file";
            return abandonArchive(zip, zipPath);
        }
        const QByteArray entryName = uniqueEntryName(QFileInfo(path).fileName(), taken).toUtf8();
        zip_fileinfo info {};
        // Sizes past 4 GiB need the ZIP64 fields, else the entry's sizes wrap.
        const int zip64 = in.size() >= qint64(0xffffffffLL) ? 1 : 0;
        if (zipOpenNewFileInZip64(zip, entryName.constData(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION, zip64) != ZIP_OK) {
            qDebug() << "Fail to add ZIP entry" << entryName;
            return abandonArchive(zip, zipPath);
        }
        const bool copied = copyIntoEntry(zip, in);
        // The entry is closed even after a failed copy, and the close has its own result: it
        // writes out what the compressor still holds, which can fail on a full disk.
        const bool closed = zipCloseFileInZip(zip) == ZIP_OK;
        if (!copied || !closed) {
            qDebug() << "Fail to write ZIP entry" << entryName;
            return abandonArchive(zip, zipPath);
        }
    }

    // This writes the central directory, without which the archive is unreadable, so success is
    // known only now. The handle is gone afterwards even on failure, hence the null below.
    if (zipClose(zip, nullptr) != ZIP_OK) {
        qDebug() << "Fail to close ZIP file";
        return abandonArchive(nullptr, zipPath);
    }
    return true;
}

bool VerifyFile(std::shared_ptr<QFile> file)
{
    if (!file)
        return false;
    // ReadWrite includes the ReadOnly bit, so such a file is only rewound. One open just for
    // writing is closed and reopened below.
    if (file->isOpen() && (file->openMode() & QIODevice::ReadOnly))
        return file->seek(0);
    if (file->isOpen())
        file->close();
    return file->open(QIODevice::ReadOnly);
}

std::shared_ptr<QFile> AdjustSize(std::shared_ptr<QFile> file, int maxSize)
{
    if (!file)
        return file;
    qDebug().noquote() << QStringLiteral("Resizing texture image ") + file->fileName();
    const QImage image = loadImage(file->fileName());
    if (image.isNull()) {
        qDebug() << "AdjustSize" << "Fail to load image";
        return file;
    }
    if (image.width() <= maxSize && image.height() <= maxSize)
        return file;

    auto tmp = openTemporaryImage();
    // Only the longer side is set and the other follows the aspect ratio: with maxSize 1024, 4096
    // x 2048 becomes 1024 x 512. A square image takes the height branch with the same result.
    const QImage scaled = image.width() > image.height()
                              ? image.scaledToWidth(maxSize, Qt::SmoothTransformation)
                              : image.scaledToHeight(maxSize, Qt::SmoothTransformation);
    // The save goes through the file name with a handle of its own, so tmp's handle stays at
    // position 0, ready to be read. On failure the caller gets the unscaled file back, not null.
    if (!tmp || !scaled.save(tmp->fileName())) {
        qDebug() << "AdjustSize" << "Fail to save scaled image";
        return file;
    }
    return tmp;
}

std::shared_ptr<QFile> FlipNormalMap(std::shared_ptr<QFile> file)
{
    qDebug() << "Flipping normal map";
    if (!file)
        return nullptr;
    QImage image = loadImage(file->fileName());
    if (image.isNull()) {
        qDebug() << "FlipNormalMap" << "Fail to load normal map";
        return nullptr;
    }
    // 0xAARRGGBB words: the green byte is bits 8..15.
    image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    // After the conversion each pixel is one 32-bit word, which makes the QRgb cast valid. XOR
    // with 0xff in the green byte gives 255 - g: 48 (0x30) becomes 207 (0xcf), and a second flip
    // would restore it.
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] ^= 0x0000ff00u;
    }

    auto tmp = openTemporaryImage();
    // Unlike AdjustSize, a failure gives null instead of the input, so an unflipped map cannot
    // pass for a flipped one.
    if (!tmp || !image.save(tmp->fileName(), "PNG")) {
        qDebug() << "FlipNormalMap" << "Fail to save inverted normal map";
        return nullptr;
    }
    return tmp;
}

void AddFileField(QHttpMultiPart* multiPart, const QString& name, std::shared_ptr<QFile> file)
{
    if (!multiPart || !file)
        return;
    QHttpPart part;
    part.setRawHeader("Content-Type", "application/octet-stream");
    part.setRawHeader("Content-Disposition", "form-data; name=" + QuotedFormName(name) +
                                                 "; filename=" + QuotedFormName(QFileInfo(file->fileName()).fileName()));
    // The part stores a plain pointer and takes no ownership; the shared pointer held here ends
    // with this call, so the caller must keep its own.
    part.setBodyDevice(file.get());
    multiPart->append(part);
}

void AddFormField(QHttpMultiPart* multiPart, const QString& name, const QByteArray& value)
{
    if (!multiPart)
        return;
    QHttpPart part;
    part.setRawHeader("Content-Disposition", "form-data; name=" + QuotedFormName(name));
    // The bytes are held by the part itself, so the caller's value need not outlive this call,
    // unlike a file body.
    part.setBody(value);
    multiPart->append(part);
}

} // namespace ShareTools
