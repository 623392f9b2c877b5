#pragma once

// ~/.quandrel/mac.env, the developer's alternative to the stored credentials: lines of KEY=VALUE.

#include <map>
#include <string>
#include <string_view>

namespace quandrel::MacEnv {

// Lines are cut at line feeds that stand alone as a user-perceived character, so a carriage return before a
// line feed joins it and a file with CR LF line ends is one line. Per line: leading "=" are skipped, the key
// runs to the next "=", the value is everything after it. Lines without such an "=" or with an empty key or
// value are ignored; nothing is trimmed or unquoted and "#" means nothing. A later line wins.
std::map<std::string, std::string> parse(std::string_view text);

} // namespace quandrel::MacEnv
