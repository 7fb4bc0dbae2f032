#pragma once

// Reads a fuzz input as a plain little-endian record stream. Past the end
// every read gives zero, so any input is a valid record sequence. The seed
// scripts write the same layout with Python's struct module.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qivfuzz {

class Bytes
{
public:
    Bytes(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    size_t left() const { return m_size - m_pos; }
    bool empty() const { return m_pos >= m_size; }

    template <class T>
    T get()
    {
        T value{};
        const size_t n = sizeof(T) < left() ? sizeof(T) : left();
        if (n)
            std::memcpy(&value, m_data + m_pos, n);
        m_pos += n;
        return value;
    }
    uint8_t u8() { return get<uint8_t>(); }
    uint16_t u16() { return get<uint16_t>(); }
    uint32_t u32() { return get<uint32_t>(); }
    float f32() { return get<float>(); }
    double f64() { return get<double>(); }

    // The next n bytes (fewer at the end).
    std::string_view take(size_t n)
    {
        if (n > left())
            n = left();
        std::string_view out(reinterpret_cast<const char*>(m_data + m_pos), n);
        m_pos += n;
        return out;
    }
    std::string_view rest() { return take(left()); }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

} // namespace qivfuzz
