#pragma once

// Time stamps as the log and the request signer write them: UTC, whole seconds.

#include <chrono>
#include <string>

namespace quandrel {

// ISO 8601 internet date-time in UTC with whole seconds and "Z": 2026-03-01T09:05:07Z.
std::string iso8601(std::chrono::system_clock::time_point time);

} // namespace quandrel
