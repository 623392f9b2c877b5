#pragma once

// Bringing files that the user hands to the application (drops, the desktop's "Send to Quandrel", opened
// files) into the inbox, under names that never overwrite anything already there.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quandrel {

class CancellationToken;

// Copies each regular file named by a file URL ("file:///home/u/a%20b.pdf") into root/inbox, creating the
// folder when missing, and returns the names given to the copies in input order. Texts that are not file URLs,
// paths where nothing exists, folders and other non-regular files are skipped.
//
// A pass may run at any moment, so a file never shows under its final name before it is whole: each copy is
// written to a hidden temporary name inside inbox/ (dot names take no part in a pass), flushed, and only then
// renamed to a free name, never replacing anything that took that name meanwhile.
//
// Throws std::filesystem::filesystem_error for the first failure (creating inbox/, or copying a file), and
// CancelledError when `cancellation` is cancelled between two chunks of a copy; copies already made stay, and
// the temporary file of the one in progress is removed.
std::vector<std::string> copyIntoInbox(const std::vector<std::string>& urls, const std::filesystem::path& root,
                                       const CancellationToken* cancellation = nullptr);

// Copies the regular file `source` into `folder` under `name`, or under the first free name after it (see
// uniqueDestination): written to a hidden temporary name there, flushed, then renamed without replacing
// anything, so that neither a pass nor a reader ever sees it cut off. Returns the copy's path; none when
// `source` is not a regular file. Throws as copyIntoInbox does; the temporary file never stays.
std::optional<std::filesystem::path> copyToFreeName(const std::filesystem::path& source,
                                                    const std::filesystem::path& folder, const std::string& name,
                                                    const CancellationToken* cancellation = nullptr);

// Removes the temporary files that a copy ended by a crash or a power cut left in root/inbox and in
// root/archive/screenshots.
void removeImportLeftovers(const std::filesystem::path& root);

// A path in `folder` where nothing exists yet: folder/name, else "<base>-2.<ext>", "<base>-3.<ext>" … The
// extension follows the last "." unless that dot starts the name; a name ending in "." has no extension
// ("notes." gives "notes.-2").
std::filesystem::path uniqueDestination(const std::filesystem::path& folder, const std::string& name);

} // namespace quandrel
