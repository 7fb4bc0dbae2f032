#pragma once

#include <QByteArray>
#include <QString>

// The per-user key that seals the sign-in stores ("tokens.ini",
// "cookies.ini"). It lives in the platform's credential store; on Linux that
// is the freedesktop Secret Service (KeychainStandIn.cpp), and only when no
// such service is reachable a 0600 key file in the user's data folder.
namespace SealKeyStore {

constexpr int KeySize = 32; // AES-256

// The key, read or made on first use and then kept for the process; empty
// when the credential store is locked or refuses (logged; the caller treats
// sealed values as absent).
// - Secret Service reachable: its entry; when it is unlocked and holds no
//   entry (locked collections searched too), the key file if there is one.
// - No service reachable: the key file.
// A new key is made only where none is stored: the Secret Service is unlocked
// and holds no entry and there is no key file, or there is no service and no
// key file. While a sign-in store holds sealed values, which no key could open
// then, a new key in the Secret Service first sets those stores aside beside
// themselves as "<name>.unreadable-<UTC time>" (renamed, never deleted; when
// that fails there is no key). Without a service there is no new key then: the
// values' key may be in a keyring this session cannot reach.
// Inside an Operation the credential store is asked at most once.
// Main thread: the credential store answers through the event loop.
QByteArray key();

// Where the key lives when no credential store is reachable.
QString fallbackKeyPath();

// Forgets the key this process has read (a test switches stores with it).
void forgetCachedKey();

// What one operation (a store's load or save, a sign-in) learnt of the key:
// once the credential store gave none, key() gives none for the rest of the
// operation without asking again, so a locked keyring whose unlock is
// dismissed prompts once per operation, not once per sealed value.
class Lookup
{
public:
    // The next operation on this lookup may ask again.
    void reset() { m_failed = false; }

private:
    friend QByteArray key();
    bool m_failed = false;
};

// Makes key() on this thread answer for `lookup` (null: a lookup of its own)
// while it lives. An operation started inside another one is part of it: a
// save inside a load, the cookie store's load inside a sign-in.
class Operation
{
public:
    explicit Operation(Lookup* lookup = nullptr);
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

private:
    Lookup m_own;
    Lookup* m_previous;
};

} // namespace SealKeyStore
