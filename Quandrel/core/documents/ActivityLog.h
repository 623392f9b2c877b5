#pragma once

#include "Quandrel/core/documents/ActivityEvent.h"

#include <cstddef>
#include <vector>

namespace quandrel::ActivityLog {

// An activity list holds at most this many events, newest first.
constexpr std::size_t limit = 5;

// The list with `event` in front, followed by the older events whose id differs from its id (an event with the
// same id is replaced, not duplicated), cut to `limit` events.
std::vector<ActivityEvent> merge(const ActivityEvent& event, const std::vector<ActivityEvent>& list);

} // namespace quandrel::ActivityLog
