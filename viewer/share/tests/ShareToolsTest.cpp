// Zip archives (checked with Python's zipfile and unzip -t), file checks,
// texture scaling and the normal-map flip.
#include "share/ShareTools.h"


#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The seed fixes the sequence, so each run gets the same bytes and a failure can be repeated.
// Evenly spread random bytes leave deflate nothing to shrink, which keeps the archive about as
// large as its input.
QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator gen(seed);
    QByteArray out(size, '\0');
    for (char& c : out)
        c = char(gen.bounded(256));
    return out;
}

// Creates missing parent folders, overwrites an existing file, and returns the path so that calls
// can be nested inside file lists. The data reaches the disk when f is destroyed on return, before
// a caller can hand the path on.
QString writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
    return path;
}

// Lowercase hex, so the result can be compared as text with the digests in the script's JSON.
QString sha256(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// The defaults describe a failed check: a report that was never filled in has ok false and
// unzipExit -1, so tests assert ok before they look at the entries.
struct ZipReport
{
    bool ok = false;
    QString bad;
    QJsonArray entries;
    int unzipExit = -1;
};

// Runs both readers one after the other. If the Python script times out, cannot start or exits
// with an error, the default report comes back and unzip is not run at all.
ZipReport readZip(const QString& zipPath)
{
    ZipReport r;
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(QIV_SHARE_TEST_DIR "/zip_check.py"), zipPath});
    if (!py.waitForFinished(30000) || py.exitCode() != 0)
        return r;
    const QJsonObject obj = QJsonDocument::fromJson(py.readAllStandardOutput()).object();
    r.ok = true;
    r.bad = obj.value(QStringLiteral("bad")).toString();
    r.entries = obj.value(QStringLiteral("entries")).toArray();
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-tqq"), zipPath});
    unzip.waitForFinished(30000);
    // An exit code means something only after a normal exit, so a crashed unzip is recorded as -1
    // and cannot pass for 0.
    r.unzipExit = unzip.exitStatus() == QProcess::NormalExit ? unzip.exitCode() : -1;
    return r;
}

// gtest builds a new fixture object for each test, so each has its own temporary folder, which is
// deleted together with the fixture. Archive names can therefore repeat between tests.
class ShareToolsZip : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.filePath(name); }
};

TEST_F(ShareToolsZip, EntriesHoldEachFileUnderItsNameInListOrder)
{
    const QByteArray a = randomBytes(300000, 1); // incompressible
    // 24 bytes repeated 20000 times give 480000 bytes that compress very well, the opposite of the
    // random data in a.
    const QByteArray b = QByteArray("v 0 0 0\nv 1 0 0\nf 1 2 1\n").repeated(20000);
    const QByteArray c; // empty file
    // The inputs lie in different folders, but the expected entry names below hold only the last
    // path component.
    const QStringList files {writeFile(path(QStringLiteral("in/one/texture.png")), a),
                             writeFile(path(QStringLiteral("in/model.obj")), b),
                             writeFile(path(QStringLiteral("in/two/empty.mtl")), c)};
    const QString zip = path(QStringLiteral("out.zip"));
    ASSERT_TRUE(ShareTools::ZipFiles(zip, files));
    const ZipReport r = readZip(zip);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.bad.isEmpty());
    EXPECT_EQ(r.unzipExit, 0);
    ASSERT_EQ(r.entries.size(), 3);
    const QByteArray contents[] = {a, b, c};
    const char* names[] = {"texture.png", "model.obj", "empty.mtl"};
    for (int i = 0; i < 3; ++i) {
        const QJsonObject e = r.entries.at(i).toObject();
        EXPECT_EQ(e.value(QStringLiteral("name")).toString(), QLatin1String(names[i]));
        EXPECT_EQ(e.value(QStringLiteral("sha256")).toString(), sha256(contents[i]));
        // This holds for the empty file as well: it must be a deflated entry, not a stored one
        // (method 0).
        EXPECT_EQ(e.value(QStringLiteral("method")).toInt(), 8); // deflated
    }
}

TEST_F(ShareToolsZip, LargeFileIsStreamedIntact)
{
    // 5 MiB plus 17 is an odd size, so no power-of-two buffer divides it evenly and the last block
    // read is a partial one.
    const QByteArray big = randomBytes(5 * 1024 * 1024 + 17, 7);
    const QString zip = path(QStringLiteral("big.zip"));
    ASSERT_TRUE(ShareTools::ZipFiles(zip, {writeFile(path(QStringLiteral("big.bin")), big)}));
    const ZipReport r = readZip(zip);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.unzipExit, 0);
    ASSERT_EQ(r.entries.size(), 1);
    EXPECT_EQ(r.entries.at(0).toObject().value(QStringLiteral("sha256")).toString(), sha256(big));
}

// Names clash without regard to case, and generated names count as taken. The second a.txt becomes
// a_2.txt. A.TXT would become A_2.TXT, which clashes with that, so it gets A_3.TXT. The real
// a_2.txt then finds its own name used and becomes a_2_2.txt. The number goes before the
// extension, or at the end when there is none, as in README_2.
TEST_F(ShareToolsZip, SameNameFromTwoFoldersGetsDistinctEntries)
{
    const QStringList files {writeFile(path(QStringLiteral("x/a.txt")), "first"),
                             writeFile(path(QStringLiteral("y/a.txt")), "second"),
                             writeFile(path(QStringLiteral("z/A.TXT")), "third"),
                             writeFile(path(QStringLiteral("z/a_2.txt")), "fourth"),
                             writeFile(path(QStringLiteral("z/README")), "r1"),
                             writeFile(path(QStringLiteral("w/README")), "r2")};
    const QString zip = path(QStringLiteral("dups.zip"));
    ASSERT_TRUE(ShareTools::ZipFiles(zip, files));
    const ZipReport r = readZip(zip);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.unzipExit, 0);
    QStringList names;
    QSet<QString> folded;
    for (const auto& e : r.entries) {
        names << e.toObject().value(QStringLiteral("name")).toString();
        // Case folding makes the size check below fail if two entries differ only in case, since
        // they would overwrite each other when unpacked on a file system that ignores case.
        folded.insert(names.last().toCaseFolded());
    }
    EXPECT_EQ(names, (QStringList {"a.txt", "a_2.txt", "A_3.TXT", "a_2_2.txt", "README", "README_2"}));
    EXPECT_EQ(folded.size(), names.size());
    // The renamed entry must still carry the contents of its own source file, not those of the
    // first a.txt.
    EXPECT_EQ(r.entries.at(1).toObject().value(QStringLiteral("sha256")).toString(), sha256("second"));
}

// No files is a success, not an error. The unzip exit code is not compared here, because unzip
// answers an archive without entries with a warning code instead of 0.
TEST_F(ShareToolsZip, EmptyListGivesValidEmptyArchive)
{
    const QString zip = path(QStringLiteral("empty.zip"));
    ASSERT_TRUE(ShareTools::ZipFiles(zip, {}));
    const ZipReport r = readZip(zip);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.entries.size(), 0);
}

TEST_F(ShareToolsZip, ReplacesAnExistingFile)
{
    const QString zip = writeFile(path(QStringLiteral("old.zip")), randomBytes(5000, 3));
    ASSERT_TRUE(ShareTools::ZipFiles(zip, {writeFile(path(QStringLiteral("f.txt")), "hello")}));
    const ZipReport r = readZip(zip);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.entries.size(), 1);
}

TEST_F(ShareToolsZip, UnreadableInputFailsAndRemovesTheArchive)
{
    const QString good = writeFile(path(QStringLiteral("a.txt")), "aaa");
    const QString later = writeFile(path(QStringLiteral("c.txt")), "ccc");
    QDir().mkpath(path(QStringLiteral("folder.txt")));
    // Each list mixes one bad input with two good ones, so leaving out the bad file and reporting
    // success would fail the test. Reading /proc/self/mem starts at address 0, which is not
    // mapped, so that error appears at the read and not at the open.
    const QStringList bad[] = {
        {good, path(QStringLiteral("vanished.txt")), later}, // missing
        {good, path(QStringLiteral("folder.txt")), later},   // not a file
        {good, later, QStringLiteral("/proc/self/mem")},     // opens, but cannot be read
    };
    for (const QStringList& files : bad) {
        const QString zip = path(QStringLiteral("bad.zip"));
        EXPECT_FALSE(ShareTools::ZipFiles(zip, files)) << files.join(' ').toStdString();
        EXPECT_FALSE(QFileInfo::exists(zip)) << files.join(' ').toStdString();
    }
}

TEST_F(ShareToolsZip, UncreatableArchiveFails)
{
    // The list is empty, so creating the archive is the only step that can fail. Missing parent
    // folders are not created.
    EXPECT_FALSE(ShareTools::ZipFiles(path(QStringLiteral("no/such/folder/x.zip")), {}));
}

// A full disk, as a file-size limit in a child process: every write past the
// limit fails, and the archive must not be reported good.
TEST_F(ShareToolsZip, FullDiskFailsAndRemovesTheArchive)
{
    const QString input = writeFile(path(QStringLiteral("noise.bin")), randomBytes(2 * 1024 * 1024, 11));
    // The limits stop the writing at different stages: at the first byte, after 100 bytes, partway
    // through the data, and close to the end. The last one leaves 10 bytes beyond the 2 MiB of
    // noise, while the zip headers and directory alone need over 100, so a failure that late must
    // be noticed too.
    for (const rlim_t limit : {rlim_t(0), rlim_t(100), rlim_t(64 * 1024), rlim_t(2 * 1024 * 1024 + 10)}) {
        const QString zip = path(QStringLiteral("full.zip"));
        // The limit applies to the whole process, and a lowered hard limit cannot normally be
        // raised again, so each value gets its own child and the test runner keeps its own limits.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // By default SIGXFSZ kills the process. Once it is ignored, a write past the limit
            // returns an error instead, which ZipFiles can then report.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit rl {limit, limit};
            setrlimit(RLIMIT_FSIZE, &rl);
            const bool ok = ShareTools::ZipFiles(zip, {input});
            // _exit ends the child without running exit handlers or flushing output buffers copied
            // from the parent, and without going on into the remaining tests. Code 3 stands for
            // ZipFiles returning false.
            _exit(ok ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child killed by a signal fails here, so a crash is not mistaken for a reported error.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 3) << "limit " << limit;
        EXPECT_FALSE(QFileInfo::exists(zip)) << "limit " << limit;
    }
}

TEST(ShareToolsVerifyFile, OpensOrRewinds)
{
    QTemporaryDir dir;
    const QString p = writeFile(dir.filePath(QStringLiteral("f.bin")), "0123456789");
    EXPECT_FALSE(ShareTools::VerifyFile(nullptr));
    EXPECT_FALSE(ShareTools::VerifyFile(std::make_shared<QFile>(dir.filePath(QStringLiteral("none")))));

    auto closed = std::make_shared<QFile>(p);
    EXPECT_TRUE(ShareTools::VerifyFile(closed));
    EXPECT_TRUE(closed->isOpen());
    EXPECT_EQ(closed->pos(), 0);

    // Six bytes are consumed first, so position 0 and the full ten digits afterwards show that an
    // open file is rewound.
    auto read = std::make_shared<QFile>(p);
    ASSERT_TRUE(read->open(QIODevice::ReadOnly));
    read->read(6);
    EXPECT_TRUE(ShareTools::VerifyFile(read));
    EXPECT_EQ(read->pos(), 0);
    EXPECT_EQ(read->readAll(), QByteArray("0123456789"));

    // A file open only for writing must become readable without losing what was written: "abc" has
    // to be flushed, not truncated, and read from the start.
    auto writeOnly = std::make_shared<QFile>(dir.filePath(QStringLiteral("w.bin")));
    ASSERT_TRUE(writeOnly->open(QIODevice::WriteOnly));
    writeOnly->write("abc");
    EXPECT_TRUE(ShareTools::VerifyFile(writeOnly));
    EXPECT_TRUE(writeOnly->openMode() & QIODevice::ReadOnly);
    EXPECT_EQ(writeOnly->readAll(), QByteArray("abc"));
}

// Red follows x, green follows y and blue their sum, so neighbouring pixels differ. The explicit
// format overrides the file suffix, which lets a test store JPEG data under a .png name.
QString writeImage(const QString& path, int w, int h, const char* format = "PNG")
{
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, qRgb(x % 256, y % 256, (x + y) % 256));
    EXPECT_TRUE(img.save(path, format));
    return path;
}

TEST(ShareToolsAdjustSize, LongerSideBecomesMaxSize)
{
    QTemporaryDir dir;
    // The shorter side keeps the ratio and is rounded: 1025x3 gives 3 * 1024 / 1025 = 2.997, so 3,
    // where cutting off would give 2. An image exactly at the limit or below it is not resized or
    // enlarged.
    struct Case
    {
        int w, h;
        int outW, outH; // 0: the file itself comes back
    } cases[] = {{2048, 1024, 1024, 512}, {1024, 2048, 512, 1024}, {1500, 1500, 1024, 1024},
                 {1024, 1024, 0, 0},      {600, 400, 0, 0},        {1025, 3, 1024, 3}};
    for (const Case& c : cases) {
        // Saved as JPEG under a ".png" name: the format is read from the contents.
        const QString p = writeImage(dir.filePath(QStringLiteral("t_%1x%2.png").arg(c.w).arg(c.h)), c.w, c.h, "JPG");
        auto in = std::make_shared<QFile>(p);
        auto out = ShareTools::AdjustSize(in, 1024);
        ASSERT_TRUE(out);
        if (c.outW == 0) {
            // Compares the pointers, so the very same QFile object must come back, not a copy.
            EXPECT_EQ(out, in) << c.w << "x" << c.h;
            continue;
        }
        EXPECT_NE(out, in);
        EXPECT_TRUE(out->fileName().startsWith(QDir::tempPath() + QStringLiteral("/normal_map_")));
        EXPECT_TRUE(out->fileName().endsWith(QStringLiteral(".png")));
        EXPECT_TRUE(out->isOpen());
        QFile raw(out->fileName());
        ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
        EXPECT_TRUE(raw.read(8).startsWith("\x89PNG"));
        const QImage scaled(out->fileName());
        EXPECT_EQ(scaled.width(), c.outW) << c.w << "x" << c.h;
        EXPECT_EQ(scaled.height(), c.outH) << c.w << "x" << c.h;
        // The name is copied first because the reset on the next line destroys the QFile.
        const QString name = out->fileName();
        out.reset();
        EXPECT_FALSE(QFileInfo::exists(name)); // the temporary goes with its last pointer
    }
}

// A failure here hands back the input pointer, unlike FlipNormalMap, which returns null for an
// image it cannot read.
TEST(ShareToolsAdjustSize, UnreadableImageIsReturnedUnchanged)
{
    QTemporaryDir dir;
    auto text = std::make_shared<QFile>(writeFile(dir.filePath(QStringLiteral("t.png")), "not an image"));
    EXPECT_EQ(ShareTools::AdjustSize(text, 16), text);
    EXPECT_EQ(ShareTools::AdjustSize(nullptr, 16), nullptr);
}

TEST(ShareToolsFlipNormalMap, InvertsGreenOnly)
{
    QTemporaryDir dir;
    QImage img(3, 2, QImage::Format_ARGB32);
    // Covers green at both ends and in between, with alpha from opaque through partial to zero.
    // Index i maps to column i % 3 and row i / 3, so i = 4 is pixel (1, 1).
    const QRgb in[] = {qRgba(10, 0, 30, 255),  qRgba(1, 200, 2, 128), qRgba(0, 255, 0, 0),
                       qRgba(128, 128, 128, 255), qRgba(255, 1, 255, 255), qRgba(7, 77, 177, 17)};
    for (int i = 0; i < 6; ++i)
        img.setPixel(i % 3, i / 3, in[i]);
    const QString p = dir.filePath(QStringLiteral("n.png"));
    ASSERT_TRUE(img.save(p));
    auto out = ShareTools::FlipNormalMap(std::make_shared<QFile>(p));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->fileName().startsWith(QDir::tempPath() + QStringLiteral("/normal_map_")));
    const QImage flipped = QImage(out->fileName()).convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(flipped.size(), img.size());
    for (int i = 0; i < 6; ++i) {
        const QRgb o = flipped.pixel(i % 3, i / 3);
        // Colour under zero alpha is invisible, so only the alpha is compared for that pixel.
        if (qAlpha(in[i]) == 0) {
            EXPECT_EQ(qAlpha(o), 0);
            continue;
        }
        EXPECT_EQ(qGreen(o), 255 - qGreen(in[i])) << i;
        EXPECT_EQ(qRed(o), qRed(in[i])) << i;
        EXPECT_EQ(qBlue(o), qBlue(in[i])) << i;
        EXPECT_EQ(qAlpha(o), qAlpha(in[i])) << i;
    }
    // Fixed numbers back up the formula in the loop: green 0 turns into 255, and 200 into 55.
    EXPECT_EQ(qGreen(flipped.pixel(0, 0)), 255);
    EXPECT_EQ(qGreen(flipped.pixel(1, 0)), 55);
}

TEST(ShareToolsFlipNormalMap, OpaqueMapStaysOpaqueAndUnreadableGivesNull)
{
    QTemporaryDir dir;
    const QString p = writeImage(dir.filePath(QStringLiteral("rgb.jpg")), 40, 30, "JPG");
    // JPEG is lossy, so the expected values come from the decoded file and not from the pattern
    // that writeImage drew.
    const QImage src(p);
    auto out = ShareTools::FlipNormalMap(std::make_shared<QFile>(p));
    ASSERT_TRUE(out);
    const QImage flipped(out->fileName());
    EXPECT_FALSE(flipped.hasAlphaChannel());
    for (int y = 0; y < 30; y += 7)
        for (int x = 0; x < 40; x += 9)
            EXPECT_EQ(qGreen(flipped.pixel(x, y)), 255 - qGreen(src.pixel(x, y)));

    EXPECT_EQ(ShareTools::FlipNormalMap(std::make_shared<QFile>(writeFile(dir.filePath("x.png"), "junk"))), nullptr);
    EXPECT_EQ(ShareTools::FlipNormalMap(nullptr), nullptr);
}

TEST(ShareToolsFormNames, QuotedAndEscaped)
{
    EXPECT_EQ(ShareTools::QuotedFormName(QStringLiteral("plain.obj")), QByteArray("\"plain.obj\""));
    EXPECT_EQ(ShareTools::QuotedFormName(QStringLiteral("a\"b\r\nc.png")), QByteArray("\"a%22b%0D%0Ac.png\""));
    // Non-ASCII letters stay as raw UTF-8 bytes; they are not percent-escaped.
    EXPECT_EQ(ShareTools::QuotedFormName(QString::fromUtf8("m\xC3\xBCll.png")), QByteArray("\"m\xC3\xBCll.png\""));
}

// The quoted names read back by two independent parsers (python-multipart and
// Python's email package, both of which take a backslash as the start of a
// quoted pair): each parameter ends where it should, whatever the name holds.
TEST(ShareToolsFormNames, IndependentParsersReadEveryParameterBack)
{
    // The first pair goes into the header and the second is what a parser must return. The escapes
    // come back as they are, since %5C or %22 is ordinary text to these parsers.
    struct Case
    {
        QString name, file, readName, readFile;
    };
    // Names ending in a backslash matter most: left raw, the backslash would turn the closing
    // quote into part of the name, and the value would run on into the next parameter.
    const std::vector<Case> cases {
        {"modelFile", "scan.obj", "modelFile", "scan.obj"},
        {"field\\", "scan\\", "field%5C", "scan%5C"},
        {"a\\\"b", "dir\\\\x\\.obj", "a%5C%22b", "dir%5C%5Cx%5C.obj"},
        {"q\"", "line\r\nbreak.png", "q%22", "line%0D%0Abreak.png"},
        {QString::fromUtf8("m\xC3\xBCll\\"), "n.png", QString::fromUtf8("m\xC3\xBCll%5C"), "n.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString() + " / " + c.file.toStdString());
        const QByteArray value = "form-data; name=" + ShareTools::QuotedFormName(c.name) +
                                 "; filename=" + ShareTools::QuotedFormName(c.file);
        QProcess py;
        py.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(QIV_SHARE_TEST_DIR "/form_name_check.py"), QString::fromUtf8(value)});
        ASSERT_TRUE(py.waitForFinished(30000));
        ASSERT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
        const QJsonObject read = QJsonDocument::fromJson(py.readAllStandardOutput()).object();
        // The script's JSON holds one object per parser, and both must agree with the expected
        // pair.
        for (const char* reader : {"multipart", "email"}) {
            const QJsonObject params = read.value(QLatin1String(reader)).toObject();
            EXPECT_EQ(params.value("name").toString(), c.readName) << reader;
            EXPECT_EQ(params.value("filename").toString(), c.readFile) << reader;
        }
    }
}

} // namespace
