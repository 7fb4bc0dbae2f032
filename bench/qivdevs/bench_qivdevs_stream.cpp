// Sustained streaming from the simulated scanner through libqivdevs: 1280 x 720
// MJPEG at 30 frames per second for a while; counts the frames the simulator
// sent completely, those it could not send (no transfer was waiting) and those
// the camera delivered.
//   bench_qivdevs_stream [seconds]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include "qivdevs/QIVDevs.h"
#include "sim/SimulatedScanner.h"

namespace {

qivsim::SimulatedBus* g_bus = nullptr; // outlives the device manager (released at exit)

void ensureUmockdev(char** argv)
{
    if (qivsim::SimulatedBus::InMockEnvironment() || std::getenv("QIVDEVS_UMOCKDEV_REEXEC"))
        return;
    std::string preload = "libumockdev-preload.so.0";
    if (const char* old = std::getenv("LD_PRELOAD"); old && *old)
        preload += std::string(":") + old;
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::setenv("QIVDEVS_UMOCKDEV_REEXEC", "1", 1);
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
        self[n] = '\0';
        ::execv(self, argv);
    }
}

} // namespace

int main(int argc, char** argv)
{
    ensureUmockdev(argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    g_bus = new qivsim::SimulatedBus();
    qivsim::SimulatedScanner& sim = g_bus->AddScanner();
    auto manager = CQivDevsFactory::GetInstance();
    auto camera = manager->GetCamera();
    if (!camera) {
        std::fprintf(stderr, "no camera\n");
        return 1;
    }
    std::atomic<uint64_t> delivered{0};
    camera->StartCapture([&](const cv::Mat& frame) {
        if (frame.cols == 1280 && frame.rows == 720)
            ++delivered;
    });
    if (camera->SetFormat(EVideoFormat::MJPEG, 1280, 720, 30) != 0) {
        std::fprintf(stderr, "SetFormat failed\n");
        return 1;
    }
    // Start counting once the stream runs steadily.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t sent0 = sim.FramesSent(), damaged0 = sim.FramesDamaged(), delivered0 = delivered;
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const uint64_t sent = sim.FramesSent() - sent0, damaged = sim.FramesDamaged() - damaged0;
    const uint64_t got = delivered - delivered0;
    std::printf("stream 1280x720 MJPEG @30 for %.1f s: sent %llu (%.2f fps), lost on the bus %llu, delivered %llu "
                "(%.2f fps), not delivered %lld\n",
                elapsed, static_cast<unsigned long long>(sent), sent / elapsed,
                static_cast<unsigned long long>(damaged), static_cast<unsigned long long>(got), got / elapsed,
                static_cast<long long>(sent) - static_cast<long long>(got));
    return 0;
}
