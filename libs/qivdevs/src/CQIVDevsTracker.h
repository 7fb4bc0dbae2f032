#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "qivdevs/QIVDevs.h"

namespace libusb_based {

// Named devices by (vendor id, product id). Locked; the connection-lost
// callback runs on a copy, outside the lock.
class CQIVDevsTracker : public ::CQIVDevsTracker
{
public:
    void AddObservable(const std::string& name, uint16_t vendorId, uint16_t productId) override;
    bool Check(uint16_t vendorId, uint16_t productId, std::string& name) override;
    void SetDevConnLostCB(DevConnLostCallback callback) override;

private:
    std::mutex m_mutex;
    std::map<std::pair<uint16_t, uint16_t>, std::string> m_devices;
    DevConnLostCallback m_callback;
};

} // namespace libusb_based
