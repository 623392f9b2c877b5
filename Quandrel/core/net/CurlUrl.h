#pragma once

// libcurl's URL parser, owned and read without manual frees.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace quandrel {

struct CurlUrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// One component of a parsed URL; none when the URL lacks it or curl refuses it with these flags.
inline std::optional<std::string> curlUrlPart(CURLU* url, CURLUPart which, unsigned int flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, flags) != CURLUE_OK || value == nullptr) {
        return std::nullopt;
    }
    std::string text(value);
    curl_free(value);
    return text;
}

} // namespace quandrel
