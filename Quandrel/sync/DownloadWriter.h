#pragma once

#include "Quandrel/core/crypto/ContentCrypt.h"
#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/core/model/FileStamp.h"
#include "Quandrel/core/net/HttpBodySink.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quandrel {

// A download on its way to the user's file. The body is written into a temporary file in the target's folder,
// under a name that begins with "." (so no scan, plan or upload ever sees it), decrypted chunk by chunk when the
// download rule asks for it, and hashed as written. commit() flushes it (to the disk when it replaces a file) and
// renames it over the target; until then the target stays as it was, and a writer that is not committed removes
// its temporary file.
class DownloadWriter : public HttpBodySink {
public:
    // The two passphrases, asked for only when a body has to be decrypted (so their absence fails only then).
    using Passphrases = std::function<std::pair<std::string, std::string>()>;

    static constexpr std::string_view temporaryPrefix = ".quandrel-download-";

    // Creates the temporary file beside `target`. With `alwaysDecrypt` (encryption on) every body is decrypted;
    // otherwise only one that begins with the Crypt v1 magic or the legacy rclone header.
    DownloadWriter(std::filesystem::path target, bool alwaysDecrypt, Passphrases passphrases);
    ~DownloadWriter() override;
    DownloadWriter(const DownloadWriter&) = delete;
    DownloadWriter& operator=(const DownloadWriter&) = delete;

    void begin() override;
    // Throws the file system's error, the passphrase's, or the Crypt v1 errors of ContentCrypt::decrypt.
    void write(ByteView bytes) override;

    // Ends the body (a Crypt v1 body that is cut short or too long fails as ContentCrypt::decrypt does); when the
    // target exists, gives it the target's permissions and waits until it is on the disk; renames it over the
    // target. Returns the
    // stamp of the file written: size and modification time from the file, the SHA-256 of the bytes written.
    FileStamp commit();

    // The body's length as received (the stored form, before decryption).
    std::int64_t receivedBytes() const { return m_received; }

private:
    enum class Mode { undecided, plain, decrypt };

    void decide();
    void feed(ByteView bytes);
    void decryptPiece(ByteView bytes);
    void writeOut(ByteView plain);
    // The length of record `index`: its chunk of plaintext and the tag.
    std::size_t recordLength(std::uint64_t index) const;

    std::filesystem::path m_target;
    std::filesystem::path m_temporary;
    int m_fd = -1;
    bool m_committed = false;
    bool m_alwaysDecrypt;
    Passphrases m_passphrases;
    std::string m_passphrase;
    std::string m_password2;

    Mode m_mode = Mode::undecided;
    std::int64_t m_received = 0;
    std::optional<Crypto::Sha256Stream> m_hash;
    // The first bytes, held until the download rule can be decided on them.
    Bytes m_lead;

    // Decryption: the header as it arrives, then one record at a time.
    Bytes m_header;
    std::unique_ptr<ContentCrypt::Opener> m_opener;
    std::uint64_t m_chunkIndex = 0;
    std::uint64_t m_chunkCount = 0;
    Bytes m_record;
    std::size_t m_recordFill = 0;
    Bytes m_plain;
};

} // namespace quandrel
