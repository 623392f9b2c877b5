#include "Quandrel/core/ProgramLog.h"

#include "Quandrel/core/Unicode.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quandrel {

namespace {

constexpr std::size_t keptCharacters = 80'000;
constexpr std::string_view noLogText = "No log yet.";

// One lock for every append in the process: each append is a read-cut-write of the whole file, and two of them
// running at once would lose one writer's text.
std::mutex& appendMutex() {
    static std::mutex mutex;
    return mutex;
}

std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    // No HOME in the environment (a bare service launch): fall back to the account's entry.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return found->pw_dir;
    }
    return {};
}

// The whole contents of a regular file, or none when it cannot be read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> contents;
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
    ::close(fd);
    return contents;
}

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

// Writes a temporary file beside the target and renames it over the target, so that a reader sees either the old
// or the new file whole. On any failure the target is left untouched and the temporary file removed.
bool replaceFileAtomically(const std::filesystem::path& target, std::string_view contents) {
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
}

std::optional<std::string> readLogContents(const std::filesystem::path& path) {
    auto contents = readWholeFile(path);
    if (contents && !Unicode::isValidUtf8(*contents)) {
        return std::nullopt;
    }
    return contents;
}

} // namespace

std::filesystem::path logFilePath() {
    const auto home = homeDirectory();
    if (home.empty()) {
        return {};
    }
    return home / ".quandrel" / "quandrel.log";
}

void appendToLogFile(std::string_view text) noexcept {
    // The log is best effort by design: a failure here must never turn into a second error for the caller, who is
    // usually already reporting one.
    try {
        const std::lock_guard lock(appendMutex());
        const auto path = logFilePath();
        if (path.empty()) {
            return;
        }
        std::error_code ignored;
        std::filesystem::create_directories(path.parent_path(), ignored);

        std::string contents = Unicode::suffixGraphemes(readLogContents(path).value_or(std::string()), keptCharacters);
        // Texts from outside (server bodies, file names) may hold bytes that are not UTF-8; written unchanged they
        // would make the whole log unreadable and the next append would discard it.
        contents += Unicode::isValidUtf8(text) ? std::string(text) : Unicode::sanitizeUtf8(text);
        replaceFileAtomically(path, contents);
    } catch (...) {
        // Out of memory or a path that cannot be formed: the old file stays as it was.
    }
}

std::string readLogFile() noexcept {
    try {
        const auto path = logFilePath();
        if (!path.empty()) {
            if (auto contents = readLogContents(path)) {
                return std::move(*contents);
            }
        }
    } catch (...) {
        // Reading is best effort like writing; fall through to the placeholder.
    }
    return std::string(noLogText);
}

} // namespace quandrel
