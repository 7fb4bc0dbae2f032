// The scanner command channel through the extension unit; the simulator
// checks every byte of the header and data blocks.
#include "CExtensionUnit.h"
#include "ImplFixture.h"

namespace {

using qivsim::ControlRecord;

// Picks out the requests addressed to the extension unit: the high byte of wIndex is the unit,
// here 3, and the low byte the interface, here 0. The simulator records other control requests
// too.
std::vector<ControlRecord> xuRequests(const qivsim::SimulatedScanner& sim)
{
    std::vector<ControlRecord> out;
    for (const auto& r : sim.Controls())
        if ((r.wIndex >> 8) == 3 && (r.wIndex & 0xFF) == 0)
            out.push_back(r);
    return out;
}

class ScannerChannelTest : public ImplTest
{
protected:
    void SetUp() override
    {
        ImplTest::SetUp();
        MakeImpl();
        ASSERT_TRUE(m_impl->m_extensionUnit);
        m_scanner = std::make_unique<libusb_based::CQIVScanner>(m_impl->m_extensionUnit);
        // Cleared last, so that requests made while the implementation was set up do not count in
        // the tests.
        m_sim->ClearControls();
    }
    std::unique_ptr<libusb_based::CQIVScanner> m_scanner;
};

TEST_F(ScannerChannelTest, WriteSendsTheHeaderThenTheZeroFilledBlock)
{
    const uint8_t data[] = {1, 2, 3};
    // The result is the size of the block sent, 8, not the 3 bytes asked for.
    EXPECT_EQ(m_scanner->Write(0x21, 3, data), 8);
    const auto r = xuRequests(*m_sim);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].bmRequestType, 0x21);
    EXPECT_EQ(r[0].bRequest, 0x01);
    EXPECT_EQ(r[0].wValue, 0x0A00);
    // Byte 1 marks a write (0xAA), byte 2 is the register, and bytes 3 and 4 are the length, high
    // byte first.
    EXPECT_EQ(r[0].data, (std::vector<uint8_t>{0x00, 0xAA, 0x21, 0x00, 0x03, 0x00, 0x00, 0x00}));
    EXPECT_EQ(r[1].wValue, 0x0B00);
    EXPECT_EQ(r[1].data, (std::vector<uint8_t>{1, 2, 3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(m_sim->Register(0x21), (std::array<uint8_t, 8>{1, 2, 3, 0, 0, 0, 0, 0}));
}

TEST_F(ScannerChannelTest, ALongWriteCarriesItsLengthAndEightBytes)
{
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i + 1);
    // The header states the full length, 300 = 0x012C, as 01 2C, but a single block follows, with
    // the first eight bytes of the data.
    EXPECT_EQ(m_scanner->Write(0x30, 300, data.data()), 8);
    const auto r = xuRequests(*m_sim);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].data, (std::vector<uint8_t>{0x00, 0xAA, 0x30, 0x01, 0x2C, 0x00, 0x00, 0x00}));
    EXPECT_EQ(r[1].data, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(ScannerChannelTest, ReadSendsTheReadHeaderAndCopiesTheAskedBytes)
{
    m_sim->SetRegister(0x05, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80});
    // Filled with 0xEE to show which bytes are written: the device sends eight, and only the two
    // asked for reach the buffer.
    uint8_t buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(m_scanner->Read(0x05, 2, buffer), 8);
    EXPECT_EQ(buffer[0], 0x10);
    EXPECT_EQ(buffer[1], 0x20);
    EXPECT_EQ(buffer[2], 0xEE);
    const auto r = xuRequests(*m_sim);
    ASSERT_EQ(r.size(), 2u);
    // Same layout as for a write, with 0xEA in byte 1 to mark a read. The reply is then fetched
    // with a GET_CUR request (0x81) on the data selector.
    EXPECT_EQ(r[0].data, (std::vector<uint8_t>{0x00, 0xEA, 0x05, 0x00, 0x02, 0x00, 0x00, 0x00}));
    EXPECT_EQ(r[1].bmRequestType, 0xA1);
    EXPECT_EQ(r[1].bRequest, 0x81);
    EXPECT_EQ(r[1].wValue, 0x0B00);
    EXPECT_EQ(r[1].wLength, 8);
}

TEST_F(ScannerChannelTest, AStalledHeaderStopsTheCommand)
{
    // Stalls the header selector only. libusb reports a stall as LIBUSB_ERROR_PIPE, the -9 in the
    // messages below.
    m_sim->SetStall([](const ControlRecord& r) { return r.wValue == 0x0A00; });
    const uint8_t data[] = {9};
    const std::string out = CaptureOut([&] { EXPECT_EQ(m_scanner->Write(0x21, 1, data), LIBUSB_ERROR_PIPE); });
    EXPECT_EQ(out, "[CUSBDevice::ControlTransfer] libusb_control_transfer failed, ret: -9\n" +
                       std::string(libusb_strerror(LIBUSB_ERROR_PIPE)) +
                       "\n[libusb_based::CExtensionUnit::Write]; ControlTransfer(SET_CUR) FAILED; err: -9\n");
    // Just the header was attempted; the data block must not follow a header that failed.
    EXPECT_EQ(xuRequests(*m_sim).size(), 1u);
    uint8_t buffer[2] = {};
    // A read sends its header with SET_CUR as well, so it fails at the same step and names that
    // request, not GET_CUR.
    const std::string readOut = CaptureOut([&] { EXPECT_EQ(m_scanner->Read(0x05, 2, buffer), LIBUSB_ERROR_PIPE); });
    EXPECT_NE(readOut.find("[libusb_based::CExtensionUnit::Read]; ControlTransfer(SET_CUR) FAILED; err: -9"),
              std::string::npos);
}

TEST_F(ScannerChannelTest, AFailedReplyLeavesTheHeaderBytesInTheData)
{
    // Matches the reply request alone, so the header still goes through and the failure comes in
    // the second step.
    m_sim->SetStall([](const ControlRecord& r) { return r.wValue == 0x0B00 && r.bRequest == 0x81; });
    uint8_t buffer[3] = {0xEE, 0xEE, 0xEE};
    const std::string out = CaptureOut([&] { EXPECT_EQ(m_scanner->Read(0x07, 3, buffer), LIBUSB_ERROR_PIPE); });
    EXPECT_NE(out.find("[libusb_based::CExtensionUnit::Read]; ControlTransfer(GET_CUR) FAILED; err: -9"),
              std::string::npos);
    // The asked bytes are copied out even though the reply failed, and they are the start of the
    // header just sent: 00 EA 07. Callers must go by the return value, not by the buffer having
    // changed.
    EXPECT_EQ(buffer[0], 0x00);
    EXPECT_EQ(buffer[1], 0xEA);
    EXPECT_EQ(buffer[2], 0x07);
}

} // namespace
