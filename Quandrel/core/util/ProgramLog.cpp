#include "Quandrel/core/util/ProgramLog.h"

#include "Quandrel/core/util/AtomicFile.h"
#include "Quandrel/core/util/HomeDirectory.h"
#include "Quandrel/core/util/Iso8601.h"
#include "Quandrel/core/util/Unicode.h"

#include <mutex>
#include <optional>

namespace quandrel {

namespace {

constexpr std::size_t keptCharacters = 80'000;
constexpr std::string_view noLogText = "No log yet.";

// One lock for every append in the process: each append is a read-cut-write of the whole file, and two of them
// running at once would lose one writer's text.
std::mutex& appendMutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<std::string> readLogContents(const std::filesystem::path& path) {
    auto contents = readWholeFile(path);
    if (contents && !Unicode::isValidUtf8(*contents)) {
        return std::nullopt;
    }
    return contents;
}

} // namespace

std::filesystem::path logFilePath() {
    const auto folder = stateFolder();
    return folder.empty() ? folder : folder / "quandrel.log";
}

void appendToLogFile(std::string_view text) noexcept {
    // The log is best effort by design: a failure here must never turn into a second error for the caller, who is
    // usually already reporting one.
    try {
        const std::lock_guard lock(appendMutex());
        const auto path = logFilePath();
        if (path.empty()) {
            return;
        }
        createPrivateFolder(path.parent_path());

        std::string contents = Unicode::suffixGraphemes(readLogContents(path).value_or(std::string()), keptCharacters);
        // Texts from outside (server bodies, file names) may hold bytes that are not UTF-8; written unchanged they
        // would make the whole log unreadable and the next append would discard it.
        contents += Unicode::isValidUtf8(text) ? std::string(text) : Unicode::sanitizeUtf8(text);
        writeFileAtomically(path, contents);
    } catch (...) {
        // Out of memory or a path that cannot be formed: the old file stays as it was.
    }
}

void appendLogLine(std::chrono::system_clock::time_point time, std::string_view text) noexcept {
    try {
        // Appended piece by piece: a literal joined to a temporary with + makes GCC 12 warn (-Wrestrict) at -O3.
        std::string line = "[";
        line.append(iso8601(time)).append("] ").append(text).append("\n");
        appendToLogFile(line);
    } catch (...) {
        // Out of memory: the line is lost, as an append that fails is.
    }
}

std::string readLogFile() noexcept {
    try {
        const auto path = logFilePath();
        if (!path.empty()) {
            if (auto contents = readLogContents(path)) {
                return std::move(*contents);
            }
        }
    } catch (...) {
        // Reading is best effort like writing; fall through to the placeholder.
    }
    return std::string(noLogText);
}

} // namespace quandrel
