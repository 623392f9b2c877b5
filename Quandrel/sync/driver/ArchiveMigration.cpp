#include "Quandrel/sync/driver/ArchiveMigration.h"

#include "Quandrel/sync/local/LocalFiles.h"

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quandrel::ArchiveMigration {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDone = "done";
constexpr std::string_view kArchive = "archive";

// The names in `folder`, one level deep; none when the folder cannot be listed.
std::optional<std::vector<std::string>> listNames(const fs::path& folder) {
    std::error_code error;
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    if (error) {
        return std::nullopt;
    }
    return names;
}

// An item whose name archive/ already holds stays in done/; the check and the move are one step, so a file
// that appears in archive/ meanwhile is never replaced.
void moveUnlessTaken(const fs::path& from, const fs::path& to) {
    try {
        LocalFiles::moveWithoutReplacing(from, to);
    } catch (const fs::filesystem_error& error) {
        if (error.code() != std::errc::file_exists) {
            throw;
        }
    }
}

} // namespace

void migrateDoneFolder(const fs::path& root) {
    const fs::path done = root / kDone;
    const fs::path archive = root / kArchive;
    std::error_code error;
    if (!fs::is_directory(done, error)) {
        return;
    }
    fs::create_directories(archive);

    for (const std::string& name : listNames(done).value_or(std::vector<std::string>{})) {
        if (name != ".DS_Store") {
            moveUnlessTaken(done / name, archive / name);
        }
    }

    const auto left = listNames(done);
    if (!left) {
        return;
    }
    for (const std::string& name : *left) {
        if (name != ".DS_Store" && name != ".keep") {
            return; // something could not move because archive/ already has it: keep done/ for the user
        }
    }
    fs::remove_all(done, error); // a leftover done/ is harmless; the next call tries again
}

StampMap migrateStampKeys(const StampMap& stamps) {
    StampMap migrated;
    for (const auto& [key, stamp] : stamps) {
        std::string newKey = key;
        if (key == kDone) {
            newKey = kArchive;
        } else if (std::string_view(key).starts_with("done/")) {
            newKey = std::string(kArchive) + key.substr(kDone.size());
        }
        migrated.insert_or_assign(std::move(newKey), stamp);
    }
    return migrated;
}

} // namespace quandrel::ArchiveMigration
