#pragma once

// A simulated scanner camera for the tests: a USB video-class device with the
// scanner's extension unit, emulated with umockdev below the real libusb. The
// sysfs device, the usbfs node and its ioctls (control and isochronous URBs)
// are served in the test process; the stream runs at the real-time rate of
// the committed frame interval. The process must run with
// libumockdev-preload.so loaded (see UsbTestMain.cpp).

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace qivsim {

using Guid = std::array<uint8_t, 16>;

// {1229A78C-47B4-4094-B0CE-DB07386FB938}
extern const Guid kScannerGuid;

struct FrameSpec
{
    uint16_t width;
    uint16_t height;
    std::vector<uint32_t> intervals; // 100 ns units
};

struct FormatSpec
{
    uint8_t kind; // 4 uncompressed YUYV, 6 MJPEG
    std::vector<FrameSpec> frames;
};

struct ExtensionUnitSpec
{
    uint8_t unitId;
    Guid guid;
};

struct ScannerConfig
{
    uint16_t vendorId = 0x3153;
    uint16_t productId = 0x0A21;
    std::string speed = "480"; // sysfs speed in Mbit/s: "12" full, "480" high
    uint8_t busnum = 1;
    uint8_t devnum = 2;
    std::string sysName = "1-1";
    std::vector<ExtensionUnitSpec> extensionUnits{{3, kScannerGuid}};
    bool withCameraTerminal = true;
    bool withProcessingUnit = true;
    std::vector<FormatSpec> formats = DefaultFormats();
    bool kernelDriverBound = false;
    bool createNode = true;       // false: no usbfs node, so opening fails
    bool mjpegWithoutHuffman = false;
    uint32_t activeConfiguration = 1; // sysfs bConfigurationValue

    static std::vector<FormatSpec> DefaultFormats();
};

// One control request as the device saw it.
struct ControlRecord
{
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
    std::vector<uint8_t> data; // OUT: data sent; IN: data answered
    int result;                // bytes moved, or -EPIPE for a stall
};

// A frame as the simulator sent it (its source bytes: YUYV or JPEG).
struct SentFrame
{
    uint64_t number;
    uint8_t kind;
    uint16_t width;
    uint16_t height;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
};

class SimulatedBus;

class SimulatedScanner
{
public:
    ~SimulatedScanner();
    SimulatedScanner(const SimulatedScanner&) = delete;
    SimulatedScanner& operator=(const SimulatedScanner&) = delete;

    const ScannerConfig& Config() const { return m_config; }
    std::string DevNode() const; // "/dev/bus/usb/001/002"
    std::string SysPath() const { return m_sysPath; }
    const std::vector<uint8_t>& Descriptors() const { return m_descriptors; }

    // Requests that answer with a stall while the predicate holds.
    void SetStall(std::function<bool(const ControlRecord&)> predicate);
    // IN requests answered with fewer bytes: the predicate returns the length, or -1.
    void SetShortAnswer(std::function<int(const ControlRecord&)> predicate);

    std::vector<ControlRecord> Controls() const;
    void ClearControls();
    std::set<unsigned> ClaimedInterfaces() const;
    std::map<unsigned, unsigned> AltSettings() const;
    int ResetCount() const;
    bool KernelDriverBound() const;
    // The last committed probe/commit block (34 bytes), empty before a commit.
    std::vector<uint8_t> CommittedBlock() const;
    // Raw current value of a camera-terminal or processing-unit control.
    int64_t ControlValue(uint8_t unitId, uint8_t selector) const;
    void SetControlValue(uint8_t unitId, uint8_t selector, int64_t value);
    std::array<uint8_t, 8> Register(uint8_t command) const;
    void SetRegister(uint8_t command, const std::array<uint8_t, 8>& value);

    // Frames whose every packet landed in a transfer, in order (the last 64 kept).
    std::vector<SentFrame> SentFrames() const;
    uint64_t FramesSent() const;
    uint64_t FramesDamaged() const; // frames with packets that found no transfer
    int PendingIsoUrbs() const;
    // Waits until `count` frames were sent completely; false on time-out.
    bool WaitFramesSent(uint64_t count, int timeoutMs) const;

    // The source image of the frames of a size (BGR), as encoded or converted.
    static void MakeImage(uint16_t width, uint16_t height, uint64_t number, std::vector<uint8_t>& bgr);
    static std::vector<uint8_t> MakeYuyv(uint16_t width, uint16_t height, uint64_t number);

    // Unplugs the device: pending transfers end, a remove uevent is sent and
    // the device leaves the sysfs tree.
    void Unplug();

    // Text dump of this device for `umockdev-run --device`.
    std::string UmockdevRecord() const;

private:
    friend class SimulatedBus;
    SimulatedScanner(SimulatedBus& bus, const ScannerConfig& config);
    struct Urb;
    struct Control;

    void BuildDescriptors();
    void InitControls();
    void Attach();
    bool HandleIoctl(UMockdevIoctlClient* client);
    int HandleControlLocked(const uint8_t* setup, uint8_t* data);
    int ClassRequestLocked(const uint8_t* setup, uint8_t* data);
    int StreamingRequestLocked(uint8_t request, uint8_t selector, uint8_t* data, uint16_t length);
    void CompleteLocked(std::unique_ptr<Urb> urb);
    void SetReadableLocked(bool ready);
    void StreamLoop();
    void FillUrbLocked(Urb* urb); // null: no transfer took these microframes
    bool StartFrameLocked();
    std::shared_ptr<const std::vector<uint8_t>> FrameBytesLocked(uint64_t number);

    static int OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);

    SimulatedBus& m_bus;
    ScannerConfig m_config;
    std::vector<uint8_t> m_descriptors;
    std::string m_sysPath;
    std::string m_nodePath;
    UMockdevIoctlBase* m_handler = nullptr;
    int m_fifo = -1;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_sentCond;
    std::function<bool(const ControlRecord&)> m_stall;
    std::function<int(const ControlRecord&)> m_short;
    std::vector<ControlRecord> m_controls;
    std::set<unsigned> m_claimed;
    std::map<unsigned, unsigned> m_alt;
    int m_resets = 0;
    bool m_driverBound = false;
    bool m_disconnected = false;
    std::map<std::pair<uint8_t, uint8_t>, std::unique_ptr<Control>> m_unitControls;
    std::map<uint8_t, std::array<uint8_t, 8>> m_registers;
    std::array<uint8_t, 8> m_xuHeader{};
    std::vector<uint8_t> m_probe;
    std::vector<uint8_t> m_commit;

    std::deque<std::unique_ptr<Urb>> m_pendingIso;
    std::deque<std::unique_ptr<Urb>> m_pendingInterrupt;
    std::deque<std::unique_ptr<Urb>> m_completed;

    // Stream state
    std::thread m_streamThread;
    std::atomic<bool> m_stop{false};
    bool m_streaming = false;
    uint8_t m_streamKind = 0;
    uint16_t m_streamWidth = 0;
    uint16_t m_streamHeight = 0;
    uint32_t m_streamInterval = 0;
    uint64_t m_microframe = 0;
    uint64_t m_frameNumber = 0; // frames since the simulator started
    uint64_t m_streamFrame = 0; // frames since the stream (re)started
    uint8_t m_fid = 0;
    bool m_inFrame = false;
    bool m_frameDamaged = false;
    size_t m_frameOffset = 0;
    std::shared_ptr<const std::vector<uint8_t>> m_frameBytes;
    std::map<std::tuple<uint8_t, uint16_t, uint16_t, uint64_t>, std::shared_ptr<const std::vector<uint8_t>>> m_cache;
    std::deque<SentFrame> m_sent;
    uint64_t m_framesSent = 0;
    uint64_t m_framesDamaged = 0;
};

// The umockdev testbed of the process, with its simulated devices. One at a time.
class SimulatedBus
{
public:
    SimulatedBus();
    ~SimulatedBus();
    SimulatedBus(const SimulatedBus&) = delete;
    SimulatedBus& operator=(const SimulatedBus&) = delete;

    SimulatedScanner& AddScanner(const ScannerConfig& config = {});
    UMockdevTestbed* Testbed() const { return m_testbed; }
    std::string RootDir() const;

    // True when the process runs with the umockdev preload library.
    static bool InMockEnvironment();

private:
    UMockdevTestbed* m_testbed = nullptr;
    std::vector<std::unique_ptr<SimulatedScanner>> m_devices;
};

} // namespace qivsim
