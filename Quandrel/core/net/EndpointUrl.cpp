/*
 * Reads scheme, host and port out of a URL with libcurl's URL parser, giving none as soon as the
 * text, the host or the port cannot be read.
 */
#include "Quandrel/core/net/EndpointUrl.h"

#include "Quandrel/core/net/CurlUrl.h"

#include <charconv>

namespace quandrel {

std::optional<EndpointUrl> EndpointUrl::parse(std::string_view text) {
    CurlUrl url(curl_url());
    if (!url) {
        return std::nullopt;
    }
    // curl_url_set needs a terminated string, which a string_view does not promise.
    const std::string input(text);
    if (curl_url_set(url.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    auto host = curlUrlPart(url.get(), CURLUPART_HOST);
    if (!host || host->empty()) {
        return std::nullopt;
    }
    EndpointUrl endpoint;
    endpoint.scheme = curlUrlPart(url.get(), CURLUPART_SCHEME).value_or("");
    endpoint.host = std::move(*host);
    if (const auto port = curlUrlPart(url.get(), CURLUPART_PORT)) {
        std::uint16_t number = 0;
        // Digits must fill the whole text and fit 16 bits: 65535 passes, 65536 is out of range.
        const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
        if (error != std::errc() || end != port->data() + port->size()) {
            return std::nullopt;
        }
        endpoint.port = number;
    }
    return endpoint;
}

} // namespace quandrel
