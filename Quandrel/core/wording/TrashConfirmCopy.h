#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quandrel::TrashConfirmCopy {

// The texts of the confirmation that asks before outbox copies go to the Trash.
std::string title(std::int64_t count);

inline constexpr std::string_view detail = "Inbox files stay put. Confirmed files go to Trash, not a permanent delete.";
// The button that moves the listed outbox copies to the Trash.
inline constexpr std::string_view confirm = "Move to Trash";
// The button that keeps them.
inline constexpr std::string_view cancel = "Keep files";

} // namespace quandrel::TrashConfirmCopy
