#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <vector>

class QDataStream;
class QWidget;
class QivProgressDialog;

// The collection of scans: the SQLite file "qiv.sql" with one DATA row per
// scan, beside one folder per scan in "<data root>/collection/". Main thread only.
// Every statement binds its values; only integer ids are formatted into text.
class QivDatabase : public QObject
{
    Q_OBJECT
public:
    explicit QivDatabase(QObject* parent);
    ~QivDatabase() override;

    void closeDB();
    bool isEnabled() const { return m_enabled; }

    bool getQuery(QSqlQuery& query) const;
    bool getQuery(const QString& statement, QSqlQuery& query) const;
    int last_insert_rowid();

    // Queries (ScanInfo objects).
    bool getInfo(int id, QJsonObject& info);
    bool getInfo(QString path, QJsonObject& info);
    static QString getLongName(QString name, QString serial, QDateTime created);
    static QString getThumbnail(QString folder);
    bool getThumbnail(int id, QString& path);
    static QString getObj(QString folder);
    static QStringList getTextures(QString folder);
    static QStringList getMTLs(QString folder);
    bool wasScanCompletedOnce(int id);

    // Changes.
    bool renameScan(int id, QString name);
    bool deleteScan(int id, bool keepCompleted, bool removeFolder);
    bool deleteFolder(int id, bool partial);
    bool compressScan(int id);
    bool compressFolder(int id);
    bool setP3DURL(int id, QString url);
    bool setSketchfabURL(int id, QString url);
    int importScan(QString obj, QString preview, QStringList files, QString material, QString name);
    bool updateThumbnail(int id, QString image);
    bool openScan(QString serial, int& id, QString& folderPath);
    bool closeScan(int id, float distance, int speed, int sides);
    bool reprocessScan(int id);
    void closePendingScan();

    // Scan selection: runs the collection explorer over the finished scans.
    bool selectScan(int& id, QString& path, QString& longName, int openId);

    // Collection files.
    bool exportCollection(QList<int> ids, QWidget* parent);
    bool importCollection(QWidget* parent);
    bool compress(QivProgressDialog& progress, QDataStream& stream, QString folder, QString relative);
    static int countFiles(QString folder);
    static void wait_GUI_drawing();

    // Support tickets.
    bool sendScan(QList<int> ids, int ticket, QWidget* dialog, bool serviceOnly);
    bool sendScansData(QList<int> ids, int ticket, QWidget* dialog);
    bool sendServiceData(int ticket, QWidget* dialog);
    static void enumerateFiles(QString folder, std::vector<QString>& absolute, QString relative,
                               std::vector<QString>& relativeNames);
    // Whether a file of the data root, named as enumerateFiles names it below
    // the data root ("/common/tokens.ini"), stays on this machine in every
    // package: keys and credentials of any kind (the key store, the sign-in
    // stores, their key file, any "*.key", and files named after those with a
    // further suffix: a store set aside for a new key, a writer's lock), the
    // browser's profile and the downloaded lessons.
    static bool staysLocal(const QString& relativeName);
    bool uploadSupportDataAndMail(QWidget* dialog, int ticket, int files, QStringList& serials, QByteArray& package,
                                  QivProgressDialog& progress);

    // Paths, built fresh at each use.
    static QString dataRoot();
    static QString collectionFolder();

    // A FOLDER value that names exactly one entry directly inside the collection folder.
    static bool isSafeFolderName(const QString& folder);

public slots:
    void mailSent(int status);

signals:
    void newname(int id, QString name);
    void p3dUrlChanged(int id, QString url);
    void sketchfabUrlChanged(int id, QString url);

private:
    bool createDataTable();
    bool createTimingTable();
    void indexScanFolders();
    QString findSerialNumber(QString path);
    void fillSpeedColumn();
    void fillDistanceColumn();
    void fillSidesColumn();
    void fillColumn(const char* statement, const char* parameter, const char* label, const char* failure,
                    const std::function<QVariant(QString&)>& value);
    int readout_speed_info_from_scan_folder(QString& folder);
    float readout_distance_info_from_scan_folder(QString& folder);
    int readout_sides_info_from_scan_folder(QString& folder);

    bool updateUrl(const char* column, const char* failure, int id, const QString& url);
    bool folderOf(int id, QString& folder);
    void fillInfo(const QSqlQuery& query, QJsonObject& info, bool byId);

    bool writeInfoRecord(const QSqlQuery& row, QDataStream& stream, QJsonObject* logged = nullptr);
    // `addedFiles`: files written into the collection's scan folders.
    bool importRecords(QIODevice& file, QivProgressDialog& progress, QWidget* parent, int& inserted,
                       int& serviceFiles, int& addedFiles, int& skippedScans, bool& cancelled);

    bool m_enabled = false;
    int m_mailStatus = -1; // -1 while a mail is under way
    QSqlDatabase m_db;

public:
    // Texts of the collection-file and ticket operations.
    QString m_msgUploadFailed;
    QString m_msgImportSummary;
    QString m_msgNothingNew;
    QString m_msgPackingFailed;
    QString m_msgTicketSent;
    QString m_msgTicketFailed;
    QString m_msgNothingExported;
};
