// Collection files: export of finished scans, import into this collection,
// and the folder walk shared with the support tickets.
#include "collection/QivDatabase.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QSaveFile>
#include <QSet>
#include <QSqlError>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <map>
#include <memory>

#include "collection/CollectionFile.h"
#include "collection/QivProgressDialog.h"
#include "core/CommonConfig.h"
#include "core/UserInfo.h"
#include "share/SharedLink.h"
#include "ui/MacFileDialogs.h"

namespace {

const QString kData = QStringLiteral("DATA");
const QString kWhenFormat = QStringLiteral("yyyyMMdd-hhmmsszzz");
constexpr qint64 MiB = 1024 * 1024;

QString documentsFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

QString idList(const QList<int>& ids)
{
    QStringList parts;
    for (int id : ids)
        parts << QString::number(id);
    return parts.join(QLatin1Char(','));
}

QDir::Filters entryFilter(QDir::Filters kind)
{
    return kind | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden;
}

// Files of a folder, sockets, pipes and devices included (they are files
// that cannot be exported).
QDir::Filters fileFilter()
{
    return entryFilter(QDir::Files) | QDir::System;
}

// Staging folders of the import live in the data root as ".import-*"; each
// holds this lock for as long as its import runs. A new one is made under a
// name the clean-up ignores and takes its staging name only once it holds its
// lock, so another viewer never sees it unlocked and takes it for stale.
const QString kStagingPattern = QStringLiteral(".import-*");
const QString kStagingLock = QStringLiteral("/.lock");
const QString kNewStagingPrefix = QStringLiteral(".new-import-");

// Free space an import leaves beyond the content it declares.
qint64 importMargin(qint64 declared)
{
    return 64 * MiB + declared / 20;
}

// Removes staging folders that no running import holds (left by a crash).
void removeStaleStaging(const QString& root)
{
    const QDir dir(root);
    for (const QString& name :
         dir.entryList({kStagingPattern}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        QLockFile lock(root + name + kStagingLock);
        lock.setStaleLockTime(0); // held only while its process lives
        if (!lock.tryLock(0))
            continue;
        lock.unlock();
        qDebug() << "import: removing stale staging folder" << name;
        QDir(root + name).removeRecursively();
    }
}

// The staging folder of one import, locked from the moment it has its
// staging name; removed on destruction.
class StagingFolder
{
public:
    explicit StagingFolder(const QString& root)
    {
        // The process id keeps the unstaged name ours alone while we live: the
        // lock is released under that name.
        QTemporaryDir unstaged(root + kNewStagingPrefix + QString::number(QCoreApplication::applicationPid()) +
                               QStringLiteral("-XXXXXX"));
        if (!unstaged.isValid())
            return;
        auto lock = std::make_unique<QLockFile>(unstaged.path() + kStagingLock);
        lock->setStaleLockTime(0); // held only while this process lives
        if (!lock->tryLock(0))
            return;
        const QString name = QFileInfo(unstaged.path()).fileName();
        const QString staged = root + QStringLiteral(".import-") + name.mid(kNewStagingPrefix.size());
        if (!QDir().rename(unstaged.path(), staged)) {
            qDebug() << "import: cannot rename staging folder" << name;
            return;
        }
        unstaged.setAutoRemove(false);
        m_unstaged = unstaged.path();
        m_lock = std::move(lock);
        m_path = staged;
    }
    ~StagingFolder()
    {
        if (m_path.isEmpty())
            return;
        // Back under the name the lock was taken with, so it is released
        // where it lies; out of the clean-up's sight meanwhile.
        if (QDir().rename(m_path, m_unstaged)) {
            m_lock.reset();
            QDir(m_unstaged).removeRecursively();
        } else {
            QDir(m_path).removeRecursively();
        }
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    bool isValid() const { return !m_path.isEmpty(); }
    const QString& path() const { return m_path; }

private:
    QString m_unstaged;
    std::unique_ptr<QLockFile> m_lock;
    QString m_path;
};

// Whether a file may be added at `relative` ("/"-separated, safe) below
// `root`: nothing is there yet and every folder on the way that exists is a
// real folder, not a link or a file, so nothing lands outside `root`.
bool canAdd(const QString& root, const QString& relative)
{
    const QStringList parts = relative.split(QLatin1Char('/'));
    QString path = root;
    for (int i = 0; i < parts.size(); ++i) {
        path += parts.at(i);
        const QFileInfo info(path);
        if (info.isSymLink())
            return false;
        if (!info.exists())
            return true;
        if (i == parts.size() - 1 || !info.isDir())
            return false;
        path += QLatin1Char('/');
    }
    return false;
}

// Moves the staged file `relative` from below `stagedRoot` to below `root`
// unless something is there already; records what it moved and the folders it made.
bool moveInto(const QString& stagedRoot, const QString& root, const QString& relative, QStringList& movedFiles,
              QStringList& madeFolders)
{
    if (!canAdd(root, relative))
        return true; // an existing file is never replaced
    if (!QFileInfo(root).isDir()) {
        if (!QDir().mkpath(root))
            return false;
        madeFolders << root;
    }
    const QStringList parts = relative.split(QLatin1Char('/'));
    QString path = root;
    for (int i = 0; i + 1 < parts.size(); ++i) {
        path += parts.at(i);
        if (!QFileInfo(path).isDir()) {
            if (!QDir().mkdir(path))
                return false;
            madeFolders << path;
        }
        path += QLatin1Char('/');
    }
    if (!QFile::rename(stagedRoot + relative, root + relative))
        return false;
    movedFiles << root + relative;
    return true;
}

// Files below `folder`, "/"-separated relative to `relative`.
void stagedFiles(const QString& folder, const QString& relative, QStringList& out)
{
    const QDir dir(folder);
    for (const QString& sub : dir.entryList(entryFilter(QDir::Dirs), QDir::Name))
        stagedFiles(folder + QStringLiteral("/") + sub, relative + QStringLiteral("/") + sub, out);
    for (const QString& name : dir.entryList(entryFilter(QDir::Files), QDir::Name))
        out << relative + QStringLiteral("/") + name;
}

} // namespace

void QivDatabase::wait_GUI_drawing()
{
    QEventLoop loop;
    QTimer::singleShot(500, &loop, &QEventLoop::quit);
    loop.exec();
}

int QivDatabase::countFiles(QString folder)
{
    const QFileInfo info(folder);
    if (!info.exists() || !info.isDir() || info.isSymLink())
        return 0;
    const QDir dir(folder);
    int count = 0;
    for (const QFileInfo& entry : dir.entryInfoList(entryFilter(QDir::Dirs), QDir::Unsorted))
        count += countFiles(folder + entry.fileName() + QStringLiteral("/"));
    count += dir.entryList(fileFilter(), QDir::Unsorted).size();
    return count;
}

bool QivDatabase::compress(QivProgressDialog& progress, QDataStream& stream, QString folder, QString relative)
{
    if (progress.wasCanceled())
        return false;
    const QFileInfo info(folder);
    if (!info.isDir() || info.isSymLink()) {
        qDebug() << "compress" << " " << folder << " does not exist!";
        userinfo::standard_error(nullptr, tr("Exported folder vanished"), msg_Error, QMessageBox::Ok);
        return false;
    }
    const QDir dir(folder);
    const QDir::SortFlags order = QDir::Name | QDir::IgnoreCase;
    for (const QString& sub : dir.entryList(entryFilter(QDir::Dirs), order)) {
        if (progress.wasCanceled())
            return false;
        if (!compress(progress, stream, folder + QStringLiteral("/") + sub, relative + QStringLiteral("/") + sub))
            return false;
    }
    qivfile::RecordWriter writer(stream.device());
    for (const QFileInfo& entry : dir.entryInfoList(fileFilter(), order)) {
        const QString name = entry.fileName();
        QFile file(entry.filePath());
        // Only regular files are opened: a pipe would wait for a writer forever.
        if (!entry.isFile() || !file.open(QIODevice::ReadOnly)) {
            userinfo::standard_error(nullptr, tr("Could not read file to be exported"), msg_Error, QMessageBox::Ok);
            return false;
        }
        bool readFailed = false;
        if (!writer.writeCompressed(qivfile::TagFile, relative + QStringLiteral("/") + name, &file, -1, readFailed)) {
            qDebug() << "compress" << "failed on" << file.fileName() << file.errorString()
                     << stream.device()->errorString();
            userinfo::standard_error(nullptr,
                                     readFailed ? tr("Could not read file to be exported")
                                                : tr("Cannot write to selected file"),
                                     msg_Error, QMessageBox::Ok);
            return false;
        }
        if (progress.wasCanceled())
            return false;
        progress.setValue(progress.value() + 1);
    }
    return true;
}

bool QivDatabase::writeInfoRecord(const QSqlQuery& row, QDataStream& stream, QJsonObject* logged)
{
    QJsonObject object;
    object.insert(QStringLiteral("WHEN"), row.value(QStringLiteral("CREATED")).toDateTime().toString(kWhenFormat));
    object.insert(QStringLiteral("FOLDER"), row.value(QStringLiteral("FOLDER")).toString());
    object.insert(QStringLiteral("NAME"), row.value(QStringLiteral("NAME")).toString());
    object.insert(QStringLiteral("SERIAL"), row.value(QStringLiteral("SERIALNUMBER")).toString());
    object.insert(QStringLiteral("CLOSED"), row.value(QStringLiteral("CLOSED")).toInt());
    object.insert(QStringLiteral("P3DURL"), row.value(QStringLiteral("P3DURL")).toString());
    object.insert(QStringLiteral("DISTANCE"), double(row.value(QStringLiteral("DISTANCE")).toFloat()));
    object.insert(QStringLiteral("SPEED"), row.value(QStringLiteral("SPEED")).toInt());
    object.insert(QStringLiteral("SIDES"), row.value(QStringLiteral("SIDES")).toInt());
    if (logged)
        *logged = object;
    qivfile::RecordWriter writer(stream.device());
    return writer.writeRecord(qivfile::TagInfo, qivfile::InfoName, QJsonDocument(object).toJson());
}

bool QivDatabase::exportCollection(QList<int> ids, QWidget* parent)
{
    int finished = 0;
    {
        QSqlQuery count(m_db);
        if (count.exec(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE CLOSED=1;").arg(kData)) && count.next())
            finished = count.value(0).toInt();
    }
    qDebug() << "found closed scans for collection export " << finished;
    if (finished < 1 && ids.isEmpty()) {
        userinfo::standard_warn(nullptr, m_msgNothingExported, msg_Error, QMessageBox::Ok);
        return false;
    }

    const QString target = CMacFileDialogs::getSaveFileName(parent, tr("Export your QIV collection"),
                                                            documentsFolder(),
                                                            tr("QIV Collection (*.qiv);;All Files (*)"));
    if (target.isEmpty())
        return false;
    qDebug() << "Exporting collection to" << target;

    // Written beside the target and put in its place only when complete, so a
    // failed export leaves neither a partial file nor a damaged earlier one.
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly)) {
        userinfo::standard_error(nullptr, tr("Cannot write to selected file"), msg_Error, QMessageBox::Ok);
        return false;
    }
    QDataStream stream(&file);

    QivProgressDialog progress(tr("Exporting QIV collection..."), tr("Cancel"), 0, 100, parent);
    progress.setWindowModality(Qt::WindowModal);
    progress.setValue(0);
    wait_GUI_drawing();

    QSqlQuery rows(m_db);
    QString statement;
    if (ids.isEmpty()) {
        statement = QStringLiteral("SELECT * from %1 where CLOSED=1;").arg(kData);
    } else {
        statement = QStringLiteral("SELECT * from %1 WHERE ID IN (%2) and CLOSED=1;").arg(kData, idList(ids));
        qDebug() << "export query" << statement;
    }
    rows.setForwardOnly(false);
    rows.exec(statement);

    int total = 0;
    while (rows.next()) {
        const QString folder = rows.value(QStringLiteral("FOLDER")).toString();
        if (isSafeFolderName(folder))
            total += countFiles(collectionFolder() + folder + QStringLiteral("/"));
        qDebug() << folder << total;
    }
    progress.setMaximum(total + 1);
    rows.seek(-1);

    int packed = 0;
    bool lastFailed = false;
    while (!lastFailed && rows.next()) {
        const QString folder = rows.value(QStringLiteral("FOLDER")).toString();
        QJsonObject object;
        if (!writeInfoRecord(rows, stream, &object)) {
            userinfo::standard_error(nullptr, tr("Cannot write to selected file"), msg_Error, QMessageBox::Ok);
            lastFailed = true;
            break;
        }
        const QString path = collectionFolder() + folder;
        if (isSafeFolderName(folder) && QFileInfo(path).isDir()) {
            if (compress(progress, stream, path, folder))
                ++packed;
            else
                lastFailed = true;
        } else {
            qDebug() << "Skip missing folder " << folder;
        }
        qDebug() << object;
    }
    qDebug() << "Compressed scans: " << packed;

    const bool cancelled = progress.wasCanceled();
    bool ok = false;
    if (packed == 0 && !cancelled && !lastFailed) {
        userinfo::standard_error(nullptr, m_msgNothingExported, msg_Error, QMessageBox::Ok);
    } else if (!lastFailed && !cancelled) {
        ok = file.commit();
        if (!ok) {
            qDebug() << "export could not be completed:" << file.errorString();
            userinfo::standard_error(nullptr, tr("Cannot write to selected file"), msg_Error, QMessageBox::Ok);
        }
    }
    if (!ok)
        file.cancelWriting();
    if (!cancelled)
        progress.setValue(progress.maximum());
    if (ok) {
        qDebug() << "Export was successfull, total files count: " << total;
        userinfo::standard_info(nullptr, tr("Your collection was exported"), msg_Information, QMessageBox::Ok);
    }
    return ok;
}

bool QivDatabase::importCollection(QWidget* parent)
{
    const QString source = CMacFileDialogs::getOpenFileName(parent, tr("Import QIV collection"), documentsFolder(),
                                                            tr("QIV Collection (*.qiv)"));
    if (source.isEmpty())
        return false;
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly)) {
        userinfo::standard_error(parent, tr("Could not read import file"), msg_Error, QMessageBox::Ok);
        return false;
    }

    QivProgressDialog progress(tr("Importing QIV collection..."), tr("Cancel"), 0, int(file.size() / MiB), parent);
    progress.setWindowModality(Qt::WindowModal);
    progress.setValue(0);
    wait_GUI_drawing();

    int inserted = 0;
    int serviceFiles = 0;
    int addedFiles = 0;
    int skippedScans = 0;
    bool cancelled = false;
    const bool ok =
        importRecords(file, progress, parent, inserted, serviceFiles, addedFiles, skippedScans, cancelled);
    file.close();
    if (!ok)
        return false;
    QString summary;
    if (inserted == 0 && serviceFiles == 0) {
        // Files added to scans that are already there (no new row) are news too.
        if (addedFiles > 0)
            summary = m_msgImportSummary.arg(addedFiles).arg(tr("files"));
        else if (!cancelled && skippedScans == 0)
            summary = m_msgNothingNew;
    } else if (inserted == 0) {
        summary = m_msgImportSummary.arg(serviceFiles).arg(QStringLiteral("service files"));
    } else {
        summary = m_msgImportSummary.arg(inserted).arg(inserted == 1 ? tr("record") : tr("records"));
    }
    if (skippedScans > 0 && !cancelled) {
        const QString skipped =
            tr("%1 scan(s) of the import file were skipped: a folder or file name in them is empty, absolute, "
               "has a \"..\" part or a backslash.")
                .arg(skippedScans);
        userinfo::standard_warn(parent, summary.isEmpty() ? skipped : summary + QStringLiteral("\n") + skipped,
                                msg_Information, QMessageBox::Ok);
    } else if (!summary.isEmpty()) {
        userinfo::standard_info(parent, summary, msg_Information, QMessageBox::Ok);
    }
    return !cancelled;
}

// Reads every record into a staging folder beside the collection and puts the
// new files and the rows in place only after the whole file has been read
// without fault; a damaged or cancelled import leaves the collection as it was.
// A scan whose folder or file names could land outside the collection is
// skipped whole; the rest is imported.
bool QivDatabase::importRecords(QIODevice& file, QivProgressDialog& progress, QWidget* parent, int& inserted,
                                int& serviceFiles, int& addedFiles, int& skippedScans, bool& cancelled)
{
    const QString formatError = tr("Import file is not in correct format");
    const QString createError = tr("Could not create new file");
    removeStaleStaging(dataRoot());
    const StagingFolder staging(dataRoot());
    if (!staging.isValid()) {
        userinfo::standard_error(parent, createError, msg_Error, QMessageBox::Ok);
        return false;
    }
    const QString stagedCollection = staging.path() + QStringLiteral("/collection/");
    const QString stagedTickets = staging.path() + QStringLiteral("/tickets/");
    const QString ticketsFolder = dataRoot() + QStringLiteral("tickets/");

    auto showNoSpace = [&](qint64 needed, qint64 available) {
        const auto mb = [](qint64 bytes) { return QString::number((qMax<qint64>(bytes, 0) + MiB - 1) / MiB); };
        qDebug() << "import: needs" << needed << "bytes, free" << available;
        userinfo::standard_error(parent,
                                 tr("Not enough free disk space to import this file (%1 MB needed, %2 MB free)")
                                     .arg(mb(needed), mb(available)),
                                 msg_Error, QMessageBox::Ok);
    };

    // Before anything is written: the content the file declares for files
    // that are not there yet must fit the free space with a margin. This sum
    // is also the budget the writing below may not exceed.
    qint64 budget = 0;
    {
        qivfile::RecordReader scan(&file);
        for (;;) {
            QString tag;
            QString name;
            const auto status = scan.next(tag, name);
            if (status == qivfile::RecordReader::End)
                break;
            bool ok = status == qivfile::RecordReader::Record;
            if (ok && (tag == qivfile::TagFile || tag == qivfile::TagServiceFile)) {
                const bool service = tag == qivfile::TagServiceFile;
                quint32 size = 0;
                ok = scan.peekInflatedSize(size) && qint64(size) <= qivfile::MaxContentBytes;
                if (ok && qivfile::isSafeRelativePath(name, service ? 1 : 2) &&
                    canAdd(service ? ticketsFolder : collectionFolder(), name))
                    budget += size;
            }
            if (!ok || !scan.skipPayload()) {
                qDebug() << "import: damaged file at" << scan.position() << scan.error();
                userinfo::standard_error(parent, formatError, msg_Error, QMessageBox::Ok);
                return false;
            }
        }
        const qint64 available = QStorageInfo(staging.path()).bytesAvailable();
        if (available >= 0 && budget + importMargin(budget) > available) {
            showNoSpace(budget + importMargin(budget), available);
            return false;
        }
        if (!file.seek(0)) {
            userinfo::standard_error(parent, tr("Could not read import file"), msg_Error, QMessageBox::Ok);
            return false;
        }
    }

    // Scans with a row are never inserted again; their folders only gain the files they lack.
    std::map<QString, bool> hasRow;
    auto rowExists = [&](const QString& folder) {
        auto found = hasRow.find(folder);
        if (found != hasRow.end())
            return found->second;
        QSqlQuery query(m_db);
        query.prepare(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE FOLDER=:folder;").arg(kData));
        query.bindValue(QStringLiteral(":folder"), folder);
        return hasRow[folder] = query.exec() && query.next() && query.value(0).toInt() > 0;
    };

    struct Row
    {
        QJsonObject object;
        QString folder;
    };
    std::vector<Row> rows;
    QSet<QString> infoFolders;
    QSet<QString> skipped; // scans (by FOLDER or first name component) left out for an unsafe name
    std::vector<QString> ticketFiles;
    QString currentFolder; // FOLDER of the last INFO record
    bool inScan = false;
    qint64 written = 0;

    auto skipScan = [&](const QString& scan, const QString& why) {
        qDebug() << "import: skipped scan" << scan << why;
        if (skipped.contains(scan))
            return;
        skipped.insert(scan);
        rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const Row& r) { return r.folder == scan; }),
                   rows.end());
        if (isSafeFolderName(scan))
            QDir(stagedCollection + scan).removeRecursively();
    };

    auto stageContent = [&](qivfile::RecordReader& reader, const QString& target) -> int {
        // 0 ok, 1 format, 2 cannot write, 3 no space
        quint32 size = 0;
        if (!reader.peekInflatedSize(size))
            return 1;
        const qint64 available = QStorageInfo(staging.path()).bytesAvailable();
        if (written + qint64(size) > budget || (available >= 0 && qint64(size) > available)) {
            showNoSpace(written + qint64(size), available);
            return 3;
        }
        if (!QDir().mkpath(QFileInfo(target).path()))
            return 2;
        QFile out(target);
        if (!out.open(QIODevice::WriteOnly))
            return 2;
        bool writeFailed = false;
        const bool inflated = reader.inflatePayload(&out, budget - written, writeFailed);
        out.close();
        if (!inflated)
            return writeFailed ? 2 : 1;
        written += size;
        return out.error() == QFileDevice::NoError ? 0 : 2;
    };

    qivfile::RecordReader reader(&file);
    int failure = 0; // 1 format, 2 cannot write, 3 no space (already shown)
    while (!failure) {
        if (progress.wasCanceled()) {
            cancelled = true;
            break;
        }
        QString tag;
        QString name;
        const auto status = reader.next(tag, name);
        if (status == qivfile::RecordReader::End)
            break;
        if (status == qivfile::RecordReader::Damaged) {
            failure = 1;
            break;
        }
        if (tag == qivfile::TagInfo && name == qivfile::InfoName) {
            QByteArray payload;
            QJsonParseError parseError;
            QJsonDocument document;
            if (reader.readPayload(payload, qivfile::MaxInfoBytes))
                document = QJsonDocument::fromJson(payload, &parseError);
            if (document.isNull() || !document.isObject()) {
                failure = 1;
                break;
            }
            const QJsonObject object = document.object();
            qDebug() << object.value(QStringLiteral("DISTANCE")) << object.value(QStringLiteral("SPEED"))
                     << object.value(QStringLiteral("SIDES"));
            const QString folder = object.value(QStringLiteral("FOLDER")).toString();
            currentFolder = folder;
            inScan = true;
            if (!isSafeFolderName(folder)) {
                skipScan(folder, QStringLiteral("folder name"));
            } else if (skipped.contains(folder)) {
                // an earlier file of this scan had an unsafe name
            } else if (rowExists(folder) || infoFolders.contains(folder)) {
                qDebug() << "FAILED" << "scan folder already in the collection:" << folder;
            } else {
                rows.push_back({object, folder});
            }
            infoFolders.insert(folder);
        } else if (tag == qivfile::TagFile || tag == qivfile::TagServiceFile) {
            const bool service = tag == qivfile::TagServiceFile;
            // A FILE name is a scan folder and a path inside it; nothing may land elsewhere.
            const bool safe = qivfile::isSafeRelativePath(name, service ? 1 : 2);
            QString target;
            if (service) {
                ++serviceFiles;
                if (!safe)
                    qDebug() << "import: skipped service file" << name;
                else if (canAdd(ticketsFolder, name))
                    target = stagedTickets + name;
            } else {
                // The file belongs to the scan of the INFO before it when its name says so.
                const QString scan = inScan && name.startsWith(currentFolder + QLatin1Char('/'))
                                         ? currentFolder
                                         : name.section(QLatin1Char('/'), 0, 0);
                if (!safe)
                    skipScan(scan, QStringLiteral("file name ") + name);
                else if (!skipped.contains(scan) && canAdd(collectionFolder(), name))
                    target = stagedCollection + name;
            }
            if (!target.isEmpty() && QFileInfo::exists(target))
                target.clear(); // a repeated record: the first one stands
            if (target.isEmpty()) {
                // Not written, but a damaged stream is still a damaged file.
                bool writeFailed = false;
                if (!reader.inflatePayload(nullptr, qivfile::MaxContentBytes, writeFailed))
                    failure = 1;
            } else {
                failure = stageContent(reader, target);
                if (!failure && service)
                    ticketFiles.push_back(name);
            }
        } else {
            failure = 1;
        }
        if (!failure && !progress.wasCanceled())
            progress.setValue(int(reader.position() / MiB));
    }
    if (failure == 1) {
        qDebug() << "import: damaged file at" << reader.position() << reader.error();
        userinfo::standard_error(parent, formatError, msg_Error, QMessageBox::Ok);
        return false;
    }
    if (failure == 2) {
        userinfo::standard_error(parent, createError, msg_Error, QMessageBox::Ok);
        return false;
    }
    if (failure == 3)
        return false;
    if (!cancelled)
        progress.setValue(progress.maximum());
    if (cancelled) {
        serviceFiles = 0;
        return true;
    }
    skippedScans = skipped.size();

    // Commit: rows in one transaction, then the staged files are moved in.
    if (!m_db.transaction()) {
        qDebug() << "import: no transaction" << m_db.lastError().text();
        userinfo::standard_error(parent, createError, msg_Error, QMessageBox::Ok);
        return false;
    }
    for (const Row& row : rows) {
        const QJsonObject& o = row.object;
        QSqlQuery insert(m_db);
        const QString statement =
            QStringLiteral("INSERT INTO %1 (CREATED,FOLDER,NAME,SERIALNUMBER,CLOSED,P3DURL,DISTANCE,SPEED,SIDES) "
                           "VALUES (:created,:folder,:name,:serial,:closed,:p3durl,:distance,:speed,:sides);")
                .arg(kData);
        if (!insert.prepare(statement))
            qDebug() << "Failed to prepare insert statement" << insert.lastError().text();
        const QDateTime when =
            QDateTime::fromString(o.value(QStringLiteral("WHEN")).toString(), kWhenFormat);
        insert.bindValue(QStringLiteral(":created"), when.isValid() ? QVariant(when) : QVariant(QVariant::DateTime));
        insert.bindValue(QStringLiteral(":folder"), row.folder);
        insert.bindValue(QStringLiteral(":name"), o.value(QStringLiteral("NAME")).toString());
        insert.bindValue(QStringLiteral(":serial"), o.value(QStringLiteral("SERIAL")).toString());
        insert.bindValue(QStringLiteral(":closed"), o.value(QStringLiteral("CLOSED")).toInt());
        insert.bindValue(QStringLiteral(":p3durl"), SharedLink::imported(o.value(QStringLiteral("P3DURL")).toString()));
        insert.bindValue(QStringLiteral(":distance"), o.value(QStringLiteral("DISTANCE")).toDouble());
        insert.bindValue(QStringLiteral(":speed"), o.value(QStringLiteral("SPEED")).toInt());
        insert.bindValue(QStringLiteral(":sides"), o.value(QStringLiteral("SIDES")).toInt());
        if (insert.exec()) {
            qDebug() << "INSERTED" << statement << o;
            ++inserted;
        } else {
            qDebug() << "FAILED" << statement << insert.lastError().text();
        }
    }

    // A new scan folder moves in whole; one that exists gains only the files it lacks.
    QStringList movedFolders;
    QStringList movedFiles;
    QStringList madeFolders;
    bool movedAll = true;
    int filesOfMovedFolders = 0;
    for (const QString& folder : QDir(stagedCollection).entryList(entryFilter(QDir::Dirs), QDir::Name)) {
        const QString target = collectionFolder() + folder;
        const QFileInfo info(target);
        QStringList files;
        stagedFiles(stagedCollection + folder, folder, files);
        if (!info.exists() && !info.isSymLink()) {
            if (!QDir().rename(stagedCollection + folder, target)) {
                movedAll = false;
                break;
            }
            movedFolders << target;
            filesOfMovedFolders += files.size();
            continue;
        }
        for (const QString& relative : qAsConst(files)) {
            if (!moveInto(stagedCollection, collectionFolder(), relative, movedFiles, madeFolders)) {
                movedAll = false;
                break;
            }
        }
        if (!movedAll)
            break;
    }
    addedFiles = filesOfMovedFolders + movedFiles.size(); // the collection's; tickets follow
    for (const QString& name : ticketFiles) {
        if (!movedAll)
            break;
        movedAll = moveInto(stagedTickets, ticketsFolder, name, movedFiles, madeFolders);
    }
    if (!movedAll || !m_db.commit()) {
        m_db.rollback();
        for (const QString& path : qAsConst(movedFolders))
            QDir(path).removeRecursively();
        for (const QString& path : qAsConst(movedFiles))
            QFile::remove(path);
        for (auto it = madeFolders.crbegin(); it != madeFolders.crend(); ++it)
            QDir().rmdir(*it);
        inserted = 0;
        addedFiles = 0;
        skippedScans = 0;
        userinfo::standard_error(parent, createError, msg_Error, QMessageBox::Ok);
        return false;
    }
    return true;
}
