#pragma once

// One synced folder read for a pass: the stamp of each plain file in it, the files that could not be read, and the
// names that take no part.

#include "Quandrel/core/model/FileStamp.h"
#include "Quandrel/core/net/CancellationToken.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace quandrel {

class LocalScan {
public:
    // The files of a scan that could not be read, by name, each with its error.
    using Failures = std::map<std::string, std::exception_ptr>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // `clock` stamps the log lines; `cancellation` ends a scan when the application quits.
    LocalScan(Clock clock, std::shared_ptr<CancellationToken> cancellation);

    // Stamps (with content hash) of the plain files directly inside `folder`. A missing folder is empty; a folder
    // that exists but cannot be listed throws std::filesystem::filesystem_error, and so does a file that cannot be
    // read, unless `unreadable` is given to collect such files. Internal names (QuandrelPaths::isInternalName) are
    // left out, and so are names that no object key can carry, each named once in the program log.
    // With `changing`, it receives the names of files that changed while they were hashed (their stamps hold the
    // later size and time, and a hash of no version).
    StampMap scan(const std::filesystem::path& folder, Failures* unreadable = nullptr,
                  std::set<std::string>* changing = nullptr) const;

private:
    Clock m_clock;
    std::shared_ptr<CancellationToken> m_cancellation;
    // The paths already named in the log. A scan changes nothing a caller sees, so it stays const.
    mutable std::set<std::string> m_loggedNames;
};

} // namespace quandrel
