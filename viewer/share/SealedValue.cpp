/*
 * Turns a byte string into sealed text and back with AES-256-GCM, asking SealKeyStore::key() on
 * each seal and on each open that gets past the format checks. One buffer carries nonce, cipher
 * text and tag in that order, and both directions slice it by the same two sizes. `where` goes in
 * as authenticated but unencrypted data, so open needs the very bytes that seal was given. The
 * caller's out is assigned only after the last check has passed.
 */
#include "share/SealedValue.h"

#include "share/SealKeyStore.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace SealedValue {

namespace {

constexpr int NonceSize = 12;
constexpr int TagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(const QByteArray& a)
{
    return reinterpret_cast<const unsigned char*>(a.constData());
}

unsigned char* bytes(QByteArray& a)
{
    return reinterpret_cast<unsigned char*>(a.data());
}

} // namespace

bool looksSealed(const QByteArray& stored)
{
    return stored.startsWith(Prefix);
}

bool seal(const QByteArray& plain, const QByteArray& where, QByteArray* out)
{
    const QByteArray key = SealKeyStore::key();
    if (key.size() != SealKeyStore::KeySize)
        return false;

    QByteArray blob(NonceSize + plain.size() + TagSize, '\0');
    // GCM depends on a nonce never being used twice with one key, so each call draws a new one;
    // equal values therefore seal to different texts.
    if (RAND_bytes(bytes(blob), NonceSize) != 1)
        return false;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    int total = 0;
    unsigned char* body = bytes(blob) + NonceSize;
    // The nonce length is set before key and nonce are loaded, and `where` goes in before the
    // text: the null output buffer marks it as associated data.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(blob)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(where), where.size()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), body, &len, bytes(plain), plain.size()) != 1)
        return false;
    total = len;
    if (EVP_EncryptFinal_ex(ctx.get(), body + total, &len) != 1)
        return false;
    total += len;
    if (total != plain.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TagSize, body + total) != 1)
        return false;
    *out = QByteArray(Prefix) + blob.toBase64();
    return true;
}

Opened open(const QByteArray& stored, const QByteArray& where, QByteArray* out)
{
    if (!looksSealed(stored))
        return Opened::Rejected;
    const auto decoded = QByteArray::fromBase64Encoding(stored.mid(int(qstrlen(Prefix))),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    // The shortest accepted blob is 12 + 16 = 28 bytes, an empty value; this keeps bodySize below
    // from going negative.
    if (!decoded || decoded.decoded.size() < NonceSize + TagSize)
        return Opened::Rejected;
    const QByteArray key = SealKeyStore::key();
    if (key.size() != SealKeyStore::KeySize)
        return Opened::NoKey;

    const QByteArray& blob = decoded.decoded;
    const int bodySize = blob.size() - NonceSize - TagSize;
    QByteArray plain(bodySize, '\0');
    QByteArray tag = blob.right(TagSize);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(blob)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(where), where.size()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(blob) + NonceSize, bodySize) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TagSize, bytes(tag)) != 1)
        return Opened::Rejected;
    int last = 0;
    // The tag is compared here, so until this succeeds plain holds unverified bytes that must not
    // reach the caller.
    if (EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &last) != 1)
        return Opened::Rejected;
    *out = plain;
    return Opened::Ok;
}

} // namespace SealedValue
