/*
 * Turns the menu status into one line of text, where only the syncing case looks at the count.
 */
#include "Quandrel/core/wording/StatusCopy.h"

namespace quandrel::StatusCopy {

std::string title(const MenuStatus& status) {
    switch (status.kind()) {
    case MenuStatus::Case::syncing:
        if (status.count() >= 2) {
            return "Syncing " + std::to_string(status.count()) + " files…";
        }
        if (status.count() == 1) {
            return "Syncing 1 file…";
        }
        // A count of zero or less lands here, so no number is shown: 2 gives "Syncing 2 files…", 0
        // just "Syncing…".
        return "Syncing…";
    case MenuStatus::Case::upToDate:
        return "Up to date";
    case MenuStatus::Case::offline:
        return "Offline – will sync later";
    case MenuStatus::Case::needsAttention:
        return "Needs attention";
    }
    return "Needs attention"; // not reached: every case returns above
}

} // namespace quandrel::StatusCopy
