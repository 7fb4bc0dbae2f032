#pragma once

#include <QFileDevice>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// A write buffer in front of a file for the point writers: numbers are
// formatted locale-independently, bytes go out in large blocks, and a failed
// write is remembered so the writer can tell at the end. Worker thread.
class OutputBuffer
{
public:
    explicit OutputBuffer(QFileDevice& file, size_t capacity = size_t(1) << 20);
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    void append(const char* data, size_t size)
    {
        if (m_used + size > m_buffer.size())
            spill(data, size);
        else {
            std::memcpy(m_buffer.data() + m_used, data, size);
            m_used += size;
        }
    }
    void append(char c)
    {
        if (m_used == m_buffer.size())
            flushBuffer();
        m_buffer[m_used++] = c;
    }
    // General notation with six significant digits, as printf's %g.
    void appendFloat(float value);
    void appendUInt(uint64_t value);
    // Raw bytes of a value (the machine's byte order: little-endian here).
    template <typename T>
    void appendBinary(const T& value)
    {
        append(reinterpret_cast<const char*>(&value), sizeof(T));
    }

    // Writes what is buffered, flushes the file; false when any write failed.
    bool flush();
    bool failed() const { return m_failed; }
    // The file's error text after a failure.
    QString errorString() const { return m_file.errorString(); }

private:
    void flushBuffer();
    void spill(const char* data, size_t size);

    QFileDevice& m_file;
    std::vector<char> m_buffer;
    size_t m_used = 0;
    bool m_failed = false;
};

// Closes the file and tells whether everything reached it.
bool closeChecked(QFileDevice& file);
