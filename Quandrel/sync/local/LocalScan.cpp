#include "Quandrel/sync/local/LocalScan.h"

#include "Quandrel/core/model/QuandrelPaths.h"
#include "Quandrel/core/util/ProgramLog.h"
#include "Quandrel/core/util/Unicode.h"
#include "Quandrel/sync/local/LocalFiles.h"

#include <system_error>
#include <utility>

namespace quandrel {

LocalScan::LocalScan(Clock clock, std::shared_ptr<CancellationToken> cancellation)
    : m_clock(std::move(clock)), m_cancellation(std::move(cancellation)) {}

StampMap LocalScan::scan(const std::filesystem::path& folder, Failures* unreadable,
                         std::set<std::string>* changing) const {
    std::error_code error;
    // Only a folder that is not there at all counts as empty. One that is there but cannot be listed (no
    // permission, an I/O error, a file in its place) must not look empty: the planner would delete every
    // synced object of it from the bucket.
    if (std::filesystem::symlink_status(folder, error).type() == std::filesystem::file_type::not_found) {
        return {};
    }
    StampMap stamps;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        LocalFiles::throwIfCancelled(m_cancellation.get());
        const std::string name = entry.path().filename().string();
        if (QuandrelPaths::isInternalName(name)) {
            continue;
        }
        if (!QuandrelPaths::isKeyName(name)) {
            // The bucket would refuse it, or hold a key that breaks listings; say so once rather than every pass.
            if (m_loggedNames.insert(entry.path().string()).second) {
                appendLogLine(m_clock(), "not synced: the name of " + Unicode::sanitizeUtf8(entry.path().string()) +
                                             " cannot be an object key (it is not UTF-8 or holds a control character)");
            }
            continue;
        }
        try {
            bool changed = false;
            if (auto stamp = LocalFiles::stampRegularFile(entry.path(), m_cancellation.get(), &changed)) {
                stamps.emplace(name, std::move(*stamp));
            }
            if (changed && changing != nullptr) {
                changing->insert(name);
            }
        } catch (const std::filesystem::filesystem_error&) {
            if (unreadable == nullptr) {
                throw;
            }
            unreadable->emplace(name, std::current_exception());
        }
    }
    return stamps;
}

} // namespace quandrel
