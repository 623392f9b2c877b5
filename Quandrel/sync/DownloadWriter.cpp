#include "Quandrel/sync/DownloadWriter.h"

#include "Quandrel/sync/LocalFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace quandrel {

namespace {

// Enough of the body's start for the download rule: the Crypt v1 magic and the legacy rclone header.
constexpr std::size_t leadLength = ContentCrypt::legacyRcloneCryptHeader.size();

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

} // namespace

DownloadWriter::DownloadWriter(std::filesystem::path target, bool alwaysDecrypt, Passphrases passphrases)
    : m_target(std::move(target)), m_alwaysDecrypt(alwaysDecrypt), m_passphrases(std::move(passphrases)) {
    m_temporary = m_target.parent_path() / (std::string(temporaryPrefix) + Crypto::hex(Crypto::randomBytes(8)));
    m_fd = ::open(m_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (m_fd < 0) {
        fail("Couldn't write the file", m_target, errno);
    }
    m_hash.emplace();
}

DownloadWriter::~DownloadWriter() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    if (!m_committed) {
        ::unlink(m_temporary.c_str());
    }
}

void DownloadWriter::begin() {
    if (m_received > 0 && (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) != 0)) {
        fail("Couldn't write the file", m_target, errno);
    }
    m_mode = Mode::undecided;
    m_received = 0;
    m_hash.emplace();
    m_lead.clear();
    m_header.clear();
    m_opener.reset();
    m_chunkIndex = 0;
    m_chunkCount = 0;
    m_recordFill = 0;
}

void DownloadWriter::write(ByteView bytes) {
    m_received += static_cast<std::int64_t>(bytes.size());
    if (m_mode == Mode::undecided) {
        const std::size_t take = std::min(leadLength - m_lead.size(), bytes.size());
        m_lead.insert(m_lead.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
        if (m_lead.size() < leadLength) {
            return;
        }
        decide();
    }
    feed(bytes);
}

void DownloadWriter::decide() {
    if (m_alwaysDecrypt || ContentCrypt::isCryptV1(m_lead) || ContentCrypt::isLegacyRcloneCrypt(m_lead)) {
        // As ContentCrypt::decrypt: the passphrase is needed first, then a legacy body is refused.
        const auto [passphrase, password2] = m_passphrases();
        if (ContentCrypt::isLegacyRcloneCrypt(m_lead)) {
            throw ContentCrypt::CryptError::legacyRcloneCrypt();
        }
        m_passphrase = passphrase;
        m_password2 = password2;
        m_mode = Mode::decrypt;
    } else {
        m_mode = Mode::plain;
    }
    const Bytes lead = std::move(m_lead);
    m_lead.clear();
    feed(lead);
}

void DownloadWriter::feed(ByteView bytes) {
    if (m_mode == Mode::plain) {
        writeOut(bytes);
    } else {
        decryptPiece(bytes);
    }
}

std::size_t DownloadWriter::recordLength(std::uint64_t index) const {
    const std::int64_t chunk = ContentCrypt::chunkSize;
    const std::int64_t rest = m_opener->parsed().plaintextSize - static_cast<std::int64_t>(index) * chunk;
    return static_cast<std::size_t>(std::min(chunk, rest)) + ContentCrypt::tagLength;
}

void DownloadWriter::decryptPiece(ByteView bytes) {
    while (!bytes.empty()) {
        if (!m_opener) {
            const std::size_t take = std::min(ContentCrypt::headerLength - m_header.size(), bytes.size());
            m_header.insert(m_header.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            bytes = bytes.subspan(take);
            if (m_header.size() < ContentCrypt::headerLength) {
                return;
            }
            m_opener = std::make_unique<ContentCrypt::Opener>(m_header, m_passphrase, m_password2);
            const auto plaintextSize = static_cast<std::uint64_t>(m_opener->parsed().plaintextSize);
            const auto chunk = static_cast<std::uint64_t>(ContentCrypt::chunkSize);
            m_chunkCount = plaintextSize / chunk + (plaintextSize % chunk != 0 ? 1 : 0);
            m_record.resize(static_cast<std::size_t>(chunk) + ContentCrypt::tagLength);
            m_plain.resize(static_cast<std::size_t>(chunk));
            continue;
        }
        if (m_chunkIndex >= m_chunkCount) {
            return; // more than the header announced: counted, and refused when the body ends
        }
        const std::size_t length = recordLength(m_chunkIndex);
        const std::size_t take = std::min(length - m_recordFill, bytes.size());
        std::memcpy(m_record.data() + m_recordFill, bytes.data(), take);
        m_recordFill += take;
        bytes = bytes.subspan(take);
        if (m_recordFill == length) {
            m_opener->open(m_chunkIndex, ByteView(m_record.data(), length), m_plain.data());
            writeOut(ByteView(m_plain.data(), length - ContentCrypt::tagLength));
            ++m_chunkIndex;
            m_recordFill = 0;
        }
    }
}

void DownloadWriter::writeOut(ByteView plain) {
    m_hash->update(plain);
    while (!plain.empty()) {
        const ssize_t written = ::write(m_fd, plain.data(), plain.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("Couldn't write the file", m_target, errno);
        }
        plain = plain.subspan(static_cast<std::size_t>(written));
    }
}

FileStamp DownloadWriter::commit() {
    if (m_mode == Mode::undecided) {
        decide();
    }
    if (m_mode == Mode::decrypt) {
        if (!m_opener) {
            (void)ContentCrypt::Header::parse(m_header); // too short for a header: fails as decryption does
        }
        if (m_received != m_opener->storedSize()) {
            throw ContentCrypt::CryptError::lengthMismatch(m_received, m_opener->storedSize());
        }
    }
    // A file that is replaced keeps the permissions the user gave it, and the new content is on the disk before
    // it takes the name, so that not even a power cut leaves a cut-off file where the old one was. A new file
    // replaces nothing: its write-back is started, not waited for, which costs a download of many small results
    // a few milliseconds less each.
    struct stat existing {};
    if (::stat(m_target.c_str(), &existing) == 0) {
        if (S_ISREG(existing.st_mode)) {
            ::fchmod(m_fd, existing.st_mode & 07777);
        }
        if (::fdatasync(m_fd) != 0) {
            fail("Couldn't write the file", m_target, errno);
        }
    } else {
        ::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE); // a hint: a refusal changes nothing
    }
    struct stat written {};
    if (::fstat(m_fd, &written) != 0) {
        fail("Couldn't read the file's attributes", m_target, errno);
    }
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) {
        fail("Couldn't write the file", m_target, errno);
    }
    if (::rename(m_temporary.c_str(), m_target.c_str()) != 0) {
        fail("Couldn't write the file", m_target, errno);
    }
    m_committed = true;
    return FileStamp{static_cast<std::int64_t>(written.st_size), LocalFiles::millisecondsSince1970(written.st_mtim),
                     std::nullopt, m_hash->finishHex()};
}

} // namespace quandrel
