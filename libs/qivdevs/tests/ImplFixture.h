#pragma once

// The device manager's context holder over the simulated scanner: a libusb
// context, the enumeration and the event thread, made and torn down per test.

#include <memory>

#include "CQIVDeviceManager.h"
#include "CQIVDevsTracker.h"
#include "UsbFixture.h"

class ImplTest : public SimulatedScannerTest
{
protected:
    using CImpl = libusb_based::CQIVDeviceManager::CImpl;
    void TearDown() override
    {
        m_impl.reset();
        SimulatedScannerTest::TearDown();
    }
    // Enumerates; the enumeration's lines are returned.
    std::string MakeImpl()
    {
        return CaptureOut([&] { m_impl = std::make_unique<CImpl>(std::make_shared<libusb_based::CQIVDevsTracker>()); });
    }
    std::shared_ptr<libusb_based::CStreamingControl> Streaming() const
    {
        return m_impl->m_uvcDevice ? m_impl->m_uvcDevice->GetStreamingControl() : nullptr;
    }
    std::unique_ptr<CImpl> m_impl;
};
