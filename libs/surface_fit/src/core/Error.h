#pragma once

// Internal failures of a reconstruction. Where an algorithm meets an internal
// inconsistency it prints its "[ERROR] ..." line to standard error and throws
// InternalError; surface_fit::run catches it and fails the run cleanly.

#include <stdexcept>
#include <string>

namespace surface_fit {

class InternalError : public std::runtime_error
{
public:
    explicit InternalError(const std::string& what) : std::runtime_error(what) {}
};

// A run that cannot go on because of its input or settings (no usable point,
// a zero extent, an invalid parameter record). Reported like an InternalError.
class RunFailure : public std::runtime_error
{
public:
    explicit RunFailure(const std::string& what) : std::runtime_error(what) {}
};

// Prints "[ERROR] <formatted>" to standard error and throws InternalError with the text.
[[noreturn]] void FatalError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints "[WARNING] <formatted>" to standard error.
void Warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace surface_fit
