#include "io/PlyHeaderCheck.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <charconv>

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

bool toCount(const QByteArray& text, quint64& value)
{
    const auto result = std::from_chars(text.constData(), text.constData() + text.size(), value, 10);
    return result.ec == std::errc() && result.ptr == text.constData() + text.size();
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
    quint64 minimal = 0;   // bytes the declared records need at least
    quint64 count = 0;     // records of the current element
    quint64 record = 0;    // smallest record of the current element
    bool haveElement = false;
    const auto closeElement = [&]() -> bool {
        if (!haveElement)
            return true;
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
            if (!toCount(words[2], count))
                return true;
            record = 0;
            haveElement = true;
        } else if (key == "property" && words.size() >= 3) {
            if (ascii) {
                record += 2; // at least one digit and one separator per value
            } else if (words[1] == "list") {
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
            const quint64 body = quint64(file.size() - file.pos());
            // An ASCII file may end without a separator after its last value.
            return minimal <= body + (ascii ? 1 : 0);
        }
    }
    return true;
}
