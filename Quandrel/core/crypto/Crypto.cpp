/*
 * Wraps OpenSSL's EVP interface in functions that take byte views and return byte buffers or
 * lowercase hex: digests, HMAC, key derivation, random bytes and AEAD sealing. The allocating seal
 * and open size a buffer and hand it to sealInto and openInto, which do the cipher work and can
 * also be called directly to write into a caller's memory. DigestStream keeps an OpenSSL context
 * between calls, while the other functions create what they need and release it before they return
 * or throw. A failed OpenSSL call becomes a CryptoFailure through fail, but a tag that does not
 * match becomes an AeadError, so callers can tell the two apart.
 */
#include "Quandrel/core/crypto/Crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <climits>

namespace quandrel::Crypto {

namespace {

// Takes the oldest queued error, then empties the thread's queue so that leftovers cannot be
// reported as the cause of a later failure. The fallback is used when nothing was queued.
std::string openSslText(const char* fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return fallback;
    }
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    return buffer.data();
}

[[noreturn]] void fail(const char* what) {
    throw CryptoFailure(openSslText(what));
}

// Several OpenSSL calls take lengths as int. A plain cast of a size above INT_MAX could turn
// negative or lose its high bits, so such input is refused here.
int toInt(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) {
        throw CryptoFailure("input too large");
    }
    return static_cast<int>(size);
}

// Owns one cipher context for the length of a scope, so it is freed when a later step throws.
// Copying is deleted because two owners would free the same pointer.
struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    CipherContext() {
        if (ctx == nullptr) {
            fail("EVP_CIPHER_CTX_new failed");
        }
    }
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
};

// Any value other than chaCha20Poly1305 selects AES-256-GCM. Both take a 32-byte key, a 12-byte
// nonce by default and a 16-byte tag, which is why one set of size checks serves both.
const EVP_CIPHER* cipherFor(Aead aead) {
    return aead == Aead::chaCha20Poly1305 ? EVP_chacha20_poly1305() : EVP_aes_256_gcm();
}

// The EVP init calls receive bare pointers and read as many bytes as the cipher needs, so a short
// key or nonce would be read past its end. This must run before them.
void checkKeyAndNonce(ByteView key, ByteView nonce) {
    if (key.size() != aeadKeySize) {
        throw CryptoFailure("AEAD key must be 32 bytes");
    }
    if (nonce.size() != aeadNonceSize) {
        throw CryptoFailure("AEAD nonce must be 12 bytes");
    }
}

} // namespace

std::string hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // High half first: the byte 0xaf gives 'a' from 0xaf >> 4 = 10, then 'f' from 0xaf & 0x0f
        // = 15.
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

Bytes sha256(ByteView data) {
    Bytes digest(32);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        fail("SHA-256 failed");
    }
    return digest;
}

std::string sha256Hex(ByteView data) {
    return hex(sha256(data));
}

std::string md5Hex(ByteView data) {
    Md5Stream stream;
    stream.update(data);
    return stream.finishHex();
}

struct DigestStream::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Kept beside the context because finish needs it to size the digest and to start the next
    // message.
    const EVP_MD* md = nullptr;
    Context() = default;
    ~Context() { EVP_MD_CTX_free(ctx); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

DigestStream::DigestStream(Algorithm algorithm) : m_context(std::make_unique<Context>()) {
    m_context->md = algorithm == Algorithm::md5 ? EVP_md5() : EVP_sha256();
    // The context already belongs to m_context here, so it is released if this throws.
    if (m_context->ctx == nullptr || m_context->md == nullptr ||
        EVP_DigestInit_ex(m_context->ctx, m_context->md, nullptr) != 1) {
        fail("digest init failed");
    }
}

DigestStream::~DigestStream() = default;

void DigestStream::update(ByteView data) {
    if (EVP_DigestUpdate(m_context->ctx, data.data(), data.size()) != 1) {
        fail("digest update failed");
    }
}

// Returns the digest, 16 bytes for MD5 or 32 for SHA-256, and initialises the context again with
// the same algorithm. The stream can then take a new message at once, with nothing carried over
// from the last one.
Bytes DigestStream::finish() {
    Bytes digest(static_cast<std::size_t>(EVP_MD_get_size(m_context->md)));
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_context->ctx, digest.data(), &length) != 1 ||
        EVP_DigestInit_ex(m_context->ctx, m_context->md, nullptr) != 1) {
        fail("digest final failed");
    }
    return digest;
}

std::string DigestStream::finishHex() {
    return hex(finish());
}

Bytes hmacSha256(ByteView key, ByteView data) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) {
        fail("HMAC unavailable");
    }
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // The context holds its own reference to the algorithm, so the fetched one can be dropped
    // before the null check and no path leaks it.
    EVP_MAC_free(mac);
    if (ctx == nullptr) {
        fail("HMAC context failed");
    }
    char digestName[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                           OSSL_PARAM_construct_end()};
    // An empty key is legal for HMAC; OpenSSL wants a non-null pointer all the same.
    static const std::uint8_t emptyKey = 0;
    Bytes out(32);
    std::size_t length = 0;
    bool ok = EVP_MAC_init(ctx, key.empty() ? &emptyKey : key.data(), key.size(), params) == 1 &&
              EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
              EVP_MAC_final(ctx, out.data(), &length, out.size()) == 1;
    // Freed before the result is examined, so success and failure both release it.
    EVP_MAC_CTX_free(ctx);
    if (!ok) {
        fail("HMAC failed");
    }
    return out;
}

std::string hmacSha256Hex(ByteView key, ByteView data) {
    return hex(hmacSha256(key, data));
}

// Runs both HKDF steps, extract and expand, with SHA-256. HKDF limits the output to 255 × 32 =
// 8160 bytes, so a longer request ends in CryptoFailure.
Bytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (kdf == nullptr) {
        fail("HKDF unavailable");
    }
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    if (ctx == nullptr) {
        fail("HKDF context failed");
    }
    // An empty view may hold a null pointer, so this byte lends it an address. The length passed
    // along is still 0.
    static std::uint8_t empty = 0;
    // OSSL_PARAM keeps a non-const pointer to input that the KDF only reads.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
    auto octets = [](ByteView view) { return view.empty() ? &empty : const_cast<std::uint8_t*>(view.data()); };
    char digestName[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(inputKey), inputKey.size()),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size()),
                           OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), info.size()),
                           OSSL_PARAM_construct_end()};
    Bytes out(length);
    bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    if (!ok) {
        fail("HKDF failed");
    }
    return out;
}

Bytes pbkdf2Sha256(ByteView password, ByteView salt, unsigned iterations, std::size_t length) {
    Bytes out(length);
    // Checked while still unsigned, because the count is cast to int below and a value above
    // INT_MAX would not survive that.
    if (iterations == 0 || iterations > static_cast<unsigned>(INT_MAX)) {
        throw CryptoFailure("PBKDF2 iteration count out of range");
    }
    static const char empty = 0;
    const char* pass = password.empty() ? &empty : reinterpret_cast<const char*>(password.data());
    static const unsigned char emptySalt = 0;
    if (PKCS5_PBKDF2_HMAC(pass, toInt(password.size()), salt.empty() ? &emptySalt : salt.data(), toInt(salt.size()),
                          static_cast<int>(iterations), EVP_sha256(), toInt(length), out.data()) != 1) {
        fail("PBKDF2 failed");
    }
    return out;
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    if (count > 0 && RAND_bytes(out.data(), toInt(count)) != 1) {
        fail("random bytes unavailable");
    }
    return out;
}

// Writes the ciphertext, as long as the plaintext, and then the 16-byte tag, so out needs
// plaintext.size() + 16 bytes: a 65536-byte chunk fills 65552. An empty plaintext yields the tag
// alone. The caller must not use a nonce twice under one key, as both ciphers lose their
// protection if it repeats.
void sealInto(Aead aead, ByteView key, ByteView nonce, ByteView plaintext, ByteView aad, std::uint8_t* out) {
    checkKeyAndNonce(key, nonce);
    CipherContext c;
    int length = 0;
    bool ok = EVP_EncryptInit_ex(c.ctx, cipherFor(aead), nullptr, key.data(), nonce.data()) == 1;
    if (ok && !aad.empty()) {
        // A null output pointer marks the input as associated data, which is authenticated but not
        // written out. It has to go in before any plaintext.
        ok = EVP_EncryptUpdate(c.ctx, nullptr, &length, aad.data(), toInt(aad.size())) == 1;
    }
    if (ok && !plaintext.empty()) {
        ok = EVP_EncryptUpdate(c.ctx, out, &length, plaintext.data(), toInt(plaintext.size())) == 1;
    }
    std::uint8_t finalBlock[16];
    // The tag exists only once the final call has run. These ciphers emit no bytes there, so
    // finalBlock just supplies a valid pointer.
    ok = ok && EVP_EncryptFinal_ex(c.ctx, finalBlock, &length) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, aeadTagSize, out + plaintext.size()) == 1;
    if (!ok) {
        fail("AEAD seal failed");
    }
}

Bytes seal(Aead aead, ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
    Bytes out(plaintext.size() + aeadTagSize);
    sealInto(aead, key, nonce, plaintext, aad, out.data());
    return out;
}

// Decrypts into out, which needs sealed.size() - 16 bytes, and checks the tag last. The text is
// therefore written before it is authenticated, and after a throw the contents of out must be
// discarded.
void openInto(Aead aead, ByteView key, ByteView nonce, ByteView sealed, ByteView aad, std::uint8_t* out) {
    checkKeyAndNonce(key, nonce);
    if (sealed.size() < aeadTagSize) {
        throw AeadError("authentication failed: sealed data shorter than its tag");
    }
    // Cannot wrap, thanks to the check above. A 65552-byte record splits into 65536 bytes of
    // ciphertext and a tag starting at offset 65536.
    const std::size_t textSize = sealed.size() - aeadTagSize;
    CipherContext c;
    int length = 0;
    bool ok = EVP_DecryptInit_ex(c.ctx, cipherFor(aead), nullptr, key.data(), nonce.data()) == 1;
    if (ok && !aad.empty()) {
        ok = EVP_DecryptUpdate(c.ctx, nullptr, &length, aad.data(), toInt(aad.size())) == 1;
    }
    if (ok && textSize > 0) {
        ok = EVP_DecryptUpdate(c.ctx, out, &length, sealed.data(), toInt(textSize)) == 1;
    }
    // The control call takes the expected tag through a non-const pointer; it only reads it.
    ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, aeadTagSize,
                                   // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
                                   const_cast<std::uint8_t*>(sealed.data() + textSize)) == 1;
    if (!ok) {
        fail("AEAD open failed");
    }
    std::uint8_t finalBlock[16];
    // The tag comparison happens here, so a wrong key, nonce, associated data or altered byte
    // shows up at this call and not earlier.
    if (EVP_DecryptFinal_ex(c.ctx, finalBlock, &length) != 1) {
        // OpenSSL reports a tag mismatch without queueing an error; keep its text when it has one.
        throw AeadError(openSslText("authentication failed"));
    }
}

Bytes open(Aead aead, ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
    // Repeated from openInto because the buffer is sized first: with 10 bytes, the unsigned 10 -
    // 16 would wrap to a huge allocation.
    if (sealed.size() < aeadTagSize) {
        throw AeadError("authentication failed: sealed data shorter than its tag");
    }
    Bytes out(sealed.size() - aeadTagSize);
    openInto(aead, key, nonce, sealed, aad, out.data());
    return out;
}

} // namespace quandrel::Crypto
