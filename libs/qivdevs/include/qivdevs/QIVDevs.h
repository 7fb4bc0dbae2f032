#pragma once

// libqivdevs: the scanner's USB devices.
//
// Call order for frames to flow:
//   CQivDevsFactory::GetInstance() -> GetDevsTracker()->SetDevConnLostCB(...)
//   -> GetCamera() -> StartCapture() -> SetFormat() -> ReadFrame() and the control calls.
// GetScanner() -> Write()/Read() may be used at any time after GetInstance().
//
// Status codes: 0 (or a byte count) on success, negative libusb codes
// (LIBUSB_ERROR_*) for USB failures, -1 for anything not found and for a wait
// that timed out. Failures are also written to standard output as lines that
// begin with the class and method in brackets.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "qivdevs/proc_clock.h"
#include "qivdevs/qivdevs_export.h"

// Camera control keys. Width, Height and FPS are answered from the stream;
// the others are USB video-class controls of the camera terminal or the
// processing unit. Any other value has no control behind it.
enum class EVideoControl : uint16_t
{
    Width = 3,
    Height = 4,
    FPS = 5,
    Brightness = 10,
    Contrast = 11,
    Saturation = 12,
    Hue = 13,
    Gain = 14,
    Exposure = 15, // log2 of the exposure time in seconds
    Sharpness = 20,
    AutoExposure = 21,
    Gamma = 22,
    Focus = 28,
    Roll = 35,
    AutoFocus = 39,
    WhiteBalanceTemperature = 8003,
    AutoWhiteBalance = 8007,
};

// Stream formats, equal to the USB video-class format descriptor subtypes.
enum class EVideoFormat : uint8_t
{
    Uncompressed = 4, // packed YUYV
    MJPEG = 6,
};

// Thrown out of CQivDevsFactory::GetInstance() when the scanner is attached
// below high speed; no manager is stored then, and the next call tries again.
class QIVDEVS_API usupported_usb_speed : public std::exception
{
public:
    const char* what() const noexcept override;
};

class QIVDEVS_API CQIVDevice
{
public:
    virtual ~CQIVDevice();
    virtual uint16_t GetVID() = 0;
    virtual uint16_t GetPID() = 0;
};

// Frames are 8-bit three-channel BGR images (CV_8UC3).
using FrameCallback = std::function<void(const cv::Mat&)>;

class QIVDEVS_API CQIVCamera : public CQIVDevice
{
public:
    using time_point = proc_clock::time_point;

    // Switches the stream to a format, size and rate the camera offers; then
    // waits for the camera to settle (1.5 s for YUYV, 0.7 s for MJPEG) while
    // frame delivery is held. Returns 0, or -1 when the combination is not
    // offered, the commit failed or no transfer could be submitted.
    // Call from the caller's threads, never from a frame callback.
    virtual int SetFormat(EVideoFormat format, uint16_t width, uint16_t height, uint32_t fps) = 0;

    // The current format; 0 before the first successful SetFormat.
    virtual EVideoFormat GetFormat() const = 0;

    // Writes a control. Exposure is given as log2 of seconds (written as 100 us
    // units, clamped to 5 ms .. 1 s); other values are rounded to the nearest
    // integer and clamped to the control's range. `value` is not changed.
    // Returns the transferred byte count, a negative libusb code, or -1 for a
    // key without a control.
    virtual int SetControlValue(EVideoControl key, double& value) = 0;

    // Reads a control into `value`. Width, Height and FPS return 0 without USB
    // traffic; others return the byte count (value set only when it equals the
    // control's width), a negative libusb code, or -1 for an unknown key.
    virtual int GetControlValue(EVideoControl key, double& value) = 0;

    // Installs the frame callback. An empty callback keeps frames in the
    // camera's latest-frame slot for ReadFrame; a non-empty one receives every
    // frame on the library's event thread instead (the image is valid only
    // during the call, and the callback must not block for long nor call
    // SetFormat). Capture begins with the next successful SetFormat. Returns 0.
    virtual int StartCapture(FrameCallback callback) = 0;

    // Copies the latest frame into `image`, waiting for a fresh one in steps of
    // 300 ms. count >= 2 waits for a frame delivered after the call began.
    // `interval` (optional) receives the time between the last two frames in ms.
    // Returns 0, or -1 when no frame came within 300 ms (`image` then holds the
    // last frame again, or is empty). The fourth argument is not used.
    virtual int ReadFrame(cv::Mat& image, int* interval, int count, bool flag) = 0;

    // One wait as above; `previous` and `current` (optional) receive the times
    // of the last two frames (proc_clock, whole milliseconds).
    virtual int ReadFrame(cv::Mat& image, time_point* previous, time_point* current) = 0;
};

// Command channel of the scanner, carried by the camera's extension unit.
// A command is two control transfers: callers must not interleave commands
// from different threads.
class QIVDEVS_API CQIVScanner
{
public:
    virtual ~CQIVScanner();

    // Sends the header (command, length) and up to 8 bytes of `data`
    // (min(length, 8) bytes are read from it). Returns 8 on success, else 0 or
    // a negative libusb code.
    virtual int Write(uint8_t command, uint16_t length, const uint8_t* data) = 0;

    // Sends the read header and reads the 8-byte reply; copies min(length, 8)
    // bytes into `data`, which must hold that many. Returns 8 on success, else
    // 0 or a negative libusb code.
    virtual int Read(uint8_t command, uint16_t length, uint8_t* data) = 0;
};

using DevConnLostCallback = std::function<void(const std::string&)>;

// Devices the scanning program cares about, by (vendor id, product id), with
// the callback called when one of them leaves the bus. Thread-safe; the
// callback runs on the library's event thread and must not block it for long.
class QIVDEVS_API CQIVDevsTracker
{
public:
    virtual ~CQIVDevsTracker();

    // Registers `name` for the pair; a pair already registered keeps its first name.
    virtual void AddObservable(const std::string& name, uint16_t vendorId, uint16_t productId) = 0;

    // false when the pair is not registered (`name` untouched); otherwise calls
    // the connection-lost callback (when set) with the name, copies the name
    // into `name` and returns true.
    virtual bool Check(uint16_t vendorId, uint16_t productId, std::string& name) = 0;

    // Replaces the connection-lost callback; an empty one removes it.
    virtual void SetDevConnLostCB(DevConnLostCallback callback) = 0;
};

class QIVDEVS_API CQIVDeviceManager
{
public:
    virtual ~CQIVDeviceManager();

    // The scanner camera; empty when no scanner was found.
    virtual std::shared_ptr<CQIVCamera> GetCamera() = 0;
    // The scanner command channel; empty when no scanner was found.
    virtual std::shared_ptr<CQIVScanner> GetScanner() = 0;
    // The device tracker; always present.
    virtual std::shared_ptr<CQIVDevsTracker> GetDevsTracker() = 0;
};

class QIVDEVS_API CQivDevsFactory
{
public:
    CQivDevsFactory() = delete;

    // The one device manager, created on the first call (devices are found only
    // then; a scanner plugged in later is not picked up). Any thread may call;
    // concurrent first calls wait for the one creation. Throws
    // usupported_usb_speed for a scanner below high speed (nothing is stored).
    static std::shared_ptr<CQIVDeviceManager> GetInstance();

    static std::shared_ptr<CQIVDeviceManager> m_spDevMng;
};

struct libusb_transfer;

// Completion routine for a status-interrupt transfer: submits it again.
extern "C" QIVDEVS_API void _uvc_status_callback(struct libusb_transfer* transfer);
