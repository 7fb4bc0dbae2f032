// Lines, fields and rows of XYZ text.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QTextCodec>

#include <cmath>
#include <string>
#include <vector>

#include "io/XyzParser.h"

namespace {

// Runs a LineReader over the bytes and copies each line out before asking for the next, as a view
// need not outlive the following call. QBuffer works on a non-const array that must outlive it,
// hence the local copy.
std::vector<std::string> lines(const QByteArray& bytes)
{
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    xyz::LineReader reader(&buffer);
    std::vector<std::string> out;
    std::string_view line;
    while (reader.next(line))
        out.emplace_back(line);
    return out;
}

// The views point into the line passed in, so they are turned into strings before returning, when
// the caller's temporary may be about to go.
std::vector<std::string> fields(const std::string& line, QChar separator)
{
    std::vector<std::string_view> views;
    xyz::FieldSplitter(separator).split(line, views);
    return std::vector<std::string>(views.begin(), views.end());
}

using Strings = std::vector<std::string>;

TEST(XyzLineReader, SplitsLinesLikeATextStream)
{
    // A final line break ends the last line and doesn't start an empty one, whereas an empty line
    // in the middle is kept so that row numbers stay right.
    EXPECT_EQ(lines("a\nb\n"), (Strings{"a", "b"}));
    EXPECT_EQ(lines("a\r\nb"), (Strings{"a", "b"}));
    EXPECT_EQ(lines("a\n\nb\n"), (Strings{"a", "", "b"}));
    EXPECT_EQ(lines(""), Strings{});
    // One line break alone is one empty line, unlike empty input, which has no lines.
    EXPECT_EQ(lines("\n"), Strings{""});
    // The UTF-8 byte order mark is dropped, otherwise the first number would fail to convert. The
    // literal is split because the hex escape would otherwise swallow the digit 1.
    EXPECT_EQ(lines("\xEF\xBB\xBF" "1 2 3\n"), Strings{"1 2 3"});
    // A lone CR is not a line end.
    EXPECT_EQ(lines("a\rb\n"), Strings{"a\rb"});
}

TEST(XyzLineReader, KeepsLinesLongerThanItsBufferWhole)
{
    // A little over 3 MiB, so the line has to be joined across several buffer fills. The short
    // lines around it show that neither end loses or gains bytes.
    const std::string longLine(3 * 1024 * 1024 + 17, 'x');
    const QByteArray bytes = QByteArray::fromStdString("first\n" + longLine + "\nlast");
    EXPECT_EQ(lines(bytes), (Strings{"first", longLine, "last"}));
}

TEST(XyzLineReader, DecodesUtf16WithByteOrderMark)
{
    QByteArray bytes("\xFF\xFE", 2);
    const QString text = QStringLiteral("1 2 3\r\n4 5 6\n");
    // utf16() gives code units in the machine's own byte order, two bytes each. They agree with
    // the little-endian mark FF FE on a little-endian machine.
    bytes.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    EXPECT_EQ(lines(bytes), (Strings{"1 2 3", "4 5 6"}));
}

TEST(XyzLineReader, CountsLinesAsAnUpperBound)
{
    // Takes the bytes by value because QBuffer needs an array it can point to and modify.
    const auto count = [](QByteArray bytes) {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        return xyz::countLines(&buffer);
    };
    EXPECT_EQ(count(""), 0);
    EXPECT_EQ(count("a"), 1);
    EXPECT_EQ(count("a\n"), 1);
    // A last line without a line break still counts. Empty lines count as well, so the result may
    // exceed the number of points but is enough for reserving space.
    EXPECT_EQ(count("a\nb"), 2);
    EXPECT_EQ(count("\n\n\n"), 3);
}

TEST(XyzFieldSplitter, DropsEmptyFields)
{
    EXPECT_EQ(fields("1 2 3", ' '), (Strings{"1", "2", "3"}));
    // Runs of separators, and those at either end, produce no fields, so aligned columns padded
    // with blanks split like single-spaced ones.
    EXPECT_EQ(fields("  1  2 3 ", ' '), (Strings{"1", "2", "3"}));
    EXPECT_EQ(fields("1,,2,", ','), (Strings{"1", "2"}));
    EXPECT_EQ(fields("", ' '), Strings{});
    EXPECT_EQ(fields("   ", ' '), Strings{});
    // Only the chosen separator splits: with a blank chosen, a tab stays inside the field.
    EXPECT_EQ(fields("1\t2", ' '), Strings{"1\t2"});
    EXPECT_EQ(fields("1;2", ';'), (Strings{"1", "2"}));
    // A separator outside ASCII is matched as a whole character.
    EXPECT_EQ(fields(u8"1§2§§3", QChar(0x00A7)), (Strings{"1", "2", "3"}));
}

TEST(XyzNumbers, FloatsFollowTheCLocaleRules)
{
    struct Case
    {
        const char* text;
        bool ok;
        float value;
    };
    // Whitespace around the number is accepted, but the rest must be used up completely, so "1.5x"
    // and "1,5" fail. "nan" and "inf" are refused, and so is "1e40", which is beyond the float
    // maximum of about 3.4e38 and would otherwise become infinite.
    const Case cases[] = {
        {"1.5", true, 1.5f},     {" -2.25 ", true, -2.25f}, {"+3", true, 3.0f},      {"1e3", true, 1000.0f},
        {"1.23457e+08", true, 1.23457e+08f}, {".5", true, 0.5f}, {"7.", true, 7.0f},   {"1,5", false, 0},
        {"", false, 0},          {"abc", false, 0},         {"1.5x", false, 0},     {"+-1", false, 0},
        {"nan", false, 0},       {"inf", false, 0},         {"1e40", false, 0},     {"0x10", false, 0},
        {"\t4\r", true, 4.0f},
    };
    for (const Case& c : cases) {
        // Starts at a value that no case expects, so a conversion that reports success without
        // writing is noticed. After a failure the value isn't checked, and callers shouldn't rely
        // on it.
        float value = -99.0f;
        EXPECT_EQ(xyz::toFloat(c.text, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_FLOAT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(XyzNumbers, UnsignedIntegersAreDecimalOnly)
{
    struct Case
    {
        const char* text;
        bool ok;
        unsigned value;
    };
    // 4294967295 is the largest value that fits in 32 bits. One more must be refused and not wrap
    // to 0, and a minus sign must not turn into a large number.
    const Case cases[] = {
        {"128", true, 128},   {" 7 ", true, 7},    {"+5", true, 5},          {"128.0", false, 0},
        {"-1", false, 0},     {"", false, 0},      {"4294967295", true, 4294967295u},
        {"4294967296", false, 0}, {"0x1", false, 0},
    };
    for (const Case& c : cases) {
        unsigned value = 99;
        EXPECT_EQ(xyz::toUInt(c.text, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(XyzRow, ColumnKindsFillTheRow)
{
    using C = std::vector<XyzColumnType>;
    struct Case
    {
        const char* line;
        C columns;
        xyz::RowError error;
        glm::vec3 position;
        glm::vec3 normal;
        glm::vec4 colour;
        bool hasNormal;
        bool hasColour;
    };
    const glm::vec4 black(0, 0, 0, 1);
    // The number of fields must equal the number of columns, ignored ones included. Colours aren't
    // clamped: 300 gives about 1.18 and 2.0 stays 2. A grey value fills all three channels, so 51
    // gives 0.2 in each, and channels without a column stay 0 with alpha 1. In the last case the
    // blank separator leaves "3,2,1" as one field for three columns.
    const Case cases[] = {
        {"1 2 3", {CoordX, CoordY, CoordZ}, xyz::RowError::None, {1, 2, 3}, {}, black, false, false},
        {"1  2 3", {CoordX, CoordY, CoordZ}, xyz::RowError::None, {1, 2, 3}, {}, black, false, false},
        {"1 2 3", {CoordX, CoordY, CoordZ, Ignore, Ignore}, xyz::RowError::InvalidNumberOfElements, {}, {}, black,
         false, false},
        {"1 2 3 4", {CoordX, CoordY, CoordZ}, xyz::RowError::InvalidNumberOfElements, {}, {}, black, false, false},
        {"", {CoordX}, xyz::RowError::InvalidNumberOfElements, {}, {}, black, false, false},
        {"5", {CoordX}, xyz::RowError::None, {5, 0, 0}, {}, black, false, false},
        {"1 2 3 128.0", {CoordX, CoordY, CoordZ, Red255}, xyz::RowError::CannotConvert, {}, {}, black, false, false},
        {"0 1 0 10 20 30", {NormalX, NormalY, NormalZ, Red255, Green255, Blue255}, xyz::RowError::NoPosition, {}, {},
         black, false, false},
        {"1 2 3 51", {CoordX, CoordY, CoordZ, Grayscale255}, xyz::RowError::None, {1, 2, 3}, {},
         {0.2f, 0.2f, 0.2f, 1.0f}, false, true},
        {"1 2 3 0.25", {CoordX, CoordY, CoordZ, Grayscale1}, xyz::RowError::None, {1, 2, 3}, {},
         {0.25f, 0.25f, 0.25f, 1}, false, true},
        {"1 2 3 300 2.0", {CoordX, CoordY, CoordZ, Red255, Green1}, xyz::RowError::None, {1, 2, 3}, {},
         {300.0f / 255.0f, 2.0f, 0, 1}, false, true},
        {"x 2 hello", {Ignore, CoordY, Ignore}, xyz::RowError::None, {0, 2, 0}, {}, black, false, false},
        {"1 2 3 0 0 1 0.5 0.25 1", {CoordX, CoordY, CoordZ, NormalX, NormalY, NormalZ, Red1, Green1, Blue1},
         xyz::RowError::None, {1, 2, 3}, {0, 0, 1}, {0.5f, 0.25f, 1, 1}, true, true},
        {"3,2,1", {CoordZ, CoordY, CoordX}, xyz::RowError::InvalidNumberOfElements, {}, {}, black, false, false},
    };
    const xyz::FieldSplitter blank(' ');
    // Shared by all calls so that its storage can be reused from row to row. What it holds are
    // views into the line last parsed.
    std::vector<std::string_view> scratch;
    for (const Case& c : cases) {
        xyz::Row row;
        EXPECT_EQ(xyz::parseRow(c.line, blank, c.columns, scratch, row), c.error) << c.line;
        // The contents of a refused row aren't defined by these cases, so only the error is
        // compared.
        if (c.error != xyz::RowError::None)
            continue;
        EXPECT_EQ(row.position, c.position) << c.line;
        EXPECT_EQ(row.hasNormal, c.hasNormal) << c.line;
        EXPECT_EQ(row.hasColour, c.hasColour) << c.line;
        if (c.hasNormal) {
            EXPECT_EQ(row.normal, c.normal) << c.line;
        }
        // Checked even when hasColour is false: such a row must still carry opaque black.
        for (int i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(row.colour[i], c.colour[i]) << c.line << " channel " << i;
    }
}

TEST(XyzRow, RowIsResetBetweenLines)
{
    const xyz::FieldSplitter blank(' ');
    std::vector<std::string_view> scratch;
    xyz::Row row;
    ASSERT_EQ(xyz::parseRow("1 2 3 0 0 1", blank, {CoordX, CoordY, CoordZ, NormalX, NormalY, NormalZ}, scratch, row),
              xyz::RowError::None);
    // Parses into the same Row as before. Without a reset, x = 1, z = 3 and the normal (0, 0, 1)
    // would survive from the first line, and a point would silently take on data from its
    // predecessor.
    ASSERT_EQ(xyz::parseRow("7", blank, {CoordY}, scratch, row), xyz::RowError::None);
    EXPECT_EQ(row.position, glm::vec3(0, 7, 0));
    EXPECT_FALSE(row.hasNormal);
    EXPECT_EQ(row.normal, glm::vec3(0));
}

} // namespace
