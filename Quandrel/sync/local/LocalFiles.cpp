#include "Quandrel/sync/local/LocalFiles.h"

#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/core/util/AtomicFile.h"
#include "Quandrel/core/util/FileError.h"
#include "Quandrel/sync/local/FileDescriptor.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quandrel::LocalFiles {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& from, const std::filesystem::path& to,
                       int error) {
    throw std::filesystem::filesystem_error(what, from, to, std::error_code(error, std::generic_category()));
}

} // namespace

std::int64_t millisecondsSince1970(const struct timespec& time) {
    // Cut toward zero: a time before 1970 with a fraction of a millisecond rounds up to the next millisecond.
    const bool partialMillisecond = time.tv_nsec % 1'000'000 != 0;
    return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1'000'000 +
           (time.tv_sec < 0 && partialMillisecond ? 1 : 0);
}

bool copyToNewFile(const std::filesystem::path& source, const std::filesystem::path& path) {
    FileDescriptor from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (from.get() < 0) {
        throwFileError("Couldn't open the file", source);
    }
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        if (errno == EEXIST) {
            return false;
        }
        throwFileError("Couldn't write the file", path);
    }
    try {
        readToEnd(from.get(), source, [&](std::string_view piece) { writeToEnd(fd.get(), path, piece); });
        if (fd.close() != 0) {
            throwFileError("Couldn't write the file", path);
        }
    } catch (...) {
        // A cut-off copy would pass for the user's own file.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        throw;
    }
    return true;
}

int moveIfFree(const std::filesystem::path& from, const std::filesystem::path& to) noexcept {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // No flags on this file system: a hard link never replaces anything either. A folder has none (EPERM).
    if (::link(from.c_str(), to.c_str()) == 0) {
        // An old name that someone else removed since the link leaves the new one as the file's only name: the move
        // is done, and taking the new name back would lose the file.
        if (::unlink(from.c_str()) == 0 || errno == ENOENT) {
            return 0;
        }
        // Under both names the file would be no moved file but a second one, sent again under its old name.
        const int error = errno;
        ::unlink(to.c_str());
        return error;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) {
        return errno;
    }
    struct stat existing {};
    if (::lstat(to.c_str(), &existing) == 0) {
        return EEXIST;
    }
    if (errno != ENOENT) {
        return errno;
    }
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (const int error = moveIfFree(from, to); error != 0) {
        fail("Couldn't move the item", from, to, error);
    }
}

void throwIfCancelled(const CancellationToken* cancellation) {
    if (cancellation != nullptr && cancellation->isCancelled()) {
        throw CancelledError();
    }
}

bool sameVersion(const struct stat& before, const struct stat& after) {
    return before.st_size == after.st_size && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
           before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
}

std::optional<FileStamp> stampRegularFile(const std::filesystem::path& path, const CancellationToken* cancellation,
                                          bool* changedWhileRead) {
    struct stat info {};
    // Nothing to be seen there (a dangling link, a file removed since the folder was listed) is no file.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        throwFileError("Couldn't open the file", path);
    }
    // The attributes of what was opened, in case the name was replaced since the first look.
    if (::fstat(fd.get(), &info) != 0) {
        throwFileError("Couldn't read the file's attributes", path);
    }
    if (!S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    Crypto::Sha256Stream hash;
    readToEnd(fd.get(), path, [&](std::string_view piece) {
        throwIfCancelled(cancellation);
        hash.update(asBytes(piece));
    });
    if (changedWhileRead != nullptr) {
        struct stat after {};
        if (::fstat(fd.get(), &after) != 0) {
            throwFileError("Couldn't read the file's attributes", path);
        }
        *changedWhileRead = !sameVersion(info, after);
        info = after;
    }
    return FileStamp{static_cast<std::int64_t>(info.st_size), millisecondsSince1970(info.st_mtim), std::nullopt,
                     hash.finishHex()};
}

} // namespace quandrel::LocalFiles
