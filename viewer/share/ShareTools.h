#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <memory>

class QHttpMultiPart;

// Small helpers the model uploads prepare their files and forms with. They
// share no state and may run on any thread.
namespace ShareTools {

// Writes a new zip archive at zipPath (an existing file is replaced) holding
// every listed file under its own file name, in list order. A name that an
// earlier entry already took (ignoring case) gets a "_2", "_3" ... before its
// suffix, so no entry hides another. Every library call is checked: on any
// failure (archive not creatable, a file that cannot be read, a refused entry,
// a failed write or close, e.g. a full disk) the partial archive is removed and
// false returned.
bool ZipFiles(QString zipPath, QStringList files);

// True when the file is (now) open for reading and positioned at its start.
// A null pointer gives false.
bool VerifyFile(std::shared_ptr<QFile> file);

// The image itself when neither side exceeds maxSize pixels (or when it cannot
// be read or the scaled copy cannot be saved); otherwise a temporary PNG
// scaled smoothly so that its longer side is maxSize. The temporary file is
// open for reading and writing and is removed when the last pointer goes.
std::shared_ptr<QFile> AdjustSize(std::shared_ptr<QFile> file, int maxSize);

// A temporary PNG copy of the normal map with its green channel inverted
// (g -> 255 - g; red, blue and alpha kept), or null when the map cannot be
// read or the copy cannot be written.
std::shared_ptr<QFile> FlipNormalMap(std::shared_ptr<QFile> file);

// Appends a file part: "Content-Type: application/octet-stream" and
// "Content-Disposition: form-data; name=...; filename=..." with the file's base
// name (never its folder). Both names are quoted, with '"', '\', CR and LF
// percent-escaped. The body is read from the file itself while the post runs,
// so the file must stay open and alive until then.
void AddFileField(QHttpMultiPart* multiPart, const QString& name, std::shared_ptr<QFile> file);

// Appends a text part "Content-Disposition: form-data; name=..." with the value
// bytes as its body.
void AddFormField(QHttpMultiPart* multiPart, const QString& name, const QByteArray& value);

// The quoted form of a name in a Content-Disposition header: UTF-8, with '"',
// '\', CR and LF percent-escaped, in double quotes.
QByteArray QuotedFormName(const QString& name);

} // namespace ShareTools
