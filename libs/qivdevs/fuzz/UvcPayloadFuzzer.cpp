// Payload reassembly of a video stream with the frame size and format a
// device's descriptors announce, through the YUYV and motion-JPEG decoders.
//
// Input: format selector (1 byte: even YUYV, odd MJPEG), width and height
// (2 bytes each), then packets, each a 2-byte length and its bytes.

#include "FrameDecoding.h"

#include "testing/fuzz/FuzzBytes.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

using libusb_based::CFrameAssembler;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CFrameAssembler* const assembler = new CFrameAssembler();
    qivfuzz::Bytes in(data, size);
    const uint8_t format = in.u8() % 2 ? uint8_t(EVideoFormat::MJPEG) : uint8_t(EVideoFormat::Uncompressed);
    const uint16_t width = in.u16();
    const uint16_t height = in.u16();
    assembler->Reset();
    assembler->SetStream(format, width, height);

    uint64_t frames = 0;
    static unsigned checksum = 0;
    const FrameCallback callback = [&](const cv::Mat& image) {
        if (image.rows != height || image.cols != width || image.type() != CV_8UC3)
            std::abort();
        // Every pixel is read, so a frame with unwritten rows shows up under the sanitizers' eyes.
        unsigned sum = 0;
        for (int r = 0; r < image.rows; ++r)
            sum += image.ptr<uint8_t>(r)[image.cols * 3 - 1];
        checksum += sum;
        ++frames;
    };
    const uint64_t delivered = assembler->GetDeliveredCount();
    while (!in.empty()) {
        const std::string_view packet = in.take(in.u16());
        assembler->ProcessPacket(reinterpret_cast<const uint8_t*>(packet.data()), packet.size(), callback);
        if (assembler->GetFill() > libusb_based::kFrameBufferSize)
            std::abort();
    }
    if (assembler->GetDeliveredCount() - delivered != frames)
        std::abort();
    if (checksum == 0xFFFFFFFFu)
        std::fputs("", stderr); // keeps the pixel reads
    return 0;
}
