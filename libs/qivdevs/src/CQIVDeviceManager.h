/*
 * Declares the libusb back end of the device manager: it hands out shared camera, scanner and
 * tracker objects, while one CImpl holds the libusb state, the device parts and the event thread.
 * Hot-plug events arrive at a free function that gets just a void pointer, so the flag and the
 * tracker it needs travel together in SHotplugContext.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include <libusb-1.0/libusb.h>

#include "CExtensionUnit.h"
#include "CQIVDevsTracker.h"
#include "CUSBDevice.h"
#include "CUVCDevice.h"
#include "CVideoControl.h"
#include "qivdevs/QIVDevs.h"

namespace libusb_based {

// What the hot-plug callback reaches through its user data.
struct SHotplugContext
{
    // Atomic, so one thread can set it while the callback reads it on another.
    std::atomic<bool> shuttingDown{false};
    std::shared_ptr<::CQIVDevsTracker> tracker;
};

int LIBUSB_CALL hotplug_callback(libusb_context* context, libusb_device* device, libusb_hotplug_event event,
                                 void* userData);

class CQIVDeviceManager : public ::CQIVDeviceManager
{
public:
    // The libusb context, the scanner's parts and the event thread.
    class CImpl
    {
    public:
        explicit CImpl(std::shared_ptr<::CQIVDevsTracker> tracker);
        ~CImpl();
        CImpl(const CImpl&) = delete;
        CImpl& operator=(const CImpl&) = delete;

        libusb_context* m_context = nullptr;
        std::atomic<uint32_t> m_running{1};
        // Must be joined before the members are destroyed: destroying a joinable std::thread ends
        // the process, and m_hotplug, declared later, is gone before it.
        std::thread m_eventThread;
        libusb_hotplug_callback_handle m_hotplugHandle = 0;
        std::shared_ptr<CUSBDevice> m_device;
        std::shared_ptr<CUVCDevice> m_uvcDevice;
        std::shared_ptr<CExtensionUnit> m_extensionUnit;
        std::shared_ptr<CVideoControl> m_videoControl;
        SHotplugContext m_hotplug;

    private:
        void EnumDevs();
        // Builds the parts over a device whose video-control interface carries the scanner's unit.
        void BuildParts(libusb_device* device, const libusb_device_descriptor& dd,
                        const libusb_config_descriptor& config, int interfaceIndex, const vc_terminal& terminal,
                        const vc_camera_terminal& camera, const vc_processing_unit& unit, uint8_t extensionUnitId);
        void HandleEventsProc();
        void Teardown();
    };

    CQIVDeviceManager();
    ~CQIVDeviceManager() override;

    std::shared_ptr<::CQIVCamera> GetCamera() override;
    std::shared_ptr<::CQIVScanner> GetScanner() override;
    std::shared_ptr<::CQIVDevsTracker> GetDevsTracker() override;

    std::shared_ptr<::CQIVCamera> InitCamera();
    std::shared_ptr<::CQIVScanner> InitScanner();

private:
    // Declared before the shared pointers, so member destruction drops those references first and
    // this object last.
    std::unique_ptr<CImpl> m_impl;
    std::shared_ptr<::CQIVCamera> m_camera;
    std::shared_ptr<::CQIVScanner> m_scanner;
    std::shared_ptr<::CQIVDevsTracker> m_tracker;
};

} // namespace libusb_based
