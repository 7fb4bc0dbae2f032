/*
 * Gives Assimp's exporters stdio streams that write into temporary files in place of the paths
 * they ask for. Open() pairs each requested path with a TemporaryFile and a failure flag, both
 * looked up later by that same path. A stream shares its flag with the proxy, so the flag still
 * tells the outcome once the stream is gone. Ask writeFailed() after the stream is closed, because
 * closing can still fail.
 */
#include "io/AssimpTemporaryIOProxy.h"

#include <QDebug>
#include <QFile>

#include <assimp/IOStream.hpp>

#include <cstdio>

#include <sys/stat.h>

#include "io/TemporaryFile.h"

namespace {

// A stdio stream that records every failure in a flag its proxy keeps.
class CheckedFileStream : public Assimp::IOStream
{
public:
    CheckedFileStream(FILE* file, std::shared_ptr<bool> failed)
        : m_file(file)
        , m_failed(std::move(failed))
    {
    }
    ~CheckedFileStream() override
    {
        // fclose() writes out what stdio still buffers, so a full disk may show up only here; the
        // shared flag outlives this object and carries the news.
        if (std::fclose(m_file) != 0)
            *m_failed = true;
    }
    size_t Read(void* buffer, size_t size, size_t count) override { return std::fread(buffer, size, count, m_file); }
    size_t Write(const void* buffer, size_t size, size_t count) override
    {
        const size_t n = std::fwrite(buffer, size, count, m_file);
        // fwrite() counts whole items, not bytes, so anything below count is a short write.
        if (n != count)
            *m_failed = true;
        return n;
    }
    aiReturn Seek(size_t offset, aiOrigin origin) override
    {
        const int whence = origin == aiOrigin_SET ? SEEK_SET : origin == aiOrigin_CUR ? SEEK_CUR : SEEK_END;
        return std::fseek(m_file, long(offset), whence) == 0 ? aiReturn_SUCCESS : aiReturn_FAILURE;
    }
    size_t Tell() const override { return size_t(std::ftell(m_file)); }
    size_t FileSize() const override
    {
        // fstat() sees only what has left stdio's buffer, so buffered bytes are pushed out first.
        std::fflush(m_file);
        struct stat info;
        return ::fstat(fileno(m_file), &info) == 0 ? size_t(info.st_size) : 0;
    }
    void Flush() override
    {
        if (std::fflush(m_file) != 0)
            *m_failed = true;
    }

private:
    FILE* m_file;
    std::shared_ptr<bool> m_failed;
};

} // namespace

AssimpTemporaryIOProxy::~AssimpTemporaryIOProxy()
{
    qDebug() << "~AssimpTemporaryIOProxy";
    openedFiles.clear();
}

Assimp::IOStream* AssimpTemporaryIOProxy::Open(const char* file, const char* mode)
{
    const QString path = QString::fromUtf8(file);
    auto temporary = std::make_shared<TemporaryFile>(path);
    openedFiles.insert(path, temporary);
    auto failed = std::make_shared<bool>(false);
    // Opening the same path again replaces both its entry and its flag.
    m_failures.insert(path, failed);
    FILE* handle = std::fopen(QFile::encodeName(temporary->tempFileName()).constData(), mode);
    return handle ? new CheckedFileStream(handle, failed) : nullptr;
}

void AssimpTemporaryIOProxy::Close(Assimp::IOStream* stream)
{
    // The base class deletes the stream, which runs the checking destructor above.
    DefaultIOSystem::Close(stream);
}

bool AssimpTemporaryIOProxy::writeFailed(const QString& path) const
{
    const auto it = m_failures.find(path);
    return it != m_failures.end() && *it.value();
}
