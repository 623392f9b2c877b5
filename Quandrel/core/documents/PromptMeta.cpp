#include "Quandrel/core/documents/PromptMeta.h"

#include "Quandrel/core/util/Unicode.h"

#include <cstdint>
#include <optional>

namespace quandrel::PromptMeta {

namespace {

struct Decoded {
    char32_t point;
    std::size_t length;
};

// One well-formed UTF-8 sequence at the start of `text` (the ranges of Unicode's table of well-formed byte
// sequences), or none when the first byte does not begin one.
std::optional<Decoded> decodeOne(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) {
        return Decoded{lead, 1};
    }
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    char32_t point = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t next = byte(i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) {
            return std::nullopt;
        }
        point = (point << 6) | (next & 0x3F);
    }
    return Decoded{point, length};
}

bool keptAsIs(char32_t c) {
    return c == '-' || c == '_' || c == '.' || c == '~' || Unicode::isLetter(c) || Unicode::isMark(c) ||
           Unicode::isNumber(c);
}

void appendEscaped(std::string& out, std::uint8_t byte) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
}

} // namespace

std::string clean(std::string_view text) {
    // A run of CRs before an LF goes with it, not just the last CR: cleaning once must leave nothing that a
    // second cleaning would change, because encode() cleans the already cleaned note again and the encoded
    // note has to stay the one that was signed.
    std::string joined;
    joined.reserve(text.size());
    std::size_t pendingCarriageReturns = 0;
    for (char c : text) {
        if (c == '\r') {
            ++pendingCarriageReturns;
            continue;
        }
        if (c != '\n') {
            joined.append(pendingCarriageReturns, '\r');
        }
        pendingCarriageReturns = 0;
        joined.push_back(c);
    }
    joined.append(pendingCarriageReturns, '\r');
    if (Unicode::graphemeCount(joined) > maxPromptLength) {
        return Unicode::prefixGraphemes(joined, maxPromptLength);
    }
    return joined;
}

std::string encode(std::string_view text) {
    const std::string cleaned = clean(text);
    std::string out;
    out.reserve(cleaned.size());
    std::string_view rest = cleaned;
    while (!rest.empty()) {
        const auto decoded = decodeOne(rest);
        if (!decoded) {
            // Bytes that are not UTF-8 are escaped one by one, so the value stays a valid header value and
            // decodes back to exactly the bytes that were signed.
            appendEscaped(out, static_cast<std::uint8_t>(rest.front()));
            rest.remove_prefix(1);
            continue;
        }
        const std::string_view sequence = rest.substr(0, decoded->length);
        if (keptAsIs(decoded->point)) {
            out.append(sequence);
        } else {
            for (char c : sequence) {
                appendEscaped(out, static_cast<std::uint8_t>(c));
            }
        }
        rest.remove_prefix(decoded->length);
    }
    return out;
}

std::string encodeSourceApp(std::string_view name) {
    return encode(Unicode::prefixGraphemes(Unicode::trim(name), maxSourceAppLength));
}

} // namespace quandrel::PromptMeta
