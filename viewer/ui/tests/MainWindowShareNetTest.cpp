// Sharing collection scans through the main window to the loopback P3D-like
// and Sketchfab-like services (testing/peers/share_service_peer.py), which
// check every request: the link comes back into the scan's DATA row (read with
// the sqlite3 program) and onto the share bar, and the service page is opened
// in the (caught) browser. A stored refresh token signs in without a window.
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#include <sys/stat.h>

#include "collection/QivDatabase.h"
#include "collection/QivInputDialog.h"
#include "share/P3D.h"
#include "share/SharedBar.h"
#include "share/SketchfabDialog.h"
#include "share/SketchfabLoginDialog.h"
#include "testing/Scenario.h"
#include "testing/peers/ShareServicePeer.h"
#include "WindowTestSupport.h"

namespace {

// Initialising a namespace-scope constant runs the lambda during static initialisation, before
// main() and so before any test body; the bool merely gives the call somewhere to live.
const bool platform = [] {
    qivui::setChildPlatform("xcb");
    return true;
}();

using qivtest::peers::ShareServicePeer;
using qivui::SeenBox;
using qivui::WindowSession;

const QString kP3dClient = QStringLiteral("p3dclient0123456789abcdefghijklmnopqrstu");
const QString kRefresh = QStringLiteral("stored-refresh-token-1");

// The returned path ends in a slash, so callers append relative names such as "common/tokens.ini"
// directly.
QString qivRoot()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Mardoxa/QIV/");
}

// Merges the values into the Deployment group: a key that is not in the map keeps what an earlier
// call wrote. sync() puts the file on disk before the function returns, so a reader that opens it
// afterwards sees the new values.
void writeDeployment(const QMap<QString, QVariant>& values)
{
    QSettings ini(qivRoot() + QStringLiteral("common/commonconfig.ini"), QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("Deployment"));
    for (auto it = values.begin(); it != values.end(); ++it)
        ini.setValue(it.key(), it.value());
    ini.endGroup();
    ini.sync();
}

// A refresh token as an older version stored it (unsealed), for the token host.
void storeRefreshToken(const QString& host, const QString& token)
{
    // QSettings treats the slash in a key as a group separator, so host "localhost" gives a
    // section [localhost] with the key refreshtoken.
    QSettings s(qivRoot() + QStringLiteral("common/tokens.ini"), QSettings::IniFormat);
    s.setValue(host + QStringLiteral("/refreshtoken"), token);
    s.sync();
}

std::string sqlite(const std::string& statement)
{
    // Standard error is appended to the output, so a locked database or a bad statement shows up
    // as text in the failed comparison instead of looking like an empty result.
    const auto r = qivtest::runProgram("/usr/bin/sqlite3",
                                       {QivDatabase::collectionFolder().toStdString() + "qiv.sql", statement});
    return r.out + r.err;
}

// The sqlite3 program ends each row with a newline. A row whose column is empty or NULL therefore
// gives "\n", while an id without a row gives "". Tests that compare with "\n" thus check both
// that the scan is still there and that it has no link. The name goes into the statement as it
// stands, so it must be a plain column name.
std::string column(const char* name, int id)
{
    return sqlite("SELECT " + std::string(name) + " FROM DATA WHERE ID=" + std::to_string(id) + ";");
}

// The sample scan, its OBJ padded with comment lines to about `mib` MiB (so
// that a slowly read upload takes a while), in its own folder.
QString paddedSample(const QString& dir, int mib)
{
    const QString src = QFileInfo(qivui::sampleScanPath()).absolutePath();
    for (const char* name : {"sample_scan.mtl", "sample_scan.png"})
        QFile::copy(src + QLatin1Char('/') + QLatin1String(name), dir + QLatin1Char('/') + QLatin1String(name));
    QFile in(qivui::sampleScanPath());
    QFile out(dir + QStringLiteral("/sample_scan.obj"));
    // The path is returned even when a file cannot be opened; nothing is reported here, so the
    // first sign of trouble is left to the checks on the import in importAndLoad().
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
        return out.fileName();
    out.write(in.readAll());
    // Hex digits in an order that repeats only after a while: the zip of the upload stays large.
    quint32 state = 12345;
    // One comment line is 1024 bytes: '#' at index 0, digits at 1 to 1022, and the newline from
    // the fill value kept at 1023. The digit loop must stop before that last byte, or the lines
    // would run together. 1024 such lines make one MiB.
    QByteArray line(1024, '\n');
    line[0] = '#';
    // With mib 0 the condition is false at once and the copy equals the sample. With mib 3 lines
    // are added until the file holds at least 3145728 bytes, passing that size by less than one
    // line.
    while (out.size() < qint64(mib) * 1048576) {
        for (int i = 1; i < line.size() - 1; ++i) {
            // The multiplication wraps modulo 2^32, which quint32 defines. The top four bits pick
            // the digit because the low bits of such a generator repeat after a few steps; the
            // shift by 28 leaves 0 to 15, which fits the 16 characters. From 12345 the first step
            // gives 87628868, whose top four bits are 0, so the first digit is '0'. A digit
            // carries four bits in an eight-bit character, so compression can save about half but
            // not much more.
            state = state * 1664525u + 1013904223u;
            line[i] = "0123456789abcdef"[state >> 28];
        }
        out.write(line);
    }
    return out.fileName();
}

// The OBJ must lie beside sample_scan.png and sample_scan.mtl, as paddedSample() leaves it. What
// gets loaded is the path the collection reports for the new id, not the source file, so the shown
// model belongs to the collection entry. The scan passed in last is the one on screen afterwards.
// The checks here do not stop the caller: the id is returned even if one fails.
int importAndLoad(WindowSession& w, const QString& obj, const QString& name)
{
    const QString folder = QFileInfo(obj).absolutePath();
    const int id = w->collection()->importScan(obj, QString(), {folder + "/sample_scan.png"},
                                               folder + "/sample_scan.mtl", name);
    EXPECT_GT(id, 0);
    QJsonObject info;
    EXPECT_TRUE(w->collection()->getInfo(id, info));
    EXPECT_TRUE(w.load(info.value("path").toString()));
    return id;
}

// Answers the name prompt with `name`; leaves the uploads' progress dialogs
// alone. `whileUploading` runs once, when a progress dialog shows the upload.
std::function<bool(QWidget*)> uploadAnswers(const QString& name, int* prompts,
                                            std::function<void()> whileUploading = {})
{
    // The flag is shared through a pointer because the lambda captures by value and std::function
    // may be copied; a plain bool could not be changed in the lambda and would differ between
    // copies.
    auto acted = std::make_shared<bool>(false);
    return [name, prompts, whileUploading, acted](QWidget* w) {
        if (auto* progress = qobject_cast<QProgressDialog*>(w)) {
            if (whileUploading && !*acted && progress->labelText() == QStringLiteral("Uploading, please wait...")) {
                *acted = true;
                // Deferred to the event loop so that the callback does not run inside the handler.
                // With the dialog as context, the call is dropped if the dialog is destroyed
                // first.
                QTimer::singleShot(0, progress, whileUploading);
            }
            return true;
        }
        auto* prompt = qobject_cast<QivInputDialog*>(w);
        if (!prompt)
            return false;
        // The handler can be called repeatedly for the same window. The mark on the prompt itself
        // makes it answer once, so the counter gives the number of prompts rather than the number
        // of calls.
        if (!prompt->property("answered").toBool()) {
            prompt->setProperty("answered", true);
            ++*prompts;
            prompt->lineEdit()->setText(name);
            // Queued, so the prompt closes after the handler has returned and not underneath it.
            QMetaObject::invokeMethod(prompt, "accept", Qt::QueuedConnection);
        }
        return true;
    };
}

class P3dService
{
public:
    bool start(const QJsonObject& extra = {})
    {
        EXPECT_TRUE(qivtest::peers::trustTestCa()) << qivtest::peers::testCa().error.toStdString();
        QJsonObject c {{"service", "p3d"}, {"client_id", kP3dClient}, {"redirect_uri", "https://localhost:{port}/"},
                       {"refresh_token", kRefresh}};
        // Entries in extra are added last and replace a default with the same key, so a test can
        // add {"upload_mode", "slow"} or override the client id without repeating the rest.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            c[it.key()] = it.value();
        if (!peer.start(c)) {
            ADD_FAILURE() << peer.error().toStdString();
            return false;
        }
        // This must follow the peer's start, because the addresses written come from the running
        // service. The window has to find these values when a share begins, so tests call start()
        // before triggering the action.
        writeDeployment({{"p3d_site_url", peer.baseUrl()},
                         {"p3d_upload_url", peer.baseUrl()},
                         {"p3d_client_id", kP3dClient},
                         {"link_info", peer.baseUrl()},
                         {"maker_site_name", "Maker Site"},
                         {"share_transfer_timeout_ms", 30000}});
        // The token stored here has to equal the refresh_token given to the peer above, and the
        // host has to match the one used for the token lookup; otherwise the share could not sign
        // in without a window.
        storeRefreshToken(QStringLiteral("localhost"), kRefresh);
        return true;
    }
    // Counts POST requests to the root path whether or not the service accepted them, so a refused
    // upload appears here too.
    QList<QJsonObject> uploads() const { return peer.eventsAt(QStringLiteral("POST"), QStringLiteral("/")); }
    ShareServicePeer peer;
};

const QString kSfClient = QStringLiteral("sketchfab-client-7");
const QString kSfSecret = QStringLiteral("sketchfab-s3cret");
const QString kSfUser = QStringLiteral("scanner@maker.test");
const QString kSfPassword = QStringLiteral("pa55 word");

class SketchfabService
{
public:
    bool start(const QJsonObject& extra = {})
    {
        EXPECT_TRUE(qivtest::peers::trustTestCa()) << qivtest::peers::testCa().error.toStdString();
        QJsonObject c {{"service", "sketchfab"}, {"client_id", kSfClient}, {"client_secret", kSfSecret},
                       {"username", kSfUser},    {"password", kSfPassword}, {"redirect_uri", "https://maker.localhost/"}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            c[it.key()] = it.value();
        if (!peer.start(c)) {
            ADD_FAILURE() << peer.error().toStdString();
            return false;
        }
        // The API and the site share one peer address here, so a single event list holds the
        // requests of the whole share.
        writeDeployment({{"sketchfab_site_url", peer.baseUrl()},
                         {"sketchfab_api_url", peer.baseUrl()},
                         {"sketchfab_client_id", kSfClient},
                         {"sketchfab_signup_url", peer.baseUrl() + "/signup"},
                         {"link_info", "https://maker.localhost"},
                         {"maker_site_name", "Maker Site"},
                         {"share_transfer_timeout_ms", 30000}});
        const QString keys = qivRoot() + QStringLiteral("common/keystore.ini");
        {
            // The inner block matters: the QSettings destructor writes the file out, so it exists
            // when chmod runs. Mode 0600 then leaves it readable and writable by its owner alone.
            QSettings store(keys, QSettings::IniFormat);
            store.setValue(QStringLiteral("sketchfab_client_secret"), kSfSecret);
        }
        ::chmod(QFile::encodeName(keys).constData(), 0600);
        return true;
    }
    QList<QJsonObject> uploads() const { return peer.eventsAt(QStringLiteral("POST"), QStringLiteral("/v3/models")); }
    ShareServicePeer peer;
};

// Fills in and sends the share form once, and signs in with the service's
// account when the login form asks. Counts both forms.
struct FormsSeen
{
    // Both counters rise once per form, not once per handler call, because each form is marked
    // with a "sent" property when it is first filled in.
    int shareForms = 0;
    int loginForms = 0;
    QStringList progressTitles;
};
// The handler keeps the bare pointer, so the FormsSeen must outlive its use as dialogHandler. It
// returns true for the two forms it knows and false for other windows.
std::function<bool(QWidget*)> sketchfabAnswers(FormsSeen* seen, const QString& tags)
{
    return [seen, tags](QWidget* w) {
        if (auto* form = qobject_cast<SketchfabDialog*>(w)) {
            if (!form->property("sent").toBool()) {
                form->setProperty("sent", true);
                ++seen->shareForms;
                form->findChild<QLineEdit*>(QStringLiteral("tagsEdit"))->setText(tags);
                QObject::connect(form, &SketchfabDialog::cancelButtonClicked, form, [] {});
                // The click is queued so that the share starts after this call has returned; the
                // login form can then be answered by a later call of the same handler.
                QMetaObject::invokeMethod(form->findChild<QPushButton*>(QStringLiteral("shareButton")), "click",
                                          Qt::QueuedConnection);
            }
            return true; // the share ends it
        }
        if (auto* login = qobject_cast<SketchfabLoginDialog*>(w)) {
            if (!login->property("sent").toBool()) {
                login->setProperty("sent", true);
                ++seen->loginForms;
                login->findChild<QLineEdit*>(QStringLiteral("login"))->setText(kSfUser);
                login->findChild<QLineEdit*>(QStringLiteral("password"))->setText(kSfPassword);
                QMetaObject::invokeMethod(login, "accept", Qt::QueuedConnection);
            }
            return true;
        }
        return false;
    };
}

// Filled through a reference rather than returned, because the fatal ASSERT macros can be used
// only in functions returning void.
struct FailedSketchfabShare
{
    int id = 0;           // the scan shared
    QList<SeenBox> boxes; // every box shown
    QStringList opened;   // pages opened in the browser
};

// Shares a collection scan through the Sketchfab form against a service whose
// upload answers `reply`, until a box has been shown and answered.
void shareWithFailingSketchfab(WindowSession& w, const QJsonObject& reply, FailedSketchfabShare& out)
{
    SketchfabService service;
    ASSERT_TRUE(service.start({{"upload_reply", reply}}));
    QTemporaryDir dir;
    out.id = importAndLoad(w, paddedSample(dir.path(), 0), QStringLiteral("bunny"));
    qivui::UrlCatcher urls;
    FormsSeen seen;
    w.dialogHandler = sketchfabAnswers(&seen, QString());
    qivui::BoxRecorder boxes;
    w.ui()->actionShare_with_Sketchfab->trigger();
    // A recorded box alone is not enough: it or the share form may still be open. Waiting until no
    // modal window is left lets the nested dialogs unwind before the local service and recorder
    // are destroyed.
    const bool shown =
        qivui::waitFor([&] { return !boxes.boxes.isEmpty() && !QApplication::activeModalWidget(); }, 60000);
    w.dialogHandler = nullptr; // it points at `seen`
    // Copied before the assertion, so the caller has the boxes and pages even when the wait timed
    // out.
    out.boxes = boxes.boxes;
    out.opened = urls.urls;
    ASSERT_TRUE(shown);
}

// Returns the text of the first part with that name. The marker keeps an absent field apart from
// one that was sent empty.
QString fieldText(const QJsonObject& upload, const QString& name)
{
    for (const QJsonValue& part : upload.value("parts").toArray()) {
        if (part.toObject().value("name").toString() == name)
            return part.toObject().value("text").toString();
    }
    return QStringLiteral("<missing>");
}

} // namespace

QIV_UI_CORE_TEST(MainWindowShareNet, AScanSharedToP3dGetsItsLinkInTheCollectionAndOnTheBar)
{
    WindowSession w;
    P3dService service;
    ASSERT_TRUE(service.start());
    QTemporaryDir dir;
    const int id = importAndLoad(w, paddedSample(dir.path(), 0), QStringLiteral("bunny"));
    EXPECT_FALSE(w->shareBar()->p3dButton()->isVisible());

    qivui::UrlCatcher urls;
    int prompts = 0;
    w.dialogHandler = uploadAnswers(QStringLiteral("Shared bunny"), &prompts);
    w.ui()->actionShare_p3din->trigger();
    const std::string link = service.peer.baseUrl().toStdString() + "/m1";
    // The database is polled through a separate process, so this passes only once the link has
    // been committed and not merely held by the window.
    ASSERT_TRUE(qivui::waitFor([&] { return column("P3DURL", id) == link + "\n"; }, 60000))
        << column("P3DURL", id) << " | " << w.answerer.texts().join('|').toStdString();
    EXPECT_EQ(prompts, 1);
    // Storing the link and opening the page are separate effects, so the page gets its own wait
    // instead of being expected the moment the row changes.
    ASSERT_TRUE(qivui::waitFor([&] { return !urls.urls.isEmpty(); }, 10000));
    EXPECT_EQ(urls.urls, QStringList {QString::fromStdString(link)});
    EXPECT_TRUE(w->shareBar()->p3dButton()->isVisible());
    EXPECT_EQ(w->shareBar()->p3dButton()->property("url").toString(), QString::fromStdString(link));
    EXPECT_EQ(column("SKETCHFABURL", id), "\n");
    EXPECT_TRUE(w.answerer.texts().isEmpty()) << w.answerer.texts().join('|').toStdString();

    const QList<QJsonObject> uploads = service.uploads();
    ASSERT_EQ(uploads.size(), 1);
    EXPECT_TRUE(uploads[0].value("ok").toBool());
    // The name typed into the prompt; the scan's model file, its texture and its preview.
    const QJsonObject named = QJsonDocument::fromJson(fieldText(uploads[0], "model_info").toUtf8()).object();
    EXPECT_EQ(named.value("name").toString(), QStringLiteral("Shared bunny"));
    QStringList files;
    for (const QJsonValue& part : uploads[0].value("parts").toArray()) {
        // Plain form fields are skipped by a filename of JSON null. An absent key would read as
        // undefined, which isNull() does not match, and the field would be counted as a file.
        if (!part.toObject().value("filename").isNull())
            files << part.toObject().value("name").toString();
    }
    EXPECT_EQ(files, (QStringList {"model", "new-tex-idx-0", "snapshot"}));
    for (const QJsonObject& e : service.peer.events())
        EXPECT_TRUE(e.value("ok").toBool()) << QJsonDocument(e).toJson().toStdString();

    // The bar's menu clears the link from the scan.
    emit w->shareBar()->p3dUrlCleared();
    // Read straight after the signal without waiting: the row must be updated by the time the emit
    // returns.
    EXPECT_EQ(column("P3DURL", id), "\n");
    EXPECT_FALSE(w->shareBar()->p3dButton()->isVisible());
}

QIV_UI_CORE_TEST(MainWindowShareNet, ALinkArrivingWhileAnotherScanIsShownIsStoredWithTheScanItWasSharedFrom)
{
    WindowSession w;
    P3dService service;
    ASSERT_TRUE(service.start({{"upload_mode", "slow"}}));
    QTemporaryDir a;
    QTemporaryDir b;
    const int first = importAndLoad(w, paddedSample(b.path(), 0), QStringLiteral("other"));
    // Imported second so that it is the scan on screen when the share starts. The 3 MiB of padding
    // together with the slow peer keeps the upload running long enough for the 10 ms watch to see
    // it.
    const int shared = importAndLoad(w, paddedSample(a.path(), 3), QStringLiteral("bunny"));
    ASSERT_NE(first, shared);

    qivui::UrlCatcher urls;
    int prompts = 0;
    bool switched = false;
    QJsonObject info;
    ASSERT_TRUE(w->collection()->getInfo(first, info));
    const QString otherPath = info.value("path").toString();
    w.dialogHandler = uploadAnswers(QStringLiteral("bunny"), &prompts);
    // Once the upload runs, the user opens the other scan.
    QTimer watch;
    // Polling with a timer works even while a dialog runs its own event loop. The flag and stop()
    // make the switch happen once, although the progress dialog stays visible for many ticks.
    QObject::connect(&watch, &QTimer::timeout, &watch, [&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* progress = qobject_cast<QProgressDialog*>(top);
            if (!switched && progress && progress->isVisible() &&
                progress->labelText() == QStringLiteral("Uploading, please wait...")) {
                switched = true;
                watch.stop();
                core()->sceneIO()->loadFile(otherPath);
            }
        }
    });
    watch.start(10);
    w.ui()->actionShare_p3din->trigger();
    const std::string link = service.peer.baseUrl().toStdString() + "/m1";
    ASSERT_TRUE(qivui::waitFor([&] { return column("P3DURL", shared) == link + "\n"; }, 90000))
        << w.answerer.texts().join('|').toStdString();
    ASSERT_TRUE(switched);
    // loadFile() may still be working when the link arrives, so the checks on the shown scan wait
    // for the loader to be idle, and pending events are then delivered to let the share bar catch
    // up.
    ASSERT_TRUE(qivui::waitFor([&] { return core()->sceneIO()->state() == 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(*w.firstModel()->collectionId(), first);
    // The link must not land on the scan that happens to be shown: the id has to be the one taken
    // when the share began.
    EXPECT_EQ(column("P3DURL", first), "\n");
    EXPECT_FALSE(w->shareBar()->p3dButton()->isVisible());

    // Opening the shared scan again shows its link.
    ASSERT_TRUE(w->collection()->getInfo(shared, info));
    ASSERT_TRUE(w.load(info.value("path").toString()));
    EXPECT_TRUE(w->shareBar()->p3dButton()->isVisible());
    EXPECT_EQ(w->shareBar()->p3dButton()->property("url").toString(), QString::fromStdString(link));
}

QIV_UI_CORE_TEST(MainWindowShareNet, AFailedP3dUploadStoresNoLinkAndOpensNoPage)
{
    WindowSession w;
    P3dService service;
    ASSERT_TRUE(service.start({{"upload_reply", QJsonObject {{"status", 507}, {"body", "{\"error\": \"full\"}"}}}}));
    QTemporaryDir dir;
    const int id = importAndLoad(w, paddedSample(dir.path(), 0), QStringLiteral("bunny"));
    qivui::UrlCatcher urls;
    int prompts = 0;
    w.dialogHandler = uploadAnswers(QStringLiteral("bunny"), &prompts);
    w.ui()->actionShare_p3din->trigger();
    ASSERT_TRUE(qivui::waitFor([&] { return !w.answerer.texts().isEmpty(); }, 60000));
    // A missing effect cannot be waited for, so a link or page that came late gets 300 ms to
    // appear before the checks.
    QTest::qWait(300);
    EXPECT_EQ(column("P3DURL", id), "\n");
    EXPECT_TRUE(urls.urls.isEmpty()) << urls.urls.join(' ').toStdString();
    EXPECT_FALSE(w->shareBar()->p3dButton()->isVisible());
    // Exactly one request: the refused upload is not sent again.
    EXPECT_EQ(service.uploads().size(), 1);
}

QIV_UI_CORE_TEST(MainWindowShareNet, AScanSharedToSketchfabGetsItsViewerLinkInTheCollectionAndOnTheBar)
{
    WindowSession w;
    SketchfabService service;
    ASSERT_TRUE(service.start());
    QTemporaryDir dir;
    const int id = importAndLoad(w, paddedSample(dir.path(), 0), QStringLiteral("bunny"));
    qivui::UrlCatcher urls;
    FormsSeen seen;
    w.dialogHandler = sketchfabAnswers(&seen, QStringLiteral("scan t-2"));
    w.ui()->actionShare_with_Sketchfab->trigger(); // returns when the form has closed
    const std::string link = service.peer.baseUrl().toStdString() + "/models/uid1";
    ASSERT_TRUE(qivui::waitFor([&] { return column("SKETCHFABURL", id) == link + "\n"; }, 60000))
        << column("SKETCHFABURL", id) << " | " << w.answerer.texts().join('|').toStdString();
    EXPECT_EQ(seen.shareForms, 1);
    // No refresh token was stored for this service, so the login form has to appear, and a single
    // sign-in must serve the whole share.
    EXPECT_EQ(seen.loginForms, 1);
    EXPECT_EQ(column("P3DURL", id), "\n");
    EXPECT_TRUE(w->shareBar()->sketchfabButton()->isVisible());
    EXPECT_EQ(w->shareBar()->sketchfabButton()->property("url").toString(), QString::fromStdString(link));
    ASSERT_TRUE(qivui::waitFor([&] { return !urls.urls.isEmpty(); }, 10000));
    EXPECT_EQ(urls.urls, QStringList {QString::fromStdString(link)});
    EXPECT_TRUE(w.answerer.texts().isEmpty()) << w.answerer.texts().join('|').toStdString();
    EXPECT_FALSE(QApplication::activeModalWidget());

    const QList<QJsonObject> uploads = service.uploads();
    ASSERT_EQ(uploads.size(), 1);
    EXPECT_EQ(fieldText(uploads[0], "name"), QStringLiteral("bunny"));
    // The tags as typed, then the upload's own ones.
    EXPECT_TRUE(fieldText(uploads[0], "tags").startsWith(QStringLiteral("scan t-2")))
        << fieldText(uploads[0], "tags").toStdString();
    // The scan's OBJ, the material file it names and its texture, read back with Python's zipfile.
    QStringList entries;
    for (const QJsonValue& part : uploads[0].value("parts").toArray()) {
        // An entry may be listed as an object with a name or as a bare string; both forms are
        // accepted.
        for (const QJsonValue& entry : part.toObject().value("zip").toArray())
            entries << (entry.isObject() ? entry.toObject().value("name").toString() : entry.toString());
    }
    // Sorted so that the order of files inside the archive does not matter. The OBJ goes in as
    // mesh.obj, not under its source name sample_scan.obj.
    entries.sort();
    EXPECT_EQ(entries, (QStringList {"mesh.obj", "sample_scan.mtl", "sample_scan.png"}));
    for (const QJsonObject& e : service.peer.events())
        EXPECT_TRUE(e.value("ok").toBool()) << QJsonDocument(e).toJson().toStdString();

    // Sharing again: the form says where the scan is shared already.
    QString warning;
    // Replaces the handler that would send the form. This one reads the label and rejects the
    // form, which lets trigger() return with the warning filled in and the upload count still at
    // one.
    w.dialogHandler = [&warning](QWidget* widget) {
        auto* form = qobject_cast<SketchfabDialog*>(widget);
        if (!form)
            return false;
        warning = form->findChild<QLabel*>(QStringLiteral("warningLabel"))->text();
        QMetaObject::invokeMethod(form, "reject", Qt::QueuedConnection);
        return true;
    };
    w.ui()->actionShare_with_Sketchfab->trigger();
    EXPECT_TRUE(warning.contains(QString::fromStdString(link))) << warning.toStdString();
    EXPECT_EQ(service.uploads().size(), 1);
}

QIV_UI_CORE_TEST(MainWindowShareNet, ASketchfabFailureShowsTheServicesTextOverTheFormAndStoresNothing)
{
    WindowSession w;
    FailedSketchfabShare r;
    // A fatal failure inside the helper ends only the helper; this macro ends the test too, so the
    // result is not read half filled.
    ASSERT_NO_FATAL_FAILURE(
        shareWithFailingSketchfab(w, QJsonObject {{"status", 413}, {"body", "{\"detail\": \"too big\"}"}}, r));
    ASSERT_EQ(r.boxes.size(), 1);
    EXPECT_EQ(r.boxes[0].title, QStringLiteral("Error"));
    EXPECT_EQ(r.boxes[0].icon, QMessageBox::Critical);
    // The parent shows that the box was raised while the form was still there, not by the main
    // window after it had closed.
    EXPECT_EQ(r.boxes[0].parentClass, QStringLiteral("SketchfabDialog"));
    EXPECT_TRUE(r.boxes[0].text.contains(QStringLiteral(" Err. [0x2200:"))) << r.boxes[0].text.toStdString();
    EXPECT_EQ(column("SKETCHFABURL", r.id), "\n");
    EXPECT_TRUE(r.opened.isEmpty());
    EXPECT_FALSE(w->shareBar()->sketchfabButton()->isVisible());
}

// The service's error text is shown as it came, never as markup.
QIV_UI_CORE_TEST(MainWindowShareNet, ASketchfabErrorTextIsShownAsPlainText)
{
    WindowSession w;
    const QString markup = QStringLiteral("<a href='file:///etc/passwd'>details</a> <b>now</b>");
    const QString body = QString::fromUtf8(QJsonDocument(QJsonObject {{"error", markup}}).toJson());
    FailedSketchfabShare r;
    ASSERT_NO_FATAL_FAILURE(shareWithFailingSketchfab(w, QJsonObject {{"status", 400}, {"body", body}}, r));
    ASSERT_EQ(r.boxes.size(), 1);
    // The whole text is compared, so tags that were stripped, escaped or interpreted would fail
    // here. The rich flag below checks separately how the box would render them.
    EXPECT_EQ(r.boxes[0].text, serverErrorMessage().arg(markup));
    EXPECT_FALSE(r.boxes[0].rich);
    EXPECT_EQ(r.boxes[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(r.opened.isEmpty());
}

QIV_UI_CORE_TEST(MainWindowShareNet, CancellingTheSketchfabFormWhileItSharesStoresNothingAndLeavesNoBoxOnTheGoneForm)
{
    WindowSession w;
    SketchfabService service;
    ASSERT_TRUE(service.start({{"upload_mode", "slow"}}));
    QTemporaryDir dir;
    // Padded to 6 MiB and sent to a slow peer, so the upload cannot finish before the watch gets
    // to cancel it.
    const int id = importAndLoad(w, paddedSample(dir.path(), 6), QStringLiteral("bunny"));
    qivui::UrlCatcher urls;
    FormsSeen seen;
    const auto answers = sketchfabAnswers(&seen, QString());
    bool cancelled = false;
    w.dialogHandler = answers;
    // The user cancels as soon as the running share offers it.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &watch, [&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* form = qobject_cast<SketchfabDialog*>(top);
            // Each condition rules out a moment that is too early: the form must have been sent by
            // the handler, show its progress bar and have its cancel button enabled. Rejecting it
            // sooner would test closing an idle form instead of a running share.
            if (!cancelled && form && form->isVisible() && form->property("sent").toBool() &&
                form->findChild<QProgressBar*>(QStringLiteral("progressBar"))->isVisible() &&
                form->findChild<QPushButton*>(QStringLiteral("cancelButton"))->isEnabled()) {
                cancelled = true;
                watch.stop();
                form->reject();
            }
        }
    });
    watch.start(10);
    qivui::BoxRecorder boxes;
    w.ui()->actionShare_with_Sketchfab->trigger(); // returns when the form is gone
    ASSERT_TRUE(cancelled);
    // The share winds down after the form has gone.
    QTest::qWait(3000);
    ASSERT_TRUE(qivui::waitFor([&] { return !QApplication::activeModalWidget(); }, 30000));
    // Boxes with another parent are tolerated; what must not happen is one parented to the form
    // that has gone.
    for (const SeenBox& box : boxes.boxes)
        EXPECT_NE(box.parentClass, QStringLiteral("SketchfabDialog")) << box.text.toStdString();
    EXPECT_EQ(column("SKETCHFABURL", id), "\n");
    EXPECT_TRUE(urls.urls.isEmpty());
    EXPECT_FALSE(w->shareBar()->sketchfabButton()->isVisible());
    // The list may be empty if the cancel came before the request was recorded, and the loop then
    // checks nothing. An upload that was recorded must have been broken off and not completed.
    for (const QJsonObject& e : service.uploads())
        EXPECT_TRUE(e.value("aborted").toBool()) << QJsonDocument(e).toJson().toStdString();
}
