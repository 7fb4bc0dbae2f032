#include "io/PlyHeaderCheck.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <charconv>
#include <cstring>
#include <vector>

namespace {

// Bytes of one binary value; 0 for a type the check does not know.
quint64 typeSize(const QByteArray& type)
{
    static const struct
    {
        const char* name;
        quint64 size;
    } types[] = {
        {"char", 1},  {"int8", 1},    {"uchar", 1},   {"uint8", 1},  {"short", 2},  {"int16", 2},
        {"ushort", 2}, {"uint16", 2}, {"int", 4},     {"int32", 4},  {"uint", 4},   {"uint32", 4},
        {"float", 4}, {"float32", 4}, {"double", 8}, {"float64", 8},
    };
    for (const auto& t : types) {
        if (type == t.name)
            return t.size;
    }
    return 0;
}

bool toCount(const char* begin, const char* end, quint64& value)
{
    const auto result = std::from_chars(begin, end, value, 10);
    return result.ec == std::errc() && result.ptr == end;
}

bool toCount(const QByteArray& text, quint64& value)
{
    return toCount(text.constData(), text.constData() + text.size(), value);
}

struct Element
{
    quint64 count = 0;
    std::vector<bool> lists; // per property: a list (count, then values) or one value
};

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Whether one text line holds a whole record of `element`: a value for each
// property, a list's count followed by that many values. A line that does not
// follow the header where a list begins (no count there, or no integer) is
// left to the reader: some writers declare lists they never write.
bool recordLineComplete(const char* p, const char* end, const Element& element)
{
    const auto next = [&](const char*& begin, const char*& stop) -> bool {
        while (p < end && isSpace(*p))
            ++p;
        if (p == end)
            return false;
        begin = p;
        while (p < end && !isSpace(*p))
            ++p;
        stop = p;
        return true;
    };
    const char* begin = nullptr;
    const char* stop = nullptr;
    for (const bool list : element.lists) {
        if (!list) {
            if (!next(begin, stop))
                return false;
            continue;
        }
        quint64 n = 0;
        if (!next(begin, stop) || !toCount(begin, stop, n))
            return true;
        for (quint64 k = 0; k < n; ++k) {
            if (!next(begin, stop))
                return false;
        }
    }
    return true;
}

// The ASCII body holds one record per line, as every writer puts them: there
// must be a line for each declared record, and the last of them whole (a file
// cut inside a line ends with a partial one). Blank lines hold no record.
bool asciiRecordsComplete(const char* p, const char* end, const std::vector<Element>& elements)
{
    const Element* lastElement = nullptr;
    for (const Element& element : elements) {
        if (!element.lists.empty() && element.count > 0)
            lastElement = &element;
    }
    for (const Element& element : elements) {
        if (element.lists.empty())
            continue; // records without properties take no text
        for (quint64 r = 0; r < element.count; ++r) {
            const char* line = nullptr;
            const char* lineEnd = nullptr;
            while (p < end) {
                const char* newline = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
                const char* stop = newline ? newline : end;
                const char* q = p;
                while (q < stop && isSpace(*q))
                    ++q;
                p = newline ? newline + 1 : end;
                if (q < stop) {
                    line = q;
                    lineEnd = stop;
                    break;
                }
            }
            if (!line)
                return false;
            if (&element == lastElement && r + 1 == element.count)
                return recordLineComplete(line, lineEnd, element);
        }
    }
    return true;
}

} // namespace

bool plyCountsFitFile(const QString& path)
{
    constexpr qint64 MaxHeader = 1 << 20;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return true;
    if (file.readLine(16).trimmed() != "ply")
        return true;

    bool ascii = false;
    quint64 minimal = 0; // bytes the declared records need at least
    quint64 record = 0;  // smallest record of the current element
    std::vector<Element> elements;
    const auto closeElement = [&]() -> bool {
        if (elements.empty())
            return true;
        const quint64 count = elements.back().count;
        if (record != 0 && count > (~quint64(0) - minimal) / record)
            return false; // the total alone does not fit in 64 bits
        minimal += count * record;
        return true;
    };

    while (file.pos() < MaxHeader) {
        const QByteArray line = file.readLine(4096).trimmed();
        if (line.isEmpty() && file.atEnd())
            return true; // no end of header: not ours to judge
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.isEmpty())
            continue;
        const QByteArray& key = words[0];
        if (key == "format" && words.size() >= 2) {
            ascii = words[1] == "ascii";
        } else if (key == "element" && words.size() >= 3) {
            if (!closeElement())
                return false;
            Element element;
            if (!toCount(words[2], element.count))
                return true;
            elements.push_back(element);
            record = 0;
        } else if (key == "property" && words.size() >= 3) {
            const bool list = words[1] == "list";
            if (!elements.empty())
                elements.back().lists.push_back(list);
            if (ascii) {
                record += 2; // at least one digit and one separator per value
            } else if (list) {
                const quint64 size = words.size() >= 5 ? typeSize(words[2]) : 0;
                if (size == 0)
                    return true;
                record += size; // the count of an empty list
            } else {
                const quint64 size = typeSize(words[1]);
                if (size == 0)
                    return true;
                record += size;
            }
        } else if (key == "end_header") {
            if (!closeElement())
                return false;
            const qint64 start = file.pos();
            const quint64 body = quint64(file.size() - start);
            // An ASCII file may end without a separator after its last value.
            if (minimal > body + (ascii ? 1 : 0))
                return false;
            if (!ascii || body == 0)
                return true;
            // The size bound above cannot see a cut text file: the values are counted.
            if (const uchar* mapped = file.map(start, qint64(body))) {
                const char* p = reinterpret_cast<const char*>(mapped);
                const bool complete = asciiRecordsComplete(p, p + body, elements);
                file.unmap(const_cast<uchar*>(mapped));
                return complete;
            }
            const QByteArray text = file.readAll();
            return asciiRecordsComplete(text.constData(), text.constData() + text.size(), elements);
        }
    }
    return true;
}
