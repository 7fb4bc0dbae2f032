#pragma once

// One libusb device and its open handle, shared by every part of the library
// that talks to the scanner. Failures are written to standard output; it never throws.

#include <cstdint>

struct libusb_device;
struct libusb_device_handle;

class CUSBDevice
{
public:
    explicit CUSBDevice(libusb_device* device);
    ~CUSBDevice();
    CUSBDevice(const CUSBDevice&) = delete;
    CUSBDevice& operator=(const CUSBDevice&) = delete;

    // Opens and resets the device; 0 on success or when already open, else the libusb code.
    int Open();
    // Closes the handle when open and forgets the device.
    void Close();
    bool IsSame(libusb_device* device) const;

    // Synchronous control transfer: the byte count, or a negative libusb code
    // (LIBUSB_ERROR_NO_DEVICE when not open). Must not be called while holding
    // a lock that a transfer callback takes.
    int ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                        uint16_t length, uint32_t timeoutMs);
    int ClaimInterface(int interfaceNumber);
    int ReleaseInterface(int interfaceNumber);

    libusb_device* GetUSBDevice() const { return m_device; }
    libusb_device_handle* GetUSBDeviceHandle() const { return m_handle; }

private:
    libusb_device* m_device = nullptr;
    libusb_device_handle* m_handle = nullptr;
    bool m_referenced = false;
};

// Writes "<message><code>" and libusb's text for the code as two lines on standard output.
void qivdevsLogUsbError(const char* message, int code);
