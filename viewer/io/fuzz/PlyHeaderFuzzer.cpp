// The PLY header guard on arbitrary files: any header, any body length.
// Besides "only a file with the magic and declared elements is ever judged
// short", a second reading below counts, for headers in the plain form
// writers produce, the bytes and lines the body needs: a cut file that the
// guard accepts is a finding, and so is a binary file of the right size that
// it refuses.

#include "io/PlyHeaderCheck.h"

#include <QDir>
#include <QFile>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

QString g_path;

using Big = unsigned __int128;

struct Declared
{
    bool ascii = false;
    struct Element
    {
        unsigned long long count = 0;
        std::vector<unsigned> sizes; // bytes of each property (a list: of its count)
        bool hasList = false;
    };
    std::vector<Element> elements;
    size_t bodyStart = 0;
};

unsigned binarySize(std::string_view type)
{
    static const struct
    {
        std::string_view name;
        unsigned size;
    } types[] = {{"char", 1},   {"uchar", 1},   {"int8", 1},    {"uint8", 1},  {"short", 2},   {"ushort", 2},
                 {"int16", 2},  {"uint16", 2},  {"int", 4},     {"uint", 4},   {"int32", 4},   {"uint32", 4},
                 {"float", 4},  {"float32", 4}, {"double", 8},  {"float64", 8}};
    for (const auto& t : types)
        if (t.name == type)
            return t.size;
    return 0;
}

std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i <= line.size()) {
        const size_t sp = line.find(' ', i);
        const size_t end = sp == std::string_view::npos ? line.size() : sp;
        out.push_back(line.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

// A decimal count of at most 19 digits (no sign, no leading zero but "0").
std::optional<unsigned long long> count(std::string_view w)
{
    if (w.empty() || w.size() > 19 || (w.size() > 1 && w[0] == '0'))
        return std::nullopt;
    unsigned long long v = 0;
    for (const char c : w) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + unsigned(c - '0');
    }
    return v;
}

// A header in the plain form: "ply", one format line, elements each followed
// by their properties of known types, comments, "end_header"; lines of
// printable ASCII with single spaces, ended by LF (or CR LF). Anything else:
// std::nullopt, not judged.
std::optional<Declared> readHeader(std::string_view text)
{
    Declared d;
    size_t pos = 0;
    bool format = false;
    for (int lineNo = 0;; ++lineNo) {
        const size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos || nl - pos > 200)
            return std::nullopt;
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        for (const char c : line)
            if (c < 0x20 || c > 0x7e)
                return std::nullopt;
        if (lineNo == 0) {
            if (line != "ply")
                return std::nullopt;
            continue;
        }
        if (line.empty() || line.front() == ' ' || line.back() == ' ')
            return std::nullopt;
        const std::vector<std::string_view> w = words(line);
        for (const auto& x : w)
            if (x.empty())
                return std::nullopt;
        if (w[0] == "comment" || w[0] == "obj_info")
            continue;
        if (w[0] == "end_header" && w.size() == 1) {
            if (!format)
                return std::nullopt;
            d.bodyStart = pos;
            return d;
        }
        if (w[0] == "format") {
            if (format || !d.elements.empty() || w.size() != 3 || w[2] != "1.0")
                return std::nullopt;
            if (w[1] != "ascii" && w[1] != "binary_little_endian" && w[1] != "binary_big_endian")
                return std::nullopt;
            d.ascii = w[1] == "ascii";
            format = true;
        } else if (w[0] == "element") {
            const auto n = w.size() == 3 ? count(w[2]) : std::nullopt;
            if (!format || !n)
                return std::nullopt;
            d.elements.push_back({*n, {}, false});
        } else if (w[0] == "property") {
            if (d.elements.empty())
                return std::nullopt;
            auto& e = d.elements.back();
            if (w.size() == 5 && w[1] == "list") {
                const unsigned size = binarySize(w[2]);
                if (size == 0 || binarySize(w[3]) == 0)
                    return std::nullopt;
                e.sizes.push_back(size);
                e.hasList = true;
            } else if (w.size() == 3 && w[1] != "list") {
                const unsigned size = binarySize(w[1]);
                if (size == 0)
                    return std::nullopt;
                e.sizes.push_back(size);
            } else {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
}

bool space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Whether an ASCII body is certainly cut: fewer bytes than a digit and a
// separator per value (the last separator may be missing), fewer non-blank
// lines than records, or, when the last element holding records has no
// lists, fewer values on its last record's line than it has properties.
bool asciiCut(const Declared& d, std::string_view body)
{
    Big values = 0;
    Big records = 0;
    const Declared::Element* last = nullptr;
    for (const auto& e : d.elements) {
        if (e.sizes.empty())
            continue;
        values += Big(e.count) * e.sizes.size();
        records += e.count;
        if (e.count > 0)
            last = &e;
    }
    if (2 * values > Big(body.size()) + 1)
        return true;
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < body.size() && Big(lines.size()) < records) {
        const size_t nl = body.find('\n', pos);
        const std::string_view line = body.substr(pos, (nl == std::string_view::npos ? body.size() : nl) - pos);
        pos = nl == std::string_view::npos ? body.size() : nl + 1;
        for (const char c : line) {
            if (!space(c)) {
                lines.push_back(line);
                break;
            }
        }
    }
    if (Big(lines.size()) < records)
        return true;
    if (!last || last->hasList)
        return false;
    size_t tokens = 0;
    const std::string_view line = lines.back();
    for (size_t i = 0; i < line.size(); ++i)
        if (!space(line[i]) && (i == 0 || space(line[i - 1])))
            ++tokens;
    return tokens < last->sizes.size();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_path = QDir::tempPath() + QStringLiteral("/ply_header_fuzzer.%1.ply").arg(::getpid());
    std::atexit([] { QFile::remove(g_path); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        QFile file(g_path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    const bool fits = plyCountsFitFile(g_path);
    // Only a file with the magic and declared elements is ever judged short.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!fits && (text.find("ply") == std::string_view::npos || text.find("element") == std::string_view::npos))
        std::abort();

    if (const auto d = readHeader(text)) {
        const std::string_view body = text.substr(d->bodyStart);
        if (d->ascii) {
            if (fits && asciiCut(*d, body))
                std::abort(); // a cut text file passed
        } else {
            Big needed = 0; // an empty list takes only its count
            for (const auto& e : d->elements) {
                Big record = 0;
                for (const unsigned s : e.sizes)
                    record += s;
                needed += Big(e.count) * record;
            }
            if (fits != (Big(body.size()) >= needed))
                std::abort(); // a cut binary file passed, or a whole one was refused
        }
    }
    return 0;
}
