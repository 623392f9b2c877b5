/*
 * Keeps the list on disk only: each change reads it whole, edits it in memory and writes it back
 * whole.
 */
#include "Quandrel/sync/state/KeptScreenshots.h"

#include "Quandrel/sync/state/StateFiles.h"

namespace quandrel::KeptScreenshots {

namespace {

constexpr std::string_view fileName = "screenshots-to-send.json";

void save(const std::vector<KeptScreenshot>& screenshots) {
    StateFiles::save(fileName, KeptScreenshotsFile::encode(screenshots));
}

} // namespace

std::vector<KeptScreenshot> load() {
    return StateFiles::readDocument<std::vector<KeptScreenshot>>(fileName, KeptScreenshotsFile::decode);
}

void keep(const KeptScreenshot& screenshot) {
    std::vector<KeptScreenshot> kept = load();
    // A name sent again loses its older entry and is appended anew, so it moves to the end and
    // load() stays oldest first.
    std::erase_if(kept, [&](const KeptScreenshot& entry) { return entry.name == screenshot.name; });
    kept.push_back(screenshot);
    save(kept);
}

void forget(const std::string& name) {
    std::vector<KeptScreenshot> kept = load();
    // Without a match the file is not rewritten.
    if (std::erase_if(kept, [&](const KeptScreenshot& entry) { return entry.name == name; }) > 0) {
        save(kept);
    }
}

} // namespace quandrel::KeptScreenshots
