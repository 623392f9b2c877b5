#pragma once

#include "Quandrel/core/crypto/ContentCrypt.h"
#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/core/model/FileStamp.h"
#include "Quandrel/core/net/CancellationToken.h"
#include "Quandrel/storage/S3BodySource.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <sys/stat.h>

namespace quandrel {

// One read of a local file for an upload. The size and modification time are those of the file as opened, the
// bytes are read front to back exactly once (sealed as Crypt v1 chunk by chunk when asked) and hashed as read,
// so what is signed, what is sent and what is recorded all describe the same bytes, however the file changes
// meanwhile. At most one piece (a part) is held at a time.
class UploadReader : public S3BodySource {
public:
    struct Encryption {
        std::string passphrase;
        std::string password2;
    };

    // Opens the file; throws std::filesystem::filesystem_error when it cannot be opened or is no regular file.
    // With `cancellation`, a quit ends the read between two pieces with CancelledError.
    explicit UploadReader(std::filesystem::path file, const CancellationToken* cancellation = nullptr);

    // Throws FileChangedError when the file as opened is not the version `scanned` describes (its size or
    // modification time differ): it changed since a pass looked at it, and may be half written.
    void expectVersion(const FileStamp& scanned) const;
    ~UploadReader() override;
    UploadReader(const UploadReader&) = delete;
    UploadReader& operator=(const UploadReader&) = delete;

    // Sends the body as Crypt v1 (a new random salt); before the first next(). Throws as ContentCrypt::encrypt.
    void encrypt(const Encryption& encryption);

    // The file's size when it was opened: the size that is signed.
    std::int64_t plainSize() const { return m_plainSize; }
    // The length of the body sent: the plain size, or the Crypt v1 length of it.
    std::int64_t storedSize() const { return m_storedSize; }

    // Throws FileChangedError as soon as the file is seen to change (written to, cut short) after it was opened:
    // what was read so far belongs to no version of it, and the upload must not complete.
    ByteView next(std::size_t length) override;

    // The stamp of what was read: the size and modification time of the file as opened, the SHA-256 of its bytes.
    // Valid once the whole body was read.
    FileStamp sentStamp() const;

private:
    void readPlain(std::uint8_t* out, std::size_t length);
    void fill(std::uint8_t* out, std::size_t length);

    std::filesystem::path m_file;
    const CancellationToken* m_cancellation = nullptr;
    int m_fd = -1;
    // The file as opened; every piece read is checked against it.
    struct stat m_opened {};
    std::int64_t m_plainSize = 0;
    std::int64_t m_mtimeMs = 0;
    std::int64_t m_storedSize = 0;
    std::int64_t m_plainRead = 0;
    Crypto::Sha256Stream m_hash;
    std::optional<std::string> m_hashHex;
    Bytes m_buffer;

    // Encrypted bodies: the header, then one sealed record after the other; `m_pending` is what is left of the
    // last one made.
    std::unique_ptr<ContentCrypt::Sealer> m_sealer;
    bool m_headerSent = false;
    std::uint64_t m_chunkIndex = 0;
    Bytes m_chunk;
    Bytes m_record;
    ByteView m_pending;
};

} // namespace quandrel
