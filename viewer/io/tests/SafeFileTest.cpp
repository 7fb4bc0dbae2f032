// Temporary files, backup copies and whole-file moves: the destination is
// replaced in one step or not at all, and nothing is left behind.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <assimp/IOStream.hpp>

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/AssimpTemporaryIOProxy.h"
#include "io/BackupCopy.h"
#include "io/FileIO.h"
#include "io/TemporaryFile.h"

// Works together with the qRegisterMetaType call in SetUp: QSignalSpy stores signal arguments as
// QVariant, and the copy test reads one back with value<size_t>().
Q_DECLARE_METATYPE(size_t)

namespace {

// Truncates, so a second call on the same path replaces the content instead of adding to it. The
// file is closed on return, before a caller looks at its size or content, and the path comes back
// so that creating and naming a file fit in one expression.
QString put(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
    return path;
}

// A file that cannot be opened yields a marker instead of an empty array, so a check on the
// content also proves that the file exists.
QByteArray get(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Hidden files are listed too, so a leftover whose name begins with a dot would show up. Sorting
// by name lets the result be compared with a literal list; subfolders are not included.
QStringList entries(const QString& dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// Each test gets a fresh fixture and so a folder of its own, which QTemporaryDir deletes with its
// content when the fixture goes.
class SafeFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Has to run before a test builds its QSignalSpy, which looks up the argument types of the
        // signal it watches.
        qRegisterMetaType<size_t>("size_t");
        ASSERT_TRUE(dir.isValid());
    }
    QString path(const char* name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

TEST_F(SafeFileTest, TemporaryFileLiesBesideTheDestinationAndCommitsOnce)
{
    const QString destination = put(path("scan.obj"), "old");
    // Mode 0640 differs from the 0644 that a new file gets under umask 022, so the later check can
    // tell a kept mode from a default one.
    QFile::setPermissions(destination, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    auto temporary = std::make_unique<TemporaryFile>(destination);
    // Fetched before the commit, because afterwards tempFileName() returns the destination and the
    // old name could no longer be asked for.
    const QString name = temporary->tempFileName();
    EXPECT_EQ(QFileInfo(name).absolutePath(), dir.path());
    EXPECT_TRUE(QFileInfo(name).fileName().startsWith("scan.obj."));
    // Six characters follow the destination's name and a dot: "scan.obj." has 9, so the whole name
    // has 15.
    EXPECT_EQ(QFileInfo(name).fileName().size(), QString("scan.obj.").size() + 6);
    EXPECT_TRUE(QFileInfo::exists(name));
    EXPECT_EQ(QFileInfo(name).size(), 0);
    EXPECT_EQ(temporary->originalFileName(), destination);

    // Written by name through a separate file handle, as an outside writer would do it; commit()
    // has to pick up whatever then lies under that name.
    put(name, "new content");
    QSignalSpy progress(temporary.get(), &TemporaryFile::progress);
    EXPECT_TRUE(temporary->commit());
    EXPECT_EQ(get(destination), "new content");
    EXPECT_FALSE(QFileInfo::exists(name));
    EXPECT_EQ(progress.count(), 1);
    EXPECT_EQ(temporary->tempFileName(), destination);
    // The replacement keeps the old file's permissions.
    EXPECT_EQ(QFileInfo(destination).permissions() & 0x0777 & ~0x0700,
              (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup) & 0x0777 & ~0x0700);
    // A second commit reports false but must not disturb the file already in place.
    EXPECT_FALSE(temporary->commit());
    EXPECT_EQ(get(destination), "new content");
    // After the commit tempFileName() names the destination, so a destructor that simply removed
    // that name would delete the saved file. The listing proves that it survives.
    temporary.reset();
    EXPECT_EQ(entries(dir.path()), QStringList{"scan.obj"});
}

TEST_F(SafeFileTest, NewFilesGetOrdinaryPermissions)
{
    TemporaryFile temporary(path("fresh.xyz"));
    put(temporary.tempFileName(), "1 2 3\n");
    ASSERT_TRUE(temporary.commit());
    // Not the owner-only mode of a temporary file: others may read (umask 022 here).
    EXPECT_EQ(int(QFileInfo(path("fresh.xyz")).permissions() & 0x0FFF), fileio::defaultPermissions() & 0x0FFF);
}

// Both ways of putting a saved file in place (a committed temporary file, a replacing copy from a
// private 0600 file) give it the replaced file's mode, or a new file's: that of a file the kernel
// creates under the same umask.
TEST_F(SafeFileTest, SavedFilesGetTheReplacedFilesModeElseANewFilesMode)
{
    struct Case
    {
        // Shown by SCOPED_TRACE, so that a failure inside the loop tells which row it belongs to.
        const char* name;
        int existing; // mode of the file replaced, -1 for none
        mode_t umask;
    };
    const Case cases[] = {
        {"owner and group read", 0640, 022},
        {"others read, group not", 0604, 022},
        {"group writes", 0664, 022},
        {"owner only", 0600, 022},
        {"new file, umask 022", -1, 022},
        {"new file, umask 027", -1, 027},
        {"new file, umask 002", -1, 002},
    };
    // Keeps the permission, set-id and sticky bits and drops the file type. A missing file gives
    // -1, which no real mode equals.
    const auto modeOf = [](const QString& name) {
        struct stat st{};
        return ::stat(QFile::encodeName(name).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The umask belongs to the whole process. The checks up to its restoration are EXPECT, not
        // ASSERT, since an early return would leave the changed mask to later tests.
        const mode_t previous = ::umask(c.umask);
        // The kernel clears the umask bits from 0666: 022 gives 0644, 027 gives 0640 and 002 gives
        // 0664. O_EXCL makes sure that the file is really created here, as an existing one would
        // keep its old mode.
        const int fresh = ::open(QFile::encodeName(path("fresh")).constData(), O_CREAT | O_EXCL | O_WRONLY, 0666);
        EXPECT_GE(fresh, 0);
        if (fresh >= 0)
            ::close(fresh);
        const int expected = c.existing >= 0 ? c.existing : modeOf(path("fresh"));
        QFile::remove(path("fresh"));
        // Stay at -1 when the commit or the replacement fails, so that a failure also appears as a
        // wrong mode below.
        int committed = -1, replaced = -1;
        {
            const QString destination = path("committed.obj");
            if (c.existing >= 0)
                ::chmod(QFile::encodeName(put(destination, "old")).constData(), mode_t(c.existing));
            TemporaryFile temporary(destination);
            put(temporary.tempFileName(), "new");
            if (temporary.commit())
                committed = modeOf(destination);
        }
        {
            const QString destination = path("replaced.png");
            if (c.existing >= 0)
                ::chmod(QFile::encodeName(put(destination, "old")).constData(), mode_t(c.existing));
            // The source is narrowed to 0600 so that a copy which carried over the source's mode
            // would fail every row except "owner only".
            const QString source = put(path("private"), "new");
            ::chmod(QFile::encodeName(source).constData(), 0600);
            FileIO io(nullptr);
            if (io.replace(source, destination))
                replaced = modeOf(destination);
        }
        ::umask(previous);
        EXPECT_EQ(committed, expected);
        EXPECT_EQ(replaced, expected);
        // The next row must start without these files, or the "new file" rows would find a
        // destination to replace.
        for (const char* name : {"committed.obj", "replaced.png", "private"})
            QFile::remove(path(name));
    }
}

TEST_F(SafeFileTest, UncommittedTemporaryFileVanishesAndTheDestinationStays)
{
    // The inner block ends the temporary file's life without a commit, as an early return from a
    // failed save would.
    const QString destination = put(path("keep.ply"), "precious");
    {
        TemporaryFile temporary(destination);
        put(temporary.tempFileName(), "half written");
    }
    EXPECT_EQ(get(destination), "precious");
    EXPECT_EQ(entries(dir.path()), QStringList{"keep.ply"});
}

TEST_F(SafeFileTest, NetworkLikePathsUseTheSystemTemporaryFolder)
{
    QDir().mkpath(path("smb:"));
    TemporaryFile temporary(dir.path() + "/smb://scan.obj");
    EXPECT_EQ(QFileInfo(temporary.tempFileName()).absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
    put(temporary.tempFileName(), "remote");
    EXPECT_TRUE(temporary.commit());
    EXPECT_EQ(get(path("smb:/scan.obj")), "remote");
}

TEST_F(SafeFileTest, FailedCommitLeavesTheDestinationAndRemovesTheTemporaryFile)
{
    QDir().mkpath(path("busy.obj")); // a folder where the file should go
    // The inner file keeps the folder from being empty, so it can be neither replaced by a file
    // nor dropped as an empty folder.
    put(path("busy.obj/inner"), "x");
    TemporaryFile temporary(path("busy.obj"));
    const QString name = temporary.tempFileName();
    put(name, "data");
    EXPECT_FALSE(temporary.commit());
    // Checked while the object is still alive: the failed commit itself removes the temporary
    // file, not the destructor.
    EXPECT_FALSE(QFileInfo::exists(name));
    EXPECT_TRUE(QFileInfo(path("busy.obj")).isDir());
    EXPECT_EQ(get(path("busy.obj/inner")), "x");
}

TEST_F(SafeFileTest, FileIOCopyMoveAndReplace)
{
    FileIO io(nullptr);
    QSignalSpy progress(&io, &FileIO::progress);
    const QString a = put(path("a"), "alpha");
    const QString b = put(path("b"), "beta");
    EXPECT_FALSE(io.copy(a, b)); // an existing target is not overwritten
    EXPECT_EQ(get(b), "beta");
    // A refused copy reports no progress, so the single signal counted further down comes from the
    // copy to "c".
    EXPECT_EQ(progress.count(), 0);
    EXPECT_TRUE(io.copy(a, path("c")));
    EXPECT_EQ(get(path("c")), "alpha");
    ASSERT_EQ(progress.count(), 1);
    // Progress carries the number of bytes: "alpha" has 5.
    EXPECT_EQ(progress.last().at(0).value<size_t>(), size_t(5));

    // Requested while nothing runs, so the request is still pending when the move starts.
    io.cancel();
    EXPECT_TRUE(io.move(path("c"), b)); // replaces, and clears the cancel request
    EXPECT_FALSE(io.isCanceled());
    EXPECT_EQ(get(b), "alpha");
    EXPECT_FALSE(QFileInfo::exists(path("c")));

    put(path("t"), "texture v2");
    EXPECT_TRUE(io.replace(path("t"), b));
    EXPECT_EQ(get(b), "texture v2");
    // Unlike move(), replace() keeps its source.
    EXPECT_EQ(get(path("t")), "texture v2");
    // A source that is its own destination is left alone, never emptied.
    EXPECT_TRUE(io.replace(path("t"), dir.path() + "/./t"));
    EXPECT_EQ(get(path("t")), "texture v2");
    EXPECT_FALSE(io.replace(path("missing"), b));
    EXPECT_EQ(get(b), "texture v2");
    EXPECT_EQ(entries(dir.path()), (QStringList{"a", "b", "t"}));
}

TEST_F(SafeFileTest, BackupCopyRestoresByteForByte)
{
    QByteArray old;
    // 7 is odd, so i * 7 cut to a char runs through all 256 byte values before repeating, zero
    // bytes and line ends among them. A restore that treated the data as text would show.
    for (int i = 0; i < 70000; ++i)
        old.append(char(i * 7));
    const QString destination = put(path("cloud.xyz"), old);
    QString backupName;
    {
        BackupCopy backup(destination);
        EXPECT_TRUE(backup.isValid());
        backupName = backup.backupFileName();
        EXPECT_TRUE(QFileInfo::exists(backupName));
        EXPECT_NE(QFileInfo(backupName).absolutePath(), dir.path());
        // Plays the part of a failed save that has already overwritten the destination.
        put(destination, "broken");
        EXPECT_TRUE(backup.restore());
        EXPECT_EQ(get(destination), old);
        // Moving hands the backup over; only the new owner removes it.
        BackupCopy moved(std::move(backup));
        EXPECT_TRUE(backup.backupFileName().isEmpty());
        EXPECT_EQ(moved.backupFileName(), backupName);
    }
    // Locals die in reverse order: first "moved", which owns the file, then the emptied "backup",
    // which has nothing left to remove.
    EXPECT_FALSE(QFileInfo::exists(backupName));
    EXPECT_EQ(entries(dir.path()), QStringList{"cloud.xyz"});
}

// Having no old file is a valid state with an empty backup name. Restoring then means deleting
// what was written since, which brings back the absence.
TEST_F(SafeFileTest, BackupCopyWithoutAnOldFile)
{
    BackupCopy backup(path("new.ply"));
    EXPECT_TRUE(backup.isValid());
    EXPECT_TRUE(backup.backupFileName().isEmpty());
    put(path("new.ply"), "partial");
    EXPECT_TRUE(backup.restore());
    EXPECT_FALSE(QFileInfo::exists(path("new.ply")));
}

TEST_F(SafeFileTest, BackupOfAnUnreadableFileIsRefused)
{
    // A folder cannot be read as a file whatever rights the tests run with, whereas permission
    // bits would not stop root.
    QDir().mkpath(path("folder.xyz"));
    BackupCopy backup(path("folder.xyz"));
    EXPECT_FALSE(backup.isValid());
}

TEST_F(SafeFileTest, ProxyWritesIntoTemporaryFilesAndRecordsFailures)
{
    auto proxy = std::make_unique<AssimpTemporaryIOProxy>();
    const QString destination = put(path("out.obj"), "old");
    Assimp::IOStream* stream = proxy->Open(destination.toUtf8().constData(), "wb");
    ASSERT_TRUE(stream);
    // Write() takes an item size and a count and returns the number of items, here 5 of one byte
    // each.
    EXPECT_EQ(stream->Write("hello", 1, 5), 5u);
    EXPECT_EQ(stream->FileSize(), 5u);
    // Closing comes before the content is read back, so nothing may still sit in the stream's
    // buffer.
    proxy->Close(stream);
    ASSERT_EQ(proxy->openedFiles.size(), 1);
    // The map is keyed by the destination as it was passed to Open(), and the entry outlives
    // Close(), because the caller commits later.
    auto temporary = proxy->openedFiles.value(destination);
    ASSERT_TRUE(temporary);
    EXPECT_EQ(get(temporary->tempFileName()), "hello");
    EXPECT_EQ(get(destination), "old");
    EXPECT_FALSE(proxy->writeFailed(destination));
    EXPECT_TRUE(temporary->commit());
    EXPECT_EQ(get(destination), "hello");

    // A stream on a folder that does not exist cannot be opened.
    EXPECT_EQ(proxy->Open(path("nowhere/x.obj").toUtf8().constData(), "wb"), nullptr);
    proxy.reset();
    EXPECT_EQ(entries(dir.path()), QStringList{"out.obj"});
}

} // namespace
