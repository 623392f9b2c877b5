#pragma once

// The planner's last step: local deletions happen only in the outbox, and more of them than the threshold
// are folded into one request for the user's confirmation.

#include "Quandrel/core/model/SyncOp.h"

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace quandrel::LocalDeletePolicy {

// One pass on its own: the outbox deletions of `operations` run where they stand when there are at most
// `threshold` of them, and are otherwise folded into one confirmLocalDeletes at the end.
std::vector<SyncOp> apply(std::vector<SyncOp> operations, std::int64_t threshold);

// The same rule over the removals of several passes. A bot that removes its results one by one, or a pass
// that runs while it does, sees a few removals at a time; counted per pass they would all go to the Trash
// without asking. So the removals that arrive within `interval` of each other are gathered and counted
// together: as soon as more than the threshold have gathered, the ones still to do wait for one confirmation
// (which grows as more arrive); until the gathering has been quiet for `interval`, a few are held back rather
// than run; after that they run as a pass of their own would run them.
class Gathering {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    explicit Gathering(std::chrono::milliseconds interval) : m_interval(interval) {}

    // `operations` as `apply` would give them, with the gathering's count and hold. `now` is the pass's time.
    std::vector<SyncOp> apply(std::vector<SyncOp> operations, std::int64_t threshold, TimePoint now);

    // The outbox names ("outbox/<name>") that the last apply held back, waiting for the gathering to end.
    const std::vector<std::string>& heldBack() const { return m_heldBack; }

private:
    std::chrono::milliseconds m_interval;
    // Every name removed during the current gathering, also those already gone (to the Trash, or back).
    std::set<std::string> m_names;
    TimePoint m_lastArrival{};
    // The gathering went beyond the threshold: its removals wait for the user's answer.
    bool m_asked = false;
    std::vector<std::string> m_heldBack;
};

} // namespace quandrel::LocalDeletePolicy
