#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "CStreamingControl.h"
#include "CVideoControl.h"
#include "qivdevs/QIVDevs.h"

namespace libusb_based {

// The scanner camera over the streaming and video controls, with the
// latest-frame slot that ReadFrame waits on.
class CQIVCamera : public ::CQIVCamera
{
public:
    CQIVCamera(std::shared_ptr<CStreamingControl> streaming, std::shared_ptr<CVideoControl> video, uint16_t productId,
               uint16_t vendorId);

    uint16_t GetVID() override { return m_vendorId; }
    uint16_t GetPID() override { return m_productId; }
    int SetFormat(EVideoFormat format, uint16_t width, uint16_t height, uint32_t fps) override;
    EVideoFormat GetFormat() const override;
    int SetControlValue(EVideoControl key, double& value) override;
    int GetControlValue(EVideoControl key, double& value) override;
    int StartCapture(FrameCallback callback) override;
    int ReadFrame(cv::Mat& image, int* interval, int count, bool flag) override;
    int ReadFrame(cv::Mat& image, time_point* previous, time_point* current) override;

    // Frame callback used when the caller installs none: keeps a copy in the slot.
    void update(const cv::Mat& frame);

    // Settle times after a format switch.
    static constexpr std::chrono::milliseconds kSettleUncompressed{1500};
    static constexpr std::chrono::milliseconds kSettleCompressed{700};

private:
    // One wait for a fresh frame: true when one came, false after 300 ms without.
    bool WaitFrame(std::unique_lock<std::mutex>& lock);

    std::shared_ptr<CStreamingControl> m_streaming;
    std::shared_ptr<CVideoControl> m_video;
    cv::Mat m_latest;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_newFrame = false;
    int64_t m_intervalMs = 0;
    time_point m_previousTime{};
    time_point m_currentTime{};
    uint16_t m_vendorId;
    uint16_t m_productId;
};

} // namespace libusb_based
