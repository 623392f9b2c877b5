#include "Quandrel/sync/state/StateFiles.h"

#include "Quandrel/core/util/AtomicFile.h"
#include "Quandrel/core/util/HomeDirectory.h"
#include "Quandrel/core/util/ProgramLog.h"

#include <chrono>

namespace quandrel::StateFiles {

std::filesystem::path folder() {
    return stateFolder();
}

bool save(std::string_view name, const std::string& contents) {
    const auto dir = folder();
    if (dir.empty()) {
        return false;
    }
    createPrivateFolder(dir);
    if (!writeFileAtomically(dir / name, contents)) {
        // The files are a cache of what the next pass rebuilds, so the caller goes on; but until a save succeeds
        // every restart starts from older records, which support needs to know.
        appendLogLine(std::chrono::system_clock::now(),
                      "could not save " + (dir / name).string() + "; the earlier file stays");
        return false;
    }
    return true;
}

std::optional<std::string> read(std::string_view name) {
    const auto dir = folder();
    if (dir.empty()) {
        return std::nullopt;
    }
    return readWholeFile(dir / name);
}

} // namespace quandrel::StateFiles
