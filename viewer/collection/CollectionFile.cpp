/*
 * Writes and reads a stream of tagged, named records on a QIODevice, deflating or inflating file
 * contents through a fixed-size buffer. Strings and lengths go out in big-endian form, and a
 * compressed record's two lengths are patched in once its stream is complete. On the reading side,
 * next() parses a record header and leaves the device at the payload; one payload call must then
 * consume it, so that the following next() starts at a record boundary. The payload counters are
 * the state those calls share, and fail() keeps the text of the latest error.
 */
#include "collection/CollectionFile.h"

#include <QIODevice>
#include <QtEndian>

#include <zlib.h>

#include <cstring>
#include <vector>

namespace qivfile {

const QString TagInfo = QStringLiteral("INFO");
const QString TagFile = QStringLiteral("FILE");
const QString TagServiceFile = QStringLiteral("SERVICE_FILE");
const QString InfoName = QStringLiteral("DUMMY");

namespace {

// Unit of reading, deflating and inflating; it fits zlib's uInt counters, so the casts below lose
// nothing.
constexpr qint64 Chunk = 256 * 1024;

} // namespace

// Compares the whole component, so ".." is refused while "a..b" passes.
bool isSafeComponent(const QString& component)
{
    return !component.isEmpty() && component != QStringLiteral(".") && component != QStringLiteral("..") &&
           !component.contains(QLatin1Char('/')) && !component.contains(QLatin1Char('\\')) &&
           !component.contains(QChar(0));
}

bool isSafeRelativePath(const QString& path, int minComponents)
{
    // Keeping empty parts makes "/a", "a//b" and "a/" fail, because each yields an empty
    // component. An empty path also yields one empty part and fails.
    const QStringList parts = path.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    if (parts.size() < minComponents)
        return false;
    for (const QString& part : parts) {
        if (!isSafeComponent(part))
            return false;
    }
    return true;
}

// --- writer ---

RecordWriter::RecordWriter(QIODevice* device)
    : m_device(device)
{
}

bool RecordWriter::writeUInt32(quint32 value)
{
    char bytes[4];
    qToBigEndian(value, bytes);
    return m_device->write(bytes, 4) == 4;
}

bool RecordWriter::writeString(const QString& text)
{
    // Two bytes per UTF-16 unit: "INFO" is stored as length 8 and 8 bytes. A null string is
    // written with length 0, not with the null marker that readString() refuses.
    QByteArray utf16(text.size() * 2, Qt::Uninitialized);
    for (int i = 0; i < text.size(); ++i)
        qToBigEndian(text.at(i).unicode(), utf16.data() + 2 * i);
    return writeUInt32(quint32(utf16.size())) && m_device->write(utf16) == utf16.size();
}

// The parts are chained, so the first failed write stops the rest and leaves a partial record in
// the device.
bool RecordWriter::writeRecord(const QString& tag, const QString& name, const QByteArray& payload)
{
    return writeString(tag) && writeString(name) && writeUInt32(quint32(payload.size())) &&
           m_device->write(payload) == payload.size();
}

bool RecordWriter::writeCompressed(const QString& tag, const QString& name, QIODevice* source, int level,
                                   bool& readFailed)
{
    readFailed = false;
    std::vector<char> in(Chunk);
    // The first read comes before any write, so a source that cannot be read leaves the output
    // untouched.
    qint64 got = source->read(in.data(), Chunk);
    if (got < 0) {
        readFailed = true;
        return false;
    }
    if (!writeString(tag) || !writeString(name))
        return false;
    // qCompress stores empty content as the four-byte header alone.
    if (got == 0)
        return writeUInt32(4) && writeUInt32(0);

    // Both lengths are unknown until the stream ends, so zeros hold their place and this position
    // is kept for the patch.
    const qint64 lengthAt = m_device->pos();
    if (!writeUInt32(0) || !writeUInt32(0))
        return false;
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (deflateInit(&z, level) != Z_OK)
        return false;
    std::vector<char> out(Chunk);
    qint64 contentSize = 0;
    // The payload length includes the four-byte content length: 1000 bytes of zlib stream give a
    // payload of 1004.
    qint64 payloadSize = 4;
    bool ok = true;
    bool atEnd = false;
    for (bool first = true; ok && !atEnd; first = false) {
        if (!first)
            got = source->read(in.data(), Chunk);
        // A source that exceeds the limit is reported through readFailed too, since the output
        // device is not at fault.
        if (got < 0 || contentSize + got > MaxContentBytes) {
            readFailed = true;
            ok = false;
            break;
        }
        contentSize += got;
        // Only a read of zero bytes ends the input; a short read does not. That last empty round
        // lets deflate finish the stream.
        atEnd = got == 0;
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = uInt(got);
        const int flush = atEnd ? Z_FINISH : Z_NO_FLUSH;
        int rc = Z_OK;
        // A full output buffer may mean deflate holds more, so it is called again. Once space is
        // left over, the input is used up and its buffer can be refilled; when finishing, the loop
        // runs until Z_STREAM_END.
        do {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = uInt(Chunk);
            rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR) {
                ok = false;
                break;
            }
            const qint64 produced = Chunk - qint64(z.avail_out);
            if (produced > 0 && m_device->write(out.data(), produced) != produced) {
                ok = false;
                break;
            }
            payloadSize += produced;
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    }
    deflateEnd(&z);
    // 0xFFFFFFFF marks a null byte array in Qt's stream form, so it cannot serve as a length.
    if (!ok || payloadSize >= qint64(0xFFFFFFFFu))
        return false;
    const qint64 endAt = m_device->pos();
    if (!m_device->seek(lengthAt) || !writeUInt32(quint32(payloadSize)) || !writeUInt32(quint32(contentSize)))
        return false;
    // Back to the end, or the next record would overwrite this stream.
    return m_device->seek(endAt);
}

// --- reader ---

RecordReader::RecordReader(QIODevice* device)
    : m_device(device)
{
}

qint64 RecordReader::position() const
{
    return m_device->pos();
}

bool RecordReader::fail(const QString& why)
{
    m_error = why;
    return false;
}

bool RecordReader::readExact(char* data, qint64 size)
{
    qint64 done = 0;
    // A device may return fewer bytes than asked, so reading goes on until the block is full. An
    // error or the end of the data gives false.
    while (done < size) {
        const qint64 got = m_device->read(data + done, size - done);
        if (got <= 0)
            return false;
        done += got;
    }
    return true;
}

bool RecordReader::readUInt32(quint32& value)
{
    char bytes[4];
    if (!readExact(bytes, 4))
        return false;
    value = qFromBigEndian<quint32>(bytes);
    return true;
}

bool RecordReader::readString(QString& text)
{
    quint32 length = 0;
    if (!readUInt32(length))
        return fail(QStringLiteral("string length cut off"));
    if (length == 0xFFFFFFFFu)
        return fail(QStringLiteral("null string"));
    if (length % 2 != 0 || length > MaxStringBytes)
        return fail(QStringLiteral("string length %1 not acceptable").arg(length));
    // Checked before the buffer is allocated, so a false length cannot claim memory for bytes the
    // device does not have.
    if (qint64(length) > m_device->size() - m_device->pos())
        return fail(QStringLiteral("string longer than the rest of the file"));
    QByteArray bytes(int(length), Qt::Uninitialized);
    if (!readExact(bytes.data(), length))
        return fail(QStringLiteral("string cut off"));
    text.resize(int(length / 2));
    for (int i = 0; i < text.size(); ++i)
        text[i] = QChar(qFromBigEndian<quint16>(bytes.constData() + 2 * i));
    return true;
}

RecordReader::Status RecordReader::next(QString& tag, QString& name)
{
    m_payloadSize = 0;
    m_payloadRead = 0;
    m_headerRead = false;
    // The only clean end: nothing is left where a tag would start. A single stray byte leads to
    // Damaged instead.
    if (m_device->atEnd() && m_device->pos() >= m_device->size())
        return End;
    if (!readString(tag) || !readString(name))
        return Damaged;
    quint32 length = 0;
    if (!readUInt32(length)) {
        // readUInt32() sets no error text, unlike readString(), so it is set here.
        fail(QStringLiteral("payload length cut off"));
        return Damaged;
    }
    if (length == 0xFFFFFFFFu || qint64(length) > m_device->size() - m_device->pos()) {
        fail(QStringLiteral("payload longer than the rest of the file"));
        return Damaged;
    }
    m_payloadSize = length;
    return Record;
}

// Reads the full payload length from the current position, so it must not follow
// peekInflatedSize(), which has already consumed four bytes.
bool RecordReader::readPayload(QByteArray& payload, quint32 cap)
{
    if (m_payloadSize > cap)
        return fail(QStringLiteral("payload of %1 bytes too large").arg(m_payloadSize));
    payload.resize(int(m_payloadSize));
    if (!readExact(payload.data(), m_payloadSize))
        return fail(QStringLiteral("payload cut off"));
    m_payloadRead = m_payloadSize;
    return true;
}

bool RecordReader::peekInflatedSize(quint32& size)
{
    // The header is read from the device once and then cached, so inflatePayload() can call this
    // after the caller already has.
    if (!m_headerRead) {
        if (m_payloadSize < 4)
            return fail(QStringLiteral("compressed payload without length header"));
        if (!readUInt32(m_inflatedSize))
            return fail(QStringLiteral("compressed payload cut off"));
        m_payloadRead = 4;
        m_headerRead = true;
    }
    size = m_inflatedSize;
    return true;
}

bool RecordReader::skipPayload()
{
    // next() made sure the payload lies inside the device.
    const qint64 left = qint64(m_payloadSize) - qint64(m_payloadRead);
    // Only the unread part is skipped: after a peek, a payload of 1004 bytes has 1000 left.
    if (!m_device->seek(m_device->pos() + left))
        return fail(QStringLiteral("payload cut off"));
    m_payloadRead = m_payloadSize;
    return true;
}

bool RecordReader::inflatePayload(QIODevice* out, qint64 cap, bool& writeFailed)
{
    writeFailed = false;
    quint32 expected = 0;
    if (!peekInflatedSize(expected))
        return false;
    if (qint64(expected) > cap || qint64(expected) > MaxContentBytes)
        return fail(QStringLiteral("content of %1 bytes exceeds the limit").arg(expected));
    quint32 left = m_payloadSize - m_payloadRead;
    // Empty content: the header alone, or an empty zlib stream.
    if (expected == 0 && left == 0)
        return true;

    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK)
        return fail(QStringLiteral("inflater not available"));
    std::vector<char> in(Chunk);
    std::vector<char> outBuf(Chunk);
    qint64 produced = 0;
    bool ok = true;
    bool ended = false;
    while (ok && !ended) {
        if (z.avail_in == 0) {
            if (left == 0) {
                ok = fail(QStringLiteral("compressed stream cut off"));
                break;
            }
            const qint64 want = qMin<qint64>(Chunk, left);
            if (!readExact(in.data(), want)) {
                ok = fail(QStringLiteral("payload cut off"));
                break;
            }
            left -= quint32(want);
            m_payloadRead += quint32(want);
            z.next_in = reinterpret_cast<Bytef*>(in.data());
            z.avail_in = uInt(want);
        }
        z.next_out = reinterpret_cast<Bytef*>(outBuf.data());
        z.avail_out = uInt(Chunk);
        const int rc = inflate(&z, Z_NO_FLUSH);
        // Z_BUF_ERROR means no progress was possible; it is tolerated only with the input used up,
        // since the next round can supply more.
        if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && z.avail_in == 0)) {
            ok = fail(QStringLiteral("compressed stream damaged"));
            break;
        }
        const qint64 got = Chunk - qint64(z.avail_out);
        produced += got;
        // Tested before the write, so `out` never receives more bytes than the header announced.
        if (produced > qint64(expected)) {
            ok = fail(QStringLiteral("content longer than its length header"));
            break;
        }
        if (got > 0 && out && out->write(outBuf.data(), got) != got) {
            writeFailed = true;
            ok = fail(QStringLiteral("content could not be written"));
            break;
        }
        ended = rc == Z_STREAM_END;
    }
    const uInt unused = z.avail_in;
    inflateEnd(&z);
    if (!ok)
        return false;
    if (produced != qint64(expected))
        return fail(QStringLiteral("content shorter than its length header"));
    // The stream must fill the payload exactly: `unused` counts bytes left in the buffer, `left`
    // those not yet read from the device.
    if (unused != 0 || left != 0)
        return fail(QStringLiteral("bytes after the compressed stream"));
    return true;
}

} // namespace qivfile
