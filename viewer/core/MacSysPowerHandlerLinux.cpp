// Linux stand-in for the IOKit power handler: idle sleep is held off through the
// freedesktop screen-saver inhibitor on the session bus (or, without it, a
// logind "idle" inhibitor lock on the system bus), and sleep and wake come from
// logind's PrepareForSleep signal. Missing buses are tolerated.
#include "core/MacSysPowerHandler.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>
#include <QVariant>

#include <cstdio>
#include <iostream>

namespace {

const QString kApplication = QStringLiteral("QIV Viewer");
const QString kReason = QStringLiteral("Describe Activity Type");
const QString kScreenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");

// A hung bus service must not hold up the window for long.
constexpr int kCallTimeoutMs = 2000;

} // namespace

struct MacSysPowerHandlerState : public QObject
{
    Q_OBJECT
public:
    explicit MacSysPowerHandlerState(std::function<void(EPowerStatus)> cb)
        : callback(std::move(cb))
    {
    }

    std::function<void(EPowerStatus)> callback;
    // Starts at -1 and becomes 0 through either the screen-saver call or the logind lock,
    // whichever succeeds.
    int assertionResult = -1; // 0 once idle sleep is held off
    quint32 screenSaverCookie = 0;
    // Kept apart from the cookie because 0 is also the cookie's initial value: the number alone
    // would not tell the destructor whether there is an inhibition to give back.
    bool haveCookie = false;
    QDBusUnixFileDescriptor inhibitorLock; // logind releases the lock when this closes
    bool registered = false;

public slots:
    // logind sends true just before the system sleeps and false after it wakes, so one slot serves
    // both reports. The callback is tested each time because calling an empty std::function
    // throws.
    void prepareForSleep(bool start)
    {
        if (start) {
            std::cout << "kIOMessageSystemWillSleep" << std::endl;
            if (callback)
                callback(SystemWillSleep);
        } else {
            std::cout << "kIOMessageSystemWillPowerOn" << std::endl;
            if (callback)
                callback(SystemWillPowerOn);
        }
    }
};

// Asks the screen-saver service first and logind only if that gave no cookie, so at most one
// inhibitor is held. Both Inhibit calls block the calling thread: with 2000 ms each, two
// unanswered ones can hold up construction for about 4 seconds.
CMacSysPowerHandler::CMacSysPowerHandler(std::function<void(EPowerStatus)> callback)
    : m_state(std::make_unique<MacSysPowerHandlerState>(std::move(callback)))
{
    MacSysPowerHandlerState& s = *m_state;

    QDBusConnection session = QDBusConnection::sessionBus();
    if (session.isConnected()) {
        QDBusMessage call = QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath, kScreenSaverService,
                                                           QStringLiteral("Inhibit"));
        call << kApplication << kReason;
        const QDBusMessage reply = session.call(call, QDBus::Block, kCallTimeoutMs);
        // An error or timeout arrives as a message of another type and leaves assertionResult at
        // -1, which is what sends the code on to logind. The emptiness test must precede
        // constFirst(), which needs a non-empty list.
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            s.screenSaverCookie = reply.arguments().constFirst().toUInt();
            s.haveCookie = true;
            s.assertionResult = 0;
        }
    }

    QDBusConnection system = QDBusConnection::systemBus();
    if (system.isConnected()) {
        if (s.assertionResult != 0) {
            QDBusMessage call =
                QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager, QStringLiteral("Inhibit"));
            // The argument order is fixed by logind: what to inhibit, who asks, why, and the mode.
            call << QStringLiteral("idle") << kApplication << kReason << QStringLiteral("block");
            const QDBusMessage reply = system.call(call, QDBus::Block, kCallTimeoutMs);
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                // The descriptor class shares one open file among its copies, so this member keeps
                // the lock alive after the reply is gone. A reply argument of another type
                // converts to an invalid descriptor, hence the check that follows.
                s.inhibitorLock = reply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
                if (s.inhibitorLock.isValid())
                    s.assertionResult = 0;
            }
        }
        // Subscribes whichever inhibitor was obtained, or none. The connection is made by the
        // slot's text signature, so renaming prepareForSleep or changing its parameter breaks it
        // at run time, not at compile time.
        s.registered = system.connect(kLogindService, kLogindPath, kLogindManager, QStringLiteral("PrepareForSleep"),
                                      &s, SLOT(prepareForSleep(bool)));
    }
    if (!s.registered)
        std::puts("IORegisterForSystemPower failed");
}

// Gives back what the constructor acquired, while the state object still exists: first the cookie,
// then the lock, then the signal subscription that points at the state.
CMacSysPowerHandler::~CMacSysPowerHandler()
{
    MacSysPowerHandlerState& s = *m_state;
    if (s.haveCookie) {
        QDBusMessage call = QDBusMessage::createMethodCall(kScreenSaverService, kScreenSaverPath, kScreenSaverService,
                                                           QStringLiteral("UnInhibit"));
        call << s.screenSaverCookie;
        QDBusConnection::sessionBus().call(call, QDBus::Block, kCallTimeoutMs);
    }
    s.inhibitorLock = QDBusUnixFileDescriptor();
    // The arguments must match those of the connect() call in the constructor, or the subscription
    // is not found.
    if (s.registered)
        QDBusConnection::systemBus().disconnect(kLogindService, kLogindPath, kLogindManager,
                                                QStringLiteral("PrepareForSleep"), &s, SLOT(prepareForSleep(bool)));
    m_state.reset();
}

bool CMacSysPowerHandler::preventsIdleSleep() const
{
    return m_state->assertionResult == 0;
}

bool CMacSysPowerHandler::receivesPowerNotifications() const
{
    return m_state->registered;
}

#include "MacSysPowerHandlerLinux.moc"
