// Formats, probe and commit, and streaming transfers against the simulated camera.
#include <chrono>
#include <thread>

#include "ImplFixture.h"

namespace {

using libusb_based::CStreamingControl;
using qivsim::ControlRecord;
using qivsim::FormatSpec;
using qivsim::ScannerConfig;

// Reads the four bytes at offsets 4 to 7 as a little-endian number, so the block must hold at
// least 8 bytes. The top byte is widened to unsigned before its shift, because shifting an int by
// 24 could reach the sign bit.
uint32_t interval(const std::vector<uint8_t>& b)
{
    return b[4] | (b[5] << 8) | (b[6] << 16) | (static_cast<uint32_t>(b[7]) << 24);
}

// Request 0x01 (SET_CUR) picks the blocks sent to the camera, 0x81 (GET_CUR) the answers read
// back. wValue carries the probe selector, 1, in its high byte; wIndex is the streaming interface.
bool isProbe(const ControlRecord& r, uint8_t request)
{
    return r.bRequest == request && r.wValue == 0x0100 && r.wIndex == 1;
}

// A frame size that is not offered gives an empty list, while a missing format kind makes at()
// throw and fails the test.
std::vector<int> rateKeys(const CStreamingControl& s, uint8_t kind, uint16_t w, uint16_t h)
{
    std::vector<int> keys;
    const auto f = s.Formats().at(kind)->GetFrame(w, h);
    if (f)
        for (const auto& r : f->Rates())
            keys.push_back(r.first);
    return keys;
}

class StreamingTest : public ImplTest
{
};

TEST_F(StreamingTest, FormatsSizesAndRatesComeFromTheDescriptors)
{
    MakeImpl();
    auto s = Streaming();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->Formats().size(), 2u);
    EXPECT_EQ(s->Formats().at(4)->GetFormatIndex(), 1);
    EXPECT_EQ(s->Formats().at(6)->GetFormatIndex(), 2);
    // Keys are whole frames per second. Intervals count units of 100 ns, so 10000000 / 666666
    // gives 15 and 10000000 / 333333 gives 30.
    EXPECT_EQ(rateKeys(*s, 4, 640, 480), (std::vector<int>{15, 30}));
    EXPECT_EQ(rateKeys(*s, 4, 1280, 720), (std::vector<int>{10}));
    EXPECT_EQ(rateKeys(*s, 6, 1280, 720), (std::vector<int>{10, 15, 30}));
    EXPECT_EQ(rateKeys(*s, 6, 640, 480), (std::vector<int>{30}));
    EXPECT_FALSE(s->Formats().at(6)->GetFrame(1024, 768));
    EXPECT_EQ(s->GetFormat(), 0);
}

TEST_F(StreamingTest, EachIntervalIsProbedWithTheBlockLayout)
{
    MakeImpl();
    std::vector<ControlRecord> probes;
    for (const auto& r : m_sim->Controls())
        if (isProbe(r, 0x01))
            probes.push_back(r);
    // One probe for each rate listed in the test above: 2 + 1 for YUYV, then 3 + 1 for MJPEG.
    // Index 3 is therefore the first MJPEG probe.
    ASSERT_EQ(probes.size(), 7u);
    // Descriptor order: YUYV 640 x 480 (two rates), 1280 x 720, then MJPEG 1280 x 720 ...
    EXPECT_EQ(probes[2].data[2], 1);
    EXPECT_EQ(probes[2].data[3], 2);
    const ControlRecord& p = probes[3]; // MJPEG (index 2), 1280 x 720 (frame 1), first interval
    ASSERT_EQ(p.wLength, 35);
    EXPECT_EQ(p.bmRequestType, 0x21);
    std::vector<uint8_t> expected(35, 0);
    expected[0] = 1;
    expected[2] = 2;
    expected[3] = 1;
    expected[4] = 0x15; // 333333 = 0x00051615
    expected[5] = 0x16;
    expected[6] = 0x05;
    expected[34] = 1;
    EXPECT_EQ(p.data, expected);
    // The second interval of the same frame is the slower one: probes follow descriptor order, not
    // the ascending order in which the rate keys are listed.
    EXPECT_EQ(interval(probes[4].data), 666666u);
}

// The commit has to carry the block the camera answered during enumeration, byte for byte, and not
// the block that was sent to it.
TEST_F(StreamingTest, SetFormatCommitsTheProbedBlockSelectsTheSettingAndSubmits)
{
    MakeImpl();
    auto s = Streaming();
    std::vector<uint8_t> answered;
    // Format index 2, frame index 1 and interval 333333 are the descriptor form of the
    // SetFormat(6, 1280, 720, 30) call below.
    for (const auto& r : m_sim->Controls())
        if (isProbe(r, 0x81) && r.data.size() > 3 && r.data[2] == 2 && r.data[3] == 1 && interval(r.data) == 333333)
            answered = r.data;
    ASSERT_EQ(answered.size(), 34u);
    // Capture has to be started first: without it SetFormat commits but leaves no transfers in
    // flight, as the next test shows.
    s->StartCapture([](const cv::Mat&) {});
    EXPECT_EQ(s->SetFormat(6, 1280, 720, 30), 0);
    EXPECT_EQ(m_sim->CommittedBlock(), answered);
    EXPECT_EQ(m_sim->AltSettings().at(1), 2u);
    EXPECT_EQ(s->GetWidth(), 1280);
    EXPECT_EQ(s->GetHeight(), 720);
    EXPECT_EQ(s->GetFPS(), 30u);
    EXPECT_EQ(s->GetFormat(), 6);
    EXPECT_GT(s->TransfersInFlight(), 90);
}

TEST_F(StreamingTest, SetFormatBeforeStartCaptureCommitsButSubmitsNothing)
{
    MakeImpl();
    auto s = Streaming();
    EXPECT_EQ(s->SetFormat(4, 640, 480, 15), 0);
    // 15 frames per second was probed with interval 666666, and that value has to survive into the
    // committed block.
    EXPECT_EQ(interval(m_sim->CommittedBlock()), 666666u);
    EXPECT_EQ(s->TransfersInFlight(), 0);
    EXPECT_EQ(m_sim->PendingIsoUrbs(), 0);
}

// Each refused call breaks one part of the lookup: an unknown kind, an unknown size, then a rate
// missing from a known size. The running stream must keep its size and its transfers.
TEST_F(StreamingTest, CombinationsNotOfferedAreRefusedAndLeaveTheStream)
{
    MakeImpl();
    auto s = Streaming();
    s->StartCapture([](const cv::Mat&) {});
    ASSERT_EQ(s->SetFormat(6, 640, 480, 30), 0);
    // Drops the enumeration probes and the first commit from the log, so the emptiness check below
    // covers the refused calls alone.
    m_sim->ClearControls();
    EXPECT_EQ(s->SetFormat(5, 640, 480, 30), -1);
    EXPECT_EQ(s->SetFormat(6, 1024, 768, 30), -1);
    EXPECT_EQ(s->SetFormat(6, 640, 480, 15), -1);
    EXPECT_TRUE(m_sim->Controls().empty());
    EXPECT_EQ(s->GetWidth(), 640);
    EXPECT_GT(s->TransfersInFlight(), 90);
}

TEST_F(StreamingTest, AFailedCommitReturnsMinusOne)
{
    MakeImpl();
    auto s = Streaming();
    // Stalls the commit selector, 2 in the high byte of wValue, and lets probes through. The
    // format must still read 0 afterwards, so a failed commit is not recorded as the current
    // format.
    m_sim->SetStall([](const ControlRecord& r) { return r.wValue == 0x0200 && r.wIndex == 1; });
    CaptureOut([&] { EXPECT_EQ(s->SetFormat(6, 640, 480, 30), -1); });
    EXPECT_EQ(s->GetFormat(), 0);
}

TEST_F(StreamingTest, SwitchingWhileStreamingKeepsFramesFlowing)
{
    MakeImpl();
    auto s = Streaming();
    // Atomic because the callback may run on another thread while the test thread polls these
    // values.
    std::atomic<int> frames{0};
    std::atomic<int> lastWidth{0};
    s->StartCapture([&](const cv::Mat& m) {
        // Stored before the counter goes up, so a waiter that sees the new count also sees the
        // width of that frame.
        lastWidth = m.cols;
        ++frames;
    });
    // Waits for frames beyond those already counted: with 7 seen and 2 more wanted the target is
    // 9. The count is compared once more after the loop, so a frame arriving right at the deadline
    // still counts.
    auto waitFrames = [&](int more) {
        const int target = frames + more;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (frames < target && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return frames >= target;
    };
    ASSERT_EQ(s->SetFormat(6, 640, 480, 30), 0);
    ASSERT_TRUE(waitFrames(3));
    // The same rate again: its transfers come back before they are resubmitted.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(s->SetFormat(6, 640, 480, 30), 0);
        ASSERT_TRUE(waitFrames(2)) << "stream stopped after switch " << i;
    }
    ASSERT_EQ(s->SetFormat(4, 640, 480, 30), 0);
    ASSERT_TRUE(waitFrames(2));
    EXPECT_EQ(lastWidth, 640);
    s->Close();
    EXPECT_EQ(s->TransfersInFlight(), 0);
    EXPECT_EQ(m_sim->ClaimedInterfaces().count(1), 0u);
}

class FullSpeedTest : public ImplTest
{
protected:
    ScannerConfig Config() override
    {
        ScannerConfig c;
        // 12 Mbit/s is USB full speed, which enumeration must reject.
        c.speed = "12";
        return c;
    }
};

TEST_F(FullSpeedTest, EnumerationThrowsUnsupportedUsbSpeed)
{
    try {
        MakeImpl();
        // FAIL returns from the test, so the claim check at the end runs only after the expected
        // exception was caught.
        FAIL() << "no exception";
    } catch (const usupported_usb_speed& e) {
        EXPECT_STREQ(e.what(), "Unsupported USB speed");
    }
    // Nothing stays claimed: the failed enumeration released the device.
    EXPECT_TRUE(m_sim->ClaimedInterfaces().empty());
}

class ProbeFailureTest : public ImplTest
{
protected:
    // The stall goes in after the base set-up, which provides m_sim, and before MakeImpl sends the
    // probes. The counter is shared so that copies of the lambda count together, and the && makes
    // it count probe answers only. Only the second answer stalls.
    void SetUp() override
    {
        ImplTest::SetUp();
        auto count = std::make_shared<int>(0);
        m_sim->SetStall([count](const ControlRecord& r) { return isProbe(r, 0x81) && ++*count == 2; });
    }
};

TEST_F(ProbeFailureTest, ARateWhoseProbeFailsAndTheLaterOnesAreMissing)
{
    MakeImpl();
    auto s = Streaming();
    // The second answer belongs to the 15 fps interval of the first frame, so only 30 is left
    // there. The failure stays within that frame: MJPEG keeps its three rates.
    EXPECT_EQ(rateKeys(*s, 4, 640, 480), (std::vector<int>{30}));
    EXPECT_EQ(rateKeys(*s, 6, 1280, 720), (std::vector<int>{10, 15, 30}));
}

class OddIntervalsTest : public ImplTest
{
protected:
    ScannerConfig Config() override
    {
        ScannerConfig c;
        // 333333 and 333330 both divide down to 30 frames per second, so they compete for one key.
        // The 1280 x 720 entry follows the refused sizes to show that parsing goes on after them.
        c.formats = {FormatSpec{6,
                                {{640, 480, {0, 333333, 333330}},
                                 {4096, 2160, {333333}},
                                 {0, 480, {333333}},
                                 {1280, 720, {333333}}}},
                     FormatSpec{6, {{320, 240, {333333}}}}};
        return c;
    }
};

TEST_F(OddIntervalsTest, ZeroIntervalsAreSkippedSameKeysReplaceAndHugeFramesAreRefused)
{
    const std::string out = MakeImpl();
    auto s = Streaming();
    ASSERT_TRUE(s);
    // The second MJPEG format is a kind already present: it and its frames are skipped.
    ASSERT_EQ(s->Formats().size(), 1u);
    const auto& frames = s->Formats().at(6)->Frames();
    // Of the four sizes, 640 x 480 and 1280 x 720 remain.
    ASSERT_EQ(frames.size(), 2u);
    const auto vga = s->Formats().at(6)->GetFrame(640, 480);
    ASSERT_TRUE(vga);
    ASSERT_EQ(vga->Rates().size(), 1u);
    const auto& block = vga->Rates().at(30)->block;
    // Three bytes are enough here, since 333330 is below 2^24.
    EXPECT_EQ(block[4] | (block[5] << 8) | (block[6] << 16), 333330); // the later interval replaced
    for (const auto& r : m_sim->Controls()) {
        if (isProbe(r, 0x01)) {
            EXPECT_NE(interval(r.data), 0u);
        }
    }
    EXPECT_NE(out.find("[CFormat::AddFrame] refused frame size 4096x2160"), std::string::npos);
    EXPECT_NE(out.find("[CFormat::AddFrame] refused frame size 0x480"), std::string::npos);
}

} // namespace
