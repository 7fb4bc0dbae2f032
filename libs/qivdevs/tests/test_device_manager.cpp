// The factory and the device manager through the exported interface of
// libqivdevs.so, each scenario in a child process (the manager is a process
// singleton): enumeration, the call order for frames, hot-plug and teardown
// at process exit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <regex>
#include <thread>

#include "qivdevs/QIVDevs.h"
#include "sim/SimulatedScanner.h"
#include "testing/Scenario.h"

namespace {

using qivsim::ScannerConfig;

// The bus outlives the manager, which is released only at process exit.
qivsim::SimulatedBus* g_bus = nullptr;

// Made on first use in the child process. A scenario has to call it before GetInstance, so that
// the library enumerates the simulated bus.
qivsim::SimulatedBus& Bus()
{
    if (!g_bus)
        g_bus = new qivsim::SimulatedBus();
    return *g_bus;
}

// Two devices on one bus need different device numbers and sysfs names; the rest, including bus 1
// and the vendor, keeps the defaults.
ScannerConfig Device(uint8_t devnum, uint16_t productId, const char* sysName)
{
    ScannerConfig c;
    c.devnum = devnum;
    c.productId = productId;
    c.sysName = sysName;
    return c;
}

// Returns 1 from the enclosing function, so it only fits functions that return int. A scenario
// must pass on a non-zero result of grabFrames itself, or the failure is lost.
#define CHECK(cond)                                                                                                \
    do {                                                                                                           \
        if (!(cond)) {                                                                                             \
            std::cout << "CHECK failed: " #cond " at line " << __LINE__ << std::endl;                            \
            return 1;                                                                                              \
        }                                                                                                          \
    } while (0)

// Reads frames in the call order of the scanning program; prints what it got.
int grabFrames(const std::shared_ptr<CQIVDeviceManager>& manager, int count)
{
    auto camera = manager->GetCamera();
    CHECK(camera);
    // Null keeps the frames in the camera's own slot, from which ReadFrame takes them. The stream
    // is still running when this function returns.
    CHECK(camera->StartCapture(nullptr) == 0);
    CHECK(camera->SetFormat(EVideoFormat::MJPEG, 1280, 720, 30) == 0);
    for (int i = 0; i < count; ++i) {
        cv::Mat frame;
        CHECK(camera->ReadFrame(frame, nullptr, 1, false) == 0);
        CHECK(frame.type() == CV_8UC3 && frame.cols == 1280 && frame.rows == 720);
    }
    std::cout << "FRAMES " << count << std::endl;
    return 0;
}

QIV_SCENARIO(no_device)
{
    // Sets up an empty testbed, so that the library finds no device at all.
    Bus();
    auto manager = CQivDevsFactory::GetInstance();
    CHECK(manager);
    CHECK(CQivDevsFactory::GetInstance() == manager);
    CHECK(!manager->GetCamera());
    // Asked again because a repeated call must also give null after the first one found nothing.
    CHECK(!manager->GetCamera());
    CHECK(!manager->GetScanner());
    // The tracker exists even without a scanner and has to answer for an absent device.
    CHECK(manager->GetDevsTracker());
    std::string name;
    CHECK(!manager->GetDevsTracker()->Check(0x3153, 0x0A21, name));
    return 0;
}

QIV_SCENARIO(frames_and_commands)
{
    auto& sim = Bus().AddScanner();
    std::atomic<int> created{0};
    std::vector<std::thread> threads;
    std::shared_ptr<CQIVDeviceManager> seen[4];
    for (int i = 0; i < 4; ++i) // concurrent first calls get the one manager
        threads.emplace_back([&, i] { seen[i] = CQivDevsFactory::GetInstance(); ++created; });
    // The threads must be joined before their results in seen are read.
    for (auto& t : threads)
        t.join();
    auto manager = CQivDevsFactory::GetInstance();
    for (auto& m : seen)
        CHECK(m == manager);
    // The parent expects no LOST line, which also covers the teardown at exit.
    manager->GetDevsTracker()->SetDevConnLostCB([](const std::string& n) { std::cout << "LOST " << n << std::endl; });
    CHECK(manager->GetCamera()->GetVID() == 0x3153 && manager->GetCamera()->GetPID() == 0x0A21);
    if (grabFrames(manager, 5) != 0)
        return 1;
    auto scanner = manager->GetScanner();
    CHECK(scanner);
    const uint8_t data[4] = {9, 8, 7, 6};
    // Four bytes go in, but the result is 8, the size of a whole register; the read below reports
    // 8 as well.
    CHECK(scanner->Write(0x42, 4, data) == 8);
    uint8_t back[4] = {};
    CHECK(scanner->Read(0x42, 4, back) == 8);
    CHECK(back[0] == 9 && back[3] == 6);
    // Looks at the device's own register, so a write and a read that are wrong in the same way
    // don't go unnoticed.
    CHECK(sim.Register(0x42)[1] == 8);
    std::cout << "DONE" << std::endl;
    return 0; // the manager is torn down at exit while streaming
}

QIV_SCENARIO(kernel_driver_and_configuration)
{
    ScannerConfig c;
    c.kernelDriverBound = true;
    // Configuration 0 means the device is not configured, so the library has to select one before
    // it can claim interfaces.
    c.activeConfiguration = 0;
    auto& sim = Bus().AddScanner(c);
    auto manager = CQivDevsFactory::GetInstance();
    CHECK(manager->GetCamera());
    CHECK(!sim.KernelDriverBound());
    // Both interfaces have to be claimed, and no others.
    CHECK(sim.ClaimedInterfaces() == (std::set<unsigned>{0, 1}));
    return 0;
}

QIV_SCENARIO(first_of_two_scanners)
{
    Bus().AddScanner(Device(2, 0x0A21, "1-1"));
    Bus().AddScanner(Device(3, 0x0A22, "1-2"));
    auto manager = CQivDevsFactory::GetInstance();
    CHECK(manager->GetCamera());
    // Printed in decimal: 0x0A22 is 2594, the product added second, which the parent looks for.
    std::cout << "PID " << manager->GetCamera()->GetPID() << std::endl;
    return 0;
}

QIV_SCENARIO(open_failure_is_skipped)
{
    // libusb lists the device discovered last first: the broken one.
    Bus().AddScanner(Device(2, 0x0A22, "1-1"));
    ScannerConfig broken = Device(3, 0x0A21, "1-2");
    // Without its node the device is still listed but can't be opened, so the search has to go on
    // to device 2.
    broken.createNode = false;
    Bus().AddScanner(broken);
    auto manager = CQivDevsFactory::GetInstance();
    CHECK(manager->GetCamera());
    CHECK(manager->GetCamera()->GetPID() == 0x0A22);
    return 0;
}

QIV_SCENARIO(second_extension_unit_id)
{
    ScannerConfig c;
    qivsim::Guid other = qivsim::kScannerGuid;
    // One changed byte makes this a foreign identifier. Unit 3 still carries the scanner's own, by
    // which the device can be recognised.
    other[0] ^= 0xFF;
    c.extensionUnits = {{3, qivsim::kScannerGuid}, {7, other}};
    auto& sim = Bus().AddScanner(c);
    auto manager = CQivDevsFactory::GetInstance();
    CHECK(manager->GetScanner());
    // Drops the requests made during set-up, so the first record left is the one from Write.
    sim.ClearControls();
    const uint8_t data[1] = {1};
    manager->GetScanner()->Write(0x10, 1, data); // unit 7 is no command channel: the simulator stalls
    const auto controls = sim.Controls();
    CHECK(!controls.empty());
    // The high byte of wIndex is the unit and the low byte the interface, so 0x0700 is unit 7 on
    // interface 0.
    CHECK(controls.front().wIndex == 0x0700);
    return 0;
}

QIV_SCENARIO(hotplug)
{
    auto& scanner = Bus().AddScanner(Device(2, 0x0A21, "1-1"));
    ScannerConfig otherConfig = Device(3, 0x0B00, "1-2");
    otherConfig.extensionUnits.clear(); // a plain video device
    auto& other = Bus().AddScanner(otherConfig);
    auto manager = CQivDevsFactory::GetInstance();
    std::atomic<int> lost{0};
    // Prints before it counts, so the LOST line is already written once the main thread sees lost
    // change.
    manager->GetDevsTracker()->SetDevConnLostCB([&](const std::string& n) {
        std::cout << "LOST " << n << std::endl;
        ++lost;
    });
    if (grabFrames(manager, 3) != 0)
        return 1;
    other.Unplug();
    // That no report comes can only be shown by waiting, so a wrong one gets half a second to
    // arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    CHECK(lost == 0);
    scanner.Unplug();
    // Polls for up to 2 s (100 times 20 ms) and goes on as soon as the loss is reported.
    for (int i = 0; i < 100 && lost == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CHECK(lost == 1);
    // Transfers completed before the unplug may still be delivered; then the stream ends.
    cv::Mat frame;
    int tries = 0;
    // Frames still on their way are allowed, but the limit of 20 keeps a stream that never ends
    // from looping here for good.
    while (manager->GetCamera()->ReadFrame(frame, nullptr, 1, false) == 0 && tries < 20)
        ++tries;
    CHECK(tries < 20);
    double v = 0;
    // Once the device is gone, a control request has to fail with a negative result.
    CHECK(manager->GetCamera()->SetControlValue(EVideoControl::Brightness, v) < 0);
    std::cout << "DONE" << std::endl;
    return 0;
}

QIV_SCENARIO(plugged_later)
{
    // The empty testbed must exist before the manager, which enumerates while no scanner is
    // present.
    Bus();
    auto manager = CQivDevsFactory::GetInstance();
    Bus().AddScanner();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A scanner that arrives after the manager was made is not taken up, even though the bus now
    // has one.
    CHECK(!manager->GetCamera());
    CHECK(!manager->GetScanner());
    return 0;
}

QIV_SCENARIO(full_speed)
{
    ScannerConfig c;
    c.speed = "12";
    Bus().AddScanner(c);
    // Tries twice: after the first exception the factory must not hand out a manager left half
    // built, but throw again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            CQivDevsFactory::GetInstance();
            return 1;
        } catch (const usupported_usb_speed& e) {
            std::cout << "THROWN " << e.what() << std::endl;
        }
    }
    // The factory's shared pointer has to be empty still, as no manager was completed.
    CHECK(!CQivDevsFactory::m_spDevMng);
    return 0;
}

QIV_SCENARIO(camera_outlives_manager)
{
    Bus().AddScanner();
    std::shared_ptr<CQIVCamera> camera = CQivDevsFactory::GetInstance()->GetCamera();
    CHECK(camera);
    camera->StartCapture(nullptr);
    CHECK(camera->SetFormat(EVideoFormat::MJPEG, 640, 480, 30) == 0);
    // The pointer that GetInstance returned was a temporary, so this drops the last reference seen
    // here, while camera keeps the camera object alive.
    CQivDevsFactory::m_spDevMng.reset(); // the stream stops; the camera object stays valid
    cv::Mat frame;
    // Either outcome is fine: a frame left in the slot may still be read, but success with an
    // empty image may not happen.
    CHECK(camera->ReadFrame(frame, nullptr, 1, false) == -1 || !frame.empty());
    double v = 3;
    CHECK(camera->SetControlValue(EVideoControl::Brightness, v) == -1); // the units went with the interface
    // With the stream gone, a format that worked a moment ago has to fail.
    CHECK(camera->SetFormat(EVideoFormat::MJPEG, 640, 480, 30) == -1);
    std::cout << "DONE" << std::endl;
    return 0;
}

// The compiler pads a day below 10 with a space, as in "Jan  5 2024", hence the space in the first
// day position. The closing newline lets regex_match prove that nothing else was printed.
const std::regex kBanner("QIVDevs library based on libusb compiled on [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} at "
                         "[0-9]{2}:[0-9]{2}:[0-9]{2}\n");

// The name must be that of a QIV_SCENARIO above. As each runs in its own process, a manager left
// by one can't reach the next.
qivtest::ChildResult run(const std::string& scenario)
{
    return qivtest::runScenario(scenario, {}, {}, 60);
}

// A crash while the manager is torn down at exit comes after the scenario has returned 0, so the
// signal is checked as well as the exit code.
void ExpectClean(const qivtest::ChildResult& r)
{
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST(DeviceManager, WithoutAScannerOnlyTheBannerIsPrinted)
{
    const auto r = run("no_device");
    ExpectClean(r);
    EXPECT_TRUE(std::regex_match(r.out, kBanner)) << r.out;
}

TEST(DeviceManager, FramesFlowInTheCallOrderAndCommandsGoThrough)
{
    const auto r = run("frames_and_commands");
    ExpectClean(r);
    EXPECT_TRUE(std::regex_search(r.out, kBanner));
    EXPECT_NE(r.out.find("[CImpl::EnumDevs] libusb_kernel_driver_active: 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("instantiating libusb based CStreamingControl::CStreamingControl\n"), std::string::npos);
    EXPECT_NE(r.out.find("instantiating libusb based CQIVCamera::CQIVCamera\n"), std::string::npos);
    // Both lines are matched as one string, so the register commands in between must print nothing
    // to standard output.
    EXPECT_NE(r.out.find("FRAMES 5\nDONE\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("LOST"), std::string::npos);
    // A single banner: the concurrent first calls created one manager.
    EXPECT_EQ(r.out.find("QIVDevs library"), r.out.rfind("QIVDevs library"));
}

TEST(DeviceManager, AnActiveKernelDriverIsDetachedAndTheConfigurationSet)
{
    const auto r = run("kernel_driver_and_configuration");
    ExpectClean(r);
    // Matched as one string, so the detach message has to follow the driver check directly.
    EXPECT_NE(r.out.find("[CImpl::EnumDevs] libusb_kernel_driver_active: 1\n[CImpl::EnumDevs] detaching kernel "
                         "driver\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
}

TEST(DeviceManager, OnlyTheFirstScannerInTheListIsUsed)
{
    const auto r = run("first_of_two_scanners");
    ExpectClean(r);
    // libusb lists the device discovered last first.
    EXPECT_NE(r.out.find("PID 2594\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("CStreamingControl::CStreamingControl"),
              r.out.rfind("CStreamingControl::CStreamingControl"))
        << "parts were built for both scanners";
}

TEST(DeviceManager, ADeviceThatDoesNotOpenIsSkipped)
{
    const auto r = run("open_failure_is_skipped");
    ExpectClean(r);
    // -4 is LIBUSB_ERROR_NO_DEVICE, which libusb gives here for the absent node.
    EXPECT_NE(r.out.find("[CUSBDevice::Open] libusb_open failed, ret: -4\n"), std::string::npos) << r.out;
    // 1:3 is bus 1, device 3, the one without a node.
    EXPECT_NE(r.out.find("[CImpl::EnumDevs] skipping device 1:3, open failed\n"), std::string::npos) << r.out;
}

TEST(DeviceManager, TheCommandChannelUsesTheLastExtensionUnit)
{
    const auto r = run("second_extension_unit_id");
    ExpectClean(r);
}

TEST(DeviceManager, UnpluggingReportsTheConnectionLossThroughTheTracker)
{
    const auto r = run("hotplug");
    ExpectClean(r);
    // 0x3153 = 12627, 0x0B00 = 2816, 0x0A21 = 2593, run together.
    const std::string other = "[qivdevs::hotplug_callback]; connection lost: 126272816\n";
    // The tracker's callback runs between two messages of the library, so its LOST line has to
    // stand between them.
    const std::string lost = "[qivdevs::hotplug_callback]; connection lost: 126272593\nLOST Camera\n"
                             "[qivdevs::hotplug_callback]; humanName: Camera\n";
    const size_t a = r.out.find(other);
    const size_t b = r.out.find(lost);
    EXPECT_NE(a, std::string::npos) << r.out;
    EXPECT_NE(b, std::string::npos) << r.out;
    // The plain video device was unplugged first, so its message must come first.
    EXPECT_LT(a, b);
    // The name is printed once only: the plain video device gets the connection message, but no
    // name and no callback.
    EXPECT_EQ(r.out.find("humanName"), r.out.rfind("humanName"));
    EXPECT_NE(r.out.find("DONE\n"), std::string::npos);
}

TEST(DeviceManager, AScannerPluggedInLaterIsNotPickedUp)
{
    const auto r = run("plugged_later");
    ExpectClean(r);
    // A full match also rules out any message about the arrival of the scanner.
    EXPECT_TRUE(std::regex_match(r.out, kBanner)) << r.out;
}

TEST(DeviceManager, AFullSpeedScannerThrowsAndNothingIsStored)
{
    const auto r = run("full_speed");
    ExpectClean(r);
    EXPECT_NE(r.out.find("THROWN Unsupported USB speed\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("THROWN"), r.out.find("THROWN Unsupported USB speed\n"));
    // Two different positions prove two exceptions, one for each attempt.
    EXPECT_NE(r.out.rfind("THROWN"), r.out.find("THROWN")) << "the second call tried again";
}

TEST(DeviceManager, ACameraHeldPastTheManagerFailsCleanly)
{
    const auto r = run("camera_outlives_manager");
    ExpectClean(r);
    // DONE is printed last, so it shows that the calls after the manager's release all came back.
    EXPECT_NE(r.out.find("DONE\n"), std::string::npos) << r.out;
}

} // namespace
