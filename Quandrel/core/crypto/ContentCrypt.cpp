/*
 * Encrypts files into a fixed header followed by records, each holding one chunk's
 * ChaCha20-Poly1305 ciphertext and tag. The two passphrases give a master key, and that key with
 * the header's salt gives the file key, which both encrypts the chunks and keys the MAC that makes
 * their nonces. encrypt() and decryptV1() handle whole buffers, while Sealer and Opener keep the
 * same state for callers that work chunk by chunk; all of them go through FileChunks. A chunk's
 * index enters its nonce and its associated data, so a record opens only under the index it was
 * sealed with.
 */
#include "Quandrel/core/crypto/ContentCrypt.h"

#include "Quandrel/core/util/HugePages.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace quandrel::ContentCrypt {

namespace {

constexpr const char* damagedMessage = "Encrypted file is damaged or the passphrase is wrong.";
constexpr const char* notCryptMessage = "That file is not Quandrel Crypt v1.";

// Fills from the last byte backwards: 0x1234 with width 4 gives 00 00 12 34. Bits that do not fit
// the width are dropped.
void putBigEndian(std::uint8_t* out, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

// The reverse of putBigEndian(); width may be at most 8, or the leading bytes are shifted out.
std::uint64_t readBigEndian(const std::uint8_t* in, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        value = (value << 8) | in[i];
    }
    return value;
}

bool startsWith(ByteView data, std::string_view prefix) {
    // The size is compared first, so memcmp never reads past the end of short data.
    return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

// HMAC-SHA-256 under the file key, keyed once per file: keying it afresh for every chunk cost about a
// sixteenth of the cipher's own time.
class NonceMac {
public:
    explicit NonceMac(ByteView fileKey) {
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        m_context = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
        // The context holds its own reference to the algorithm, so this one can be released at
        // once. Freeing null does nothing.
        EVP_MAC_free(mac);
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        // OpenSSL reads a null key as "keep the current one"; an empty key needs a real pointer.
        static const std::uint8_t emptyKey = 0;
        const std::uint8_t* key = fileKey.empty() ? &emptyKey : fileKey.data();
        if (m_context == nullptr || EVP_MAC_init(m_context, key, fileKey.size(), params) != 1) {
            // The destructor does not run when a constructor throws, so the context has to be
            // freed here.
            EVP_MAC_CTX_free(m_context);
            throw Crypto::CryptoFailure("HMAC-SHA-256 unavailable");
        }
        // The label is written once; nonce() overwrites only the eight index bytes behind it.
        std::memcpy(m_message.data(), nonceLabel.data(), nonceLabel.size());
    }
    ~NonceMac() { EVP_MAC_CTX_free(m_context); }
    // A copy would free the same context a second time.
    NonceMac(const NonceMac&) = delete;
    NonceMac& operator=(const NonceMac&) = delete;

    // The nonce of chunk i: the first 12 bytes of the MAC of the nonce label followed by i. Valid until the
    // next call.
    ByteView nonce(std::uint64_t index) {
        putBigEndian(m_message.data() + nonceLabel.size(), index, 8);
        std::size_t length = 0;
        // A null key restarts the MAC with the key already set.
        if (EVP_MAC_init(m_context, nullptr, 0, nullptr) != 1 ||
            EVP_MAC_update(m_context, m_message.data(), m_message.size()) != 1 ||
            EVP_MAC_final(m_context, m_digest.data(), &length, m_digest.size()) != 1) {
            throw Crypto::CryptoFailure("HMAC-SHA-256 failed");
        }
        return ByteView(m_digest).first(chunkNonceLength);
    }

private:
    EVP_MAC_CTX* m_context = nullptr;
    std::array<std::uint8_t, nonceLabel.size() + 8> m_message{};
    std::array<std::uint8_t, 32> m_digest{};
};

// What sealing and opening the chunks of one file share: the file key, its nonce MAC and the associated data,
// which is the stored header followed by the chunk index.
class FileChunks {
public:
    // The header is copied but the key is only viewed, so the key's storage must outlive this
    // object. `header` must hold at least headerLength bytes.
    FileChunks(ByteView fileKey, ByteView header) : m_fileKey(fileKey), m_nonces(fileKey) {
        std::copy_n(header.begin(), headerLength, m_aad.begin());
    }

    void seal(std::uint64_t index, ByteView plaintext, std::uint8_t* out) {
        // The nonce and the associated data are views of two separate buffers, so one call can use
        // both. `out` needs room for the plaintext plus the tag. An index must not be used again
        // for different plaintext under the same key, since that would repeat a nonce.
        Crypto::sealInto(Crypto::Aead::chaCha20Poly1305, m_fileKey, m_nonces.nonce(index), plaintext, aad(index), out);
    }

    // Throws Crypto::AeadError, unchanged, when the record does not authenticate.
    void open(std::uint64_t index, ByteView record, std::uint8_t* out) {
        // Too short to hold even a tag, so it is refused before the cipher sees it.
        if (record.size() < tagLength) {
            throw CryptError::corruptChunk();
        }
        Crypto::openInto(Crypto::Aead::chaCha20Poly1305, m_fileKey, m_nonces.nonce(index), record, aad(index), out);
    }

private:
    ByteView aad(std::uint64_t index) {
        // The stored header is authenticated with each chunk, so changing any of its bytes makes
        // the records fail to open. The index does the same for records that are swapped.
        putBigEndian(m_aad.data() + headerLength, index, 8);
        return m_aad;
    }

    ByteView m_fileKey;
    NonceMac m_nonces;
    std::array<std::uint8_t, headerLength + 8> m_aad{};
};

std::optional<std::int64_t> checkedEncryptedSize(std::int64_t plaintextSize, std::int64_t chunkSize) {
    // Rounds up without adding to plaintextSize first, which could overflow. With 16-byte tags, a
    // 64-byte header and chunks of 100, a plaintext of 250 has 3 chunks and 48 tag bytes, 362 in
    // all; an empty plaintext is the header alone.
    const std::int64_t chunks = plaintextSize / chunkSize + (plaintextSize % chunkSize != 0 ? 1 : 0);
    std::int64_t tags = 0;
    std::int64_t total = 0;
    if (__builtin_mul_overflow(chunks, std::int64_t(tagLength), &tags) ||
        __builtin_add_overflow(plaintextSize, tags, &total) ||
        __builtin_add_overflow(total, std::int64_t(headerLength), &total)) {
        return std::nullopt;
    }
    return total;
}

void checkChunkSize(std::int64_t chunkSize) {
    // The record length c + 16 must itself fit.
    if (chunkSize < 1 || chunkSize > std::numeric_limits<std::int64_t>::max() - std::int64_t(tagLength)) {
        throw std::invalid_argument("chunk size out of range");
    }
}

} // namespace

// Several kinds share one message, so code that must tell them apart has to use the kind. The two
// numbers carry its details, such as the stored and the expected length.
CryptError::CryptError(Kind kind, const std::string& message, std::int64_t first, std::int64_t second)
    : std::runtime_error(message), m_kind(kind), m_first(first), m_second(second) {}

CryptError CryptError::unsupportedVersion(std::uint8_t version) {
    return {Kind::unsupportedVersion, "Unsupported Quandrel Crypt version " + std::to_string(version) + ".", version};
}
CryptError CryptError::unsupportedFlags(std::uint8_t flags) {
    return {Kind::unsupportedFlags, damagedMessage, flags};
}
CryptError CryptError::unsupportedChunkSize(std::int64_t chunkSize) {
    return {Kind::unsupportedChunkSize, damagedMessage, chunkSize};
}
CryptError CryptError::lengthMismatch(std::int64_t stored, std::int64_t expected) {
    return {Kind::lengthMismatch, damagedMessage, stored, expected};
}
CryptError CryptError::invalidSalt() {
    return {Kind::invalidSalt, "Encryption salt is the wrong size."};
}
CryptError CryptError::shortHeader() {
    return {Kind::shortHeader, notCryptMessage};
}
CryptError CryptError::notQuandrelCrypt() {
    return {Kind::notQuandrelCrypt, notCryptMessage};
}
CryptError CryptError::invalidPlaintextSize() {
    return {Kind::invalidPlaintextSize, damagedMessage};
}
CryptError CryptError::corruptChunk() {
    return {Kind::corruptChunk, damagedMessage};
}
CryptError CryptError::legacyRcloneCrypt() {
    return {Kind::legacyRcloneCrypt,
            "This object is still rclone-crypt. Run `npx quandrel-bot migrate-crypt`, then sync."};
}

// Accepts data longer than the header and ignores the rest. Bytes 6 and 7 are not examined here,
// though they are authenticated with the chunks.
Header Header::parse(ByteView data) {
    if (data.size() < headerLength) {
        throw CryptError::shortHeader();
    }
    if (!startsWith(data, magic)) {
        throw CryptError::notQuandrelCrypt();
    }
    const std::uint8_t* bytes = data.data();
    const std::uint64_t plaintextSize = readBigEndian(bytes + 12, 8);
    // The field is unsigned; a value with the top bit set would turn negative in the signed size.
    // This comes before the version check, so such a header is reported as a bad size whatever its
    // version.
    if (plaintextSize > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        throw CryptError::invalidPlaintextSize();
    }
    Header header;
    header.version = bytes[4];
    header.flags = bytes[5];
    header.chunkSize = std::int64_t(readBigEndian(bytes + 8, 4));
    header.plaintextSize = std::int64_t(plaintextSize);
    if (header.version != formatVersion) {
        throw CryptError::unsupportedVersion(header.version);
    }
    if (header.flags != 0) {
        throw CryptError::unsupportedFlags(header.flags);
    }
    if (header.chunkSize != ContentCrypt::chunkSize) {
        throw CryptError::unsupportedChunkSize(header.chunkSize);
    }
    header.fileSalt.assign(bytes + 20, bytes + 20 + fileSaltLength);
    // Kept byte for byte because it is the associated data of the chunks.
    header.header.assign(bytes, bytes + headerLength);
    return header;
}

Bytes makeHeader(std::int64_t plaintextSize, ByteView fileSalt) {
    if (plaintextSize < 0) {
        throw std::invalid_argument("plaintext size is negative");
    }
    if (fileSalt.size() != fileSaltLength) {
        throw CryptError::invalidSalt();
    }
    // The zero fill also sets the flags at byte 5, which parse() requires to be 0, and bytes 6 and
    // 7.
    Bytes header(headerLength, 0);
    std::memcpy(header.data(), magic.data(), magic.size());
    header[4] = formatVersion;
    putBigEndian(header.data() + 8, std::uint64_t(chunkSize), 4);
    putBigEndian(header.data() + 12, std::uint64_t(plaintextSize), 8);
    std::copy(fileSalt.begin(), fileSalt.end(), header.begin() + 20);
    return header;
}

Bytes deriveMasterKey(std::string_view passphrase, std::string_view password2) {
    // Hashing gives the derivation an input of fixed length for a passphrase of any length.
    // Changing this step, the salt or the label would make existing files impossible to open.
    const Bytes inputKey = Crypto::sha256(passphrase);
    // An empty second passphrase means an all-zero salt, not the digest of the empty string.
    const Bytes salt = password2.empty() ? Bytes(32, 0) : Crypto::sha256(password2);
    return Crypto::hkdfSha256(inputKey, salt, asBytes(masterLabel), Crypto::aeadKeySize);
}

Bytes deriveFileKey(ByteView masterKey, ByteView fileSalt) {
    // The salt gives files under one master key different file keys, so their chunk indexes can
    // all start at 0.
    return Crypto::hkdfSha256(masterKey, fileSalt, asBytes(fileLabel), Crypto::aeadKeySize);
}

Bytes chunkNonce(ByteView fileKey, std::uint64_t index) {
    NonceMac mac(fileKey);
    const ByteView nonce = mac.nonce(index);
    // Copied out, because the view points into `mac`, which ends with this function.
    return {nonce.begin(), nonce.end()};
}

Bytes openChunk(ByteView record, ByteView fileKey, ByteView header, std::uint64_t index) {
    if (header.size() != headerLength) {
        throw std::invalid_argument("header must be 64 bytes");
    }
    // A record shorter than the tag would make the subtraction wrap around to a huge size; it gets
    // an empty buffer, and open() then throws.
    Bytes out(record.size() < tagLength ? 0 : record.size() - tagLength);
    FileChunks(fileKey, header).open(index, record, out.data());
    return out;
}

Bytes encrypt(ByteView plaintext, std::string_view passphrase, std::string_view password2,
              std::optional<ByteView> fileSalt, const RandomSource& random) {
    const Bytes salt = fileSalt ? Bytes(fileSalt->begin(), fileSalt->end()) : random(fileSaltLength);
    // Checked for both sources, since the random source is supplied by the caller as well. Passing
    // the same salt again with the same passphrases repeats the file key and the nonces.
    if (salt.size() != fileSaltLength) {
        throw CryptError::invalidSalt();
    }
    Bytes out = makeHeader(std::int64_t(plaintext.size()), salt);
    const Bytes fileKey = deriveFileKey(deriveMasterKey(passphrase, password2), salt);
    // Takes its own copy of the header, so `out` may grow afterwards; fileKey must stay alive
    // through the loop.
    FileChunks chunks(fileKey, out);
    // Reserving the final size keeps the resizes below from moving the buffer, so the advice on
    // the next line covers the memory that is really filled.
    out.reserve(std::size_t(encryptedSize(std::int64_t(plaintext.size()), chunkSize)));
    adviseHugePages(out.data(), out.capacity());
    std::uint64_t index = 0;
    for (std::size_t offset = 0; offset < plaintext.size(); offset += std::size_t(chunkSize), ++index) {
        const auto piece = plaintext.subspan(offset, std::min(plaintext.size() - offset, std::size_t(chunkSize)));
        const std::size_t at = out.size();
        out.resize(at + piece.size() + tagLength);
        chunks.seal(index, piece, out.data() + at);
    }
    return out;
}

Bytes decrypt(ByteView data, std::string_view passphrase, std::string_view password2) {
    // Tested first so that the error names the migration command; Header::parse() would refuse the
    // same bytes with a general message.
    if (isLegacyRcloneCrypt(data)) {
        throw CryptError::legacyRcloneCrypt();
    }
    return decryptV1(data, passphrase, password2);
}

Bytes decryptV1(ByteView data, std::string_view passphrase, std::string_view password2) {
    const Header header = Header::parse(data);
    const auto expected = checkedEncryptedSize(header.plaintextSize, header.chunkSize);
    if (!expected) {
        throw CryptError::invalidPlaintextSize();
    }
    // Checked before any key is derived; it also bounds the output reserved below by the input's length.
    if (std::uint64_t(data.size()) != std::uint64_t(*expected)) {
        throw CryptError::lengthMismatch(std::int64_t(data.size()), *expected);
    }
    const auto total = std::size_t(header.plaintextSize);
    const Bytes fileKey = deriveFileKey(deriveMasterKey(passphrase, password2), header.fileSalt);
    FileChunks chunks(fileKey, header.header);
    Bytes out;
    out.reserve(total);
    adviseHugePages(out.data(), out.capacity());
    std::size_t at = headerLength;
    // The length check above guarantees that each subspan lies inside the input. With chunks of
    // 100 and a plaintext of 250, the records start at 64, 180 and 296 and the last ends at 362.
    for (std::uint64_t index = 0; out.size() < total; ++index) {
        const std::size_t length = std::min(std::size_t(header.chunkSize), total - out.size());
        const ByteView record = data.subspan(at, length + tagLength);
        at += record.size();
        const std::size_t start = out.size();
        out.resize(start + length);
        // If a chunk fails, the exception discards `out`, so the caller gets no partial plaintext.
        chunks.open(index, record, out.data() + start);
    }
    return out;
}

std::int64_t encryptedSize(std::int64_t plaintextSize, std::int64_t chunkSize) {
    checkChunkSize(chunkSize);
    if (plaintextSize < 0) {
        throw std::invalid_argument("plaintext size is negative");
    }
    const auto size = checkedEncryptedSize(plaintextSize, chunkSize);
    if (!size) {
        throw std::overflow_error("encrypted size does not fit a 64-bit integer");
    }
    return *size;
}

// The reverse of encryptedSize(). With chunks of 100, 362 stored bytes leave a body of 298: two
// records of 116 and a rest of 66, so 200 + 66 - 16 = 250. A length no file can have gives none,
// while a bad chunk size throws.
std::optional<std::int64_t> plaintextSize(std::int64_t encryptedSize, std::int64_t chunkSize) {
    checkChunkSize(chunkSize);
    if (encryptedSize < std::int64_t(headerLength)) {
        return std::nullopt;
    }
    const std::int64_t body = encryptedSize - std::int64_t(headerLength);
    const std::int64_t record = chunkSize + std::int64_t(tagLength);
    const std::int64_t whole = body / record;
    const std::int64_t rest = body % record;
    // The last chunk is full, or the file is empty: 64 stored bytes give 0.
    if (rest == 0) {
        return whole * chunkSize;
    }
    // No record is shorter than its tag plus one byte.
    if (rest <= std::int64_t(tagLength)) {
        return std::nullopt;
    }
    return whole * chunkSize + rest - std::int64_t(tagLength);
}

// Looks at the magic alone; Header::parse() may still refuse the version or another field.
bool isCryptV1(ByteView data) {
    return startsWith(data, magic);
}

bool isLegacyRcloneCrypt(ByteView data) {
    return startsWith(data, legacyRcloneCryptHeader);
}

// `chunks` views fileKey, so it is declared after it and destroyed before it. It is optional
// because the key has to be derived before it can be built.
struct Sealer::State {
    Bytes header;
    Bytes fileKey;
    std::optional<FileChunks> chunks;
};

Sealer::Sealer(std::int64_t plaintextSize, std::string_view passphrase, std::string_view password2,
               std::optional<ByteView> fileSalt, const RandomSource& random)
    : m_state(std::make_unique<State>()) {
    const Bytes salt = fileSalt ? Bytes(fileSalt->begin(), fileSalt->end()) : random(fileSaltLength);
    if (salt.size() != fileSaltLength) {
        throw CryptError::invalidSalt();
    }
    // Built before the keys, so a negative size throws before any derivation.
    m_state->header = makeHeader(plaintextSize, salt);
    m_state->fileKey = deriveFileKey(deriveMasterKey(passphrase, password2), salt);
    m_state->chunks.emplace(m_state->fileKey, m_state->header);
}

// Defined here, where State is complete, as the unique_ptr needs to delete it.
Sealer::~Sealer() = default;

const Bytes& Sealer::header() const {
    return m_state->header;
}

// Chunks may be sealed in any order, but not by two threads at once on one Sealer: each call
// rewrites the shared nonce and associated-data buffers.
void Sealer::seal(std::uint64_t index, ByteView chunk, std::uint8_t* out) {
    m_state->chunks->seal(index, chunk, out);
}

struct Opener::State {
    Header header;
    std::int64_t storedSize = 0;
    Bytes fileKey;
    std::optional<FileChunks> chunks;
};

Opener::Opener(ByteView header, std::string_view passphrase, std::string_view password2)
    : m_state(std::make_unique<State>()) {
    m_state->header = Header::parse(header);
    const auto expected = checkedEncryptedSize(m_state->header.plaintextSize, m_state->header.chunkSize);
    if (!expected) {
        throw CryptError::invalidPlaintextSize();
    }
    // Only the header is available here, so the stored length cannot be checked as decryptV1()
    // does; storedSize() gives the caller the length to expect.
    m_state->storedSize = *expected;
    m_state->fileKey = deriveFileKey(deriveMasterKey(passphrase, password2), m_state->header.fileSalt);
    m_state->chunks.emplace(m_state->fileKey, m_state->header.header);
}

Opener::~Opener() = default;

const Header& Opener::parsed() const {
    return m_state->header;
}

std::int64_t Opener::storedSize() const {
    return m_state->storedSize;
}

// Writes record.size() - tagLength bytes to `out`. As with Sealer, calls on one object must not
// overlap.
void Opener::open(std::uint64_t index, ByteView record, std::uint8_t* out) {
    m_state->chunks->open(index, record, out);
}

} // namespace quandrel::ContentCrypt
