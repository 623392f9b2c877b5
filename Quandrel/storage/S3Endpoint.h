#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quandrel {

// The parts of the endpoint URL that requests use; its own path, query and fragment are dropped.
struct S3Endpoint {
    std::string scheme; // lower case; "" when the URL names none (requests then use "https")
    std::string host;   // the host name; an IPv6 literal keeps its brackets
    std::optional<std::uint16_t> port;

    // None when the text is not a URL or names no host (a bare host name without a scheme, for example).
    static std::optional<S3Endpoint> parse(std::string_view text);

    bool operator==(const S3Endpoint&) const = default;
};

} // namespace quandrel
