#pragma once

#include "Quandrel/storage/HttpTransport.h"

#include <condition_variable>
#include <mutex>

namespace quandrel {

// The real transport: libcurl, one easy handle per request, TLS verification always on, http and https only,
// no cookies, no cache, redirects not followed. A request fails after 60 seconds without data or 300 seconds
// in all; at most four requests of one transport are in flight at once.
class CurlTransport : public HttpTransport {
public:
    static constexpr long idleTimeoutSeconds = 60;
    static constexpr long requestTimeoutSeconds = 300;
    static constexpr int maxConnections = 4;

    CurlTransport();

    std::optional<HttpResponse> send(const HttpRequest& request, const CancellationToken& cancellation) override;

private:
    std::mutex m_mutex;
    std::condition_variable m_slotFreed;
    int m_inFlight = 0;
};

} // namespace quandrel
