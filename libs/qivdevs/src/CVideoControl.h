#pragma once

// The camera's video-control interface: one control unit per EVideoControl key
// of the camera terminal and the processing unit.

#include <cstdint>
#include <map>
#include <memory>

#include "CUSBDevice.h"
#include "UVCDescriptors.h"
#include "qivdevs/QIVDevs.h"

namespace libusb_based {

constexpr uint8_t kUvcSetCur = 0x01;
constexpr uint8_t kUvcGetCur = 0x81;
constexpr uint8_t kUvcGetMin = 0x82;
constexpr uint8_t kUvcGetMax = 0x83;
constexpr uint8_t kRequestTypeClassOut = 0x21;
constexpr uint8_t kRequestTypeClassIn = 0xA1;
constexpr uint32_t kControlTimeoutMs = 2000;

// One class-specific control: request index and value, width, and the
// conversions between the caller's double and the raw value.
struct SControlUnit
{
    SControlUnit(uint16_t index, uint16_t value, uint8_t size)
        : wIndex(index)
        , wValue(value)
        , size(size)
    {
    }
    virtual ~SControlUnit() = default;
    // Stores round-to-nearest(x), clamped to the control's range, as the current
    // value; `buf` points at its bytes afterwards.
    virtual void ConvertToHW(double x, uint8_t*& buf) = 0;
    virtual uint8_t* GetBuf() = 0;
    virtual void ConvertFromHW(double& x) const = 0;

    uint16_t wIndex;
    uint16_t wValue;
    uint8_t size;
};

template <typename T>
struct SControlUnitImpl : SControlUnit
{
    // Reads GET_MIN and GET_MAX; a failed read leaves that bound at 0 and the
    // range unknown (values are then clamped only to the width of T).
    SControlUnitImpl(const std::shared_ptr<CUSBDevice>& device, uint16_t index, uint16_t value);
    void ConvertToHW(double x, uint8_t*& buf) override;
    uint8_t* GetBuf() override { return reinterpret_cast<uint8_t*>(&cur); }
    void ConvertFromHW(double& x) const override { x = static_cast<double>(cur); }

    T cur{};
    T min{};
    T max{};
    bool rangeKnown = false;
};

class CVideoControl
{
public:
    // Claims the interface (a failure is only written by the claim).
    CVideoControl(std::shared_ptr<CUSBDevice> device, uint8_t interfaceNumber);
    ~CVideoControl();
    CVideoControl(const CVideoControl&) = delete;
    CVideoControl& operator=(const CVideoControl&) = delete;

    // The five camera-terminal controls (the camera view is not consulted).
    void InitControls(const vc_terminal& terminal, const vc_camera_terminal& camera);
    // The nine processing-unit controls.
    void InitControls(const vc_processing_unit& unit);

    // GET_CUR / SET_CUR: the byte count or a negative libusb code; -1 for a key without a unit.
    int Read(EVideoControl key, double& value);
    int Write(EVideoControl key, double& value);

    // Destroys the units and releases the interface once.
    void Close();

    bool HasControl(EVideoControl key) const { return m_controls.count(key) != 0; }
    const SControlUnit* GetControl(EVideoControl key) const;
    uint8_t GetInterfaceNumber() const { return m_interfaceNumber; }

private:
    template <typename T>
    void Add(EVideoControl key, uint8_t unitId, uint16_t wValue);

    std::map<EVideoControl, std::unique_ptr<SControlUnit>> m_controls;
    std::shared_ptr<CUSBDevice> m_device;
    uint8_t m_interfaceNumber;
};

} // namespace libusb_based
