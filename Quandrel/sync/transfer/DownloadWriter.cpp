#include "Quandrel/sync/transfer/DownloadWriter.h"

#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/core/util/AtomicFile.h"
#include "Quandrel/core/util/FileError.h"
#include "Quandrel/sync/local/FileDescriptor.h"
#include "Quandrel/sync/local/LocalFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quandrel {

namespace {

// The first MiB is written as it arrives; beyond it, MiB blocks wait for the writes' thread, a few at most.
constexpr BackgroundBlocks::Shape writeShape{std::size_t{1} << 20, std::size_t{1} << 20, 4};

bool flushFolder(const std::filesystem::path& folder) {
    const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

} // namespace

DownloadWriter::DownloadWriter(std::filesystem::path target, bool alwaysDecrypt, Passphrases passphrases)
    : m_target(std::move(target)),
      m_body(alwaysDecrypt, std::move(passphrases), [this](ByteView plain) { m_writes.feed(plain); }),
      m_writeBack(m_target), m_writes(writeShape, [this](ByteView plain) { writeOut(plain); }) {
    m_temporary = m_target.parent_path() / (std::string(temporaryPrefix) + Crypto::hex(Crypto::randomBytes(8)));
    // Opened here, after the decoder, so that a decoder that cannot start leaves no temporary file behind.
    // NOLINTNEXTLINE(cppcoreguidelines-prefer-member-initializer)
    m_fd = ::open(m_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (m_fd < 0) {
        throwFileError("Couldn't write the file", m_target, errno);
    }
}

DownloadWriter::~DownloadWriter() {
    // No write may reach the descriptor once it is closed (its number may be another file's by then).
    m_writes.drop();
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    if (!m_committed) {
        ::unlink(m_temporary.c_str());
    }
}

void DownloadWriter::begin() {
    // The earlier send's writes and write-back end before the file is emptied under them.
    m_writes.drop();
    m_writeBack.restart();
    if (m_body.receivedBytes() > 0 && (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) != 0)) {
        throwFileError("Couldn't write the file", m_target, errno);
    }
    m_body.begin();
}

void DownloadWriter::write(ByteView bytes) {
    m_body.write(bytes);
}

void DownloadWriter::writeOut(ByteView plain) {
    writeToEnd(m_fd, m_target, asText(plain));
    m_writeBack.wrote(m_fd, plain.size());
}

FileStamp DownloadWriter::commit(const std::optional<FileStamp>& planned, const std::string& asideName) {
    const std::string hash = m_body.finish();
    m_writes.drain();
    m_writeBack.windDown();
    // A file that is replaced keeps the permissions the user gave it, and the new content is on the disk before
    // it takes the name, so that not even a power cut leaves a cut-off file where the old one was. A small new
    // file replaces nothing: it is left to the one flush of the file system that the driver makes before it saves
    // a record of it, which writes out many small results for less than starting each one's write-back here
    // would cost. A large one is mostly written out already: flushing its rest and its folder here costs less
    // than that flush, which waits for every other program's unwritten files too.
    const bool large = m_writeBack.large();
    struct stat existing {};
    const bool replaces = ::stat(m_target.c_str(), &existing) == 0;
    if (replaces && S_ISREG(existing.st_mode)) {
        ::fchmod(m_fd, existing.st_mode & 07777);
    }
    if ((replaces || large) && ::fdatasync(m_fd) != 0) {
        throwFileError("Couldn't write the file", m_target, errno);
    }
    // What the write-back found wrong is not seen by the flush: the kernel reports an error once only.
    m_writeBack.finish();
    struct stat written {};
    if (::fstat(m_fd, &written) != 0) {
        throwFileError("Couldn't read the file's attributes", m_target, errno);
    }
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) {
        throwFileError("Couldn't write the file", m_target, errno);
    }
    place(planned, asideName);
    m_committed = true;
    // The new name (and any file kept aside) is on the disk once the folder is: a refusal leaves it to the flush.
    m_needsFlush = !large || !flushFolder(m_target.parent_path());
    return FileStamp{static_cast<std::int64_t>(written.st_size), LocalFiles::millisecondsSince1970(written.st_mtim),
                     std::nullopt, hash};
}

namespace {

// The file at `path` is still the one a pass saw: the same size and modification time, as the planner compares.
bool isPlannedFile(const std::filesystem::path& path, const FileStamp& planned) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<std::int64_t>(info.st_size) == planned.size &&
           LocalFiles::millisecondsSince1970(info.st_mtim) == planned.mtimeMs;
}

bool isFolder(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

void DownloadWriter::place(std::optional<FileStamp> planned, const std::string& asideName) {
    // A few rounds at most: each one that fails found the target changed by someone else in between.
    for (int round = 0; round < 4; ++round) {
        if (isFolder(m_target)) {
            throwFileError("Couldn't write the file", m_target, EISDIR);
        }
        if (!planned) {
            const int error = LocalFiles::moveIfFree(m_temporary, m_target);
            if (error == 0) {
                return;
            }
            if (error != EEXIST) {
                throwFileError("Couldn't write the file", m_target, error);
            }
        }
        // Something is at the target: swapped with the download in one step, so that nobody's write in between
        // is lost, then looked at where it now lies.
        if (::renameat2(AT_FDCWD, m_temporary.c_str(), AT_FDCWD, m_target.c_str(), RENAME_EXCHANGE) == 0) {
            if (planned && isPlannedFile(m_temporary, *planned)) {
                ::unlink(m_temporary.c_str());
            } else {
                keepAside(asideName);
            }
            return;
        }
        if (errno == ENOENT) {
            planned.reset(); // gone meanwhile: nothing left to replace
            continue;
        }
        if (errno != EINVAL && errno != ENOSYS) {
            throwFileError("Couldn't write the file", m_target, errno);
        }
        // No exchange on this file system: look, then rename, accepting the short moment in between.
        if (planned && isPlannedFile(m_target, *planned)) {
            if (::rename(m_temporary.c_str(), m_target.c_str()) != 0) {
                throwFileError("Couldn't write the file", m_target, errno);
            }
            return;
        }
        moveAside(m_target, asideName);
        planned.reset();
    }
    throwFileError("Couldn't write the file", m_target, EBUSY);
}

void DownloadWriter::keepAside(const std::string& asideName) {
    try {
        moveAside(m_temporary, asideName);
    } catch (const std::filesystem::filesystem_error&) {
        // Nowhere to keep it (a copy of that name is there already): the file goes back to its name and the
        // download is given up; a later pass tries again under a later name.
        ::renameat2(AT_FDCWD, m_temporary.c_str(), AT_FDCWD, m_target.c_str(), RENAME_EXCHANGE);
        throw;
    }
}

void DownloadWriter::moveAside(const std::filesystem::path& file, const std::string& asideName) {
    const std::filesystem::path aside = m_target.parent_path() / asideName;
    LocalFiles::moveWithoutReplacing(file, aside);
    m_keptAside = aside;
}

} // namespace quandrel
