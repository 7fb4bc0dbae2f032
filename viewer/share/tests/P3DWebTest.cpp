// P3D sign-in by the authorisation-code grant in the embedded browser (under
// Xvfb), then the upload: the login page of the loopback P3D-like service
// redirects to the maker's site with a code, the code is exchanged with PKCE,
// the model is posted and its page opened. The browser trusts the test CA
// through an NSS database in the test's home folder.
#include "share/OAuth2.h"
#include "share/P3D.h"

#include "BrowserTestSupport.h"
#include "UploadTestSupport.h"

#include "testing/Scenario.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QPointer>
#include <QTemporaryDir>
#include <QWebEngineView>

namespace {

using qivtest::peers::ShareServicePeer;
using namespace uploadtest;

const QString kClient = QStringLiteral("p3dwebclient456789abcdefghijklmnopqrstuv");

qivtest::TempHome* g_home = nullptr;

struct Outcome
{
    QStringList boxes;
    QStringList opened;
    QStringList uploaded;
    int loginWindows = 0;
    bool progressHiddenDuringLogin = true;
    bool ended = false;
};

class P3DWebTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        g_home = browsertest::makeBrowserHome(error).release();
        ASSERT_TRUE(error.empty()) << error;
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        ensureApplication("share_p3d_web_tests");
    }
    static void TearDownTestSuite()
    {
        delete g_home;
        g_home = nullptr;
    }
    void SetUp() override
    {
        SealKeyStore::forgetCachedKey();
        QFile::remove(OAuth2::tokenStorePath());
        const QJsonObject c {{"service", "p3d"}, {"client_id", kClient}, {"redirect_uri", "https://localhost:{port}/"}};
        ASSERT_TRUE(peer.start(c)) << peer.error().toStdString();
        writeSettings(g_home->qivRoot(), {{"p3d_site_url", peer.baseUrl()},
                                          {"p3d_upload_url", peer.baseUrl()},
                                          {"p3d_client_id", kClient},
                                          {"link_info", peer.baseUrl()},
                                          {"maker_site_name", "Maker Site"}});
    }

    // closeLogin: the user closes the login window once its page has loaded.
    Outcome run(std::shared_ptr<QFile> obj, bool closeLogin)
    {
        Outcome out;
        UrlCatcher catcher;
        // The login window is watched from the moment it is shown: its page may sign in
        // and close it before the answerer looks at it.
        qivtest::ShownDialogs logins(
            [](QDialog* d) { return d->findChild<QWebEngineView*>(QString(), Qt::FindDirectChildrenOnly) != nullptr; },
            [&](QDialog* dialog) {
                for (QWidget* top : QApplication::topLevelWidgets())
                    if (qobject_cast<QProgressDialog*>(top) && top->isVisible())
                        out.progressHiddenDuringLogin = false;
                if (closeLogin)
                    QObject::connect(dialog->findChild<QWebEngineView*>(), &QWebEngineView::loadFinished, dialog,
                                     [dialog](bool) { QTimer::singleShot(100, dialog, &QDialog::close); });
            });
        qivtest::ModalAnswerer answerer(QMessageBox::Ok);
        answerer.setHandler([&](QWidget* w) {
            if (qobject_cast<QProgressDialog*>(w))
                return true;
            return qobject_cast<QDialog*>(w) && w->findChild<QWebEngineView*>();
        });
        QPointer<P3D> p3d = new P3D(QStringLiteral("Bust"), obj, nullptr, nullptr, nullptr, nullptr);
        QObject::connect(p3d, &P3D::uploaded, [&](const QString& url) { out.uploaded << url; });
        out.ended = spinUntil([&] { return p3d.isNull(); }, 90000);
        settle(200);
        out.boxes = answerer.texts();
        out.opened = catcher.opened;
        out.loginWindows = logins.shown;
        return out;
    }

    ShareServicePeer peer;
    QTemporaryDir dir;
};

TEST_F(P3DWebTest, SignsInInTheBrowserThenUploadsAndOpensThePage)
{
    auto obj = writeFile(dir.filePath("model.obj"), "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    const Outcome r = run(obj, false);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.loginWindows, 1);
    EXPECT_TRUE(r.progressHiddenDuringLogin);
    EXPECT_TRUE(r.boxes.isEmpty()) << r.boxes.join('\n').toStdString();
    ASSERT_EQ(r.uploaded.size(), 1);
    EXPECT_TRUE(r.uploaded[0].startsWith(peer.baseUrl() + QStringLiteral("/m")));
    EXPECT_EQ(r.opened, r.uploaded);
    QStringList requests;
    for (const QJsonObject& e : peer.events()) {
        EXPECT_TRUE(e.value("ok").toBool()) << compact(e);
        requests << e.value("method").toString() + ' ' + e.value("path").toString() + ' ' +
                        e.value("grant_type").toString();
    }
    EXPECT_EQ(requests.mid(0, 1), QStringList {QStringLiteral("GET /o/authorize/ ")});
    EXPECT_TRUE(requests.contains(QStringLiteral("POST /o/token/ authorization_code")));
    EXPECT_EQ(requests.last(), QStringLiteral("POST / "));
}

TEST_F(P3DWebTest, ClosingTheLoginWindowEndsWithoutUpload)
{
    auto obj = writeFile(dir.filePath("model.obj"), "v 0 0 0\n");
    // A login page that never redirects: the user gives up.
    peer.stop();
    const QJsonObject c {{"service", "p3d"},
                         {"client_id", kClient},
                         {"redirect_uri", "https://localhost:{port}/"},
                         {"authorize_mode", "hold"}};
    ASSERT_TRUE(peer.start(c)) << peer.error().toStdString();
    writeSettings(g_home->qivRoot(), {{"p3d_site_url", peer.baseUrl()},
                                      {"p3d_upload_url", peer.baseUrl()},
                                      {"link_info", peer.baseUrl()}});
    const Outcome r = run(obj, true);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.loginWindows, 1);
    EXPECT_TRUE(r.boxes.isEmpty()) << r.boxes.join('\n').toStdString();
    EXPECT_TRUE(r.opened.isEmpty());
    EXPECT_TRUE(r.uploaded.isEmpty());
    EXPECT_TRUE(peer.eventsAt(QStringLiteral("POST"), QStringLiteral("/")).isEmpty());
}

} // namespace
