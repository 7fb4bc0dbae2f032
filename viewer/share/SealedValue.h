#pragma once

#include <QByteArray>

// Authenticated sealing (AES-256-GCM) of the sign-in values kept at rest, with
// the per-user key of SealKeyStore. A sealed value is text:
//   "qivseal1:" base64(12-byte nonce | cipher text | 16-byte tag)
// and is bound to the place it is stored at (`where`, e.g. the file and key),
// so a value moved to another place, edited, truncated or sealed with another
// user's key does not open. Nothing of the values is ever logged.
namespace SealedValue {

constexpr const char* Prefix = "qivseal1:";

// Whether the stored text claims to be sealed (it may still fail to open).
bool looksSealed(const QByteArray& stored);

// The sealed text; false (out untouched) when no key can be had.
bool seal(const QByteArray& plain, const QByteArray& where, QByteArray* out);

enum class Opened {
    Ok,       // out holds the value
    NoKey,    // sealed, but the credential store gave no key
    Rejected, // not a valid sealed value for this place and key
};
Opened open(const QByteArray& stored, const QByteArray& where, QByteArray* out);

} // namespace SealedValue
