/*
 * Decodes image data with stb_image and brings the pixels to the GPU in two stages. fromFile()
 * decodes on the calling thread through the three QFile callbacks, then hands pixels and texture
 * to upload() on the main thread, where the graphics context is made current. decode() stops after
 * the first stage and reports failure by its return value, where fromFile() throws.
 */
#include "io/TextureLoader.h"

#include <QCoreApplication>

#include <cstring>
#include <stdexcept>
#include <string>

#include "core/Core.h"
#include "render/Graphics.h"
#include "render/Texture.h"

// The decoder is compiled in privately, so no other copy in the program can clash with it.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {

// QFile::read() gives -1 on an error; the decoder expects a byte count, so an error looks to it
// like the end of the data.
int readCallback(void* user, char* data, int size)
{
    const qint64 n = static_cast<QFile*>(user)->read(data, size);
    return n > 0 ? int(n) : 0;
}

// The decoder passes a negative n to step back over bytes it has already read, which the relative
// seek handles as well.
void skipCallback(void* user, int n)
{
    auto* file = static_cast<QFile*>(user);
    file->seek(file->pos() + n);
}

int eofCallback(void* user)
{
    return static_cast<QFile*>(user)->atEnd() ? 1 : 0;
}

struct Image
{
    // Shared, so the copy of the Image captured for the main thread keeps the buffer alive after
    // fromFile() returns.
    std::shared_ptr<unsigned char> pixels;
    int width = 0;
    int height = 0;
    int channels = 0;
};

// Without a core or graphics object the texture stays empty, and no error is reported.
void upload(const std::shared_ptr<Texture>& texture, const Image& image)
{
    Graphics* graphics = core() ? core()->graphics() : nullptr;
    if (!graphics)
        return;
    graphics->makeCurrent();
    if (texture->create(Texture::Texture2D)) {
        texture->bind(0);
        texture->setFilter(Texture::Linear, Texture::Linear);
        texture->setWrap(Texture::Repeat, Texture::Repeat);
        PixelStoreParameters unpack;
        // Decoded rows follow each other without padding. At OpenGL's default alignment of 4, an
        // RGB image 5 pixels wide would be read at 16 bytes a row instead of 15 and come out
        // sheared.
        unpack.alignment = 1;
        graphics->setUnpackParameters(unpack, false);
        const bool rgba = image.channels == 4;
        texture->setImage2D(rgba ? Texture::RGBA : Texture::RGB, image.width, image.height,
                            rgba ? InputData::RGBA : InputData::RGB, InputData::UnsignedByte, image.pixels.get(), 0,
                            0);
        texture->unbind(0);
    }
    graphics->doneCurrent();
}

} // namespace

bool TextureLoader::decode(const QByteArray& bytes, int channels, Decoded& out, std::string& error)
{
    out = Decoded();
    if (bytes.isEmpty() || channels < 0 || channels > 4) {
        error = "can't open file";
        return false;
    }
    // The flip and the failure reason are per-thread decoder state, set and read within this call.
    stbi_set_flip_vertically_on_load_thread(1);
    unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.constData()),
                                                  int(bytes.size()), &out.width, &out.height, &out.fileChannels,
                                                  channels);
    if (!pixels) {
        const char* reason = stbi_failure_reason();
        error = reason ? reason : "unknown image error";
        if (error == "can't fopen")
            error = "can't open file";
        out = Decoded();
        return false;
    }
    out.pixels = std::shared_ptr<unsigned char>(pixels, [](unsigned char* p) { stbi_image_free(p); });
    // Asking for 4 on an RGB file gives channels 4 and fileChannels 3; asking for 0 gives 3 for
    // both.
    out.channels = channels ? channels : out.fileChannels;
    return true;
}

std::shared_ptr<Texture> TextureLoader::fromFile(std::shared_ptr<QFile> file)
{
    if (!file || (!file->isOpen() && !file->open(QIODevice::ReadOnly)))
        throw std::runtime_error(
            QCoreApplication::translate("QObject", "file not found or inaccessible", "Texture Loader").toStdString());
    file->seek(0);

    // The flip and the failure reason are per-thread decoder state, set and read within this call.
    stbi_set_flip_vertically_on_load_thread(1);
    const stbi_io_callbacks callbacks = {readCallback, skipCallback, eofCallback};
    Image image;
    unsigned char* pixels = stbi_load_from_callbacks(&callbacks, file.get(), &image.width, &image.height,
                                                     &image.channels, 0);
    if (!pixels) {
        const char* reason = stbi_failure_reason();
        std::string text = reason ? reason : "unknown image error";
        if (text == "can't fopen")
            text = "can't open file";
        throw std::runtime_error(text);
    }
    // Owned from here on, so the throw below for a wrong channel count frees the pixels too.
    image.pixels = std::shared_ptr<unsigned char>(pixels, [](unsigned char* p) { stbi_image_free(p); });
    if (image.channels != 3 && image.channels != 4)
        throw std::runtime_error(QCoreApplication::translate("QObject", "unsupported format!").toStdString());

    auto texture = std::make_shared<Texture>();
    // The lambda holds its own references, so the caller may drop the texture before the upload
    // has run.
    if (core())
        core()->ExecuteInMainThread([texture, image] { upload(texture, image); });
    return texture;
}
