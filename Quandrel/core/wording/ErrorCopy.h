#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quandrel::ErrorCopy {

// The one-line menu text for an error. `file` names the file of the failed step when the caller knows it;
// otherwise a file name is looked for in the text itself. Never fails.
std::string message(std::string_view errorText, const std::optional<std::string>& file = std::nullopt);

// The last name-like token ("report.pdf") in the text, skipping the program's own state documents and names that
// begin with a dot; none when there is no such token. The name keeps its case.
std::optional<std::string> fileName(std::string_view errorText);

// True when the (already lower-cased) text contains a network keyword.
bool isNetworkError(std::string_view lowerText);

} // namespace quandrel::ErrorCopy
