// The camera over the simulated scanner: format switches with their settle
// times, controls, the latest-frame slot and frame times; frames compared with
// references made independently of the library.
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "CQIVCamera.h"
#include "ImplFixture.h"
#include "JpegHelpers.h"

namespace {

using libusb_based::CQIVCamera;
using Clock = std::chrono::steady_clock;

// Each test drives a CQIVCamera built over the parts that MakeImpl sets up, while m_sim tells what
// the simulated device sent or was told. To get frames, a test calls StartCapture, then SetFormat,
// which blocks for the settle time, then ReadFrame.
class CameraTest : public ImplTest
{
protected:
    void SetUp() override
    {
        ImplTest::SetUp();
        MakeImpl();
        ASSERT_TRUE(Streaming());
        // The product ID goes in ahead of the vendor ID: 0x0A21 is the simulator's default
        // product, 0x3153 its vendor.
        m_camera = std::make_unique<CQIVCamera>(Streaming(), m_impl->m_videoControl, 0x0A21, 0x3153);
    }
    void TearDown() override
    {
        m_impl.reset(); // stops the stream before the camera goes
        m_camera.reset();
        ImplTest::TearDown();
    }
    // Which sent frame an MJPEG image is: its pattern decoded by TurboJPEG, or -1.
    int MatchMjpeg(const cv::Mat& image)
    {
        // Only a byte-exact match counts, so the library must decode just as the reference does.
        // The result is the frame number modulo 8, so sent frame 13 gives 5, and it can be passed
        // to MakeImage as a pattern number.
        for (const auto& sent : m_sim->SentFrames()) {
            int w, h;
            const auto ref = DecodeJpegReference(*sent.bytes, w, h);
            // The size is compared first, which keeps memcmp from running past an image smaller
            // than the reference.
            if (w == image.cols && h == image.rows && std::memcmp(ref.data(), image.data, ref.size()) == 0)
                return static_cast<int>(sent.number % 8);
        }
        return -1;
    }
    std::unique_ptr<CQIVCamera> m_camera;
};

TEST_F(CameraTest, ReadFrameBeforeCaptureTimesOutEmpty)
{
    // Starts non-empty, so the check below proves that a failed read clears the caller's image.
    cv::Mat image(2, 2, CV_8UC3);
    const auto start = Clock::now();
    EXPECT_EQ(m_camera->ReadFrame(image, nullptr, 1, false), -1);
    // Only a lower bound is set on the wait, so a slow machine does not fail the test.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(295));
    EXPECT_TRUE(image.empty());
    EXPECT_EQ(static_cast<int>(m_camera->GetFormat()), 0);
}

TEST_F(CameraTest, MjpegFramesAreTheDecodedSentFramesAndTheSettleHoldsDelivery)
{
    ASSERT_EQ(m_camera->StartCapture(nullptr), 0);
    const auto start = Clock::now();
    // The call itself blocks while the stream settles, about 0.7 s for MJPEG; the YUYV test
    // expects about 1.5 s.
    ASSERT_EQ(m_camera->SetFormat(EVideoFormat::MJPEG, 1280, 720, 30), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(695));
    EXPECT_EQ(m_camera->GetFormat(), EVideoFormat::MJPEG);
    double v = 0;
    EXPECT_EQ(m_camera->GetControlValue(EVideoControl::Width, v), 0);
    EXPECT_EQ(v, 1280);
    EXPECT_EQ(m_camera->GetControlValue(EVideoControl::Height, v), 0);
    EXPECT_EQ(v, 720);
    EXPECT_EQ(m_camera->GetControlValue(EVideoControl::FPS, v), 0);
    EXPECT_EQ(v, 30);
    cv::Mat image;
    // Starts at -1, so an interval that ReadFrame never writes fails the check after the loop.
    int interval = -1;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(m_camera->ReadFrame(image, &interval, 1, false), 0);
        ASSERT_EQ(image.type(), CV_8UC3);
        ASSERT_EQ(image.cols, 1280);
        ASSERT_EQ(image.rows, 720);
        EXPECT_NE(MatchMjpeg(image), -1) << "frame " << i << " is none of the sent frames";
    }
    EXPECT_GT(interval, 0);
    EXPECT_LT(interval, 300);
    // The decoded frame is close to the image that was encoded.
    std::vector<uint8_t> source;
    qivsim::SimulatedScanner::MakeImage(1280, 720, static_cast<uint64_t>(MatchMjpeg(image)), source);
    const cv::Mat original(720, 1280, CV_8UC3, source.data());
    // JPEG is lossy, so the source image can only be matched within a tolerance: 35 dB is a mean
    // squared error of about 20.6, or some 4.5 levels per channel.
    EXPECT_GT(cv::PSNR(original, image), 35.0);
}

class BareMjpegCameraTest : public CameraTest
{
protected:
    qivsim::ScannerConfig Config() override
    {
        qivsim::ScannerConfig c;
        // The JPEGs then carry no Huffman tables, so the decoding side has to supply them; the
        // other settings keep their defaults.
        c.mjpegWithoutHuffman = true;
        return c;
    }
};

TEST_F(BareMjpegCameraTest, FramesWithoutHuffmanTablesDecode)
{
    m_camera->StartCapture(nullptr);
    ASSERT_EQ(m_camera->SetFormat(EVideoFormat::MJPEG, 640, 480, 30), 0);
    cv::Mat image;
    ASSERT_EQ(m_camera->ReadFrame(image, nullptr, 1, false), 0);
    ASSERT_EQ(image.cols, 640);
    EXPECT_NE(MatchMjpeg(image), -1);
}

TEST_F(CameraTest, YuyvFramesMatchTheDoublePrecisionConversion)
{
    m_camera->StartCapture(nullptr);
    const auto start = Clock::now();
    ASSERT_EQ(m_camera->SetFormat(EVideoFormat::Uncompressed, 640, 480, 30), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1495));
    cv::Mat image;
    ASSERT_EQ(m_camera->ReadFrame(image, nullptr, 1, false), 0);
    ASSERT_EQ(image.cols, 640);
    ASSERT_EQ(image.rows, 480);
    int matched = -1;
    // Which pattern the frame shows is unknown, so patterns 0 to 7 are converted in turn until one
    // fits.
    for (uint64_t n = 0; n < 8 && matched < 0; ++n) {
        const auto yuyv = qivsim::SimulatedScanner::MakeYuyv(640, 480, n);
        double worst = 0;
        // A pattern is given up at the end of the row where a channel is off by 2 or more. As 2
        // lies above the 1.2 accepted below, a comparison cut short can't pass as a match.
        for (int y = 0; y < 480 && worst < 2; ++y)
            for (int x = 0; x < 640; ++x) {
                // Two pixels share the four bytes Y0 U Y1 V, so x is rounded down to even. For x =
                // 5, y = 0 the group starts at byte 8, and Y is byte 10, U byte 9, V byte 11.
                const uint8_t* g = &yuyv[(static_cast<size_t>(y) * 640 + (x & ~1)) * 2];
                const double Y = g[(x & 1) * 2], u = g[1] - 128.0, v = g[3] - 128.0;
                // Full-range BT.601 in the B, G, R order of the image. Results can leave 0 to 255,
                // so they are clamped before the comparison.
                const double ref[3] = {Y + 1.772 * u, Y - 0.344136 * u - 0.714136 * v, Y + 1.402 * v};
                const cv::Vec3b px = image.at<cv::Vec3b>(y, x);
                for (int c = 0; c < 3; ++c)
                    worst = std::max(worst, std::abs(px[c] - std::min(255.0, std::max(0.0, ref[c]))));
            }
        // Leaves room for a result one level off, as integer arithmetic may give, but not for two.
        if (worst < 1.2)
            matched = static_cast<int>(n);
    }
    EXPECT_NE(matched, -1) << "the frame matches no sent YUYV frame";
}

TEST_F(CameraTest, ASecondPassReturnsAFrameDeliveredAfterTheCall)
{
    m_camera->StartCapture(nullptr);
    ASSERT_EQ(m_camera->SetFormat(EVideoFormat::MJPEG, 640, 480, 30), 0);
    cv::Mat image;
    CQIVCamera::time_point prev, cur;
    ASSERT_EQ(m_camera->ReadFrame(image, &prev, &cur), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(120)); // an unread frame waits now
    CQIVCamera::time_point waiting;
    {
        cv::Mat peek;
        // The slot's frame time tells the waiting frame apart from later ones.
        ASSERT_EQ(m_camera->ReadFrame(peek, nullptr, &waiting), 0);
    }
    // At 30 frames per second this is more than three frame intervals, so the slot holds an unread
    // frame again and the first pass has an old one to take.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    const auto called = GetProcClock()->now();
    int interval = 0;
    ASSERT_EQ(m_camera->ReadFrame(image, &interval, 2, false), 0);
    CQIVCamera::time_point after;
    m_camera->ReadFrame(image, nullptr, &after); // the time of the frame just returned, or later
    // Frame times are whole milliseconds, so a frame may be stamped up to 1 ms before its actual
    // moment.
    EXPECT_GE(after, called - std::chrono::milliseconds(1));
    EXPECT_GT(after, waiting);
}

TEST_F(CameraTest, FrameTimesAreWholeMillisecondsOfTheProcessClock)
{
    m_camera->StartCapture(nullptr);
    ASSERT_EQ(m_camera->SetFormat(EVideoFormat::MJPEG, 640, 480, 30), 0);
    cv::Mat image;
    CQIVCamera::time_point prev, cur;
    ASSERT_EQ(m_camera->ReadFrame(image, &prev, &cur), 0);
    // The second read has an earlier frame of the same stream to report in prev.
    ASSERT_EQ(m_camera->ReadFrame(image, &prev, &cur), 0);
    EXPECT_LT(prev, cur);
    EXPECT_EQ(cur.time_since_epoch().count() % 1000, 0);
    const auto now = std::chrono::system_clock::now();
    EXPECT_LT(std::chrono::abs(now - cur), std::chrono::seconds(2)); // absolute system-clock times
}

TEST_F(CameraTest, ACallersOwnCallbackGetsTheFramesAndReadFrameNone)
{
    std::atomic<int> frames{0};
    // A callback given here takes the place of the slot that ReadFrame empties, which is why the
    // read below times out although frames arrive.
    m_camera->StartCapture([&](const cv::Mat& m) {
        if (m.cols == 640)
            ++frames;
    });
    ASSERT_EQ(m_camera->SetFormat(EVideoFormat::MJPEG, 640, 480, 30), 0);
    cv::Mat image;
    EXPECT_EQ(m_camera->ReadFrame(image, nullptr, 1, false), -1);
    EXPECT_GT(frames, 0);
}

TEST_F(CameraTest, AnUnofferedFormatFailsAndStillSettles)
{
    m_camera->StartCapture(nullptr);
    ASSERT_EQ(m_camera->SetFormat(EVideoFormat::MJPEG, 640, 480, 30), 0);
    const auto start = Clock::now();
    // Failure costs the caller the same settle time as success.
    EXPECT_EQ(m_camera->SetFormat(EVideoFormat::MJPEG, 800, 600, 30), -1);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(695));
    cv::Mat image;
    EXPECT_EQ(m_camera->ReadFrame(image, nullptr, 1, false), 0); // the earlier stream goes on
}

struct ExposureCase
{
    double log2Seconds;
    int64_t raw;
};

TEST_F(CameraTest, ExposureIsWrittenAndReadAsLog2Seconds)
{
    // The raw value counts 100 µs steps and is cut, not rounded: 2^-5 s is 312.5 steps and gives
    // 312, 2^-7.6 s is about 51.5 and gives 51. It ends up between 50 and 10000, so -20 gives 50
    // and 1 gives 10000.
    const ExposureCase cases[] = {{-5, 312}, {-20, 50}, {1, 10000}, {0, 10000}, {-1, 5000}, {-7.6, 51}};
    for (const ExposureCase& c : cases) {
        double v = c.log2Seconds;
        EXPECT_EQ(m_camera->SetControlValue(EVideoControl::Exposure, v), 4);
        // The caller's value stays as it was, even where the device got a limited one.
        EXPECT_EQ(v, c.log2Seconds);
        EXPECT_EQ(m_sim->ControlValue(1, 4), c.raw) << c.log2Seconds;
    }
    // 312 steps are 0.0312 s, whose log2 is about -5.002; the exact -5 expected below means that
    // reading rounds.
    m_sim->SetControlValue(1, 4, 312);
    double v = 0;
    EXPECT_EQ(m_camera->GetControlValue(EVideoControl::Exposure, v), 4);
    EXPECT_EQ(v, -5);
    m_sim->SetControlValue(1, 4, 10000);
    EXPECT_EQ(m_camera->GetControlValue(EVideoControl::Exposure, v), 4);
    EXPECT_EQ(v, 0);
    double b = 12.4;
    // Success is 2 here and 4 for exposure, yet 0 for width, height and rate, so callers must test
    // for a negative result, not for non-zero.
    EXPECT_EQ(m_camera->SetControlValue(EVideoControl::Brightness, b), 2);
    EXPECT_EQ(m_camera->GetControlValue(EVideoControl::Brightness, v), 2);
    EXPECT_EQ(v, 12);
    EXPECT_EQ(m_camera->GetControlValue(static_cast<EVideoControl>(6), v), -1);
}

} // namespace
