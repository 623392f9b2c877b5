#include "Quandrel/core/model/LocalDeletePolicy.h"

#include "Quandrel/core/model/QuandrelPaths.h"

#include <algorithm>

namespace quandrel::LocalDeletePolicy {

namespace {

// Local files are removed only where the bot's results arrive; everywhere else a missing object is answered by
// uploading or moving, never by deleting the user's file. Returns the remaining deletions' names.
std::vector<std::string> keepOutboxDeletions(std::vector<SyncOp>& operations) {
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
    return names;
}

void removeDeletions(std::vector<SyncOp>& operations) {
    std::erase_if(operations, [](const SyncOp& op) { return op.is<SyncOp::DeleteLocal>(); });
}

// Many results vanishing at once looks more like a mishap on the bucket than the bot's intent: ask first.
void foldIntoConfirmation(std::vector<SyncOp>& operations, std::vector<std::string> names) {
    removeDeletions(operations);
    operations.push_back(SyncOp::confirmLocalDeletes(std::move(names)));
}

} // namespace

std::vector<SyncOp> apply(std::vector<SyncOp> operations, std::int64_t threshold) {
    std::vector<std::string> names = keepOutboxDeletions(operations);
    // An empty request would ask the user to confirm nothing, whatever the threshold.
    if (names.empty() || static_cast<std::int64_t>(names.size()) <= threshold) {
        return operations;
    }
    foldIntoConfirmation(operations, std::move(names));
    return operations;
}

std::vector<SyncOp> Gathering::apply(std::vector<SyncOp> operations, std::int64_t threshold, TimePoint now) {
    m_heldBack.clear();
    std::vector<std::string> names = keepOutboxDeletions(operations);
    // A clock set back must not hold removals for as long as it jumped.
    m_lastArrival = std::min(m_lastArrival, now);
    if (now - m_lastArrival >= m_interval) {
        // The gathering is over; only removals still waiting (kept by the user, say) stay in it, and those that
        // were asked about are asked about until they are gone.
        std::erase_if(m_names, [&](const std::string& name) {
            return std::find(names.begin(), names.end(), name) == names.end();
        });
        m_asked = m_asked && !m_names.empty();
    }
    for (const std::string& name : names) {
        if (m_names.insert(name).second) {
            m_lastArrival = now;
        }
    }
    if (names.empty()) {
        return operations;
    }
    if (m_asked || static_cast<std::int64_t>(m_names.size()) > threshold) {
        m_asked = true;
        foldIntoConfirmation(operations, std::move(names));
    } else if (now - m_lastArrival < m_interval) {
        removeDeletions(operations);
        m_heldBack = std::move(names);
    }
    return operations;
}

} // namespace quandrel::LocalDeletePolicy
