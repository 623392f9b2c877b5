#pragma once

// Decimal numbers as HTTP fields and S3 documents write them: a length header, a listed size.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quandrel::Decimal {

// Whether a sign may stand before the digits.
enum class Sign { refused, allowed };

// The whole of `text` as a decimal integer that fits 64 bits: digits only, or with a leading "+" or "-" where `sign`
// allows one; none for anything else (blanks, other characters, an empty text).
std::optional<std::int64_t> integer(std::string_view text, Sign sign = Sign::refused);

} // namespace quandrel::Decimal
