#pragma once

#include "Quandrel/core/wording/MenuStatus.h"

#include <string>

namespace quandrel::StatusCopy {

// The status line of the menu header and the menu-bar item's accessibility value.
std::string title(const MenuStatus& status);

} // namespace quandrel::StatusCopy
