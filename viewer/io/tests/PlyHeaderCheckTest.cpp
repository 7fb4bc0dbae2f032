// Declared PLY counts against the bytes the file holds.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "io/PlyHeaderCheck.h"

namespace {

// Builds small PLY files in a temporary folder and asks plyCountsFitFile() whether the body can
// hold what the header declares. The templates take the vertex and face counts through %1 and %2,
// each case adds its own body, and one loop writes and checks them in turn. False is expected
// where the data falls short of a count; a file that cannot be judged, such as one with an unknown
// type or no end of header, is expected to give true.
const char* BinaryHeader = "ply\nformat binary_little_endian 1.0\ncomment made by a test\nelement vertex %1\n"
                           "property float x\nproperty float y\nproperty float z\nproperty uchar red\n"
                           "element face %2\nproperty list uchar int vertex_indices\nend_header\n";
const char* AsciiMesh = "ply\nformat ascii 1.0\nelement vertex %1\nproperty float x\nproperty float y\n"
                        "property float z\nelement face %2\nproperty list uchar int vertex_indices\nend_header\n";
const char* AsciiHeader = "ply\nformat ascii 1.0\nelement vertex %1\nproperty float x\nproperty float y\n"
                          "property float z\nend_header\n";

TEST(PlyHeaderCheck, CountsAgainstTheBody)
{
    QTemporaryDir dir;
    struct Case
    {
        QByteArray content;
        bool fits;
        const char* what;
    };
    // Counts are passed as text so that a case can declare numbers no integer type holds. The body
    // is all zero bytes, and a zero byte in the face part is a list of length 0, so three such
    // bytes are three complete faces of one byte each.
    const auto binary = [](const char* v, const char* f, int body) {
        return QString(BinaryHeader).arg(v, f).toLatin1() + QByteArray(body, '\0');
    };
    // With 2 vertices and 3 faces the smallest body is 2 * 13 + 3 = 29 bytes, so 29 fits and 28
    // does not. The count 2^64 - 1 guards the arithmetic: times 13 it wraps to 2^64 - 13 in 64
    // unsigned bits, which is -13 when read as signed and would seem to fit. In the chained arg()
    // calls the first fills %1 and the second %2.
    const Case cases[] = {
        // 13 bytes per vertex, at least 1 per face.
        {binary("2", "3", 2 * 13 + 3), true, "exact"},
        {binary("2", "3", 2 * 13 + 2), false, "one byte short"},
        {binary("300000000", "0", 64), false, "huge vertex count"},
        {binary("18446744073709551615", "2", 64), false, "count near 2^64"},
        {binary("99999999999999999999999", "1", 64), true, "count beyond 64 bits: left to the reader"},
        {QString(AsciiHeader).arg(2).toLatin1() + "0 0 0\n1 1 1", true, "ascii without final line end"},
        {QString(AsciiHeader).arg(4000000000u).toLatin1() + "0 0 0\n", false, "ascii huge"},
        {QByteArray("ply\nformat binary_little_endian 1.0\nelement vertex 9\nproperty half x\nend_header\n"), true,
         "unknown type"},
        // ASCII meshes: one record per line, the last one whole.
        {QString(AsciiMesh).arg(3).arg(1).toLatin1() + "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", true, "ascii mesh"},
        {QString(AsciiMesh).arg(3).arg(1).toLatin1() + "0 0 0\r\n\n1 0 0\r\n0 1 0\r\n  3 0 1 2", true,
         "ascii mesh, CR LF, blank line, no final line end"},
        {QString(AsciiMesh).arg(3).arg(2).toLatin1() + "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", false, "a face line missing"},
        {QString(AsciiMesh).arg(3).arg(1).toLatin1() + "0 0 0\n1 0 0\n0 1 0\n3 0 1", false, "last face cut"},
        {QString(AsciiMesh).arg(3).arg(1).toLatin1() + "0 0 0\n1 0 0\n0 1 0\n3 0 1\n", false, "list shorter than its count"},
        {QString(AsciiMesh).arg(3).arg(1).toLatin1() + "0 0 0\n1 0 0\n0 1 0\n4 0 1 2 1\n", true, "quad"},
        {QString(AsciiMesh).arg(3).arg(0).toLatin1() + "0 0 0\n1 0 0\n0 1\n", false, "last vertex cut"},
        {QString(AsciiMesh).arg(3).arg(0).toLatin1() + "0 0 0\n1 0 0\n", false, "a vertex line missing"},
        // A header that declares a list the lines never hold (some exporters do): left to the reader.
        {QByteArray("ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty list uchar uint vertex_indices\n"
                    "end_header\n1.5\n2.5\n"), true, "declared list never written"},
        {QByteArray("ply\nformat ascii 1.0\nelement empty 18446744073709551615\nelement vertex 1\nproperty float x\n"
                    "end_header\n7\n"), true, "element without properties"},
        {QByteArray("solid x\nendsolid\n"), true, "not ply"},
        {QByteArray("ply\nformat ascii 1.0\nelement vertex 100\n"), true, "no end of header"},
        {QByteArray(), true, "empty"},
    };
    for (const Case& c : cases) {
        const QString path = dir.filePath("case.ply");
        QFile file(path);
        // The cases share one file name, so Truncate is needed to keep the tail of a longer case
        // out of a shorter one.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.content);
        // Closing flushes QFile's buffer; the check opens the file by path and would otherwise see
        // a short body.
        file.close();
        EXPECT_EQ(plyCountsFitFile(path), c.fits) << c.what;
    }
    // A file that does not exist gives true as well: the check reports a mismatch of counts, not a
    // failure to open.
    EXPECT_TRUE(plyCountsFitFile(dir.filePath("absent.ply")));
}

} // namespace
