#pragma once

#include <ostream>
#include <sstream>
#include <string>

namespace qivtest {

// Collects everything written to a standard stream (std::cout, std::cerr)
// while it lives, and points the stream back at its old buffer at the end.
class StreamCapture
{
public:
    explicit StreamCapture(std::ostream& stream)
        : m_stream(stream)
        , m_previous(stream.rdbuf(m_buffer.rdbuf()))
    {
    }
    ~StreamCapture() { m_stream.rdbuf(m_previous); }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    std::string text() const { return m_buffer.str(); }
    void clear() { m_buffer.str(std::string()); }

private:
    // The buffer is made before the stream is pointed at it.
    std::ostringstream m_buffer;
    std::ostream& m_stream;
    std::streambuf* m_previous;
};

} // namespace qivtest
