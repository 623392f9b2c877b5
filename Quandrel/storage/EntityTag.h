#pragma once

// Entity tags as S3 sends them: quoted, and in the two digest forms that say which bytes an object holds.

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

// An MD5 in hex, "-" and a decimal part count: the tag S3 gives an object stored with a multipart upload.
inline bool isMultipartTag(std::string_view tag) {
    const auto dash = tag.find('-');
    if (dash == std::string_view::npos || !isMd5Hex(tag.substr(0, dash)) || dash + 1 == tag.size()) {
        return false;
    }
    return std::all_of(tag.begin() + static_cast<std::ptrdiff_t>(dash) + 1, tag.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace quandrel::EntityTag
