/*
 * Reads memory figures and the clock from the operating system, with no state kept between calls;
 * both memory readers report 0 on failure.
 */
#include "core/Platform.h"

#include <cstdio>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

namespace surface_fit {

double ResidentMemoryMB()
{
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    unsigned long long size = 0, resident = 0;
    int n = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    if (n != 2)
        return 0;
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0)
        return 0;
    // With 4096-byte pages, 2560 resident pages are 10485760 bytes, which gives 10.0.
    return static_cast<double>(resident * static_cast<unsigned long long>(page)) / (1 << 20);
}

double PeakResidentMemoryMB()
{
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return 0;
    return static_cast<double>(static_cast<unsigned long long>(usage.ru_maxrss) >> 10);
}

double WallTime()
{
    // This clock can be adjusted while running, so a difference of two readings can be negative.
    struct timeval t;
    gettimeofday(&t, nullptr);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

} // namespace surface_fit
