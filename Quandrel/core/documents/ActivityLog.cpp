/*
 * Builds a new list, leaving the one passed in untouched, and stops reading older events as soon
 * as the result is full.
 */
#include "Quandrel/core/documents/ActivityLog.h"

namespace quandrel::ActivityLog {

std::vector<ActivityEvent> merge(const ActivityEvent& event, const std::vector<ActivityEvent>& list) {
    std::vector<ActivityEvent> merged{event};
    for (const auto& older : list) {
        if (merged.size() == limit) {
            break;
        }
        if (older.id != event.id) {
            merged.push_back(older);
        }
    }
    return merged;
}

} // namespace quandrel::ActivityLog
