#pragma once

#include "Quandrel/core/documents/ActivityEvent.h"

#include <string>
#include <string_view>

namespace quandrel::ActivityCopy {

// The text of a "Recent" row in the menu.
std::string line(ActivityKind kind, std::string_view name);

} // namespace quandrel::ActivityCopy
