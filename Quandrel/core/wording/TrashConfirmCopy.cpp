/*
 * Words the Trash question: only 1 takes the singular, so 0 gives "0 files".
 */
#include "Quandrel/core/wording/TrashConfirmCopy.h"

namespace quandrel::TrashConfirmCopy {

std::string title(std::int64_t count) {
    if (count == 1) {
        return "Move 1 file to Trash?";
    }
    return "Move " + std::to_string(count) + " files to Trash?";
}

} // namespace quandrel::TrashConfirmCopy
