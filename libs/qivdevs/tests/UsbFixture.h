#pragma once

// Fixtures of the USB tests: a simulated bus with one scanner per test, and a
// libusb context with its own event thread where the code under test needs one.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <libusb-1.0/libusb.h>

#include "sim/SimulatedScanner.h"

class SimulatedScannerTest : public ::testing::Test
{
protected:
    virtual qivsim::ScannerConfig Config() { return {}; }
    void SetUp() override
    {
        m_bus = std::make_unique<qivsim::SimulatedBus>();
        m_sim = &m_bus->AddScanner(Config());
    }
    void TearDown() override { m_bus.reset(); }

    std::unique_ptr<qivsim::SimulatedBus> m_bus;
    qivsim::SimulatedScanner* m_sim = nullptr;
};

// A libusb context whose events are handled on a thread of its own.
class UsbContext
{
public:
    UsbContext()
    {
        if (libusb_init(&m_ctx) != 0)
            m_ctx = nullptr;
    }
    ~UsbContext()
    {
        StopEvents();
        m_refs.clear();
        if (m_ctx)
            libusb_exit(m_ctx);
    }
    libusb_context* Get() const { return m_ctx; }
    void StartEvents()
    {
        m_run = true;
        m_thread = std::thread([this] {
            while (m_run)
                libusb_handle_events(m_ctx);
        });
    }
    void StopEvents()
    {
        if (!m_thread.joinable())
            return;
        m_run = false;
        libusb_interrupt_event_handler(m_ctx);
        m_thread.join();
    }
    // The device at bus 1, address `address` (the list's reference is kept).
    libusb_device* Find(uint8_t address = 2)
    {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(m_ctx, &list);
        libusb_device* found = nullptr;
        for (ssize_t i = 0; i < n; ++i)
            if (libusb_get_bus_number(list[i]) == 1 && libusb_get_device_address(list[i]) == address)
                found = libusb_ref_device(list[i]);
        if (list)
            libusb_free_device_list(list, 1);
        if (found)
            m_refs.emplace_back(found, &libusb_unref_device);
        return found;
    }

private:
    libusb_context* m_ctx = nullptr;
    std::atomic<bool> m_run{false};
    std::thread m_thread;
    std::vector<std::unique_ptr<libusb_device, void (*)(libusb_device*)>> m_refs;
};

// Standard output of a block of code.
template <typename Fn>
std::string CaptureOut(Fn&& fn)
{
    ::testing::internal::CaptureStdout();
    try {
        fn();
    } catch (...) {
        ::testing::internal::GetCapturedStdout();
        throw;
    }
    return ::testing::internal::GetCapturedStdout();
}
