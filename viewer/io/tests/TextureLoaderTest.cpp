// Image files to GL textures: channel rules, bottom row first, main-thread upload.
#include <gtest/gtest.h>

#include "GLTestSupport.h"
#include "IoTestSupport.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <stdexcept>

#include "io/TextureLoader.h"
#include "render/Texture.h"

namespace {

// The lambda runs while this file's constants are initialised, so the environment is registered
// before the first test body starts. The bool exists only so that an initialiser can make the
// call.
const bool registered = [] {
    qivgl::registerEnvironment(qivgl::Options());
    return true;
}();

// Gives each test its own temporary directory and a list of the textures it made. TearDown removes
// the textures through that list, so a texture that doesn't come from load() has to be added to
// made by hand.
class TextureLoaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // GL calls act on the context current on the calling thread. A failed assertion in SetUp
        // also keeps the test body from running.
        ASSERT_TRUE(qivgl::makeCurrent());
    }
    void TearDown() override
    {
        // A test may have left another context current, and removal must happen in the one the
        // textures belong to.
        qivgl::makeCurrent();
        for (auto& t : made)
            t->remove();
    }
    std::shared_ptr<Texture> load(const QString& path)
    {
        auto texture = TextureLoader::fromFile(std::make_shared<QFile>(path));
        made.push_back(texture);
        return texture;
    }
    // Turns the outcome into a string: the message of a std::runtime_error, or "no exception" when
    // loading succeeds. Other exception types aren't caught here and fail the test, so comparing
    // with EXPECT_NE against "no exception" still demands a runtime_error.
    std::string failure(const QString& path)
    {
        try {
            load(path);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no exception";
    }
    QTemporaryDir dir;
    std::vector<std::shared_ptr<Texture>> made;
};

QColor quadrant(int x, int y)
{
    // Top-left red, top-right green, bottom-left blue, bottom-right white with half alpha.
    if (y == 0)
        return x == 0 ? QColor(255, 0, 0, 255) : QColor(0, 255, 0, 255);
    return x == 0 ? QColor(0, 0, 255, 255) : QColor(255, 255, 255, 128);
}

TEST_F(TextureLoaderTest, PngWithAlphaBecomesRgbaStoredBottomRowFirst)
{
    const QString path = iotest::saveImage(iotest::makeImage(2, 2, QImage::Format_ARGB32, quadrant), dir.path(),
                                           "alpha.png");
    auto texture = load(path);
    ASSERT_TRUE(texture->isCreated()); // main thread: uploaded at once
    int w = 0, h = 0, format = 0;
    const auto pixels = iotest::readTexture(texture->id(), w, h, format);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(format, GL_RGBA);
    // Row 0 in memory is the image's bottom row: blue, then white with alpha 128.
    const std::vector<unsigned char> expected = {0, 0, 255, 255, 255, 255, 255, 128,
                                                 255, 0, 0, 255, 0, 255, 0, 255};
    EXPECT_EQ(pixels, expected);

    GLint filter = 0, wrap = 0;
    glBindTexture(GL_TEXTURE_2D, texture->id());
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &filter);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &wrap);
    // The binding is global to the context, so it is put back to 0 before the next GL user.
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(filter, GL_LINEAR);
    EXPECT_EQ(wrap, GL_REPEAT);
}

TEST_F(TextureLoaderTest, JpegAndOpaquePngBecomeRgb)
{
    const QImage image = iotest::makeImage(3, 5, QImage::Format_RGB32, [](int x, int y) {
        return QColor(40 * x, 40 * y, 200);
    });
    // One image without alpha goes through a lossy and a lossless format, and both must end as
    // GL_RGB. The name is streamed into each check to tell which file failed.
    for (const char* name : {"opaque.jpg", "opaque.png"}) {
        auto texture = load(iotest::saveImage(image, dir.path(), name));
        int w = 0, h = 0, format = 0;
        // The buffer holds four bytes per pixel even though the texture is GL_RGB, which is why
        // pixel 2 of the first row starts at byte 8. With three bytes per pixel, byte 8 would
        // already be that pixel's blue.
        const auto pixels = iotest::readTexture(texture->id(), w, h, format);
        EXPECT_EQ(format, GL_RGB) << name;
        EXPECT_EQ(w, 3) << name;
        EXPECT_EQ(h, 5) << name;
        // Image row 4 (bottom), pixel 2: (80, 160, 200); JPEG within its loss.
        EXPECT_NEAR(pixels[0 * 4 + 8 + 0], 80, 30) << name;
        EXPECT_NEAR(pixels[0 * 4 + 8 + 1], 160, 30) << name;
        EXPECT_NEAR(pixels[0 * 4 + 8 + 2], 200, 30) << name;
    }
}

TEST_F(TextureLoaderTest, OneAndTwoChannelImagesAreRefused)
{
    QImage grey(4, 4, QImage::Format_Grayscale8);
    grey.fill(90);
    EXPECT_EQ(failure(iotest::saveImage(grey, dir.path(), "grey.png")), "unsupported format!");
    // A binary PGM header for a 2 by 2 image with maximum 255, followed by exactly four grey
    // bytes. The file is well formed, so it is refused for its single channel and not for being
    // damaged.
    EXPECT_EQ(failure(iotest::writeFile(dir.path(), "grey.pgm", QByteArray("P5\n2 2\n255\n") + QByteArray(4, 'a'))),
              "unsupported format!");
    EXPECT_EQ(failure(iotest::writeFile(dir.path(), "greyalpha.png", iotest::greyAlphaPng(3, 2))),
              "unsupported format!");
}

TEST_F(TextureLoaderTest, FailuresThrowBeforeAnyGlWork)
{
    EXPECT_EQ(failure(dir.filePath("missing.png")), "file not found or inaccessible");
    // The text of a decoding error isn't fixed here, only that a runtime_error is thrown.
    EXPECT_NE(failure(iotest::writeFile(dir.path(), "noise.png", iotest::garbage(4000, 7))), "no exception");
    EXPECT_NE(failure(iotest::writeFile(dir.path(), "empty.png", QByteArray())), "no exception");
    const QString good = iotest::saveImage(iotest::makeImage(64, 64, QImage::Format_RGB32, [](int x, int y) {
        // The mask keeps blue within a byte: at (63, 63) the product 3969 becomes 129. Red and
        // green reach 252 at most.
        return QColor(x * 4, y * 4, (x * y) & 255);
    }), dir.path(), "big.png");
    QByteArray bytes = iotest::readAll(good);
    // Half the file still carries a valid PNG header but lacks the rest of the pixel data, so the
    // failure comes in the middle of decoding.
    bytes.truncate(bytes.size() / 2);
    EXPECT_NE(failure(iotest::writeFile(dir.path(), "truncated.png", bytes)), "no exception");
}

TEST_F(TextureLoaderTest, OpenFileAtAnyPositionIsReadFromItsStart)
{
    const QString path = iotest::saveImage(iotest::makeImage(2, 2, QImage::Format_ARGB32, quadrant), dir.path(),
                                           "open.png");
    auto file = std::make_shared<QFile>(path);
    ASSERT_TRUE(file->open(QIODevice::ReadOnly));
    // Position 11 lies past the 8-byte PNG signature, so a loader reading on from here would not
    // recognise the file.
    file->seek(11);
    auto texture = TextureLoader::fromFile(file);
    made.push_back(texture);
    // The caller opened the file, so the loader must not close it.
    EXPECT_TRUE(file->isOpen());
    int w = 0, h = 0, format = 0;
    iotest::readTexture(texture->id(), w, h, format);
    EXPECT_EQ(w, 2);
}

TEST_F(TextureLoaderTest, PoolThreadCallerGetsTheUploadPostedToTheMainThread)
{
    const QString path = iotest::saveImage(iotest::makeImage(2, 2, QImage::Format_ARGB32, quadrant), dir.path(),
                                           "pool.png");
    auto future = QtConcurrent::run([path] { return TextureLoader::fromFile(std::make_shared<QFile>(path)); });
    future.waitForFinished(); // the pool side only posts, it never waits on us
    auto texture = future.result();
    made.push_back(texture);
    // waitForFinished blocks this thread without running its event loop, so the posted upload is
    // still queued and the texture has no GL object yet.
    EXPECT_FALSE(texture->isCreated());
    // Delivers the queued upload on the main thread. Without it the texture would stay uncreated
    // and the read-back below would have nothing to read.
    QCoreApplication::processEvents();
    EXPECT_TRUE(texture->isCreated());
    int w = 0, h = 0, format = 0;
    const auto pixels = iotest::readTexture(texture->id(), w, h, format);
    EXPECT_EQ(format, GL_RGBA);
    // The first pixel is the image's bottom-left one, blue, so red is 0 and blue is 255. The
    // posted path therefore keeps the same row order as a direct load.
    EXPECT_EQ(pixels[0], 0);
    EXPECT_EQ(pixels[2], 255);
}

} // namespace
