// Collection files: export of finished scans, import into this collection,
// and the folder walk shared with the support tickets.
#include "collection/QivDatabase.h"

#include <QDataStream>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSet>
#include <QSqlError>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <map>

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
    bool cancelled = false;
    const bool ok = importRecords(file, progress, parent, inserted, serviceFiles, cancelled);
    file.close();
    if (!ok)
        return false;
    if (inserted == 0 && serviceFiles == 0) {
        if (!cancelled)
            userinfo::standard_info(parent, m_msgNothingNew, msg_Information, QMessageBox::Ok);
    } else if (inserted == 0) {
        userinfo::standard_info(parent, m_msgImportSummary.arg(serviceFiles).arg(QStringLiteral("service files")),
                                msg_Information, QMessageBox::Ok);
    } else {
        userinfo::standard_info(parent,
                                m_msgImportSummary.arg(inserted).arg(inserted == 1 ? tr("record") : tr("records")),
                                msg_Information, QMessageBox::Ok);
    }
    return !cancelled;
}

// Reads every record into a staging folder beside the collection and puts the
// new scan folders, the service files and the rows in place only after the
// whole file has been read without fault; a damaged or cancelled import
// leaves the collection as it was.
bool QivDatabase::importRecords(QIODevice& file, QivProgressDialog& progress, QWidget* parent, int& inserted,
                                int& serviceFiles, bool& cancelled)
{
    const QString formatError = tr("Import file is not in correct format");
    const QString createError = tr("Could not create new file");
    QTemporaryDir staging(dataRoot() + QStringLiteral(".import-XXXXXX"));
    if (!staging.isValid()) {
        userinfo::standard_error(parent, createError, msg_Error, QMessageBox::Ok);
        return false;
    }
    const QString stagedCollection = staging.path() + QStringLiteral("/collection/");
    const QString stagedTickets = staging.path() + QStringLiteral("/tickets/");

    // Scan folders already in the collection (as a row or on disk) are never written into.
    std::map<QString, bool> present;
    auto isPresent = [&](const QString& folder) {
        auto found = present.find(folder);
        if (found != present.end())
            return found->second;
        QSqlQuery query(m_db);
        query.prepare(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE FOLDER=:folder;").arg(kData));
        query.bindValue(QStringLiteral(":folder"), folder);
        const bool inTable = query.exec() && query.next() && query.value(0).toInt() > 0;
        const bool onDisk = QFileInfo::exists(collectionFolder() + folder);
        return present[folder] = inTable || onDisk;
    };

    struct Row
    {
        QJsonObject object;
        QString folder;
    };
    std::vector<Row> rows;
    QSet<QString> newFolders;
    std::vector<QString> ticketFiles;

    auto stageContent = [&](qivfile::RecordReader& reader, const QString& target) -> int {
        // 0 ok, 1 format, 2 cannot write
        quint32 size = 0;
        if (!reader.peekInflatedSize(size))
            return 1;
        if (qint64(size) > QStorageInfo(staging.path()).bytesAvailable()) {
            qDebug() << "import: not enough space for" << size << "bytes";
            return 2;
        }
        if (!QDir().mkpath(QFileInfo(target).path()))
            return 2;
        QFile out(target);
        if (!out.open(QIODevice::WriteOnly))
            return 2;
        bool writeFailed = false;
        const bool inflated = reader.inflatePayload(&out, qivfile::MaxContentBytes, writeFailed);
        out.close();
        if (!inflated)
            return writeFailed ? 2 : 1;
        return out.error() == QFileDevice::NoError ? 0 : 2;
    };

    qivfile::RecordReader reader(&file);
    int failure = 0; // 1 format, 2 cannot write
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
            if (!isSafeFolderName(folder)) {
                qDebug() << "import: refused folder name" << folder;
                failure = 1;
                break;
            }
            if (isPresent(folder) || newFolders.contains(folder)) {
                qDebug() << "FAILED" << "scan folder already in the collection:" << folder;
            } else {
                newFolders.insert(folder);
                rows.push_back({object, folder});
            }
        } else if (tag == qivfile::TagFile || tag == qivfile::TagServiceFile) {
            const bool service = tag == qivfile::TagServiceFile;
            // A FILE name is a scan folder and a path inside it; nothing may land elsewhere.
            if (!qivfile::isSafeRelativePath(name, service ? 1 : 2)) {
                qDebug() << "import: refused file name" << name;
                failure = 1;
                break;
            }
            QString target;
            if (service) {
                ++serviceFiles;
                if (!QFileInfo::exists(dataRoot() + QStringLiteral("tickets/") + name))
                    target = stagedTickets + name;
            } else if (!isPresent(name.section(QLatin1Char('/'), 0, 0))) {
                target = stagedCollection + name;
            }
            if (!target.isEmpty() && QFileInfo::exists(target))
                target.clear(); // a repeated record: the first one stands
            if (target.isEmpty()) {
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
    if (!cancelled)
        progress.setValue(progress.maximum());
    if (cancelled) {
        serviceFiles = 0;
        return true;
    }

    // Commit: rows in one transaction, then the staged folders and files are moved in.
    m_db.transaction();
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

    QStringList moved;
    bool movedAll = true;
    for (const QString& folder : QDir(stagedCollection).entryList(entryFilter(QDir::Dirs), QDir::Name)) {
        const QString target = collectionFolder() + folder;
        if (QFileInfo::exists(target) || !QDir().rename(stagedCollection + folder, target)) {
            movedAll = false;
            break;
        }
        moved << target;
    }
    QStringList movedTickets;
    for (const QString& name : ticketFiles) {
        if (!movedAll)
            break;
        const QString target = dataRoot() + QStringLiteral("tickets/") + name;
        if (QFileInfo::exists(target))
            continue;
        if (!QDir().mkpath(QFileInfo(target).path()) || !QFile::rename(stagedTickets + name, target)) {
            movedAll = false;
            break;
        }
        movedTickets << target;
    }
    if (!movedAll || !m_db.commit()) {
        m_db.rollback();
        for (const QString& path : qAsConst(moved))
            QDir(path).removeRecursively();
        for (const QString& path : qAsConst(movedTickets))
            QFile::remove(path);
        inserted = 0;
        userinfo::standard_error(parent, createError, msg_Error, QMessageBox::Ok);
        return false;
    }
    return true;
}
