// Descriptor views are checked against bLength and the bytes walked.
#include <gtest/gtest.h>

#include <vector>

#include "UVCDescriptors.h"

namespace {

using namespace libusb_based;

// Records the offset and length of each descriptor the walk reports, so a test can compare the
// whole path at once.
std::vector<std::pair<size_t, size_t>> walk(const std::vector<uint8_t>& bytes)
{
    std::vector<std::pair<size_t, size_t>> seen;
    ForEachDescriptor(bytes.data(), bytes.size(),
                      [&](const uint8_t* d, size_t len) { seen.emplace_back(d - bytes.data(), len); });
    return seen;
}

TEST(DescriptorWalk, StopsAtATooShortOrOverlongDescriptor)
{
    EXPECT_EQ(walk({3, 0x24, 1, 4, 0x24, 2, 0}), (std::vector<std::pair<size_t, size_t>>{{0, 3}, {3, 4}}));
    // A length of 0 would never move the walk forward, so it has to end there.
    EXPECT_EQ(walk({3, 0x24, 1, 0, 0x24, 2, 9, 9}), (std::vector<std::pair<size_t, size_t>>{{0, 3}}));
    // Two bytes are left and the length is 2, so it would fit; it is refused because a descriptor
    // needs at least 3 bytes.
    EXPECT_EQ(walk({3, 0x24, 1, 2, 0x24}), (std::vector<std::pair<size_t, size_t>>{{0, 3}}));
    // The length claims 9 bytes where 3 are left.
    EXPECT_EQ(walk({3, 0x24, 1, 9, 0x24, 2}), (std::vector<std::pair<size_t, size_t>>{{0, 3}}));
    EXPECT_TRUE(walk({}).empty());
    // A null pointer must yield no callback, whatever size comes with it.
    ForEachDescriptor(nullptr, 10, [](const uint8_t*, size_t) { ADD_FAILURE(); });
}

TEST(DescriptorViews, RefuseDescriptorsShorterThanTheirFields)
{
    // The buffer stays larger than the lengths tried, so validity depends on the length byte
    // alone. The identifier takes bytes 4 to 19, hence 20 as the minimum.
    std::vector<uint8_t> xu(27, 0);
    xu[0] = 19; // one byte short of the identifier
    EXPECT_FALSE(vc_extension_unit::From(xu.data()).IsValid());
    xu[0] = 20;
    EXPECT_TRUE(vc_extension_unit::From(xu.data()).IsValid());
    std::vector<uint8_t> it(18, 0);
    it[0] = 7;
    EXPECT_FALSE(vc_terminal::From(it.data()).IsValid());
    it[0] = 8;
    EXPECT_TRUE(vc_terminal::From(it.data()).IsValid());
    // The same 8 bytes that make a valid terminal are too few for a camera terminal, which has
    // further fields.
    EXPECT_FALSE(vc_camera_terminal::From(it.data()).IsValid());
    std::vector<uint8_t> header(7, 0);
    header[0] = 6;
    EXPECT_FALSE(vs_input_header::From(header.data()).IsValid());
    EXPECT_FALSE(VSFrame::From(nullptr).IsValid());
}

TEST(DescriptorViews, FrameIntervalsAreLimitedByTheDescriptorLength)
{
    std::vector<uint8_t> f(26 + 12, 0);
    // Intervals start at byte 26 with 4 bytes each, so (34 - 26) / 4 = 2 fit. The third lies in
    // the buffer but outside the descriptor and must not be counted.
    f[0] = 26 + 8; // room for two intervals
    f[3] = 5;
    f[5] = 0x00;
    f[6] = 0x05; // width 1280
    f[7] = 0xD0;
    f[8] = 0x02; // height 720
    f[25] = 3;   // claims three
    for (int i = 0; i < 3; ++i)
        f[26 + 4 * i] = static_cast<uint8_t>(10 + i);
    const VSFrame view = VSFrame::From(f.data());
    ASSERT_TRUE(view.IsValid());
    EXPECT_EQ(view.bFrameIndex(), 5);
    EXPECT_EQ(view.wWidth(), 1280);
    EXPECT_EQ(view.wHeight(), 720);
    ASSERT_EQ(view.DiscreteIntervalCount(), 2u);
    EXPECT_EQ(view.dwFrameInterval(1), 11u);
    f[25] = 0; // continuous intervals: no rate
    EXPECT_EQ(VSFrame::From(f.data()).DiscreteIntervalCount(), 0u);
}

TEST(DescriptorViews, TheScannerIdentifierIsComparedByteForByte)
{
    std::vector<uint8_t> xu = {27, 0x24, 6, 3};
    xu.insert(xu.end(), guidQIVCamera.begin(), guidQIVCamera.end());
    xu.resize(27, 0);
    const vc_extension_unit unit = vc_extension_unit::From(xu.data());
    EXPECT_TRUE(unit.HasGuid(guidQIVCamera));
    EXPECT_EQ(unit.bUnitID(), 3);
    // Byte 19 is the last of the identifier, so a comparison that stopped early would miss this
    // change.
    xu[19] ^= 1;
    EXPECT_FALSE(vc_extension_unit::From(xu.data()).HasGuid(guidQIVCamera));
}

} // namespace
