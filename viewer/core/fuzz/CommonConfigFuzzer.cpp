// commonconfig.ini and the key store of any content. The secret never shows
// in the settings listing: the listing is the same without it.
//
// Input: length of the commonconfig.ini part (2 bytes), that part, then the
// key store's content.

#include "core/CommonConfig.h"

#include "testing/fuzz/FuzzBytes.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>

namespace {
QTemporaryDir* g_home = nullptr;
long g_stamp = 1000000000;

void put(const QString& path, std::string_view bytes, mode_t mode)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    file.write(bytes.data(), qint64(bytes.size()));
    file.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
    // A new time stamp each round, so Qt's settings cache reads the file anew.
    const timespec times[2] = {{++g_stamp, 0}, {g_stamp, 0}};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_home = new QTemporaryDir();
    qputenv("XDG_DATA_HOME", QFile::encodeName(g_home->path()));
    QDir::setCurrent(g_home->path());
    std::atexit([] { delete g_home; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    qivfuzz::Bytes in(data, size);
    const std::string_view ini = in.take(in.u16());
    const std::string_view keys = in.rest();
    put(CCommonConfig::commonConfigPath(), ini, 0600);
    put(CCommonConfig::keyStorePath(), keys, 0600);

    std::ostringstream quiet, listing, withoutSecret;
    std::streambuf* const saved = std::cout.rdbuf(quiet.rdbuf());
    CCommonConfig config;
    (void)CCommonConfig::allowCpuOpenClDevices();
    (void)config.countryName();
    std::cout.rdbuf(listing.rdbuf());
    config.print();
    config.secret_access_key.clear();
    std::cout.rdbuf(withoutSecret.rdbuf());
    config.print();
    std::cout.rdbuf(saved);
    if (listing.str() != withoutSecret.str())
        std::abort();
    return 0;
}
