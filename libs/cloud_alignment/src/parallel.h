// OpenMP loops and tasks whose bodies may throw: each iteration's exception is
// caught inside the region, and the one of the lowest index is rethrown after
// the loop has ended.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace cloud_alignment {
namespace detail {

// The thread sanitizer cannot see the ordering that libgomp's barriers and
// task dependencies provide (the runtime is not instrumented). In such a
// build each region states it: the calling thread releases before the
// region and acquires after it, every iteration or task acquires at its
// start and releases at its end, and tasks ordered by a dependency do the
// same on the dependency's address. Races between iterations that run at
// the same time stay visible. Elsewhere these do nothing.
#if defined(__SANITIZE_THREAD__)
inline void happens_before(void* token) { __tsan_release(token); }
inline void happens_after(void* token) { __tsan_acquire(token); }
#else
inline void happens_before(void*) {}
inline void happens_after(void*) {}
#endif

inline void require_threads(int threads, const char* where) {
    if (threads < 1)
        throw std::invalid_argument(std::string(where) + ": threads < 1");
}

// Static schedule: contiguous blocks of equal size, one per thread.
template <typename Body> void parallel_for_static(int n, int threads, Body&& body) {
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(n > 0 ? n : 0));
    char fork = 0, join = 0;
    happens_before(&fork);
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int i = 0; i < n; ++i) {
        happens_after(&fork);
        try {
            body(i);
        } catch (...) {
            errors[static_cast<std::size_t>(i)] = std::current_exception();
        }
        happens_before(&join);
    }
    happens_after(&join);
    for (const auto& e : errors)
        if (e)
            std::rethrow_exception(e);
}

// Dynamic schedule for iterations of uneven cost.
template <typename Body> void parallel_for_dynamic(int n, int threads, Body&& body) {
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(n > 0 ? n : 0));
    char fork = 0, join = 0;
    happens_before(&fork);
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (int i = 0; i < n; ++i) {
        happens_after(&fork);
        try {
            body(i);
        } catch (...) {
            errors[static_cast<std::size_t>(i)] = std::current_exception();
        }
        happens_before(&join);
    }
    happens_after(&join);
    for (const auto& e : errors)
        if (e)
            std::rethrow_exception(e);
}

// Every ordered pair (j, m) with j = 1 .. n-1, m = 0 .. n-1, m != j, as
// tasks: pairs that share m run one at a time and in increasing j (they use
// one resource of m); all others may run at the same time. The exception of
// the first pair in (j, m) order is rethrown after all have ended.
template <typename Body> void parallel_pairs(int n, int threads, Body&& body) {
    if (n < 2)
        return;
    const std::size_t nn = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    std::vector<std::exception_ptr> errors(nn);
    std::vector<char> chains(static_cast<std::size_t>(n));
    char* chain = chains.data();
    char fork = 0, join = 0;
    happens_before(&fork);
#pragma omp parallel num_threads(threads)
#pragma omp single
    for (int j = 1; j < n; ++j) {
        for (int m = 0; m < n; ++m) {
            if (m == j)
                continue;
#pragma omp task depend(inout : chain[m]) firstprivate(j, m) shared(errors, body, fork, join)
            {
                happens_after(&fork);
                happens_after(&chain[m]);
                try {
                    body(j, m);
                } catch (...) {
                    errors[static_cast<std::size_t>(j) * static_cast<std::size_t>(n) + static_cast<std::size_t>(m)] =
                        std::current_exception();
                }
                happens_before(&chain[m]);
                happens_before(&join);
            }
        }
    }
    happens_after(&join);
    for (const auto& e : errors)
        if (e)
            std::rethrow_exception(e);
}

} // namespace detail
} // namespace cloud_alignment
