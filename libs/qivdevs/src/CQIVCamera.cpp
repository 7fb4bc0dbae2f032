/*
 * Ties the stream and the camera controls together and keeps the newest frame for callers that
 * poll. The streaming control hands a frame to update(), which copies it into a single slot under
 * the mutex and raises a flag; ReadFrame waits for that flag, copies the slot out and lowers it. A
 * frame not read in time is overwritten by the next one. Controls bypass the slot and go to the
 * video control.
 */
#include "CQIVCamera.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <thread>

namespace libusb_based {

namespace {

constexpr auto kWaitStep = std::chrono::milliseconds(300);

} // namespace

CQIVCamera::CQIVCamera(std::shared_ptr<CStreamingControl> streaming, std::shared_ptr<CVideoControl> video,
                       uint16_t productId, uint16_t vendorId)
    : m_streaming(std::move(streaming))
    , m_video(std::move(video))
    , m_vendorId(vendorId)
    , m_productId(productId)
{
    std::cout << "instantiating libusb based CQIVCamera::CQIVCamera" << std::endl;
}

int CQIVCamera::SetFormat(EVideoFormat format, uint16_t width, uint16_t height, uint32_t fps)
{
    // The streaming control is called outside the camera mutex (lock order:
    // streaming mutex, then camera mutex).
    const int ret = m_streaming->SetFormat(static_cast<uint8_t>(format), width, height, fps);
    // The wait depends on the format now in force, not on ret, so a refused switch also settles
    // when a format is still reported.
    const uint8_t current = m_streaming->GetFormat();
    if (current != 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Drops a frame left from before the switch, so the next ReadFrame waits for a newer one.
        m_newFrame = false;
        // Frame delivery waits on the mutex while the camera settles.
        std::this_thread::sleep_for(current == static_cast<uint8_t>(EVideoFormat::Uncompressed) ? kSettleUncompressed
                                                                                                 : kSettleCompressed);
    }
    return ret;
}

EVideoFormat CQIVCamera::GetFormat() const
{
    return static_cast<EVideoFormat>(m_streaming->GetFormat());
}

int CQIVCamera::SetControlValue(EVideoControl key, double& value)
{
    // A value of -5 gives 10000 / 32 = 312.5, cut to 312 units or 31.2 ms. The result stays in a
    // local, so the caller's value is unchanged.
    if (key == EVideoControl::Exposure) {
        // log2 of seconds to 100 us units, 5 ms .. 1 s.
        double raw = std::trunc(10000.0 * std::exp2(value));
        // NaN needs its own test because clamp would let it through; it becomes 50 units, which is
        // 5 ms.
        raw = std::isnan(raw) ? 50.0 : std::clamp(raw, 50.0, 10000.0);
        return m_video->Write(key, raw);
    }
    return m_video->Write(key, value);
}

int CQIVCamera::GetControlValue(EVideoControl key, double& value)
{
    switch (key) {
    case EVideoControl::Width:
        value = m_streaming->GetWidth();
        return 0;
    case EVideoControl::Height:
        value = m_streaming->GetHeight();
        return 0;
    case EVideoControl::FPS:
        value = m_streaming->GetFPS();
        return 0;
    case EVideoControl::Exposure: {
        double raw = 0;
        const int ret = m_video->Read(key, raw);
        // Taking off 0.5 before truncating rounds negative results to the nearest whole number:
        // 312 units give about -5.002, then -5.502, then -5. The raw > 0 test keeps zero out of
        // the logarithm.
        if (ret == 4 && raw > 0)
            value = std::trunc(std::log2(raw / 10000.0) - 0.5);
        return ret;
    }
    default:
        return m_video->Read(key, value);
    }
}

int CQIVCamera::StartCapture(FrameCallback callback)
{
    // With a caller's callback the slot is not fed, so ReadFrame gets no new frames.
    if (callback) {
        m_streaming->StartCapture(std::move(callback));
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Gives the first frame's interval a starting point; otherwise it would be measured from
        // the clock's epoch.
        m_currentTime = GetProcClock()->now();
    }
    // The lambda holds a bare pointer to this camera, so the stream has to stop before the camera
    // is destroyed.
    m_streaming->StartCapture([this](const cv::Mat& frame) { update(frame); });
    return 0;
}

void CQIVCamera::update(const cv::Mat& frame)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_previousTime = m_currentTime;
    m_currentTime = GetProcClock()->now();
    m_intervalMs = std::chrono::duration_cast<std::chrono::milliseconds>(m_currentTime - m_previousTime).count();
    // A deep copy is needed because the image is valid only during the callback.
    frame.copyTo(m_latest);
    m_newFrame = true;
    m_cond.notify_one();
}

bool CQIVCamera::WaitFrame(std::unique_lock<std::mutex>& lock)
{
    // A frame already in the slot returns at once. An early wake-up without a frame starts a new
    // full 300 ms step, so the total wait can be longer.
    while (!m_newFrame) {
        const auto start = std::chrono::steady_clock::now();
        m_cond.wait_for(lock, kWaitStep);
        if (!m_newFrame && std::chrono::steady_clock::now() - start >= kWaitStep)
            return false;
    }
    return true;
}

int CQIVCamera::ReadFrame(cv::Mat& image, int* interval, int count, bool)
{
    // The first of two passes may take a frame that was already waiting; the second then needs a
    // newer one. A timeout in either pass makes the result -1.
    const int passes = count < 2 ? 1 : 2;
    int ret = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (int pass = 0; pass < passes; ++pass) {
        if (!WaitFrame(lock))
            ret = -1;
        m_latest.copyTo(image);
        if (m_latest.empty())
            image.release();
        m_newFrame = false;
        if (interval)
            *interval = static_cast<int>(m_intervalMs);
    }
    return ret;
}

int CQIVCamera::ReadFrame(cv::Mat& image, time_point* previous, time_point* current)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const int ret = WaitFrame(lock) ? 0 : -1;
    m_latest.copyTo(image);
    if (m_latest.empty())
        image.release();
    m_newFrame = false;
    if (previous)
        *previous = m_previousTime;
    if (current)
        *current = m_currentTime;
    return ret;
}

} // namespace libusb_based
