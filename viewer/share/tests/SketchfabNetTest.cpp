// Sketchfab upload end to end against a loopback Sketchfab-like service that
// checks every request: the login form and the password grant with Basic
// client authentication (a stored refresh token skips the form), the zip read
// back with Python's zipfile, the POST of the model, the GET of its details on
// the interface host (a name the test CA's wildcard covers), the viewer page opened and `uploaded`; and every failure:
// its error text, then finished(), no page, no address.
#include "share/P3D.h"
#include "share/Sketchfab.h"
#include "share/SketchfabLoginDialog.h"

#include "UploadTestSupport.h"

#include <gtest/gtest.h>

#include <QAuthenticator>
#include <QCryptographicHash>
#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QTemporaryDir>

// Runs whole shares against a local service and compares what the client reported with what the
// service received. A test calls startPeer(), which restarts the service and writes settings
// pointing at its port, then share(), which creates one Sketchfab object, answers its dialogs, and
// spins the event loop until the object is gone and finished() has arrived. The signals, boxes and
// opened pages come back in an Outcome, while the requests are read from the peer's event list.
// The stored login lives in the temporary home, so a later share in the same test can sign in
// without the form. TearDown then searches the captured log for credentials.
extern "C" const char* __lsan_default_suppressions()
{
    // Leaks that pass through fontconfig are left out of the sanitizer's report.
    return "leak:libfontconfig.so\n";
}

namespace {

using qivtest::peers::ShareServicePeer;
using namespace uploadtest;

const QString kClient = QStringLiteral("sfclient0123456789abcdefghijklmnopqrstuv");
// Nine characters plus 119 make a secret of 128.
const QString kSecret = QStringLiteral("sfs3cr3t-") + QString(119, QLatin1Char('x'));
const QString kUser = QStringLiteral("scanner@example.org");
// A blank, "&", "=", "+" and "%" have a meaning in a form-encoded body, so the service sees the
// right password only if the client encodes it.
const QString kPassword = QStringLiteral("p@ss w0rd&=+%");

// What one call of share() observed. The trailing underscore in signals_ is needed because Qt
// defines "signals" as a macro.
struct Outcome
{
    QStringList signals_; // in emission order; runs of progress(n) with n >= 0 kept once
    QStringList boxes;
    QStringList dialogs;
    QStringList opened;
    QStringList uploaded;
    QStringList errors;
    int finished = 0;
    // False when the wait ran out. Tests assert it first, since the other fields may then be
    // incomplete.
    bool ended = false;
};

// What the simulated user does with the login form. The defaults match the account that
// startPeer() gives the service, so a plain Login{} succeeds.
struct Login
{
    bool accept = true;
    QString user = kUser;
    QString password = kPassword;
};

class SketchfabTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ensureApplication("share_sketchfab_net_tests");
        // Name resolution and trust in the test CA must be in place before the first HTTPS
        // request, otherwise a share would fail with a connection error unrelated to the case
        // under test.
        qivtest::peers::resolveLocalhostSubdomains();
        ASSERT_TRUE(qivtest::peers::trustTestCa()) << qivtest::peers::testCa().error.toStdString();
    }
    void SetUp() override
    {
        home = std::make_unique<qivtest::TempHome>();
        // The key cache belongs to the process and would outlive a test's home, so it is dropped
        // for the new one.
        SealKeyStore::forgetCachedKey();
        startLogCapture();
    }
    void TearDown() override
    {
        // Capture ends before the lines are read, and the home is removed only after the checks.
        stopLogCapture();
        const QString log = logLines().join('\n');
        EXPECT_FALSE(log.contains(kPassword)) << log.toStdString();
        EXPECT_FALSE(log.contains(kSecret)) << log.toStdString();
        // The access token went only to the interface host.
        for (const QJsonObject& e : peer.events()) {
            const QString auth = e.value("authorization").toString();
            // Token requests use Basic authentication, so this prefix picks out the requests that
            // carry the access token. The prefix has seven characters, which is why mid(7) below
            // leaves the bare token.
            if (auth.startsWith(QLatin1String("Bearer "))) {
                EXPECT_TRUE(e.value("host").toString().startsWith(QLatin1String("api.s3.localhost:"))) << compact(e);
                EXPECT_FALSE(log.contains(auth.mid(7))) << "token logged";
            }
        }
        home.reset();
    }

    QString apiHost() const { return QStringLiteral("api.s3.localhost:%1").arg(peer.port()); }
    QString site() const { return QStringLiteral("https://localhost:%1").arg(peer.port()); }
    // A different host name from site() on the same port, so the service's events show which of
    // the two a request was meant for.
    QString api() const { return QStringLiteral("https://api.s3.localhost:%1").arg(peer.port()); }

    // Starts the service from working defaults, with entries of extra added or replacing those of
    // the same key. On failure it returns false and leaves the settings alone; the reason is in
    // peer.error(). It can be called again within a test.
    bool startPeer(QJsonObject extra = {})
    {
        peer.stop();
        QJsonObject c {{"service", "sketchfab"}, {"client_id", kClient},    {"client_secret", kSecret},
                       {"username", kUser},      {"password", kPassword},  {"api_host", "api.s3.localhost"},
                       {"redirect_uri", "https://maker.localhost/"}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            c[it.key()] = it.value();
        if (!peer.start(c))
            return false;
        // Comes after the start because the addresses in the settings contain the port.
        configure();
        return true;
    }
    // Rewrites the settings for the running service. startPeer() calls it with the long default,
    // so a test that wants a shorter timeout must call it again afterwards.
    void configure(int timeoutMs = 20000)
    {
        writeSettings(home->qivRoot(),
                      {{"sketchfab_site_url", site()},
                       {"sketchfab_api_url", api()},
                       {"sketchfab_client_id", kClient},
                       {"sketchfab_signup_url", site() + QStringLiteral("/signup")},
                       {"link_info", "https://maker.localhost"},
                       {"maker_site_name", "Maker Site"},
                       {"share_transfer_timeout_ms", timeoutMs}},
                      {{"sketchfab_client_secret", kSecret}});
    }

    // Performs one share from start to end and returns what happened. The login argument matters
    // only if the form appears; with cancelAtStart the share is cancelled from inside the
    // progress(0) handler.
    Outcome share(std::shared_ptr<QFile> obj, std::shared_ptr<QFile> diffuse, std::shared_ptr<QFile> normal,
                  const QString& tags = QStringLiteral("t1 t-2"), Login login = {}, bool cancelAtStart = false)
    {
        Outcome out;
        UrlCatcher catcher;
        qivtest::ModalAnswerer answerer(QMessageBox::Ok);
        answerer.setHandler([&](QWidget* w) {
            auto* dialog = qobject_cast<SketchfabLoginDialog*>(w);
            // Returning false leaves other windows, such as message boxes, to the answerer's own
            // Ok; true says that this handler has dealt with the window.
            if (!dialog)
                return false;
            out.dialogs << dialog->windowTitle();
            if (!login.accept) {
                dialog->reject();
                return true;
            }
            dialog->findChild<QLineEdit*>(QStringLiteral("login"))->setText(login.user);
            dialog->findChild<QLineEdit*>(QStringLiteral("password"))->setText(login.password);
            dialog->accept();
            return true;
        });
        // Nothing here deletes the object: it is expected to delete itself, and the guarded
        // pointer turns null when it does.
        QPointer<Sketchfab> s = new Sketchfab;
        // Received on this (the main) thread, as the share form receives them.
        QObject context;
        // The context object ties these connections to the main thread. It is declared after out
        // and therefore destroyed first, which cuts the connections before the lambdas' references
        // go stale, even if the wait below timed out.
        QObject::connect(s, &Sketchfab::progress, &context, [&out, s, cancelAtStart](int v) {
            const QString item = QStringLiteral("progress:%1").arg(v);
            // Records -1 each time, but a value of 0 or more only if the previous entry is not
            // already such a value. Reports of -1, 0, 30, 70 in a row leave "progress:-1" and
            // "progress:0".
            if (v < 0 || out.signals_.isEmpty() || !out.signals_.last().startsWith(QLatin1String("progress:")) ||
                out.signals_.last() == QLatin1String("progress:-1"))
                out.signals_ << item;
            if (v == 0 && cancelAtStart && s)
                s->cancel();
        });
        QObject::connect(s, &Sketchfab::progressFormat, &context, [&](const QString& t) { out.signals_ << "format:" + t; });
        // A bool formats as a number here, so false is recorded as "canCancel:0".
        QObject::connect(s, &Sketchfab::canCancel, &context,
                         [&](bool b) { out.signals_ << QStringLiteral("canCancel:%1").arg(b); });
        QObject::connect(s, &Sketchfab::uploaded, &context, [&](const QString& u) {
            out.signals_ << "uploaded";
            out.uploaded << u;
        });
        QObject::connect(s, &Sketchfab::error, &context, [&](const QString& t) {
            out.signals_ << "error";
            out.errors << t;
        });
        QObject::connect(s, &Sketchfab::finished, &context, [&] {
            out.signals_ << "finished";
            ++out.finished;
        });
        // The umlaut, apostrophe, line break and ampersand test that the texts reach the service
        // unaltered.
        s->share(QStringLiteral("Müller's scan"), QStringLiteral("Line one\nline & two"), tags, obj, diffuse, normal,
                 nullptr);
        // Both conditions are required, so an object that is never deleted and a share that never
        // reports its end each leave ended false after 60 seconds.
        out.ended = spinUntil([&] { return s.isNull() && out.finished > 0; }, 60000);
        // Leaves time for a stray late signal, such as a second finished(), to be counted before
        // the results are returned.
        settle(100);
        out.boxes = answerer.texts();
        out.opened = catcher.opened;
        return out;
    }

    QList<QJsonObject> uploads() const { return peer.eventsAt(QStringLiteral("POST"), QStringLiteral("/v3/models")); }
    QList<QJsonObject> tokenRequests() const
    {
        return peer.eventsAt(QStringLiteral("POST"), QStringLiteral("/oauth2/token/"));
    }
    // Takes every GET, whatever its path, so a request to an unexpected address would raise the
    // count as well.
    QList<QJsonObject> detailRequests() const
    {
        QList<QJsonObject> out;
        for (const QJsonObject& e : peer.events())
            if (e.value("method").toString() == QLatin1String("GET"))
                out << e;
        return out;
    }
    // The service judges each request as it arrives and stores its verdict in "ok"; a failure
    // prints the whole event.
    void expectAllRequestsValid() const
    {
        for (const QJsonObject& e : peer.events())
            EXPECT_TRUE(e.value(QStringLiteral("ok")).toBool()) << compact(e);
    }
    // A model folder: model.obj naming model.mtl, which names its textures;
    // other.mtl lies beside it unnamed.
    std::shared_ptr<QFile> modelFolder(const QString& mtlBody = QStringLiteral(
                                           "newmtl m\nmap_Kd model_diffuse.png\nnorm model_normal.png\n"))
    {
        // The files are written anew on each call, so a loop may call this repeatedly. The "norm"
        // line is what gives the normal map its name in the archive.
        writeFile(dir.filePath("model.mtl"), mtlBody.toUtf8());
        writeFile(dir.filePath("other.mtl"), "newmtl other\n");
        return writeFile(dir.filePath("model.obj"), "# scan\nmtllib model.mtl\nusemtl m\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    }
    // The archive is the last part of the multipart body, after the text fields. The names keep
    // their order within the archive, which the tests compare too.
    static QStringList entryNames(const QJsonObject& upload)
    {
        QStringList names;
        const QJsonArray parts = upload.value("parts").toArray();
        for (const auto& e : parts.last().toObject().value("zip").toArray())
            names << e.toObject().value("name").toString();
        return names;
    }
    // Directory where the service unpacked the received archive, so a test can open the files that
    // actually travelled.
    static QString zipDir(const QJsonObject& upload)
    {
        return upload.value("parts").toArray().last().toObject().value("zip_dir").toString();
    }

    std::unique_ptr<qivtest::TempHome> home;
    // A member, so TearDown can still read the events after the test body has ended.
    ShareServicePeer peer;
    QTemporaryDir dir;
};

// The fixed sequence of a successful share. Cancelling is withdrawn before the finalizing phase
// begins, because by then the model has already been uploaded, and the address is reported before
// finished().
QStringList successSignals()
{
    return {"progress:-1", "format:Preparing, please wait...", "progress:0", "format:Uploading %p%", "progress:100",
            "canCancel:0", "progress:-1", "format:Finalizing, please wait...", "canCancel:0", "uploaded", "finished"};
}

TEST_F(SketchfabTest, SharesTheZippedModelAndOpensItsViewerPage)
{
    ASSERT_TRUE(startPeer()) << peer.error().toStdString();
    auto obj = modelFolder();
    auto diffuse = writeImage(dir.filePath("model_diffuse.png"), patternImage(64, 32));
    // The normal map the caller holds has another name than the one the MTL gives it.
    auto normal = writeImage(dir.filePath("baked/normal_tmp.png"), patternImage(40, 300));

    // The form is expected once here, since the new home holds no refresh token yet.
    const Outcome r = share(obj, diffuse, normal);
    ASSERT_TRUE(r.ended);
    EXPECT_TRUE(r.boxes.isEmpty()) << r.boxes.join('\n').toStdString();
    EXPECT_EQ(r.dialogs, QStringList {QStringLiteral("Sketchfab Login")});
    // progress(n) for 0 < n < 100 may or may not come between; the rest is fixed.
    QStringList sig = r.signals_;
    sig.erase(std::remove_if(sig.begin(), sig.end(),
                             [](const QString& s) {
                                 return s.startsWith(QLatin1String("progress:")) && s != QLatin1String("progress:-1") &&
                                        s != QLatin1String("progress:0") && s != QLatin1String("progress:100");
                             }),
              sig.end());
    EXPECT_EQ(sig, successSignals()) << r.signals_.join(", ").toStdString();
    const QString viewer = site() + QStringLiteral("/models/uid1");
    EXPECT_EQ(r.uploaded, QStringList {viewer});
    EXPECT_EQ(r.opened, QStringList {viewer});
    expectAllRequestsValid();

    const auto tokens = tokenRequests();
    ASSERT_EQ(tokens.size(), 1);
    EXPECT_EQ(tokens[0].value("grant_type").toString(), QStringLiteral("password"));
    ASSERT_EQ(uploads().size(), 1);
    const QJsonObject up = uploads()[0];
    const QJsonArray parts = up.value("parts").toArray();
    EXPECT_EQ(parts[0].toObject().value("text").toString(), QStringLiteral("Müller's scan"));
    // The tags typed by the user come first, followed by the three the program adds itself.
    EXPECT_EQ(parts[1].toObject().value("text").toString(), QStringLiteral("t1 t-2 scan 3d-scan qiv-scanner"));
    EXPECT_EQ(parts[2].toObject().value("text").toString(), QStringLiteral("Line one\nline & two"));
    // other.mtl lies in the same folder but is left out, because the OBJ does not name it. The
    // diffuse image keeps its own file name.
    EXPECT_EQ(entryNames(up), (QStringList {"model.obj", "model.mtl", "model_diffuse.png", "model_normal.png"}));
    for (const auto& e : parts.last().toObject().value("zip").toArray())
        EXPECT_TRUE(e.toObject().value("deflated").toBool());

    // The normal map went in with its green channel inverted, under the MTL's name.
    const QImage flipped(zipDir(up) + QStringLiteral("/model_normal.png"));
    ASSERT_EQ(flipped.size(), QSize(40, 300));
    // The pattern's green is the row modulo 256, so the inverted value is 255 in row 0, 155 in row
    // 100 and 0 in row 255. Row 299 wraps to 43 and gives 212. The height of 300 is there to reach
    // that wrap, while red and blue must stay as they were.
    for (int y : {0, 1, 100, 200, 255, 299})
        for (int x : {0, 7, 39}) {
            const QColor c = flipped.pixelColor(x, y);
            EXPECT_EQ(c.red(), x % 256);
            EXPECT_EQ(c.green(), 255 - y % 256);
            EXPECT_EQ(c.blue(), 77);
        }
    const auto details = detailRequests();
    ASSERT_EQ(details.size(), 1);
    EXPECT_EQ(details[0].value("path").toString(), QStringLiteral("/v3/models/uid1"));

    // A second share signs in with the stored refresh token: no login form;
    // the refresh carries the client secret in its body (checked by the service).
    const Outcome again = share(obj, nullptr, nullptr);
    ASSERT_TRUE(again.ended);
    EXPECT_TRUE(again.dialogs.isEmpty());
    EXPECT_EQ(again.uploaded.size(), 1);
    // The service's list covers both shares, hence two token requests in total and index 1 for the
    // second.
    ASSERT_EQ(tokenRequests().size(), 2);
    EXPECT_EQ(tokenRequests()[1].value("grant_type").toString(), QStringLiteral("refresh_token"));
    // The MTL still names both textures, but the caller passed none, so only the OBJ and its
    // material file are packed.
    EXPECT_EQ(entryNames(uploads()[1]), (QStringList {"model.obj", "model.mtl"}));
    expectAllRequestsValid();
}

TEST_F(SketchfabTest, ArchiveHoldsOnlyTheMaterialFilesTheObjNames)
{
    // Names that point out of the model's folder or to nothing are not packed.
    writeFile(dir.filePath("a.mtl"), "newmtl a\n");
    writeFile(dir.filePath("b c.mtl"), "newmtl b\n");
    writeFile(dir.filePath("unnamed.mtl"), "newmtl u\n");
    QTemporaryDir outside;
    writeFile(outside.filePath("secret.mtl"), "secret\n");
    // Gives a path that climbs out of the model's folder with "..", to a file that does exist. Its
    // absence from the archive is therefore due to its location and not to a failed open.
    const QString rel = QDir(dir.path()).relativeFilePath(outside.filePath("secret.mtl"));
    // Five lines for two usable files: one name contains a blank, one leads outside, one is
    // missing, and a.mtl appears twice but must be packed once.
    auto obj = writeFile(dir.filePath("m.obj"),
                         ("mtllib a.mtl\nmtllib b c.mtl\nmtllib " + rel + "\nmtllib missing.mtl\nmtllib a.mtl\n").toUtf8());
    auto normal = writeImage(dir.filePath("own_normal.png"), patternImage(8, 8));
    // Checks only that a direct call yields something for this input; the archive examined below
    // is the one the share builds.
    const auto zip = sketchfabZipJob(obj, nullptr, normal);
    ASSERT_TRUE(zip);

    ASSERT_TRUE(startPeer()) << peer.error().toStdString();
    const Outcome r = share(obj, nullptr, normal, QString());
    ASSERT_TRUE(r.ended);
    ASSERT_EQ(uploads().size(), 1);
    // No MTL names a normal map: it goes in under its own name.
    EXPECT_EQ(entryNames(uploads()[0]), (QStringList {"m.obj", "a.mtl", "b c.mtl", "own_normal.png"}));
    // With no user tags the text begins with a blank, because the fixed tags are appended after a
    // separator either way.
    EXPECT_EQ(uploads()[0].value("parts").toArray()[1].toObject().value("text").toString(),
              QStringLiteral(" scan 3d-scan qiv-scanner"));
    expectAllRequestsValid();
}

TEST_F(SketchfabTest, LoginRefusedOrRejectedEndsWithFinishedOnly)
{
    ASSERT_TRUE(startPeer()) << peer.error().toStdString();
    auto obj = modelFolder();

    Login wrong;
    wrong.password = QStringLiteral("not it");
    const Outcome bad = share(obj, nullptr, nullptr, QString(), wrong);
    ASSERT_TRUE(bad.ended);
    // A wrong password is shown to the user in a box. It does not also come through error(), so a
    // listener must rely on finished() to learn that the share is over.
    EXPECT_EQ(bad.boxes, QStringList {OAuth2::badCredentialsMessage()});
    EXPECT_EQ(bad.signals_, (QStringList {"progress:-1", "format:Preparing, please wait...", "finished"}));
    EXPECT_EQ(tokenRequests().size(), 1);

    Login reject;
    reject.accept = false;
    const Outcome gone = share(obj, nullptr, nullptr, QString(), reject);
    ASSERT_TRUE(gone.ended);
    EXPECT_TRUE(gone.boxes.isEmpty());
    EXPECT_EQ(gone.signals_, (QStringList {"progress:-1", "format:Preparing, please wait...", "finished"}));
    // Still one, left from the first attempt: closing the form sends no token request.
    EXPECT_EQ(tokenRequests().size(), 1);
    EXPECT_TRUE(uploads().isEmpty());
    expectAllRequestsValid();
}

TEST_F(SketchfabTest, MissingObjFileMakesNoArchive)
{
    ASSERT_TRUE(startPeer()) << peer.error().toStdString();
    // The file object points to a path that was never written, so packing fails before the model
    // can be posted.
    const Outcome r = share(std::make_shared<QFile>(dir.filePath("gone.obj")), nullptr, nullptr);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.errors, QStringList {QStringLiteral("Fail to compress files for upload! Err. [0x2200:07]")});
    // Looks at the last two entries only, since the progress reports before them are not the point
    // here.
    EXPECT_EQ(r.signals_.mid(r.signals_.size() - 2), (QStringList {"error", "finished"}));
    EXPECT_EQ(r.finished, 1);
    EXPECT_TRUE(uploads().isEmpty());
}

// Each bad answer: its error, then finished(); no page opened, no address.
TEST_F(SketchfabTest, FailedSharesReportTheirErrorAndOpenNothing)
{
    const QString network = networkErrorMessage();
    const QString unknown = unknownErrorMessage();
    const QString noSpace = noSpaceMessage();
    const QString server = serverErrorMessage();
    struct Case
    {
        const char* what;
        QJsonObject config;
        QString message;
        // 0 where the upload's answer is already rejected, so its address must not be fetched; 1
        // where the upload succeeds and the details answer is the bad one.
        int details; // detail requests expected
    };
    // Each helper overrides a single reply and leaves the other at the service's default, so a
    // case fails at exactly one step.
    auto up = [](int status, const char* body) {
        return QJsonObject {{"upload_reply", QJsonObject {{"status", status}, {"body", body}}}};
    };
    auto info = [](int status, const char* body) {
        return QJsonObject {{"details_reply", QJsonObject {{"status", status}, {"body", body}}}};
    };
    // For uploads, a JSON "error" text is quoted in the server message, while "detail" is not. 507
    // means no space whether it is the HTTP status or a JSON field. Success takes a 201 whose uri
    // uses https on the interface host without user info. For the details, a bad status gives the
    // network message, and viewerUrl must use https and the site's host.
    const std::vector<Case> cases {
        {"401 expired token, JSON detail", up(401, R"({"detail":"Token expired"})"), unknown, 0},
        {"401 with JSON error", up(401, R"({"error":"expired token"})"), server.arg("expired token"), 0},
        {"413 HTML", up(413, "<html>Too large</html>"), unknown, 0},
        {"507 without JSON", up(507, ""), noSpace, 0},
        {"400 JSON status 507", up(400, R"({"status":507})"), noSpace, 0},
        {"500 with JSON error", up(500, R"({"error":"db down"})"), server.arg("db down"), 0},
        {"500 without JSON", up(500, "oops"), unknown, 0},
        {"200 not 201", up(200, R"({"uid":"x","uri":"https://api.s3.localhost:{port}/v3/models/x"})"), unknown, 0},
        {"201 malformed JSON", up(201, R"({"uri":)"), unknown, 0},
        {"201 without uri", up(201, R"({"uid":"x"})"), unknown, 0},
        {"201 empty uri", up(201, R"({"uid":"x","uri":""})"), unknown, 0},
        {"201 uri over http", up(201, R"({"uri":"http://api.s3.localhost:{port}/v3/models/x"})"), unknown, 0},
        {"201 uri on the site host", up(201, R"({"uri":"https://localhost:{port}/v3/models/x"})"), unknown, 0},
        {"201 uri on another host", up(201, R"({"uri":"https://127.0.0.1:{port}/v3/models/x"})"), unknown, 0},
        {"201 uri with user info", up(201, R"({"uri":"https://a@api.s3.localhost:{port}/v3/models/x"})"), unknown, 0},
        {"details without viewerUrl", info(200, R"({"uid":"x"})"), unknown, 1},
        {"details malformed JSON", info(200, R"({"viewerUrl":)"), unknown, 1},
        {"details viewerUrl over http", info(200, R"({"viewerUrl":"http://localhost:{port}/models/x"})"), unknown, 1},
        {"details viewerUrl elsewhere", info(200, R"({"viewerUrl":"https://evil.s3.localhost:{port}/m"})"), unknown, 1},
        {"details 404", info(404, R"({"detail":"Not found."})"), network, 1},
        {"details 500 without JSON", info(500, "oops"), network, 1},
    };
    auto obj = modelFolder();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(startPeer(c.config)) << peer.error().toStdString();
        // The counts are compared as differences, so the checks hold whether or not a restarted
        // service keeps its earlier events.
        const int uploadsBefore = uploads().size();
        const int detailsBefore = detailRequests().size();
        const Outcome r = share(obj, nullptr, nullptr);
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.errors, QStringList {c.message});
        EXPECT_EQ(r.signals_.mid(r.signals_.size() - 2), (QStringList {"error", "finished"}))
            << r.signals_.join(", ").toStdString();
        EXPECT_EQ(r.finished, 1);
        EXPECT_TRUE(r.uploaded.isEmpty());
        // An address taken from a rejected answer must not reach the browser.
        EXPECT_TRUE(r.opened.isEmpty()) << r.opened.join(' ').toStdString();
        EXPECT_EQ(uploads().size(), uploadsBefore + 1);
        EXPECT_EQ(detailRequests().size(), detailsBefore + c.details);
        expectAllRequestsValid();
    }
}

TEST_F(SketchfabTest, StalledUploadOrDetailsTimeOutWithTheNetworkMessage)
{
    for (const char* mode : {"upload_mode", "details_mode"}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(startPeer({{mode, "stall"}, {"stall_seconds", 20}})) << peer.error().toStdString();
        // Must follow startPeer(), which has just written the default timeout of 20 seconds.
        configure(1500);
        QElapsedTimer timer;
        timer.start();
        const Outcome r = share(modelFolder(), nullptr, nullptr);
        ASSERT_TRUE(r.ended);
        // The service stalls for 20 seconds, so ending within 15 shows that the client's own
        // 1.5-second limit ended the wait and not the service's answer.
        EXPECT_LT(timer.elapsed(), 15000);
        EXPECT_EQ(r.errors, QStringList {networkErrorMessage()});
        EXPECT_EQ(r.signals_.last(), QStringLiteral("finished"));
        EXPECT_TRUE(r.opened.isEmpty());
        EXPECT_TRUE(r.uploaded.isEmpty());
    }
}

TEST_F(SketchfabTest, CancelAbortsAtTheFirstProgressReportWithFinishedOnly)
{
    ASSERT_TRUE(startPeer({{"upload_mode", "slow"}})) << peer.error().toStdString();
    auto obj = modelFolder();
    // Packed deflated, so only bytes that do not compress make an upload that
    // the slow service takes seconds to read (a repeating pattern shrank to
    // tens of kilobytes, which the service may read before the cancel).
    auto diffuse = writeFile(dir.filePath("model_diffuse.png"), noise(6 * 1024 * 1024, 4));
    // The last argument makes the progress handler call cancel() at 0, while the slow service
    // still has most of the 6 MiB to read.
    const Outcome r = share(obj, diffuse, nullptr, QString(), Login {}, true);
    ASSERT_TRUE(r.ended);
    // Cancelling is the user's choice and not a failure, so no error text may appear.
    EXPECT_TRUE(r.errors.isEmpty()) << r.errors.join('\n').toStdString();
    EXPECT_EQ(r.finished, 1);
    EXPECT_EQ(r.signals_.last(), QStringLiteral("finished"));
    EXPECT_FALSE(r.signals_.contains(QStringLiteral("uploaded")));
    EXPECT_TRUE(r.opened.isEmpty());
    // The service never got the whole model (on a busy machine the abort can
    // even come before it has read the request's head).
    peer.waitForEvents(2, 5000);
    // Zero uploads is also a valid outcome, in which case the loop below has nothing to check. An
    // upload that was recorded must be marked as aborted.
    EXPECT_LE(uploads().size(), 1);
    for (const QJsonObject& e : uploads())
        EXPECT_TRUE(e.value("aborted").toBool()) << compact(e);
    EXPECT_TRUE(detailRequests().isEmpty());
}

TEST_F(SketchfabTest, UnconfiguredServiceSendsNothing)
{
    ASSERT_TRUE(startPeer()) << peer.error().toStdString();
    // Runs after startPeer() because it needs the port and must overwrite the settings written
    // there. The address is right except for its scheme, which is http.
    writeSettings(home->qivRoot(), {{"sketchfab_api_url", QStringLiteral("http://api.s3.localhost:%1").arg(peer.port())}});
    const Outcome r = share(modelFolder(), nullptr, nullptr);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.errors, QStringList {unknownErrorMessage()});
    EXPECT_EQ(r.finished, 1);
    // Not even a token request went out, so the configuration is checked before signing in and no
    // password is sent for a share that cannot succeed.
    EXPECT_TRUE(peer.events().isEmpty());
}

} // namespace
