#pragma once

// The file operations of the sync engine, each throwing std::filesystem::filesystem_error with the system's own
// description when it fails. Whole-file reads are readWholeFileOrThrow (core/util/AtomicFile.h).

#include "Quandrel/core/model/FileStamp.h"
#include "Quandrel/core/net/CancellationToken.h"
#include "Quandrel/core/util/Bytes.h"

#include <ctime>
#include <filesystem>
#include <optional>

#include <sys/stat.h>

namespace quandrel::LocalFiles {

// Creates the file and copies the file at `source` into it, piece by piece; false, writing nothing, when something
// already exists at `path` (a dangling link included). A copy that fails removes the partial file.
bool copyToNewFile(const std::filesystem::path& source, const std::filesystem::path& path);

// A file time in milliseconds since 1970, cut toward zero: the modification time of stamps.
std::int64_t millisecondsSince1970(const struct timespec& time);

// Renames `from` to `to` unless something already exists at `to`, by the safest means the file system offers:
// the no-replace rename, else a hard link and the removal of the old name, else (exFAT, vfat, many FUSE mounts
// refuse both) a look at `to` and a plain rename, accepting the short moment in between. Returns 0, or the
// system's error number: EEXIST when the name is taken, and nothing moved. An old name that cannot be removed after
// the link fails the move with the removal's error, and the link is undone; one already gone then leaves the move
// done.
int moveIfFree(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

// moveIfFree, throwing its error: EEXIST when something already exists at `to` instead of replacing it.
void moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Size, modification time (milliseconds since 1970, cut toward zero) and SHA-256 of the file at `path`,
// following links and hashing through a fixed buffer. None when nothing can be seen at the path or it is not a
// regular file (a folder, a pipe, a device): only regular files are synced, and reading a pipe would block.
// With `cancellation`, a quit ends the read between two pieces with CancelledError. With `changedWhileRead`, it
// is set when the file's size or modification time changed while it was hashed (someone is still writing it):
// the size and time are then the later ones, and the hash belongs to no version of the file.
std::optional<FileStamp> stampRegularFile(const std::filesystem::path& path,
                                          const CancellationToken* cancellation = nullptr,
                                          bool* changedWhileRead = nullptr);

// Whether two looks at one open file (fstat) found it unchanged: the same size and modification time.
bool sameVersion(const struct stat& before, const struct stat& after);

// Throws CancelledError once `cancellation` (when given) is cancelled: the check between the pieces of a long
// local read, so that a quit never waits for a whole file.
void throwIfCancelled(const CancellationToken* cancellation);

} // namespace quandrel::LocalFiles
