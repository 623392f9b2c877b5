/*
 * Puts ICU behind plain UTF-8 strings and keeps no state between calls. Validation, repair and
 * code-point decoding share one loop over the bytes, in which a negative value marks an ill-formed
 * sequence. The grapheme functions repair the text first and then cut it at byte offsets found by
 * an ICU break iterator. Case mapping and composition convert to ICU's UTF-16 string and back, and
 * the two ordering functions compare composed bytes.
 */
#include "Quandrel/core/util/Unicode.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

namespace quandrel::Unicode {

namespace {

// ICU offsets are int32_t; texts beyond that are not user text.
int32_t checkedLength(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        throw std::length_error("text too long");
    }
    return static_cast<int32_t>(text.size());
}

// Decodes code point after code point, a negative value for each ill-formed sequence, until `visit` returns
// false. Returns whether it reached the end.
template <typename Visit> bool decodeWhile(std::string_view text, Visit visit) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = checkedLength(text);
    int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        // U8_NEXT moves i past the code point or the ill-formed sequence it read, so the loop
        // advances even on bad bytes: 61 FF 62 gives 0x61, a negative value, then 0x62.
        U8_NEXT(s, i, length, c);
        if (!visit(c)) {
            return false;
        }
    }
    return true;
}

// The visitor cannot stop this walk and never sees a negative value, so callers need no handling
// of bad bytes.
template <typename Visit> void forEachPoint(std::string_view text, Visit visit) {
    decodeWhile(text, [&](UChar32 c) {
        visit(c < 0 ? char32_t(0xFFFD) : static_cast<char32_t>(c));
        return true;
    });
}

// fromUTF8 itself puts U+FFFD in place of ill-formed input, so callers need not sanitize first.
icu::UnicodeString toIcu(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), checkedLength(text)));
}

std::string fromIcu(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Byte offsets of every grapheme boundary (0 and the end included) in valid UTF-8.
std::vector<std::size_t> boundaries(std::string_view valid) {
    // The leading 0 is there even for empty text, so callers can take size() - 1 as the number of
    // graphemes without wrapping below zero.
    std::vector<std::size_t> out{0};
    if (valid.empty()) {
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    // Opening the bytes as a UText makes the iterator report UTF-8 byte offsets; through a
    // UnicodeString they would count UTF-16 units and could not cut the std::string.
    UText* ut = utext_openUTF8(nullptr, valid.data(), checkedLength(valid), &status);
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // ICU calls do nothing once status holds a failure, so this one check covers both calls above.
    if (U_FAILURE(status) || !it) {
        utext_close(ut);
        throw std::runtime_error(u_errorName(status));
    }
    it->setText(ut, status);
    for (int32_t at = it->next(); at != icu::BreakIterator::DONE; at = it->next()) {
        out.push_back(static_cast<std::size_t>(at));
    }
    utext_close(ut);
    return out;
}

} // namespace

bool isValidUtf8(std::string_view text) {
    return decodeWhile(text, [](UChar32 c) { return c >= 0; });
}

std::string sanitizeUtf8(std::string_view text) {
    if (isValidUtf8(text)) {
        return std::string(text);
    }
    std::string out;
    // U+FFFD takes three bytes, so the result can outgrow the input: a lone FF becomes EF BF BD.
    // The size is a starting guess, not a limit.
    out.reserve(text.size() + 8);
    forEachPoint(text, [&](char32_t c) { out += fromCodePoint(c); });
    return out;
}

std::u32string codePoints(std::string_view text) {
    std::u32string out;
    // Each code point or bad sequence uses at least one byte, so the byte count is an upper bound.
    out.reserve(text.size());
    forEachPoint(text, [&](char32_t c) { out.push_back(c); });
    return out;
}

std::string fromCodePoint(char32_t point) {
    // U8_APPEND_UNSAFE checks nothing, so surrogates and values past U+10FFFF must be replaced
    // first; what remains fits the four-byte buffer.
    if (point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        point = 0xFFFD;
    }
    uint8_t buffer[4];
    int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(point));
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

std::string fromCodePoints(std::u32string_view points) {
    std::string out;
    out.reserve(points.size());
    for (char32_t c : points) {
        out += fromCodePoint(c);
    }
    return out;
}

std::vector<std::string> graphemes(std::string_view text) {
    // The offsets belong to the repaired copy, not to `text`, whose bytes may lie elsewhere after
    // a replacement.
    std::string valid = sanitizeUtf8(text);
    auto cuts = boundaries(valid);
    std::vector<std::string> out;
    out.reserve(cuts.size() - 1);
    for (std::size_t i = 1; i < cuts.size(); ++i) {
        out.emplace_back(valid.substr(cuts[i - 1], cuts[i] - cuts[i - 1]));
    }
    return out;
}

std::size_t graphemeCount(std::string_view text) {
    return boundaries(sanitizeUtf8(text)).size() - 1;
}

std::string prefixGraphemes(std::string_view text, std::size_t count) {
    std::string valid = sanitizeUtf8(text);
    auto cuts = boundaries(valid);
    // The offsets number one more than the graphemes. "abc" has 0, 1, 2, 3: count 2 cuts at offset
    // 2 and gives "ab", count 3 returns everything.
    if (count + 1 >= cuts.size()) {
        return valid;
    }
    return valid.substr(0, cuts[count]);
}

std::string suffixGraphemes(std::string_view text, std::size_t count) {
    std::string valid = sanitizeUtf8(text);
    auto cuts = boundaries(valid);
    if (count + 1 >= cuts.size()) {
        return valid;
    }
    // Counts back from the final offset: "abc" with count 2 starts at cuts[4 - 1 - 2] = 1 and
    // gives "bc"; count 0 starts at the end and gives an empty text.
    return valid.substr(cuts[cuts.size() - 1 - count]);
}

std::string toLower(std::string_view text) {
    auto u = toIcu(text);
    // ErrorCopy matches ASCII keywords against this result; under Turkish rules "TIMEOUT" would
    // get a dotless ı and miss "timeout".
    u.toLower(icu::Locale::getRoot());
    return fromIcu(u);
}

std::string toUpper(std::string_view text) {
    auto u = toIcu(text);
    u.toUpper(icu::Locale::getRoot());
    return fromIcu(u);
}

std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
        throw std::runtime_error(u_errorName(status));
    }
    auto u = toIcu(text);
    if (normalizer->isNormalized(u, status) && U_SUCCESS(status)) {
        return fromIcu(u);
    }
    // A failed check above would leave its error in status and make normalize return without
    // working, so it is cleared.
    status = U_ZERO_ERROR;
    icu::UnicodeString composed = normalizer->normalize(u, status);
    if (U_FAILURE(status)) {
        throw std::runtime_error(u_errorName(status));
    }
    return fromIcu(composed);
}

bool scalarLess(std::string_view a, std::string_view b) {
    // UTF-8 byte order is scalar-value order, so comparing the composed bytes is enough.
    return nfc(a) < nfc(b);
}

void sortByScalars(std::vector<std::string>& names) {
    // Each name composed once, rather than twice for every comparison.
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(names.size());
    for (std::string& name : names) {
        // std::move is only a cast here: the name is composed before the pair's constructor takes
        // its contents.
        keyed.emplace_back(nfc(name), std::move(name));
    }
    // Only the composed keys are compared, so é as one code point and as e plus U+0301 tie and
    // keep their given order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < names.size(); ++i) {
        names[i] = std::move(keyed[i].second);
    }
}

bool isLetter(char32_t c) {
    // The macro turns the category into a single bit, so one mask tests all the letter categories
    // together.
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
}
bool isMark(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}
bool isNumber(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}
bool isWhiteSpace(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool isNewline(char32_t c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string trim(std::string_view text) {
    std::u32string points = codePoints(text);
    std::size_t begin = 0;
    std::size_t end = points.size();
    auto blank = [](char32_t c) { return isWhiteSpace(c) || isNewline(c); };
    while (begin < end && blank(points[begin])) {
        ++begin;
    }
    // Bounded by begin, so a text of blanks alone ends with both indexes equal and gives an empty
    // result.
    while (end > begin && blank(points[end - 1])) {
        --end;
    }
    return fromCodePoints(std::u32string_view(points).substr(begin, end - begin));
}

} // namespace quandrel::Unicode
