/*
 * Picks a fixed sentence by activity kind and inserts the name unchanged: movedToDone with "a.pdf"
 * gives "Moved a.pdf to archive".
 */
#include "Quandrel/core/wording/ActivityCopy.h"

namespace quandrel::ActivityCopy {

std::string line(ActivityKind kind, std::string_view name) {
    std::string file(name);
    switch (kind) {
    case ActivityKind::uploadedInbox:
        return "Uploaded " + file;
    case ActivityKind::resultInOutbox:
        return "Result in outbox · " + file;
    case ActivityKind::movedToDone:
        return "Moved " + file + " to archive";
    }
    return file; // not reached: every kind returns above
}

} // namespace quandrel::ActivityCopy
