#include "Quandrel/sync/local/FolderIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace quandrel::FolderIdentity {

std::optional<std::string> of(const std::filesystem::path& path) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO | STATX_BTIME, &info) != 0 ||
        (info.stx_mask & STATX_TYPE) == 0 || !S_ISDIR(info.stx_mode)) {
        return std::nullopt;
    }
    // Appended piece by piece: a chain of temporaries joined with + makes GCC 12 warn (-Wrestrict) in a Release
    // build about a copy inside the library that cannot overlap.
    std::string identity = std::to_string(info.stx_ino);
    if ((info.stx_mask & STATX_BTIME) != 0) {
        identity.append(":").append(std::to_string(info.stx_btime.tv_sec));
        identity.append(".").append(std::to_string(info.stx_btime.tv_nsec));
    }
    return identity;
}

} // namespace quandrel::FolderIdentity
