#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quandrel {

// Where requests to a service go, read from its URL: scheme, host and port. The URL's own path, query and
// fragment are dropped.
struct EndpointUrl {
    std::string scheme; // lower case; "" when the URL names none (requests then use "https")
    std::string host;   // the host name; an IPv6 literal keeps its brackets
    std::optional<std::uint16_t> port;

    // None when the text is not a URL or names no host (a bare host name without a scheme, for example). Any
    // scheme parses, as a URL would; the transport refuses what is not http or https.
    static std::optional<EndpointUrl> parse(std::string_view text);

    bool operator==(const EndpointUrl&) const = default;
};

} // namespace quandrel
