// Locale-independent number formatting and file handling shared by the text writers.
#pragma once

#include <charconv>
#include <fstream>
#include <locale>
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

// Opens for writing (text; truncated, or appended to) with the classic locale;
// false when it cannot be opened.
inline bool open_for_writing(std::ofstream& file, const std::string& path, bool append = false) {
    file.open(path, append ? (std::ios::out | std::ios::app) : (std::ios::out | std::ios::trunc));
    if (!file.is_open())
        return false;
    file.imbue(std::locale::classic());
    return true;
}

// Closes the file; true only when every write and the close succeeded.
inline bool finish(std::ofstream& file) {
    const bool written = !file.fail();
    file.close();
    return written && !file.fail();
}

} // namespace text
} // namespace cloud_alignment
