// A server that stops answering: the first request that fails for the network after all its attempts ends the
// pass, wherever in the pass it was sent. Each attempt against such a server waits out the client's time-outs,
// so every further request would hold the pass for minutes more.

#include "support/SinkDelivery.h"
#include "sync/DriverFixture.h"

#include "Quandrel/sync/transfer/SyncTransferError.h"

#include <gmock/gmock.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace quandrel::testing {
namespace {

using Fault = InMemoryS3::Fault;
using Request = InMemoryS3::Request;

bool lists(const Request& request, std::string_view prefix) {
    return request.method == "GET" && !request.key && request.hasQuery("prefix") &&
           request.query.at("prefix") == prefix;
}

// The bucket, except that a GET of `stalledKey` sends the first half of the object and then loses the
// connection, as a server that stops answering in the middle of a body does.
class StallingBucket : public InMemoryS3 {
public:
    std::optional<HttpResponse> send(const HttpRequest& request, const CancellationToken& cancellation) override {
        if (stalledKey.empty() || request.method != "GET" || !request.url.ends_with("/quandrel/" + stalledKey) ||
            request.sink == nullptr) {
            return InMemoryS3::send(request, cancellation);
        }
        ++stalledAttempts;
        const auto stored = object(stalledKey);
        HttpResponse half;
        half.status = 200;
        half.headers = {{"ETag", "\"" + stored->etag + "\""}, {"Content-Length", std::to_string(stored->data.size())}};
        half.body.assign(stored->data.begin(),
                         stored->data.begin() + static_cast<std::ptrdiff_t>(stored->data.size() / 2));
        beginSink(request.sink);
        deliverToSink(request.sink, half);
        throw HttpTransportError("Operation too slow. Less than 1 bytes/sec transferred the last 60 seconds");
    }

    std::string stalledKey;
    int stalledAttempts = 0;
};

class UnreachableServerPass : public DriverTest {
protected:
    UnreachableServerPass() { bucket = stalling; }

    std::shared_ptr<StallingBucket> stalling = std::make_shared<StallingBucket>();
};

TEST_F(UnreachableServerPass, TheFirstRequestThatFailsForTheNetworkEndsThePass) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::function<bool(const Request&)> fails;
    };
    const std::vector<Case> cases = {
        {"every request", {}, [](const Request&) { return true; }},
        {"the done/ listing", {}, [](const Request& r) { return lists(r, "done/"); }},
        {"the copy of a done/ object", [this] { bucket->putObject("done/old.pdf", "old"); },
         [](const Request& r) { return r.method == "PUT" && r.key == "archive/old.pdf"; }},
        {"the quarantine listing", {}, [](const Request& r) { return lists(r, "quarantine/"); }},
        {"a reason fetch",
         [this] {
             bucket->putObject("quarantine/a.pdf", "a");
             bucket->putObject("quarantine/b.pdf", "b");
         },
         [](const Request& r) { return r.method == "GET" && r.key == "quarantine/a.pdf.reason.json"; }},
        {"a kept screenshot's upload",
         [this] {
             const auto capture = home() / "capture.png";
             writeFile(capture, "png");
             driver().archiveScreenshotToSend(capture, "Screenshot 1.png", "", "");
         },
         [](const Request& r) { return r.method == "PUT" && r.key && r.key->starts_with("inbox/screenshots/"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        bucket->clear();
        bucket->setFaultHook({});
        writeFile(file("inbox", "waiting.pdf"), "waiting");
        if (c.setUp) {
            c.setUp();
        }
        const std::size_t before = bucket->requestCount();
        bucket->setFaultHook(
            [&c](const Request& r) { return c.fails(r) ? std::optional(Fault::transport()) : std::nullopt; });

        try {
            driver().sync();
            ADD_FAILURE() << "pass succeeded";
        } catch (const S3ClientError& error) {
            EXPECT_EQ(error.kind(), S3ClientError::Kind::network);
        }
        // One request, sent five times, and nothing after it.
        std::vector<Request> sent = bucket->requests();
        sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
        ASSERT_GE(sent.size(), 5u);
        EXPECT_EQ(std::count_if(sent.begin(), sent.end(), c.fails), 5);
        EXPECT_TRUE(std::all_of(sent.end() - 5, sent.end(), c.fails));
        EXPECT_FALSE(driver().isReachable());
        EXPECT_FALSE(bucket->contains("inbox/waiting.pdf"));

        // The next pass tries again.
        bucket->setFaultHook({});
        driver().sync();
        EXPECT_TRUE(driver().isReachable());
        EXPECT_EQ(bucket->text("inbox/waiting.pdf"), "waiting");
    }
}

TEST_F(UnreachableServerPass, ADownloadThatStallsHalfwayEndsThePassAndKeepsNothing) {
    bucket->putObject("outbox/a-resultxt", "the first result, which stalls");
    bucket->putObject("outbox/b-resultxt", "the second result");
    stalling->stalledKey = "outbox/a-resultxt";
    try {
        driver().sync();
        ADD_FAILURE() << "pass succeeded";
    } catch (const SyncTransferError& error) {
        EXPECT_EQ(error.fileName(), "a-resultxt");
        EXPECT_TRUE(StorageDriver::isOfflineError(error.underlying()));
    }
    EXPECT_EQ(stalling->stalledAttempts, 5);
    EXPECT_TRUE(requestsTo("GET", "outbox/b-resultxt").empty()) << "the pass went on after the network failed";
    EXPECT_FALSE(driver().isReachable());
    // Neither the cut-off body nor its temporary file is left in the folder, and nothing is recorded.
    EXPECT_THAT(namesIn(root() / "outbox"), ::testing::IsEmpty());
    EXPECT_FALSE(driver().snapshot().contains("outbox/a-resultxt"));

    stalling->stalledKey.clear();
    driver().sync();
    EXPECT_EQ(readFile(file("outbox", "a-resultxt")), "the first result, which stalls");
    EXPECT_EQ(readFile(file("outbox", "b-resultxt")), "the second result");
    EXPECT_TRUE(driver().isReachable());
}

} // namespace
} // namespace quandrel::testing
