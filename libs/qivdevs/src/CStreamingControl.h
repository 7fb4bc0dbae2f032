#pragma once

// The camera's video-streaming interface: formats and frame sizes from the
// descriptors, one probed parameter block per frame rate with its isochronous
// transfers, the switch between them, and the completions that feed the frame
// assembler.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <libusb-1.0/libusb.h>

#include "CUSBDevice.h"
#include "FrameDecoding.h"
#include "UVCDescriptors.h"
#include "qivdevs/QIVDevs.h"

namespace libusb_based {

constexpr size_t kTransferCount = 100;
constexpr uint32_t kStreamTransferLength = 98304;
constexpr uint32_t kStreamPacketCount = 32;
constexpr uint32_t kStreamPacketLength = 3072;
constexpr size_t kProbeBlockSize = 35;

// Counts the streaming transfers that are submitted and not yet back for good,
// so that nothing is resubmitted, closed or freed while still in flight.
class CTransferTracker
{
public:
    void Add();
    void Done();
    int Count();
    // Waits until no transfer is in flight; false on time-out.
    bool WaitIdle(int timeoutMs);

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    int m_count = 0;
};

// Parameters agreed for one frame rate and that rate's transfers.
struct STransferData
{
    STransferData();
    ~STransferData();
    STransferData(const STransferData&) = delete;
    STransferData& operator=(const STransferData&) = delete;

    // Allocates the transfers and their buffers once; nothing is submitted.
    void Alloc(const std::shared_ptr<CUSBDevice>& device, uint8_t endpointAddress, libusb_transfer_cb_fn callback,
               void* userData);
    void ClearResources();
    // Forgets the transfers without freeing them (they are still held by libusb).
    void Abandon();
    bool IsAllocated() const { return m_allocated; }

    uint8_t block[kProbeBlockSize];
    uint8_t altSetting = 0;
    uint8_t interfaceNumber = 0;
    std::array<libusb_transfer*, kTransferCount> transfers{};
    std::array<uint8_t*, kTransferCount> buffers{};
    uint32_t transferLength = 0;
    uint32_t packetCount = 0;
    uint32_t packetLength = 0;

private:
    bool m_allocated = false;
};

// One frame size of a format, with its probed rates.
class CFrame
{
public:
    // Probes every discrete interval; throws usupported_usb_speed below high speed.
    CFrame(std::shared_ptr<CUSBDevice> device, const VSFrame& frame, uint8_t formatIndex, uint8_t endpointAddress,
           const libusb_interface& streamingInterface);
    ~CFrame();
    CFrame(const CFrame&) = delete;
    CFrame& operator=(const CFrame&) = delete;

    void AllocTransfers(libusb_transfer_cb_fn callback, void* userData);

    // Commits the rate's block and selects its alternate setting; then calls
    // `beforeSubmit` and submits the rate's transfers. Returns 0; -1 for an
    // unknown rate or when the transfers exist but none could be submitted; the
    // commit's result when it moved no byte.
    int SubmitTransfer(uint8_t fps, CTransferTracker& tracker, const std::function<void()>& beforeSubmit);
    // Cancels the running rate's transfers and forgets the running rate.
    void CancelTransfer();
    void CancelTransfer(const std::shared_ptr<STransferData>& rate);
    void ClearResources();
    void AbandonResources();
    // Interrupt read of the status endpoint; the image is not touched.
    int ReadFrame(cv::Mat& image);

    bool HasRate(uint8_t fps) const { return m_rates.count(fps) != 0; }
    const std::map<uint8_t, std::shared_ptr<STransferData>>& Rates() const { return m_rates; }
    uint8_t GetFrameIndex() const { return m_frameIndex; }
    uint8_t GetInterfaceNumber() const { return m_interfaceNumber; }

private:
    std::shared_ptr<CUSBDevice> m_device;
    uint8_t m_interfaceNumber;
    uint8_t m_frameIndex;
    uint8_t m_endpointAddress;
    std::shared_ptr<STransferData> m_running;
    std::map<uint8_t, std::shared_ptr<STransferData>> m_rates;
    uint8_t m_statusBuffer[64] = {};
};

class CFormat
{
public:
    struct SGeometry
    {
        uint16_t width;
        uint16_t height;
        bool operator<(const SGeometry& o) const { return width != o.width ? width < o.width : height < o.height; }
    };

    explicit CFormat(const VSFormat& format);

    // A new frame size; empty when the size exists already or does not fit the
    // frame buffers.
    std::shared_ptr<CFrame> AddFrame(const std::shared_ptr<CUSBDevice>& device, const VSFrame& frame,
                                     uint8_t endpointAddress, const libusb_interface& streamingInterface);
    std::shared_ptr<CFrame> GetFrame(uint16_t width, uint16_t height, int = 0) const;
    uint8_t GetFormatIndex() const { return m_formatIndex; }
    void AllocTransfers(libusb_transfer_cb_fn callback, void* userData);
    const std::map<SGeometry, std::shared_ptr<CFrame>>& Frames() const { return m_frames; }

private:
    uint8_t m_formatIndex;
    std::map<SGeometry, std::shared_ptr<CFrame>> m_frames;
};

// Completion routine of every streaming transfer.
void LIBUSB_CALL cb(libusb_transfer* transfer);

class CStreamingControl
{
public:
    CStreamingControl(std::shared_ptr<CUSBDevice> device, uint8_t interfaceNumber, uint8_t endpointAddress);
    ~CStreamingControl();
    CStreamingControl(const CStreamingControl&) = delete;
    CStreamingControl& operator=(const CStreamingControl&) = delete;

    std::shared_ptr<CFormat> AddFormat(uint8_t kind, const VSFormat& format);
    std::shared_ptr<CFrame> AddFrame(const libusb_interface& streamingInterface,
                                     const std::shared_ptr<CFormat>& format, const VSFrame& frame);

    // Stores the frame callback and allocates the transfers of every rate.
    void StartCapture(FrameCallback callback);
    // Switches the stream; 0 or -1. Not to be called from a frame callback.
    int SetFormat(uint8_t format, uint16_t width, uint16_t height, uint32_t fps);
    // Stops streaming (waits for the transfers in flight) and releases the interface.
    void Close();
    int ReadFrame(cv::Mat&) { return 0; }

    uint16_t GetWidth() const { return m_width.load(); }
    uint16_t GetHeight() const { return m_height.load(); }
    uint32_t GetFPS() const { return m_fps.load(); }
    uint8_t GetFormat() const { return m_format.load(); }

    void OnFrame(libusb_transfer* transfer);

    static int uvc_yuyv2bgr(const uint8_t* in, uint8_t* out, size_t outLength) { return yuyv2bgr(in, out, outLength); }
    static int uvc_uyvy2bgr(const uint8_t* in, uint8_t* out, size_t outLength) { return uyvy2bgr(in, out, outLength); }

    const std::map<uint8_t, std::shared_ptr<CFormat>>& Formats() const { return m_formats; }
    int TransfersInFlight() { return m_tracker.Count(); }
    uint64_t DeliveredFrames();

private:
    // Stops the running rate and waits for its transfers; called with m_switchMutex held.
    void StopStreaming();

    std::shared_ptr<CUSBDevice> m_device;
    uint8_t m_interfaceNumber;
    uint8_t m_endpointAddress;
    std::atomic<uint8_t> m_running{0};
    std::map<uint8_t, std::shared_ptr<CFormat>> m_formats;
    std::shared_ptr<CFrame> m_currentFrame;
    CFrameAssembler m_assembler;
    std::atomic<uint16_t> m_width{0};
    std::atomic<uint16_t> m_height{0};
    std::atomic<uint32_t> m_fps{0};
    std::atomic<uint8_t> m_format{0};
    FrameCallback m_callback;
    std::mutex m_mutex;       // streaming mutex: taken by the completions
    std::mutex m_switchMutex; // orders SetFormat and Close; never taken by a completion
    CTransferTracker m_tracker;
    bool m_transfersStuck = false;
};

} // namespace libusb_based
