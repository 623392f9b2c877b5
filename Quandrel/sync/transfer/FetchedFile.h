#pragma once

// A fetched body written into a new file of its own as it arrives, so that no more than a piece (a chunk, when it is
// decrypted) is ever held, whatever the body's size and whether or not its answer announced a length.

#include "Quandrel/core/net/HttpBodySink.h"
#include "Quandrel/sync/local/FileDescriptor.h"
#include "Quandrel/sync/transfer/BodyDecoder.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quandrel {

class FetchedFile : public HttpBodySink {
public:
    // Creates the file at `path`, where nothing may be yet. With `decrypt` the body is decrypted as Crypt v1 (the
    // legacy rclone header refused); without, it is written as fetched, whatever it looks like.
    FetchedFile(std::filesystem::path path, bool decrypt, BodyDecoder::Passphrases passphrases);
    // Removes the file unless it was kept: a body that failed its checks on the way, or did not decrypt, leaves
    // nothing behind.
    ~FetchedFile() override;
    FetchedFile(const FetchedFile&) = delete;
    FetchedFile& operator=(const FetchedFile&) = delete;

    void begin() override;
    // Throws the file system's error, the passphrase's, or the Crypt v1 errors of ContentCrypt::decrypt.
    void write(ByteView bytes) override;

    // Ends the body (a Crypt v1 body that is cut short or too long fails as ContentCrypt::decrypt does) and closes
    // the file, which then stays. Returns the number of bytes the file holds.
    std::int64_t keep();

private:
    void writeOut(ByteView bytes);

    std::filesystem::path m_path;
    FileDescriptor m_file;
    std::optional<BodyDecoder> m_decoder;
    std::int64_t m_written = 0;
    bool m_kept = false;
};

} // namespace quandrel
