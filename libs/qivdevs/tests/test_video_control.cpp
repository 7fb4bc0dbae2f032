// CVideoControl and its control units against the simulated camera: the
// request layout of the 14 units, conversions, rounding and clamping, failures.
#include <cmath>

#include "CUSBDevice.h"
#include "CVideoControl.h"
#include "UsbFixture.h"

namespace {

using libusb_based::CVideoControl;
using libusb_based::vc_camera_terminal;
using libusb_based::vc_processing_unit;
using libusb_based::vc_terminal;

// Minimal terminal and unit descriptors: ids 1 and 2, as in the simulator.
const uint8_t kTerminal[18] = {18, 0x24, 2, 1, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0x2A, 0x20, 0x02};
// The fourth byte is the unit id, 2, which comes back as the high byte of wIndex (0x0200) in the
// requests below.
const uint8_t kUnit[12] = {12, 0x24, 5, 2, 1, 0, 0, 2, 0x7F, 0x12, 0, 0};

// One expected request address per control. For Exposure, wIndex 0x0100 is unit 1 on interface 0,
// wValue 0x0400 is selector 4, and size is the wLength of its transfers in bytes.
struct UnitRow
{
    EVideoControl key;
    uint16_t wIndex;
    uint16_t wValue;
    uint16_t size;
};

// The control table: unit in the high byte of wIndex, selector in wValue.
const UnitRow kUnits[] = {
    {EVideoControl::AutoExposure, 0x0100, 0x0200, 1},
    {EVideoControl::Exposure, 0x0100, 0x0400, 4},
    {EVideoControl::AutoFocus, 0x0100, 0x0800, 1},
    {EVideoControl::Focus, 0x0100, 0x0600, 2},
    {EVideoControl::Roll, 0x0100, 0x0F00, 2},
    {EVideoControl::Brightness, 0x0200, 0x0200, 2},
    {EVideoControl::Contrast, 0x0200, 0x0300, 2},
    {EVideoControl::AutoWhiteBalance, 0x0200, 0x0B00, 1},
    {EVideoControl::WhiteBalanceTemperature, 0x0200, 0x0A00, 2},
    {EVideoControl::Hue, 0x0200, 0x0600, 2},
    {EVideoControl::Gain, 0x0200, 0x0400, 2},
    {EVideoControl::Saturation, 0x0200, 0x0700, 2},
    {EVideoControl::Sharpness, 0x0200, 0x0800, 2},
    {EVideoControl::Gamma, 0x0200, 0x0900, 2},
};

class VideoControlTest : public SimulatedScannerTest
{
protected:
    // The simulator has to be up before the libusb context looks for the device. A failed Open is
    // fatal here, so gtest skips the test body.
    void SetUp() override
    {
        SimulatedScannerTest::SetUp();
        m_usb = std::make_unique<UsbContext>();
        m_device = std::make_shared<CUSBDevice>(m_usb->Find());
        ASSERT_EQ(m_device->Open(), 0);
    }
    // Releases in reverse order of creation: the control object shares the device, and the device
    // belongs to the context. Only after m_control has let go does resetting m_device destroy it,
    // and the context must outlive that.
    void TearDown() override
    {
        m_control.reset();
        m_device.reset();
        m_usb.reset();
        SimulatedScannerTest::TearDown();
    }
    // Kept out of SetUp so that a test can install stalls before the bounds are read. The terminal
    // units are created before the processing units, which gives the order of kUnits.
    void Create()
    {
        m_control = std::make_unique<CVideoControl>(m_device, 0);
        m_control->InitControls(vc_terminal::From(kTerminal), vc_camera_terminal::From(kTerminal));
        m_control->InitControls(vc_processing_unit::From(kUnit));
    }
    std::unique_ptr<UsbContext> m_usb;
    std::shared_ptr<CUSBDevice> m_device;
    std::unique_ptr<CVideoControl> m_control;
};

TEST_F(VideoControlTest, CreationClaimsAndReadsTheBoundsOfEveryUnitInTableOrder)
{
    Create();
    EXPECT_EQ(m_sim->ClaimedInterfaces(), std::set<unsigned>{0});
    const auto controls = m_sim->Controls();
    // Two reads for each unit and nothing else, 28 in all.
    ASSERT_EQ(controls.size(), 2 * std::size(kUnits));
    for (size_t i = 0; i < std::size(kUnits); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(m_control->HasControl(kUnits[i].key));
        // Minimum (0x82) comes directly before maximum (0x83) for each unit, so Exposure, at row
        // 1, has records 2 and 3.
        for (int k = 0; k < 2; ++k) {
            const auto& r = controls[2 * i + k];
            EXPECT_EQ(r.bmRequestType, 0xA1);
            EXPECT_EQ(r.bRequest, k == 0 ? 0x82 : 0x83);
            EXPECT_EQ(r.wValue, kUnits[i].wValue);
            EXPECT_EQ(r.wIndex, kUnits[i].wIndex);
            EXPECT_EQ(r.wLength, kUnits[i].size);
            EXPECT_EQ(r.result, kUnits[i].size);
        }
    }
}

// The unit and selector address the simulator's stored value, and raw is the integer expected
// there. 64 bits hold both negative values and the full unsigned 4-byte range.
struct WriteCase
{
    EVideoControl key;
    double value;
    uint8_t unit;
    uint8_t selector;
    int64_t raw;
};

// Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3. Out-of-range input ends at the
// nearer bound, so 1000 becomes 64. The limit has to apply before narrowing, since 1e12 does not
// fit the 4 bytes of Exposure. NaN must still produce a defined value, 100 for Gamma.
TEST_F(VideoControlTest, WriteRoundsToNearestAndClampsToTheRange)
{
    Create();
    const WriteCase cases[] = {
        {EVideoControl::Brightness, -3.7, 2, 2, -4}, {EVideoControl::Brightness, 2.5, 2, 2, 3},
        {EVideoControl::Brightness, -2.5, 2, 2, -3}, {EVideoControl::Brightness, 1000, 2, 2, 64},
        {EVideoControl::Brightness, -1e9, 2, 2, -64}, {EVideoControl::Roll, -200.2, 1, 15, -180},
        {EVideoControl::Saturation, -5, 2, 7, 0},     {EVideoControl::WhiteBalanceTemperature, 2000, 2, 10, 2800},
        {EVideoControl::Exposure, 1234.49, 1, 4, 1234}, {EVideoControl::Exposure, 1e12, 1, 4, 20000},
        {EVideoControl::AutoFocus, 0.4, 1, 8, 0},      {EVideoControl::Hue, -1499.5, 2, 6, -1500},
        {EVideoControl::Gamma, NAN, 2, 9, 100},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.key));
        double v = c.value;
        const int size = static_cast<int>(m_control->GetControl(c.key)->size);
        // Success is the number of bytes transferred, not 0.
        EXPECT_EQ(m_control->Write(c.key, v), size);
        EXPECT_EQ(m_sim->ControlValue(c.unit, c.selector), c.raw);
        // The newest record must be the SET_CUR itself, so Write sends nothing after it.
        const auto last = m_sim->Controls().back();
        EXPECT_EQ(last.bmRequestType, 0x21);
        EXPECT_EQ(last.bRequest, 0x01);
    }
}

// Hue is signed: -1500 travels as the two bytes of 0xFA24, which would read as 64036 if taken as
// unsigned. Exposure checks a 4-byte value.
TEST_F(VideoControlTest, ReadConvertsSignedAndUnsignedValues)
{
    Create();
    m_sim->SetControlValue(2, 6, -1500);
    m_sim->SetControlValue(1, 4, 20000);
    m_sim->SetControlValue(2, 10, 6500);
    double v = 0;
    EXPECT_EQ(m_control->Read(EVideoControl::Hue, v), 2);
    EXPECT_EQ(v, -1500);
    EXPECT_EQ(m_control->Read(EVideoControl::Exposure, v), 4);
    EXPECT_EQ(v, 20000);
    EXPECT_EQ(m_control->Read(EVideoControl::WhiteBalanceTemperature, v), 2);
    EXPECT_EQ(v, 6500);
}

TEST_F(VideoControlTest, KeysWithoutAUnitAnswerMinusOneWithoutTraffic)
{
    Create();
    // Removes the bound reads made by Create, so that any record left at the end would come from
    // the calls in the loop.
    m_sim->ClearControls();
    for (int key : {3, 4, 5, 6, 0, 9999}) {
        // The value must stay 42 through both calls, as a caller may go on using its variable
        // after a -1.
        double v = 42;
        EXPECT_EQ(m_control->Read(static_cast<EVideoControl>(key), v), -1);
        EXPECT_EQ(m_control->Write(static_cast<EVideoControl>(key), v), -1);
        EXPECT_EQ(v, 42);
    }
    EXPECT_TRUE(m_sim->Controls().empty());
}

TEST_F(VideoControlTest, AStalledReadReturnsTheCodeAndLeavesTheValue)
{
    Create();
    // Set after Create and limited to GET_CUR, so the bounds have been read normally and only the
    // current value fails.
    m_sim->SetStall([](const qivsim::ControlRecord& r) { return r.bRequest == 0x81 && r.wValue == 0x0200; });
    double v = 7;
    std::string out = CaptureOut([&] { EXPECT_EQ(m_control->Read(EVideoControl::Brightness, v), LIBUSB_ERROR_PIPE); });
    EXPECT_EQ(v, 7);
    EXPECT_EQ(out, "[CUSBDevice::ControlTransfer] libusb_control_transfer failed, ret: -9\n" +
                       std::string(libusb_strerror(LIBUSB_ERROR_PIPE)) + "\n");
}

// The one byte that arrives would already decode to 17, yet a count below the control's size must
// leave the caller's value alone. The result is the short count, 1, and not an error code.
TEST_F(VideoControlTest, AShortReadIsReturnedAndNotConverted)
{
    Create();
    m_sim->SetControlValue(2, 2, 17);
    m_sim->SetShortAnswer([](const qivsim::ControlRecord& r) { return r.bRequest == 0x81 ? 1 : -1; });
    double v = 5;
    EXPECT_EQ(m_control->Read(EVideoControl::Brightness, v), 1);
    EXPECT_EQ(v, 5);
}

TEST_F(VideoControlTest, AFailedBoundKeepsTheUnitAndClampsOnlyToItsWidth)
{
    // Fails only the maximum read of Focus. Hue uses the same wValue, 0x0600, on unit 2, so wIndex
    // is needed to tell them apart.
    m_sim->SetStall([](const qivsim::ControlRecord& r) { return r.bRequest == 0x83 && r.wValue == 0x0600 &&
                                                                 r.wIndex == 0x0100; });
    CaptureOut([&] { Create(); });
    ASSERT_TRUE(m_control->HasControl(EVideoControl::Focus));
    // Without a device maximum the limit is what two unsigned bytes can hold. 70000 must become
    // 65535 and not wrap to its low 16 bits, 4464.
    double v = 70000;
    EXPECT_EQ(m_control->Write(EVideoControl::Focus, v), 2);
    EXPECT_EQ(m_sim->ControlValue(1, 6), 65535);
}

// Close also drops the units, so a later Write finds no control and answers -1 like any unknown
// key.
TEST_F(VideoControlTest, CloseReleasesTheInterfaceOnce)
{
    Create();
    m_control->Close();
    EXPECT_TRUE(m_sim->ClaimedInterfaces().empty());
    EXPECT_FALSE(m_control->HasControl(EVideoControl::Brightness));
    // A second release would fail and print the release line.
    EXPECT_EQ(CaptureOut([&] { m_control->Close(); }), "");
    double v = 1;
    EXPECT_EQ(m_control->Write(EVideoControl::Brightness, v), -1);
}

} // namespace
