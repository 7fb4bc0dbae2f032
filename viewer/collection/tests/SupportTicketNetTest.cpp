// Support tickets against real peers on loopback: s3rver behind the
// signature-checking TLS front receives the package, aiosmtpd the mail;
// botocore reads the object back and the Python reader checks it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "CollectionTestSupport.h"
#include "collection/QivDatabase.h"
#include "collection/QivProgressDialog.h"
#include "core/CommonConfig.h"
#include "share/SealKeyStore.h"
#include "testing/ModalAnswerer.h"
#include "testing/peers/LoopbackPeers.h"

using collectiontest::collectionFolder;
namespace fs = std::filesystem;

namespace {

// Sends support tickets through QivDatabase::sendScan() to a local storage server and a local mail
// relay, then follows the mailed link to read the package back. One global environment starts both
// servers, writes the settings that point to them and owns the data root. The tests share all of
// this, so they compare mail counts before and after a send and put back the server settings they
// change. Tests that send make their own Session, which answers the message boxes and keeps their
// texts for checking.
const QString kBucket = QStringLiteral("qiv-bucket");
const QString kUser = QStringLiteral("qiv@example.test");
const QString kTier = QStringLiteral("support@example.test");
const QString kRelayPassword = QStringLiteral("relay secret");

void ensureGuiApp()
{
    // QApplication keeps references to argc and argv for its whole life, so they are static and
    // not locals of this call.
    static int argc = 1;
    static char name[] = "collection_ticket_tests";
    static char* argv[] = {name, nullptr};
    if (!qApp) {
        // The platform is chosen while the application object is constructed, so the variable must
        // be set before that. Offscreen needs no display.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        new QApplication(argc, argv);
    }
}

// Stores a value under the Deployment group, so "region" becomes "Deployment/region". The sync()
// writes it to disk at once, for readers that open the file themselves.
void setDeployment(const QString& key, const QVariant& value)
{
    QSettings ini(CCommonConfig::commonConfigPath(), QSettings::IniFormat);
    ini.setValue(QStringLiteral("Deployment/") + key, value);
    ini.sync();
}

// One storage, one relay and one data root for the whole binary: the common
// settings are read once per process.
class Peers : public ::testing::Environment
{
public:
    void SetUp() override
    {
        ensureGuiApp();
        ASSERT_TRUE(tmp.isValid());
        // Temporary files now land under tmp, which is where leftovers() looks for packages that
        // were not removed.
        qputenv("TMPDIR", QFile::encodeName(tmp.path()));
        qivtest::peers::resolveLocalhostSubdomains();
        ASSERT_TRUE(qivtest::peers::trustTestCa()) << qivtest::peers::testCa().error.toStdString();
        home = std::make_unique<qivtest::TempHome>();
        collectiontest::makeFixture(*home, "export");
        storage = std::make_unique<qivtest::peers::S3rverPeer>();
        ASSERT_TRUE(storage->start({kBucket})) << storage->error().toStdString();
        relay = std::make_unique<qivtest::peers::SmtpPeer>();
        ASSERT_TRUE(relay->start(QStringLiteral("relay"), kUser, kRelayPassword)) << relay->error().toStdString();

        QDir().mkpath(QString::fromStdString(home->qivRoot() + "common"));
        // The storage host and the relay port are known only once both servers run, so the
        // settings are written here, ahead of the GetCommonConfig() call below.
        setDeployment("url_host", storage->storageHost());
        setDeployment("region", "us-east-1");
        setDeployment("bucket_name", kBucket);
        setDeployment("access_key_id", qivtest::peers::S3rverPeer::accessKeyId);
        setDeployment("email_qiv", kUser);
        setDeployment("email_qiv_tier", kTier);
        setDeployment("mail_relay_host", "localhost");
        setDeployment("mail_relay_port", relay->port());
        const std::string keys = home->qivRoot() + "common/keystore.ini";
        // The two secrets go into a file of their own, apart from the common settings. The service
        // data test relies on this split when it checks that the packed settings hold neither of
        // them.
        qivtest::writeFile(keys, "[General]\nsecret_access_key=S3RVER\nmail_relay_password=" +
                                     kRelayPassword.toStdString() + "\n");
        ::chmod(keys.c_str(), 0600);
        // Fails if the settings were loaded before the lines above wrote them, or from a different
        // data root.
        ASSERT_EQ(GetCommonConfig()->url_host, storage->storageHost());
    }
    void TearDown() override
    {
        // Reverse order of creation: the servers stop before the data root goes away.
        relay.reset();
        storage.reset();
        home.reset();
    }
    QTemporaryDir tmp;
    std::unique_ptr<qivtest::TempHome> home;
    std::unique_ptr<qivtest::peers::S3rverPeer> storage;
    std::unique_ptr<qivtest::peers::SmtpPeer> relay;
};

// Registered during static initialisation, before the tests run. GoogleTest takes ownership and
// deletes the object, so this pointer must not be deleted here.
Peers* g_peers = static_cast<Peers*>(::testing::AddGlobalTestEnvironment(new Peers));

// Each "data" event overwrites the one before, so the last one in the list wins. Without any mail
// the result is an empty object.
QJsonObject lastMail()
{
    QJsonObject data;
    for (const QJsonObject& e : g_peers->relay->events()) {
        if (e.value("event").toString() == "data")
            data = e;
    }
    return data.value("parsed").toObject();
}

// Counts from the start of the relay, across all tests, so a caller has to compare with a number
// taken before its own send.
int mailCount()
{
    int n = 0;
    for (const QJsonObject& e : g_peers->relay->events())
        n += e.value("event").toString() == "data";
    return n;
}

// Returns the first HTML part, decoded from base64 and read as UTF-8. Without such a part the
// result is empty, and the link pattern then finds no match.
QString htmlBody(const QJsonObject& parsed)
{
    for (const QJsonValue& part : parsed.value("parts").toArray()) {
        if (part["content_type"].toString() == "text/html")
            return QString::fromUtf8(QByteArray::fromBase64(part["payload_b64"].toString().toLatin1()));
    }
    return QString();
}

// The object behind a mailed link, read with botocore.
std::string fetch(const QString& link, const QString& to)
{
    const QString base = GetCommonConfig()->url_base;
    EXPECT_TRUE(link.startsWith(base)) << link.toStdString();
    // What follows the base address is the object key, which the script needs separately from the
    // bucket name.
    const QString key = link.mid(base.size());
    const auto r = qivtest::runProgram(
        "/usr/bin/python3",
        {QIV_COLLECTION_TESTS_DIR "/s3_get_botocore.py",
         QStringLiteral("https://127.0.0.1:%1").arg(g_peers->storage->port()).toStdString(),
         qivtest::peers::testCa().caPem.toStdString(), kBucket.toStdString(), key.toStdString(), to.toStdString()});
    // An empty string stands for success, so callers compare with "" and a mismatch prints the
    // script's error output.
    return r.exitCode == 0 ? std::string() : r.err;
}

// A failing reader is recorded but does not stop the test. Output that is not a JSON array gives
// an empty array, so callers must also check which entries they got.
QJsonArray dump(const QString& file)
{
    const auto r = qivtest::runProgram("/usr/bin/python3", {QIV_COLLECTION_QIVFILE, "dump", file.toStdString()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return QJsonDocument::fromJson(QByteArray::fromStdString(r.out)).array();
}

// Looks only at packages directly in the temporary directory, not in subfolders. The tests expect
// none after a send, whether it succeeded or failed.
QStringList leftovers()
{
    return QDir(g_peers->tmp.path()).entryList({"*.qiv"}, QDir::Files);
}

struct Session
{
    Session()
    {
        // Progress dialogs are told apart by their dynamic type: the handler returns true for them
        // and false for every other widget.
        answerer.setHandler([](QWidget* w) { return dynamic_cast<QivProgressDialog*>(w) != nullptr; });
    }
    QivDatabase db{nullptr};
    qivtest::ModalAnswerer answerer{QMessageBox::Ok};
};

// The lazy match stops at the first line break tag, so the captured text is the bare address
// without the markup behind it.
const QRegularExpression kLink(QStringLiteral("Link: (\\S+?)<br>"));

} // namespace

TEST(SupportTicket, ScansArePackedUploadedAndAnnouncedWithTheirSerialsAndLink)
{
    // Serials are shown as text in the mail; one of them tries markup.
    collectiontest::sqlite(*g_peers->home, "UPDATE DATA SET SERIALNUMBER='<b>C&D</b>' WHERE ID=4;");
    Session s;
    const int mailsBefore = mailCount();
    // Five ids yield three scans: the repeated 2 counts once, and 99 adds neither a serial nor a
    // folder, yet does not make the send fail.
    EXPECT_TRUE(s.db.sendScan({1, 2, 4, 2, 99}, 42, nullptr, false));
    // Comparing the whole list also shows that no other message box appeared.
    EXPECT_EQ(s.answerer.texts(), QStringList{"Scan was sent to support (42)"});
    ASSERT_EQ(mailCount(), mailsBefore + 1);
    const QJsonObject mail = lastMail();
    EXPECT_EQ(mail.value("subject").toString(), "QIV ticket#: 42");
    EXPECT_EQ(mail.value("from").toString(), kUser);
    EXPECT_EQ(mail.value("to").toString(), kTier);
    const QString body = htmlBody(mail);
    const auto link = kLink.match(body);
    ASSERT_TRUE(link.hasMatch()) << body.toStdString();
    // One line for each scan in the order of the ids, then the link. The brackets and the
    // ampersand of the changed serial arrive as entities, while the breaks between the lines stay
    // real markup.
    EXPECT_TRUE(body.startsWith("Serial: AAA111<br>Serial: BBB222<br>Serial: &lt;b&gt;C&amp;D&lt;/b&gt;<br>Link: "))
        << body.toStdString();
    // The ticket number is a folder of its own, and the file name has the form of a date and time,
    // such as 20270102-030405.qiv. Only the form can be checked, as the moment of sending varies.
    EXPECT_TRUE(QRegularExpression("/software/mardoxa/qiv/support/42/\\d{8}-\\d{6}\\.qiv$")
                    .match(link.captured(1))
                    .hasMatch())
        << link.captured(1).toStdString();

    QTemporaryDir out;
    const QString file = out.filePath("ticket.qiv");
    ASSERT_EQ(fetch(link.captured(1), file), "");
    // Every row asked for, the open one included; the same id once.
    const auto check = qivtest::runProgram("/usr/bin/python3", {QIV_COLLECTION_QIVFILE, "check", file.toStdString(),
                                                                collectionFolder(*g_peers->home)});
    ASSERT_EQ(check.exitCode, 0) << check.err;
    const QJsonArray scans = QJsonDocument::fromJson(QByteArray::fromStdString(check.out))["scans"].toArray();
    QStringList folders;
    for (const QJsonValue& v : scans)
        folders << v["info"]["FOLDER"].toString();
    // The third folder still carries CCC333, because the update above changed only the serial
    // number column.
    EXPECT_EQ(folders, (QStringList{"scan_AAA111_04.05.2021-10.00.00", "scan_BBB222_07.06.2022-11.30.45",
                                    "scan_CCC333_02.02.2023-00.00.00"}));
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();
}

// Which files of the data root never go into a package.
TEST(SupportTicket, PrivateFilesTable)
{
    const struct
    {
        // Path below the data root, with a leading slash.
        const char* name;
        bool local;
    } cases[] = {
        {"/common/tokens.ini", true},
        {"/common/cookies.ini", true},
        {"/common/keystore.ini", true},
        {"/common/signin.key", true},
        // Sign-in stores set aside for a new sealing key, and the writers' lock files.
        {"/common/tokens.ini.unreadable-20270102T030405Z", true},
        {"/common/cookies.ini.unreadable-20270102T030405Z-2", true},
        {"/common/tokens.ini.lock", true},
        {"/common/other.KEY", true},
        {"/viewer/web/Cookies", true},
        {"/scan/education/en/lesson.mp4", true},
        {"/common/commonconfig.ini", false},
        {"/common/tokens.ini-notes", false},
        {"/common/cookies.inix", false},
        {"/viewer/tokens.ini.unreadable-20270102T030405Z", false},
        {"/viewer/config.xml", false},
        {"/scan/logs/QIV_scan.log", false},
    };
    // The false rows mark the limits of the rule. An ending after tokens.ini counts only in
    // certain forms, cookies.inix does not match by its beginning, and a store set aside counts in
    // common but not in viewer. The row with .KEY shows that case is ignored for that extension.
    for (const auto& c : cases)
        EXPECT_EQ(QivDatabase::staysLocal(QString::fromLatin1(c.name)), c.local) << c.name;
}

TEST(SupportTicket, ServiceDataLeavesPrivateFilesBehind)
{
    const std::string root = g_peers->home->qivRoot();
    qivtest::writeFile(root + "scan/logs/QIV_scan.log", "Device unique id (12bytes): 'SER 001'\nmore");
    // Text after a NUL byte is not searched.
    const char hidden[] = "x\0Device unique id (12bytes): 'HIDDEN'";
    // The explicit length keeps the text behind the NUL byte; a string built from the pointer
    // alone would end after "x". The minus one drops only the terminator.
    qivtest::writeFile(root + "scan/logs/old/QIV_scan.log", std::string(hidden, sizeof hidden - 1));
    // A second log with the same serial, under a name with a number behind it. The mail must still
    // list SER 001 once.
    qivtest::writeFile(root + "viewer/QIV_scan.log.1", "boot\nDevice unique id (12bytes): 'SER 001'\n");
    qivtest::writeFile(root + "scan/education/en/lesson.mp4", "video");
    qivtest::writeFile(root + "viewer/web/Cookies", "browser");
    qivtest::writeFile(root + "viewer/config.xml", "<config/>");
    qivtest::writeFile(root + "common/tokens.ini", "token");
    qivtest::writeFile(root + "common/cookies.ini", "cookie");
    // Sign-in stores set aside for a new sealing key.
    qivtest::writeFile(root + "common/tokens.ini.unreadable-20270102T030405Z", "old token");
    qivtest::writeFile(root + "common/cookies.ini.unreadable-20270102T030405Z-2", "old cookie");
    // The sealing key file, where the key store keeps it without a Secret Service.
    const std::string sealingKey = "sealing-key-0123456789abcdefghij";
    const std::string keyFile = SealKeyStore::fallbackKeyPath().toStdString();
    // Ties the path to the key store's own answer. If the key file moved, this stops the test,
    // which would otherwise go on checking a place no longer used.
    ASSERT_EQ(keyFile, root + "common/signin.key");
    ASSERT_TRUE(qivtest::writeFile(keyFile, sealingKey));
    ::chmod(keyFile.c_str(), 0600);
    qivtest::writeFile(root + "common/other.key", "other key");
    Session s;
    // No scan ids, and the last argument set to true, select the service data. The negative ticket
    // number appears unchanged in the message, the subject and the packed paths.
    EXPECT_TRUE(s.db.sendScan({}, -7, nullptr, true));
    EXPECT_EQ(s.answerer.texts(), QStringList{"Scan was sent to support (-7)"});
    const QJsonObject mail = lastMail();
    EXPECT_EQ(mail.value("subject").toString(), "QIV ticket#: -7");
    const QString body = htmlBody(mail);
    // The link follows directly after one serial, so neither a duplicate nor HIDDEN was added.
    EXPECT_TRUE(body.startsWith("Serial: SER 001<br>Link: ")) << body.toStdString();

    QTemporaryDir out;
    const QString file = out.filePath("service.qiv");
    ASSERT_EQ(fetch(kLink.match(body).captured(1), file), "");
    QStringList names;
    QString config;
    for (const QJsonValue& r : dump(file)) {
        EXPECT_EQ(r["tag"].toString(), "SERVICE_FILE");
        names << r["name"].toString();
        // Searching the contents also catches the key if it were packed under another file name.
        EXPECT_FALSE(r["content"].toString().contains(QString::fromStdString(sealingKey)))
            << r["name"].toString().toStdString();
        if (r["name"].toString() == "-7/common/commonconfig.ini")
            config = r["content"].toString();
    }
    // The exact list proves that the private files written above are absent. Order counts too:
    // scan, viewer, then common, and within scan/logs the subfolder comes before the file beside
    // it.
    EXPECT_EQ(names, (QStringList{"-7/scan/logs/old/QIV_scan.log", "-7/scan/logs/QIV_scan.log",
                                  "-7/viewer/config.xml", "-7/viewer/QIV_scan.log.1", "-7/common/commonconfig.ini"}))
        << names.join(' ').toStdString();
    // The settings go along; the key store with the secrets and the key files do not.
    EXPECT_TRUE(config.contains("bucket_name"));
    EXPECT_FALSE(config.contains("secret_access_key"));
    EXPECT_FALSE(config.contains(kRelayPassword));
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST(SupportTicket, AFailedUploadSendsNoMailAndLeavesNothingBehind)
{
    Session s;
    const int mails = mailCount();
    CCommonConfig* config = GetCommonConfig();
    const QString bucket = config->bucket_name;
    // The storage was started with kBucket alone, so an upload to this name fails. The change is
    // made on the shared settings object and has to be undone for the tests that follow.
    config->bucket_name = QStringLiteral("no-such-bucket");
    EXPECT_FALSE(s.db.sendScan({1}, 43, nullptr, false));
    config->bucket_name = bucket;
    EXPECT_EQ(s.answerer.texts(), QStringList{"Could not save the files to support cloud. Please check your internet "
                                              "connection. [Err. 0x1600:01] "});
    EXPECT_EQ(mailCount(), mails);
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST(SupportTicket, AStorageThatNeverAnswersTimesOutIntoTheUploadError)
{
    // A client can connect because the socket listens, but nothing ever replies, so only the
    // timeout can end the upload.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    CCommonConfig* config = GetCommonConfig();
    const QString host = config->url_host;
    config->url_host = QStringLiteral("s3.localhost:%1").arg(silent.serverPort());
    // Goes into the settings file, unlike the host, which is changed on the loaded object.
    setDeployment("upload_timeout_ms", 1500);
    Session s;
    const int mails = mailCount();
    EXPECT_FALSE(s.db.sendScan({2}, 44, nullptr, false));
    // Put back ahead of the ASSERT below, which would leave the test early and let later tests run
    // against the silent server.
    config->url_host = host;
    setDeployment("upload_timeout_ms", 0);
    ASSERT_EQ(s.answerer.texts().size(), 1);
    EXPECT_TRUE(s.answerer.texts().first().endsWith("[Err. 0x1600:01] "));
    EXPECT_EQ(mailCount(), mails);
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST(SupportTicket, AnUnreachableRelayGivesTheMailErrorNamingTheTicket)
{
    // Listening first lets the system pick a free port. Its number must be read before close(),
    // since serverPort() returns 0 afterwards.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const int port = closed.serverPort();
    closed.close(); // nothing listens there any more
    setDeployment("mail_relay_port", port);
    Session s;
    EXPECT_FALSE(s.db.sendScan({2}, 45, nullptr, false));
    setDeployment("mail_relay_port", g_peers->relay->port());
    // The storage is still in place here, so the error carries the code of the mail step, 04, and
    // not the 01 of a failed upload.
    EXPECT_EQ(s.answerer.texts(), QStringList{"Could not send ticket to support (45) [Err. 0x1600:04] "});
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST(SupportTicket, AScanWhoseFolderIsGoneIsNotPackedAndNothingIsSent)
{
    Session s;
    const int mails = mailCount();
    EXPECT_FALSE(s.db.sendScan({6}, 46, nullptr, false));
    // Two boxes in this order: first the missing folder, then the failed packing. No upload error
    // follows.
    EXPECT_EQ(s.answerer.texts(),
              (QStringList{"Exported folder vanished", "Could not pack the files for support [Err. 0x1600:03] "}));
    EXPECT_EQ(mailCount(), mails);
    EXPECT_TRUE(leftovers().isEmpty());
}
