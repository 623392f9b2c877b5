#pragma once

#include "Quandrel/core/model/FileStamp.h"
#include "Quandrel/core/net/HttpBodySink.h"
#include "Quandrel/core/util/BackgroundBlocks.h"
#include "Quandrel/sync/transfer/BodyDecoder.h"
#include "Quandrel/sync/transfer/WriteBack.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quandrel {

// A download on its way to the user's file. The body is written into a temporary file in the target's folder,
// under a name that begins with "." (so no scan, plan or upload ever sees it), decrypted chunk by chunk when the
// download rule asks for it, and hashed beside the writing. A large one is written to its file on a thread of its own
// while the rest arrives, and out to the disk stretch by stretch beside that (WriteBack); a failure of the disk found
// there ends the download.
// commit() flushes it (to the disk when it replaces a file or is large) and puts it in the target's place; until
// then the target stays as it was, and a writer that is not committed removes its temporary file.
//
// The download replaces only what its pass planned to replace. A file that took the target's name meanwhile
// (saved by another program, dropped on the menu) or a planned one that changed since the pass looked is the
// user's newer work: it is kept beside the download under a conflict name, never overwritten.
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
    // Throws the file system's error (one of the write-back beside it among them), the passphrase's, or the Crypt v1
    // errors of ContentCrypt::decrypt.
    void write(ByteView bytes) override;

    // Ends the body (a Crypt v1 body that is cut short or too long fails as ContentCrypt::decrypt does); when the
    // target exists, gives it the target's permissions; when the target exists or the file is large, waits until the
    // file is on the disk; puts it at the target.
    // `planned` is the file the pass saw at the target (none: no file), which it may replace. Anything else found
    // there is moved to `asideName` in the same folder and named by keptAside(). Returns the stamp of the file
    // written: size and modification time from the file, the SHA-256 of the bytes written. Throws the file
    // system's error (something at `asideName` already among them); the target then holds what it held.
    FileStamp commit(const std::optional<FileStamp>& planned, const std::string& asideName);

    // Whether the committed file's bytes or its name may not be on the disk yet: a small download's are left to
    // one flush of the file system before a record of it is saved, cheaper for many of them than a flush of each.
    // A large one's were written out as it arrived, and commit() flushed the rest and its folder itself.
    bool needsFlush() const { return m_needsFlush; }

    // Where commit() kept a file it found at the target instead of the planned one; none when there was none.
    const std::optional<std::filesystem::path>& keptAside() const { return m_keptAside; }

    // The body's length as received (the stored form, before decryption).
    std::int64_t receivedBytes() const { return m_body.receivedBytes(); }

private:
    // Writes a piece of the plaintext at the end of the file: on the receiving thread for a small file's start,
    // later on the writes' own thread.
    void writeOut(ByteView plain);
    // Puts the temporary file at the target, replacing only `planned`.
    void place(std::optional<FileStamp> planned, const std::string& asideName);
    // The file that was at the target now lies at the temporary name: kept under a free conflict name.
    void keepAside(const std::string& asideName);
    // Moves `file` to `asideName` in the target's folder, never over anything, and notes it in keptAside().
    void moveAside(const std::filesystem::path& file, const std::string& asideName);

    std::filesystem::path m_target;
    std::filesystem::path m_temporary;
    int m_fd = -1;
    bool m_committed = false;
    bool m_needsFlush = true;
    std::optional<std::filesystem::path> m_keptAside;
    BodyDecoder m_body;
    WriteBack m_writeBack;
    // The plaintext on its way to writeOut(), which feeds m_writeBack: declared after it, so ended before it.
    BackgroundBlocks m_writes;
};

} // namespace quandrel
