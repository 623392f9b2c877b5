#pragma once

// The seam between the program and the network: one request in, one response out. The storage client and the
// pairing fetch both send through it. The real transport is CurlTransport; tests script their own.

#include "Quandrel/core/net/CancellationToken.h"
#include "Quandrel/core/net/HttpBodySink.h"
#include "Quandrel/core/util/Bytes.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quandrel {

// Header fields in the order they are sent or were received.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string url;
    HttpHeaders headers;
    // A view of the caller's bytes: a multipart part is a slice of the whole upload, never a copy.
    std::optional<ByteView> body;

    // The rules of this one call. TLS is always verified.
    // The whole exchange, connection and every redirect included; none gives the transport's own limits.
    std::optional<std::chrono::milliseconds> timeout{};
    // Refuse every scheme but https.
    bool httpsOnly = false;
    // How many redirects (a 3xx answer with a Location field) to follow; 0 follows none and returns the redirect
    // itself. A redirect to a scheme the request refuses, or one more than this, fails with HttpTransportError.
    int maxRedirects = 0;
    // No second try: a kept connection that the server had closed is not tried again on a new one.
    bool singleRequest = false;
    // Keep the body of status 200 only; any other answer's body is read and dropped.
    bool onlySuccessBody = false;
    // When set, the body of a status from 200 to 299 goes here as it arrives, not into the response.
    HttpBodySink* sink = nullptr;
    // When set, a body kept in the response may be at most this long: a longer one ends the transfer with
    // HttpResponseTooLargeError instead of filling memory with whatever the server sends.
    std::optional<std::size_t> maxBodyBytes{};
    // The same bound for the body of an answer outside 200-299 alone, where it is the lower one.
    std::optional<std::size_t> maxErrorBodyBytes{};
    // When set (and maxBodyBytes is not), a successful answer's body kept in the response may be as long as the answer
    // announced, or at most this long when it announced no length: an object's body, bounded by what was said of it.
    std::optional<std::size_t> maxUnannouncedBodyBytes{};
};

struct HttpResponse {
    std::int64_t status = 0;
    // Repeated fields arrive joined into one entry with ", ".
    HttpHeaders headers;
    Bytes body;
    // The length the server announced; -1 when it gave none.
    std::int64_t expectedContentLength = -1;

    // Looks a field up by name without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

// Header names compare without regard to ASCII case.
bool headerNamesEqual(std::string_view a, std::string_view b);

// A failure of the HTTP layer itself: name resolution, connection, TLS, time-out, an aborted transfer. The
// client retries these; the text is the layer's own description.
class HttpTransportError : public std::runtime_error {
public:
    explicit HttpTransportError(const std::string& message, int code = 0) : std::runtime_error(message), m_code(code) {}
    // The HTTP library's own code for the failure (libcurl's CURLcode); 0 when it gave none.
    int code() const noexcept { return m_code; }

private:
    int m_code;
};

// The answer was larger than the transport will hold: a body longer than the request allows, or header fields
// longer than any server needs. Not a failure of the network: the same request would get the same answer.
class HttpResponseTooLargeError : public std::runtime_error {
public:
    explicit HttpResponseTooLargeError(std::size_t limit)
        : std::runtime_error("The server's answer is too large to read (more than " + std::to_string(limit) +
                             " bytes)") {}
};

class HttpTransport {
public:
    virtual ~HttpTransport() = default;

    // Sends one request and waits for its outcome. Returns none when an answer arrived that is not an HTTP
    // response. Throws HttpTransportError for failures of the HTTP layer; anything else it throws is treated as
    // a failure that retrying cannot mend. A transfer in progress ends soon after `cancellation` is set.
    virtual std::optional<HttpResponse> send(const HttpRequest& request, const CancellationToken& cancellation) = 0;
};

} // namespace quandrel
