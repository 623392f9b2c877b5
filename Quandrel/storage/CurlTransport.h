#pragma once

#include "Quandrel/storage/HttpTransport.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace quandrel {

// The real transport: libcurl, TLS verification always on, http and https only, no cookies, no cache, redirects
// not followed. A request fails after 60 seconds without data or 300 seconds in all; at most four requests of
// one transport are in flight at once.
//
// One transport is one session: it keeps up to four easy handles, each used by one request at a time and reset
// between requests, and each keeps its one connection open for the next request to the same host.
class CurlTransport : public HttpTransport {
public:
    static constexpr long idleTimeoutSeconds = 60;
    static constexpr long requestTimeoutSeconds = 300;
    static constexpr int maxConnections = 4;

    CurlTransport();
    ~CurlTransport() override;
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    std::optional<HttpResponse> send(const HttpRequest& request, const CancellationToken& cancellation) override;

private:
    class HandleLease;

    std::mutex m_mutex;
    std::condition_variable m_handleFreed;
    // Easy handles (CURL*, kept out of this header) not in use, each with the connection it keeps open; at most
    // maxConnections handles exist at once.
    std::vector<void*> m_idle;
    int m_handles = 0;
};

} // namespace quandrel
