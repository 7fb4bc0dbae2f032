// XYZ text with a fuzzed column layout: the whole import path (line reader,
// count line, row parser) and the number conversions against the C library.
//
// Input: skip lines (1 byte), separator (1 byte), column count (1 byte), one
// byte per column, then the file text.

#include "io/XyzParser.h"

#include "testing/fuzz/FuzzBytes.h"

#include <QBuffer>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// strtof in the C locale over the same text; blanks at either end allowed.
bool libcFloat(std::string_view text, float& value)
{
    std::string s(text);
    while (!s.empty() && std::strchr(" \t\r\n\v\f", s.back()) && s.back() != '\0')
        s.pop_back();
    if (s.empty() || s.find('\0') != std::string::npos)
        return false;
    char* end = nullptr;
    value = std::strtof(s.c_str(), &end);
    return end == s.c_str() + s.size();
}

void checkNumbers(std::string_view field)
{
    float f = 0.0f;
    if (xyz::toFloat(field, f)) {
        if (!std::isfinite(f))
            std::abort();
        float expected = 0.0f;
        if (!libcFloat(field, expected) || std::memcmp(&expected, &f, sizeof f) != 0)
            std::abort();
    }
    unsigned u = 0;
    if (xyz::toUInt(field, u)) {
        std::string s(field);
        if (s.find('\0') != std::string::npos)
            std::abort();
        char* end = nullptr;
        errno = 0;
        const unsigned long expected = std::strtoul(s.c_str(), &end, 10);
        if (errno != 0 || expected != u || s.find('-') != std::string::npos)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::setlocale(LC_ALL, "C");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qivfuzz::Bytes in(data, size);
    XyzImportOptions options;
    options.skipLines = in.u8() % 4;
    static const char separators[] = {' ', ',', ';', '\t'};
    const uint8_t sep = in.u8();
    options.separator = QLatin1Char(sep < 4 ? separators[sep] : char(sep));
    const int columnCount = in.u8() % 12;
    for (int i = 0; i < columnCount; ++i)
        options.columns.append(XyzColumnType(in.u8() % 15));
    const std::string_view text = in.rest();

    QByteArray bytes(text.data(), int(text.size()));
    QBuffer device(&bytes);
    device.open(QIODevice::ReadOnly);

    std::vector<glm::vec3> positions, normals;
    std::vector<glm::vec4> colours;
    qint64 refused = 0;
    int lastPercent = -1;
    xyz::ReadObserver observer;
    observer.rowRefused = [&](qint64 line, xyz::RowError) {
        if (line <= options.skipLines)
            std::abort();
        ++refused;
    };
    observer.progress = [&](int percent) {
        if (percent < 0 || percent > 98)
            std::abort();
        lastPercent = percent;
    };
    if (!xyz::readPoints(&device, options, positions, normals, colours, observer))
        std::abort(); // never cancelled here
    if (!normals.empty() && normals.size() != positions.size())
        std::abort();
    if (!colours.empty() && colours.size() != positions.size())
        std::abort();
    for (const glm::vec3& p : positions)
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            std::abort();

    // Lines as the preview reads them: countLines bounds them, and every
    // field converts as the C library does.
    device.seek(0);
    const qint64 lines = xyz::countLines(&device);
    if (qint64(positions.size()) + refused > lines)
        std::abort();
    device.seek(0);
    xyz::LineReader reader(&device);
    const xyz::FieldSplitter splitter(options.separator);
    std::vector<std::string_view> fields;
    std::string_view line;
    qint64 seen = 0;
    while (reader.next(line)) {
        ++seen;
        if (line.find('\n') != std::string_view::npos)
            std::abort();
        splitter.split(line, fields);
        for (std::string_view field : fields) {
            if (field.empty())
                std::abort();
            checkNumbers(field);
        }
    }
    // The count bounds the reservation: never fewer than the lines read
    // (text with a byte-order mark of UTF-16 or UTF-32 may count more).
    if (seen > lines || (seen != lines && bytes.startsWith("\xef\xbb\xbf") == false && !bytes.startsWith("\xff\xfe") &&
                         !bytes.startsWith("\xfe\xff") && !bytes.startsWith(QByteArray("\0\0\xfe\xff", 4))))
        std::abort();
    return 0;
}
