/*
 * Keeps a collection of 3D scans as rows of an SQLite table, each tied by its FOLDER value to a
 * directory below the collection folder. The constructor creates or extends the tables and sets
 * m_enabled only when all of that worked; the public queries and changes test this flag first. A
 * scan starts in openScan() with CLOSED 0, becomes 1 in closeScan(), and goes to -1 while it is
 * reprocessed; imported and indexed scans start at 1. Lookups turn a row into a JSON object
 * through fillInfo(), which also probes the scan's directory for mesh and thumbnail. Folder names
 * from the table pass isSafeFolderName() before they are joined to a path that is read or deleted.
 */
#include "collection/QivDatabase.h"
#include "core/SettingsFile.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLocale>
#include <QRegularExpression>
#include <QSettings>
#include <QSqlError>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QTextStream>

#include <cmath>
#include <cstdlib>
#include <iostream>

#include "core/CommonConfig.h"
#include "core/UserInfo.h"
#include "core/MacosStandIn.h"
#include "collection/QivDbExplorer.h"

namespace {

const QString kData = QStringLiteral("DATA");
const QString kTiming = QStringLiteral("TIMING");
const QString kProcessing = QStringLiteral(":/QivDatabase/icons/processing.png");
const QString kNoThumbnail = QStringLiteral(":/QivDatabase/icons/nothumbnail.png");

// Date-time text in the English locale, so names and digits never follow the user's language.
QString englishTimestamp(const QDateTime& dateTime, const QString& format)
{
    return QLocale(QLocale::English, QLocale::AnyCountry).toString(dateTime, format);
}

// SQL cannot bind a table name as a parameter, so it is put into the text; values that come from
// outside are bound instead.
QString sql(const char* statement, const QString& table)
{
    return QString::fromLatin1(statement).arg(table);
}

// The id is an int, so its text is only digits and perhaps a minus sign, and can stand in the
// statement without binding.
QString sqlWithId(const char* statement, const QString& table, int id)
{
    return QString::fromLatin1(statement).arg(table, QString::number(id));
}

// Plain joining without a check: an empty folder would give the collection root itself, so callers
// run isSafeFolderName() first.
QString scanFolderPath(const QString& folder)
{
    return QivDatabase::collectionFolder() + folder;
}

} // namespace

// Ends in a slash, because callers append sub-folder names directly.
QString QivDatabase::dataRoot()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Mardoxa/QIV/");
}

// The trailing slash also matters to getInfo(path), which uses this text as a prefix: a sibling
// such as "collection2/" does not match.
QString QivDatabase::collectionFolder()
{
    return dataRoot() + QStringLiteral("collection/");
}

// Accepts a single path component only. "scan_A_1" passes; "../x" and "a/b" fail on the slash, and
// an empty name fails because it would stand for the whole collection.
bool QivDatabase::isSafeFolderName(const QString& folder)
{
    return !folder.isEmpty() && folder != QStringLiteral(".") && folder != QStringLiteral("..") &&
           !folder.contains(QLatin1Char('/')) && !folder.contains(QLatin1Char('\\')) &&
           !QDir::isAbsolutePath(folder) && !folder.contains(QChar(0));
}

QivDatabase::QivDatabase(QObject* parent)
    : QObject(parent)
{
    // Stays false on every early return below, which leaves an object whose guarded methods refuse
    // to work.
    m_enabled = false;
    m_msgUploadFailed = tr("Could not save the files to support cloud. Please check your internet connection.") +
                        QStringLiteral(" [Err. 0x1600:01] ");
    m_msgImportSummary = tr("Your import added %1 new %2");
    m_msgNothingNew = tr("The contents of the imported .qiv file are already present in the collection. Import has "
                         "not modified your collection.");
    m_msgPackingFailed = tr("Could not pack the files for support") + QStringLiteral(" [Err. 0x1600:03] ");
    m_msgTicketSent = tr("Scan was sent to support (%1)");
    m_msgTicketFailed = tr("Could not send ticket to support (%1)") + QStringLiteral(" [Err. 0x1600:04] ");
    m_msgNothingExported = tr("Nothing could be exported") + QStringLiteral(" [Err. 0x1600:05] ");

    for (const char* sub : {"scan/", "viewer/", "common/", "collection/"}) {
        // mkpath also succeeds for a directory that exists, so only a real failure ends the setup
        // here.
        if (!QDir().mkpath(dataRoot() + QString::fromLatin1(sub)))
            return;
    }

    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"));
    m_db.setDatabaseName(collectionFolder() + QStringLiteral("qiv.sql"));
    // A database that cannot be opened ends the whole process, unlike the later failures, which
    // only leave the object disabled.
    if (!m_db.open())
        std::exit(-1);

    // Scan folders are indexed only when the table is first created; on later starts the rows are
    // taken as they are.
    if (!m_db.tables().contains(kData)) {
        if (!createDataTable())
            return;
        indexScanFolders();
    }

    // Read after the table may have been created. A new table lacks the five columns below, so new
    // and old databases both get them through the same ALTER steps.
    const QSqlRecord record = m_db.record(kData);
    struct Column
    {
        const char* name;
        const char* statement;
        // Optional step that computes the column's values for existing rows; null where the
        // default is enough.
        void (QivDatabase::*fill)();
    };
    const Column columns[] = {
        {"P3DURL", "ALTER TABLE %1 ADD P3DURL text;", nullptr},
        {"SKETCHFABURL", "ALTER TABLE %1 ADD SKETCHFABURL text;", nullptr},
        {"SPEED", "ALTER TABLE %1 ADD SPEED int DEFAULT 0;", &QivDatabase::fillSpeedColumn},
        {"DISTANCE", "ALTER TABLE %1 ADD DISTANCE real DEFAULT 0;", &QivDatabase::fillDistanceColumn},
        {"SIDES", "ALTER TABLE %1 ADD SIDES int DEFAULT 0;", &QivDatabase::fillSidesColumn},
    };
    for (const Column& c : columns) {
        // A column that exists is skipped together with its fill step, so folders are scanned only
        // once, at the start that adds the column.
        if (record.contains(QString::fromLatin1(c.name)))
            continue;
        const QString statement = sql(c.statement, kData);
        qDebug() << statement;
        QSqlQuery query(m_db);
        if (!query.exec(statement)) {
            qDebug() << statement << "failed" << query.lastError().text();
            return;
        }
        // Runs after the ALTER, since the UPDATE in the fill step needs the column to exist.
        if (c.fill)
            (this->*c.fill)();
    }

    // An existing table gets its missing columns with default -1; a new one is created with both
    // already in place.
    if (m_db.tables().contains(kTiming)) {
        const QSqlRecord timing = m_db.record(kTiming);
        const std::pair<const char*, const char*> timingColumns[] = {
            {"MODE", "ALTER TABLE %1 ADD MODE int DEFAULT -1;"},
            {"GROUP_COUNT", "ALTER TABLE %1 ADD GROUP_COUNT int DEFAULT -1;"}};
        for (const auto& [name, text] : timingColumns) {
            if (timing.contains(QString::fromLatin1(name)))
                continue;
            const QString statement = sql(text, kTiming);
            qDebug() << statement;
            QSqlQuery query(m_db);
            if (!query.exec(statement)) {
                qDebug() << statement << "failed" << query.lastError().text();
                return;
            }
        }
    } else {
        qDebug() << "creating triming table";
        if (!createTimingTable()) {
            qDebug() << "Could not create timing table";
            return;
        }
    }
    // Reached only when both tables have their columns, so guarded methods can rely on them.
    m_enabled = true;
}

QivDatabase::~QivDatabase() = default;

// Only clears the flag: the connection stays open, but methods that test m_enabled return early
// from now on.
void QivDatabase::closeDB()
{
    std::cout << "ATTENTION: disable all further accesses to DB" << std::endl;
    m_enabled = false;
}

// Hands out an empty query bound to this database, for the caller to prepare or execute.
bool QivDatabase::getQuery(QSqlQuery& query) const
{
    if (!m_enabled)
        return false;
    query = QSqlQuery(m_db);
    return true;
}

// The QSqlQuery constructor executes the statement at once. True only says the database is
// enabled; the caller must look at the query itself to learn whether the statement worked.
bool QivDatabase::getQuery(const QString& statement, QSqlQuery& query) const
{
    if (!m_enabled)
        return false;
    query = QSqlQuery(statement, m_db);
    return true;
}

// SQLite keeps the highest id of an AUTOINCREMENT table in sqlite_sequence, under the table's
// name. Right after an insert into the data table this is the new row's id; -1 means it could not
// be read.
int QivDatabase::last_insert_rowid()
{
    QSqlQuery query(m_db);
    if (query.exec(sql("select seq from sqlite_sequence where name='%1'", kData)) && query.next())
        return query.value(0).toInt();
    return -1;
}

bool QivDatabase::createDataTable()
{
    // AUTOINCREMENT keeps ids of deleted rows from being reused and feeds last_insert_rowid(). The
    // UNIQUE rule makes a second insert of the same folder fail, so two rows cannot share a
    // directory.
    const QString statement = sql("CREATE TABLE %1 (ID INTEGER PRIMARY KEY AUTOINCREMENT, CREATED datetime, FOLDER "
                                  "text NOT NULL, NAME text DEFAULT 'New Model',SERIALNUMBER text DEFAULT "
                                  "'unknown',CLOSED int DEFAULT 0, UNIQUE (FOLDER) ON CONFLICT FAIL);",
                                  kData);
    QSqlQuery query(m_db);
    if (!query.exec(statement)) {
        qDebug() << statement << "failed" << query.lastError().text();
        return false;
    }
    return true;
}

bool QivDatabase::createTimingTable()
{
    const QString statement = sql("CREATE TABLE %1 (ID INTEGER PRIMARY KEY AUTOINCREMENT, CREATED datetime, DISTANCE "
                                  "INTEGER, IDENTIFIER INTEGER, SECONDS INTEGER, MODE INTEGER, GROUP_COUNT INTEGER );",
                                  kTiming);
    QSqlQuery query(m_db);
    if (!query.exec(statement)) {
        qDebug() << statement << "failed" << query.lastError().text();
        return false;
    }
    return true;
}

// Rebuilds rows from the directories on disk. A folder counts only if its name starts with "scan_"
// and ends in a valid timestamp; others are skipped with a log line.
void QivDatabase::indexScanFolders()
{
    const QString root = collectionFolder();
    const QDir dir(root);
    const QStringList entries = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    int count = 0;
    for (const QString& name : entries) {
        qDebug() << " Inside DB creation " << name << dir.path();
        if (name.left(5) != QStringLiteral("scan_")) {
            qDebug() << "not scan";
            continue;
        }
        // The timestamp is the last 19 characters, or 23 with milliseconds. With milliseconds
        // present, the last 19 start inside the date and fail to parse, so the longer form is
        // tried next.
        QDateTime created = QDateTime::fromString(name.right(19), QStringLiteral("dd.MM.yyyy-hh.mm.ss"));
        if (!created.isValid())
            created = QDateTime::fromString(name.right(23), QStringLiteral("dd.MM.yyyy-hh.mm.ss.zzz"));
        if (!created.isValid()) {
            qDebug() << "not valid date";
            continue;
        }
        const QString serial = findSerialNumber(root + name);
        QSqlQuery insert(m_db);
        insert.prepare(sql("INSERT INTO %1 (CREATED,FOLDER,CLOSED,SERIALNUMBER) VALUES "
                           "(:created,:folder,:closed,:serial);",
                           kData));
        insert.bindValue(QStringLiteral(":created"), created);
        insert.bindValue(QStringLiteral(":folder"), name);
        // Indexed folders count as finished, which is also what makes the column fill steps pick
        // them up later in the constructor.
        insert.bindValue(QStringLiteral(":closed"), 1);
        insert.bindValue(QStringLiteral(":serial"), serial);
        insert.exec();
        const QString thumbnail = root + name + QStringLiteral("/output/thumbnail.png");
        // Gives a folder without a PNG thumbnail its first input texture instead; an existing
        // thumbnail is left alone.
        if (!QFileInfo::exists(thumbnail))
            QFile::copy(root + name + QStringLiteral("/input/texture/1_0.png"), thumbnail);
        ++count;
    }
    qDebug() << "database initialized" << count;
}

QString QivDatabase::findSerialNumber(QString path)
{
    QString result = tr("unknown");
    // Takes letters, digits and spaces between "scan_" and the next underscore:
    // ".../scan_AB12_<time>" gives "AB12". A folder made by importScan() gives "file", the marker
    // for imported scans.
    static const QRegularExpression serial(QStringLiteral("scan_([a-zA-Z0-9 ]+)_"));
    const QRegularExpressionMatch match = serial.match(path);
    // The match must not start at the very beginning, so a bare folder name gives "unknown"; the
    // caller passes the full path.
    if (match.hasMatch() && match.capturedStart() > 0)
        result = match.captured(1);
    std::cout << result.toUtf8().constData() << std::endl;
    return result;
}

// Fills one added column for every finished row from its scan folder.
void QivDatabase::fillColumn(const char* statement, const char* parameter, const char* label, const char* failure,
                             const std::function<QVariant(QString&)>& value)
{
    const QString select = sql("SELECT * from %1;", kData);
    qDebug() << select;
    QSqlQuery rows(m_db);
    rows.exec(select);
    while (rows.next()) {
        // Scans still open or being reprocessed keep the column default, as their folders may not
        // be complete.
        if (rows.value(QStringLiteral("CLOSED")).toInt() != 1)
            continue;
        const int id = rows.value(QStringLiteral("ID")).toInt();
        QString folder = rows.value(QStringLiteral("FOLDER")).toString();
        const QVariant v = value(folder);
        qDebug() << "Update scan id " << id << label << v;
        QSqlQuery update(m_db);
        update.prepare(sql(statement, kData));
        update.bindValue(QString::fromLatin1(parameter), v);
        update.bindValue(QStringLiteral(":id"), id);
        if (!update.exec())
            qDebug() << failure << update.lastError().text();
    }
}

void QivDatabase::fillSpeedColumn()
{
    fillColumn("UPDATE %1 SET SPEED = :speed WHERE ID = :id;", ":speed", " with speed value ", "update  failed ",
               [this](QString& folder) { return QVariant(readout_speed_info_from_scan_folder(folder)); });
}

void QivDatabase::fillDistanceColumn()
{
    fillColumn("UPDATE %1 SET DISTANCE = :distance WHERE ID = :id;", ":distance", " with distance value ",
               "update failed ",
               [this](QString& folder) { return QVariant(readout_distance_info_from_scan_folder(folder)); });
}

void QivDatabase::fillSidesColumn()
{
    fillColumn("UPDATE %1 SET SIDES = :sides WHERE ID = :id;", ":sides", " with sides value ", "update failed ",
               [this](QString& folder) {
                   // The count passes through float; SQLite's integer affinity stores a whole
                   // number such as 6.0 as 6.
                   return QVariant(static_cast<float>(readout_sides_info_from_scan_folder(folder)));
               });
}

// Looks at the first line only and accepts a single character, so results lie between 0 and 9. A
// missing file, a longer line or a non-digit gives 0.
int QivDatabase::readout_speed_info_from_scan_folder(QString& folder)
{
    if (!isSafeFolderName(folder))
        return 0;
    QFile file(scanFolderPath(folder) + QStringLiteral("/lttc/laser_ttc_numbers.txt"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    QTextStream in(&file);
    const QString line = in.readLine();
    if (line.size() > 1)
        return 0;
    return line.toInt(); // empty or not a digit: 0
}

float QivDatabase::readout_distance_info_from_scan_folder(QString& folder)
{
    if (!isSafeFolderName(folder))
        return 0.0f;
    const QString path = scanFolderPath(folder) + QStringLiteral("/input/1_description.ini");
    if (!QFileInfo::exists(path))
        return 0.0f;
    QSettings ini(path, QSettings::IniFormat);
    if (!qiv::settingsDecode(ini))
        return 0.0f;
    const double y = ini.value(QStringLiteral("rot_center_y")).toFloat();
    const double z = ini.value(QStringLiteral("rot_center_z")).toFloat();
    // Length of the centre's y/z offset, x left out: y = 3 and z = 4 give 5.
    return static_cast<float>(std::sqrt(y * y + z * z));
}

int QivDatabase::readout_sides_info_from_scan_folder(QString& folder)
{
    if (!isSafeFolderName(folder))
        return 0;
    const QDir input(scanFolderPath(folder) + QStringLiteral("/input"));
    if (!input.exists())
        return 0;
    // Counts the matching entries: "1_description.ini" and "2_description.ini" give 2. The folder
    // is read by name pattern, so gaps in the numbering do not matter.
    return input.entryList({QStringLiteral("*_") + QStringLiteral("description.ini")},
                           QDir::AllEntries | QDir::NoDotAndDotDot)
        .size();
}

// Needs a query already standing on a row that holds all columns. With byId the object also gets
// "folder", and the serial "file" is shown as a translated "unknown"; without it the raw serial
// stays.
void QivDatabase::fillInfo(const QSqlQuery& query, QJsonObject& info, bool byId)
{
    const int id = query.value(QStringLiteral("ID")).toInt();
    const QString name = query.value(QStringLiteral("NAME")).toString();
    const QString serial = query.value(QStringLiteral("SERIALNUMBER")).toString();
    const QDateTime created = query.value(QStringLiteral("CREATED")).toDateTime();
    const int closed = query.value(QStringLiteral("CLOSED")).toInt();
    const QString folder = query.value(QStringLiteral("FOLDER")).toString();
    info.insert(QStringLiteral("id"), id);
    info.insert(QStringLiteral("name"), name);
    info.insert(QStringLiteral("longname"), getLongName(name, serial, created));
    info.insert(QStringLiteral("created"), created.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss-zzz")));
    info.insert(QStringLiteral("serialnumber"), byId && serial == QStringLiteral("file")
                                                    ? QCoreApplication::translate("QObject", "unknown")
                                                    : serial);
    info.insert(QStringLiteral("closed"), closed);
    if (byId)
        info.insert(QStringLiteral("folder"), folder);
    // Path of the mesh, or empty when the mesh file does not exist; wasScanCompletedOnce() relies
    // on that.
    info.insert(QStringLiteral("path"), getObj(folder));
    // While CLOSED is -1 the processing icon replaces the thumbnail, which would still show the
    // earlier result.
    info.insert(QStringLiteral("thumbnail"), closed == -1 ? kProcessing : getThumbnail(folder));
    info.insert(QStringLiteral("p3durl"), query.value(QStringLiteral("P3DURL")).toString());
    info.insert(QStringLiteral("sketchfaburl"), query.value(QStringLiteral("SKETCHFABURL")).toString());
    info.insert(QStringLiteral("distance"), double(query.value(QStringLiteral("DISTANCE")).toFloat()));
    info.insert(QStringLiteral("speed"), query.value(QStringLiteral("SPEED")).toInt());
    info.insert(QStringLiteral("sides"), query.value(QStringLiteral("SIDES")).toInt());
}

bool QivDatabase::getInfo(int id, QJsonObject& info)
{
    if (!m_enabled)
        return false;
    QSqlQuery query(m_db);
    // Rows with CLOSED 0 are left out, so a scan that is still open looks the same as an unknown
    // id.
    if (!query.exec(sqlWithId("SELECT * from %1 WHERE CLOSED!=0 AND ID=%2;", kData, id)) || !query.next())
        return false;
    fillInfo(query, info, true);
    return true;
}

bool QivDatabase::getInfo(QString path, QJsonObject& info)
{
    if (!m_enabled)
        return false;
    const QString root = collectionFolder();
    if (!path.startsWith(root, Qt::CaseSensitive))
        return false;
    // cleanPath resolves ".." before the first component is taken. "scan_A_1/output/mesh.obj"
    // gives "scan_A_1", while "a/../../x" becomes "../x" and is refused because of its first
    // component.
    const QString relative = QDir::cleanPath(path.mid(root.size()));
    const QString folder = relative.split(QLatin1Char('/'), Qt::KeepEmptyParts).value(0);
    if (!isSafeFolderName(folder))
        return false;
    QSqlQuery query(m_db);
    query.prepare(sql("SELECT * from %1 WHERE CLOSED!=0 AND FOLDER=:folder;", kData));
    query.bindValue(QStringLiteral(":folder"), folder);
    if (!query.exec() || !query.next())
        return false;
    fillInfo(query, info, false);
    return true;
}

// The serial "file" marks an import and leaves the scanner out of the text.
QString QivDatabase::getLongName(QString name, QString serial, QDateTime created)
{
    const QString when = created.toString(Qt::TextDate);
    if (serial != QStringLiteral("file"))
        return tr("%1 scanned on %2 @ %3").arg(name, serial, when);
    // The two arguments fill the place markers in rising order, so `when` lands in %3 although
    // there is no %2.
    return tr("%1 imported @ %3").arg(name, when);
}

QString QivDatabase::getThumbnail(QString folder)
{
    if (!isSafeFolderName(folder))
        return kNoThumbnail;
    const QString base = scanFolderPath(folder);
    // Tried in order of preference: the PNG wins over the JPG, and the raw input texture is the
    // last resort before the placeholder icon.
    for (const char* candidate : {"/output/thumbnail.png", "/output/thumbnail.jpg", "/input/texture/1_0.png"}) {
        const QString path = base + QString::fromLatin1(candidate);
        if (QFileInfo::exists(path))
            return path;
    }
    return kNoThumbnail;
}

bool QivDatabase::getThumbnail(int id, QString& path)
{
    if (!m_enabled)
        return false;
    QSqlQuery query(m_db);
    // Stricter than getInfo(): only CLOSED 1 counts, so a scan being reprocessed has no thumbnail
    // here.
    if (!query.exec(sqlWithId("SELECT * FROM %1 WHERE CLOSED=1 AND ID=%2;", kData, id)) || !query.next())
        return false;
    path = getThumbnail(query.value(QStringLiteral("FOLDER")).toString());
    return true;
}

QString QivDatabase::getObj(QString folder)
{
    if (!isSafeFolderName(folder))
        return QString();
    const QString path = scanFolderPath(folder) + QStringLiteral("/output/mesh.obj");
    return QFileInfo::exists(path) ? path : QString();
}

QStringList QivDatabase::getTextures(QString folder)
{
    QStringList result;
    if (!isSafeFolderName(folder))
        return result;
    const QString output = scanFolderPath(folder) + QStringLiteral("/output");
    static const QStringList kSuffixes = {QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
                                          QStringLiteral("tga"), QStringLiteral("bmp"),  QStringLiteral("dds"),
                                          QStringLiteral("hdr"), QStringLiteral("ktx")};
    // Lists the top level of the output folder only. Names that contain "thumbnail" in any case
    // are previews, not model textures, and the suffix is lowered so "A.JPG" matches too.
    for (const QString& name : QDir(output).entryList(QDir::Files, QDir::Unsorted)) {
        if (name.contains(QStringLiteral("thumbnail"), Qt::CaseInsensitive))
            continue;
        if (!kSuffixes.contains(QFileInfo(name).suffix().toLower()))
            continue;
        const QString full = output + QStringLiteral("/") + name;
        qDebug() << "QivDatabase::getTexture" << full;
        result << full;
    }
    qDebug() << "QivDatabase::getTextures returns" << result;
    return result;
}

QStringList QivDatabase::getMTLs(QString folder)
{
    QStringList result;
    if (!isSafeFolderName(folder))
        return result;
    const QString output = scanFolderPath(folder) + QStringLiteral("/output");
    for (const QString& name : QDir(output).entryList(QDir::Files, QDir::Unsorted)) {
        if (QFileInfo(name).suffix().toLower() != QStringLiteral("mtl"))
            continue;
        const QString full = output + QStringLiteral("/") + name;
        qDebug() << "QivDatabase::getMTLs" << full;
        result << full;
    }
    return result;
}

// Judges by the mesh on disk, not by CLOSED alone. A scan being reprocessed still counts if its
// earlier mesh exists; an open one does not, because getInfo() leaves it out.
bool QivDatabase::wasScanCompletedOnce(int id)
{
    QJsonObject info;
    if (!getInfo(id, info))
        return false;
    const QString path = info.value(QStringLiteral("path")).toString();
    return !path.isEmpty() && QFileInfo::exists(path);
}

bool QivDatabase::renameScan(int id, QString name)
{
    if (!m_enabled)
        return false;
    QSqlQuery query(m_db);
    query.prepare(sql("UPDATE %1 SET NAME = :name WHERE ID = :id;", kData));
    query.bindValue(QStringLiteral(":name"), name);
    query.bindValue(QStringLiteral(":id"), id);
    if (!query.exec()) {
        qDebug() << "rename scan failed" << query.lastError().text();
        return false;
    }
    // Sent only after the update was executed. An UPDATE that matches no row also succeeds, so
    // neither the signal nor true proves that the id exists.
    emit newname(id, name);
    return true;
}

// Shared by the two URL setters, which send their own signal on success. The column name cannot be
// bound and goes into the text, so it must be a fixed name from the code, never user input.
bool QivDatabase::updateUrl(const char* column, const char* failure, int id, const QString& url)
{
    if (!m_enabled)
        return false;
    QSqlQuery query(m_db);
    query.prepare(QStringLiteral("UPDATE %1 SET %2 = :url WHERE ID = :id;").arg(kData, QString::fromLatin1(column)));
    // An empty text clears the link (stored as '' rather than NULL).
    query.bindValue(QStringLiteral(":url"), url.isNull() ? QStringLiteral("") : url);
    query.bindValue(QStringLiteral(":id"), id);
    if (!query.exec()) {
        qDebug() << failure << query.lastError().text();
        return false;
    }
    return true;
}

bool QivDatabase::setP3DURL(int id, QString url)
{
    if (!updateUrl("P3DURL", "setP3DURL failed", id, url))
        return false;
    emit p3dUrlChanged(id, url);
    return true;
}

bool QivDatabase::setSketchfabURL(int id, QString url)
{
    if (!updateUrl("SKETCHFABURL", "setSketchfabURL failed", id, url))
        return false;
    emit sketchfabUrlChanged(id, url);
    return true;
}

// Does not test m_enabled and returns the name as stored; callers check both before they build a
// path.
bool QivDatabase::folderOf(int id, QString& folder)
{
    QSqlQuery query(m_db);
    if (!query.exec(sqlWithId("SELECT FOLDER from %1 WHERE ID=%2;", kData, id)) || !query.next())
        return false;
    folder = query.value(0).toString();
    return true;
}

// With keepCompleted, a scan that already has a mesh loses only its working data and keeps its
// row. Otherwise the folder goes first and the row second.
bool QivDatabase::deleteScan(int id, bool keepCompleted, bool removeFolder)
{
    if (!m_enabled)
        return false;
    // Must be asked before the folder is touched, since the answer depends on the mesh file inside
    // it.
    const bool completed = keepCompleted && wasScanCompletedOnce(id);
    // If the folder cannot be removed the row stays, so the scan remains reachable and the
    // deletion can be tried again.
    if (removeFolder && !deleteFolder(id, completed)) {
        qDebug() << "delete folder failed";
        return false;
    }
    if (completed) {
        qDebug() << "We dont remove already finished scan before ";
        return true;
    }
    QSqlQuery query(m_db);
    query.prepare(sql("DELETE FROM %1 WHERE ID = :id;", kData));
    query.bindValue(QStringLiteral(":id"), id);
    if (!query.exec()) {
        qDebug() << "deleteScan failed" << query.lastError().text();
        return false;
    }
    return true;
}

bool QivDatabase::deleteFolder(int id, bool partial)
{
    if (!m_enabled)
        return false;
    QString folder;
    if (!folderOf(id, folder)) {
        qDebug() << "deleteFolder cannot find folder to delete";
        return false;
    }
    // Never touch anything outside the scan's own folder.
    if (!isSafeFolderName(folder)) {
        qDebug() << "deleteFolder refuses folder" << folder;
        return false;
    }
    const QString path = scanFolderPath(folder);
    QDir dir(path);
    // A folder that is already gone counts as deleted, so deleteScan() can still remove the
    // leftover row.
    if (!dir.exists())
        return true;
    // Removes only the two working folders and leaves input and output. Both are tried even if the
    // first fails, and the result is true only if neither failed.
    if (partial) {
        bool ok = true;
        for (const char* sub : {"lttc", "ttmc"}) {
            QDir subDir(path + QStringLiteral("/") + QString::fromLatin1(sub));
            if (!subDir.exists())
                continue;
            const bool removed = subDir.removeRecursively();
            qDebug() << folder << " removeRecursively return " << (removed ? "true" : "false") << subDir.path();
            ok = ok && removed;
        }
        return ok;
    }
    const bool removed = dir.removeRecursively();
    qDebug() << "removeRecursively return " << (removed ? "true" : "false") << path;
    return removed;
}

bool QivDatabase::compressScan(int id)
{
    if (!m_enabled)
        return false;
    return compressFolder(id);
}

// Frees space by removing input and working data while the output folder with mesh and textures
// stays. The thumbnail fallback in input/texture goes too, so getThumbnail() then depends on the
// output folder.
bool QivDatabase::compressFolder(int id)
{
    if (!m_enabled)
        return false;
    QString folder;
    if (!folderOf(id, folder) || !isSafeFolderName(folder))
        return true;
    const QString path = scanFolderPath(folder);
    // Each removal is independent and its outcome only logged, so the return value does not tell
    // whether space was freed.
    for (const char* sub : {"/input", "/ttmc", "/lttc", "/pcls"}) {
        QDir subDir(path + QString::fromLatin1(sub));
        if (subDir.removeRecursively())
            qDebug() << "Could delete " << sub << " in" << path;
        else
            qDebug() << "Could not delete " << sub << " in" << path;
    }
    return true;
}

// Builds a scan folder from files outside the collection, then adds a row that is finished from
// the start. Returns the new id, or -1 when disabled, when the mesh is missing or cannot be
// copied, or when the insert fails.
int QivDatabase::importScan(QString obj, QString preview, QStringList files, QString material, QString name)
{
    if (!m_enabled)
        return -1;
    if (!QFileInfo::exists(obj))
        return -1;
    // The fixed word "file" stands where a serial would, and milliseconds keep imports made close
    // together apart.
    const QString folder = QStringLiteral("scan_file_%1")
                               .arg(englishTimestamp(QDateTime::currentDateTime(),
                                                     QStringLiteral("dd.MM.yyyy-hh.mm.ss.zzz")));
    const QString output = scanFolderPath(folder) + QStringLiteral("/output");
    if (!QDir().mkpath(output))
        return -1;
    // The mesh is stored under the fixed name getObj() looks for. It goes first, and QFile::copy
    // does not overwrite, so a listed file also called mesh.obj cannot replace it.
    if (!QFile::copy(obj, QStringLiteral("%1/mesh.obj").arg(output)))
        return -1;
    // The lowered suffix turns "Preview.PNG" into thumbnail.png, a name getThumbnail() finds on
    // case-sensitive file systems too. A failed copy does not stop the import.
    if (!preview.isEmpty())
        QFile::copy(preview, QStringLiteral("%1/thumbnail.%2").arg(output, QFileInfo(preview).suffix().toLower()));
    // Copies take the file-name component only, so a name can never leave output/.
    auto copyByName = [&output](const QString& source) {
        const QString fileName = QFileInfo(source).fileName();
        if (!fileName.isEmpty() && isSafeFolderName(fileName))
            QFile::copy(source, QStringLiteral("%1/%2").arg(output, fileName));
    };
    for (const QString& file : files)
        copyByName(file);
    if (!material.isEmpty())
        copyByName(material);

    QSqlQuery insert(m_db);
    insert.prepare(sql("INSERT INTO %1 (CREATED,FOLDER,NAME,CLOSED,SERIALNUMBER,DISTANCE,SPEED,SIDES) VALUES "
                       "(:created,:folder,:name,:closed,:serial,:distance,:speed,:sides);",
                       kData));
    insert.bindValue(QStringLiteral(":created"), QDateTime::currentDateTime());
    insert.bindValue(QStringLiteral(":folder"), folder);
    insert.bindValue(QStringLiteral(":name"), name);
    insert.bindValue(QStringLiteral(":closed"), 1);
    // Marker that getLongName() and fillInfo() test to tell imports from real scans.
    insert.bindValue(QStringLiteral(":serial"), QStringLiteral("file"));
    insert.bindValue(QStringLiteral(":distance"), 0);
    insert.bindValue(QStringLiteral(":speed"), 0);
    insert.bindValue(QStringLiteral(":sides"), 0);
    if (!insert.exec()) {
        qDebug() << "importScan failed" << insert.lastError().text();
        userinfo::standard_error(nullptr,
                                 QCoreApplication::translate(
                                     "QObject", "Could not import scan.<br><br>Are the file permissions right?<br>E.g. "
                                                "are you adding a scan to a collection that was created by another "
                                                "user?"),
                                 msg_Error, QMessageBox::Ok);
        return -1;
    }
    return insert.lastInsertId().toInt();
}

bool QivDatabase::updateThumbnail(int id, QString image)
{
    if (!m_enabled)
        return false;
    QString folder;
    if (!folderOf(id, folder) || !isSafeFolderName(folder))
        return false;
    const QString target =
        scanFolderPath(folder) + QStringLiteral("/output") + QStringLiteral("/thumbnail.") + QFileInfo(image).suffix().toLower();
    // QFile::copy refuses to overwrite, so an old thumbnail with the same suffix has to go first.
    if (QFileInfo::exists(target))
        QFile::remove(target);
    return QFile::copy(image, target);
}

// Makes the directory first and the row second, so a stored scan has a folder to write to. CLOSED
// takes its default 0, which hides the scan from getInfo() and the selection list until it is
// closed. `id` is set only on success, but `folderPath` is written even when a later step fails.
bool QivDatabase::openScan(QString serial, int& id, QString& folderPath)
{
    if (!m_enabled)
        return false;
    const QDateTime now = QDateTime::currentDateTime();
    const QString folder =
        QStringLiteral("scan_%1_%2").arg(serial, englishTimestamp(now, QStringLiteral("dd.MM.yyyy-HH.mm.ss.zzz")));
    folderPath = QStringLiteral("%1%2").arg(collectionFolder(), folder);
    // The serial is part of the folder name, so the check must come before mkpath: a serial with a
    // slash would otherwise create nested directories.
    if (!isSafeFolderName(folder) || !QDir().mkpath(folderPath))
        return false;
    QSqlQuery insert(m_db);
    insert.prepare(sql("INSERT INTO %1 (CREATED,FOLDER,SERIALNUMBER) VALUES (:created,:folder,:serial);", kData));
    insert.bindValue(QStringLiteral(":created"), now);
    insert.bindValue(QStringLiteral(":folder"), folder);
    insert.bindValue(QStringLiteral(":serial"), serial);
    if (!insert.exec()) {
        qDebug() << "openScan failed" << insert.lastError().text();
        return false;
    }
    id = last_insert_rowid();
    return true;
}

bool QivDatabase::closeScan(int id, float distance, int speed, int sides)
{
    if (!m_enabled)
        return false;
    QSqlQuery query(m_db);
    // All inserted values are numbers, and QString::number ignores the user's locale, so the
    // decimal sign is a point. Six significant digits remain: 0.12345678 is stored as 0.123457.
    query.prepare(QStringLiteral("UPDATE %1 SET CLOSED=1,DISTANCE=%2,SPEED=%3,SIDES=%4 WHERE ID = :id;")
                      .arg(kData, QString::number(double(distance), 'g', 6), QString::number(speed),
                           QString::number(sides)));
    query.bindValue(QStringLiteral(":id"), id);
    if (!query.exec()) {
        qDebug() << query.lastError().text();
        return false;
    }
    return true;
}

bool QivDatabase::reprocessScan(int id)
{
    if (!m_enabled)
        return false;
    QSqlQuery query(m_db);
    // -1 keeps the scan in the list with the processing icon, and closeScan() sets it back to 1.
    // The P3DURL link is cleared, while SKETCHFABURL stays.
    query.prepare(sql("UPDATE %1 SET CLOSED=-1, P3DURL='' WHERE ID = :id;", kData));
    query.bindValue(QStringLiteral(":id"), id);
    if (!query.exec()) {
        qDebug() << "reprocess scan failed" << query.lastError().text();
        return false;
    }
    return true;
}

void QivDatabase::closePendingScan()
{
    if (!m_enabled)
        return;
    QSqlQuery query(m_db);
    // Touches only scans still at 0, for instance those left open by an aborted run; scans at -1
    // keep their reprocessing state.
    if (!query.exec(sql("UPDATE %1 SET CLOSED=1 WHERE CLOSED=0;", kData)))
        qDebug() << "closePendingScan failed" << query.lastError().text();
}

void QivDatabase::mailSent(int status)
{
    // A mail reports once; a later status (a client that reports twice) does not overwrite it.
    if (m_mailStatus == -1)
        m_mailStatus = status;
}

// Shows the scans, newest first, in a modal dialog. The output arguments are written only when the
// user accepts, so the caller's values survive a cancel.
bool QivDatabase::selectScan(int& id, QString& path, QString& longName, int openId)
{
    if (!m_enabled)
        return false;
    QJsonArray scans;
    {
        // The query lives in this inner block, so its read of the table is over before the dialog
        // opens and starts working with the database.
        QSqlQuery rows(m_db);
        rows.exec(sql("SELECT * from %1 WHERE CLOSED!=0 ORDER BY CREATED DESC;", kData));
        while (rows.next()) {
            QJsonObject info;
            fillInfo(rows, info, true);
            const int scanId = info.value(QStringLiteral("id")).toInt();
            // Runs a second query for the row's id while `rows` is still being walked; it has its
            // own QSqlQuery, so the position in `rows` is kept.
            info.insert(QStringLiteral("valid"), wasScanCompletedOnce(scanId));
            // Without a mesh the entry points at the scan's folder instead, so `path` may name a
            // directory; "valid" tells the two cases apart.
            if (info.value(QStringLiteral("path")).toString().isEmpty()) {
                const QString folder = rows.value(QStringLiteral("FOLDER")).toString();
                info.insert(QStringLiteral("path"), isSafeFolderName(folder) ? scanFolderPath(folder) : QString());
            }
            scans.append(info);
        }
    }
    QivDbExplorer explorer(this, scans, openId);
    explorer.show();
    macos::fixModalDialogClose(&explorer, true);
    if (explorer.exec() != QDialog::Accepted)
        return false;
    path = explorer.chosenPath();
    longName = explorer.chosenLongName();
    id = explorer.chosenId();
    qDebug() << "selectScan" << path;
    return true;
}
