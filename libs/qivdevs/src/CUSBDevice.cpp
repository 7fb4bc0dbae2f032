/*
 * Wraps one libusb device from opening to release and reports each failed libusb call on standard
 * output. Open must succeed before transfers and interface claims can work, since these all go
 * through the handle it stores. Close ends the object's use: it also drops the device pointer, so
 * a later Open returns LIBUSB_ERROR_NO_DEVICE.
 */
#include "CUSBDevice.h"

#include <iostream>
#include <sstream>

#include <libusb-1.0/libusb.h>

void qivdevsLogUsbError(const char* message, int code)
{
    // One write, so lines of concurrent threads do not interleave.
    std::ostringstream line;
    line << message << code << '\n' << libusb_strerror(code) << '\n';
    std::cout << line.str() << std::flush;
}

CUSBDevice::CUSBDevice(libusb_device* device)
    : m_device(device)
{
}

CUSBDevice::~CUSBDevice()
{
    Close();
}

int CUSBDevice::Open()
{
    if (m_handle) {
        std::cout << "[CUSBDevice::Open] already open" << std::endl;
        return 0;
    }
    if (!m_device)
        return LIBUSB_ERROR_NO_DEVICE;
    // The handle stays local until the reset succeeds, so a failed Open leaves m_handle null and
    // can be tried again.
    libusb_device_handle* handle = nullptr;
    int ret = libusb_open(m_device, &handle);
    if (ret != 0) {
        qivdevsLogUsbError("[CUSBDevice::Open] libusb_open failed, ret: ", ret);
        return ret;
    }
    ret = libusb_reset_device(handle);
    if (ret != 0) {
        qivdevsLogUsbError("[CUSBDevice::Open] libusb_reset_device failed, ret: ", ret);
        libusb_close(handle);
        return ret;
    }
    m_handle = handle;
    // The constructor takes no reference, so the caller must keep the device alive until this
    // point. m_referenced records that Close owes exactly one unref.
    libusb_ref_device(m_device);
    m_referenced = true;
    return 0;
}

void CUSBDevice::Close()
{
    if (m_handle) {
        libusb_close(m_handle);
        m_handle = nullptr;
    }
    if (m_referenced && m_device)
        libusb_unref_device(m_device);
    m_referenced = false;
    m_device = nullptr;
}

bool CUSBDevice::IsSame(libusb_device* device) const
{
    // Compares pointers, not ids; the null test makes a closed object match nothing, not even a
    // null argument.
    return m_device != nullptr && m_device == device;
}

int CUSBDevice::ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                                uint16_t length, uint32_t timeoutMs)
{
    const int ret = m_handle ? libusb_control_transfer(m_handle, requestType, request, value, index, data, length,
                                                       timeoutMs)
                             : LIBUSB_ERROR_NO_DEVICE;
    // Zero is a valid result for a transfer without data, so only negative values are logged.
    if (ret < 0)
        qivdevsLogUsbError("[CUSBDevice::ControlTransfer] libusb_control_transfer failed, ret: ", ret);
    return ret;
}

int CUSBDevice::ClaimInterface(int interfaceNumber)
{
    const int ret = m_handle ? libusb_claim_interface(m_handle, interfaceNumber) : LIBUSB_ERROR_NO_DEVICE;
    if (ret != 0) {
        std::ostringstream msg;
        msg << "[CUSBDevice::ClaimInterface] libusb_claim_interface failed, iInterNumber, " << interfaceNumber
            << ", ret: ";
        qivdevsLogUsbError(msg.str().c_str(), ret);
    }
    return ret;
}

int CUSBDevice::ReleaseInterface(int interfaceNumber)
{
    // Needs the handle, so interfaces must be released before Close; afterwards this logs and
    // returns LIBUSB_ERROR_NO_DEVICE.
    const int ret = m_handle ? libusb_release_interface(m_handle, interfaceNumber) : LIBUSB_ERROR_NO_DEVICE;
    if (ret != 0) {
        std::ostringstream msg;
        msg << "[CUSBDevice::ReleaseInterface] libusb_release_interface failed, iInterNumber, " << interfaceNumber
            << ", ret: ";
        qivdevsLogUsbError(msg.str().c_str(), ret);
    }
    return ret;
}
