#pragma once

// The collection file (".qiv"): a headerless sequence of records up to the end
// of the file, each written in Qt's data-stream form (big-endian):
//   tag     QString   (32-bit byte length, then UTF-16BE text)
//   name    QString
//   payload QByteArray (32-bit length, then the bytes)
// FILE and SERVICE_FILE payloads hold qCompress() form: the 32-bit big-endian
// length of the content, then a zlib stream (empty content: four zero bytes).
//
// The writer and the reader stream file contents in fixed-size chunks, so
// neither ever holds a whole file in memory. The reader is meant for
// untrusted input: every length is checked against what is left of the
// device, strings are capped, inflation never trusts the length header for an
// allocation and stops past it or past a caller's cap. Main thread or any one
// thread per object.

#include <QByteArray>
#include <QString>

class QIODevice;

namespace qivfile {

extern const QString TagInfo;        // "INFO"
extern const QString TagFile;        // "FILE"
extern const QString TagServiceFile; // "SERVICE_FILE"
extern const QString InfoName;       // "DUMMY"

// Longest tag or name the reader accepts, in bytes of UTF-16.
constexpr quint32 MaxStringBytes = 64 * 1024;
// Largest INFO payload the reader accepts.
constexpr quint32 MaxInfoBytes = 1024 * 1024;
// Largest content one FILE record may inflate to (what the writer can store).
constexpr qint64 MaxContentBytes = qint64(0x7FFFFFFF);

// One name component of a scan folder or a file below it: not empty, not "."
// or "..", no "/" or "\", no NUL.
bool isSafeComponent(const QString& component);
// A "/"-separated relative path whose every component is safe, with at least
// `minComponents` components.
bool isSafeRelativePath(const QString& path, int minComponents);

class RecordWriter
{
public:
    explicit RecordWriter(QIODevice* device);

    // One record with the payload as given (INFO). False on a write error.
    bool writeRecord(const QString& tag, const QString& name, const QByteArray& payload);
    // One record whose payload is qCompress(content of `source`, level),
    // deflated while reading. `source` must be open for reading and seekable
    // output is required (the lengths are patched after the stream). Sets
    // readFailed when the source could not be read (else a write failed).
    bool writeCompressed(const QString& tag, const QString& name, QIODevice* source, int level, bool& readFailed);

private:
    bool writeString(const QString& text);
    bool writeUInt32(quint32 value);
    QIODevice* m_device;
};

class RecordReader
{
public:
    enum Status { Record, End, Damaged };

    explicit RecordReader(QIODevice* device);

    // Reads the next record's tag, name and payload length. End only when the
    // device is exactly at its end before a record; anything short, oversized
    // or malformed is Damaged. Exactly one of the payload calls below must
    // follow a Record.
    Status next(QString& tag, QString& name);
    quint32 payloadSize() const { return m_payloadSize; }

    // The payload as it is; false when it exceeds `cap` or cannot be read.
    bool readPayload(QByteArray& payload, quint32 cap);
    // Inflates a qCompress payload into `out` (null: checked and discarded).
    // False when the payload is damaged, inflates to other than its length
    // header, the header exceeds `cap`, or a write to `out` fails (then
    // writeFailed is set).
    bool inflatePayload(QIODevice* out, qint64 cap, bool& writeFailed);
    // Length header of the current qCompress payload, once inflatePayload or
    // peekInflatedSize has read it.
    bool peekInflatedSize(quint32& size);
    // Moves past the rest of the current payload unread (seekable devices;
    // may follow peekInflatedSize).
    bool skipPayload();

    QString error() const { return m_error; }
    qint64 position() const;

private:
    bool readExact(char* data, qint64 size);
    bool readUInt32(quint32& value);
    bool readString(QString& text);
    bool fail(const QString& why);

    QIODevice* m_device;
    quint32 m_payloadSize = 0;
    quint32 m_payloadRead = 0; // bytes of the current payload consumed
    bool m_headerRead = false;
    quint32 m_inflatedSize = 0;
    QString m_error;
};

} // namespace qivfile
