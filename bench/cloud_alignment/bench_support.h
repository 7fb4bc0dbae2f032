// Helpers shared by the benchmarks of libcloud_alignment.
#pragma once

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace cabench {

// The library announces its steps on standard output; while one of these
// lives, standard output goes to /dev/null so that the tables stay readable.
struct QuietStdout {
    int saved = -1;
    QuietStdout() {
        std::fflush(stdout);
        std::cout.flush();
        saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
    }
    ~QuietStdout() {
        std::fflush(stdout);
        std::cout.flush();
        if (saved >= 0) {
            dup2(saved, 1);
            close(saved);
        }
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;
};

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace cabench
