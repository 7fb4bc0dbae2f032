// CUSBDevice against the simulated scanner: open and reset, control
// transfers, interface claims and the failure lines.
#include <libusb-1.0/libusb.h>

#include "CUSBDevice.h"
#include "UsbFixture.h"

namespace {

// Builds the expected two lines: the message with the decimal code appended, then libusb's own
// text for that code. Asking libusb for the text keeps the tests independent of its wording.
std::string failureLines(const std::string& message, int code)
{
    return message + std::to_string(code) + "\n" + libusb_strerror(code) + "\n";
}

class UsbDeviceTest : public SimulatedScannerTest
{
};

// The inner EXPECT checks the return code and the outer one the printed text. A repeated Open
// still returns 0, but must not reset the device again.
TEST_F(UsbDeviceTest, OpenResetsOnceAndASecondOpenOnlySaysSo)
{
    UsbContext usb;
    CUSBDevice device(usb.Find());
    EXPECT_EQ(CaptureOut([&] { EXPECT_EQ(device.Open(), 0); }), "");
    EXPECT_NE(device.GetUSBDeviceHandle(), nullptr);
    EXPECT_EQ(m_sim->ResetCount(), 1);
    EXPECT_EQ(CaptureOut([&] { EXPECT_EQ(device.Open(), 0); }), "[CUSBDevice::Open] already open\n");
    EXPECT_EQ(m_sim->ResetCount(), 1);
    device.Close();
    EXPECT_EQ(device.GetUSBDeviceHandle(), nullptr);
}

TEST_F(UsbDeviceTest, ANeverOpenedDeviceForgetsItsDeviceAndRefusesCalls)
{
    UsbContext usb;
    libusb_device* dev = usb.Find();
    CUSBDevice device(dev);
    EXPECT_TRUE(device.IsSame(dev));
    // Close drops the device pointer even though no handle was ever opened. After that IsSame is
    // false for the old device and also for null, so an empty object matches nothing.
    device.Close();
    EXPECT_FALSE(device.IsSame(dev));
    EXPECT_FALSE(device.IsSame(nullptr));
    uint8_t buf[2];
    const std::string out = CaptureOut([&] {
        EXPECT_EQ(device.ControlTransfer(0x80, 0, 0, 0, buf, 2, 100), LIBUSB_ERROR_NO_DEVICE);
        EXPECT_EQ(device.ClaimInterface(0), LIBUSB_ERROR_NO_DEVICE);
    });
    // Both calls print in call order, and the claim message carries the interface number ahead of
    // the code.
    EXPECT_EQ(out, failureLines("[CUSBDevice::ControlTransfer] libusb_control_transfer failed, ret: ",
                                LIBUSB_ERROR_NO_DEVICE) +
                       failureLines("[CUSBDevice::ClaimInterface] libusb_claim_interface failed, iInterNumber, 0, "
                                    "ret: ",
                                    LIBUSB_ERROR_NO_DEVICE));
    EXPECT_TRUE(m_sim->Controls().empty());
}

TEST_F(UsbDeviceTest, ControlTransfersReachTheDeviceAndStallsAreReported)
{
    UsbContext usb;
    CUSBDevice device(usb.Find());
    ASSERT_EQ(device.Open(), 0);
    uint8_t desc[18] = {};
    // A standard GET_DESCRIPTOR request for the device descriptor, which is 18 bytes long and
    // states that length in its first byte. Bytes 8 and 9 are the vendor id, low byte first.
    EXPECT_EQ(device.ControlTransfer(0x80, 6, 0x0100, 0, desc, sizeof(desc), 1000), 18);
    EXPECT_EQ(desc[0], 18);
    EXPECT_EQ(desc[8] | (desc[9] << 8), 0x3153);

    // Installed only after the descriptor read has succeeded. libusb reports a stalled control
    // request as LIBUSB_ERROR_PIPE.
    m_sim->SetStall([](const qivsim::ControlRecord& r) { return r.bRequest == 0x81 && r.wIndex == 0x0200; });
    uint8_t value[2] = {0xAB, 0xCD};
    const std::string out = CaptureOut(
        [&] { EXPECT_EQ(device.ControlTransfer(0xA1, 0x81, 0x0200, 0x0200, value, 2, 1000), LIBUSB_ERROR_PIPE); });
    EXPECT_EQ(out, failureLines("[CUSBDevice::ControlTransfer] libusb_control_transfer failed, ret: ",
                                LIBUSB_ERROR_PIPE));
}

TEST_F(UsbDeviceTest, AShortControlTransferReturnsItsCountSilently)
{
    UsbContext usb;
    CUSBDevice device(usb.Find());
    ASSERT_EQ(device.Open(), 0);
    // The callback gives the number of bytes to answer with, or -1 to leave a request alone.
    // Getting 5 of 18 bytes is not an error for ControlTransfer, so callers must compare the count
    // themselves.
    m_sim->SetShortAnswer([](const qivsim::ControlRecord& r) { return r.bRequest == 6 ? 5 : -1; });
    uint8_t desc[18] = {};
    EXPECT_EQ(CaptureOut([&] { EXPECT_EQ(device.ControlTransfer(0x80, 6, 0x0100, 0, desc, 18, 1000), 5); }), "");
}

TEST_F(UsbDeviceTest, ClaimAndReleaseReachTheDeviceAndFailuresAreReported)
{
    UsbContext usb;
    CUSBDevice device(usb.Find());
    ASSERT_EQ(device.Open(), 0);
    EXPECT_EQ(device.ClaimInterface(1), 0);
    EXPECT_EQ(m_sim->ClaimedInterfaces(), std::set<unsigned>{1});
    EXPECT_EQ(device.ReleaseInterface(1), 0);
    EXPECT_TRUE(m_sim->ClaimedInterfaces().empty());
    // The exact code of the second release is not fixed by the test: it only has to be negative,
    // and the printed lines must show the same code that was returned.
    int ret = 0;
    const std::string out = CaptureOut([&] { ret = device.ReleaseInterface(1); });
    EXPECT_LT(ret, 0);
    EXPECT_EQ(out, failureLines("[CUSBDevice::ReleaseInterface] libusb_release_interface failed, iInterNumber, 1, "
                                "ret: ",
                                ret));
}

TEST_F(UsbDeviceTest, AnUnpluggedDeviceAnswersNoDevice)
{
    UsbContext usb;
    CUSBDevice device(usb.Find());
    ASSERT_EQ(device.Open(), 0);
    // Unplugged after a successful Open, so the transfer fails on a handle the object still holds.
    // The printed lines are captured but not compared here.
    m_sim->Unplug();
    uint8_t buf[18];
    CaptureOut([&] { EXPECT_EQ(device.ControlTransfer(0x80, 6, 0x0100, 0, buf, 18, 1000), LIBUSB_ERROR_NO_DEVICE); });
}

class MissingNodeTest : public SimulatedScannerTest
{
protected:
    qivsim::ScannerConfig Config() override
    {
        qivsim::ScannerConfig c;
        // Without the device node the scanner can still be looked up, but opening it fails.
        c.createNode = false;
        return c;
    }
};

TEST_F(MissingNodeTest, OpenFailsWithTheLinesAndKeepsNoHandle)
{
    UsbContext usb;
    CUSBDevice device(usb.Find());
    int ret = 0;
    const std::string out = CaptureOut([&] { ret = device.Open(); });
    EXPECT_EQ(ret, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(out, failureLines("[CUSBDevice::Open] libusb_open failed, ret: ", ret));
    // A failed Open must leave the handle null, as callers can read it through the getter.
    EXPECT_EQ(device.GetUSBDeviceHandle(), nullptr);
}

} // namespace
