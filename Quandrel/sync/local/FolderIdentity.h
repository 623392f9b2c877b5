#pragma once

// Which folder stands at a path. A sync folder that was moved away, or lay on a disk not mounted yet, and was
// then made again (by this program at its start, by an import, by the user) is a different folder under the same
// name: the records of the files the old one held must not be read as deletions in the new one.

#include <filesystem>
#include <optional>
#include <string>

namespace quandrel::FolderIdentity {

// The folder's inode number and, where the file system keeps it, its birth time, as one text; none when no
// folder can be seen at `path` (following links). Inode numbers alone are reused soon after a folder is removed;
// the birth time tells a new folder from an old one that had the same number. The device number is left out: it
// changes between boots for some file systems and removable disks, while the folder stays the same.
std::optional<std::string> of(const std::filesystem::path& path);

} // namespace quandrel::FolderIdentity
