/*
 * Collects small pieces of output in memory and passes them to the file in blocks. The first
 * failed write sets a flag that stops further writes, so callers may append without checking and
 * ask flush() at the end. That call is required, since destroying the buffer writes nothing.
 */
#include "io/OutputBuffer.h"

#include <charconv>

OutputBuffer::OutputBuffer(QFileDevice& file, size_t capacity)
    : m_file(file)
    , m_buffer(capacity < 64 ? 64 : capacity)
{
}

void OutputBuffer::appendFloat(float value)
{
    if (m_buffer.size() - m_used < 32)
        flushBuffer();
    const auto result =
        std::to_chars(m_buffer.data() + m_used, m_buffer.data() + m_buffer.size(), value, std::chars_format::general, 6);
    m_used = size_t(result.ptr - m_buffer.data());
}

void OutputBuffer::appendUInt(uint64_t value)
{
    if (m_buffer.size() - m_used < 24)
        flushBuffer();
    const auto result = std::to_chars(m_buffer.data() + m_used, m_buffer.data() + m_buffer.size(), value);
    m_used = size_t(result.ptr - m_buffer.data());
}

void OutputBuffer::flushBuffer()
{
    if (m_used > 0 && !m_failed && m_file.write(m_buffer.data(), qint64(m_used)) != qint64(m_used))
        m_failed = true;
    // Reset even after a failure, so that later appends still find room.
    m_used = 0;
}

void OutputBuffer::spill(const char* data, size_t size)
{
    flushBuffer();
    // A block as large as the buffer goes straight to the file, after the older bytes.
    if (size >= m_buffer.size()) {
        if (!m_failed && m_file.write(data, qint64(size)) != qint64(size))
            m_failed = true;
        return;
    }
    std::memcpy(m_buffer.data(), data, size);
    m_used = size;
}

bool OutputBuffer::flush()
{
    flushBuffer();
    if (!m_failed && !m_file.flush())
        m_failed = true;
    return !m_failed;
}

bool closeChecked(QFileDevice& file)
{
    if (!file.isOpen())
        return file.error() == QFileDevice::NoError;
    // close() does not report a failed flush, so the flush is done and checked separately.
    const bool flushed = file.flush();
    file.close();
    return flushed && file.error() == QFileDevice::NoError;
}
