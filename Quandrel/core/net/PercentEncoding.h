#pragma once

// Percent escapes ("%XX") as URLs and S3 listings carry them: the pairing link's parts and the bucket's keys.

#include <optional>
#include <string>
#include <string_view>

namespace quandrel::PercentEncoding {

// The value of a hexadecimal digit, either case; -1 for any other character.
int hexDigitValue(char c);

// A well-formed "%XX" escape starts at `i`.
bool isEscapeAt(std::string_view text, std::size_t i);

// Decodes "%XX" escapes; none for a malformed escape or a result that is not UTF-8.
std::optional<std::string> decode(std::string_view text);

} // namespace quandrel::PercentEncoding
