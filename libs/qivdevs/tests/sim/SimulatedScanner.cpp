/*
 * Plays a USB video camera behind umockdev: it publishes descriptors in a mock sysfs and answers
 * the usbfs ioctls that libusb issues. Control URBs are completed while they are submitted;
 * isochronous and interrupt URBs are parked in queues. A stream thread fills one parked
 * isochronous URB per 4 ms tick, and finished URBs wait in m_completed until a reap ioctl collects
 * them. Streaming needs both a commit block and a non-zero alternate setting of interface 1, in
 * either order. m_mutex guards the state shared by the ioctl handler, the stream thread and the
 * test's accessors; methods ending in Locked expect it to be held.
 */
#include "SimulatedScanner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <umockdev.h>
#include <unistd.h>

namespace qivsim {

// The first three GUID fields are stored little-endian: the bytes 8C A7 29 12 stand for 1229A78C.
const Guid kScannerGuid = {0x8C, 0xA7, 0x29, 0x12, 0xB4, 0x47, 0x94, 0x40,
                           0xB0, 0xCE, 0xDB, 0x07, 0x38, 0x6F, 0xB9, 0x38};

namespace {

constexpr uint8_t kCameraTerminalId = 1;
constexpr uint8_t kProcessingUnitId = 2;
constexpr uint8_t kOutputTerminalId = 0x10;
// Bit 7 of an endpoint address marks the direction to the host, so 0x81 is IN endpoint 1 and 0x83
// is IN endpoint 3.
constexpr uint8_t kStreamEndpoint = 0x81;
constexpr uint8_t kStatusEndpoint = 0x83;
constexpr size_t kUvcBlock = 34;   // probe/commit block of video class 1.1
// Two bytes of length and flags, four of presentation time and six of source clock: 2 + 4 + 6 =
// 12.
constexpr size_t kHeaderLength = 12;
constexpr uint64_t kPatternCount = 8; // distinct source images, cycled by frame number
// Bounds the history of sent frames; the oldest entry goes when a 65th arrives.
constexpr size_t kSentKept = 64;

// USB descriptors are little-endian, so 0x0100 is appended as 00 01.
void put16(std::vector<uint8_t>& v, unsigned x)
{
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

void put32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Overwrites a length field that was first written as zero, since a block's total is known only
// once its last descriptor is appended. Bytes at and at + 1 must already exist.
void set16(std::vector<uint8_t>& v, size_t at, unsigned x)
{
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}

uint32_t get32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// The mask keeps the result at exactly four digits, as sysfs shows vendor and product numbers.
std::string hex4(unsigned x)
{
    char buf[8];
    std::snprintf(buf, sizeof(buf), "%04x", x & 0xFFFF);
    return buf;
}

// JPEG without its Huffman table segments, as many motion-JPEG cameras send it.
std::vector<uint8_t> stripHuffmanTables(const std::vector<uint8_t>& jpeg)
{
    // Copies the start-of-image marker, which carries no length; the input must have at least
    // these two bytes.
    std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    size_t pos = 2;
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
        const uint8_t marker = jpeg[pos + 1];
        if (marker == 0xDA) { // start of scan: the rest is entropy-coded data
            out.insert(out.end(), jpeg.begin() + static_cast<long>(pos), jpeg.end());
            return out;
        }
        // The length is big-endian and includes itself but not the marker. A table segment with
        // length 01 A2 (418) therefore occupies 420 bytes, all of which are skipped.
        const size_t len = (static_cast<size_t>(jpeg[pos + 2]) << 8) | jpeg[pos + 3];
        if (marker != 0xC4)
            out.insert(out.end(), jpeg.begin() + static_cast<long>(pos),
                       jpeg.begin() + static_cast<long>(std::min(pos + 2 + len, jpeg.size())));
        pos += 2 + len;
    }
    // Without a start-of-scan marker the walk proves nothing about the data, so the input is
    // returned as it came.
    return jpeg;
}

} // namespace

// The kinds 4 and 6 are the descriptor subtypes of uncompressed and MJPEG formats. Intervals count
// 100 ns units: 333333 is about 33.3 ms, or 30 frames a second, and 1000000 is 10 frames a second.
std::vector<FormatSpec> ScannerConfig::DefaultFormats()
{
    return {
        {4, {{640, 480, {333333, 666666}}, {1280, 720, {1000000}}}},
        {6, {{1280, 720, {333333, 666666, 1000000}}, {640, 480, {333333}}}},
    };
}

// Owns one reference to each of the two umockdev blocks behind a submitted URB and drops them on
// destruction. It moves by unique_ptr between the pending queues and m_completed, so a URB is in
// one place at a time.
struct SimulatedScanner::Urb
{
    UMockdevIoctlData* data = nullptr;   // the usbdevfs_urb with its packet descriptors
    UMockdevIoctlData* buffer = nullptr; // its data buffer
    ~Urb()
    {
        if (buffer)
            g_object_unref(buffer);
        if (data)
            g_object_unref(data);
    }
    usbdevfs_urb* Get() const { return reinterpret_cast<usbdevfs_urb*>(data->data); }
    uint8_t* Bytes() const { return buffer ? buffer->data : nullptr; }
    // The URB's address in the client is its identity: a discard request names the URB by this
    // value.
    gulong ClientAddress() const { return data->client_addr; }
};

// State of one unit control. The 64-bit fields hold signed and unsigned values of up to four bytes
// alike; size is the exact length a request must have.
struct SimulatedScanner::Control
{
    uint8_t size;
    bool isSigned;
    int64_t min, max, res, def, cur;
};

// The order matters: Attach() publishes the descriptors and opens the device to ioctls, so
// descriptors and controls must exist first. The thread starts last, so it never sees a half-built
// object, and an exception from Attach() leaves no running thread behind.
SimulatedScanner::SimulatedScanner(SimulatedBus& bus, const ScannerConfig& config)
    : m_bus(bus)
    , m_config(config)
{
    m_driverBound = config.kernelDriverBound;
    BuildDescriptors();
    InitControls();
    Attach();
    m_streamThread = std::thread([this] { StreamLoop(); });
}

// The thread is joined first because it uses the queues and the FIFO. The handler is then
// detached, so that no ioctl refers to this object while its URBs are released and the FIFO is
// closed.
SimulatedScanner::~SimulatedScanner()
{
    m_stop = true;
    if (m_streamThread.joinable())
        m_streamThread.join();
    if (m_handler) {
        umockdev_testbed_detach_ioctl(m_bus.Testbed(), DevNode().c_str(), nullptr);
        g_object_unref(m_handler);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pendingIso.clear();
    m_pendingInterrupt.clear();
    m_completed.clear();
    if (m_fifo >= 0)
        ::close(m_fifo);
}

// Bus 1, device 2 gives /dev/bus/usb/001/002, the zero-padded form usbfs uses.
std::string SimulatedScanner::DevNode() const
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "/dev/bus/usb/%03u/%03u", m_config.busnum, m_config.devnum);
    return buf;
}

// Appends the 18-byte device descriptor, then the whole configuration block. Three total lengths
// (configuration, control header, streaming header) start as zero and are patched once their
// blocks are complete. HandleControlLocked() relies on the split at byte 18.
void SimulatedScanner::BuildDescriptors()
{
    std::vector<uint8_t>& d = m_descriptors;
    d = {18, 1, 0x00, 0x02, 0xEF, 0x02, 0x01, 64};
    put16(d, m_config.vendorId);
    put16(d, m_config.productId);
    put16(d, 0x0100);
    d.insert(d.end(), {1, 2, 3, 1});

    const size_t config = d.size();
    // Bytes 2 and 3 are the total length, filled in at the end of the method. The last byte is the
    // current in units of 2 mA, so 250 means 500 mA.
    d.insert(d.end(), {9, 2, 0, 0, 2, 1, 0, 0x80, 250});
    d.insert(d.end(), {8, 0x0B, 0, 2, 14, 3, 0, 0}); // interface association: video function
    d.insert(d.end(), {9, 4, 0, 0, 1, 14, 1, 0, 0});

    const size_t vcHeader = d.size();
    d.insert(d.end(), {13, 0x24, 1, 0x10, 0x01, 0, 0});
    put32(d, 48000000);
    d.insert(d.end(), {1, 1});
    // Tracks the ID of the last entity added, which becomes the input of the next one. With all
    // units enabled the chain runs from terminal 1 through unit 2 and the extension units to the
    // output terminal; a disabled unit is simply left out of the chain.
    uint8_t source = 0;
    if (m_config.withCameraTerminal) {
        // Camera terminal: auto exposure, exposure, focus, roll, auto focus.
        d.insert(d.end(), {18, 0x24, 2, kCameraTerminalId, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0x2A, 0x20, 0x02});
        source = kCameraTerminalId;
    }
    if (m_config.withProcessingUnit) {
        // Brightness .. white balance temperature, gain, white balance auto.
        d.insert(d.end(), {12, 0x24, 5, kProcessingUnitId, source, 0, 0, 2, 0x7F, 0x12, 0, 0});
        source = kProcessingUnitId;
    }
    // An extension unit takes 4 + 16 + 7 = 27 bytes. In its control bitmap 00 06, bits 9 and 10
    // are set; bit n announces selector n + 1, hence selectors 10 and 11, the two that
    // ClassRequestLocked() accepts.
    for (const ExtensionUnitSpec& xu : m_config.extensionUnits) {
        d.insert(d.end(), {27, 0x24, 6, xu.unitId});
        d.insert(d.end(), xu.guid.begin(), xu.guid.end());
        d.insert(d.end(), {2, 1, source, 2, 0x00, 0x06, 0});
        source = xu.unitId;
    }
    d.insert(d.end(), {9, 0x24, 3, kOutputTerminalId, 0x01, 0x01, 0, source, 0});
    // The total covers the header, terminals and units only, so it is taken before the status
    // endpoint is appended.
    set16(d, vcHeader + 5, static_cast<unsigned>(d.size() - vcHeader));
    d.insert(d.end(), {7, 5, kStatusEndpoint, 0x03, 16, 0, 8});
    d.insert(d.end(), {5, 0x25, 3, 16, 0});

    d.insert(d.end(), {9, 4, 1, 0, 0, 14, 2, 0, 0});
    const size_t vsHeader = d.size();
    const auto formatCount = static_cast<uint8_t>(m_config.formats.size());
    // The header ends with one control byte per format, hence 13 + formatCount bytes: two formats
    // make 15.
    d.insert(d.end(), {static_cast<uint8_t>(13 + formatCount), 0x24, 1, formatCount, 0, 0, kStreamEndpoint, 0,
                       kOutputTerminalId, 0, 0, 0, 1});
    d.insert(d.end(), formatCount, 0);
    uint8_t formatIndex = 0;
    for (const FormatSpec& format : m_config.formats) {
        ++formatIndex;
        const auto frames = static_cast<uint8_t>(format.frames.size());
        // Kind 4 writes a 27-byte uncompressed format (5 + 16 for the GUID + 6); any other kind is
        // written as an 11-byte MJPEG format.
        if (format.kind == 4) {
            d.insert(d.end(), {27, 0x24, 4, formatIndex, frames});
            d.insert(d.end(), {0x59, 0x55, 0x59, 0x32, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38,
                               0x9B, 0x71}); // YUY2
            d.insert(d.end(), {16, 1, 0, 0, 0, 0});
        } else {
            d.insert(d.end(), {11, 0x24, 6, formatIndex, frames, 1, 1, 0, 0, 0, 0});
        }
        uint8_t frameIndex = 0;
        for (const FrameSpec& frame : format.frames) {
            ++frameIndex;
            const auto n = static_cast<uint8_t>(frame.intervals.size());
            // A frame descriptor has 26 fixed bytes and four per interval, so three intervals give
            // 38. The length is one byte, which limits a frame to 57 intervals. The frame subtype
            // is the format's plus one: 4 gives 5 and 6 gives 7.
            d.insert(d.end(), {static_cast<uint8_t>(26 + 4 * n), 0x24, static_cast<uint8_t>(format.kind + 1),
                               frameIndex, 0});
            put16(d, frame.width);
            put16(d, frame.height);
            // Bits per frame at two bytes a pixel, also used for MJPEG: 640 x 480 gives 4915200.
            const uint32_t frameBits = static_cast<uint32_t>(frame.width) * frame.height * 16;
            uint32_t minInterval = 0xFFFFFFFF, maxInterval = 1;
            for (uint32_t i : frame.intervals) {
                // An interval of 0 counts as 1 here, which keeps the division for the maximum bit
                // rate defined.
                minInterval = std::min(minInterval, std::max<uint32_t>(i, 1));
                maxInterval = std::max(maxInterval, i);
            }
            // The longest interval gives the lowest bit rate. The product needs 64 bits: 4915200 *
            // 10000000 / 666666 is 73728073 bits per second.
            put32(d, static_cast<uint32_t>(static_cast<uint64_t>(frameBits) * 10000000 / maxInterval));
            put32(d, static_cast<uint32_t>(std::min<uint64_t>(uint64_t(frameBits) * 10000000 / minInterval,
                                                              0xFFFFFFFFu)));
            put32(d, static_cast<uint32_t>(frame.width) * frame.height * 2);
            // The default interval is the first one listed, or 30 frames a second when the list is
            // empty.
            put32(d, frame.intervals.empty() ? 333333 : frame.intervals.front());
            d.push_back(n);
            for (uint32_t i : frame.intervals)
                put32(d, i);
        }
        d.insert(d.end(), {6, 0x24, 0x0D, 1, 1, 4});
    }
    // Unlike the control header's total, this one also spans the formats and frames that follow
    // the header.
    set16(d, vsHeader + 4, static_cast<unsigned>(d.size() - vsHeader));
    d.insert(d.end(), {9, 4, 1, 1, 1, 14, 2, 0, 0});
    // Alternate setting 1 offers packets of 0x0400 = 1024 bytes. In setting 2, 0x1400 adds two
    // further transactions per microframe (bits 11 and 12), so 3 * 1024 = 3072 bytes, the payload
    // size reported by StreamingRequestLocked().
    d.insert(d.end(), {7, 5, kStreamEndpoint, 0x05, 0x00, 0x04, 1});
    d.insert(d.end(), {9, 4, 1, 2, 1, 14, 2, 0, 0});
    d.insert(d.end(), {7, 5, kStreamEndpoint, 0x05, 0x00, 0x14, 1});
    set16(d, config + 2, static_cast<unsigned>(d.size() - config));
}

// Fills the map from (unit, selector) to control that ClassRequestLocked() looks up. The entries
// match the control bitmaps in the descriptors; a disabled unit gets none, so its requests stall.
// The step is 1 throughout and the current value starts at the default.
void SimulatedScanner::InitControls()
{
    auto add = [this](uint8_t unit, uint8_t selector, uint8_t size, bool isSigned, int64_t min, int64_t max,
                      int64_t def) {
        m_unitControls[{unit, selector}] =
            std::unique_ptr<Control>(new Control{size, isSigned, min, max, 1, def, def});
    };
    if (m_config.withCameraTerminal) {
        add(kCameraTerminalId, 2, 1, false, 1, 8, 8);        // auto-exposure mode
        add(kCameraTerminalId, 4, 4, false, 3, 20000, 312);  // exposure, 100 us
        add(kCameraTerminalId, 6, 2, false, 0, 1023, 0);     // focus
        add(kCameraTerminalId, 8, 1, false, 0, 1, 1);        // auto focus
        add(kCameraTerminalId, 15, 2, true, -180, 180, 0);   // roll
    }
    if (m_config.withProcessingUnit) {
        add(kProcessingUnitId, 2, 2, true, -64, 64, 0);      // brightness
        add(kProcessingUnitId, 3, 2, true, 0, 95, 32);       // contrast
        add(kProcessingUnitId, 4, 2, true, 0, 100, 0);       // gain
        add(kProcessingUnitId, 6, 2, true, -2000, 2000, 0);  // hue
        add(kProcessingUnitId, 7, 2, false, 0, 100, 64);     // saturation
        add(kProcessingUnitId, 8, 2, false, 0, 7, 3);        // sharpness
        add(kProcessingUnitId, 9, 2, false, 100, 300, 100);  // gamma
        add(kProcessingUnitId, 10, 2, false, 2800, 6500, 4600); // white balance temperature
        add(kProcessingUnitId, 11, 1, false, 0, 1, 1);       // white balance auto
    }
}

// Makes the device visible in three steps: sysfs attributes and udev properties, the ioctl
// handler, and the device node that libusb opens. Failure of a step throws.
void SimulatedScanner::Attach()
{
    UMockdevTestbed* tb = m_bus.Testbed();
    // USB device nodes have major number 189 and 128 minors per bus: bus 1, device 2 is minor 1.
    const unsigned minor = (m_config.busnum - 1u) * 128u + (m_config.devnum - 1u);
    const std::string dev = "189:" + std::to_string(minor);
    const std::string busnum = std::to_string(m_config.busnum);
    const std::string devnum = std::to_string(m_config.devnum);
    char busPadded[8], devPadded[8];
    std::snprintf(busPadded, sizeof(busPadded), "%03u", m_config.busnum);
    std::snprintf(devPadded, sizeof(devPadded), "%03u", m_config.devnum);
    const std::string node = DevNode();
    const std::string product =
        hex4(m_config.vendorId) + "/" + hex4(m_config.productId) + "/100"; // udev PRODUCT property
    // The call takes two lists of name and value pairs, attributes then properties, each closed by
    // a null pointer.
    gchar* sys = umockdev_testbed_add_device(
        tb, "usb", m_config.sysName.c_str(), nullptr,
        // attributes
        "busnum", (busnum + "\n").c_str(), "devnum", (devnum + "\n").c_str(), "speed",
        (m_config.speed + "\n").c_str(), "idVendor", (hex4(m_config.vendorId) + "\n").c_str(), "idProduct",
        (hex4(m_config.productId) + "\n").c_str(), "bcdDevice", "0100\n", "bConfigurationValue",
        (std::to_string(m_config.activeConfiguration) + "\n").c_str(), "bNumConfigurations", "1\n",
        "bNumInterfaces", " 2\n", "bDeviceClass", "ef\n", "manufacturer", "Mardoxa\n", "product",
        "QIV Scanner Camera\n", "serial", "QIV-SIM-0001\n", "version", " 2.00\n", "dev", (dev + "\n").c_str(),
        nullptr,
        // properties
        "DEVNAME", node.c_str(), "DEVTYPE", "usb_device", "BUSNUM", busPadded, "DEVNUM", devPadded, "PRODUCT",
        product.c_str(), "TYPE", "239/2/1", nullptr);
    if (!sys)
        throw std::runtime_error("umockdev could not add the simulated device");
    m_sysPath = sys;
    g_free(sys);
    // Descriptors contain zero bytes, which would end a string attribute, so they are set
    // separately with an explicit length.
    umockdev_testbed_set_attribute_binary(tb, m_sysPath.c_str(), "descriptors", m_descriptors.data(),
                                          static_cast<gint>(m_descriptors.size()));

    m_handler = umockdev_ioctl_base_new();
    // The object goes along as user data, through which the static OnIoctl() finds its way back to
    // HandleIoctl().
    g_signal_connect(m_handler, "handle-ioctl", G_CALLBACK(&SimulatedScanner::OnIoctl), this);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(tb, node.c_str(), m_handler, &error)) {
        const std::string message = error ? error->message : "unknown error";
        if (error)
            g_error_free(error);
        throw std::runtime_error("umockdev could not attach the ioctl handler: " + message);
    }
    // Without a node the device can be enumerated through sysfs but not opened.
    if (!m_config.createNode)
        return;
    // The node is a FIFO that only the simulator fills: libusb polls it for
    // POLLOUT, which holds exactly while a completed URB waits to be reaped.
    m_nodePath = m_bus.RootDir() + node;
    const std::string dir = m_nodePath.substr(0, m_nodePath.rfind('/'));
    const std::string mk = "mkdir -p '" + dir + "'";
    if (std::system(mk.c_str()) != 0 || ::mkfifo(m_nodePath.c_str(), 0666) != 0)
        throw std::runtime_error("cannot create the usbfs node " + m_nodePath);
    // Opening for both reading and writing succeeds without a peer and lets the simulator fill and
    // drain the FIFO through one descriptor. The pipe is then shrunk to a single 4096-byte page,
    // which makes one byte enough to block writers.
    m_fifo = ::open(m_nodePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_fifo < 0)
        throw std::runtime_error("cannot open the usbfs node " + m_nodePath);
    ::fcntl(m_fifo, F_SETPIPE_SZ, 4096);
    // Nothing has completed yet, so the node starts out not writable.
    std::lock_guard<std::mutex> lock(m_mutex);
    SetReadableLocked(false);
}

// Makes poll() on the node report POLLOUT, libusb's sign that a URB can be reaped, or takes that
// sign away. Ready means the FIFO is drained; not ready means one byte occupies it. Does nothing
// when no node was created.
void SimulatedScanner::SetReadableLocked(bool ready)
{
    if (m_fifo < 0)
        return;
    char byte = 0;
    if (ready) {
        while (::read(m_fifo, &byte, 1) == 1) {
        }
    } else {
        // One byte fills the single pipe buffer: no POLLOUT until it is read.
        int pending = 0;
        // A byte already in the FIFO is enough; a repeated call must not add another.
        if (::ioctl(m_fifo, FIONREAD, &pending) == 0 && pending > 0)
            return;
        [[maybe_unused]] const ssize_t n = ::write(m_fifo, "x", 1);
    }
}

int SimulatedScanner::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self)
{
    return static_cast<SimulatedScanner*>(self)->HandleIoctl(client) ? TRUE : FALSE;
}

// Queues a finished URB for reaping. Only the step from empty to non-empty changes the FIFO, since
// it is already drained while other URBs wait; HandleIoctl() blocks it again when the last one is
// taken.
void SimulatedScanner::CompleteLocked(std::unique_ptr<Urb> urb)
{
    const bool wasEmpty = m_completed.empty();
    m_completed.push_back(std::move(urb));
    if (wasEmpty)
        SetReadableLocked(true);
}

// Answers one ioctl of the client. Each path completes the request through finish() and returns
// true, so nothing is passed on to another handler. The mutex is held throughout.
bool SimulatedScanner::HandleIoctl(UMockdevIoctlClient* client)
{
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    auto finish = [client](long result, int err) { umockdev_ioctl_client_complete(client, result, err); };
    // Fetches the structure of the given size that the ioctl argument points to. The returned
    // reference belongs to the caller and has to be dropped.
    auto resolve = [arg](size_t size) { return umockdev_ioctl_data_resolve(arg, 0, size, nullptr); };

    std::unique_lock<std::mutex> lock(m_mutex);
    // Reaping is handled before the disconnect test, so that URBs failed by Unplug() can still be
    // collected. ENODEV comes only once the queue is empty; on a connected device an empty queue
    // gives EAGAIN, even for the blocking request.
    if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
        if (m_completed.empty()) {
            finish(-1, m_disconnected ? ENODEV : EAGAIN);
            return true;
        }
        std::unique_ptr<Urb> urb = std::move(m_completed.front());
        m_completed.pop_front();
        if (m_completed.empty())
            SetReadableLocked(false);
        UMockdevIoctlData* slot = resolve(sizeof(void*));
        // Hands the client its own URB address back; urb must therefore stay alive until the
        // request is finished.
        umockdev_ioctl_data_set_ptr(slot, 0, urb->data);
        finish(0, 0);
        g_object_unref(slot);
        return true;
    }
    if (m_disconnected) {
        finish(-1, ENODEV);
        return true;
    }
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* d = resolve(sizeof(uint32_t));
        // Announcing reap-after-disconnect matches the order of the tests above: libusb may
        // collect outstanding URBs after an unplug.
        const uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                              USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        std::memcpy(d->data, &caps, sizeof(caps));
        finish(0, 0);
        g_object_unref(d);
        return true;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
        UMockdevIoctlData* d = resolve(sizeof(unsigned));
        unsigned iface = 0;
        std::memcpy(&iface, d->data, sizeof(iface));
        g_object_unref(d);
        if (iface > 1) {
            finish(-1, EINVAL);
        } else if (request == USBDEVFS_CLAIMINTERFACE) {
            // Interface 0 stays busy while the simulated kernel driver holds it; a
            // USBDEVFS_DISCONNECT has to come first.
            if (iface == 0 && m_driverBound) {
                finish(-1, EBUSY);
            } else {
                m_claimed.insert(iface);
                finish(0, 0);
            }
        } else if (!m_claimed.erase(iface)) {
            finish(-1, EINVAL);
        } else {
            // Releasing the streaming interface returns it to alternate setting 0, in which
            // isochronous submissions are refused.
            if (iface == 1)
                m_alt[1] = 0;
            finish(0, 0);
        }
        return true;
    }
    case USBDEVFS_SETINTERFACE: {
        UMockdevIoctlData* d = resolve(sizeof(usbdevfs_setinterface));
        usbdevfs_setinterface s;
        std::memcpy(&s, d->data, sizeof(s));
        g_object_unref(d);
        // Mirrors the descriptors: interface 0 has only setting 0, interface 1 has settings 0 to
        // 2.
        const bool valid = (s.interface == 0 && s.altsetting == 0) || (s.interface == 1 && s.altsetting <= 2);
        if (!valid) {
            finish(-1, EINVAL);
            return true;
        }
        m_alt[s.interface] = s.altsetting;
        if (s.interface == 1) {
            // A new alternate setting restarts the stream from a frame boundary.
            m_streaming = s.altsetting != 0 && !m_commit.empty();
            // Only the timing counters restart. m_frameNumber continues, so image content and
            // frame identifier go on from where they were.
            m_inFrame = false;
            m_microframe = 0;
            m_streamFrame = 0;
        }
        finish(0, 0);
        return true;
    }
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
        finish(0, 0);
        return true;
    case USBDEVFS_RESET:
        ++m_resets;
        finish(0, 0);
        return true;
    case USBDEVFS_GETDRIVER: {
        UMockdevIoctlData* d = resolve(sizeof(usbdevfs_getdriver));
        auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
        // Only interface 0 can report a driver; ENODATA is the usbfs answer for an interface
        // without one.
        if (g->interface == 0 && m_driverBound) {
            std::memset(g->driver, 0, sizeof(g->driver));
            std::strcpy(g->driver, "uvcvideo");
            finish(0, 0);
        } else {
            finish(-1, ENODATA);
        }
        g_object_unref(d);
        return true;
    }
    case USBDEVFS_IOCTL: {
        UMockdevIoctlData* d = resolve(sizeof(usbdevfs_ioctl));
        usbdevfs_ioctl cmd;
        std::memcpy(&cmd, d->data, sizeof(cmd));
        g_object_unref(d);
        // A driver detach arrives wrapped in this generic ioctl. It succeeds once; later detaches
        // and other wrapped codes get ENODATA.
        if (cmd.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT) && cmd.ifno == 0 && m_driverBound) {
            m_driverBound = false;
            finish(0, 0);
        } else {
            finish(-1, ENODATA);
        }
        return true;
    }
    case USBDEVFS_SUBMITURB: {
        // Read the fixed part first for the packet count, then the whole URB.
        gulong clientUrb = 0;
        // Before it is resolved, the argument holds the URB's address in the client, which is
        // saved here to be put back below.
        std::memcpy(&clientUrb, arg->data, sizeof(clientUrb));
        UMockdevIoctlData* head = resolve(sizeof(usbdevfs_urb));
        usbdevfs_urb fixed;
        std::memcpy(&fixed, head->data, sizeof(fixed));
        g_object_unref(head);
        auto urb = std::make_unique<Urb>();
        if (fixed.type == USBDEVFS_URB_TYPE_ISO && fixed.number_of_packets > 0) {
            // An upper bound on the packet count, checked before the count is used to size the
            // URB.
            if (fixed.number_of_packets > 128) {
                finish(-1, EINVAL);
                return true;
            }
            umockdev_ioctl_data_reload(arg, nullptr);
            std::memcpy(arg->data, &clientUrb, sizeof(clientUrb));
            // Packet descriptors of 12 bytes each follow the fixed part, so 32 packets add 384
            // bytes. The argument was reset to the client's address so that the URB can be
            // resolved again at this full length.
            urb->data = resolve(sizeof(usbdevfs_urb) +
                                static_cast<size_t>(fixed.number_of_packets) * sizeof(usbdevfs_iso_packet_desc));
        } else {
            urb->data = resolve(sizeof(usbdevfs_urb));
        }
        if (!urb->data || fixed.buffer_length < 0) {
            finish(-1, EINVAL);
            return true;
        }
        // An empty transfer keeps a null buffer, which Bytes() reports and the control branch
        // rejects.
        if (fixed.buffer_length > 0)
            urb->buffer = umockdev_ioctl_data_resolve(urb->data, offsetof(usbdevfs_urb, buffer),
                                                      static_cast<size_t>(fixed.buffer_length), nullptr);
        usbdevfs_urb* u = urb->Get();
        u->status = 0;
        u->actual_length = 0;
        if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
            if (u->buffer_length < 8 || !urb->Bytes()) {
                finish(-1, EINVAL);
                return true;
            }
            // The first 8 bytes of a control buffer are the setup packet and the data follows. A
            // stall is not a failed submission: -EPIPE goes into the URB's status and the ioctl
            // succeeds. actual_length leaves out the setup bytes.
            const int result = HandleControlLocked(urb->Bytes(), urb->Bytes() + 8);
            u->status = result < 0 ? result : 0;
            u->actual_length = result < 0 ? 0 : result;
            CompleteLocked(std::move(urb));
            finish(0, 0);
            return true;
        }
        if (u->type == USBDEVFS_URB_TYPE_ISO && u->endpoint == kStreamEndpoint) {
            // As with usbfs, isochronous data needs a claimed interface and an alternate setting
            // that has the endpoint.
            if (!m_claimed.count(1) || m_alt[1] == 0) {
                finish(-1, EINVAL);
                return true;
            }
            m_pendingIso.push_back(std::move(urb));
            finish(0, 0);
            return true;
        }
        if (u->type == USBDEVFS_URB_TYPE_INTERRUPT && u->endpoint == kStatusEndpoint) {
            // No status events are generated: an interrupt URB stays parked until it is discarded
            // or the device is unplugged.
            m_pendingInterrupt.push_back(std::move(urb));
            finish(0, 0);
            return true;
        }
        finish(-1, EINVAL);
        return true;
    }
    case USBDEVFS_DISCARDURB: {
        gulong clientUrb = 0;
        std::memcpy(&clientUrb, arg->data, sizeof(clientUrb));
        // Looks for the URB among the parked ones by client address. A match is completed with
        // -ENOENT and still has to be reaped; a URB that already completed is not found and gives
        // EINVAL.
        for (auto* queue : {&m_pendingIso, &m_pendingInterrupt}) {
            for (auto it = queue->begin(); it != queue->end(); ++it) {
                if ((*it)->ClientAddress() != clientUrb)
                    continue;
                std::unique_ptr<Urb> urb = std::move(*it);
                queue->erase(it);
                usbdevfs_urb* u = urb->Get();
                u->status = -ENOENT;
                u->actual_length = 0;
                // Isochronous results are kept per packet, so the cancellation is written into
                // each packet descriptor too.
                if (u->type == USBDEVFS_URB_TYPE_ISO)
                    for (int i = 0; i < u->number_of_packets; ++i) {
                        u->iso_frame_desc[i].actual_length = 0;
                        u->iso_frame_desc[i].status = -ENOENT;
                    }
                CompleteLocked(std::move(urb));
                finish(0, 0);
                return true;
            }
        }
        finish(-1, EINVAL);
        return true;
    }
    default:
        finish(-1, ENOTTY);
        return true;
    }
}

// Runs one control request and returns the number of bytes transferred, or -EPIPE for a stall.
// Stalled requests are logged in m_controls as well, so tests can see what was attempted. data
// must have room for wLength bytes.
int SimulatedScanner::HandleControlLocked(const uint8_t* setup, uint8_t* data)
{
    ControlRecord record{setup[0], setup[1], static_cast<uint16_t>(setup[2] | (setup[3] << 8)),
                         static_cast<uint16_t>(setup[4] | (setup[5] << 8)),
                         static_cast<uint16_t>(setup[6] | (setup[7] << 8)), {}, 0};
    const bool in = (record.bmRequestType & 0x80) != 0;
    // Data sent by the host is logged before the request runs; answers are logged at the end, when
    // their final length is known.
    if (!in)
        record.data.assign(data, data + record.wLength);
    // A stall is the default: a request that no branch below recognises, or that m_stall picks,
    // keeps this result.
    int result = -EPIPE;
    if (!(m_stall && m_stall(record))) {
        // Bits 5 and 6 of bmRequestType give the kind: 0 is standard, 0x20 is class. The low five
        // bits name the recipient, where 1 is an interface.
        if ((record.bmRequestType & 0x60) == 0) {
            // Standard requests.
            if (record.bRequest == 6 && in) {
                // The high byte of wValue is the descriptor type and the low byte its index:
                // 0x0302 asks for string 2.
                const uint8_t type = record.wValue >> 8;
                const uint8_t index = record.wValue & 0xFF;
                std::vector<uint8_t> answer;
                if (type == 1) {
                    answer.assign(m_descriptors.begin(), m_descriptors.begin() + 18);
                } else if (type == 2 && index == 0) {
                    answer.assign(m_descriptors.begin() + 18, m_descriptors.end());
                } else if (type == 3) {
                    static const char* const strings[] = {nullptr, "Mardoxa", "QIV Scanner Camera",
                                                          "QIV-SIM-0001"};
                    if (index == 0) {
                        // String 0 lists the supported languages, here only 0x0409 (US English);
                        // this is why the table's null entry is never read.
                        answer = {4, 3, 0x09, 0x04};
                    } else if (index < 4) {
                        const std::string s = strings[index];
                        // Strings travel as UTF-16LE after two header bytes, so the 12 characters
                        // of the serial number take 2 + 24 = 26 bytes.
                        answer = {static_cast<uint8_t>(2 + 2 * s.size()), 3};
                        for (char c : s)
                            answer.insert(answer.end(), {static_cast<uint8_t>(c), 0});
                    }
                } else if (type == 6) {
                    // High-speed only device: the qualifier describes it at full speed.
                    answer = {10, 6, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, 0, 0};
                }
                if (!answer.empty()) {
                    // Hosts often ask for a short prefix first, such as the 9 bytes that hold a
                    // configuration's total length, so the answer is cut to wLength.
                    result = static_cast<int>(std::min<size_t>(answer.size(), record.wLength));
                    std::memcpy(data, answer.data(), static_cast<size_t>(result));
                }
            } else if (record.bRequest == 0 && in) {
                const size_t n = std::min<size_t>(2, record.wLength);
                std::memset(data, 0, n);
                result = static_cast<int>(n);
            }
        } else if ((record.bmRequestType & 0x60) == 0x20 && (record.bmRequestType & 0x1F) == 1) {
            result = ClassRequestLocked(setup, data);
        }
    }
    if (result >= 0 && in && m_short) {
        // The hook can only shorten a successful answer; a negative value or one not below the
        // result leaves it as it is.
        const int cut = m_short(record);
        if (cut >= 0 && cut < result)
            result = cut;
    }
    if (in && result > 0)
        record.data.assign(data, data + result);
    record.result = result;
    m_controls.push_back(std::move(record));
    return result;
}

// Routes a class request by interface and entity: the streaming interface, then the extension
// units, then the unit controls. The selector is the high byte of wValue; wIndex holds the
// interface in its low byte and the entity in its high byte.
int SimulatedScanner::ClassRequestLocked(const uint8_t* setup, uint8_t* data)
{
    const uint8_t request = setup[1];
    const uint8_t selector = setup[3];
    const uint8_t iface = setup[4];
    const uint8_t entity = setup[5];
    const uint16_t length = static_cast<uint16_t>(setup[6] | (setup[7] << 8));
    if (iface == 1 && entity == 0)
        return StreamingRequestLocked(request, selector, data, length);
    if (iface != 0)
        return -EPIPE;

    const bool isXu = std::any_of(m_config.extensionUnits.begin(), m_config.extensionUnits.end(),
                                  [entity](const ExtensionUnitSpec& x) { return x.unitId == entity; });
    if (isXu) {
        if (selector != 10 && selector != 11)
            return -EPIPE;
        if (request == 0x85 && length >= 2) { // GET_LEN
            data[0] = 8;
            data[1] = 0;
            return 2;
        }
        if (request == 0x86 && length >= 1) { // GET_INFO: get and set
            data[0] = 3;
            return 1;
        }
        // Transfers must have exactly the 8 bytes that GET_LEN reports.
        if (length != 8)
            return -EPIPE;
        // Register access takes two steps: a header through selector 10, then data through
        // selector 11. Byte 1 of the header is 0xAA for a write or 0xEA for a read, and byte 2 is
        // the register number. The header stays in force until the next one replaces it.
        if (request == 0x01) {
            if (selector == 10) {
                std::memcpy(m_xuHeader.data(), data, 8);
            } else if (m_xuHeader[1] == 0xAA) {
                std::array<uint8_t, 8> value;
                std::memcpy(value.data(), data, 8);
                m_registers[m_xuHeader[2]] = value;
            } else {
                return -EPIPE; // data without a write header
            }
            return 8;
        }
        if (request == 0x81) {
            if (selector == 10) {
                std::memcpy(data, m_xuHeader.data(), 8);
                return 8;
            }
            if (m_xuHeader[1] != 0xEA)
                return -EPIPE; // no read command pending
            const uint8_t cmd = m_xuHeader[2];
            const auto it = m_registers.find(cmd);
            // A register that was never written answers with a pattern made from its number: 0x20
            // gives 20 DF 51 49 56 01 02 03.
            std::array<uint8_t, 8> value = {cmd, static_cast<uint8_t>(~cmd), 0x51, 0x49, 0x56, 0x01, 0x02, 0x03};
            if (it != m_registers.end())
                value = it->second;
            std::memcpy(data, value.data(), 8);
            return 8;
        }
        return -EPIPE;
    }

    const auto it = m_unitControls.find({entity, selector});
    if (it == m_unitControls.end())
        return -EPIPE;
    Control& c = *it->second;
    if (request == 0x86 && length >= 1) {
        data[0] = 3;
        return 1;
    }
    // Value requests must match the control's size exactly; only the one-byte information request
    // above is exempt.
    if (length != c.size)
        return -EPIPE;
    // Writes the low c.size bytes, little-endian. In two bytes -180 is 0xFF4C, sent as 4C FF.
    auto encode = [&](int64_t v) {
        for (uint8_t i = 0; i < c.size; ++i)
            data[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
        return static_cast<int>(c.size);
    };
    switch (request) {
    case 0x01: {
        uint64_t raw = 0;
        for (uint8_t i = 0; i < c.size; ++i)
            raw |= static_cast<uint64_t>(data[i]) << (8 * i);
        int64_t v = static_cast<int64_t>(raw);
        // Extends the sign of a negative value: for FF4C in two bytes, bit 15 is set, so the bits
        // from 16 up are filled and the result is -180. No comparison with min and max follows.
        if (c.isSigned && c.size < 8 && (raw >> (8 * c.size - 1)) & 1)
            v = static_cast<int64_t>(raw | (~uint64_t(0) << (8 * c.size)));
        c.cur = v;
        return c.size;
    }
    case 0x81:
        return encode(c.cur);
    case 0x82:
        return encode(c.min);
    case 0x83:
        return encode(c.max);
    case 0x84:
        return encode(c.res);
    case 0x87:
        return encode(c.def);
    default:
        return -EPIPE;
    }
}

// Handles probe (selector 1) and commit (selector 2). Both are negotiated alike, but only a commit
// selects the stream's format and can start it.
int SimulatedScanner::StreamingRequestLocked(uint8_t request, uint8_t selector, uint8_t* data, uint16_t length)
{
    if (selector != 1 && selector != 2)
        return -EPIPE;
    if (length < 26)
        return -EPIPE;
    // The block grew from 26 bytes in the first version of the video class to 34 in 1.1. A host
    // using the short form gets only as many bytes as it asked for.
    const size_t n = std::min<size_t>(length, kUvcBlock);
    if (request == 0x01) {
        const uint8_t formatIndex = data[2];
        const uint8_t frameIndex = data[3];
        // Format and frame indexes count from 1, as in the descriptors; 0 or one beyond the list
        // stalls.
        if (formatIndex < 1 || formatIndex > m_config.formats.size())
            return -EPIPE;
        const FormatSpec& format = m_config.formats[formatIndex - 1];
        if (frameIndex < 1 || frameIndex > format.frames.size())
            return -EPIPE;
        std::vector<uint8_t> block(data, data + n);
        // A short block is padded to 34 bytes, so the fixed offsets written below exist.
        block.resize(kUvcBlock, 0);
        const FrameSpec& frame = format.frames[frameIndex - 1];
        const uint32_t frameSize = static_cast<uint32_t>(frame.width) * frame.height * 2;
        // The device fills in its own fields, little-endian: frame size at 18, payload size at 22,
        // clock frequency at 26. For 640 x 480 the size 614400 is stored as 00 60 09 00.
        for (int i = 0; i < 4; ++i) {
            block[18 + i] = static_cast<uint8_t>(frameSize >> (8 * i));
            block[22 + i] = static_cast<uint8_t>(3072u >> (8 * i));
            block[26 + i] = static_cast<uint8_t>(48000000u >> (8 * i));
        }
        block[30] = 3; // frame identifier and end-of-frame bits are used
        block[31] = block[32] = block[33] = 1;
        if (selector == 1) {
            m_probe = block;
        } else {
            m_commit = block;
            m_streamKind = format.kind;
            m_streamWidth = frame.width;
            m_streamHeight = frame.height;
            // The interval is taken from the host's block without a comparison with the
            // descriptor's list; 0 counts as 1.
            m_streamInterval = std::max<uint32_t>(get32(block.data() + 4), 1);
            m_inFrame = false;
            m_microframe = 0;
            m_streamFrame = 0;
            // Streaming starts at once if the alternate setting was chosen before the commit;
            // otherwise USBDEVFS_SETINTERFACE starts it.
            m_streaming = m_alt[1] != 0;
        }
        return static_cast<int>(n);
    }
    if (request == 0x81 || request == 0x82 || request == 0x83 || request == 0x87) {
        // Current, minimum, maximum and default all return the last block set; before the first
        // one they stall.
        const std::vector<uint8_t>& block = selector == 1 ? m_probe : m_commit;
        if (block.empty())
            return -EPIPE;
        std::memcpy(data, block.data(), n);
        return static_cast<int>(n);
    }
    return -EPIPE;
}

// Returns the payload of a frame, made once per format, size and pattern and then cached. Frames 3
// and 11 share one entry, since both are pattern 3. The shared pointer lets the frame in progress
// and the sent history use the same bytes without copying.
std::shared_ptr<const std::vector<uint8_t>> SimulatedScanner::FrameBytesLocked(uint64_t number)
{
    const uint64_t pattern = number % kPatternCount;
    const auto key = std::make_tuple(m_streamKind, m_streamWidth, m_streamHeight, pattern);
    auto it = m_cache.find(key);
    if (it != m_cache.end())
        return it->second;
    std::vector<uint8_t> bytes;
    if (m_streamKind == 4) {
        bytes = MakeYuyv(m_streamWidth, m_streamHeight, pattern);
    } else {
        std::vector<uint8_t> bgr;
        MakeImage(m_streamWidth, m_streamHeight, pattern, bgr);
        tjhandle tj = tjInitCompress();
        unsigned char* jpeg = nullptr;
        unsigned long jpegSize = 0;
        if (!tj || tjCompress2(tj, bgr.data(), m_streamWidth, 0, m_streamHeight, TJPF_BGR, &jpeg, &jpegSize,
                               TJSAMP_422, 90, 0) != 0)
            throw std::runtime_error("TurboJPEG could not encode a test frame");
        bytes.assign(jpeg, jpeg + jpegSize);
        tjFree(jpeg);
        tjDestroy(tj);
        if (m_config.mjpegWithoutHuffman)
            bytes = stripHuffmanTables(bytes);
    }
    auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    m_cache.emplace(key, shared);
    return shared;
}

bool SimulatedScanner::StartFrameLocked()
{
    // An interval in 100 ns units divided by 1250 gives microframes. At 333333, frame 1 is due at
    // microframe 266 and frame 2 at 533; multiplying before dividing keeps the rounding from
    // adding up.
    const uint64_t start = m_streamFrame * m_streamInterval / 1250; // microframes of 125 us
    if (m_microframe < start)
        return false;
    m_frameBytes = FrameBytesLocked(m_frameNumber);
    m_frameOffset = 0;
    m_frameDamaged = false;
    m_inFrame = true;
    // The identifier bit alternates from frame to frame, which lets a receiver notice a new frame
    // even if the last packet went missing.
    m_fid = static_cast<uint8_t>(m_frameNumber & 1);
    return true;
}

// Advances the stream by one microframe per packet and writes the payloads into urb. A null urb
// stands for 32 microframes in which no transfer was waiting: time and frame position move on, but
// the data is dropped and the frame counts as damaged.
void SimulatedScanner::FillUrbLocked(Urb* urb)
{
    usbdevfs_urb* u = urb ? urb->Get() : nullptr;
    uint8_t* bytes = urb ? urb->Bytes() : nullptr;
    const bool isIso = u != nullptr;
    const int packets = isIso ? u->number_of_packets : 32;
    size_t offset = 0;
    for (int i = 0; i < packets; ++i) {
        const size_t capacity = isIso ? u->iso_frame_desc[i].length : 0;
        size_t length = 0;
        if (m_streaming && (m_inFrame || StartFrameLocked())) {
            // Bit 7 ends the header, 0x0C announces both time stamps and bit 0 is the frame
            // identifier. An odd frame thus has 0x8D, and 0x8F in its last packet, where the
            // end-of-frame bit is added.
            uint8_t info = static_cast<uint8_t>(0x80 | 0x0C | m_fid);
            const size_t remaining = m_frameBytes->size() - m_frameOffset;
            if (bytes && capacity > kHeaderLength && offset + capacity <= static_cast<size_t>(u->buffer_length)) {
                // A 3072-byte packet carries 3060 bytes of image, so a YUYV frame of 614400 bytes
                // takes 201 packets.
                const size_t n = std::min(remaining, capacity - kHeaderLength);
                uint8_t* p = bytes + offset;
                std::memcpy(p + kHeaderLength, m_frameBytes->data() + m_frameOffset, n);
                m_frameOffset += n;
                if (m_frameOffset == m_frameBytes->size())
                    info |= 0x02;
                p[0] = kHeaderLength;
                p[1] = info;
                const uint32_t pts = static_cast<uint32_t>(m_frameNumber * 1000);
                std::memcpy(p + 2, &pts, 4);
                const uint32_t scr = static_cast<uint32_t>(m_microframe);
                std::memcpy(p + 6, &scr, 4);
                // Eight microframes make one 1 ms bus frame, whose number belongs in these last
                // two header bytes.
                p[10] = static_cast<uint8_t>(m_microframe >> 3);
                p[11] = 0;
                length = kHeaderLength + n;
            } else {
                // No transfer took this microframe: its payload is lost.
                const size_t n = std::min<size_t>(remaining, 3072 - kHeaderLength);
                m_frameOffset += n;
                m_frameDamaged = true;
            }
            if (m_frameOffset == m_frameBytes->size()) {
                // A frame that lost any payload is only counted. Intact frames enter the history
                // and wake WaitFramesSent(), so tests compare only against images sent whole.
                if (m_frameDamaged) {
                    ++m_framesDamaged;
                } else {
                    ++m_framesSent;
                    m_sent.push_back(SentFrame{m_frameNumber, m_streamKind, m_streamWidth, m_streamHeight,
                                               m_frameBytes});
                    if (m_sent.size() > kSentKept)
                        m_sent.pop_front();
                    m_sentCond.notify_all();
                }
                // Both counters move on for damaged frames too: one selects the image, the other
                // the due time since the stream began.
                ++m_frameNumber;
                ++m_streamFrame;
                m_inFrame = false;
            }
        }
        if (isIso) {
            // A packet between frames, or before the next one is due, is a valid empty packet:
            // length 0 and status 0.
            u->iso_frame_desc[i].actual_length = static_cast<unsigned>(length);
            u->iso_frame_desc[i].status = 0;
        }
        // Packets sit at fixed distances in the buffer, so the offset grows by the packet's
        // capacity and not by the bytes written.
        offset += capacity;
        ++m_microframe;
    }
    if (u) {
        u->status = 0;
        u->actual_length = 0;
        u->error_count = 0;
    }
}

// Wakes every 32 * 125 us = 4 ms and completes at most one isochronous URB, the oldest. URBs of 32
// packets therefore run in real time. The mutex is taken only after the sleep, so ioctls are
// served in between.
void SimulatedScanner::StreamLoop()
{
    using clock = std::chrono::steady_clock;
    const auto tick = std::chrono::microseconds(125 * 32);
    auto next = clock::now();
    while (!m_stop) {
        next += tick;
        const auto now = clock::now();
        if (next < now - std::chrono::milliseconds(200))
            next = now; // far behind (debugger, overloaded machine): do not burst
        std::this_thread::sleep_until(next);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_disconnected || !m_streaming)
            continue;
        if (!m_pendingIso.empty()) {
            std::unique_ptr<Urb> urb = std::move(m_pendingIso.front());
            m_pendingIso.pop_front();
            FillUrbLocked(urb.get());
            CompleteLocked(std::move(urb));
        } else {
            // Keeps the frame schedule running while the host has no transfer queued.
            FillUrbLocked(nullptr);
        }
    }
}

// Flags the device as gone and fails the parked URBs before the removal is announced, so whoever
// reacts to the event already finds ENODEV and reapable URBs. The mutex is released before the
// event is sent, because the reaction may issue ioctls that need it.
void SimulatedScanner::Unplug()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_disconnected = true;
        m_streaming = false;
        for (auto* queue : {&m_pendingIso, &m_pendingInterrupt}) {
            while (!queue->empty()) {
                std::unique_ptr<Urb> urb = std::move(queue->front());
                queue->pop_front();
                usbdevfs_urb* u = urb->Get();
                u->status = -ESHUTDOWN;
                u->actual_length = 0;
                // Receivers read the status per packet, so each one is marked as shut down.
                if (u->type == USBDEVFS_URB_TYPE_ISO)
                    for (int i = 0; i < u->number_of_packets; ++i) {
                        u->iso_frame_desc[i].actual_length = 0;
                        u->iso_frame_desc[i].status = -ESHUTDOWN;
                    }
                CompleteLocked(std::move(urb));
            }
        }
    }
    umockdev_testbed_uevent(m_bus.Testbed(), m_sysPath.c_str(), "remove");
    umockdev_testbed_remove_device(m_bus.Testbed(), m_sysPath.c_str());
}

// The predicate runs inside HandleControlLocked() with m_mutex held, so it must not call this
// object's locking methods. An empty function turns stalling off.
void SimulatedScanner::SetStall(std::function<bool(const ControlRecord&)> predicate)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stall = std::move(predicate);
}

// The function returns the number of bytes to keep, or a negative value to leave the answer alone.
// Like the stall predicate, it runs under m_mutex.
void SimulatedScanner::SetShortAnswer(std::function<int(const ControlRecord&)> predicate)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_short = std::move(predicate);
}

// Returns a copy, which stays unchanged while further requests are logged.
std::vector<ControlRecord> SimulatedScanner::Controls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_controls;
}

void SimulatedScanner::ClearControls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_controls.clear();
}

std::set<unsigned> SimulatedScanner::ClaimedInterfaces() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_claimed;
}

std::map<unsigned, unsigned> SimulatedScanner::AltSettings() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_alt;
}

int SimulatedScanner::ResetCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_resets;
}

bool SimulatedScanner::KernelDriverBound() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_driverBound;
}

std::vector<uint8_t> SimulatedScanner::CommittedBlock() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commit;
}

// An unknown unit or selector gives 0, which cannot be told from a control whose value is 0.
int64_t SimulatedScanner::ControlValue(uint8_t unitId, uint8_t selector) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_unitControls.find({unitId, selector});
    return it == m_unitControls.end() ? 0 : it->second->cur;
}

// Changes the value as if the device had done so itself: no request is logged, no range is checked
// and unknown controls are ignored.
void SimulatedScanner::SetControlValue(uint8_t unitId, uint8_t selector, int64_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_unitControls.find({unitId, selector});
    if (it != m_unitControls.end())
        it->second->cur = value;
}

// A register never written is returned as eight zeros here, whereas a read over USB answers with
// the pattern made from its number.
std::array<uint8_t, 8> SimulatedScanner::Register(uint8_t command) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_registers.find(command);
    return it == m_registers.end() ? std::array<uint8_t, 8>{} : it->second;
}

void SimulatedScanner::SetRegister(uint8_t command, const std::array<uint8_t, 8>& value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_registers[command] = value;
}

// Holds at most the last 64 intact frames, oldest first; FramesSent() goes on counting beyond
// that.
std::vector<SentFrame> SimulatedScanner::SentFrames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_sent.begin(), m_sent.end()};
}

uint64_t SimulatedScanner::FramesSent() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_framesSent;
}

uint64_t SimulatedScanner::FramesDamaged() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_framesDamaged;
}

int SimulatedScanner::PendingIsoUrbs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_pendingIso.size());
}

// Waits for a total counted since construction, so to wait for n more frames pass FramesSent() +
// n. Returns at once if the total is already reached, and false when the time runs out.
bool SimulatedScanner::WaitFramesSent(uint64_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_sentCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_framesSent >= count; });
}

void SimulatedScanner::MakeImage(uint16_t width, uint16_t height, uint64_t number, std::vector<uint8_t>& bgr)
{
    bgr.resize(static_cast<size_t>(width) * height * 3);
    const int n = static_cast<int>(number % kPatternCount);
    // Smooth gradients with a bright block whose place tells the frame apart.
    const int bx = (n * width) / static_cast<int>(kPatternCount);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &bgr[(static_cast<size_t>(y) * width + x) * 3];
            // The block is width / 16 wide and fills the second quarter of the height. At 640 x
            // 480, pattern 3 puts it at columns 240 to 279 and rows 120 to 239.
            const bool block = x >= bx && x < bx + width / 16 && y >= height / 4 && y < height / 2;
            // The lower bound of 1 keeps the division defined for images one pixel wide.
            p[0] = block ? 250 : static_cast<uint8_t>(x * 255 / std::max(1, width - 1));
            p[1] = block ? 250 : static_cast<uint8_t>(y * 255 / std::max(1, height - 1));
            p[2] = block ? 250 : static_cast<uint8_t>(64 + n * 16);
        }
    }
}

// Builds packed YUYV directly, without a conversion from BGR, so the expected bytes are known
// exactly. Sums wrap at 256, and with an odd width the last column stays zero.
std::vector<uint8_t> SimulatedScanner::MakeYuyv(uint16_t width, uint16_t height, uint64_t number)
{
    std::vector<uint8_t> yuyv(static_cast<size_t>(width) * height * 2);
    const unsigned n = static_cast<unsigned>(number % kPatternCount);
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned g = 0; g < width / 2u; ++g) {
            // Four bytes cover two pixels: luma, U, luma, V. For row 1, pair 2 of pattern 0 they
            // are 5, 17, 6, 17.
            uint8_t* p = &yuyv[(static_cast<size_t>(y) * width + 2 * g) * 2];
            p[0] = static_cast<uint8_t>(2 * g + y + 16 * n);
            p[1] = static_cast<uint8_t>(5 * g + 7 * y + 30 * n);
            p[2] = static_cast<uint8_t>(2 * g + 1 + y + 16 * n);
            p[3] = static_cast<uint8_t>(3 * g + 11 * y + 50 * n);
        }
    }
    return yuyv;
}

// Describes the device in umockdev's text format with the main attributes that Attach() sets, so
// both have to change together. Lines begin with P for the path, N for the node, E for properties,
// A for attributes and H for binary attributes in hex.
std::string SimulatedScanner::UmockdevRecord() const
{
    std::string r = "P: " + m_sysPath.substr(std::string("/sys").size()) + "\n";
    const std::string node = DevNode();
    r += "N: " + node.substr(std::string("/dev/").size()) + "\n";
    r += "E: DEVNAME=" + node + "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\n";
    char buf[64];
    std::snprintf(buf, sizeof(buf), "E: BUSNUM=%03u\nE: DEVNUM=%03u\n", m_config.busnum, m_config.devnum);
    r += buf;
    r += "E: PRODUCT=" + hex4(m_config.vendorId) + "/" + hex4(m_config.productId) + "/100\n";
    // The doubled backslash writes a literal \n, the format's escape for the line end inside the
    // attribute value; the real newline ends the record line.
    r += "A: busnum=" + std::to_string(m_config.busnum) + "\\n\n";
    r += "A: devnum=" + std::to_string(m_config.devnum) + "\\n\n";
    r += "A: speed=" + m_config.speed + "\\n\n";
    r += "A: idVendor=" + hex4(m_config.vendorId) + "\\n\n";
    r += "A: idProduct=" + hex4(m_config.productId) + "\\n\n";
    r += "A: bConfigurationValue=" + std::to_string(m_config.activeConfiguration) + "\\n\n";
    r += "A: manufacturer=Mardoxa\\n\nA: product=QIV Scanner Camera\\n\nA: serial=QIV-SIM-0001\\n\n";
    r += "A: version= 2.00\\n\n";
    const unsigned minor = (m_config.busnum - 1u) * 128u + (m_config.devnum - 1u);
    r += "A: dev=189:" + std::to_string(minor) + "\\n\n";
    r += "H: descriptors=";
    for (uint8_t b : m_descriptors) {
        std::snprintf(buf, sizeof(buf), "%02X", b);
        r += buf;
    }
    r += "\n";
    return r;
}

// Refuses to run without the preload library, since only that redirects file and ioctl access to
// the testbed.
SimulatedBus::SimulatedBus()
{
    if (!InMockEnvironment())
        throw std::runtime_error("the umockdev preload library is not loaded");
    m_testbed = umockdev_testbed_new();
}

SimulatedBus::~SimulatedBus()
{
    // The scanners go first, because their destructors still detach ioctl handlers from the
    // testbed.
    m_devices.clear();
    g_object_unref(m_testbed);
}

// The returned scanner belongs to the bus and lives until the bus is destroyed.
SimulatedScanner& SimulatedBus::AddScanner(const ScannerConfig& config)
{
    m_devices.emplace_back(new SimulatedScanner(*this, config));
    return *m_devices.back();
}

std::string SimulatedBus::RootDir() const
{
    gchar* root = umockdev_testbed_get_root_dir(m_testbed);
    std::string result = root;
    g_free(root);
    return result;
}

bool SimulatedBus::InMockEnvironment()
{
    // A symbol that only the preload library defines.
    return dlsym(RTLD_DEFAULT, "ioctl_tree_new_from_text") != nullptr;
}

} // namespace qivsim
