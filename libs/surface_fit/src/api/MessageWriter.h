#pragma once

// The library's message sink: every progress line of a run goes through it.

#include <string>

namespace surface_fit {

class MessageWriter
{
public:
    std::string path; // log file, appended per message; empty: none
    bool echo = true; // copy every message to standard output

    // printf-style; the text carries its own line ends. The log file is opened,
    // written and closed per message, so it is complete after every message. The
    // echo is cut at 4095 characters.
    void operator()(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

extern MessageWriter messageWriter;

} // namespace surface_fit
