#pragma once

// Entity tags as S3 sends them: quoted, and in the MD5 form that S3 gives an object stored with one PUT.

#include "Quandrel/core/net/PercentEncoding.h"

#include <algorithm>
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

// 32 hexadecimal digits, either case: an MD5 in hex, the tag S3 gives an object stored with one PUT.
inline bool isMd5Hex(std::string_view tag) {
    return tag.size() == 32 &&
           std::all_of(tag.begin(), tag.end(), [](char c) { return PercentEncoding::hexDigitValue(c) >= 0; });
}

} // namespace quandrel::EntityTag
