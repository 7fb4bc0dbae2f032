#pragma once

#include <QByteArray>
#include <QFile>

#include <memory>
#include <string>

class Texture;

// Turns an image file into a texture of the scene model.
class TextureLoader
{
public:
    // Any thread. Opens the file read-only when it is not open (it stays
    // open), decodes it from its start at 8 bits per channel, bottom row first,
    // and returns an empty texture whose 2D RGB or RGBA storage is created and
    // filled on the main thread: already done when the caller is the main
    // thread, posted otherwise. Throws std::runtime_error, before anything is
    // posted, when the file cannot be opened or decoded or has 1 or 2 channels.
    // Safe for untrusted files.
    static std::shared_ptr<Texture> fromFile(std::shared_ptr<QFile> file);

    // A decoded picture: 8 bits per channel, bottom row first, `channels`
    // per pixel as asked (the file's own count when 0 was asked).
    struct Decoded
    {
        std::shared_ptr<unsigned char> pixels;
        int width = 0;
        int height = 0;
        int channels = 0;      // in `pixels`
        int fileChannels = 0;  // in the file
    };
    // Any thread. Decodes a whole image file held in memory, converting to
    // `channels` (1 to 4) per pixel unless it is 0. False with the decoder's
    // reason in `error` ("can't open file" for an empty input) on failure.
    // Safe for untrusted bytes.
    static bool decode(const QByteArray& bytes, int channels, Decoded& out, std::string& error);
};
