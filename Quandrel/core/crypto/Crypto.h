#pragma once

// Thin wrappers over OpenSSL 3's EVP interfaces: the primitives that the formats, the pairing record, the
// upload signature and the request signer are built from. Nothing here keeps state between calls except
// the streaming hash, which owns its context.

#include "Quandrel/core/util/Bytes.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quandrel::Crypto {

// An AEAD that would not open (wrong key, altered data). Its text is what OpenSSL reports.
class AeadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Any other failure inside OpenSSL (allocation, bad key length); not expected in practice.
class CryptoFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Lower-case hexadecimal, two digits a byte.
std::string hex(ByteView bytes);
inline std::string hex(std::string_view text) {
    return hex(asBytes(text));
}

Bytes sha256(ByteView data);
inline Bytes sha256(std::string_view text) {
    return sha256(asBytes(text));
}
std::string sha256Hex(ByteView data);
inline std::string sha256Hex(std::string_view text) {
    return sha256Hex(asBytes(text));
}

// MD5, only to compare a body with an S3 entity tag, which is the MD5 of the object's bytes; never for security.
std::string md5Hex(ByteView data);

// A hash over data fed in pieces; the digest equals the one-call hash of the concatenation. finish() starts the
// stream over.
class DigestStream {
public:
    enum class Algorithm { sha256, md5 };

    explicit DigestStream(Algorithm algorithm);
    ~DigestStream();
    DigestStream(const DigestStream&) = delete;
    DigestStream& operator=(const DigestStream&) = delete;

    void update(ByteView data);
    void update(std::string_view text) { update(asBytes(text)); }
    Bytes finish();
    std::string finishHex();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

class Sha256Stream : public DigestStream {
public:
    Sha256Stream() : DigestStream(Algorithm::sha256) {}
};

class Md5Stream : public DigestStream {
public:
    Md5Stream() : DigestStream(Algorithm::md5) {}
};

Bytes hmacSha256(ByteView key, ByteView data);
inline Bytes hmacSha256(std::string_view key, std::string_view data) {
    return hmacSha256(asBytes(key), asBytes(data));
}
std::string hmacSha256Hex(ByteView key, ByteView data);

// RFC 5869 with SHA-256.
Bytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length);

// RFC 8018 PBKDF2 with HMAC-SHA-256.
Bytes pbkdf2Sha256(ByteView password, ByteView salt, unsigned iterations, std::size_t length);

Bytes randomBytes(std::size_t count);

enum class Aead { chaCha20Poly1305, aes256Gcm };

constexpr std::size_t aeadKeySize = 32;
constexpr std::size_t aeadNonceSize = 12;
constexpr std::size_t aeadTagSize = 16;

// Seals plaintext into ciphertext followed by the 16-byte tag.
Bytes seal(Aead aead, ByteView key, ByteView nonce, ByteView plaintext, ByteView aad = {});
// Writes the sealed form into out (plaintext.size() + 16 bytes) without allocating.
void sealInto(Aead aead, ByteView key, ByteView nonce, ByteView plaintext, ByteView aad, std::uint8_t* out);

// Opens ciphertext-with-tag; throws AeadError when it does not authenticate.
Bytes open(Aead aead, ByteView key, ByteView nonce, ByteView sealed, ByteView aad = {});
// Writes the plaintext (sealed.size() - 16 bytes) into out; throws AeadError when it does not authenticate.
void openInto(Aead aead, ByteView key, ByteView nonce, ByteView sealed, ByteView aad, std::uint8_t* out);

} // namespace quandrel::Crypto
