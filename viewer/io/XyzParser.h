#pragma once

#include <QChar>
#include <QIODevice>
#include <QTextStream>

#include <glm/glm.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io/XyzImportOptions.h"

// Reading of XYZ text: lines, fields and rows. The options dialog's preview
// and the import share these, so both split a line the same way.
namespace xyz {

// Reads a device line by line from its start. Line ends ("\n", "\r\n") are
// not part of a line; a UTF-8 byte-order mark is skipped, and UTF-16 or
// UTF-32 text (told by its mark) is decoded to UTF-8. Not thread-safe.
class LineReader
{
public:
    explicit LineReader(QIODevice* device);
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line, valid until the next call; false at the end.
    bool next(std::string_view& line);

private:
    bool fill();

    QIODevice* m_device;
    std::vector<char> m_buffer;
    size_t m_begin = 0;
    size_t m_end = 0;
    bool m_eof = false;
    std::unique_ptr<QTextStream> m_text; // for UTF-16/32 files
    std::string m_decoded;
};

// Counts the lines of a device from its start (a last line without a line
// end counts too); the device is left at its end.
qint64 countLines(QIODevice* device);

// Splits at every occurrence of the separator; empty fields are dropped.
class FieldSplitter
{
public:
    explicit FieldSplitter(QChar separator);
    // Stops after `limit` + 1 fields: enough to tell that a row has too many.
    void split(std::string_view line, std::vector<std::string_view>& fields, size_t limit = size_t(-1)) const;

private:
    std::string m_separator;
};

// Locale-independent conversions with the rules of the text format: blanks
// around the number are allowed, a point is the decimal separator, exponents
// are allowed; values that do not fit or are not finite are refused.
bool toFloat(std::string_view text, float& value);
bool toUInt(std::string_view text, unsigned& value);

enum class RowError
{
    None,
    InvalidNumberOfElements,
    CannotConvert,
    NoPosition,
};

struct Row
{
    glm::vec3 position{0.0f};
    glm::vec3 normal{0.0f};
    glm::vec4 colour{0.0f, 0.0f, 0.0f, 1.0f};
    bool hasPosition = false;
    bool hasNormal = false;
    bool hasColour = false;
};

// Parses one line into `row` (reset first); `fields` is scratch space.
RowError parseRow(std::string_view line, const FieldSplitter& splitter, const std::vector<XyzColumnType>& columns,
                  std::vector<std::string_view>& fields, Row& row);

// What the point reading reports while it runs; every member may be empty.
struct ReadObserver
{
    // A line that is not a point: its number (from 1) and why.
    std::function<void(qint64 line, RowError error)> rowRefused;
    // 0..98, driven by the count line when there is one; called on change.
    std::function<void(int percent)> progress;
    // Polled after every row; true stops the reading.
    std::function<bool()> cancelled;
};

// Reads every point of an XYZ file from its start with the given layout into
// the three arrays (normals and colours only when columns name them). Lines
// up to the skip count are not points; with one skipped line that line is the
// point count, which drives the progress. Memory is reserved once, bounded by
// the lines the file holds. False when cancelled. Safe for untrusted files.
bool readPoints(QIODevice* device, const XyzImportOptions& options, std::vector<glm::vec3>& positions,
                std::vector<glm::vec3>& normals, std::vector<glm::vec4>& colours, const ReadObserver& observer);

} // namespace xyz
