/*
 * Runs isochronous video streaming from a USB camera through libusb. Adding a frame size probes
 * the device for its discrete frame intervals; StartCapture stores the callback and allocates
 * transfers; SetFormat stops the current rate, commits the new one and submits its transfers.
 * Completions enter through cb, feed their packets to the assembler and go out again until
 * streaming stops. m_switchMutex puts allocation, switching and closing in order, m_mutex guards
 * the state shared with the completions, and the tracker's count tells when buffers may be freed.
 */
#include "CStreamingControl.h"

#include <chrono>
#include <cstring>
#include <iostream>

#include "CVideoControl.h"

const char* usupported_usb_speed::what() const noexcept
{
    return "Unsupported USB speed";
}

namespace libusb_based {

namespace {

// UVC class requests carry the control selector in the high byte of wValue: 0x01 is probe, 0x02 is
// commit.
constexpr uint16_t kVsProbeControl = 0x0100;
constexpr uint16_t kVsCommitControl = 0x0200;
constexpr unsigned kIsoTimeoutMs = 5000;
// How long a switch or a close waits for cancelled transfers to come back.
constexpr int kCancelWaitMs = 3000;

} // namespace

void CTransferTracker::Add()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_count;
}

void CTransferTracker::Done()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The count is held at zero, so a surplus Done cannot leave it at -1, where WaitIdle's test
    // for exactly zero would fail.
    if (--m_count <= 0) {
        m_count = 0;
        m_idle.notify_all();
    }
}

int CTransferTracker::Count()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

bool CTransferTracker::WaitIdle(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is tested under the lock before waiting, so an idle tracker returns true at
    // once and a notification sent earlier is not missed.
    return m_idle.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_count == 0; });
}

STransferData::STransferData()
{
    // The probe fills in a few fields but sends the whole block, so the other bytes must have a
    // defined value.
    std::memset(block, 0, sizeof(block));
}

STransferData::~STransferData()
{
    ClearResources();
}

void STransferData::Alloc(const std::shared_ptr<CUSBDevice>& device, uint8_t endpointAddress,
                          libusb_transfer_cb_fn callback, void* userData)
{
    // A repeated StartCapture reuses the transfers: they may be circulating.
    if (m_allocated)
        return;
    libusb_device_handle* handle = device ? device->GetUSBDeviceHandle() : nullptr;
    // A rate whose endpoint was found in no alternate setting still has zero lengths here and gets
    // no transfers.
    if (!handle || transferLength == 0 || packetCount == 0)
        return;
    for (size_t i = 0; i < kTransferCount; ++i) {
        transfers[i] = libusb_alloc_transfer(static_cast<int>(packetCount));
        buffers[i] = new (std::nothrow) uint8_t[transferLength];
        if (!transfers[i] || !buffers[i]) {
            // Set first, because ClearResources returns at once while the flag is false. Slots not
            // reached yet are null, which both libusb_free_transfer and delete[] accept.
            m_allocated = true;
            ClearResources();
            std::cout << "[STransferData::Alloc] out of memory\n" << std::flush;
            return;
        }
        libusb_fill_iso_transfer(transfers[i], handle, endpointAddress, buffers[i], static_cast<int>(transferLength),
                                 static_cast<int>(packetCount), callback, userData, kIsoTimeoutMs);
        // Each packet gets an equal slice of the buffer: 32 packets of 3072 bytes fill the 98304
        // bytes exactly. OnFrame relies on this even spacing to find a packet's data.
        libusb_set_iso_packet_lengths(transfers[i], packetLength);
    }
    m_allocated = true;
}

void STransferData::ClearResources()
{
    if (!m_allocated)
        return;
    for (size_t i = 0; i < kTransferCount; ++i) {
        if (transfers[i])
            libusb_free_transfer(transfers[i]);
        delete[] buffers[i];
        transfers[i] = nullptr;
        buffers[i] = nullptr;
    }
    m_allocated = false;
}

void STransferData::Abandon()
{
    transfers.fill(nullptr);
    buffers.fill(nullptr);
    m_allocated = false;
}

CFrame::CFrame(std::shared_ptr<CUSBDevice> device, const VSFrame& frame, uint8_t formatIndex,
               uint8_t endpointAddress, const libusb_interface& streamingInterface)
    : m_device(std::move(device))
    , m_interfaceNumber(streamingInterface.num_altsetting > 0 ? streamingInterface.altsetting[0].bInterfaceNumber : 0)
    , m_frameIndex(frame.bFrameIndex())
    , m_endpointAddress(endpointAddress)
{
    libusb_device* dev = m_device->GetUSBDevice();
    const int speed = dev ? libusb_get_device_speed(dev) : LIBUSB_SPEED_UNKNOWN;
    const size_t intervals = frame.DiscreteIntervalCount();
    for (size_t i = 0; i < intervals; ++i) {
        // Intervals are in units of 100 ns and go into the block low byte first: 333333 is
        // 0x00051615, so b[4] to b[7] become 0x15, 0x16, 0x05, 0x00.
        const uint32_t interval = frame.dwFrameInterval(i);
        if (interval == 0)
            continue;
        auto data = std::make_shared<STransferData>();
        uint8_t* b = data->block;
        b[0] = 1; // bmHint: frame interval fixed
        b[2] = formatIndex;
        b[3] = m_frameIndex;
        b[4] = static_cast<uint8_t>(interval);
        b[5] = static_cast<uint8_t>(interval >> 8);
        b[6] = static_cast<uint8_t>(interval >> 16);
        b[7] = static_cast<uint8_t>(interval >> 24);
        b[34] = m_interfaceNumber;
        if (m_device->ControlTransfer(kRequestTypeClassOut, kUvcSetCur, kVsProbeControl, m_interfaceNumber, b,
                                      kProbeBlockSize, kControlTimeoutMs) < 1)
            break;
        // Reads the device's answer over the proposal, so the block that SubmitTransfer later
        // commits holds the values the device agreed to. A failure in either request ends the
        // loop: rates already stored stay usable, while this interval and the later ones are not
        // offered.
        if (m_device->ControlTransfer(kRequestTypeClassIn, kUvcGetCur, kVsProbeControl, m_interfaceNumber, b,
                                      kProbeBlockSize, kControlTimeoutMs) < 1)
            break;
        for (int a = 0; a < streamingInterface.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = streamingInterface.altsetting[a];
            bool hasEndpoint = false;
            for (int e = 0; e < alt.bNumEndpoints; ++e)
                hasEndpoint = hasEndpoint || alt.endpoint[e].bEndpointAddress == m_endpointAddress;
            if (!hasEndpoint) {
                data->packetLength = 0;
                continue;
            }
            if (speed == LIBUSB_SPEED_HIGH || speed == LIBUSB_SPEED_SUPER || speed == LIBUSB_SPEED_SUPER_PLUS) {
                data->transferLength = kStreamTransferLength;
                data->packetCount = kStreamPacketCount;
                data->packetLength = kStreamPacketLength;
            } else if (speed == LIBUSB_SPEED_UNKNOWN || speed == LIBUSB_SPEED_LOW || speed == LIBUSB_SPEED_FULL) {
                throw usupported_usb_speed();
            } else {
                data->packetLength = 0;
            }
            // If several alternate settings carry the endpoint, the last one in descriptor order
            // is kept.
            data->altSetting = alt.bAlternateSetting;
            data->interfaceNumber = alt.bInterfaceNumber;
        }
        // Rates above 255 fps wrap around in the 8-bit key, for the lookups too.
        const auto key = static_cast<uint8_t>(10000000u / interval);
        m_rates[key] = data;
    }
}

CFrame::~CFrame()
{
    ClearResources();
}

void CFrame::AllocTransfers(libusb_transfer_cb_fn callback, void* userData)
{
    for (auto& rate : m_rates)
        rate.second->Alloc(m_device, m_endpointAddress, callback, userData);
}

// The order matters: the rate is committed, then the alternate setting that holds the isochronous
// endpoint is selected, then beforeSubmit publishes the caller's state, and then the transfers go
// out. A completion that arrived before that state was set would find streaming off and would not
// resubmit itself.
int CFrame::SubmitTransfer(uint8_t fps, CTransferTracker& tracker, const std::function<void()>& beforeSubmit)
{
    const auto it = m_rates.find(fps);
    if (it == m_rates.end())
        return -1;
    const std::shared_ptr<STransferData> rate = it->second;
    const int committed = m_device->ControlTransfer(kRequestTypeClassOut, kUvcSetCur, kVsCommitControl,
                                                    m_interfaceNumber, rate->block, kProbeBlockSize,
                                                    kControlTimeoutMs);
    if (committed <= 0)
        return committed;
    if (libusb_device_handle* handle = m_device->GetUSBDeviceHandle())
        libusb_set_interface_alt_setting(handle, rate->interfaceNumber, rate->altSetting);
    if (beforeSubmit)
        beforeSubmit();
    m_running = rate;
    // Without a prior StartCapture there are no transfers: the rate is committed and selected, but
    // nothing is submitted. A later StartCapture just allocates, so SetFormat has to be called
    // again to start the flow.
    if (!rate->IsAllocated())
        return 0;
    int submitted = 0;
    for (libusb_transfer* transfer : rate->transfers) {
        tracker.Add(); // before the submission: the completion may come at once
        if (libusb_submit_transfer(transfer) == 0)
            ++submitted;
        else
            tracker.Done();
    }
    // One accepted transfer out of the 100 is enough to count as success; the refused ones have
    // already been taken off the tracker.
    if (submitted == 0) {
        m_running.reset();
        return -1;
    }
    return 0;
}

// Takes no lock itself; StopStreaming calls it with m_switchMutex held, which keeps m_running from
// changing under it. Cancelling is just a request: the transfers come back later through cb, so
// their memory must stay until the tracker is idle.
void CFrame::CancelTransfer()
{
    if (m_running)
        CancelTransfer(m_running);
    m_running.reset();
}

void CFrame::CancelTransfer(const std::shared_ptr<STransferData>& rate)
{
    if (!rate || !rate->IsAllocated())
        return;
    for (libusb_transfer* transfer : rate->transfers)
        libusb_cancel_transfer(transfer); // transfers already back answer NOT_FOUND
}

void CFrame::ClearResources()
{
    for (auto& rate : m_rates)
        rate.second->ClearResources();
}

// Dropping the pointers also turns the ClearResources call in the destructor into a no-op for
// these rates.
void CFrame::AbandonResources()
{
    for (auto& rate : m_rates)
        rate.second->Abandon();
}

int CFrame::ReadFrame(cv::Mat&)
{
    libusb_device_handle* handle = m_device->GetUSBDeviceHandle();
    if (!handle)
        return LIBUSB_ERROR_NO_DEVICE;
    int transferred = 0;
    // Endpoint 0x83 is endpoint 3 with the IN direction bit set. The result is libusb's code, 0 on
    // success even for a short read, as the byte count is not passed on.
    return libusb_interrupt_transfer(handle, 0x83, m_statusBuffer, sizeof(m_statusBuffer), &transferred, 1000);
}

CFormat::CFormat(const VSFormat& format)
    : m_formatIndex(format.bFormatIndex())
{
}

std::shared_ptr<CFrame> CFormat::AddFrame(const std::shared_ptr<CUSBDevice>& device, const VSFrame& frame,
                                          uint8_t endpointAddress, const libusb_interface& streamingInterface)
{
    const SGeometry size{frame.wWidth(), frame.wHeight()};
    // Three bytes per pixel are needed for a BGR image: 1920 x 1080 takes 6220800 bytes. The
    // size_t cast keeps the product out of int, which 65535 x 65535 would overflow.
    if (size.width == 0 || size.height == 0 ||
        static_cast<size_t>(size.width) * size.height * 3 > kFrameBufferSize) {
        std::cout << "[CFormat::AddFrame] refused frame size " << size.width << "x" << size.height << std::endl;
        return {};
    }
    // Tested before the CFrame is built, because its constructor sends probe requests to the
    // device.
    if (m_frames.count(size))
        return {};
    auto created = std::make_shared<CFrame>(device, frame, m_formatIndex, endpointAddress, streamingInterface);
    m_frames.emplace(size, created);
    return created;
}

std::shared_ptr<CFrame> CFormat::GetFrame(uint16_t width, uint16_t height, int) const
{
    const auto it = m_frames.find(SGeometry{width, height});
    return it == m_frames.end() ? nullptr : it->second;
}

void CFormat::AllocTransfers(libusb_transfer_cb_fn callback, void* userData)
{
    for (auto& frame : m_frames)
        frame.second->AllocTransfers(callback, userData);
}

void LIBUSB_CALL cb(libusb_transfer* transfer)
{
    // user_data is the object that StartCapture passed as this, so the control must outlive its
    // transfers; the destructor's Close waits for them.
    static_cast<CStreamingControl*>(transfer->user_data)->OnFrame(transfer);
}

CStreamingControl::CStreamingControl(std::shared_ptr<CUSBDevice> device, uint8_t interfaceNumber,
                                     uint8_t endpointAddress)
    : m_device(std::move(device))
    , m_interfaceNumber(interfaceNumber)
    , m_endpointAddress(endpointAddress)
{
    std::cout << "instantiating libusb based CStreamingControl::CStreamingControl" << std::endl;
    m_device->ClaimInterface(m_interfaceNumber);
}

CStreamingControl::~CStreamingControl()
{
    Close(); // frees the transfers, or abandons them when some never came back
    m_formats.clear();
}

std::shared_ptr<CFormat> CStreamingControl::AddFormat(uint8_t kind, const VSFormat& format)
{
    if (m_formats.count(kind))
        return {};
    auto created = std::make_shared<CFormat>(format);
    m_formats.emplace(kind, created);
    return created;
}

std::shared_ptr<CFrame> CStreamingControl::AddFrame(const libusb_interface& streamingInterface,
                                                    const std::shared_ptr<CFormat>& format, const VSFrame& frame)
{
    // AddFormat returns an empty pointer for a kind that exists already, so its result can be
    // passed here untested.
    if (!format)
        return {};
    return format->AddFrame(m_device, frame, m_endpointAddress, streamingInterface);
}

void CStreamingControl::StartCapture(FrameCallback callback)
{
    {
        // Released before m_switchMutex is taken. SetFormat and Close lock m_switchMutex first and
        // m_mutex inside it, so holding both here in the opposite order could deadlock.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_callback = std::move(callback);
    }
    std::lock_guard<std::mutex> sw(m_switchMutex);
    for (auto& format : m_formats)
        format.second->AllocTransfers(&libusb_based::cb, this);
}

void CStreamingControl::StopStreaming()
{
    std::shared_ptr<CFrame> current;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Cleared under m_mutex, the lock OnFrame holds while it resubmits. A completion therefore
        // either resubmitted before this point, and is caught by the cancel below, or sees 0 and
        // retires its transfer.
        m_running = 0;
        m_assembler.Reset();
        current = m_currentFrame;
    }
    // Outside the streaming mutex: the completions of the cancelled transfers take it.
    if (current)
        current->CancelTransfer();
    if (!m_tracker.WaitIdle(kCancelWaitMs)) {
        // Nothing sets this flag back, so Close then abandons the transfers of every frame size,
        // not just those of the rate that was running.
        m_transfersStuck = true;
        std::cout << "[CStreamingControl::SetFormat] cancelled transfers did not complete, they are not freed"
                  << std::endl;
    }
}

int CStreamingControl::SetFormat(uint8_t format, uint16_t width, uint16_t height, uint32_t fps)
{
    std::lock_guard<std::mutex> sw(m_switchMutex);
    const auto formatIt = m_formats.find(format);
    if (formatIt == m_formats.end())
        return -1;
    const std::shared_ptr<CFrame> frame = formatIt->second->GetFrame(width, height);
    const auto rateKey = static_cast<uint8_t>(fps);
    // A combination that is not offered leaves a running stream untouched.
    if (!frame || !frame->HasRate(rateKey))
        return -1;

    // Must finish before the new rate is committed, since old completions would otherwise see
    // m_running at 1 again and resubmit transfers of the former rate.
    StopStreaming();

    std::shared_ptr<CFrame> previousFrame;
    uint16_t previousWidth = 0;
    uint16_t previousHeight = 0;
    uint32_t previousFps = 0;
    uint8_t previousFormat = 0;
    bool stateSet = false;
    // The lambda runs inside SubmitTransfer, after the commit and before the first submission. If
    // the commit fails it never runs, stateSet stays false and there is nothing to undo.
    const int ret = frame->SubmitTransfer(rateKey, m_tracker, [&] {
        std::lock_guard<std::mutex> lock(m_mutex);
        previousFrame = m_currentFrame;
        previousWidth = m_width;
        previousHeight = m_height;
        previousFps = m_fps;
        previousFormat = m_format;
        m_assembler.Reset();
        m_assembler.SetStream(format, width, height);
        m_width = width;
        m_height = height;
        m_format = format;
        m_fps = fps;
        m_currentFrame = frame;
        m_running = 1;
        stateSet = true;
    });
    if (ret == 0)
        return 0;
    // Puts the reported size, rate and format back, but does not restart the former stream: its
    // transfers were cancelled above, and m_running stays 0 until a later SetFormat succeeds.
    if (stateSet) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = 0;
        m_currentFrame = previousFrame;
        m_width = previousWidth;
        m_height = previousHeight;
        m_fps = previousFps;
        m_format = previousFormat;
        m_assembler.SetStream(previousFormat, previousWidth, previousHeight);
    }
    return -1;
}

void CStreamingControl::Close()
{
    std::lock_guard<std::mutex> sw(m_switchMutex);
    StopStreaming();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_currentFrame.reset();
    }
    // 255 marks the interface as released, so the destructor's Close after an explicit one does
    // not release it twice.
    if (m_interfaceNumber != 255) {
        m_device->ReleaseInterface(m_interfaceNumber);
        m_interfaceNumber = 255;
    }
    // libusb frees a transfer through its device handle: free them while the handle is open.
    for (auto& format : m_formats)
        for (auto& frame : format.second->Frames()) {
            if (m_transfersStuck)
                frame.second->AbandonResources(); // still held by libusb: never freed
            else
                frame.second->ClearResources();
        }
}

// Called by libusb while it handles events. A transfer that goes out again stays counted in the
// tracker; one that is not resubmitted, because streaming stopped, it was cancelled or the
// submission failed, is counted off exactly once at the end.
void CStreamingControl::OnFrame(libusb_transfer* transfer)
{
    bool resubmitted = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_running) {
            if (transfer->status == LIBUSB_TRANSFER_COMPLETED && transfer->num_iso_packets > 0) {
                const size_t stride = transfer->iso_packet_desc[0].length;
                const size_t total = transfer->length > 0 ? static_cast<size_t>(transfer->length) : 0;
                for (int i = 0; i < transfer->num_iso_packets; ++i) {
                    const libusb_iso_packet_descriptor& packet = transfer->iso_packet_desc[i];
                    if (packet.status != LIBUSB_TRANSFER_COMPLETED)
                        continue;
                    const size_t offset = static_cast<size_t>(i) * stride;
                    // Testing offset first keeps the unsigned total - offset from wrapping. With a
                    // stride of 3072, packet 31 starts at 95232 and may hold up to 3072 bytes of
                    // the 98304; a packet that claims more is skipped.
                    if (offset > total || packet.actual_length > total - offset)
                        continue;
                    // Whatever the assembler calls from here runs with m_mutex held, so a frame
                    // callback must not call back into methods that lock it, such as
                    // DeliveredFrames.
                    m_assembler.ProcessPacket(transfer->buffer + offset, packet.actual_length, m_callback);
                }
            }
            // Time-outs and other errors are resubmitted too, so one failed transfer does not
            // shrink the set in circulation; a cancelled one is left to retire.
            if (transfer->status != LIBUSB_TRANSFER_CANCELLED)
                resubmitted = libusb_submit_transfer(transfer) == 0;
        }
    }
    if (!resubmitted)
        m_tracker.Done();
}

uint64_t CStreamingControl::DeliveredFrames()
{
    // Waits for a completion that is being processed, so the count is not read while the assembler
    // is working on a packet.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_assembler.GetDeliveredCount();
}

} // namespace libusb_based
