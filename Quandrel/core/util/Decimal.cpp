#include "Quandrel/core/util/Decimal.h"

#include <charconv>

namespace quandrel::Decimal {

std::optional<std::int64_t> integer(std::string_view text, Sign sign) {
    // from_chars reads a "-" itself but no "+"; the digits must follow the one sign at once.
    std::string_view number = text;
    std::string_view digits = text;
    if (sign == Sign::allowed && (text.starts_with('+') || text.starts_with('-'))) {
        digits.remove_prefix(1);
        if (text.starts_with('+')) {
            number.remove_prefix(1);
        }
    }
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace quandrel::Decimal
