#pragma once

#include "Quandrel/core/model/FileStamp.h"
#include "Quandrel/core/net/HttpBodySink.h"
#include "Quandrel/sync/BodyDecoder.h"

#include <filesystem>
#include <string_view>

namespace quandrel {

// A download on its way to the user's file. The body is written into a temporary file in the target's folder,
// under a name that begins with "." (so no scan, plan or upload ever sees it), decrypted chunk by chunk when the
// download rule asks for it, and hashed as written. commit() flushes it (to the disk when it replaces a file) and
// renames it over the target; until then the target stays as it was, and a writer that is not committed removes
// its temporary file.
class DownloadWriter : public HttpBodySink {
public:
    using Passphrases = BodyDecoder::Passphrases;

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
    // target. Returns the stamp of the file written: size and modification time from the file, the SHA-256 of the
    // bytes written.
    FileStamp commit();

    // The body's length as received (the stored form, before decryption).
    std::int64_t receivedBytes() const { return m_body.receivedBytes(); }

private:
    void writeOut(ByteView plain);

    std::filesystem::path m_target;
    std::filesystem::path m_temporary;
    int m_fd = -1;
    bool m_committed = false;
    BodyDecoder m_body;
};

} // namespace quandrel
