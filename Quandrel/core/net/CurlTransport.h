#pragma once

#include "Quandrel/core/net/HttpTransport.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace quandrel {

// The real transport, the program's one use of libcurl for HTTP: TLS verification always on, http and https only,
// no cookies, no cache, redirects followed only when the request asks. A request fails after 60 seconds without
// data or 300 seconds in all unless the call sets its own time limit; at most four requests of one transport are
// in flight at once.
//
// One transport is one session: it keeps up to four easy handles, each used by one request at a time and reset
// between requests, and each keeps its one connection open for the next request to the same host.
class CurlTransport : public HttpTransport {
public:
    static constexpr long idleTimeoutSeconds = 60;
    static constexpr long requestTimeoutSeconds = 300;
    static constexpr int maxConnections = 4;

    struct Options {
        // Certificate authorities to trust in place of the system's ("" = the system's).
        std::string caFile;
        // curl's "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" mappings: an address keeps its host for TLS and the
        // Host header while the connection goes elsewhere.
        std::vector<std::string> connectTo;
    };

    explicit CurlTransport(Options options = {});
    ~CurlTransport() override;
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    std::optional<HttpResponse> send(const HttpRequest& request, const CancellationToken& cancellation) override;

private:
    class HandleLease;

    Options m_options;
    std::mutex m_mutex;
    std::condition_variable m_handleFreed;
    // Easy handles (CURL*, kept out of this header) not in use, each with the connection it keeps open; at most
    // maxConnections handles exist at once.
    std::vector<void*> m_idle;
    int m_handles = 0;
};

} // namespace quandrel
