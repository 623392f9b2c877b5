#pragma once

// A transport that answers from a script and remembers what was sent, and a client wired to it with a fixed
// clock and a sleeper that only records its waits.

#include "Quandrel/storage/S3Client.h"
#include "support/SinkDelivery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quandrel::testing {

struct SentRequest {
    std::string method;
    std::string url;
    HttpHeaders headers;
    // Where the body lay, to show that parts are views of the caller's bytes.
    const std::uint8_t* bodyData = nullptr;
    std::size_t bodySize = 0;
    bool hasBody = false;
    // The body's bytes when small enough to keep.
    std::string bodyText;

    std::string header(std::string_view name) const {
        for (const auto& [field, value] : headers) {
            if (headerNamesEqual(field, name)) {
                return value;
            }
        }
        return "<absent>";
    }
    bool hasHeader(std::string_view name) const { return header(name) != "<absent>"; }
};

inline HttpResponse answer(std::int64_t status, std::string body = {}, HttpHeaders headers = {}) {
    HttpResponse response;
    response.status = status;
    response.body = toBytes(body);
    response.headers = std::move(headers);
    return response;
}

class ScriptedTransport : public HttpTransport {
public:
    // Called with the request and its index among all sent so far; returns the answer, none for an answer
    // that is not HTTP, or throws.
    using Script = std::function<std::optional<HttpResponse>(const SentRequest& request, std::size_t index)>;

    explicit ScriptedTransport(Script script) : m_script(std::move(script)) {}

    std::optional<HttpResponse> send(const HttpRequest& request, const CancellationToken&) override {
        SentRequest sent;
        sent.method = request.method;
        sent.url = request.url;
        sent.headers = request.headers;
        if (request.body) {
            sent.hasBody = true;
            sent.bodyData = request.body->data();
            sent.bodySize = request.body->size();
            if (sent.bodySize <= 64 * 1024) {
                sent.bodyText = toString(*request.body);
            }
        }
        m_sent.push_back(sent);
        beginSink(request.sink);
        auto response = m_script(m_sent.back(), m_sent.size() - 1);
        if (response) {
            deliverToSink(request.sink, *response);
        }
        return response;
    }

    const std::vector<SentRequest>& sent() const { return m_sent; }

private:
    Script m_script;
    std::vector<SentRequest> m_sent;
};

// The S3ClientError that `call` throws; a test failure when it throws none.
template <typename F> S3ClientError captureError(F&& call) {
    try {
        call();
    } catch (const S3ClientError& error) {
        return error;
    }
    ADD_FAILURE() << "no S3ClientError thrown";
    return S3ClientError::parse("none");
}

// A client on the scripted transport. Each attempt sees a clock one second later than the one before.
struct ScriptedClient {
    std::shared_ptr<ScriptedTransport> transport;
    std::shared_ptr<std::vector<std::chrono::nanoseconds>> waits =
        std::make_shared<std::vector<std::chrono::nanoseconds>>();
    std::shared_ptr<CancellationToken> cancellation = std::make_shared<CancellationToken>();
    // Runs inside each wait, after it is recorded (to cancel during a wait, say).
    std::shared_ptr<std::function<void()>> duringWait = std::make_shared<std::function<void()>>();
    std::unique_ptr<S3Client> client;

    explicit ScriptedClient(ScriptedTransport::Script script, std::string endpoint = "https://s3.example.test",
                            std::string bucket = "quandrel")
        : transport(std::make_shared<ScriptedTransport>(std::move(script))) {
        auto ticks = std::make_shared<int>(0);
        S3Client::Seams seams;
        seams.transport = transport;
        seams.clock = [ticks] {
            using namespace std::chrono;
            return sys_days{2024y / January / 2} + hours{3} + minutes{4} + seconds{5 + (*ticks)++};
        };
        seams.sleeper = [waits = waits, duringWait = duringWait](std::chrono::nanoseconds wait,
                                                                 const CancellationToken&) {
            waits->push_back(wait);
            if (*duringWait) {
                (*duringWait)();
            }
        };
        seams.cancellation = cancellation;
        client = std::make_unique<S3Client>(*S3Endpoint::parse(endpoint), "AKIDEXAMPLE", "secret", std::move(bucket),
                                            "auto", std::move(seams));
    }

    S3Client* operator->() const { return client.get(); }
    const std::vector<SentRequest>& sent() const { return transport->sent(); }
};

} // namespace quandrel::testing
