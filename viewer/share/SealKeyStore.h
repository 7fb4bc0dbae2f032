#pragma once

#include <QByteArray>
#include <QString>

// The per-user key that seals the sign-in stores ("tokens.ini",
// "cookies.ini"). It lives in the platform's credential store; on Linux that
// is the freedesktop Secret Service (KeychainStandIn.cpp), and only when no
// such service is reachable a 0600 key file in the user's data folder.
namespace SealKeyStore {

constexpr int KeySize = 32; // AES-256

// The key, made and stored on first use; empty when the credential store is
// locked or refuses (logged; the caller treats sealed values as absent). A new
// key is made only when the store is known to hold none (the Secret Service is
// unlocked and has no entry, or there is no key file) and neither sign-in
// store holds a sealed value, so no key is ever written over one in use.
// Main thread: the credential store answers through the event loop.
QByteArray key();

// Where the key lives when no credential store is reachable.
QString fallbackKeyPath();

// Forgets the key this process has read (a test switches stores with it).
void forgetCachedKey();

} // namespace SealKeyStore
