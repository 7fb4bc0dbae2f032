// The simulated scanner as outside tools see it: libusb's descriptor parser
// and lsusb (usbutils), both independent readers of its descriptors.
#include <fstream>
#include <regex>
#include <sstream>

#include "UsbFixture.h"
#include "testing/Scenario.h"

namespace {

class SimulatedDevice : public SimulatedScannerTest
{
};

TEST_F(SimulatedDevice, LibusbParsesTheDescriptors)
{
    UsbContext usb;
    libusb_device* dev = usb.Find();
    ASSERT_NE(dev, nullptr);
    libusb_device_descriptor dd;
    ASSERT_EQ(libusb_get_device_descriptor(dev, &dd), 0);
    EXPECT_EQ(dd.idVendor, 0x3153);
    EXPECT_EQ(dd.idProduct, 0x0A21);
    EXPECT_EQ(libusb_get_device_speed(dev), LIBUSB_SPEED_HIGH);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_config_descriptor(dev, 0, &config), 0);
    ASSERT_EQ(config->bNumInterfaces, 2);
    const libusb_interface& vc = config->interface[0];
    EXPECT_EQ(vc.altsetting[0].bInterfaceClass, 14);
    EXPECT_EQ(vc.altsetting[0].bInterfaceSubClass, 1);
    EXPECT_GT(vc.altsetting[0].extra_length, 60);
    const libusb_interface& vs = config->interface[1];
    ASSERT_EQ(vs.num_altsetting, 3);
    EXPECT_EQ(vs.altsetting[2].endpoint[0].bEndpointAddress, 0x81);
    EXPECT_EQ(vs.altsetting[2].endpoint[0].wMaxPacketSize, 0x1400);
    libusb_free_config_descriptor(config);
}

// usbutils prints these for descriptors it finds malformed.
const char* const kComplaints[] = {"Warning", "invalid", "INVALID", "junk", "UNRECOGNIZED", "too short", "bogus"};

void ExpectDecoded(const std::string& out)
{
    for (const char* c : kComplaints)
        EXPECT_EQ(out.find(c), std::string::npos) << "lsusb complained: " << c << "\n" << out;
    const char* const expected[] = {
        "ID 3153:0a21 Mardoxa QIV Scanner Camera",
        "bDescriptorSubtype      1 (HEADER)",
        "wTerminalType      0x0201 Camera Sensor",
        "bmControls           0x0002202a",
        "bDescriptorSubtype      5 (PROCESSING_UNIT)",
        "bmControls     0x0000127f",
        "bDescriptorSubtype      6 (EXTENSION_UNIT)",
        "guidExtensionCode         {1229a78c-47b4-4094-b0ce-db07386fb938}",
        "bDescriptorSubtype      3 (OUTPUT_TERMINAL)",
        "bDescriptorSubtype                  1 (INPUT_HEADER)",
        "bDescriptorSubtype                  4 (FORMAT_UNCOMPRESSED)",
        "guidFormat                            {32595559-0000-0010-8000-00aa00389b71}",
        "bDescriptorSubtype                  6 (FORMAT_MJPEG)",
        "bDescriptorSubtype                  7 (FRAME_MJPEG)",
        "wWidth                           1280",
        "wHeight                           720",
        "dwFrameInterval( 2)           1000000",
        "Transfer Type            Isochronous",
        "wMaxPacketSize     0x1400  3x 1024 bytes",
    };
    for (const char* e : expected)
        EXPECT_NE(out.find(e), std::string::npos) << "missing: " << e;
}

TEST_F(SimulatedDevice, LsusbDecodesTheDescriptorsUnderUmockdevRun)
{
    const std::string file = m_bus->RootDir() + "/scanner.umockdev";
    std::ofstream(file) << m_sim->UmockdevRecord();
    // A clean environment: umockdev-run builds its own testbed from the record.
    const auto r = qivtest::runProgram("/usr/bin/umockdev-run",
                                       {"--device", file, "--", "lsusb", "-v", "-d", "3153:0a21"},
                                       {{"-LD_PRELOAD", ""}, {"-UMOCKDEV_DIR", ""}}, 60);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectDecoded(r.out);
    EXPECT_NE(r.out.find("iManufacturer           1 Mardoxa"), std::string::npos) << r.out;
    // Without a device behind the node, only lsusb's three device requests fail.
    std::istringstream err(r.err);
    const std::regex allowed("can't get device qualifier: .*|can't get debug descriptor: .*|"
                             "cannot read device status, .*");
    for (std::string line; std::getline(err, line);)
        EXPECT_TRUE(std::regex_match(line, allowed)) << line;
}

TEST_F(SimulatedDevice, LsusbTalksToTheLiveSimulator)
{
    // Inherits this process's testbed: lsusb's requests reach the simulator. In the
    // address pass it also inherits the preloaded sanitizer runtime; lsusb never
    // frees its libusb context, which is not ours to report.
    const auto r = qivtest::runProgram("/usr/bin/lsusb", {"-v", "-d", "3153:0a21"},
                                       {{"ASAN_OPTIONS", "detect_leaks=0"}}, 60);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectDecoded(r.out);
    EXPECT_EQ(r.err, "") << "lsusb reported device errors";
    EXPECT_NE(r.out.find("Device Qualifier (for other device speed):"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Device Status:     0x0000"), std::string::npos) << r.out;
}

} // namespace
