#pragma once

// The seam between the S3 client and the network: one request in, one response out. The real transport is
// CurlTransport; tests script their own.

#include "Quandrel/core/util/Bytes.h"
#include "Quandrel/storage/CancellationToken.h"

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
    using std::runtime_error::runtime_error;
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
