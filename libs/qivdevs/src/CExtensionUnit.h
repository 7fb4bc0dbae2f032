#pragma once

// The scanner's command channel through the camera's vendor extension unit:
// an 8-byte header on selector 10 and an 8-byte data block on selector 11.

#include <cstdint>
#include <memory>

#include "CUSBDevice.h"
#include "qivdevs/QIVDevs.h"

class CExtensionUnit
{
public:
    CExtensionUnit(std::shared_ptr<CUSBDevice> device, uint8_t interfaceNumber, uint8_t unitId);

    // 8 when the data block went through, else 0 or a negative libusb code.
    int Write(uint8_t command, uint16_t length, const uint8_t* data);
    int Read(uint8_t command, uint16_t length, uint8_t* data);

    uint16_t GetIndex() const { return m_wIndex; }

private:
    uint16_t m_wIndex;
    std::shared_ptr<CUSBDevice> m_device;
};

namespace libusb_based {

class CQIVScanner : public ::CQIVScanner
{
public:
    explicit CQIVScanner(std::shared_ptr<CExtensionUnit> unit);
    int Write(uint8_t command, uint16_t length, const uint8_t* data) override;
    int Read(uint8_t command, uint16_t length, uint8_t* data) override;

private:
    std::shared_ptr<CExtensionUnit> m_unit;
};

} // namespace libusb_based
