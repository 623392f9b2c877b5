#include "Quandrel/sync/driver/FolderLayout.h"

#include "Quandrel/core/model/Folder.h"
#include "Quandrel/sync/driver/ArchiveMigration.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <system_error>

namespace quandrel::FolderLayout {

void ensure(const std::filesystem::path& root) {
    try {
        ArchiveMigration::migrateDoneFolder(root);
    } catch (const std::exception&) {
        // done/ stays where it is and every pass tries the migration again.
    }

    std::error_code ignored;
    for (Folder folder : Folders::synced) {
        const std::filesystem::path dir = root / Folders::rawValue(folder);
        std::filesystem::create_directories(dir, ignored);
        // O_EXCL: an existing .keep is never touched, not even truncated.
        const int fd = ::open((dir / ".keep").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    std::filesystem::create_directories(root / Folders::rawValue(Folder::archive) / "screenshots", ignored);
}

} // namespace quandrel::FolderLayout
