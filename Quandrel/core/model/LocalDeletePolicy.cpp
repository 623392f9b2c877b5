#include "Quandrel/core/model/LocalDeletePolicy.h"

#include "Quandrel/core/model/QuandrelPaths.h"

#include <algorithm>

namespace quandrel::LocalDeletePolicy {

std::vector<SyncOp> apply(std::vector<SyncOp> operations, std::int64_t threshold) {
    // Local files are removed only where the bot's results arrive; everywhere else a missing object is
    // answered by uploading or moving, never by deleting the user's file.
    std::erase_if(operations, [](const SyncOp& op) {
        const auto* deletion = op.as<SyncOp::DeleteLocal>();
        return deletion != nullptr && deletion->folder != Folder::outbox;
    });

    std::vector<std::string> names;
    for (const SyncOp& op : operations) {
        if (const auto* deletion = op.as<SyncOp::DeleteLocal>()) {
            names.push_back(QuandrelPaths::key(deletion->folder, deletion->relative));
        }
    }
    // An empty request would ask the user to confirm nothing, whatever the threshold.
    if (names.empty() || static_cast<std::int64_t>(names.size()) <= threshold) {
        return operations;
    }

    // Many results vanishing at once looks more like a mishap on the bucket than the bot's intent: ask first.
    std::erase_if(operations, [](const SyncOp& op) { return op.is<SyncOp::DeleteLocal>(); });
    operations.push_back(SyncOp::confirmLocalDeletes(std::move(names)));
    return operations;
}

} // namespace quandrel::LocalDeletePolicy
