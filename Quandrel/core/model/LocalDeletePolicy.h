#pragma once

// The planner's last step: local deletions happen only in the outbox, and more of them than the threshold
// are folded into one request for the user's confirmation.

#include "Quandrel/core/model/SyncOp.h"

#include <cstdint>
#include <vector>

namespace quandrel::LocalDeletePolicy {

std::vector<SyncOp> apply(std::vector<SyncOp> operations, std::int64_t threshold);

} // namespace quandrel::LocalDeletePolicy
