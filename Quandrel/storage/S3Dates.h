#pragma once

// The two time formats the bucket answers with, as milliseconds since 1970 (0 when unreadable).

#include <cstdint>
#include <string_view>

namespace quandrel::S3Dates {

// An internet date-time with or without fractional seconds (2024-01-02T03:04:05.678Z, 2024-01-02T03:04:05Z).
std::int64_t listingTimeMs(std::string_view text);

// An HTTP date such as "Tue, 02 Jan 2024 03:04:05 GMT".
std::int64_t httpDateMs(std::string_view text);

} // namespace quandrel::S3Dates
