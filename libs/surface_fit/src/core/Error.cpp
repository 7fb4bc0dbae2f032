/*
 * Formats printf-style messages and writes them to standard error; FatalError then throws the text
 * as an InternalError, while Warn returns.
 */
#include "core/Error.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace surface_fit {

namespace {
std::string vformat(const char* format, va_list args)
{
    // The measuring pass consumes its argument list, so it runs on a copy and leaves args for the
    // second pass.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0)
        return std::string();
    std::string s(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&s[0], s.size(), format, args);
    s.resize(static_cast<size_t>(n));
    return s;
}
} // namespace

void FatalError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    std::fprintf(stderr, "[ERROR] %s", text.c_str());
    std::fflush(stderr);
    // Trailing newlines belong to the printed line and are dropped from the exception text.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    throw InternalError(text);
}

void Warn(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    std::fprintf(stderr, "[WARNING] %s", text.c_str());
}

} // namespace surface_fit
