#pragma once

#include <chrono>
#include <string>

namespace quandrel {

// The name under which a capture taken at `time` is uploaded and archived: the local time as
// "yyyy-MM-dd-HHmmss" with ASCII digits, then ".png" (2026-03-05-140309.png).
std::string screenshotFileName(std::chrono::system_clock::time_point time);

} // namespace quandrel
