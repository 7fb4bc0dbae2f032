// Linux stand-in for the platform keychain: the sealing key as a secret of the
// freedesktop Secret Service through QtKeychain. When no session bus or no
// Secret Service can be reached, the key lives in a file only its owner may
// read, and the log says so once; a service that is unlocked and holds no
// entry of ours also gives the key file's key, where a session without it made
// one. A new key is made only where none is stored (SealKeyStore.h).
#include "share/SealKeyStore.h"

#include "share/CookieJar.h"
#include "share/OAuth2.h"
#include "share/SealedValue.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMap>
#include <QStandardPaths>
#include <QStringList>

#include <qt5keychain/keychain.h>

#include <openssl/rand.h>

#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace SealKeyStore {

namespace {

const QString kService = QStringLiteral("QIV");
const QString kEntry = QStringLiteral("sign-in store key");
const QString kSecretService = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kServiceInterface = QStringLiteral("org.freedesktop.Secret.Service");

std::mutex g_mutex; // guards g_key only, never held across a request
QByteArray g_key;
std::atomic<bool> g_fallbackLogged {false};

bool secretServiceReachable()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    if (bus.interface()->isServiceRegistered(kSecretService).value())
        return true;
    const QDBusReply<QStringList> activatable = bus.interface()->call(QStringLiteral("ListActivatableNames"));
    return activatable.isValid() && activatable.value().contains(kSecretService);
}

QByteArray randomKey()
{
    QByteArray key(KeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), KeySize) != 1)
        return {};
    return key;
}

// Whether a sign-in store may hold a sealed value, which a new key would make
// unreadable for good. A store that exists but cannot be read counts as one.
bool mayHoldSealedValues(const QString& path)
{
    if (!QFileInfo::exists(path))
        return false;
    QFile file(path);
    return !file.open(QIODevice::ReadOnly) || file.readAll().contains(SealedValue::Prefix);
}

QStringList storesWithSealedValues()
{
    QStringList stores;
    for (const QString& path : {CookieJar::storePath(), OAuth2::tokenStorePath()}) {
        if (mayHoldSealedValues(path))
            stores << path;
    }
    return stores;
}

// Renames each store beside itself to a name of its own, never over another
// file, so its values are kept (a key found later may open them) and a new
// key can be made. False when one stays in place.
bool setAside(const QStringList& stores)
{
    const QString stamp =
        QLocale::c().toString(QDateTime::currentDateTimeUtc(), QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    for (const QString& path : stores) {
        const QString base = path + QStringLiteral(".unreadable-") + stamp;
        QString target = base;
        for (int n = 2; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++n)
            target = base + QLatin1Char('-') + QString::number(n);
        if (!QFile::rename(path, target)) {
            qWarning().noquote() << "credential store: cannot set aside" << path + QStringLiteral(";")
                                 << "no new key is made";
            return false;
        }
        qWarning().noquote() << "credential store: no stored key opens" << path + QStringLiteral("; set aside as")
                             << target << "for a new key";
    }
    return true;
}

// Asks the Secret Service itself whether a new key may be stored: its default
// collection (where a new entry goes) is there and unlocked, and no collection,
// locked ones included, holds an entry of ours. A locked keyring whose unlock
// prompt was dismissed or failed reads as "no entry" through QtKeychain, so
// that answer alone is not enough. False with the reason otherwise.
bool serviceHasNoEntryAndIsUnlocked(QString* why)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    QDBusMessage alias = QDBusMessage::createMethodCall(kSecretService, kServicePath, kServiceInterface,
                                                        QStringLiteral("ReadAlias"));
    alias << QStringLiteral("default");
    const QDBusReply<QDBusObjectPath> collection = bus.call(alias);
    if (!collection.isValid() || collection.value().path().isEmpty() ||
        collection.value().path() == QLatin1String("/")) {
        *why = QStringLiteral("it has no default collection");
        return false;
    }
    QDBusMessage get = QDBusMessage::createMethodCall(kSecretService, collection.value().path(),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const QDBusReply<QDBusVariant> locked = bus.call(get);
    if (!locked.isValid() || locked.value().variant().type() != QVariant::Bool) {
        *why = QStringLiteral("it does not say whether it is locked");
        return false;
    }
    if (locked.value().variant().toBool()) {
        *why = QStringLiteral("it is locked");
        return false;
    }

    // The attributes QtKeychain stores its entries under.
    using Attributes = QMap<QString, QString>;
    qDBusRegisterMetaType<Attributes>();
    const Attributes attributes {{QStringLiteral("server"), kService}, {QStringLiteral("user"), kEntry}};
    QDBusMessage search = QDBusMessage::createMethodCall(kSecretService, kServicePath, kServiceInterface,
                                                         QStringLiteral("SearchItems"));
    search << QVariant::fromValue(attributes);
    const QDBusMessage found = bus.call(search);
    if (found.type() != QDBusMessage::ReplyMessage || found.arguments().size() != 2) {
        *why = QStringLiteral("it cannot be searched");
        return false;
    }
    const auto unlockedItems = qdbus_cast<QList<QDBusObjectPath>>(found.arguments().at(0));
    const auto lockedItems = qdbus_cast<QList<QDBusObjectPath>>(found.arguments().at(1));
    if (!lockedItems.isEmpty()) {
        *why = QStringLiteral("it holds the key in a locked collection");
        return false;
    }
    if (!unlockedItems.isEmpty()) {
        *why = QStringLiteral("it holds a key that could not be read");
        return false;
    }
    return true;
}

template <typename Job>
bool runJob(Job& job)
{
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.setAutoDelete(false);
    job.start();
    loop.exec();
    return job.error() == QKeychain::NoError;
}

// What a lookup found where this session keeps the key.
enum class Stored {
    Key,         // the key
    None,        // known to be stored nowhere this session looks: a new one may be made
    Unavailable, // there or perhaps there, but not to be had (locked, refused, damaged; logged)
};
struct Found
{
    Stored state;
    QByteArray key;
};

QByteArray readKeyFile(const QByteArray& path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat st {};
    QByteArray key;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (st.st_uid != ::getuid() || (st.st_mode & (S_IRWXG | S_IRWXO))) {
            qWarning() << "key file" << QString::fromLocal8Bit(path)
                       << "is not private to its owner; not used (chmod 600 it)";
        } else {
            key.resize(KeySize + 1);
            const ssize_t got = ::read(fd, key.data(), size_t(key.size()));
            key.resize(got == KeySize ? KeySize : 0);
            if (key.isEmpty())
                qWarning() << "key file" << QString::fromLocal8Bit(path) << "is damaged; not used";
        }
    }
    ::close(fd);
    return key;
}

// The key file where there is one, else None.
Found keyInFile()
{
    const QString path = fallbackKeyPath();
    if (!QFileInfo::exists(path))
        return {Stored::None, {}};
    const QByteArray key = readKeyFile(QFile::encodeName(path));
    return {key.isEmpty() ? Stored::Unavailable : Stored::Key, key};
}

Found keyInSecretService()
{
    QKeychain::ReadPasswordJob read(kService);
    read.setKey(kEntry);
    if (runJob(read)) {
        const QByteArray key = read.binaryData();
        if (key.size() == KeySize)
            return {Stored::Key, key};
        qWarning() << "credential store: the sealing key has a wrong size; not used";
        return {Stored::Unavailable, {}};
    }
    if (read.error() != QKeychain::EntryNotFound) {
        qWarning() << "credential store: cannot read the sealing key:" << read.errorString();
        return {Stored::Unavailable, {}};
    }
    QString why;
    if (!serviceHasNoEntryAndIsUnlocked(&why)) {
        qWarning().noquote() << "credential store: cannot read the sealing key, and no new one is made:" << why;
        return {Stored::Unavailable, {}};
    }
    // A session without the service keeps the key in the file.
    const Found file = keyInFile();
    if (file.state == Stored::Key)
        qInfo() << "credential store: the Secret Service holds no sealing key; the key file" << fallbackKeyPath()
                << "is used";
    return file;
}

QByteArray newKeyInSecretService()
{
    const QByteArray key = randomKey();
    if (key.isEmpty())
        return {};
    QKeychain::WritePasswordJob write(kService);
    write.setKey(kEntry);
    write.setBinaryData(key);
    if (!runJob(write)) {
        qWarning() << "credential store: cannot store the sealing key:" << write.errorString();
        return {};
    }
    qInfo() << "credential store: a new sealing key is stored in the Secret Service";
    return key;
}

QByteArray newKeyFile()
{
    const QString path = fallbackKeyPath();
    const QByteArray native = QFile::encodeName(path);
    QDir().mkpath(QFileInfo(path).absolutePath());
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Another process may have made it meanwhile.
        return readKeyFile(native);
    }
    const QByteArray key = randomKey();
    bool written = false;
    {
        // Through QFile on the descriptor opened above (exclusive, not following links).
        QFile out;
        written = !key.isEmpty() && out.open(fd, QIODevice::WriteOnly, QFileDevice::DontCloseHandle) &&
                  out.write(key) == KeySize && out.flush();
    }
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        qWarning() << "credential store: cannot write the key file" << path;
        ::unlink(native.constData());
        return {};
    }
    return key;
}

// The key of the operation running on this thread, if any (Operation).
thread_local Lookup* t_lookup = nullptr;

} // namespace

QString fallbackKeyPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Mardoxa/QIV/common/signin.key");
}

QByteArray key()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_key.isEmpty())
            return g_key;
    }
    Lookup* const lookup = t_lookup;
    if (lookup && lookup->m_failed)
        return {};
    // The credential store answers through a nested event loop; a store asked
    // again from inside that loop gets no key rather than a second request.
    static thread_local bool asking = false;
    if (asking)
        return {};
    asking = true;
    const bool service = secretServiceReachable();
    if (!service && !g_fallbackLogged.exchange(true))
        qWarning() << "credential store: no Secret Service reachable; the sealing key is kept in" << fallbackKeyPath();
    Found found = service ? keyInSecretService() : keyInFile();
    if (found.state == Stored::None) {
        // No key is stored, so none opens a sealed value of the stores. With
        // the service that is known for every keyring, and the stores are set
        // aside for a new key; without it their key may be in a keyring this
        // session cannot reach, and there is no new key.
        const QStringList sealed = storesWithSealedValues();
        if (!sealed.isEmpty() && !service)
            qWarning() << "credential store: no key file, but the sign-in stores hold sealed values; no new key is "
                          "made and those values are not used";
        else if (sealed.isEmpty() || setAside(sealed))
            found.key = service ? newKeyInSecretService() : newKeyFile();
    }
    asking = false;
    if (found.key.isEmpty()) {
        if (lookup)
            lookup->m_failed = true;
        return {};
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_key.isEmpty())
        g_key = found.key;
    return g_key;
}

void forgetCachedKey()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_key.clear();
    g_fallbackLogged = false;
}

Operation::Operation(Lookup* lookup)
    : m_previous(t_lookup)
{
    if (!m_previous)
        t_lookup = lookup ? lookup : &m_own;
}

Operation::~Operation()
{
    t_lookup = m_previous;
}

} // namespace SealKeyStore
