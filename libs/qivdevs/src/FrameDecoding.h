#pragma once

// Reassembly of USB video-class payloads into frames and their decoding into
// 8-bit BGR images: packed YUYV through fixed-point arithmetic, motion JPEG
// through libjpeg-turbo.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <jpeglib.h>

#include "qivdevs/QIVDevs.h"

namespace libusb_based {

// Size of the raw payload buffer and of the decoded image buffer.
constexpr size_t kFrameBufferSize = 16777216;

// Packed YUYV (or UYVY) to BGR; writes exactly outLength bytes (whole pixels
// pairs of 6 bytes; a partial last pair is cut) from outLength / 6 * 4 input bytes. Returns 0.
int yuyv2bgr(const uint8_t* in, uint8_t* out, size_t outLength);
int uyvy2bgr(const uint8_t* in, uint8_t* out, size_t outLength);

// Decodes a motion-JPEG frame into BGR rows spaced `rowStep` bytes apart. The
// frame must be `height` rows high and at most rowStep / 3 pixels wide; frames
// without Huffman tables get the standard ones. Decoding errors are written to
// standard error. Returns 0, or -1 on any failure, including data that ends
// before the image does (a frame that lost packets).
int uvc_mjpeg2bgr(const uint8_t* in, uint8_t* out, uint64_t height, uint64_t inLength, uint64_t rowStep);
// The same into RGB without the height test; `out` must hold the decoded
// height x rowStep bytes; frames wider than rowStep / 3 are refused (-1).
int uvc_mjpeg2rgb(const uint8_t* in, uint8_t* out, uint64_t inLength, uint64_t rowStep);

// Typical Huffman tables of the JPEG standard (ITU-T T.81, Annex K.3).
extern const uint8_t dc_lumi_len[17];
extern const uint8_t dc_lumi_val[12];
extern const uint8_t dc_chromi_len[17];
extern const uint8_t dc_chromi_val[12];
extern const uint8_t ac_lumi_len[17];
extern const uint8_t ac_lumi_val[162];
extern const uint8_t ac_chromi_len[17];
extern const uint8_t ac_chromi_val[162];

void insert_huff_tables(j_decompress_ptr dinfo);

// Error handler of the decoders: writes libjpeg's message and jumps back.
void _error_exit(j_common_ptr dinfo);

// Joins the payloads of isochronous packets into frames by the frame-identifier
// and end-of-frame bits, and decodes each complete frame for the callback.
// Not thread-safe: the streaming control calls it under its streaming mutex.
class CFrameAssembler
{
public:
    CFrameAssembler();

    // Stream parameters used to decode the next frames.
    void SetStream(uint8_t format, uint16_t width, uint16_t height);
    // Drops the frame being assembled.
    void Reset() { m_fill = 0; }

    // One packet: header (length, info) and payload. Packets shorter than two
    // bytes, or whose header length is below 2 or beyond the packet, are skipped.
    void ProcessPacket(const uint8_t* packet, size_t length, const FrameCallback& callback);

    size_t GetFill() const { return m_fill; }
    uint64_t GetDeliveredCount() const { return m_delivered; }
    uint64_t GetDroppedCount() const { return m_dropped; }

private:
    void Deliver(const FrameCallback& callback);

    std::unique_ptr<uint8_t[]> m_raw;
    std::unique_ptr<uint8_t[]> m_decoded;
    size_t m_fill = 0;
    uint8_t m_lastFid = 0;
    uint8_t m_format = 0;
    uint16_t m_width = 0;
    uint16_t m_height = 0;
    uint64_t m_delivered = 0;
    uint64_t m_dropped = 0;
};

} // namespace libusb_based
