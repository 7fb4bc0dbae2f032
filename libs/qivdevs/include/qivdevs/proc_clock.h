#pragma once

// Process clock of libqivdevs: the camera stamps its frames with it.

#include <chrono>

#include "qivdevs/qivdevs_export.h"

struct QIVDEVS_API proc_clock
{
    using time_point = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

    // Start time point; the system clock's epoch until mark_start_tp() is called.
    // libqivdevs never calls it, so its readings are absolute system-clock times.
    time_point start_tp{};

    // Sets the start time point to the current system-clock time.
    void mark_start_tp();

    // Current system-clock time minus the start time point, counted in
    // microseconds but moving in whole milliseconds (truncated toward zero).
    // Never fails; any thread may call it.
    time_point now() const;
};

// The one process-wide clock, created on the first call (thread-safe); it lives
// until the process ends. Never fails.
QIVDEVS_API proc_clock* GetProcClock();
