#include "Quandrel/sync/DownloadWriter.h"

#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/core/util/AtomicFile.h"
#include "Quandrel/sync/LocalFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quandrel {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

} // namespace

DownloadWriter::DownloadWriter(std::filesystem::path target, bool alwaysDecrypt, Passphrases passphrases)
    : m_target(std::move(target)),
      m_body(alwaysDecrypt, std::move(passphrases), [this](ByteView plain) { writeOut(plain); }) {
    m_temporary = m_target.parent_path() / (std::string(temporaryPrefix) + Crypto::hex(Crypto::randomBytes(8)));
    // Opened here, after the decoder, so that a decoder that cannot start leaves no temporary file behind.
    // NOLINTNEXTLINE(cppcoreguidelines-prefer-member-initializer)
    m_fd = ::open(m_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (m_fd < 0) {
        fail("Couldn't write the file", m_target, errno);
    }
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
    if (m_body.receivedBytes() > 0 && (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) != 0)) {
        fail("Couldn't write the file", m_target, errno);
    }
    m_body.begin();
}

void DownloadWriter::write(ByteView bytes) {
    m_body.write(bytes);
}

void DownloadWriter::writeOut(ByteView plain) {
    writeToEnd(m_fd, m_target, asText(plain));
}

FileStamp DownloadWriter::commit() {
    const std::string hash = m_body.finish();
    // A file that is replaced keeps the permissions the user gave it, and the new content is on the disk before
    // it takes the name, so that not even a power cut leaves a cut-off file where the old one was. A new file
    // replaces nothing: its write-back is started, not waited for, which costs a download of many small results
    // a few milliseconds less each; the driver flushes the file system once before it saves a record of them.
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
                     std::nullopt, hash};
}

} // namespace quandrel
