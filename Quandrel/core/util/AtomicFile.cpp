#include "Quandrel/core/util/AtomicFile.h"

#include "Quandrel/core/util/FileError.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quandrel {

namespace {

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace

void writeToEnd(int fd, const std::filesystem::path& path, std::string_view data) {
    if (!writeAll(fd, data)) {
        throwFileError("Couldn't write the file", path);
    }
}

void readToEnd(int fd, const std::filesystem::path& path, const std::function<void(std::string_view)>& consume) {
    std::array<char, 65536> chunk{};
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got > 0) {
            consume(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
        } else if (got == 0) {
            return;
        } else if (const int error = errno; error != EINTR) {
            throwFileError("Couldn't read the file", path, error);
        }
    }
}

namespace {

// The rest of `fd`, with room made up front for a regular file's full size.
std::string readRest(int fd, const std::filesystem::path& path, const struct stat* info) {
    std::string data;
    if (info != nullptr && S_ISREG(info->st_mode) && info->st_size > 0) {
        data.reserve(static_cast<std::size_t>(info->st_size));
    }
    readToEnd(fd, path, [&](std::string_view piece) { data.append(piece); });
    return data;
}

} // namespace

std::optional<std::string> readWholeFile(const std::filesystem::path& path) noexcept {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> contents;
    try {
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            contents = readRest(fd, path, &info);
        }
    } catch (...) {
        // A failed read, or out of memory for a huge file: treated like any other unreadable file.
        contents.reset();
    }
    ::close(fd);
    return contents;
}

std::string readWholeFileOrThrow(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throwFileError("Couldn't open the file", path);
    }
    try {
        struct stat info {};
        std::string contents = readRest(fd, path, ::fstat(fd, &info) == 0 ? &info : nullptr);
        ::close(fd);
        return contents;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

bool writeFileAtomically(const std::filesystem::path& target, std::string_view contents) noexcept {
    try {
        // The name is appended piece by piece: a literal joined to a temporary with + makes GCC 12 warn (-Wrestrict).
        std::string name = ".";
        name.append(target.filename().string()).append(".XXXXXX");
        std::string temporary = (target.parent_path() / name).string();
        const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        bool ok = writeAll(fd, contents) && ::fsync(fd) == 0;
        ok = (::close(fd) == 0) && ok;
        ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
        if (!ok) {
            ::unlink(temporary.c_str());
        }
        return ok;
    } catch (...) {
        // Only building the temporary name can throw (out of memory); nothing was written yet.
        return false;
    }
}

} // namespace quandrel
