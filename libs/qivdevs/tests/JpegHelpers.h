/*
 * Makes, encodes, strips and decodes JPEG test images without going through the decoders under
 * test, so that results can be compared with an independent reference.
 */
#pragma once

// Independent JPEG tools for the tests: TurboJPEG's own encoder and decoder.

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <turbojpeg.h>

// Rows are tightly packed (pitch 0), so bgr must hold width * height * 3 bytes.
inline std::vector<uint8_t> EncodeJpeg(const std::vector<uint8_t>& bgr, int width, int height, int subsampling,
                                       int quality = 90)
{
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (!tj || tjCompress2(tj, bgr.data(), width, 0, height, TJPF_BGR, &jpeg, &size, subsampling, quality, 0) != 0)
        throw std::runtime_error("tjCompress2 failed");
    // TurboJPEG allocated the buffer, so the bytes are copied out before tjFree releases it.
    std::vector<uint8_t> out(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(tj);
    return out;
}

// Decodes with TurboJPEG into BGR with the fast integer DCT; empty on failure.
inline std::vector<uint8_t> DecodeJpegReference(const std::vector<uint8_t>& jpeg, int& width, int& height)
{
    tjhandle tj = tjInitDecompress();
    int sub = 0, space = 0;
    std::vector<uint8_t> out;
    if (tj && tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &width, &height, &sub, &space) == 0) {
        out.resize(static_cast<size_t>(width) * height * 3);
        if (tjDecompress2(tj, jpeg.data(), jpeg.size(), out.data(), width, 0, height, TJPF_BGR, TJFLAG_FASTDCT) != 0)
            out.clear();
    }
    if (tj)
        tjDestroy(tj);
    return out;
}

// The JPEG without its Huffman table segments.
inline std::vector<uint8_t> StripHuffman(const std::vector<uint8_t>& jpeg)
{
    // The first two bytes are the start-of-image marker, which has no length field; the segment
    // walk begins behind it.
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    size_t pos = 2;
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
        const uint8_t marker = jpeg[pos + 1];
        if (marker == 0xDA) {
            out.insert(out.end(), jpeg.begin() + static_cast<long>(pos), jpeg.end());
            return out;
        }
        // The big-endian length counts its own two bytes but not the marker, so a segment spans 2
        // + len bytes.
        const size_t len = (static_cast<size_t>(jpeg[pos + 2]) << 8) | jpeg[pos + 3];
        if (marker != 0xC4)
            out.insert(out.end(), jpeg.begin() + static_cast<long>(pos), jpeg.begin() + static_cast<long>(pos + 2 + len));
        pos += 2 + len;
    }
    // Reached when no start of scan was found; the input is then returned unchanged.
    return jpeg;
}

// Both sides must be at least 2, because the gradients divide by width - 1 and height - 1. Red is
// a checkerboard of 8-pixel squares, and an odd seed swaps its two levels.
inline std::vector<uint8_t> TestImage(int width, int height, int seed)
{
    std::vector<uint8_t> bgr(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &bgr[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = static_cast<uint8_t>(x * 255 / (width - 1));
            p[1] = static_cast<uint8_t>(y * 255 / (height - 1));
            p[2] = static_cast<uint8_t>(((x / 8 + y / 8 + seed) & 1) ? 220 : 30);
        }
    return bgr;
}
