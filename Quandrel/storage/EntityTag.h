#pragma once

#include <string>
#include <string_view>

namespace quandrel::EntityTag {

// Entity tags arrive quoted ("abc"); every double quote is removed from both ends, inner ones stay.
inline std::string unquoted(std::string_view tag) {
    const auto first = tag.find_first_not_of('"');
    if (first == std::string_view::npos) {
        return {};
    }
    return std::string(tag.substr(first, tag.find_last_not_of('"') - first + 1));
}

} // namespace quandrel::EntityTag
