// Frame decoding of libqivdevs per 1280 x 720 frame, side by side with libyuv
// (YUYV) and TurboJPEG's own decompressor (MJPEG); prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <libyuv.h>
#include <turbojpeg.h>

#include "FrameDecoding.h"

namespace {

// Each decoder under test and its peer work on the same in-memory frame and write into a buffer
// allocated before the loop, so the times cover decoding and not allocation. The frames come from
// generators with fixed seeds and are built once per process. RatioReporter gathers one time per
// function name while the library prints its usual table, and main then divides pairs of them. The
// function names are therefore also the lookup keys in main.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// Two bytes a pixel, 1 843 200 in all. Random bytes are a valid YUYV picture and include colours
// outside the RGB range, so the converters also meet values they must clamp.
std::vector<uint8_t> makeYuyv()
{
    std::vector<uint8_t> yuyv(static_cast<size_t>(kWidth) * kHeight * 2);
    std::mt19937 rng(1);
    for (auto& b : yuyv)
        b = static_cast<uint8_t>(rng());
    return yuyv;
}

// A camera-like picture: gradients, edges and sensor noise, encoded at quality 90, 4:2:2.
std::vector<uint8_t> makeJpeg()
{
    std::vector<uint8_t> bgr(static_cast<size_t>(kWidth) * kHeight * 3);
    std::mt19937 rng(2);
    std::normal_distribution<double> noise(0.0, 4.0);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* p = &bgr[(static_cast<size_t>(y) * kWidth + x) * 3];
            // A checkerboard of 40-pixel squares: at x = 40, y = 0 the sum is 1, which is odd, so
            // 60 is added; at x = 40, y = 40 it is 2 and nothing is added.
            const int edge = ((x / 40 + y / 40) & 1) ? 60 : 0;
            const double base[3] = {x * 200.0 / kWidth + edge, y * 200.0 / kHeight + edge, 128.0 + edge};
            for (int c = 0; c < 3; ++c)
                p[c] = static_cast<uint8_t>(std::min(255.0, std::max(0.0, base[c] + noise(rng))));
        }
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // A pitch of 0 means tightly packed rows. As jpeg starts out null, TurboJPEG allocates the
    // output itself, so it is copied into the vector and released with tjFree.
    tjCompress2(tj, bgr.data(), kWidth, 0, kHeight, TJPF_BGR, &jpeg, &size, TJSAMP_422, 90, 0);
    std::vector<uint8_t> out(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(tj);
    return out;
}

// Made on the first call and kept until exit; the cases share this one frame by reference.
const std::vector<uint8_t>& yuyv()
{
    static const std::vector<uint8_t> frame = makeYuyv();
    return frame;
}

const std::vector<uint8_t>& jpeg()
{
    static const std::vector<uint8_t> frame = makeJpeg();
    return frame;
}

void YUYV_to_BGR_qivdevs(benchmark::State& state)
{
    std::vector<uint8_t> out(static_cast<size_t>(kWidth) * kHeight * 3);
    for (auto _ : state) {
        libusb_based::yuyv2bgr(yuyv().data(), out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
}

// libyuv has no direct YUY2 to 24-bit route: its fastest is YUY2ToARGB then ARGBToRGB24 (B, G, R bytes).
void YUYV_to_BGR_libyuv(benchmark::State& state)
{
    std::vector<uint8_t> argb(static_cast<size_t>(kWidth) * kHeight * 4);
    std::vector<uint8_t> out(static_cast<size_t>(kWidth) * kHeight * 3);
    for (auto _ : state) {
        // Strides are in bytes: 2560 for YUYV, 5120 for ARGB and 3840 for the 24-bit rows.
        // libyuv's ARGB lies in memory as B, G, R, A, so the second pass only has to drop every
        // fourth byte.
        libyuv::YUY2ToARGB(yuyv().data(), kWidth * 2, argb.data(), kWidth * 4, kWidth, kHeight);
        libyuv::ARGBToRGB24(argb.data(), kWidth * 4, out.data(), kWidth * 3, kWidth, kHeight);
        benchmark::DoNotOptimize(out.data());
    }
}

// The single-pass part alone (32-bit output): a lower bound for libyuv.
void YUYV_to_ARGB_libyuv_single_pass(benchmark::State& state)
{
    std::vector<uint8_t> argb(static_cast<size_t>(kWidth) * kHeight * 4);
    for (auto _ : state) {
        libyuv::YUY2ToARGB(yuyv().data(), kWidth * 2, argb.data(), kWidth * 4, kWidth, kHeight);
        benchmark::DoNotOptimize(argb.data());
    }
}

void MJPEG_decode_qivdevs(benchmark::State& state)
{
    std::vector<uint8_t> out(static_cast<size_t>(kWidth) * kHeight * 3);
    for (auto _ : state) {
        // The last argument is the stride of the output, 3840 bytes; any result other than 0
        // counts as a failure.
        if (libusb_based::uvc_mjpeg2bgr(jpeg().data(), out.data(), kHeight, jpeg().size(), kWidth * 3) != 0)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["jpeg_kB"] = static_cast<double>(jpeg().size()) / 1024.0;
}

void MJPEG_decode_TurboJPEG(benchmark::State& state)
{
    std::vector<uint8_t> out(static_cast<size_t>(kWidth) * kHeight * 3);
    // The handle is created once outside the loop, so its set-up is not part of the time per
    // frame.
    tjhandle tj = tjInitDecompress();
    for (auto _ : state) {
        // Output is BGR in tightly packed rows, the same layout as in the case above.
        // TJFLAG_FASTDCT picks the quicker, less exact inverse transform.
        if (tjDecompress2(tj, jpeg().data(), jpeg().size(), out.data(), kWidth, 0, kHeight, TJPF_BGR,
                          TJFLAG_FASTDCT) != 0)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    tjDestroy(tj);
}

BENCHMARK(YUYV_to_BGR_qivdevs)->Unit(benchmark::kMicrosecond);
BENCHMARK(YUYV_to_BGR_libyuv)->Unit(benchmark::kMicrosecond);
BENCHMARK(YUYV_to_ARGB_libyuv_single_pass)->Unit(benchmark::kMicrosecond);
BENCHMARK(MJPEG_decode_qivdevs)->Unit(benchmark::kMicrosecond);
BENCHMARK(MJPEG_decode_TurboJPEG)->Unit(benchmark::kMicrosecond);

// Console output plus the times per benchmark for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // The median of repetitions when there are any, else the single run.
        for (const Run& r : runs) {
            // A failed run leaves no time behind, so main prints no ratio for it.
            if (r.error_occurred)
                continue;
            // function_name carries no suffix for repetitions, so a median and its single runs
            // share one key. Medians are collected apart and copied over the times after the loop,
            // so they win whatever the order of the runs.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians[r.run_name.function_name] = r.GetAdjustedRealTime();
            else if (r.run_type == Run::RT_Iteration)
                times[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
        for (const auto& m : medians)
            times[m.first] = m.second;
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::map<std::string, double> medians;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Prints nothing when either case is absent, for example after a filter on the command line.
    // Below 1 means ours is quicker: 300 us against 200 us prints 1.50. The unit holds because
    // every case is registered in microseconds.
    auto ratio = [&](const char* ours, const char* peer, const char* target) {
        if (!reporter.times.count(ours) || !reporter.times.count(peer))
            return;
        const double o = reporter.times[ours], p = reporter.times[peer];
        std::printf("%-32s %9.1f us   %-34s %9.1f us   ratio %.2f (target %s)\n", ours, o, peer, p, o / p, target);
    };
    std::printf("\nper 1280 x 720 frame, ours / peer:\n");
    ratio("YUYV_to_BGR_qivdevs", "YUYV_to_BGR_libyuv", "<= 1.5");
    ratio("YUYV_to_BGR_qivdevs", "YUYV_to_ARGB_libyuv_single_pass", "info");
    ratio("MJPEG_decode_qivdevs", "MJPEG_decode_TurboJPEG", "<= 1.1");
    benchmark::Shutdown();
    return 0;
}
