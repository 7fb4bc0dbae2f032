/*
 * Supplies allocation wrappers that throw instead of returning null, an overflow-checked array
 * size, a throwing check failure and number parsing in the C locale.
 */
#include "nn_internal.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <stdexcept>

namespace nn_internal {

void* checked_malloc(std::size_t size) {
    // Asking for at least one byte means null can only signal failure.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void* checked_calloc(std::size_t count, std::size_t size) {
    void* p = std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void* checked_realloc(void* p, std::size_t size) {
    void* q = std::realloc(p, size == 0 ? 1 : size);
    if (q == nullptr)
        throw std::bad_alloc(); // p stays valid and owned by the caller
    return q;
}

std::size_t array_bytes(std::size_t count, std::size_t size) {
    // Dividing first detects a product that would wrap and yield too small a block.
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size)
        throw std::bad_alloc();
    return count * size;
}

void fail_check(const char* expression) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", expression);
    throw std::runtime_error(expression);
}

double strtod_c(const char* text, char** end) {
    // Created once and kept for later calls, so a decimal point parses whatever the current
    // locale; the fallback follows that locale.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (c_locale == static_cast<locale_t>(nullptr))
        return std::strtod(text, end);
    return strtod_l(text, end, c_locale);
}

} // namespace nn_internal
