// The PLY header guard on arbitrary files: any header, any body length.

#include "io/PlyHeaderCheck.h"

#include <QDir>
#include <QFile>

#include <cstdlib>
#include <string_view>
#include <unistd.h>

namespace {
QString g_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_path = QDir::tempPath() + QStringLiteral("/ply_header_fuzzer.%1.ply").arg(::getpid());
    std::atexit([] { QFile::remove(g_path); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        QFile file(g_path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    const bool fits = plyCountsFitFile(g_path);
    // Only a file with the magic and declared elements is ever judged short.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!fits && (text.find("ply") == std::string_view::npos || text.find("element") == std::string_view::npos))
        std::abort();
    return 0;
}
