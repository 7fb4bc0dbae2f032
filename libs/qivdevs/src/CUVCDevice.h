#pragma once

// Container of the scanner camera's video-class parts: video control and
// streaming control, with the device's vendor and product ids.

#include <cstdint>
#include <memory>

#include "CStreamingControl.h"
#include "CUSBDevice.h"
#include "CVideoControl.h"

namespace libusb_based {

class CUVCDevice
{
public:
    CUVCDevice(std::shared_ptr<CUSBDevice> device, uint16_t productId, uint16_t vendorId);
    ~CUVCDevice();
    CUVCDevice(const CUVCDevice&) = delete;
    CUVCDevice& operator=(const CUVCDevice&) = delete;

    std::shared_ptr<CVideoControl> AddVideoControl(uint8_t interfaceNumber);
    std::shared_ptr<CStreamingControl> AddStreamingControl(uint8_t endpointAddress, uint8_t interfaceNumber);
    std::shared_ptr<CVideoControl> GetVideoControl() const { return m_videoControl; }
    std::shared_ptr<CStreamingControl> GetStreamingControl() const { return m_streamingControl; }
    uint16_t GetPID() const { return m_productId; }
    uint16_t GetVID() const { return m_vendorId; }

    // Drops the video-control reference and closes the streaming control (kept).
    void Close();

private:
    std::shared_ptr<CUSBDevice> m_device;
    std::shared_ptr<CVideoControl> m_videoControl;
    std::shared_ptr<CStreamingControl> m_streamingControl;
    uint16_t m_productId;
    uint16_t m_vendorId;
};

} // namespace libusb_based
