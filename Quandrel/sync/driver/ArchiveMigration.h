#pragma once

// The archive folder was once called "done". Moves a legacy local done/ folder into archive/ and renames the
// remembered state keys to match.

#include "Quandrel/core/model/FileStamp.h"

#include <filesystem>

namespace quandrel::ArchiveMigration {

// Moves every item of root/done (except ".DS_Store") into root/archive unless archive/ already holds that name,
// then removes done/ when nothing but ".DS_Store" and ".keep" is left in it. Returns at once when root/done is
// not a folder. Throws std::filesystem::filesystem_error when archive/ cannot be created or an item cannot be
// moved; items not yet moved stay in done/.
void migrateDoneFolder(const std::filesystem::path& root);

// "done" becomes "archive" and "done/<rest>" becomes "archive/<rest>"; every other key is kept. When two keys
// end up equal, the later one in key order wins.
StampMap migrateStampKeys(const StampMap& stamps);

} // namespace quandrel::ArchiveMigration
