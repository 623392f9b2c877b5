#pragma once

// What the kernel's page cache holds of a file that is not yet on the disk, for the tests of the downloads' way
// to the disk: Linux's cachestat (6.5 and later), which the C library does not wrap yet.

#include <cstdint>
#include <filesystem>
#include <optional>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace quandrel::testing {

struct UnwrittenPages {
    std::uint64_t dirty = 0;     // written by the program, their write-back not started
    std::uint64_t writeback = 0; // on their way to the disk
};

// The pages of `file` between `offset` and `offset + length` not yet on the disk; none where the kernel cannot
// tell (older than 6.5) or the file lives in memory only (tmpfs: its pages stay dirty, there is no disk).
inline std::optional<UnwrittenPages> unwrittenPages(const std::filesystem::path& file, std::int64_t offset,
                                                    std::int64_t length) {
    constexpr long cachestatCall = 451; // the same number on every architecture
    struct {
        std::uint64_t offset;
        std::uint64_t length;
    } range{static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length)};
    struct {
        std::uint64_t cached, dirty, writeback, evicted, recentlyEvicted;
    } counts{};
    struct statfs fileSystem {};
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const bool known = fd >= 0 && ::fstatfs(fd, &fileSystem) == 0 && fileSystem.f_type != TMPFS_MAGIC &&
                       ::syscall(cachestatCall, fd, &range, &counts, 0) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return known ? std::optional(UnwrittenPages{counts.dirty, counts.writeback}) : std::nullopt;
}

} // namespace quandrel::testing
