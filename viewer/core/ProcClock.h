#pragma once

#include <chrono>

// Millisecond clock of the message-box timing. The process-wide instance keeps
// its start mark at the epoch; only differences of now() values are used.
class proc_clock
{
public:
    using time_point = std::chrono::system_clock::time_point;
    using duration = std::chrono::system_clock::duration;

    void mark_start_tp() { m_start = std::chrono::system_clock::now(); }

    // Time since the start mark, truncated to whole milliseconds (in the clock's own tick unit).
    duration now() const
    {
        return std::chrono::duration_cast<duration>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - m_start));
    }

private:
    time_point m_start{};
};

proc_clock* GetProcClock();
