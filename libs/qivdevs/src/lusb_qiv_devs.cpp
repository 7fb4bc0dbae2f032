// The factory's singleton and the out-of-line parts of the exported interfaces.
#include <mutex>

#include <libusb-1.0/libusb.h>

#include "CQIVDeviceManager.h"
#include "qivdevs/QIVDevs.h"

std::shared_ptr<CQIVDeviceManager> CQivDevsFactory::m_spDevMng;

std::shared_ptr<CQIVDeviceManager> CQivDevsFactory::GetInstance()
{
    // The lock covers both the test and the creation, so two simultaneous first callers still get
    // one and the same manager.
    static std::mutex creation;
    std::lock_guard<std::mutex> lock(creation);
    if (!m_spDevMng)
        m_spDevMng = std::make_shared<libusb_based::CQIVDeviceManager>();
    return m_spDevMng;
}

CQIVDevice::~CQIVDevice() = default;
CQIVScanner::~CQIVScanner() = default;
CQIVDevsTracker::~CQIVDevsTracker() = default;
CQIVDeviceManager::~CQIVDeviceManager() = default;

extern "C" void _uvc_status_callback(struct libusb_transfer* transfer)
{
    // Resubmitting the finished transfer from its own callback keeps a status request pending on
    // the endpoint.
    libusb_submit_transfer(transfer);
}
