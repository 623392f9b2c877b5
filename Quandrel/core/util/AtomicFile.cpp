#include "Quandrel/core/util/AtomicFile.h"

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

std::optional<std::string> readWholeFile(const std::filesystem::path& path) noexcept {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> contents;
    try {
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            std::string data;
            char chunk[65536];
            for (;;) {
                const ssize_t got = ::read(fd, chunk, sizeof chunk);
                if (got > 0) {
                    data.append(chunk, static_cast<std::size_t>(got));
                } else if (got == 0) {
                    contents = std::move(data);
                    break;
                } else if (errno != EINTR) {
                    break;
                }
            }
        }
    } catch (...) {
        // Out of memory for a huge file: treated like any other unreadable file.
        contents.reset();
    }
    ::close(fd);
    return contents;
}

bool writeFileAtomically(const std::filesystem::path& target, std::string_view contents) noexcept {
    try {
        std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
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
