/*
 * Measures system-clock time since a mark that mark_start_tp() sets and now() subtracts, on one
 * instance shared by the process.
 */
#include "qivdevs/proc_clock.h"

void proc_clock::mark_start_tp()
{
    start_tp = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

proc_clock::time_point proc_clock::now() const
{
    const auto elapsed = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) -
                         start_tp.time_since_epoch();
    // Counts microseconds but moves in whole milliseconds (integer division truncates toward zero).
    const auto us = elapsed.time_since_epoch().count();
    // An elapsed time of 1234567 us comes back as 1234000 us.
    return time_point(std::chrono::microseconds(us / 1000 * 1000));
}

proc_clock* GetProcClock()
{
    static proc_clock clock;
    return &clock;
}
