/*
 * Finds the scanner on the USB bus, builds the objects that drive it and hands them out as camera,
 * command channel and tracker. Construction opens libusb, registers for hot-plug events, walks the
 * descriptors of the attached devices and, once one is accepted, starts a thread that handles
 * libusb events. That thread completes stream transfers and reports lost devices to the tracker.
 * Shutdown depends on order: the stream ends while the thread still runs, the thread ends before
 * the parts are released, and the libusb context goes last.
 */
#include "CQIVDeviceManager.h"

#include <iostream>
#include <sstream>

#include "CQIVCamera.h"

namespace libusb_based {

namespace {

void logLine(const std::string& line)
{
    std::cout << line + "\n" << std::flush;
}

} // namespace

// Runs inside libusb's event handling, so it must stay short. Returning 0 keeps the registration;
// 1 would remove it.
int LIBUSB_CALL hotplug_callback(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* userData)
{
    auto* context = static_cast<SHotplugContext*>(userData);
    if (!context || context->shuttingDown.load())
        return 0;
    // The registration covers arrivals as well, and they are dropped here.
    if (event != LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT)
        return 0;
    libusb_device_descriptor dd;
    if (libusb_get_device_descriptor(device, &dd) != 0)
        return 0;
    std::ostringstream lost;
    lost << "[qivdevs::hotplug_callback]; connection lost: " << dd.idVendor << dd.idProduct;
    logLine(lost.str());
    std::string name;
    // Check does more than look up the name: for a registered pair it also calls the user's
    // connection-lost callback.
    if (context->tracker && context->tracker->Check(dd.idVendor, dd.idProduct, name))
        logLine("[qivdevs::hotplug_callback]; humanName: " + name);
    return 0;
}

// A libusb failure here does not throw. The object stays without parts, and the manager's getters
// then return empty camera and scanner pointers.
CQIVDeviceManager::CImpl::CImpl(std::shared_ptr<::CQIVDevsTracker> tracker)
{
    m_hotplug.tracker = std::move(tracker);
    int ret = libusb_init(&m_context);
    if (ret != 0) {
        qivdevsLogUsbError("[CQIVDeviceManager::CImpl::ctor] libusb_init failed, ret: ", ret);
        // A null context tells Teardown that there is nothing to interrupt or exit.
        m_context = nullptr;
        return;
    }
    // libusb keeps the address of m_hotplug, so this object must stay in place until libusb_exit.
    // With flags of 0, devices already attached cause no arrival events.
    ret = libusb_hotplug_register_callback(
        m_context,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY, &hotplug_callback, &m_hotplug, &m_hotplugHandle);
    if (ret != LIBUSB_SUCCESS) {
        qivdevsLogUsbError("[CQIVDeviceManager::CImpl::ctor] libusb_hotplug_register_callback failed, ret: ", ret);
        return;
    }
    try {
        EnumDevs();
    } catch (...) {
        // Nothing is kept of a failed enumeration: release the device and the context.
        Teardown();
        // The destructor does not run for an object whose constructor throws, which is why the
        // cleanup is called here by hand.
        throw;
    }
}

CQIVDeviceManager::CImpl::~CImpl()
{
    Teardown();
}

void CQIVDeviceManager::CImpl::EnumDevs()
{
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(m_context, &list);
    if (count < 0)
        return;
    // Frees the list on a normal return and on an exception alike. The argument 1 also drops the
    // list's reference to its devices, so one that is kept needs a reference of its own, such as
    // an open handle holds.
    struct ListGuard
    {
        libusb_device** list;
        ~ListGuard() { libusb_free_device_list(list, 1); }
    } listGuard{list};

    // m_device is tested between devices only, so the remaining interfaces of the accepted device
    // are still walked after BuildParts has set it.
    for (ssize_t i = 0; i < count && !m_device; ++i) {
        libusb_device* device = list[i];
        libusb_config_descriptor* rawConfig = nullptr;
        // Only the configuration at index 0 is examined. A device whose descriptors cannot be read
        // is passed over and does not end the search.
        if (libusb_get_config_descriptor(device, 0, &rawConfig) != 0 || !rawConfig)
            continue;
        std::unique_ptr<libusb_config_descriptor, void (*)(libusb_config_descriptor*)> config(
            rawConfig, &libusb_free_config_descriptor);
        libusb_device_descriptor dd;
        if (libusb_get_device_descriptor(device, &dd) != 0)
            continue;

        for (int index = 0; index < config->bNumInterfaces; ++index) {
            const libusb_interface& iface = config->interface[index];
            if (iface.num_altsetting < 1)
                continue;
            const libusb_interface_descriptor& alt = iface.altsetting[0];
            if (alt.bInterfaceClass != kClassVideo)
                continue;
            // The control interface has to come before the streaming one in the configuration:
            // streaming descriptors are used only once BuildParts has accepted this same device.
            if (alt.bInterfaceSubClass == kSubclassVideoControl) {
                vc_terminal terminal;
                vc_camera_terminal camera;
                vc_processing_unit unit;
                uint8_t extensionUnitId = 0;
                bool isScanner = false;
                // The findings are gathered in locals first, because the descriptor that
                // identifies the scanner may follow the terminal and the processing unit.
                ForEachDescriptor(alt.extra, static_cast<size_t>(alt.extra_length), [&](const uint8_t* d, size_t) {
                    if (d[1] != kCsInterface)
                        return;
                    if (d[2] == kVcInputTerminal) {
                        const vc_terminal t = vc_terminal::From(d);
                        if (!t.IsValid())
                            return;
                        terminal = t;
                        // An input terminal of another type clears the camera view, so terminal
                        // and camera always describe the same descriptor.
                        camera = t.wTerminalType() == kTerminalTypeCamera ? vc_camera_terminal::From(d)
                                                                          : vc_camera_terminal();
                    } else if (d[2] == kVcProcessingUnit) {
                        const vc_processing_unit u = vc_processing_unit::From(d);
                        if (u.IsValid())
                            unit = u;
                    } else if (d[2] == kVcExtensionUnit) {
                        const vc_extension_unit x = vc_extension_unit::From(d);
                        if (!x.IsValid())
                            return;
                        extensionUnitId = x.bUnitID();
                        isScanner = isScanner || x.HasGuid(guidQIVCamera);
                    }
                });
                // Devices without the matching GUID are never opened.
                if (isScanner)
                    BuildParts(device, dd, *config, index, terminal, camera, unit, extensionUnitId);
            } else if (alt.bInterfaceSubClass == kSubclassVideoStreaming && m_device && m_device->IsSame(device)) {
                std::shared_ptr<CStreamingControl> streaming;
                std::shared_ptr<CFormat> format;
                // Order carries the meaning here: a format belongs to the input header before it,
                // and a frame belongs to the format before it. Frames that follow no accepted
                // format are dropped.
                ForEachDescriptor(alt.extra, static_cast<size_t>(alt.extra_length), [&](const uint8_t* d, size_t) {
                    if (d[1] != kCsInterface)
                        return;
                    switch (d[2]) {
                    case kVsInputHeader: {
                        const vs_input_header header = vs_input_header::From(d);
                        if (header.IsValid())
                            streaming = m_uvcDevice->AddStreamingControl(header.bEndpointAddress(),
                                                                         alt.bInterfaceNumber);
                        // Without this reset, frames after a new header could be added to a format
                        // of the previous one.
                        format.reset();
                        break;
                    }
                    case kVsFormatUncompressed:
                    case kVsFormatMjpeg: {
                        const VSFormat view = VSFormat::From(d);
                        // A kind already present yields no format: its frames are skipped.
                        format = streaming && view.IsValid() ? streaming->AddFormat(d[2], view) : nullptr;
                        break;
                    }
                    case kVsFrameUncompressed:
                    case kVsFrameMjpeg: {
                        const VSFrame view = VSFrame::From(d);
                        if (streaming && format && view.IsValid())
                            streaming->AddFrame(iface, format, view);
                        break;
                    }
                    default:
                        break;
                    }
                });
            }
        }
    }
    // The thread starts after the walk, so the parts are built before it runs. When no device was
    // accepted there is no thread, and m_eventThread stays unjoinable.
    if (m_device)
        m_eventThread = std::thread([this] { HandleEventsProc(); });
}

void CQIVDeviceManager::CImpl::BuildParts(libusb_device* device, const libusb_device_descriptor& dd,
                                          const libusb_config_descriptor& config, int interfaceIndex,
                                          const vc_terminal& terminal, const vc_camera_terminal& camera,
                                          const vc_processing_unit& unit, uint8_t extensionUnitId)
{
    // The position in the configuration's array and the interface's own number can differ; the
    // libusb calls below need the number.
    const uint8_t interfaceNumber = config.interface[interfaceIndex].altsetting[0].bInterfaceNumber;
    auto usbDevice = std::make_shared<CUSBDevice>(device);
    if (usbDevice->Open() != 0) {
        // Nothing can be sent to a device that did not open: look for another one.
        std::ostringstream line;
        line << "[CImpl::EnumDevs] skipping device " << static_cast<int>(libusb_get_bus_number(device)) << ":"
             << static_cast<int>(libusb_get_device_address(device)) << ", open failed";
        logLine(line.str());
        return;
    }
    // Set only after a successful open. If it stays empty, the loop in EnumDevs moves on to the
    // next device.
    m_device = usbDevice;
    libusb_device_handle* handle = m_device->GetUSBDeviceHandle();

    int active = 0;
    int ret = libusb_get_configuration(handle, &active);
    if (ret != 0)
        qivdevsLogUsbError("[CImpl::EnumDevs] libusb_get_configuration failed, ret: ", ret);
    // Setting a configuration that is already active would cause a light device reset, so it is
    // sent only when it differs. If the query failed, active is still 0 and any non-zero
    // configuration is set.
    if (active != config.bConfigurationValue) {
        ret = libusb_set_configuration(handle, config.bConfigurationValue);
        if (ret != 0)
            qivdevsLogUsbError("[CImpl::EnumDevs] libusb_set_configuration failed, ret: ", ret);
    }
    // The result is 1 for a bound kernel driver, 0 for none and negative for an error. A failure
    // is logged and building goes on.
    const int driverActive = libusb_kernel_driver_active(handle, interfaceNumber);
    logLine("[CImpl::EnumDevs] libusb_kernel_driver_active: " + std::to_string(driverActive));
    if (driverActive < 0)
        qivdevsLogUsbError("[CImpl::EnumDevs] libusb_kernel_driver_active failed, ret: ", driverActive);
    if (driverActive == 1) {
        logLine("[CImpl::EnumDevs] detaching kernel driver");
        // An interface cannot be claimed through libusb while a kernel driver holds it.
        ret = libusb_detach_kernel_driver(handle, interfaceNumber);
        if (ret != 0)
            qivdevsLogUsbError("[CImpl::EnumDevs] libusb_detach_kernel_driver failed, ret: ", ret);
    }

    m_extensionUnit = std::make_shared<CExtensionUnit>(m_device, interfaceNumber, extensionUnitId);
    m_uvcDevice = std::make_shared<CUVCDevice>(m_device, dd.idProduct, dd.idVendor);
    m_videoControl = m_uvcDevice->AddVideoControl(interfaceNumber);
    // Controls are set up only from descriptors that were found valid; without them the device is
    // still kept.
    if (terminal.IsValid())
        m_videoControl->InitControls(terminal, camera);
    if (unit.IsValid())
        m_videoControl->InitControls(unit);
}

void CQIVDeviceManager::CImpl::HandleEventsProc()
{
    // libusb_handle_events can block for a long time, so clearing m_running is not enough to end
    // the loop; Teardown also interrupts the call.
    while (m_running.load())
        libusb_handle_events(m_context);
}

// Also serves a half-built object, so each part is tested before use.
void CQIVDeviceManager::CImpl::Teardown()
{
    // Raised first, so that a device leaving during shutdown no longer reaches the tracker or the
    // user's callback.
    m_hotplug.shuttingDown = true;
    // Stop the stream first: it waits for its transfers, which the event thread completes.
    if (m_uvcDevice)
        m_uvcDevice->Close();
    if (m_videoControl)
        m_videoControl->Close();
    // Cleared before the interrupt; otherwise the woken thread would see it still set and block
    // again.
    m_running.exchange(0);
    if (m_context)
        libusb_interrupt_event_handler(m_context);
    if (m_device)
        m_device->Close();
    // The thread uses m_context, so it has to be finished before libusb_exit below.
    if (m_eventThread.joinable())
        m_eventThread.join();
    m_extensionUnit.reset();
    m_videoControl.reset();
    m_uvcDevice.reset();
    m_device.reset();
    if (m_context) {
        libusb_exit(m_context); // also drops the hot-plug registration
        m_context = nullptr;
    }
}

CQIVDeviceManager::CQIVDeviceManager()
{
    std::cout << "QIVDevs library based on libusb compiled on " __DATE__ " at " __TIME__ << std::endl;
    // The tracker comes first because the hot-plug context takes a share of it while CImpl is
    // being built.
    m_tracker = std::make_shared<libusb_based::CQIVDevsTracker>();
    m_impl = std::make_unique<CImpl>(m_tracker);
    InitCamera();
    InitScanner();
}

CQIVDeviceManager::~CQIVDeviceManager()
{
    // The stream stops while the camera it delivers into still exists.
    m_impl.reset();
    m_camera.reset();
    m_scanner.reset();
    m_tracker.reset();
}

std::shared_ptr<::CQIVCamera> CQIVDeviceManager::GetCamera()
{
    // Callers share one camera and so one frame slot. A retry does not search the bus again; it
    // only looks at the parts found during construction.
    return m_camera ? m_camera : InitCamera();
}

std::shared_ptr<::CQIVScanner> CQIVDeviceManager::GetScanner()
{
    return m_scanner ? m_scanner : InitScanner();
}

std::shared_ptr<::CQIVDevsTracker> CQIVDeviceManager::GetDevsTracker()
{
    return m_tracker;
}

std::shared_ptr<::CQIVCamera> CQIVDeviceManager::InitCamera()
{
    // A scanner without a usable streaming header gives no camera, though its command channel can
    // still exist.
    if (m_impl && m_impl->m_uvcDevice && m_impl->m_uvcDevice->GetStreamingControl() && m_impl->m_videoControl) {
        m_camera = std::make_shared<libusb_based::CQIVCamera>(m_impl->m_uvcDevice->GetStreamingControl(),
                                                              m_impl->m_videoControl,
                                                              m_impl->m_uvcDevice->GetPID(),
                                                              m_impl->m_uvcDevice->GetVID());
    }
    if (!m_tracker)
        m_tracker = std::make_shared<libusb_based::CQIVDevsTracker>();
    // Registering the pair is what lets the hot-plug callback recognise this device when it
    // leaves; the user's callback then receives "Camera".
    if (m_camera)
        m_tracker->AddObservable("Camera", m_camera->GetVID(), m_camera->GetPID());
    return m_camera;
}

std::shared_ptr<::CQIVScanner> CQIVDeviceManager::InitScanner()
{
    // The command channel depends on the extension unit alone, not on the stream or the camera.
    if (m_impl && m_impl->m_extensionUnit)
        m_scanner = std::make_shared<libusb_based::CQIVScanner>(m_impl->m_extensionUnit);
    return m_scanner;
}

} // namespace libusb_based
