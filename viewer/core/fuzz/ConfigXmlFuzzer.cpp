// config.xml of any content: loading keeps every value in range, and what is
// loaded survives a save and a second load unchanged.

#include "core/Config.h"

#include <QDir>
#include <QFile>

#include <cstdlib>
#include <unistd.h>

namespace {
QString g_in;
QString g_out;

// Compares through the getters listed here; a setting missing from this list is not covered by the
// round trip.
bool sameValues(const CConfig& a, const CConfig& b)
{
    return a.multisampling() == b.multisampling() && a.ssao() == b.ssao() &&
           a.gammaCorrection() == b.gammaCorrection() && a.showMainToolbar() == b.showMainToolbar() &&
           a.showOpenWithToolBar() == b.showOpenWithToolBar() && a.disableP3DWarning() == b.disableP3DWarning() &&
           a.openWith() == b.openWith();
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The process id in the names keeps fuzzers that run side by side from overwriting each
    // other's files.
    const QString base = QDir::tempPath() + QStringLiteral("/config_xml_fuzzer.%1").arg(::getpid());
    g_in = base + QStringLiteral(".in.xml");
    g_out = base + QStringLiteral(".out.xml");
    std::atexit([] {
        QFile::remove(g_in);
        QFile::remove(g_out);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    {
        // The enclosing block closes the file, and so flushes it, before CConfig reads it.
        QFile file(g_in);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    CConfig config(g_in, nullptr);
    if (config.multisampling() < 0 || config.multisampling() > CConfig::MaxMultisampling)
        std::abort();
    // At most one entry per input byte, plus one: an empty input may give a single entry.
    if (config.openWith().size() > int(size) + 1) // the default entry
        std::abort();
    if (!config.save(g_out))
        std::abort();
    // Loads from the saved file, so a value that save drops or alters shows up as a difference.
    CConfig again(g_out, nullptr);
    if (!sameValues(config, again))
        std::abort();
    return 0;
}
