// OpenMP loops whose iterations may throw: each iteration's exception is
// caught inside the region, and the one of the lowest index is rethrown after
// the loop has ended.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace cloud_alignment {
namespace detail {

inline void require_threads(int threads, const char* where) {
    if (threads < 1)
        throw std::invalid_argument(std::string(where) + ": threads < 1");
}

// Static schedule: contiguous blocks of equal size, one per thread.
template <typename Body> void parallel_for_static(int n, int threads, Body&& body) {
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(n > 0 ? n : 0));
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int i = 0; i < n; ++i) {
        try {
            body(i);
        } catch (...) {
            errors[static_cast<std::size_t>(i)] = std::current_exception();
        }
    }
    for (const auto& e : errors)
        if (e)
            std::rethrow_exception(e);
}

// Dynamic schedule for iterations of uneven cost.
template <typename Body> void parallel_for_dynamic(int n, int threads, Body&& body) {
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(n > 0 ? n : 0));
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (int i = 0; i < n; ++i) {
        try {
            body(i);
        } catch (...) {
            errors[static_cast<std::size_t>(i)] = std::current_exception();
        }
    }
    for (const auto& e : errors)
        if (e)
            std::rethrow_exception(e);
}

} // namespace detail
} // namespace cloud_alignment
