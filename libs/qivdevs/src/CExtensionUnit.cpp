/*
 * Carries scanner commands as pairs of control transfers: a header block that names the command,
 * then a data block sent to the device or read back from it. The scanner class passes its calls
 * straight to the extension unit, which runs both transfers on the calling thread. No lock is held
 * between the two, so a second command started in between would break up the pair.
 */
#include "CExtensionUnit.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>

#include "CVideoControl.h"

namespace {

// The selector sits in the high byte of the transfer's value field: 0x0A00 is selector 10 and
// 0x0B00 is selector 11.
constexpr uint16_t kHeaderSelector = 0x0A00;
constexpr uint16_t kDataSelector = 0x0B00;
constexpr uint16_t kBlockSize = 8;

void logFailure(const char* message, int result)
{
    std::cout << std::string(message) + std::to_string(result) + "\n" << std::flush;
}

} // namespace

// The index field holds the unit id in its high byte and the interface in its low byte: unit 3 on
// interface 1 gives 0x0301.
CExtensionUnit::CExtensionUnit(std::shared_ptr<CUSBDevice> device, uint8_t interfaceNumber, uint8_t unitId)
    : m_wIndex(static_cast<uint16_t>(unitId * 256 + interfaceNumber))
    , m_device(std::move(device))
{
}

int CExtensionUnit::Write(uint8_t command, uint16_t length, const uint8_t* data)
{
    using namespace libusb_based;
    // The length goes out high byte first and uncut: 0x0102 becomes 0x01, 0x02, although the data
    // block carries 8 bytes at most.
    uint8_t header[kBlockSize] = {0x00, 0xAA, command, static_cast<uint8_t>(length >> 8),
                                  static_cast<uint8_t>(length & 0xFF), 0x00, 0x00, 0x00};
    int ret = m_device->ControlTransfer(kRequestTypeClassOut, kUvcSetCur, kHeaderSelector, m_wIndex, header,
                                        kBlockSize, kControlTimeoutMs);
    // A transfer of 0 bytes counts as a failure too, and the data block is then not sent.
    if (ret < 1) {
        logFailure("[libusb_based::CExtensionUnit::Write]; ControlTransfer(SET_CUR) FAILED; err: ", ret);
        return ret;
    }
    // Zero-filling pads short data: a length of 3 sends three bytes and five zeros, and null data
    // sends eight zeros.
    uint8_t block[kBlockSize] = {};
    if (data)
        std::memcpy(block, data, std::min<size_t>(length, kBlockSize));
    ret = m_device->ControlTransfer(kRequestTypeClassOut, kUvcSetCur, kDataSelector, m_wIndex, block, kBlockSize,
                                    kControlTimeoutMs);
    if (ret > 0)
        return ret;
    logFailure("[libusb_based::CExtensionUnit::Write]; ControlTransfer(SET_CUR) FAILED; err: ", ret);
    return ret;
}

int CExtensionUnit::Read(uint8_t command, uint16_t length, uint8_t* data)
{
    using namespace libusb_based;
    // The caller's length is not part of this header; it only limits how much of the reply is
    // copied out.
    uint8_t block[kBlockSize] = {0x00, 0xEA, command, 0x00, 0x02, 0x00, 0x00, 0x00};
    int ret = m_device->ControlTransfer(kRequestTypeClassOut, kUvcSetCur, kHeaderSelector, m_wIndex, block,
                                        kBlockSize, kControlTimeoutMs);
    if (ret < 1) {
        logFailure("[libusb_based::CExtensionUnit::Read]; ControlTransfer(SET_CUR) FAILED; err: ", ret);
        return ret;
    }
    ret = m_device->ControlTransfer(kRequestTypeClassIn, kUvcGetCur, kDataSelector, m_wIndex, block, kBlockSize,
                                    kControlTimeoutMs);
    if (ret < 1)
        logFailure("[libusb_based::CExtensionUnit::Read]; ControlTransfer(GET_CUR) FAILED; err: ", ret);
    if (data)
        std::memcpy(data, block, std::min<size_t>(length, kBlockSize));
    return ret;
}

namespace libusb_based {

CQIVScanner::CQIVScanner(std::shared_ptr<CExtensionUnit> unit)
    : m_unit(std::move(unit))
{
}

int CQIVScanner::Write(uint8_t command, uint16_t length, const uint8_t* data)
{
    return m_unit->Write(command, length, data);
}

int CQIVScanner::Read(uint8_t command, uint16_t length, uint8_t* data)
{
    return m_unit->Read(command, length, data);
}

} // namespace libusb_based
