/*
 * Keeps a table of known USB devices and tells a registered callback when Check is asked about one
 * of them. The table and the callback share one mutex, so registration and checks may come from
 * different threads.
 */
#include "CQIVDevsTracker.h"

#include <iostream>

namespace libusb_based {

void CQIVDevsTracker::AddObservable(const std::string& name, uint16_t vendorId, uint16_t productId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_devices.emplace(std::make_pair(vendorId, productId), name); // the first name stays
}

bool CQIVDevsTracker::Check(uint16_t vendorId, uint16_t productId, std::string& name)
{
    std::string found;
    DevConnLostCallback callback;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_devices.find(std::make_pair(vendorId, productId));
        if (it == m_devices.end())
            return false;
        found = it->second;
        callback = m_callback;
    }
    // With the lock released, the callback may call this tracker again, for example
    // SetDevConnLostCB, without locking m_mutex twice.
    if (callback) {
        try {
            callback(found);
        } catch (...) {
            std::cout << "[CQIVDevsTracker::Check] connection-lost callback threw\n" << std::flush;
        }
    }
    name = found;
    return true;
}

void CQIVDevsTracker::SetDevConnLostCB(DevConnLostCallback callback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callback = std::move(callback);
}

} // namespace libusb_based
