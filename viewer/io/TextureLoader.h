#pragma once

#include <QFile>

#include <memory>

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
};
