/*
 * Looks up response header fields by linear search, comparing names with only A to Z folded, so
 * the locale plays no part.
 */
#include "Quandrel/core/net/HttpTransport.h"

#include <algorithm>

namespace quandrel {

bool headerNamesEqual(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
    // The four-iterator form also compares lengths, so a mere prefix does not match.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    const auto found = std::find_if(headers.begin(), headers.end(),
                                    [&](const auto& field) { return headerNamesEqual(field.first, name); });
    if (found == headers.end()) {
        return std::nullopt;
    }
    return found->second;
}

} // namespace quandrel
