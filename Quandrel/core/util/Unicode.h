#pragma once

// The Unicode rules that user texts follow, through ICU. Every function takes and returns UTF-8; ill-formed
// input is read with U+FFFD in place of each bad sequence, so no function throws on bad bytes.
// Case mapping uses the root locale, never the user's.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quandrel::Unicode {

// Splits into user-perceived characters (extended grapheme clusters).
std::vector<std::string> graphemes(std::string_view text);
std::size_t graphemeCount(std::string_view text);
// The first `count` user-perceived characters (the whole text when it has no more).
std::string prefixGraphemes(std::string_view text, std::size_t count);
// The last `count` user-perceived characters (the whole text when it has no more).
std::string suffixGraphemes(std::string_view text, std::size_t count);

std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);

// Canonical composition (NFC).
std::string nfc(std::string_view text);
// Orders by Unicode scalar values after canonical composition.
bool scalarLess(std::string_view a, std::string_view b);
// Sorts `names` by scalarLess, keeping equal ones in their order.
void sortByScalars(std::vector<std::string>& names);

// Code points, decoding ill-formed sequences as U+FFFD.
std::u32string codePoints(std::string_view text);
std::string fromCodePoints(std::u32string_view points);
std::string fromCodePoint(char32_t point);

// General categories L*, M*, N*.
bool isLetter(char32_t c);
bool isMark(char32_t c);
bool isNumber(char32_t c);
// Unicode White_Space (covers line feeds and other line breaks).
bool isWhiteSpace(char32_t c);
// True for characters that break lines: LF, VT, FF, CR, NEL, LS, PS.
bool isNewline(char32_t c);

// Trims white space and line breaks from both ends.
std::string trim(std::string_view text);

// Valid UTF-8?
bool isValidUtf8(std::string_view text);
// Replaces each ill-formed sequence with U+FFFD.
std::string sanitizeUtf8(std::string_view text);

} // namespace quandrel::Unicode
