/*
 * Builds the video and streaming controls on one shared USB device and hands out shared pointers
 * to them. Close never closes that USB device itself.
 */
#include "CUVCDevice.h"

namespace libusb_based {

CUVCDevice::CUVCDevice(std::shared_ptr<CUSBDevice> device, uint16_t productId, uint16_t vendorId)
    : m_device(std::move(device))
    , m_productId(productId)
    , m_vendorId(vendorId)
{
}

CUVCDevice::~CUVCDevice()
{
    Close();
}

std::shared_ptr<CVideoControl> CUVCDevice::AddVideoControl(uint8_t interfaceNumber)
{
    m_videoControl = std::make_shared<CVideoControl>(m_device, interfaceNumber);
    return m_videoControl;
}

std::shared_ptr<CStreamingControl> CUVCDevice::AddStreamingControl(uint8_t endpointAddress, uint8_t interfaceNumber)
{
    m_streamingControl = std::make_shared<CStreamingControl>(m_device, interfaceNumber, endpointAddress);
    return m_streamingControl;
}

void CUVCDevice::Close()
{
    // Only drops this object's share: the interface is released here only if no caller still holds
    // the control.
    m_videoControl.reset();
    if (m_streamingControl)
        m_streamingControl->Close();
}

} // namespace libusb_based
