/*
 * Reads a local file once, from front to back, and hands it out in pieces of the length the caller
 * asks for. next() fills its buffer through fill(), which takes plaintext directly from
 * readPlain() or cuts it from sealed records. readPlain() is the one place that touches the file's
 * bytes: it checks for changes, hashes and counts. encrypt() must come before the first read, and
 * sentStamp() works once the last plaintext byte has been hashed.
 */
#include "Quandrel/sync/transfer/UploadReader.h"

#include "Quandrel/core/util/FileError.h"
#include "Quandrel/sync/local/FileChangedError.h"
#include "Quandrel/sync/local/LocalFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quandrel {

namespace {

constexpr std::size_t maxReadPiece = std::size_t{1} << 20;

} // namespace

// O_NONBLOCK keeps the open itself from hanging on a pipe that has no writer; the file type is
// checked only afterwards.
UploadReader::UploadReader(std::filesystem::path file, const CancellationToken* cancellation)
    : m_file(std::move(file)), m_cancellation(cancellation),
      m_fd(::open(m_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
    if (m_fd < 0) {
        throwFileError("Couldn't open the file", m_file, errno);
    }
    if (::fstat(m_fd, &m_opened) != 0) {
        // Saved first, because close() may overwrite errno.
        const int error = errno;
        ::close(m_fd);
        throwFileError("Couldn't read the file's attributes", m_file, error);
    }
    if (!S_ISREG(m_opened.st_mode)) {
        ::close(m_fd);
        // Reading a pipe or a device would block or never end; only regular files are synced.
        throwFileError("Couldn't read the file", m_file, EINVAL);
    }
    m_plainSize = static_cast<std::int64_t>(m_opened.st_size);
    m_mtimeMs = LocalFiles::millisecondsSince1970(m_opened.st_mtim);
    m_storedSize = m_plainSize;
    // An empty file has no bytes to read, so its hash is finished here and sentStamp() works
    // without a read.
    if (m_plainSize == 0) {
        m_hashHex = m_hash.finishHex();
    }
}

void UploadReader::expectVersion(const FileStamp& scanned) const {
    if (scanned.size != m_plainSize || scanned.mtimeMs != m_mtimeMs) {
        throw FileChangedError(m_file);
    }
}

UploadReader::~UploadReader() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void UploadReader::encrypt(const Encryption& encryption) {
    if (m_plainRead > 0 || m_headerSent) {
        throw std::logic_error("encryption chosen after the upload began");
    }
    m_sealer = std::make_unique<ContentCrypt::Sealer>(m_plainSize, encryption.passphrase, encryption.password2);
    m_storedSize = ContentCrypt::encryptedSize(m_plainSize, ContentCrypt::chunkSize);
    m_chunk.resize(static_cast<std::size_t>(ContentCrypt::chunkSize));
    // Room for the largest record: a full chunk plus its tag.
    m_record.resize(m_chunk.size() + ContentCrypt::tagLength);
}

// The view points into m_buffer, so its bytes last only until the next call.
ByteView UploadReader::next(std::size_t length) {
    if (m_buffer.size() < length) {
        m_buffer.resize(length);
    }
    fill(m_buffer.data(), length);
    return ByteView(m_buffer.data(), length);
}

void UploadReader::fill(std::uint8_t* out, std::size_t length) {
    if (!m_sealer) {
        readPlain(out, length);
        return;
    }
    std::size_t filled = 0;
    // Piece lengths need not match record lengths. With 100 bytes pending and 60 asked for, 60 are
    // copied and 40 stay in m_pending for the next call; with 150 asked for, the 100 are used up
    // and another record is sealed for the remaining 50.
    while (filled < length) {
        if (m_pending.empty()) {
            if (!m_headerSent) {
                m_pending = m_sealer->header();
                m_headerSent = true;
            } else {
                const auto chunk = static_cast<std::size_t>(
                    std::min<std::int64_t>(ContentCrypt::chunkSize, m_plainSize - m_plainRead));
                // Header and all records are used up: the caller asked for more than storedSize().
                if (chunk == 0) {
                    throw std::logic_error("read past the end of the upload");
                }
                readPlain(m_chunk.data(), chunk);
                m_sealer->seal(m_chunkIndex++, ByteView(m_chunk.data(), chunk), m_record.data());
                m_pending = ByteView(m_record.data(), chunk + ContentCrypt::tagLength);
            }
        }
        const std::size_t take = std::min(m_pending.size(), length - filled);
        std::memcpy(out + filled, m_pending.data(), take);
        m_pending = m_pending.subspan(take);
        filled += take;
    }
}

void UploadReader::readPlain(std::uint8_t* out, std::size_t length) {
    if (static_cast<std::int64_t>(length) > m_plainSize - m_plainRead) {
        throw std::logic_error("read past the end of the upload");
    }
    std::size_t got = 0;
    // A short read just continues the loop: 2.5 MiB takes at least three reads, of 1, 1 and 0.5
    // MiB.
    while (got < length) {
        // A part is several MiB; read in smaller pieces, so that a quit never waits for a whole part from a slow disk.
        LocalFiles::throwIfCancelled(m_cancellation);
        const ssize_t n = ::read(m_fd, out + got, std::min(length - got, maxReadPiece));
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            // The file was cut after it was opened: what was signed can no longer be sent.
            throw FileChangedError(m_file);
        } else if (errno != EINTR) {
            throwFileError("Couldn't read the file", m_file, errno);
        }
        // Someone writing the file meanwhile makes what was read a mix of versions, or a front part of one that
        // is still growing: the bot must never receive it.
        struct stat now {};
        if (::fstat(m_fd, &now) != 0) {
            throwFileError("Couldn't read the file's attributes", m_file, errno);
        }
        if (!LocalFiles::sameVersion(m_opened, now)) {
            throw FileChangedError(m_file);
        }
    }
    // Reached only when every read passed the version check, so the hash covers just the bytes
    // that are handed on.
    m_hash.update(ByteView(out, length));
    m_plainRead += static_cast<std::int64_t>(length);
    if (m_plainRead == m_plainSize) {
        m_hashHex = m_hash.finishHex();
    }
}

FileStamp UploadReader::sentStamp() const {
    // The hash exists only after the last plaintext byte was read, so a partial upload gets no
    // stamp.
    if (!m_hashHex) {
        throw std::logic_error("the upload was not read to its end");
    }
    return FileStamp{m_plainSize, m_mtimeMs, std::nullopt, *m_hashHex};
}

} // namespace quandrel
