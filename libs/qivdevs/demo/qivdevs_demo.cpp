// qivdevs_demo: grabs frames from the scanner camera the way the scanning
// program does and writes them as PNG files.
//
//   qivdevs_demo [--simulate] [--frames N] [--format mjpeg|yuyv] [--out DIR]
//
// --simulate runs against the simulated scanner of the tests (umockdev); the
// program then runs itself again with the umockdev preload library.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include "qivdevs/QIVDevs.h"
#include "sim/SimulatedScanner.h"

namespace {

// The values here apply when a switch is left out, so a plain run asks for 5 MJPEG frames from a
// real scanner.
struct Options
{
    bool simulate = false;
    int frames = 5;
    bool yuyv = false;
    std::string out = "qivdevs_frames";
};

bool parse(int argc, char** argv, Options& o)
{
    // A switch that takes a value moves i on itself, so "--frames 3" is used up in one pass. With
    // nothing after it, "--frames" fails the i + 1 < argc test and ends in the usage message.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--simulate") {
            o.simulate = true;
        } else if (a == "--frames" && i + 1 < argc) {
            // atoi gives 0 for text without a number, so "abc", "0" and "-4" become 1 and the
            // capture loop runs at least once.
            o.frames = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--format" && i + 1 < argc) {
            const std::string f = argv[++i];
            if (f != "mjpeg" && f != "yuyv")
                return false;
            o.yuyv = f == "yuyv";
        } else if (a == "--out" && i + 1 < argc) {
            o.out = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

// The simulator needs the umockdev preload library from the start of the process.
void ensureUmockdev(char** argv)
{
    // The variable outlives the execv below. Without this test, a preload that did not take effect
    // would make the program start itself again without end.
    if (qivsim::SimulatedBus::InMockEnvironment() || std::getenv("QIVDEVS_UMOCKDEV_REEXEC"))
        return;
    std::string preload = "libumockdev-preload.so.0";
    if (const char* old = std::getenv("LD_PRELOAD"); old && *old)
        preload += std::string(":") + old;
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::setenv("QIVDEVS_UMOCKDEV_REEXEC", "1", 1);
    char self[4096];
    // readlink does not terminate the string, so one byte is held back for the zero written below.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    // execv returns only on failure. Control then goes back to main, which carries on in this
    // process without the preload.
    if (n > 0) {
        self[n] = '\0';
        ::execv(self, argv);
    }
}

// Kept until the process ends: the device manager is released only then.
qivsim::SimulatedBus* g_bus = nullptr;

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::cerr << "usage: qivdevs_demo [--simulate] [--frames N] [--format mjpeg|yuyv] [--out DIR]\n";
        return 2;
    }
    // The simulated scanner has to be on the bus before GetInstance(), because devices are looked
    // for only when the manager is created.
    if (options.simulate) {
        ensureUmockdev(argv);
        try {
            g_bus = new qivsim::SimulatedBus();
            g_bus->AddScanner();
        } catch (const std::exception& e) {
            std::cerr << "cannot start the simulated scanner: " << e.what() << "\n";
            return 1;
        }
    }

    std::shared_ptr<CQIVDeviceManager> manager;
    try {
        manager = CQivDevsFactory::GetInstance();
    } catch (const std::exception& e) {
        std::cerr << "no device manager: " << e.what() << "\n";
        return 1;
    }
    manager->GetDevsTracker()->SetDevConnLostCB(
        [](const std::string& name) { std::cout << "device lost: " << name << std::endl; });
    std::shared_ptr<CQIVCamera> camera = manager->GetCamera();
    if (!camera) {
        std::cerr << "no scanner camera found\n";
        return 1;
    }
    std::cout << "camera " << std::hex << camera->GetVID() << ":" << camera->GetPID() << std::dec << std::endl;

    // The empty callback routes frames into the slot that ReadFrame empties. This comes before
    // SetFormat because capture begins with the next successful format switch.
    camera->StartCapture(nullptr);
    const EVideoFormat format = options.yuyv ? EVideoFormat::Uncompressed : EVideoFormat::MJPEG;
    const uint16_t width = options.yuyv ? 640 : 1280;
    const uint16_t height = options.yuyv ? 480 : 720;
    if (camera->SetFormat(format, width, height, 30) != 0) {
        std::cerr << "the camera refused " << width << "x" << height << " at 30 fps\n";
        return 1;
    }
    double exposure = -5; // 2^-5 s
    camera->SetControlValue(EVideoControl::Exposure, exposure);

    ::mkdir(options.out.c_str(), 0755);
    int written = 0;
    for (int i = 0; i < options.frames; ++i) {
        cv::Mat frame;
        int interval = 0;
        // A count of 1 accepts a frame that is already waiting. A missed frame uses up its number,
        // so the file names can have gaps.
        if (camera->ReadFrame(frame, &interval, 1, false) != 0 || frame.empty()) {
            std::cerr << "no frame within 300 ms\n";
            continue;
        }
        const std::string file = options.out + "/frame_" + std::to_string(i) + ".png";
        if (cv::imwrite(file, frame)) {
            ++written;
            std::cout << file << " " << frame.cols << "x" << frame.rows << ", " << interval << " ms after the last"
                      << std::endl;
        }
    }

    if (auto scanner = manager->GetScanner()) {
        uint8_t version[8] = {};
        if (scanner->Read(0x01, 8, version) == 8)
            std::cout << "scanner answered command 0x01" << std::endl;
    }
    std::cout << "wrote " << written << " frames" << std::endl;
    // One frame that timed out or could not be saved is enough for exit status 1.
    return written == options.frames ? 0 : 1;
}
