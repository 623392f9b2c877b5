#pragma once

// "Quandrel Crypt v1": how file bodies are stored in the bucket when encryption is on. A 64-byte header,
// then the plaintext in 64 KiB chunks, each sealed with ChaCha20-Poly1305 under a per-file key. The bot side
// reads and writes the same bytes, so every constant here is part of the wire format.

#include "Quandrel/core/util/Bytes.h"
#include "Quandrel/core/crypto/Crypto.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quandrel::ContentCrypt {

constexpr std::uint8_t formatVersion = 1;
constexpr std::int64_t chunkSize = 65536;
constexpr std::size_t headerLength = 64;
constexpr std::size_t tagLength = 16;
constexpr std::size_t fileSaltLength = 32;
constexpr std::size_t chunkNonceLength = 12;
constexpr std::string_view magic = "QNCR";
// rclone's published crypt file magic: "RCLONE" and two zero bytes.
constexpr std::string_view legacyRcloneCryptHeader{"RCLONE\0\0", 8};

// Key-derivation labels, shared with the bot side; changing one makes every stored file unreadable.
constexpr std::string_view masterLabel = "quandrel-crypt-v1";
constexpr std::string_view fileLabel = "quandrel-crypt-v1-file";
constexpr std::string_view nonceLabel = "quandrel-crypt-v1-nonce";

// The format's own failures. An AEAD that does not open is not one of them: it arrives as Crypto::AeadError.
class CryptError : public std::runtime_error {
public:
    enum class Kind {
        unsupportedVersion,
        unsupportedFlags,
        unsupportedChunkSize,
        lengthMismatch,
        invalidSalt,
        shortHeader,
        notQuandrelCrypt,
        invalidPlaintextSize,
        corruptChunk,
        legacyRcloneCrypt,
    };

    static CryptError unsupportedVersion(std::uint8_t version);
    static CryptError unsupportedFlags(std::uint8_t flags);
    static CryptError unsupportedChunkSize(std::int64_t chunkSize);
    static CryptError lengthMismatch(std::int64_t stored, std::int64_t expected);
    static CryptError invalidSalt();
    static CryptError shortHeader();
    static CryptError notQuandrelCrypt();
    static CryptError invalidPlaintextSize();
    static CryptError corruptChunk();
    static CryptError legacyRcloneCrypt();

    Kind kind() const { return m_kind; }
    // Payloads; each is 0 for the cases that do not carry it.
    std::uint8_t version() const { return m_kind == Kind::unsupportedVersion ? std::uint8_t(m_first) : 0; }
    std::uint8_t flags() const { return m_kind == Kind::unsupportedFlags ? std::uint8_t(m_first) : 0; }
    std::int64_t chunkSize() const { return m_kind == Kind::unsupportedChunkSize ? m_first : 0; }
    std::int64_t stored() const { return m_kind == Kind::lengthMismatch ? m_first : 0; }
    std::int64_t expected() const { return m_kind == Kind::lengthMismatch ? m_second : 0; }

    bool operator==(const CryptError& other) const {
        return m_kind == other.m_kind && m_first == other.m_first && m_second == other.m_second;
    }

private:
    CryptError(Kind kind, const std::string& message, std::int64_t first = 0, std::int64_t second = 0);

    Kind m_kind;
    std::int64_t m_first;
    std::int64_t m_second;
};

struct Header {
    std::uint8_t version = 0;
    std::uint8_t flags = 0;
    std::int64_t chunkSize = 0;
    std::int64_t plaintextSize = 0;
    Bytes fileSalt;
    // The 64 header bytes as read; every chunk authenticates them.
    Bytes header;

    // Reads the first 64 bytes of data (the whole file may be passed). Throws CryptError.
    static Header parse(ByteView data);

    bool operator==(const Header&) const = default;
};

// Source of the random file salt.
using RandomSource = std::function<Bytes(std::size_t)>;

// Encrypts a whole body. Without a salt, 32 fresh bytes come from `random`. Throws CryptError::invalidSalt
// when the salt is not 32 bytes.
Bytes encrypt(ByteView plaintext, std::string_view passphrase, std::string_view password2,
              std::optional<ByteView> fileSalt = std::nullopt, const RandomSource& random = Crypto::randomBytes);

// Refuses legacy rclone crypt objects, then decryptV1.
Bytes decrypt(ByteView data, std::string_view passphrase, std::string_view password2);

// Throws CryptError for a malformed file and Crypto::AeadError for a chunk that does not authenticate
// (wrong passphrase, altered or reordered data).
Bytes decryptV1(ByteView data, std::string_view passphrase, std::string_view password2);

// 64 + n + 16 × ceil(n / c). Throws std::invalid_argument for a negative size or a chunk size below 1 and
// std::overflow_error when the result does not fit.
std::int64_t encryptedSize(std::int64_t plaintextSize, std::int64_t chunkSize);

// The inverse of encryptedSize, or none when no plaintext length has that stored length. Throws
// std::invalid_argument for a chunk size below 1.
std::optional<std::int64_t> plaintextSize(std::int64_t encryptedSize, std::int64_t chunkSize);

bool isCryptV1(ByteView data);
bool isLegacyRcloneCrypt(ByteView data);

// The 64 header bytes for a file of plaintextSize bytes. Throws CryptError::invalidSalt for a salt that is not
// 32 bytes and std::invalid_argument for a negative size.
Bytes makeHeader(std::int64_t plaintextSize, ByteView fileSalt);

Bytes deriveMasterKey(std::string_view passphrase, std::string_view password2);
Bytes deriveFileKey(ByteView masterKey, ByteView fileSalt);
Bytes chunkNonce(ByteView fileKey, std::uint64_t index);

// Opens one chunk record (ciphertext and tag) of the file whose 64 header bytes are given.
Bytes openChunk(ByteView record, ByteView fileKey, ByteView header, std::uint64_t index);

// Crypt v1 one chunk at a time, for bodies too large to hold in memory: the same header and the same records as
// encrypt and decryptV1, with the key derived once per file.
class Sealer {
public:
    // A new file of `plaintextSize` bytes with a random salt (or the given 32-byte one). Throws as encrypt.
    Sealer(std::int64_t plaintextSize, std::string_view passphrase, std::string_view password2,
           std::optional<ByteView> fileSalt = std::nullopt, const RandomSource& random = Crypto::randomBytes);
    ~Sealer();
    Sealer(const Sealer&) = delete;
    Sealer& operator=(const Sealer&) = delete;

    // The 64 header bytes that begin the file.
    const Bytes& header() const;
    // Seals chunk `index` (chunkSize bytes, the last one 1 to chunkSize) into `out`, which has room for the
    // chunk and its tag.
    void seal(std::uint64_t index, ByteView chunk, std::uint8_t* out);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

class Opener {
public:
    // `header` holds at least the file's first 64 bytes. Throws what Header::parse throws, and
    // CryptError::invalidPlaintextSize when the file's stored length would not fit.
    Opener(ByteView header, std::string_view passphrase, std::string_view password2);
    ~Opener();
    Opener(const Opener&) = delete;
    Opener& operator=(const Opener&) = delete;

    const Header& parsed() const;
    // The length decryptV1 expects of the whole file.
    std::int64_t storedSize() const;
    // Opens record `index` (its chunk's length plus the tag) into `out`. Throws as decryptV1.
    void open(std::uint64_t index, ByteView record, std::uint8_t* out);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace quandrel::ContentCrypt
