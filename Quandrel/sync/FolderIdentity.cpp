/*
 * Identifies a folder by its inode number plus birth time, and gives nothing when the path can't
 * be queried or isn't a directory.
 */
#include "Quandrel/sync/FolderIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace quandrel::FolderIdentity {

std::optional<std::string> of(const std::filesystem::path& path) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO | STATX_BTIME, &info) != 0 ||
        (info.stx_mask & STATX_TYPE) == 0 || !S_ISDIR(info.stx_mode)) {
        return std::nullopt;
    }
    std::string identity = std::to_string(info.stx_ino);
    // A freed inode number can be reused, so the birth time, where reported, tells a recreated
    // folder apart.
    if ((info.stx_mask & STATX_BTIME) != 0) {
        identity += ":" + std::to_string(info.stx_btime.tv_sec) + "." + std::to_string(info.stx_btime.tv_nsec);
    }
    return identity;
}

} // namespace quandrel::FolderIdentity
