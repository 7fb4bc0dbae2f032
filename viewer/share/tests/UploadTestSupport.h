#pragma once

// Shared set-up of the model-upload tests: a per-test home with the
// deployment settings of the loopback service, browser opens caught through
// QDesktopServices, message boxes answered, and small model files.

#include "core/CommonConfig.h"
#include "share/SealKeyStore.h"

#include "testing/ModalAnswerer.h"
#include "testing/TempHome.h"
#include "testing/peers/ShareServicePeer.h"

#include <QApplication>
#include <QColor>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QProgressDialog>
#include <QSettings>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <sys/stat.h>

#include <memory>
#include <ostream>

// Readable gtest output for Qt strings.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace uploadtest {

// Catches every address handed to the system browser.
class UrlCatcher : public QObject
{
    Q_OBJECT
public:
    UrlCatcher()
    {
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
    }
    ~UrlCatcher() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    }
    QStringList opened;

public slots:
    void open(const QUrl& url) { opened << url.toString(); }
};

// A QApplication (Xvfb when there is a display, offscreen otherwise), made once.
// `size` bytes that no compression makes smaller: an upload of them takes as
// long as the service takes to read them.
inline QByteArray noise(int size, quint32 seed)
{
    QRandomGenerator gen(seed);
    QByteArray out(size, '\0');
    for (char& c : out)
        c = char(gen.bounded(256));
    return out;
}

inline void ensureApplication(const char* name)
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qiv-test-bus");
    if (QApplication::instance())
        return;
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char arg0[64];
    qstrncpy(arg0, name, sizeof(arg0));
    static char* argv[] = {arg0, nullptr};
    new QApplication(argc, argv);
    retranslate_common_strings();
}

// The log as the tests see it; the upload jobs log from pool threads too.
inline QMutex& logMutex()
{
    static QMutex mutex;
    return mutex;
}

inline QStringList& logLinesUnlocked()
{
    static QStringList lines;
    return lines;
}

inline QStringList logLines()
{
    QMutexLocker lock(&logMutex());
    return logLinesUnlocked();
}

inline void keepLogLine(QtMsgType, const QMessageLogContext&, const QString& m)
{
    QMutexLocker lock(&logMutex());
    logLinesUnlocked() << m;
}

// Starts keeping the log afresh; stopLogCapture() hands it back to Qt.
inline void startLogCapture()
{
    {
        QMutexLocker lock(&logMutex());
        logLinesUnlocked().clear();
    }
    qInstallMessageHandler(keepLogLine);
}

inline void stopLogCapture()
{
    qInstallMessageHandler(nullptr);
}

// Writes group "Deployment" of commonconfig.ini (and the key store, 0600).
inline void writeSettings(const std::string& qivRoot, const QMap<QString, QVariant>& values,
                          const QMap<QString, QString>& secrets = {})
{
    QDir().mkpath(QString::fromStdString(qivRoot) + QStringLiteral("common"));
    {
        QSettings ini(QString::fromStdString(qivRoot) + QStringLiteral("common/commonconfig.ini"),
                      QSettings::IniFormat);
        ini.beginGroup(QStringLiteral("Deployment"));
        for (auto it = values.begin(); it != values.end(); ++it)
            ini.setValue(it.key(), it.value());
        ini.endGroup();
        ini.sync();
    }
    if (!secrets.isEmpty()) {
        const QString path = QString::fromStdString(qivRoot) + QStringLiteral("common/keystore.ini");
        {
            QSettings keys(path, QSettings::IniFormat);
            for (auto it = secrets.begin(); it != secrets.end(); ++it)
                keys.setValue(it.key(), it.value());
            keys.sync();
        }
        ::chmod(QFile::encodeName(path).constData(), 0600);
    }
}

// A refresh token stored as an older version left it (unsealed), for the
// service whose token URL has this host.
inline void storeRefreshToken(const std::string& qivRoot, const QString& host, const QString& token)
{
    QSettings s(QString::fromStdString(qivRoot) + QStringLiteral("common/tokens.ini"), QSettings::IniFormat);
    s.setValue(host + QStringLiteral("/refreshtoken"), token);
    s.remove(host + QStringLiteral("/sealed"));
    s.sync();
}

inline std::shared_ptr<QFile> writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(data) != data.size())
        return nullptr;
    out.close();
    return std::make_shared<QFile>(path);
}

// An image with a known pattern: red = x mod 256, green = y mod 256, blue 77.
inline QImage patternImage(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixelColor(x, y, QColor(x % 256, y % 256, 77, 255));
    return image;
}

inline std::shared_ptr<QFile> writeImage(const QString& path, const QImage& image)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!image.save(path, "PNG"))
        return nullptr;
    return std::make_shared<QFile>(path);
}

// Runs an event loop (deferred deletions included) until done() holds or the
// time is up.
template <typename Done>
bool spinUntil(Done done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || timer.elapsed() > timeoutMs)
            loop.quit();
    });
    poll.start(5);
    if (!done())
        loop.exec();
    return done();
}

inline void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

inline std::string compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

} // namespace uploadtest
