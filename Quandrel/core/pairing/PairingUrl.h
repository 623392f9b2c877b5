#pragma once

// The small part of RFC 3986 that pairing needs: reading a pasted link into scheme, host and query items,
// and checking and encoding what goes into the fetch address. Query values are percent-decoded with "+"
// left as a plus sign, as the bot writes them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quandrel::PairingUrl {

struct QueryItem {
    std::string name;
    // None for an item without "=".
    std::optional<std::string> value;
};

struct Parts {
    std::string scheme;
    // A registered name percent-decoded; an IP literal with its brackets. Userinfo and port are dropped.
    std::string host;
    // Still percent-encoded; none when the URL has no "?".
    std::optional<std::string> query;
};

// Reads an absolute URL with an authority ("scheme://…"). None when any part holds a character that RFC 3986
// does not allow there, a malformed percent escape, a port that is not digits, or a host that does not
// decode to UTF-8.
std::optional<Parts> parse(std::string_view text);

// Splits a raw query at "&" and each item at its first "=". A name or value whose percent-decoding is
// malformed or not UTF-8 is dropped: such a name matches nothing, such a value reads as absent.
std::vector<QueryItem> queryItems(std::string_view rawQuery);

// Percent-encodes everything but the unreserved characters, so a value can neither end its item nor add one.
std::string encodeQueryValue(std::string_view text);

// True for a host that can stand alone in an https authority: a bracketed IPv6 literal, or a name of ASCII
// letters, digits, "-", ".", "_", "~" and non-ASCII letters, marks and numbers (international names).
bool isValidHost(std::string_view host);

} // namespace quandrel::PairingUrl
