// Support tickets: a scan or service package is packed into a temporary
// collection file, uploaded to the object storage on a thread of its own and
// announced by mail to support.
#include "collection/QivDatabase.h"
#include "core/SettingsFile.h"

#include <QDataStream>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryFile>
#include <QThread>

#include <iostream>

#include "collection/CollectionFile.h"
#include "collection/QivProgressDialog.h"
#include "collection/UploadTask.h"
#include "core/CommonConfig.h"
#include "core/UserInfo.h"
#include "core/Utils.h"
#include "share/CookieJar.h"
#include "share/OAuth2.h"
#include "share/SealKeyStore.h"
#include "share/Smtp.h"

namespace {

const QString kData = QStringLiteral("DATA");

// The mail relay: host and port in group "Deployment" of commonconfig.ini, the
// password in the owner-only key file beside it. No built-in values.
struct RelaySettings
{
    QString host;
    // Same fallback as in relaySettings(), so the port is 465 both when the file cannot be decoded
    // and when the entry is absent.
    int port = 465;
    QString password;
    int uploadTimeoutMs = 0; // 0: the storage client's own limit
};

// Reads the relay data afresh on each call. If decoding fails, the defaults come back before the
// key file is consulted: empty host, port 465, empty password, no timeout of our own.
RelaySettings relaySettings()
{
    RelaySettings r;
    QSettings common(CCommonConfig::commonConfigPath(), QSettings::IniFormat);
    if (!qiv::settingsDecode(common))
        return r;
    common.beginGroup(QStringLiteral("Deployment"));
    r.host = common.value(QStringLiteral("mail_relay_host")).toString();
    r.port = common.value(QStringLiteral("mail_relay_port"), 465).toInt();
    r.uploadTimeoutMs = common.value(QStringLiteral("upload_timeout_ms"), 0).toInt();
    common.endGroup();
    r.password = CCommonConfig::keyStoreValue(QStringLiteral("mail_relay_password"));
    return r;
}

void showCollectingProgress(QivProgressDialog& progress)
{
    progress.setWindowModality(Qt::WindowModal);
    progress.setValue(0);
    QivDatabase::wait_GUI_drawing();
}

// Once the upload starts it cannot be cancelled.
void enterUploadStage(QivProgressDialog& progress)
{
    // A cancelled dialog is left as it is, so neither its label nor its button changes after the
    // user has given up.
    if (progress.wasCanceled())
        return;
    progress.setLabelText(QivDatabase::tr("Uploading to support website..."));
    // The button is looked up by type because the dialog is not asked for it by name; with no push
    // button among its children, nothing is disabled.
    if (auto* cancel = progress.findChild<QPushButton*>())
        cancel->setEnabled(false);
}

// Keeps the order of first appearance and compares case-sensitively, so "ab1" and "AB1" are two
// serials while a second "ab1" is dropped.
void addSerial(QStringList& serials, const QString& serial)
{
    if (!serials.contains(serial, Qt::CaseSensitive))
        serials << serial;
}

} // namespace

UploadTask::UploadTask(const QString& key, const QByteArray& payload, int timeoutMs)
    : m_key(key)
    , m_payload(payload)
    , m_timeoutMs(timeoutMs)
{
}

// Runs on the worker thread, started by the thread's started signal. uploadFinished is emitted
// whether or not the put succeeded, because the waiting caller depends on it to go on; the outcome
// is read from m_reply afterwards.
void UploadTask::doUpload()
{
    const CCommonConfig* config = GetCommonConfig();
    S3Client client(config->access_key_id, config->secret_access_key);
    // Zero or a negative value leaves the client's own limit in force.
    if (m_timeoutMs > 0)
        client.setTransferTimeout(m_timeoutMs);
    m_reply = client.put(config->bucket_name.toUtf8(), m_key, m_payload, QStringList());
    emit uploadFinished();
}

// With serviceOnly set, ids is ignored and no scan rows are read.
bool QivDatabase::sendScan(QList<int> ids, int ticket, QWidget* dialog, bool serviceOnly)
{
    if (serviceOnly)
        return sendServiceData(ticket, dialog);
    return sendScansData(ids, ticket, dialog);
}

// Appends to two parallel lists: the same index gives a file's path on disk and its name inside
// the package. folder must end with a slash and relative must not. With relative "/scan", a file
// b.log in subfolder a is named "/scan/a/b.log". A missing folder adds nothing, and since results
// are appended, several trees can share the lists.
void QivDatabase::enumerateFiles(QString folder, std::vector<QString>& absolute, QString relative,
                                 std::vector<QString>& relativeNames)
{
    const QDir dir(folder);
    if (!dir.exists())
        return;
    // Leaving out symbolic links keeps the recursion inside the given tree and free of loops.
    // Hidden files are included, so what must not leave the machine has to be caught by
    // staysLocal().
    const QFileInfoList entries =
        dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden,
                          QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& entry : entries) {
        if (entry.isDir()) {
            enumerateFiles(folder + entry.fileName() + QStringLiteral("/"), absolute,
                           relative + QStringLiteral("/") + entry.fileName(), relativeNames);
        } else {
            absolute.push_back(folder + entry.fileName());
            relativeNames.push_back(relative + QStringLiteral("/") + entry.fileName());
        }
    }
}

// Expects names as enumerateFiles() builds them, with a leading slash and relative to the data
// root; an absolute path would miss the prefix tests.
bool QivDatabase::staysLocal(const QString& relativeName)
{
    // The education folder is matched at any depth, the web folder just at its one place, and the
    // key suffix in any letter case, so "/common/A.KEY" is held back.
    if (relativeName.contains(QStringLiteral("/education/")) ||
        relativeName.startsWith(QStringLiteral("/viewer/web/")) ||
        relativeName.endsWith(QStringLiteral(".key"), Qt::CaseInsensitive))
        return true;
    // Named from the paths their owners use, so a moved store stays local too;
    // so does any file named after one of them with a further suffix (a
    // sign-in store set aside for a new key, a writer's lock or temporary file).
    const QDir root(dataRoot());
    for (const QString& path : {CCommonConfig::keyStorePath(), CookieJar::storePath(), OAuth2::tokenStorePath(),
                                SealKeyStore::fallbackKeyPath()}) {
        // The dot in the prefix test limits it to suffixed siblings: for a store "/common/x.dat",
        // "/common/x.dat.lock" matches but "/common/x.data" does not. A store outside the data
        // root yields a name starting with "/..", which no enumerated file has.
        const QString name = QLatin1Char('/') + root.relativeFilePath(path);
        if (relativeName == name || relativeName.startsWith(name + QLatin1Char('.')))
            return true;
    }
    return false;
}

// Goes through the query result twice: first to count files and gather serials, then to write each
// row's info record followed by its compressed folder.
bool QivDatabase::sendScansData(QList<int> ids, int ticket, QWidget* dialog)
{
    std::cout << "F12 - sendScansData" << std::endl;
    QivProgressDialog progress(tr("Collecting files for support..."), tr("Cancel"), 0, 100, dialog);
    showCollectingProgress(progress);

    QStringList parts;
    // The ids are integers, so they can be joined straight into the statement: 3 and 7 give "ID in
    // (3,7)".
    for (int id : ids)
        parts << QString::number(id);
    const QString statement = QStringLiteral("SELECT * from %1 WHERE ID in (%2);").arg(kData, parts.join(','));
    qDebug() << statement;
    QSqlQuery rows(m_db);
    // The second pass rewinds with seek(-1), which a forward-only result would not allow.
    rows.setForwardOnly(false);
    rows.exec(statement);

    int total = 0;
    QStringList serials;
    while (rows.next()) {
        const QString folder = rows.value(QStringLiteral("FOLDER")).toString();
        if (isSafeFolderName(folder))
            total += countFiles(collectionFolder() + folder + QStringLiteral("/"));
        addSerial(serials, rows.value(QStringLiteral("SERIALNUMBER")).toString());
    }
    // The extra step is kept for upload and mail, so the bar reaches its maximum when the ticket
    // is finished and not when packing ends.
    progress.setMaximum(total + 1);
    // Places the query before the first row, so that the next call to next() delivers the first
    // row again.
    rows.seek(-1);

    QTemporaryFile package(QDir::tempPath() + QStringLiteral("/XXXXXX.qiv"));
    if (!package.open())
        return false;
    QDataStream stream(&package);
    bool packed = true;
    while (packed && rows.next()) {
        const QString folder = rows.value(QStringLiteral("FOLDER")).toString();
        if (!writeInfoRecord(rows, stream)) {
            packed = false;
            break;
        }
        std::cout << "folder to compress: " << folder.toStdString() << std::endl;
        // A folder name that leaves the collection is packed as a missing folder.
        const QString path = isSafeFolderName(folder) ? collectionFolder() + folder : QString();
        if (!compress(progress, stream, path, folder)) {
            qDebug() << "sendScansData" << " fail to compress " << folder;
            packed = false;
        }
    }
    package.flush();
    package.seek(0);
    // The rewind matters: writing left the position at the end, where readAll() would return
    // nothing. From here on the package is held in memory and the temporary file is no longer
    // needed.
    QByteArray content = package.readAll();
    package.close();
    enterUploadStage(progress);

    if (packed)
        return uploadSupportDataAndMail(dialog, ticket, total, serials, content, progress);
    // A user who cancelled gets no warning; other packing failures complete the bar and are
    // reported.
    if (!progress.wasCanceled()) {
        progress.setValue(total + 1);
        userinfo::standard_warn(dialog, m_msgPackingFailed, msg_Error, QMessageBox::Ok);
    }
    return false;
}

bool QivDatabase::sendServiceData(int ticket, QWidget* dialog)
{
    std::cout << "F12 - sendServiceData" << std::endl;
    QivProgressDialog progress(tr("Collecting files for support..."), tr("Cancel"), 0, 100, dialog);
    showCollectingProgress(progress);

    std::vector<QString> absolute;
    std::vector<QString> relative;
    enumerateFiles(dataRoot() + QStringLiteral("scan/"), absolute, QStringLiteral("/scan"), relative);
    enumerateFiles(dataRoot() + QStringLiteral("viewer/"), absolute, QStringLiteral("/viewer"), relative);
    enumerateFiles(dataRoot() + QStringLiteral("common/"), absolute, QStringLiteral("/common"), relative);

    QStringList serials;
    // Captures the text between the quotes, letters, digits and spaces: 'A1B2 C3' yields "A1B2
    // C3". Being static, the pattern is built once.
    static const QRegularExpression serialPattern(
        QStringLiteral("Device unique id \\(12bytes\\): \\'([a-zA-Z0-9 ]+)\\'"));
    for (const QString& path : absolute) {
        // A substring test, so a log with a further suffix, such as QIV_scan.log.1, is searched as
        // well.
        if (!path.contains(QStringLiteral("QIV_scan.log")))
            continue;
        QFile log(path);
        if (!log.open(QIODevice::ReadOnly))
            continue;
        QByteArray bytes = log.readAll();
        // Text after the first zero byte is ignored; a log without one is searched whole. An
        // unreadable log is skipped here, but packing it later still fails the export.
        const int nul = bytes.indexOf('\0');
        if (nul >= 0)
            bytes.truncate(nul);
        const QRegularExpressionMatch match = serialPattern.match(QString::fromUtf8(bytes));
        if (match.hasMatch())
            addSerial(serials, match.captured(1));
    }

    // Includes files that staysLocal() holds back, so the bar can jump ahead over them.
    const int count = int(absolute.size());
    progress.setMaximum(count + 1);
    QTemporaryFile package(QDir::tempPath() + QStringLiteral("/XXXXXX.qiv"));
    if (!package.open())
        return false;
    qivfile::RecordWriter writer(&package);
    for (int i = 0; i < count; ++i) {
        const QString& name = relative[size_t(i)];
        // Checked before the file is opened for packing, so its content does not reach the
        // package.
        if (staysLocal(name))
            continue;
        QFile file(absolute[size_t(i)]);
        // One unreadable file ends the whole export, so support does not receive a package with an
        // unnoticed gap.
        if (!file.open(QIODevice::ReadOnly)) {
            userinfo::standard_error(nullptr, tr("Could not read file to be exported"), msg_Error, QMessageBox::Ok);
            return false;
        }
        bool readFailed = false;
        // The ticket number becomes the top folder of the stored name: ticket 42 and "/scan/a.log"
        // give "42/scan/a.log".
        if (!writer.writeCompressed(qivfile::TagServiceFile, QString::number(ticket) + name, &file, -1, readFailed)) {
            userinfo::standard_error(nullptr, tr("Could not read file to be exported"), msg_Error, QMessageBox::Ok);
            return false;
        }
        // Leaving here discards the temporary file with its object, and nothing has been uploaded
        // yet.
        if (progress.wasCanceled())
            return false;
        progress.setValue(i);
    }
    package.flush();
    package.seek(0);
    QByteArray content = package.readAll();
    package.close();
    enterUploadStage(progress);
    return uploadSupportDataAndMail(dialog, ticket, count, serials, content, progress);
}

// Blocks its caller in two local event loops, one for the upload and one for the mail, while
// events are still processed. Returns true just when the upload succeeded and the mail reported
// status 1. The caller must have set the progress maximum to files + 1.
bool QivDatabase::uploadSupportDataAndMail(QWidget* dialog, int ticket, int files, QStringList& serials,
                                           QByteArray& package, QivProgressDialog& progress)
{
    std::cout << "F12 - uploadSupportDataAndMail" << std::endl;
    const CCommonConfig* config = GetCommonConfig();
    // The timestamp gives repeated packages for one ticket separate keys; for ticket 42 the key
    // ends in "42/", the time and ".qiv".
    const QString key = config->url_support +
                        QStringLiteral("%1/%2.qiv").arg(QString::number(ticket), get_timestamp(QStringLiteral("yyyyMMdd-hhmmss")));
    const QString link = config->url_base + key;
    std::cout << "start uploading contents (size: " << package.size() << " bytes)" << std::endl;
    std::cout << "publicname: " << link.toStdString() << std::endl;
    std::cout << "name: " << key.toStdString() << std::endl;

    const RelaySettings relay = relaySettings();
    QElapsedTimer clock;
    clock.start();
    bool uploaded = false;
    QString uploadError;
    {
        QThread thread;
        UploadTask task(key, package, relay.uploadTimeoutMs);
        // Moving the task makes doUpload() run on the worker. The thread object itself still
        // belongs to the caller's thread, so the quit request is queued and delivered by the loop
        // below. Its finished signal then ends that loop.
        task.moveToThread(&thread);
        QEventLoop loop;
        connect(&thread, &QThread::started, &task, &UploadTask::doUpload);
        connect(&task, &UploadTask::uploadFinished, &thread, &QThread::quit);
        connect(&thread, &QThread::finished, &loop, &QEventLoop::quit);
        thread.start();
        loop.exec();
        // The thread must have ended before the reply is read without a lock and before thread and
        // task are destroyed at the end of this block.
        thread.wait();
        uploaded = task.reply().isSuccess();
        uploadError = task.reply().anyErrorString();
    }
    std::cout << "finished uploading contents, time taken: " << clock.elapsed() / 1000 << " (s)" << std::endl;

    if (!uploaded) {
        std::cout << "---- S3Client reply failed: " << uploadError.toStdString() << std::endl;
        if (!progress.wasCanceled())
            progress.setValue(files + 1);
        userinfo::standard_warn(dialog, m_msgUploadFailed, msg_Error, QMessageBox::Ok);
        return false;
    }

    const QString subject = QStringLiteral("QIV ticket#: %1").arg(ticket);
    QString body;
    // Serials come from log files and the database: shown as text, never as markup.
    for (const QString& serial : qAsConst(serials))
        body += QStringLiteral("Serial: %1<br>").arg(serial.toHtmlEscaped());
    body += QStringLiteral("Link: %1<br>").arg(link.toHtmlEscaped());

    // The guarded pointer turns null if the object is deleted while the mail loop runs, which the
    // check after the loop relies on.
    QPointer<Smtp> smtp = new Smtp(config->email_qiv, relay.password, relay.host, relay.port, 30000);
    // -1 means that no answer has come yet; it must be set before sendMail() can report a status.
    m_mailStatus = -1;
    // Connected ahead of the loop's quit, so mailSent() runs first when both receive the status
    // directly.
    connect(smtp.data(), &Smtp::status, this, &QivDatabase::mailSent);
    if (!progress.wasCanceled())
        progress.setLabelText(tr("Sending ticket to support..."));
    QEventLoop mailLoop;
    connect(smtp.data(), &Smtp::status, &mailLoop, &QEventLoop::quit);
    smtp->sendMail(config->email_qiv, config->email_qiv_tier, subject, body, QStringList());
    // A status emitted during sendMail() arrives before the loop runs, where quit has no effect;
    // entering the loop then would wait for a signal that has already passed.
    if (m_mailStatus == -1)
        mailLoop.exec();
    if (smtp) {
        // Cuts the link first, so a late status cannot alter m_mailStatus for the next ticket.
        disconnect(smtp.data(), nullptr, this, nullptr);
        smtp->deleteLater();
    }
    const int status = m_mailStatus;
    m_mailStatus = -1;

    if (!progress.wasCanceled())
        progress.setValue(files + 1);
    // Any other status counts as failure, although the package is already in the storage by then.
    if (status == 1) {
        userinfo::standard_info(dialog, m_msgTicketSent.arg(ticket), msg_Information, QMessageBox::Ok);
        return true;
    }
    userinfo::standard_error(dialog, m_msgTicketFailed.arg(ticket), msg_Error, QMessageBox::Ok);
    return false;
}
