/*
 * Gives the caller a folder under XDG_RUNTIME_DIR or the system's temporary directory that the
 * effective user owns with mode 0700. The order matters: mkdir, then the lstat checks of type and
 * owner, and chmod last, because chmod follows links.
 */
#include "Quandrel/core/util/PrivateTemporaryFolder.h"

#include "Quandrel/core/util/FileError.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace quandrel {

namespace {

namespace fs = std::filesystem;

fs::path temporaryBase() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty variable counts as unset.
    if (runtime != nullptr && *runtime != '\0') {
        return fs::path(runtime);
    }
    return fs::temp_directory_path();
}

} // namespace

fs::path privateTemporaryFolder(std::string_view name) {
    fs::path folder = temporaryBase() / fs::path(name);
    fs::create_directories(folder.parent_path());
    // A folder that already exists is reused, provided it passes the checks below.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throwFileError("Couldn't create the temporary folder", folder, errno);
    }
    // lstat, so a link planted under this name is seen as the link, never as the folder it points to.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        throwFileError("Couldn't read the temporary folder's attributes", folder, errno);
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        throwFileError("Refusing the temporary folder: it is not a folder of this user", folder, EACCES);
    }
    // The mask 07777 also covers the set-id and sticky bits, so 01700 is reset just as 0755 is.
    if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        throwFileError("Couldn't make the temporary folder private", folder, errno);
    }
    return folder;
}

} // namespace quandrel
