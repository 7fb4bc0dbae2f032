/*
 * Turns the text of an XYZ device into points. readPoints counts the lines first to size the
 * arrays, then reads them again through a LineReader and gives each line after the skipped ones to
 * parseRow, which cuts it with a FieldSplitter and converts the fields with toFloat and toUInt.
 * Lines and fields travel as views into the reader's storage, so a row must be used up before
 * next() is called again. countLines and LineReader both rewind and then move the same device, so
 * one has to finish before the other starts.
 */
#include "io/XyzParser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace xyz {

namespace {

// Start size of the line buffer, which can grow, and fixed size of the counting buffer: 1,048,576
// bytes.
constexpr size_t ChunkSize = size_t(1) << 20;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimmed(std::string_view text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// Drops one '+' sign, which std::from_chars does not take.
std::string_view unsigned_part(std::string_view text)
{
    // "+5" becomes "5", but "+-5" stays whole so that from_chars refuses it; cut to "-5" it would
    // pass as a number.
    if (text.size() > 1 && text[0] == '+' && text[1] != '+' && text[1] != '-')
        return text.substr(1);
    return text;
}

} // namespace

LineReader::LineReader(QIODevice* device)
    : m_device(device)
{
    // The device is borrowed: it must be open, seekable and outlive the reader. peek leaves the
    // position at 0, so bytes that are not a mark are still read as text.
    m_device->seek(0);
    const QByteArray head = m_device->peek(4);
    // 0x100 equals no byte value, so a file shorter than four bytes cannot match a mark by
    // accident.
    const auto byte = [&head](int i) { return i < head.size() ? uchar(head[i]) : 0x100; };
    if (byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
        m_device->seek(3);
    } else if ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF) ||
               (byte(0) == 0 && byte(1) == 0 && byte(2) == 0xFE && byte(3) == 0xFF)) {
        // The mark is left unread because the stream's detection needs to see it. The UTF-32
        // little-endian mark also starts with FF FE and so comes here too. m_buffer stays empty in
        // this mode, as next() then never reaches fill().
        m_text = std::make_unique<QTextStream>(m_device);
        m_text->setAutoDetectUnicode(true);
        return;
    }
    m_buffer.resize(ChunkSize);
}

// Reads more bytes behind the unfinished line. The line may move to the front and the buffer may
// be reallocated, so pointers and absolute offsets taken earlier are void afterwards.
bool LineReader::fill()
{
    if (m_eof)
        return false;
    if (m_begin > 0) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    // m_begin is 0 here, so a full buffer means one unfinished line fills it. Without the growth
    // the read would ask for 0 bytes and the result would pass for the end of the device.
    if (m_end == m_buffer.size())
        m_buffer.resize(m_buffer.size() * 2); // a line longer than the buffer
    const qint64 n = m_device->read(m_buffer.data() + m_end, qint64(m_buffer.size() - m_end));
    // A read error (-1) ends the text just as the end of the device (0) does.
    if (n <= 0) {
        m_eof = true;
        return false;
    }
    m_end += size_t(n);
    return true;
}

bool LineReader::next(std::string_view& line)
{
    if (m_text) {
        QString text;
        if (!m_text->readLineInto(&text))
            return false;
        // Kept in a member because the returned view must outlive this call.
        m_decoded = text.toStdString();
        line = m_decoded;
        return true;
    }
    size_t scanned = m_begin;
    for (;;) {
        const char* start = m_buffer.data() + scanned;
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', m_end - scanned));
        if (newline) {
            const size_t end = size_t(newline - m_buffer.data());
            size_t lineEnd = end;
            // The test against m_begin keeps an empty line from looking at a byte that is not its
            // own, which at the buffer's start would be index -1.
            if (lineEnd > m_begin && m_buffer[lineEnd - 1] == '\r')
                --lineEnd;
            line = std::string_view(m_buffer.data() + m_begin, lineEnd - m_begin);
            m_begin = end + 1;
            return true;
        }
        // Relative, because fill() can move the line: with m_begin 1000 and m_end 1300 the offset
        // is 300, and after the move the search resumes at 0 + 300.
        const size_t offset = m_end - m_begin; // already searched, relative to the line's start
        if (!fill()) {
            // Nothing left is the end; leftover bytes are a last line without a line end, handed
            // out once.
            if (m_begin == m_end)
                return false;
            line = std::string_view(m_buffer.data() + m_begin, m_end - m_begin);
            m_begin = m_end;
            return true;
        }
        scanned = m_begin + offset;
    }
}

qint64 countLines(QIODevice* device)
{
    device->seek(0);
    std::vector<char> buffer(ChunkSize);
    qint64 lines = 0;
    // Starting with a line end makes an empty device count 0 lines, while "1 2 3\n4 5 6" counts
    // one '\n' plus the open last line, 2.
    char last = '\n';
    for (;;) {
        const qint64 n = device->read(buffer.data(), qint64(buffer.size()));
        if (n <= 0)
            break;
        lines += std::count(buffer.data(), buffer.data() + n, '\n');
        last = buffer[size_t(n - 1)];
    }
    return lines + (last != '\n' ? 1 : 0);
}

FieldSplitter::FieldSplitter(QChar separator)
    : m_separator(QString(separator).toStdString())
{
    // split() steps on by the separator's width; a width of 0 would leave it at the same place
    // forever.
    if (m_separator.empty())
        m_separator = " ";
}

void FieldSplitter::split(std::string_view line, std::vector<std::string_view>& fields, size_t limit) const
{
    fields.clear();
    const size_t width = m_separator.size();
    const char first = m_separator[0];
    size_t begin = 0;
    // begin may equal the size when the line ends in a separator; that last, empty field is
    // dropped. "1,,2" split at ',' gives "1" and "2".
    while (begin <= line.size()) {
        size_t end;
        if (width == 1) {
            const void* hit = std::memchr(line.data() + begin, first, line.size() - begin);
            end = hit ? size_t(static_cast<const char*>(hit) - line.data()) : line.size();
        } else {
            end = line.find(m_separator, begin);
            if (end == std::string_view::npos)
                end = line.size();
        }
        if (end > begin) {
            fields.push_back(line.substr(begin, end - begin));
            if (fields.size() > limit)
                return;
        }
        if (end == line.size())
            break;
        begin = end + width;
    }
}

bool toFloat(std::string_view text, float& value)
{
    text = unsigned_part(trimmed(text));
    if (text.empty())
        return false;
    float parsed = 0.0f;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), parsed, std::chars_format::general);
    // Checking the end pointer refuses "1.5abc"; the finite check is needed because from_chars
    // accepts "inf" and "nan". `value` is written on success only.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() || !std::isfinite(parsed))
        return false;
    value = parsed;
    return true;
}

bool toUInt(std::string_view text, unsigned& value)
{
    text = unsigned_part(trimmed(text));
    if (text.empty() || text[0] == '-')
        return false;
    unsigned parsed = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), parsed, 10);
    // "12.0" stops at the point and 4294967296 is out of range for 32 bits, so both are refused.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size())
        return false;
    value = parsed;
    return true;
}

RowError parseRow(std::string_view line, const FieldSplitter& splitter, const std::vector<XyzColumnType>& columns,
                  std::vector<std::string_view>& fields, Row& row)
{
    // The caller reuses one Row, so flags and values of the line before must go. After an error
    // the row may be half filled.
    row = Row();
    splitter.split(line, fields, columns.size());
    if (fields.size() != columns.size())
        return RowError::InvalidNumberOfElements;

    for (size_t i = 0; i < fields.size(); ++i) {
        const XyzColumnType kind = columns[i];
        float f = 0.0f;
        unsigned u = 0;
        switch (kind) {
        case CoordX:
        case CoordY:
        case CoordZ:
            if (!toFloat(fields[i], f))
                return RowError::CannotConvert;
            // The index needs CoordX, CoordY and CoordZ to be consecutive: CoordY gives 1. One
            // coordinate column is enough for a position, the others staying 0, and a repeated
            // column overwrites the earlier value.
            row.position[kind - CoordX] = f;
            row.hasPosition = true;
            break;
        case NormalX:
        case NormalY:
        case NormalZ:
            if (!toFloat(fields[i], f))
                return RowError::CannotConvert;
            row.normal[kind - NormalX] = f;
            row.hasNormal = true;
            break;
        case Red255:
        case Green255:
        case Blue255:
            if (!toUInt(fields[i], u))
                return RowError::CannotConvert;
            row.colour[kind - Red255] = float(u) / 255.0f;
            row.hasColour = true;
            break;
        case Red1:
        case Green1:
        case Blue1:
            if (!toFloat(fields[i], f))
                return RowError::CannotConvert;
            row.colour[kind - Red1] = f;
            row.hasColour = true;
            break;
        case Grayscale255:
            if (!toUInt(fields[i], u))
                return RowError::CannotConvert;
            f = float(u) / 255.0f;
            row.colour = glm::vec4(f, f, f, 1.0f);
            row.hasColour = true;
            break;
        case Grayscale1:
            if (!toFloat(fields[i], f))
                return RowError::CannotConvert;
            row.colour = glm::vec4(f, f, f, 1.0f);
            row.hasColour = true;
            break;
        default:
            break; // Ignore: any text
        }
    }
    return row.hasPosition ? RowError::None : RowError::NoPosition;
}

bool readPoints(QIODevice* device, const XyzImportOptions& options, std::vector<glm::vec3>& positions,
                std::vector<glm::vec3>& normals, std::vector<glm::vec4>& colours, const ReadObserver& observer)
{
    const std::vector<XyzColumnType> columns(options.columns.begin(), options.columns.end());
    // The range tests here and below depend on the order of the enumerators; a new kind placed
    // inside a range counts as a normal or a colour.
    const bool wantNormals =
        std::any_of(columns.begin(), columns.end(), [](XyzColumnType c) { return c >= NormalX && c <= NormalZ; });
    const bool wantColours =
        std::any_of(columns.begin(), columns.end(), [](XyzColumnType c) { return c >= Red255 && c <= Grayscale1; });

    // Every accepted row is a line of the file: the line count bounds what
    // we reserve, whatever a count line claims, and with the reserve made
    // once the arrays never grow by copying.
    const qint64 lineCount = countLines(device);
    // 1000 lines with 1 skipped reserve 999; skipping more lines than there are reserves 0, and a
    // negative skip count is taken as 0.
    const size_t reserve = size_t(std::max<qint64>(0, lineCount - std::max<qint64>(0, options.skipLines)));
    positions.reserve(positions.size() + reserve);
    if (wantNormals)
        normals.reserve(normals.size() + reserve);
    if (wantColours)
        colours.reserve(colours.size() + reserve);

    LineReader reader(device);
    const FieldSplitter splitter(options.separator);
    std::vector<std::string_view> fields;
    Row row;
    qint64 expected = 0;
    qint64 lineNumber = 0;
    int lastProgress = 0;
    // The arrays are appended to, so points already in them must not count as progress.
    const size_t first = positions.size();
    std::string_view line;
    while (reader.next(line)) {
        ++lineNumber;
        if (lineNumber == 1 && options.skipLines == 1) {
            unsigned count = 0;
            // A line that is no number leaves `expected` at 0, which turns progress off.
            if (toUInt(line, count))
                expected = count;
            continue;
        }
        if (lineNumber <= options.skipLines)
            continue;

        const RowError result = parseRow(line, splitter, columns, fields, row);
        if (result == RowError::None) {
            positions.push_back(row.position);
            // The columns are the same for each row, so accepted rows agree on these flags and the
            // added normals and colours stay parallel to the added positions.
            if (row.hasNormal)
                normals.push_back(row.normal);
            if (row.hasColour)
                colours.push_back(row.colour);
        } else if (observer.rowRefused) {
            observer.rowRefused(lineNumber, result);
        }

        // Points read before a cancel stay in the arrays.
        if (observer.cancelled && observer.cancelled())
            return false;
        const size_t done = positions.size() - first;
        if (expected != 0 && done % 100 == 0 && observer.progress) {
            const int value = int(double(done) * 98.0 / double(expected));
            if (value != lastProgress) {
                lastProgress = value;
                observer.progress(value);
            }
        }
    }
    return true;
}

} // namespace xyz
