// Colour conversion and motion-JPEG decoding against independent references:
// the double-precision YCbCr formula, TurboJPEG's own decoder, libjpeg's
// encoder tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "FrameDecoding.h"
#include "JpegHelpers.h"

namespace {

using namespace libusb_based;

double clamp255(double x)
{
    return std::min(255.0, std::max(0.0, x));
}

// BT.601 full-range YCbCr to BGR in double precision.
void referencePixel(int y, int u, int v, double bgr[3])
{
    bgr[0] = clamp255(y + 1.772 * (u - 128));
    bgr[1] = clamp255(y - 0.344136 * (u - 128) - 0.714136 * (v - 128));
    bgr[2] = clamp255(y + 1.402 * (v - 128));
}

TEST(YuyvToBgr, MatchesTheDoublePrecisionFormulaForEveryChroma)
{
    // Every (U, V) pair with a spread of luma: 65536 groups of two pixels.
    std::vector<uint8_t> yuyv;
    yuyv.reserve(65536 * 4);
    for (int u = 0; u < 256; ++u)
        for (int v = 0; v < 256; ++v)
            yuyv.insert(yuyv.end(), {static_cast<uint8_t>((u * 7 + v) & 255), static_cast<uint8_t>(u),
                                     static_cast<uint8_t>((v * 3 + u * 5) & 255), static_cast<uint8_t>(v)});
    std::vector<uint8_t> bgr(65536 * 6);
    ASSERT_EQ(yuyv2bgr(yuyv.data(), bgr.data(), bgr.size()), 0);
    double worst = 0;
    for (size_t g = 0; g < 65536; ++g) {
        const uint8_t* in = &yuyv[4 * g];
        for (int px = 0; px < 2; ++px) {
            double ref[3];
            referencePixel(in[2 * px], in[1], in[3], ref);
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(bgr[6 * g + 3 * px + c] - ref[c]));
        }
    }
    // Fixed point with 14 fractional bits, rounded toward minus infinity.
    EXPECT_LT(worst, 1.2);
}

TEST(YuyvToBgr, EdgeCasesOfTheFormula)
{
    const uint8_t grey[4] = {128, 128, 128, 128};
    uint8_t out[6];
    yuyv2bgr(grey, out, 6);
    for (uint8_t c : out)
        EXPECT_EQ(c, 128);
    const uint8_t red[4] = {200, 128, 10, 255};
    yuyv2bgr(red, out, 6);
    EXPECT_EQ(out[2], 255); // red of Y0 = 200 saturates
    EXPECT_EQ(out[0], 200);
    EXPECT_EQ(out[5], 10 + ((22987 * 127) >> 14));
    const uint8_t dark[4] = {0, 0, 0, 0};
    yuyv2bgr(dark, out, 6);
    EXPECT_EQ(out[0], 0); // blue goes below zero and saturates
}

TEST(YuyvToBgr, WritesExactlyTheAskedLengthAtEveryTail)
{
    std::mt19937 rng(7);
    std::vector<uint8_t> yuyv(4000);
    for (auto& b : yuyv)
        b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> full(6000);
    yuyv2bgr(yuyv.data(), full.data(), full.size());
    for (size_t len : {0u, 5u, 6u, 23u, 24u, 25u, 47u, 48u, 96u, 100u, 1002u, 5999u}) {
        std::vector<uint8_t> out(len + 32, 0xA5);
        yuyv2bgr(yuyv.data(), out.data(), len);
        for (size_t i = 0; i < len; ++i)
            ASSERT_EQ(out[i], full[i]) << "len " << len << " at " << i;
        for (size_t i = len; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xA5) << "wrote past " << len;
    }
}

TEST(YuyvToBgr, UyvyIsTheSameConversionWithSwappedOrder)
{
    std::mt19937 rng(3);
    std::vector<uint8_t> yuyv(960), uyvy(960);
    for (size_t i = 0; i < yuyv.size(); i += 2) {
        yuyv[i] = static_cast<uint8_t>(rng());
        yuyv[i + 1] = static_cast<uint8_t>(rng());
        uyvy[i] = yuyv[i + 1];
        uyvy[i + 1] = yuyv[i];
    }
    std::vector<uint8_t> a(1440), b(1440);
    yuyv2bgr(yuyv.data(), a.data(), a.size());
    uyvy2bgr(uyvy.data(), b.data(), b.size());
    EXPECT_EQ(a, b);
}

class MjpegDecode : public ::testing::TestWithParam<int>
{
};

TEST_P(MjpegDecode, EqualsTurboJpegWithAndWithoutHuffmanTables)
{
    const int w = 160, h = 96;
    const auto jpeg = EncodeJpeg(TestImage(w, h, 1), w, h, GetParam());
    int rw = 0, rh = 0;
    const auto reference = DecodeJpegReference(jpeg, rw, rh);
    ASSERT_EQ(rw, w);
    ASSERT_FALSE(reference.empty());
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3);
    ASSERT_EQ(uvc_mjpeg2bgr(jpeg.data(), out.data(), h, jpeg.size(), w * 3), 0);
    EXPECT_EQ(out, reference);
    const auto bare = StripHuffman(jpeg);
    ASSERT_LT(bare.size(), jpeg.size());
    std::fill(out.begin(), out.end(), 0);
    ASSERT_EQ(uvc_mjpeg2bgr(bare.data(), out.data(), h, bare.size(), w * 3), 0);
    EXPECT_EQ(out, reference);
    std::vector<uint8_t> rgb(out.size());
    ASSERT_EQ(uvc_mjpeg2rgb(jpeg.data(), rgb.data(), jpeg.size(), w * 3), 0);
    for (size_t i = 0; i < rgb.size(); i += 3)
        ASSERT_TRUE(rgb[i] == reference[i + 2] && rgb[i + 2] == reference[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Subsampling, MjpegDecode, ::testing::Values(TJSAMP_444, TJSAMP_422, TJSAMP_420));

TEST(MjpegDecodeFailures, WrongHeightCorruptDataAndNarrowRows)
{
    const int w = 64, h = 48;
    const auto jpeg = EncodeJpeg(TestImage(w, h, 0), w, h, TJSAMP_422);
    std::vector<uint8_t> out(static_cast<size_t>(w + 16) * (h + 16) * 3);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(uvc_mjpeg2bgr(jpeg.data(), out.data(), h + 8, jpeg.size(), w * 3), -1);
    const std::string message = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find("does not fit the stream"), std::string::npos) << message; // refused before decoding
    std::vector<uint8_t> junk(500, 0x5A);
    junk[0] = 0xFF;
    junk[1] = 0xD8;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(uvc_mjpeg2bgr(junk.data(), out.data(), h, junk.size(), w * 3), -1);
    EXPECT_EQ(uvc_mjpeg2bgr(junk.data(), out.data(), h, 0, w * 3), -1);
    EXPECT_EQ(uvc_mjpeg2bgr(jpeg.data(), out.data(), h, jpeg.size(), (w - 1) * 3), -1); // too wide for the rows
    ::testing::internal::GetCapturedStderr();
    // A frame cut short (lost packets) is refused rather than filled with grey.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(uvc_mjpeg2bgr(jpeg.data(), out.data(), h, jpeg.size() * 2 / 3, w * 3), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Premature end of JPEG file"), std::string::npos);
    // Packets of a whole frame lost between two frames with the same frame
    // identifier: the start of one frame runs into the next one. The image
    // would be torn (its lower part grey or from the other frame): refused.
    const auto other = EncodeJpeg(TestImage(w, h, 1), w, h, TJSAMP_422);
    std::vector<uint8_t> stitched(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2));
    stitched.insert(stitched.end(), other.begin(), other.end());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(uvc_mjpeg2bgr(stitched.data(), out.data(), h, stitched.size(), w * 3), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Corrupt JPEG data"), std::string::npos);
    // Payload lost from the middle of a frame (no transfer took those
    // microframes): the rest of the data is not this image's; refused.
    std::vector<uint8_t> gap(other.begin(), other.begin() + static_cast<long>(other.size() / 3));
    gap.insert(gap.end(), other.begin() + static_cast<long>(other.size() / 2), other.end());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(uvc_mjpeg2bgr(gap.data(), out.data(), h, gap.size(), w * 3), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Corrupt JPEG data"), std::string::npos);
    // The next whole frame decodes again.
    EXPECT_EQ(uvc_mjpeg2bgr(other.data(), out.data(), h, other.size(), w * 3), 0);
    // Rows spaced wider than the image are filled where they start.
    const size_t step = static_cast<size_t>(w + 16) * 3;
    ASSERT_EQ(uvc_mjpeg2bgr(jpeg.data(), out.data(), h, jpeg.size(), step), 0);
    int rw, rh;
    const auto reference = DecodeJpegReference(jpeg, rw, rh);
    for (int y = 0; y < h; ++y)
        ASSERT_TRUE(std::equal(reference.begin() + y * w * 3, reference.begin() + (y + 1) * w * 3, out.begin() + y * step));
}

// Huffman tables of a JPEG by (class, id): bits[1..16] then the values.
std::map<int, std::vector<uint8_t>> huffmanTables(const std::vector<uint8_t>& jpeg)
{
    std::map<int, std::vector<uint8_t>> tables;
    size_t pos = 2;
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF && jpeg[pos + 1] != 0xDA) {
        const size_t len = (static_cast<size_t>(jpeg[pos + 2]) << 8) | jpeg[pos + 3];
        if (jpeg[pos + 1] == 0xC4) {
            size_t p = pos + 4;
            while (p < pos + 2 + len) {
                const int key = jpeg[p];
                size_t count = 0;
                for (int i = 1; i <= 16; ++i)
                    count += jpeg[p + i];
                tables[key].assign(jpeg.begin() + static_cast<long>(p + 1), jpeg.begin() + static_cast<long>(p + 17 + count));
                p += 17 + count;
            }
        }
        pos += 2 + len;
    }
    return tables;
}

TEST(HuffmanTables, AreTheStandardTablesThatLibjpegEncodesWith)
{
    const auto tables = huffmanTables(EncodeJpeg(TestImage(32, 32, 0), 32, 32, TJSAMP_420));
    auto ours = [](const uint8_t* bits, const uint8_t* vals, size_t n) {
        std::vector<uint8_t> t(bits + 1, bits + 17);
        t.insert(t.end(), vals, vals + n);
        return t;
    };
    const uint8_t dcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    ASSERT_EQ(tables.size(), 4u);
    EXPECT_EQ(tables.at(0x00), ours(dc_lumi_len, dcValues, 12));
    EXPECT_EQ(tables.at(0x01), ours(dc_chromi_len, dc_chromi_val, 12));
    EXPECT_EQ(tables.at(0x10), ours(ac_lumi_len, ac_lumi_val, 162));
    EXPECT_EQ(tables.at(0x11), ours(ac_chromi_len, ac_chromi_val, 162));
}

} // namespace
// Payload lost anywhere in a 1280 x 720 frame, one microframe's worth or
// more: the frame must not be delivered as if whole.
TEST(MjpegDecodeFailures, LostPayloadAnywhereInAnHdFrameIsRefused)
{
    const int w = 1280, h = 720;
    const auto jpeg = EncodeJpeg(TestImage(w, h, 3), w, h, TJSAMP_422);
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3);
    ASSERT_EQ(uvc_mjpeg2bgr(jpeg.data(), out.data(), h, jpeg.size(), w * 3), 0);
    int refused = 0, total = 0;
    ::testing::internal::CaptureStderr();
    for (size_t cut = 600; cut + 6000 < jpeg.size(); cut += 5987) {
        for (size_t lost : {3060u, 6120u, 30600u}) {
            if (cut + lost >= jpeg.size())
                continue;
            std::vector<uint8_t> gap(jpeg.begin(), jpeg.begin() + static_cast<long>(cut));
            gap.insert(gap.end(), jpeg.begin() + static_cast<long>(cut + lost), jpeg.end());
            ++total;
            refused += uvc_mjpeg2bgr(gap.data(), out.data(), h, gap.size(), w * 3) == -1;
        }
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_GT(total, 60);
    EXPECT_EQ(refused, total);
    // The stream goes on: the next whole frame decodes.
    EXPECT_EQ(uvc_mjpeg2bgr(jpeg.data(), out.data(), h, jpeg.size(), w * 3), 0);
}
