/*
 * Takes a pasted link apart and prepares the pieces of a fetch address, working on views of the
 * caller's text until a result is copied out. parse cuts from the outside in, checks each piece in
 * its encoded form and decodes the host last. Its query stays encoded, so queryItems can split at
 * "&" and "=" before decoding, and an escaped "%26" remains part of a value. In the other
 * direction, isValidHost and encodeQueryValue vet what PairingLink::fetchURL puts into an address.
 */
#include "Quandrel/core/pairing/PairingUrl.h"

#include "Quandrel/core/net/PercentEncoding.h"
#include "Quandrel/core/util/Unicode.h"

#include <algorithm>

namespace quandrel::PairingUrl {

namespace {

using PercentEncoding::hexDigitValue;
using PercentEncoding::isEscapeAt;

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// True when every character is allowed by `allowed` or is part of a well-formed "%XX" escape.
template <class Allowed> bool isEncodedRun(std::string_view text, Allowed allowed) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            if (!isEscapeAt(text, i)) {
                return false;
            }
            // Moves to the second hex digit, and the loop's ++i steps past it: for "%2F" at 0, i
            // becomes 2, then 3.
            i += 2;
        } else if (!allowed(text[i])) {
            return false;
        }
    }
    return true;
}

bool isPathChar(char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/';
}

bool isQueryChar(char c) {
    return isPathChar(c) || c == '?';
}

bool isIpv6Literal(std::string_view host) {
    if (host.size() < 3 || host.front() != '[' || host.back() != ']') {
        return false;
    }
    std::string_view inner = host.substr(1, host.size() - 2);
    bool hasColon = false;
    for (char c : inner) {
        if (c == ':') {
            hasColon = true;
        } else if (hexDigitValue(c) < 0 && c != '.') {
            return false;
        }
    }
    // A colon is required, so "[1.2]" is refused while "[::1]" passes.
    return hasColon;
}

} // namespace

std::optional<Parts> parse(std::string_view text) {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) {
        return std::nullopt;
    }
    std::string_view scheme = text.substr(0, colon);
    if (!std::all_of(scheme.begin(), scheme.end(),
                     [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; })) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) {
        return std::nullopt;
    }
    rest.remove_prefix(2);

    std::size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

    std::optional<std::string_view> fragment;
    // The fragment is cut off before the query is looked for, since a "?" may stand inside a
    // fragment: "/p#a?b" has no query.
    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    std::optional<std::string_view> query;
    if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
        query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    std::string_view path = rest;
    if (!isEncodedRun(path, isPathChar) || (query && !isEncodedRun(*query, isQueryChar)) ||
        (fragment && !isEncodedRun(*fragment, isQueryChar))) {
        return std::nullopt;
    }

    // Authority: [userinfo "@"] host [":" port]. Neither userinfo nor host may hold an "@".
    if (std::size_t at = authority.find('@'); at != std::string_view::npos) {
        // Only the first "@" is taken; a second one stays in what follows and fails the host,
        // bracket or port check, as in "a@b@c".
        std::string_view userinfo = authority.substr(0, at);
        if (!isEncodedRun(userinfo, [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; })) {
            return std::nullopt;
        }
        authority.remove_prefix(at + 1);
    }
    std::string_view hostText;
    std::string_view port;
    // A bracketed host is handled apart because its own colons would otherwise be taken for the
    // start of the port.
    if (authority.starts_with('[')) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        hostText = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') {
            return std::nullopt;
        }
        port = after.empty() ? after : after.substr(1);
        if (!isIpv6Literal(hostText)) {
            return std::nullopt;
        }
    } else {
        // Everything after the first colon counts as port, so "h:80:1" gives "80:1" and fails the
        // digit check below.
        std::size_t portColon = authority.find(':');
        hostText = authority.substr(0, portColon);
        port = portColon == std::string_view::npos ? std::string_view() : authority.substr(portColon + 1);
        if (!isEncodedRun(hostText, [](char c) { return isUnreserved(c) || isSubDelim(c); })) {
            return std::nullopt;
        }
    }
    // An empty port passes, so "host:" reads the same as "host".
    if (!std::all_of(port.begin(), port.end(), isDigit)) {
        return std::nullopt;
    }

    Parts parts;
    parts.scheme = std::string(scheme);
    if (hostText.starts_with('[')) {
        parts.host = std::string(hostText);
    } else {
        // Decoding can bring in characters the check above refuses when written raw, such as "/"
        // from "%2F"; isValidHost is the test for a decoded host.
        auto decoded = PercentEncoding::decode(hostText);
        if (!decoded) {
            return std::nullopt;
        }
        parts.host = std::move(*decoded);
    }
    if (query) {
        parts.query = std::string(*query);
    }
    return parts;
}

std::vector<QueryItem> queryItems(std::string_view rawQuery) {
    std::vector<QueryItem> items;
    if (rawQuery.empty()) {
        return items;
    }
    std::size_t start = 0;
    // The "<=" gives a trailing "&" its empty last item: for "a=1&" start becomes 4, the size, and
    // one more round runs. When no "&" is left, end is the size and start passes it, ending the
    // loop.
    while (start <= rawQuery.size()) {
        std::size_t end = rawQuery.find('&', start);
        if (end == std::string_view::npos) {
            end = rawQuery.size();
        }
        std::string_view item = rawQuery.substr(start, end - start);
        std::size_t equals = item.find('=');
        auto name = PercentEncoding::decode(item.substr(0, equals));
        if (name) {
            QueryItem parsed{std::move(*name), std::nullopt};
            if (equals != std::string_view::npos) {
                parsed.value = PercentEncoding::decode(item.substr(equals + 1));
            }
            items.push_back(std::move(parsed));
        }
        start = end + 1;
    }
    return items;
}

std::string encodeQueryValue(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (isUnreserved(c)) {
            out.push_back(c);
        } else {
            // Unsigned, so bytes from 0x80 up shift to an index of 8 to 15 rather than a negative
            // one: 0xC3 gives digits 12 and 3, "%C3".
            auto byte = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0x0F]);
        }
    }
    return out;
}

bool isValidHost(std::string_view host) {
    if (host.empty()) {
        return false;
    }
    if (host.front() == '[') {
        return isIpv6Literal(host);
    }
    if (!Unicode::isValidUtf8(host)) {
        return false;
    }
    return std::ranges::all_of(Unicode::codePoints(host), [](char32_t c) {
        // Narrower than parse, which also takes sub-delimiters in a name: "a,b" parses as a host
        // but fails here.
        return c < 0x80 ? isUnreserved(static_cast<char>(c))
                        : Unicode::isLetter(c) || Unicode::isMark(c) || Unicode::isNumber(c);
    });
}

} // namespace quandrel::PairingUrl
