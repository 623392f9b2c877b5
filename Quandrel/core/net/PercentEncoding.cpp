/*
 * Turns percent-escaped text back into UTF-8, refusing the whole text at the first malformed
 * escape.
 */
#include "Quandrel/core/net/PercentEncoding.h"

#include "Quandrel/core/util/Unicode.h"

namespace quandrel::PercentEncoding {

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool isEscapeAt(std::string_view text, std::size_t i) {
    // The bound comes first, so both digits can be read: in "%41", i = 0 gives 2 < 3.
    return i + 2 < text.size() && text[i] == '%' && hexDigitValue(text[i + 1]) >= 0 && hexDigitValue(text[i + 2]) >= 0;
}

std::optional<std::string> decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (!isEscapeAt(text, i)) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2])));
        i += 2;
    }
    // Checked only once all is decoded, since one character may span several escapes: "%C3%A9"
    // becomes the two bytes of one letter.
    if (!Unicode::isValidUtf8(out)) {
        return std::nullopt;
    }
    return out;
}

} // namespace quandrel::PercentEncoding
