// Reassembly of payloads into frames by the frame-identifier and end-of-frame bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "FrameDecoding.h"
#include "JpegHelpers.h"

namespace {

using libusb_based::CFrameAssembler;

// Builds one payload packet: byte 0 holds the header length, byte 1 the info bits (1 is the frame
// identifier, 2 the end of the frame), and the rest of the header is zero. The header length must
// be at least 2, since both bytes are written unconditionally; tests that need a bad length
// overwrite byte 0 afterwards.
std::vector<uint8_t> packet(uint8_t info, const std::vector<uint8_t>& payload, uint8_t headerLength = 2)
{
    std::vector<uint8_t> p(headerLength, 0);
    p[0] = headerLength;
    p[1] = info;
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

class AssemblerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_asm.SetStream(4, 4, 2); // YUYV 4 x 2: 16 bytes a frame
        m_callback = [this](const cv::Mat& m) {
            ASSERT_EQ(m.type(), CV_8UC3);
            // Copying a cv::Mat shares its pixels, so a clone is needed to keep each frame
            // independent of the buffer it was delivered in.
            m_frames.push_back(m.clone());
        };
    }
    void Feed(const std::vector<uint8_t>& p) { m_asm.ProcessPacket(p.data(), p.size(), m_callback); }
    // Makes n bytes of YUYV, which is n / 2 pixels: luma y at the even offsets and neutral chroma
    // 128 at the odd ones, so each pixel converts to B = G = R = y.
    static std::vector<uint8_t> Grey(uint8_t y, size_t n) { std::vector<uint8_t> v(n, 128); for (size_t i = 0; i < n; i += 2) v[i] = y; return v; }

    CFrameAssembler m_asm;
    FrameCallback m_callback;
    std::vector<cv::Mat> m_frames;
};

TEST_F(AssemblerTest, PacketsOfOneIdentifierJoinAndTheToggleDeliversThem)
{
    Feed(packet(0, Grey(10, 8)));
    Feed(packet(0, Grey(10, 8)));
    EXPECT_TRUE(m_frames.empty());
    // The changed identifier closes the 8 + 8 = 16 bytes gathered so far and delivers them. The
    // packet's own 8 bytes then open the next frame, hence the fill of 8 below.
    Feed(packet(1, Grey(20, 8)));
    ASSERT_EQ(m_frames.size(), 1u);
    EXPECT_EQ(m_frames[0].rows, 2);
    EXPECT_EQ(m_frames[0].cols, 4);
    EXPECT_EQ(m_frames[0].at<cv::Vec3b>(1, 3), cv::Vec3b(10, 10, 10));
    EXPECT_EQ(m_asm.GetFill(), 8u);
}

TEST_F(AssemblerTest, EndOfFrameDeliversOnceAndTheNextToggleFindsNothing)
{
    Feed(packet(0, Grey(10, 8)));
    Feed(packet(0 | 2, Grey(10, 8)));
    ASSERT_EQ(m_frames.size(), 1u);
    // The identifier changes, but the end-of-frame packet has already delivered and emptied the
    // frame, so there must be no second delivery.
    Feed(packet(1, {}));
    EXPECT_EQ(m_frames.size(), 1u);
}

TEST_F(AssemblerTest, AHeaderOnlyEndOfFrameWaitsForTheToggle)
{
    Feed(packet(0, Grey(10, 16)));
    // All 16 bytes are present, yet an end-of-frame bit on a packet without payload does not
    // deliver them; the change of identifier does.
    Feed(packet(2, {}));
    EXPECT_TRUE(m_frames.empty());
    Feed(packet(1, Grey(30, 8)));
    EXPECT_EQ(m_frames.size(), 1u);
}

TEST_F(AssemblerTest, MalformedPacketsAreSkipped)
{
    // Half a frame is the baseline. The malformed packets that carry an info byte set the
    // identifier to 1, so acting on any of them would close this frame and change the fill.
    Feed(packet(0, Grey(10, 8)));
    const uint8_t empty = 0;
    m_asm.ProcessPacket(&empty, 0, m_callback);
    const uint8_t one[1] = {2};
    m_asm.ProcessPacket(one, 1, m_callback);
    for (uint8_t h : {0, 1}) {
        std::vector<uint8_t> p = packet(1, Grey(99, 6));
        p[0] = h; // header length below 2
        Feed(p);
    }
    std::vector<uint8_t> beyond = packet(1 | 2, Grey(99, 6));
    beyond[0] = 40; // header length beyond the packet
    Feed(beyond);
    EXPECT_TRUE(m_frames.empty());
    EXPECT_EQ(m_asm.GetFill(), 8u); // none of them toggled or appended
    // The identifier is still 0, so these 8 bytes complete the original 16.
    Feed(packet(0 | 2, Grey(10, 8)));
    EXPECT_EQ(m_frames.size(), 1u);
}

TEST_F(AssemblerTest, IncompleteAndOversizedYuyvFramesAreNotDelivered)
{
    // A 4 x 2 YUYV frame needs exactly 4 * 2 * 2 = 16 bytes; 12 are too few and 20 too many, and
    // each adds one to the dropped count.
    Feed(packet(0 | 2, Grey(10, 12)));
    Feed(packet(1 | 2, Grey(10, 20)));
    EXPECT_TRUE(m_frames.empty());
    EXPECT_EQ(m_asm.GetDroppedCount(), 2u);
}

TEST_F(AssemblerTest, APayloadThatWouldOverflowDiscardsTheFrame)
{
    const std::vector<uint8_t> big(4 * 1024 * 1024, 1);
    for (int i = 0; i < 4; ++i)
        Feed(packet(0, big));
    // Four payloads of 4 MiB fill the buffer to exactly 16 MiB, which is still accepted; the two
    // bytes that follow are what empty it.
    EXPECT_EQ(m_asm.GetFill(), 16u * 1024 * 1024);
    Feed(packet(0, {1, 2}));
    EXPECT_EQ(m_asm.GetFill(), 0u);
    // The identifier has not changed since the overflow, so this shows that collecting starts
    // afresh without waiting for a toggle.
    Feed(packet(0 | 2, Grey(5, 16)));
    EXPECT_EQ(m_frames.size(), 1u);
}

TEST_F(AssemblerTest, MjpegIsDecodedFromTheBytesReceived)
{
    const int w = 48, h = 32;
    m_asm.SetStream(6, w, h);
    const auto jpeg = EncodeJpeg(TestImage(w, h, 2), w, h, TJSAMP_422);
    const size_t half = jpeg.size() / 2;
    // The image is split in two behind 12-byte headers. A header byte left in the data, or a byte
    // lost at the joint, would make the result differ from the reference.
    Feed(packet(1, std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + static_cast<long>(half)), 12));
    Feed(packet(1 | 2, std::vector<uint8_t>(jpeg.begin() + static_cast<long>(half), jpeg.end()), 12));
    ASSERT_EQ(m_frames.size(), 1u);
    int rw, rh;
    const auto ref = DecodeJpegReference(jpeg, rw, rh);
    EXPECT_EQ(std::memcmp(m_frames[0].data, ref.data(), ref.size()), 0);
}

TEST_F(AssemblerTest, WithoutACallbackTheFrameIsDroppedAndAThrowingOneIsContained)
{
    FrameCallback none;
    // 18 is the 2-byte header plus the 16 bytes of payload. The temporary vector lives until the
    // call returns.
    m_asm.ProcessPacket(packet(0 | 2, Grey(1, 16)).data(), 18, none);
    EXPECT_EQ(m_asm.GetFill(), 0u);
    FrameCallback throwing = [](const cv::Mat&) { throw std::runtime_error("boom"); };
    ::testing::internal::CaptureStdout();
    const auto p = packet(1 | 2, Grey(1, 16));
    // The exception must not leave ProcessPacket, or it would end this test; its text is looked
    // for on standard output instead.
    m_asm.ProcessPacket(p.data(), p.size(), throwing);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("frame callback threw: boom"), std::string::npos);
}

TEST_F(AssemblerTest, AFrameSizeWhoseImageExceedsTheDecodeBufferIsDroppedInEitherFormat)
{
    // The size comes from the device's descriptors. 2400 x 2400 pixels need
    // 17.28 MB of BGR, more than the decode buffer holds; 2048 x 2048 fit.
    struct Case
    {
        int w, h;
        bool fits;
    };
    for (const Case c : {Case{2400, 2400, false}, Case{2048, 2048, true}}) {
        SCOPED_TRACE(c.w);
        const auto jpeg = EncodeJpeg(std::vector<uint8_t>(size_t(c.w) * c.h * 3, 90), c.w, c.h, TJSAMP_422, 50);
        m_frames.clear();
        m_asm.Reset();
        m_asm.SetStream(6, uint16_t(c.w), uint16_t(c.h));
        // The count is taken after the reset and compared as a difference, so drops from an
        // earlier case do not matter.
        const uint64_t dropped = m_asm.GetDroppedCount();
        Feed(packet(2, jpeg));
        EXPECT_EQ(m_frames.size(), c.fits ? 1u : 0u);
        EXPECT_EQ(m_asm.GetDroppedCount() - dropped, c.fits ? 0u : 1u);

        m_frames.clear();
        m_asm.Reset();
        m_asm.SetStream(4, uint16_t(c.w), uint16_t(c.h));
        // At 2400 x 2400 the YUYV payload is 11.52 MB, which fits the 16 MiB the assembler can
        // gather, so it is the size of the converted image that rules the frame out.
        Feed(packet(1 | 2, Grey(50, size_t(c.w) * c.h * 2)));
        EXPECT_EQ(m_frames.size(), c.fits ? 1u : 0u);
    }
}

TEST(MjpegHeaderSize, AFrameClaimingAnotherSizeThanTheStreamsIsRefusedUndecoded)
{
    // A progressive frame of 16 x 8 whose header is altered to claim a size
    // of tens of thousands of pixels, as a corrupt frame may.
    tjhandle tj = tjInitCompress();
    ASSERT_NE(tj, nullptr);
    const std::vector<uint8_t> bgr(16 * 8 * 3, 77);
    unsigned char* encoded = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(tj, bgr.data(), 16, 0, 8, TJPF_BGR, &encoded, &size, TJSAMP_420, 90, TJFLAG_PROGRESSIVE), 0);
    // Copied so that TurboJPEG's buffer can be released with tjFree right away.
    const std::vector<uint8_t> frame(encoded, encoded + size);
    tjFree(encoded);
    tjDestroy(tj);
    // Walks the segments from just after the two-byte start marker to the progressive frame
    // header, 0xC2. A segment's big-endian length counts its own two bytes but not the marker, so
    // a length of 16 moves on by 18.
    size_t sof = 2;
    while (sof + 4 < frame.size() && frame[sof + 1] != 0xC2)
        sof += 2 + ((size_t(frame[sof + 2]) << 8) | frame[sof + 3]);
    ASSERT_LT(sof + 9, frame.size());

    struct Claim
    {
        uint16_t width, height;
    };
    for (const Claim c : {Claim{60000, 8}, Claim{16, 60000}, Claim{65535, 65535}}) {
        std::vector<uint8_t> altered = frame;
        // Height comes before width, both big-endian, after the marker, the length and the
        // precision byte. 60000 is 0xEA60 and is stored as EA 60.
        altered[sof + 5] = uint8_t(c.height >> 8);
        altered[sof + 6] = uint8_t(c.height);
        altered[sof + 7] = uint8_t(c.width >> 8);
        altered[sof + 8] = uint8_t(c.width);
        // Holds just the stream's 16 x 8 pixels, 384 bytes; the fill value reveals any write.
        std::vector<uint8_t> out(16 * 8 * 3, 0xAB);
        testing::internal::CaptureStderr();
        EXPECT_EQ(libusb_based::uvc_mjpeg2bgr(altered.data(), out.data(), 8, altered.size(), 16 * 3), -1)
            << c.width << " x " << c.height;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::count(out.begin(), out.end(), 0xAB), long(out.size())) << "nothing is written";
    }
    // The unaltered frame still decodes.
    std::vector<uint8_t> out(16 * 8 * 3, 0);
    EXPECT_EQ(libusb_based::uvc_mjpeg2bgr(frame.data(), out.data(), 8, frame.size(), 16 * 3), 0);
}

} // namespace
