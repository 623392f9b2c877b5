#pragma once

// A transport that stands between the client and a real server, the way a broken gateway or a proxy does: each
// request goes to the server unless the test answers it in the server's place, and what the server answered can
// be changed before the client sees it.

#include "Quandrel/core/net/CurlTransport.h"
#include "Quandrel/core/net/HttpTransport.h"
#include "support/SinkDelivery.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace quandrel::testing {

class RewritingTransport : public HttpTransport {
public:
    // Returns an answer to give instead of asking the server; none sends the request on.
    using Answer = std::function<std::optional<HttpResponse>(const HttpRequest& request)>;
    // Changes the server's answer in place. A successful answer's body went to the request's sink, if it had one.
    using Rewrite = std::function<void(const HttpRequest& request, HttpResponse& response)>;

    explicit RewritingTransport(std::shared_ptr<HttpTransport> server = std::make_shared<CurlTransport>())
        : m_server(std::move(server)) {}

    void answer(Answer answer) { m_answer = std::move(answer); }
    void rewrite(Rewrite rewrite) { m_rewrite = std::move(rewrite); }
    // Back to a transport that changes nothing.
    void clear() {
        m_answer = {};
        m_rewrite = {};
    }
    std::size_t requests() const { return m_requests; }

    std::optional<HttpResponse> send(const HttpRequest& request, const CancellationToken& cancellation) override {
        ++m_requests;
        if (m_answer) {
            if (auto response = m_answer(request)) {
                // A made-up successful body reaches the sink as a real transfer's would.
                beginSink(request.sink);
                deliverToSink(request.sink, *response);
                return response;
            }
        }
        auto response = m_server->send(request, cancellation);
        if (response && m_rewrite) {
            m_rewrite(request, *response);
        }
        return response;
    }

private:
    std::shared_ptr<HttpTransport> m_server;
    Answer m_answer;
    Rewrite m_rewrite;
    std::atomic<std::size_t> m_requests = 0;
};

} // namespace quandrel::testing
