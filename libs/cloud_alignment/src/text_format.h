// Locale-independent number formatting shared by the text writers.
#pragma once

#include <charconv>
#include <string>

namespace cloud_alignment {
namespace text {

// Fixed notation with six decimals, as printf("%f") in the C locale.
inline std::string fixed6(double v) {
    char buf[512];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    return std::string(buf, r.ptr);
}

// General notation with `digits` significant digits, as printf("%.*g") in the C locale.
inline std::string general(double v, int digits) {
    char buf[512];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, digits);
    return std::string(buf, r.ptr);
}

} // namespace text
} // namespace cloud_alignment
