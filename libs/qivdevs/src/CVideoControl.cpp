/*
 * Reads and writes camera settings as doubles over UVC class requests on the control endpoint. The
 * constructor claims the interface, then the InitControls overloads fill a map with one typed unit
 * per setting, each asking the device for its range as it is built. Read and Write look the unit
 * up and move its raw value through the unit's own buffer. The USB device must therefore be open
 * before InitControls runs.
 */
#include "CVideoControl.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace libusb_based {

template <typename T>
SControlUnitImpl<T>::SControlUnitImpl(const std::shared_ptr<CUSBDevice>& device, uint16_t index, uint16_t value)
    : SControlUnit(index, value, sizeof(T))
{
    // A short reply may have filled only part of the bound, so anything but exactly sizeof(T)
    // bytes resets it to zero.
    const int rMin = device->ControlTransfer(kRequestTypeClassIn, kUvcGetMin, wValue, wIndex,
                                             reinterpret_cast<uint8_t*>(&min), size, kControlTimeoutMs);
    if (rMin != size)
        min = T{};
    const int rMax = device->ControlTransfer(kRequestTypeClassIn, kUvcGetMax, wValue, wIndex,
                                             reinterpret_cast<uint8_t*>(&max), size, kControlTimeoutMs);
    if (rMax != size)
        max = T{};
    // Both bounds must be read in full and be in order, because std::clamp requires lo <= hi.
    rangeKnown = rMin == size && rMax == size && min <= max;
}

template <typename T>
void SControlUnitImpl<T>::ConvertToHW(double x, uint8_t*& buf)
{
    double lo = static_cast<double>(std::numeric_limits<T>::min());
    double hi = static_cast<double>(std::numeric_limits<T>::max());
    if (rangeKnown) {
        lo = static_cast<double>(min);
        hi = static_cast<double>(max);
    }
    // NaN goes to the lower bound; clamping before the conversion keeps lround in range.
    const double clamped = std::isnan(x) ? lo : std::clamp(x, lo, hi);
    // lround rounds halves away from zero: with a range of 0 to 100, 2.5 is stored as 3 and 130 as
    // 100.
    cur = static_cast<T>(std::clamp(static_cast<double>(std::lround(clamped)), lo, hi));
    buf = GetBuf();
}

template struct SControlUnitImpl<uint8_t>;
template struct SControlUnitImpl<uint16_t>;
template struct SControlUnitImpl<uint32_t>;
template struct SControlUnitImpl<int16_t>;

CVideoControl::CVideoControl(std::shared_ptr<CUSBDevice> device, uint8_t interfaceNumber)
    : m_device(std::move(device))
    , m_interfaceNumber(interfaceNumber)
{
    m_device->ClaimInterface(m_interfaceNumber);
}

CVideoControl::~CVideoControl()
{
    Close();
}

template <typename T>
void CVideoControl::Add(EVideoControl key, uint8_t unitId, uint16_t wValue)
{
    // Returning early also spares a duplicate key the two range requests that building a unit
    // sends.
    if (m_controls.count(key))
        return; // the first unit of a key stays
    // The entity id goes in the high byte and the interface in the low byte: unit 2 on interface 1
    // gives 2 * 256 + 1 = 0x0201.
    const uint16_t wIndex = static_cast<uint16_t>(unitId * 256 + m_interfaceNumber);
    m_controls.emplace(key, std::make_unique<SControlUnitImpl<T>>(m_device, wIndex, wValue));
}

void CVideoControl::InitControls(const vc_terminal& terminal, const vc_camera_terminal& /*camera*/)
{
    if (!terminal.IsValid())
        return;
    const uint8_t id = terminal.bTerminalID();
    // The high byte of wValue is the control selector. Selectors are numbered per entity, so
    // 0x0200 here and 0x0200 for Brightness differ only through the id in wIndex. The type sets
    // the transfer length and must match the control's width.
    Add<uint8_t>(EVideoControl::AutoExposure, id, 0x0200);
    Add<uint32_t>(EVideoControl::Exposure, id, 0x0400);
    Add<uint8_t>(EVideoControl::AutoFocus, id, 0x0800);
    Add<uint16_t>(EVideoControl::Focus, id, 0x0600);
    Add<int16_t>(EVideoControl::Roll, id, 0x0F00);
}

void CVideoControl::InitControls(const vc_processing_unit& unit)
{
    if (!unit.IsValid())
        return;
    const uint8_t id = unit.bUnitID();
    Add<int16_t>(EVideoControl::Brightness, id, 0x0200);
    Add<int16_t>(EVideoControl::Contrast, id, 0x0300);
    Add<uint8_t>(EVideoControl::AutoWhiteBalance, id, 0x0B00);
    Add<uint16_t>(EVideoControl::WhiteBalanceTemperature, id, 0x0A00);
    Add<int16_t>(EVideoControl::Hue, id, 0x0600);
    Add<int16_t>(EVideoControl::Gain, id, 0x0400);
    Add<uint16_t>(EVideoControl::Saturation, id, 0x0700);
    Add<uint16_t>(EVideoControl::Sharpness, id, 0x0800);
    Add<uint16_t>(EVideoControl::Gamma, id, 0x0900);
}

const SControlUnit* CVideoControl::GetControl(EVideoControl key) const
{
    const auto it = m_controls.find(key);
    return it == m_controls.end() ? nullptr : it->second.get();
}

int CVideoControl::Read(EVideoControl key, double& value)
{
    const auto it = m_controls.find(key);
    if (it == m_controls.end())
        return -1;
    SControlUnit& unit = *it->second;
    const int ret = m_device->ControlTransfer(kRequestTypeClassIn, kUvcGetCur, unit.wValue, unit.wIndex,
                                              unit.GetBuf(), unit.size, kControlTimeoutMs);
    // On a failed or short transfer the caller's value stays untouched, so the returned count has
    // to be checked before using it.
    if (ret == unit.size)
        unit.ConvertFromHW(value);
    return ret;
}

int CVideoControl::Write(EVideoControl key, double& value)
{
    const auto it = m_controls.find(key);
    if (it == m_controls.end())
        return -1;
    SControlUnit& unit = *it->second;
    uint8_t* buf = nullptr;
    // The value sent may differ from the one passed in, through rounding and clamping; the
    // caller's variable is not updated to show it.
    unit.ConvertToHW(value, buf);
    return m_device->ControlTransfer(kRequestTypeClassOut, kUvcSetCur, unit.wValue, unit.wIndex, buf, unit.size,
                                     kControlTimeoutMs);
}

void CVideoControl::Close()
{
    // 255 marks the closed state, so the destructor after an explicit Close does not release the
    // interface again.
    if (m_interfaceNumber == 255)
        return;
    // Pointers obtained from GetControl dangle from here on, and Read and Write return -1 because
    // no key is found.
    m_controls.clear();
    m_device->ReleaseInterface(m_interfaceNumber);
    m_interfaceNumber = 255;
}

} // namespace libusb_based
