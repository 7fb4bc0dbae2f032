/*
 * Formats each message up to twice, once into the log file and once into a bounded buffer for
 * standard output.
 */
#include "api/MessageWriter.h"

#include <cstdarg>
#include <cstdio>

namespace surface_fit {

MessageWriter messageWriter;

void MessageWriter::operator()(const char* format, ...)
{
    if (!path.empty())
    {
        if (FILE* fp = std::fopen(path.c_str(), "a"))
        {
            va_list args;
            va_start(args, format);
            std::vfprintf(fp, format, args);
            va_end(args);
            std::fclose(fp);
        }
    }
    if (echo)
    {
        char buffer[4096];
        // The log branch has used up its own va_list, so the echo starts a fresh one.
        va_list args;
        va_start(args, format);
        std::vsnprintf(buffer, sizeof(buffer), format, args);
        va_end(args);
        std::fputs(buffer, stdout);
        std::fflush(stdout);
    }
}

} // namespace surface_fit
