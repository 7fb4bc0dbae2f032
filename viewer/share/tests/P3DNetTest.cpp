// P3D upload end to end against a loopback P3D-like service that checks every
// request: sign-in by refresh (a stored refresh token skips the login window),
// the textures scaled on the pool, the one multipart POST, the model page
// opened and `uploaded`; and every failure: its warning, no page, no address.
#include "share/P3D.h"

#include "UploadTestSupport.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QPointer>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTimer>

// Fontconfig keeps a few allocations of its set-up for the life of the process
// (the message boxes load fonts); not ours to free.
extern "C" const char* __lsan_default_suppressions()
{
    // LeakSanitizer finds this function by its name, so it must keep C linkage and stay outside
    // the unnamed namespace. Each line of the string is one suppression.
    return "leak:libfontconfig.so\n";
}

namespace {

using qivtest::peers::ShareServicePeer;
using namespace uploadtest;

const QString kClient = QStringLiteral("p3dclient0123456789abcdefghijklmnopqrstu");
// TearDown searches the captured log for this value after every test.
const QString kRefresh = QStringLiteral("stored-refresh-token-1");

// What one P3D object did until its end: the message boxes it showed, the pages it asked to open
// and the addresses it reported through its signal.
struct Outcome
{
    QStringList boxes;
    QList<bool> richBoxes; // per box: shown as markup
    QStringList opened;
    QStringList uploaded;
    // True only if the object was deleted within the time limit; tests assert it first, since the
    // other fields mean little for an unfinished run.
    bool ended = false;
};

QString sha256(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

class P3DTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        ensureApplication("share_p3d_net_tests");
        // Done once, before any test contacts its server; without it the client would refuse the
        // test certificate and each upload would end as a network error.
        ASSERT_TRUE(qivtest::peers::trustTestCa()) << qivtest::peers::testCa().error.toStdString();
    }
    void SetUp() override
    {
        // A new home for each test keeps its settings and token store from the others. The key
        // cached in the process belongs to the previous home and has to be forgotten as well.
        home = std::make_unique<qivtest::TempHome>();
        SealKeyStore::forgetCachedKey();
        startLogCapture();
    }
    void TearDown() override
    {
        stopLogCapture();
        const QString log = logLines().join('\n');
        // Holds for every test, the failing uploads included: the stored refresh token must not
        // appear in the log, whatever went wrong.
        EXPECT_FALSE(log.contains(kRefresh)) << log.toStdString();
        home.reset();
    }

    // Starts the service, then writes settings that point to it and stores a refresh token. It can
    // be called again after peer.stop(), which gives the next run a known token even though the
    // last one rotated it.
    bool startPeer(QJsonObject extra = {})
    {
        QJsonObject c {{"service", "p3d"}, {"client_id", kClient}, {"redirect_uri", "https://localhost:{port}/"},
                       {"refresh_token", kRefresh}};
        // Entries of the caller replace defaults with the same key, and new keys are added.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            c[it.key()] = it.value();
        if (!peer.start(c))
            return false;
        // Has to follow the start, because the settings contain the server's address and port.
        configure(peer.baseUrl(), peer.baseUrl());
        // The token is filed under the host name alone, so it stays findable when a restarted
        // server gets another port.
        storeRefreshToken(home->qivRoot(), QStringLiteral("localhost"), kRefresh);
        return true;
    }
    // Tests that need a different address or a shorter timeout call this after startPeer(), which
    // writes its own values and would otherwise override theirs.
    void configure(const QString& site, const QString& upload, int timeoutMs = 20000)
    {
        writeSettings(home->qivRoot(), {{"p3d_site_url", site},
                                        {"p3d_upload_url", upload},
                                        {"p3d_client_id", kClient},
                                        {"link_info", QStringLiteral("https://localhost:%1").arg(peer.port())},
                                        {"maker_site_name", "Maker Site"},
                                        {"share_transfer_timeout_ms", timeoutMs}});
    }

    // Runs one P3D object to its end. `whileUploading` runs once, when the
    // progress dialog first shows the upload.
    Outcome run(std::shared_ptr<QFile> obj, std::shared_ptr<QFile> diffuse = nullptr,
            std::shared_ptr<QFile> normal = nullptr, std::shared_ptr<QFile> snapshot = nullptr,
            std::function<void(QProgressDialog*)> whileUploading = {})
    {
        Outcome out;
        UrlCatcher catcher;
        qivtest::ModalAnswerer answerer(QMessageBox::Ok);
        bool acted = false;
        // The handler can be called many times for the same dialog. Returning true leaves the
        // progress dialog open, so the upload goes on.
        answerer.setHandler([&](QWidget* w) {
            auto* progress = qobject_cast<QProgressDialog*>(w);
            if (!progress)
                return false; // any other dialog (a login window) is rejected
            // The upload phase is recognised by the label's exact text; if that wording changes,
            // whileUploading is never called and the cancel test no longer cancels.
            if (whileUploading && !acted && progress->labelText() == QStringLiteral("Uploading, please wait...")) {
                // Set before the call, so that a callback which lets events run cannot be entered
                // a second time.
                acted = true;
                whileUploading(progress);
            }
            return true;
        });
        // Constructing the object is enough to start the upload. It deletes itself when done,
        // which the QPointer makes visible by turning null. The quotes and the ampersand in the
        // name test the JSON escaping.
        QPointer<P3D> p3d = new P3D(QStringLiteral("Scan \"7\" & co"), obj, diffuse, normal, snapshot, nullptr);
        QObject::connect(p3d, &P3D::uploaded, [&](const QString& url) { out.uploaded << url; });
        out.ended = spinUntil([&] { return p3d.isNull(); }, 60000);
        // Leaves time for a box or page request that arrives just after the deletion.
        settle(100);
        out.boxes = answerer.texts();
        out.richBoxes = answerer.richTexts();
        out.opened = catcher.opened;
        return out;
    }

    // The uploads go to the root path, so token requests are not counted. The log grows over
    // several runs and restarts; compare with an earlier count or use the index of the run.
    QList<QJsonObject> uploads() const { return peer.eventsAt(QStringLiteral("POST"), QStringLiteral("/")); }
    void expectAllRequestsValid() const
    {
        for (const QJsonObject& e : peer.events())
            EXPECT_TRUE(e.value(QStringLiteral("ok")).toBool()) << compact(e);
    }

    std::unique_ptr<qivtest::TempHome> home;
    ShareServicePeer peer;
    QTemporaryDir dir;
};

TEST_F(P3DTest, UploadsModelTexturesAndSnapshotThenOpensTheModelPage)
{
    ASSERT_TRUE(startPeer({{"shortid", "AbC123"}})) << peer.error().toStdString();
    // The noise fills the model with arbitrary bytes, so the hash compared below would reveal any
    // text conversion or truncation on the way.
    const QByteArray model = "mtllib model.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n" + noise(300000, 1);
    auto obj = writeFile(dir.filePath("model.obj"), model);
    auto diffuse = writeImage(dir.filePath("diffuse.png"), patternImage(2048, 1024)); // scaled to 1024 x 512
    auto normal = writeImage(dir.filePath("normal.png"), patternImage(300, 200));     // sent unchanged
    const QByteArray snapshotBytes = noise(5000, 2);
    auto snapshot = writeFile(dir.filePath("snapshot.png"), snapshotBytes);
    QFile normalFile(dir.filePath("normal.png"));
    ASSERT_TRUE(normalFile.open(QIODevice::ReadOnly));
    // Read before the run, as the reference for a texture that must be sent byte for byte.
    const QByteArray normalBytes = normalFile.readAll();

    const Outcome r = run(obj, diffuse, normal, snapshot);
    ASSERT_TRUE(r.ended);
    EXPECT_TRUE(r.boxes.isEmpty()) << r.boxes.join('\n').toStdString();
    // The model page is the configured site address followed by the short id from the service's
    // answer.
    const QString page = peer.baseUrl() + QStringLiteral("/AbC123");
    EXPECT_EQ(r.opened, QStringList {page});
    EXPECT_EQ(r.uploaded, QStringList {page});
    expectAllRequestsValid();

    // Signed in by refresh: no login window, the stored token rotated (and sealed).
    const auto tokens = peer.eventsAt(QStringLiteral("POST"), QStringLiteral("/o/token/"));
    // One token request means that one refresh was enough; the fatal check also protects the index
    // below.
    ASSERT_EQ(tokens.size(), 1);
    EXPECT_EQ(tokens[0].value("grant_type").toString(), QStringLiteral("refresh_token"));
    EXPECT_TRUE(peer.eventsAt(QStringLiteral("GET"), QStringLiteral("/o/authorize/")).isEmpty());

    const auto ups = uploads();
    ASSERT_EQ(ups.size(), 1);
    const QJsonArray parts = ups[0].value("parts").toArray();
    QStringList names;
    for (const auto& p : parts)
        names << p.toObject().value("name").toString();
    // The order matters to the rest of this test, which picks the parts by position: 3 is the
    // diffuse texture, 4 the normal map, 5 the materials and 6 the snapshot.
    EXPECT_EQ(names, (QStringList {"model_info", "model_settings", "model", "new-tex-idx-0", "new-tex-idx-1",
                                   "materials", "snapshot"}));
    const QJsonObject info = QJsonDocument::fromJson(parts[0].toObject().value("text").toString().toUtf8()).object();
    EXPECT_EQ(info.value("name").toString(), QStringLiteral("Scan \"7\" & co"));
    EXPECT_EQ(info.value("description").toString(), QStringLiteral("Model uploaded with QIV by Maker Site"));
    // Parsing alone would accept any layout, so the raw text is compared too: keys in alphabetical
    // order, four spaces of indentation, quotes escaped and a final line feed.
    EXPECT_EQ(parts[0].toObject().value("text").toString(),
              QStringLiteral("{\n    \"description\": \"Model uploaded with QIV by Maker Site\",\n"
                             "    \"name\": \"Scan \\\"7\\\" & co\"\n}\n"));
    // Each new_index names a texture part by number: 0 is new-tex-idx-0, the diffuse texture, and
    // 1 is new-tex-idx-1, the normal map.
    EXPECT_EQ(parts[5].toObject().value("text").toString(),
              QStringLiteral("[{\"textures\":{\"diff\": {\"new_index\":0},\"norm\": {\"new_index\":1}}}]"));
    EXPECT_EQ(parts[2].toObject().value("sha256").toString(), sha256(model));
    EXPECT_EQ(parts[2].toObject().value("filename").toString(), QStringLiteral("model.obj"));
    EXPECT_EQ(parts[4].toObject().value("sha256").toString(), sha256(normalBytes));
    EXPECT_EQ(parts[6].toObject().value("sha256").toString(), sha256(snapshotBytes));
    // A scaled texture is encoded anew, so its bytes cannot be compared with the source. The copy
    // saved by the service is loaded and measured: 2048 x 1024 halved is 1024 x 512.
    const QImage scaled(parts[3].toObject().value("saved").toString());
    EXPECT_EQ(scaled.size(), QSize(1024, 512));
    EXPECT_EQ(ups[0].value("host").toString(), QStringLiteral("localhost:%1").arg(peer.port()));
}

TEST_F(P3DTest, OnlyANormalMapIsSentAsTextureZeroAndNoTexturesMeansNoMaterials)
{
    ASSERT_TRUE(startPeer()) << peer.error().toStdString();
    auto obj = writeFile(dir.filePath("a.obj"), "v 0 0 0\n");
    auto normal = writeImage(dir.filePath("n.png"), patternImage(1024, 2048)); // scaled to 512 x 1024
    const Outcome r = run(obj, nullptr, normal);
    ASSERT_TRUE(r.ended);
    ASSERT_EQ(r.uploaded.size(), 1);
    // value(0) yields an empty object when there was no upload, so the count check below fails
    // cleanly instead of indexing past the end.
    const QJsonArray parts = uploads().value(0).value("parts").toArray();
    // Info, settings and model come first, then the single texture at index 3 and the materials at
    // index 4.
    ASSERT_EQ(parts.size(), 5);
    EXPECT_EQ(parts[3].toObject().value("name").toString(), QStringLiteral("new-tex-idx-0"));
    // The limit applies to the longer side, here the height: 2048 becomes 1024, and the width
    // follows from 1024 to 512.
    EXPECT_EQ(QImage(parts[3].toObject().value("saved").toString()).size(), QSize(512, 1024));
    EXPECT_EQ(parts[4].toObject().value("text").toString(),
              QStringLiteral("[{\"textures\":{\"norm\": {\"new_index\":0}}}]"));

    // Without textures (an unreadable one is left out silently): model info, settings, model only.
    auto missing = std::make_shared<QFile>(dir.filePath("missing.png"));
    // Runs against the same server and home, so the sign-in starts from the token that the first
    // run left in the store.
    const Outcome r2 = run(obj, missing, nullptr, nullptr);
    ASSERT_TRUE(r2.ended);
    EXPECT_TRUE(r2.boxes.isEmpty());
    ASSERT_EQ(uploads().size(), 2);
    // With no usable texture both the texture parts and the materials part disappear.
    EXPECT_EQ(uploads()[1].value("parts").toArray().size(), 3);
    expectAllRequestsValid();
}

TEST_F(P3DTest, MissingObjFileWarnsAndSendsNothing)
{
    ASSERT_TRUE(startPeer()) << peer.error().toStdString();
    // The file object exists, but nothing was ever written at its path.
    const Outcome r = run(std::make_shared<QFile>(dir.filePath("gone.obj")));
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.boxes, QStringList {QStringLiteral("OBJ file is missing, can not upload!")});
    EXPECT_TRUE(r.opened.isEmpty());
    EXPECT_TRUE(r.uploaded.isEmpty());
    EXPECT_TRUE(uploads().isEmpty());
}

// Each bad answer of the service: its warning, no page opened, no address reported.
TEST_F(P3DTest, FailedUploadsShowTheirMessageAndOpenNothing)
{
    const QString network = networkErrorMessage();
    const QString unknown = unknownErrorMessage();
    const QString noSpace = noSpaceMessage();
    const QString server = serverErrorMessage();
    // One answer of the service and the box text it must lead to; `what` only labels a failure.
    struct Case
    {
        const char* what;
        int status;
        const char* body;
        QString message;
    };
    // Status 507 gives the space message, whether it is the HTTP status or the one in the JSON,
    // and even if an error text comes with it. Otherwise an error text in the JSON is quoted in
    // the server message, also under HTTP 200. Everything else, including a success without a
    // usable short id, gives the unknown message.
    const std::vector<Case> cases {
        {"401 expired token, JSON error", 401, R"({"error":"token expired"})", server.arg("token expired")},
        {"401 without JSON", 401, "Unauthorized", unknown},
        {"413 HTML page", 413, "<html>Request Entity Too Large</html>", unknown},
        {"507 without JSON", 507, "", noSpace},
        {"507 with JSON status", 507, R"({"status":507,"error":"full"})", noSpace},
        {"200 with JSON status 507", 200, R"({"status":507})", noSpace},
        {"500 with JSON error", 500, R"({"status":500,"error":"database down"})", server.arg("database down")},
        {"500 without JSON", 500, "Internal Server Error", unknown},
        {"500 JSON without error", 500, R"({"status":500})", unknown},
        {"200 malformed JSON", 200, R"({"status":200,"result":)", unknown},
        {"200 status 200 without result", 200, R"({"status":200})", unknown},
        {"200 empty short id", 200, R"({"status":200,"result":{"viewer_model":{"shortid":""}}})", unknown},
        {"200 JSON status 400 with error", 200, R"({"status":400,"error":"bad model"})", server.arg("bad model")},
        {"302 to another host", 302, "", unknown},
    };
    ASSERT_TRUE(startPeer()) << peer.error().toStdString();
    auto obj = writeFile(dir.filePath("m.obj"), "v 0 0 0\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The reply is part of the start configuration, so each case needs a restart.
        peer.stop();
        ASSERT_TRUE(startPeer({{"upload_reply", QJsonObject {{"status", c.status}, {"body", c.body}}}}))
            << peer.error().toStdString();
        const int before = uploads().size(); // the log goes on across restarts
        const Outcome r = run(obj);
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.boxes, QStringList {c.message});
        EXPECT_TRUE(r.opened.isEmpty()) << r.opened.join(' ').toStdString();
        EXPECT_TRUE(r.uploaded.isEmpty());
        // Exactly one more upload: a failed one is not repeated, not even after a 401 or a
        // redirect.
        EXPECT_EQ(uploads().size(), before + 1);
        expectAllRequestsValid();
    }
}

// The service's error text reaches the user as it came, never as markup: a
// link or a tag in it is neither rendered nor clickable.
TEST_F(P3DTest, TheServicesErrorTextIsShownAsPlainText)
{
    const QString markup = QStringLiteral("<a href='file:///etc/passwd'>details</a> <b>now</b>");
    const QJsonObject body {{"status", 400}, {"error", markup}};
    // The body is built by the JSON writer, so the markup reaches the client as a correctly
    // escaped string.
    ASSERT_TRUE(startPeer({{"upload_reply",
                            QJsonObject {{"status", 400},
                                         {"body", QString::fromUtf8(QJsonDocument(body).toJson())}}}}))
        << peer.error().toStdString();
    const Outcome r = run(writeFile(dir.filePath("m.obj"), "v 0 0 0\n"));
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.boxes, QStringList {serverErrorMessage().arg(markup)});
    // The text is the same whether or not the box renders it, so the comparison above cannot tell;
    // this flag shows that the tags stay literal.
    EXPECT_EQ(r.richBoxes, QList<bool> {false});
    EXPECT_TRUE(r.opened.isEmpty());
    EXPECT_TRUE(r.uploaded.isEmpty());
}

TEST_F(P3DTest, StalledConnectionTimesOutWithTheNetworkMessage)
{
    ASSERT_TRUE(startPeer({{"upload_mode", "stall"}, {"stall_seconds", 20}})) << peer.error().toStdString();
    // Replaces the 20 s timeout that startPeer() has just written with 1.5 s.
    configure(peer.baseUrl(), peer.baseUrl(), 1500);
    auto obj = writeFile(dir.filePath("m.obj"), "v 0 0 0\n");
    QElapsedTimer timer;
    timer.start();
    const Outcome r = run(obj);
    ASSERT_TRUE(r.ended);
    // The service stalls for 20 s, so an end before 15 s must come from the client's own timeout.
    // The wide margin allows for slow machines.
    EXPECT_LT(timer.elapsed(), 15000);
    EXPECT_EQ(r.boxes, QStringList {networkErrorMessage()});
    EXPECT_TRUE(r.opened.isEmpty());
    EXPECT_TRUE(r.uploaded.isEmpty());
}

TEST_F(P3DTest, UnreachableUploadServerGivesTheNetworkMessage)
{
    ASSERT_TRUE(startPeer()) << peer.error().toStdString();
    // Listening briefly obtains a port number that was free a moment ago; once closed, connections
    // to it are refused.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close(); // nothing listens there now
    // Only the upload address changes. The site still points to the running service, so the
    // sign-in works and the failure belongs to the upload.
    configure(peer.baseUrl(), QStringLiteral("https://localhost:%1").arg(port));
    const Outcome r = run(writeFile(dir.filePath("m.obj"), "v 0 0 0\n"));
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.boxes, QStringList {networkErrorMessage()});
    EXPECT_TRUE(r.opened.isEmpty());
    // The refresh still went to the configured site; nothing else was sent anywhere.
    EXPECT_TRUE(uploads().isEmpty());
}

TEST_F(P3DTest, CancelDuringTheUploadAbortsSilently)
{
    ASSERT_TRUE(startPeer({{"upload_mode", "slow"}})) << peer.error().toStdString();
    // Six mebibytes against a slow reader keep the upload under way long enough for the cancel to
    // hit it.
    auto obj = writeFile(dir.filePath("big.obj"), noise(6 * 1024 * 1024, 3));
    const Outcome r = run(obj, nullptr, nullptr, nullptr, [](QProgressDialog* p) { p->cancel(); });
    ASSERT_TRUE(r.ended);
    EXPECT_TRUE(r.boxes.isEmpty()) << r.boxes.join('\n').toStdString();
    EXPECT_TRUE(r.opened.isEmpty());
    EXPECT_TRUE(r.uploaded.isEmpty());
    // The service never got the whole model (on a busy machine the abort can
    // even come before it has read the request's head).
    peer.waitForEvents(2, 5000);
    // Zero uploads are as valid as one, but one that was recorded must be marked as aborted.
    EXPECT_LE(uploads().size(), 1);
    for (const QJsonObject& e : uploads())
        EXPECT_TRUE(e.value("aborted").toBool()) << compact(e);
}

TEST_F(P3DTest, ShortIdStaysOnePathSegmentOfTheConfiguredSite)
{
    ASSERT_TRUE(startPeer({{"shortid", "../evil?x=1#y"}})) << peer.error().toStdString();
    const Outcome r = run(writeFile(dir.filePath("m.obj"), "v 0 0 0\n"));
    ASSERT_TRUE(r.ended);
    // The slash, question mark, equals sign and hash are percent-encoded, so "..%2Fevil..." is one
    // ordinary segment, not a step up to the parent folder.
    const QString page = peer.baseUrl() + QStringLiteral("/..%2Fevil%3Fx%3D1%23y");
    EXPECT_EQ(r.uploaded, QStringList {page});
    ASSERT_EQ(r.opened.size(), 1);
    const QUrl opened(r.opened[0]);
    EXPECT_EQ(opened.host(), QStringLiteral("localhost"));
    EXPECT_EQ(opened.port(), peer.port());
    // If "?" or "#" had been passed on raw, part of the id would show up here as a query or
    // fragment.
    EXPECT_TRUE(opened.query().isEmpty());
    EXPECT_TRUE(opened.fragment().isEmpty());
}

TEST_F(P3DTest, UnconfiguredServiceWarnsWithoutSendingAnything)
{
    ASSERT_TRUE(startPeer()) << peer.error().toStdString();
    // The site address is empty while the upload address is filled in and leads to the running
    // service, so any request sent regardless would be recorded.
    configure(QString(), QStringLiteral("http://localhost:%1").arg(peer.port()));
    const Outcome r = run(writeFile(dir.filePath("m.obj"), "v 0 0 0\n"));
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.boxes, QStringList {unknownErrorMessage()});
    // All events are looked at, not just uploads: not even the token refresh may go out.
    EXPECT_TRUE(peer.events().isEmpty());
}

// The other tests compare the boxes with the same functions, so a changed wording would pass
// there; only this test fixes the literal texts, each with its own code from 01 to 04.
TEST_F(P3DTest, FailureTextsCarryTheirCodes)
{
    EXPECT_EQ(networkErrorMessage(), QStringLiteral("Upload failed due to network error. Check your internet "
                                                    "connection and try again!  Err. [0x2200:01]"));
    // The server message contains a placeholder that arg() fills with the service's error text;
    // the other three are used as they are.
    EXPECT_EQ(serverErrorMessage().arg("x"), QStringLiteral("Upload failed due to server error: x Err. [0x2200:02]"));
    EXPECT_EQ(unknownErrorMessage(),
              QStringLiteral("Upload failed due to unknown error. Please try again later! Err. [0x2200:03]"));
    EXPECT_EQ(noSpaceMessage(), QStringLiteral("There is not enough space for this model\nCheck your account details "
                                               "please. Err. [0x2200:04]"));
}

} // namespace
