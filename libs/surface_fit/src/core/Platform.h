#pragma once

// Process figures for the timing lines: resident and peak resident memory, wall clock.

namespace surface_fit {

// Current resident size of the process in MB (bytes / 2^20); 0 when unknown.
// Linux: resident pages of /proc/self/statm times the page size.
double ResidentMemoryMB();

// Peak resident size in MB, truncated to whole MB (getrusage ru_maxrss, KiB on Linux).
double PeakResidentMemoryMB();

// Wall clock in seconds with microsecond resolution.
double WallTime();

} // namespace surface_fit
