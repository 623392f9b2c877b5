#include "Quandrel/storage/S3Client.h"
#include "ScriptedTransport.h"

#include "Quandrel/core/crypto/BackgroundDigest.h"
#include "Quandrel/core/crypto/Crypto.h"
#include "support/LoopbackServer.h"
#include "support/ProcessThreads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace quandrel {
namespace {

using testing::answer;
using testing::captureError;
using testing::LoopbackServer;
using testing::ScriptedClient;
using testing::SentRequest;
using namespace std::chrono_literals;

// The most a sysctl of three numbers (min, default, max) lets a socket buffer grow to; 0 when it cannot be read.
std::size_t bufferMaximum(const char* sysctl) {
    std::ifstream values(sysctl);
    std::size_t low = 0;
    std::size_t initial = 0;
    std::size_t high = 0;
    values >> low >> initial >> high;
    return values ? high : 0;
}

// What a server can get rid of before a client that stopped reading after `read` bytes hangs up: those bytes, and what
// the kernel's buffers of the loopback connection take on both sides, which it grows up to its maximum as it sees fit.
std::size_t sentBeforeHangUp(std::size_t read) {
    constexpr std::size_t fallback = std::size_t{16} * 1024 * 1024;
    const std::size_t receive = bufferMaximum("/proc/sys/net/ipv4/tcp_rmem");
    const std::size_t send = bufferMaximum("/proc/sys/net/ipv4/tcp_wmem");
    return read + (receive > 0 ? receive : fallback) + (send > 0 ? send : fallback) + 1024 * 1024;
}

TEST(S3EndpointTest, ParsesUrlsWithAHostOnly) {
    struct Case {
        std::string text;
        std::optional<S3Endpoint> expected;
    };
    const Case cases[] = {
        {"https://acct.r2.example.com", S3Endpoint{"https", "acct.r2.example.com", std::nullopt}},
        {"HTTP://Host:9000/some/path?q=1#f", S3Endpoint{"http", "Host", 9000}},
        {"http://[::1]:7480", S3Endpoint{"http", "[::1]", 7480}},
        {"acct.r2.example.com", std::nullopt},
        {"", std::nullopt},
        {"https://", std::nullopt},
        {"not a url", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S3Endpoint::parse(c.text), c.expected) << c.text;
    }
}

TEST(S3ClientTest, MakeUrlIsPathStyleOnTheEndpointsHost) {
    struct Case {
        std::string endpoint;
        std::string bucket;
        std::optional<std::string> key;
        S3Client::Query query;
        std::string url;
        std::string path;
    };
    const Case cases[] = {
        {"http://localhost:9000",
         "b",
         "inbox/a b.txt",
         {},
         "http://localhost:9000/b/inbox/a%20b.txt",
         "/b/inbox/a%20b.txt"},
        {"https://h.example/ignored/path?x=1#frag", "quandrel", "k", {}, "https://h.example/quandrel/k", "/quandrel/k"},
        {"https://h.example", "quandrel", "", {}, "https://h.example/quandrel/", "/quandrel/"},
        {"https://h.example", "a/b", std::nullopt, {}, "https://h.example/a%2Fb", "/a%2Fb"},
        {"https://h.example",
         "quandrel",
         std::nullopt,
         {{"prefix", "inbox/"}, {"list-type", "2"}},
         "https://h.example/quandrel?list-type=2&prefix=inbox%2F",
         "/quandrel"},
    };
    for (const auto& c : cases) {
        ScriptedClient client([](const SentRequest&, std::size_t) { return answer(200); }, c.endpoint, c.bucket);
        const auto target = client->makeURL(c.key, c.query);
        EXPECT_EQ(target.url, c.url) << c.endpoint;
        EXPECT_EQ(target.canonicalPath, c.path) << c.endpoint;
    }
    ScriptedClient client([](const SentRequest&, std::size_t) { return answer(200); }, "http://localhost:9000");
    client->request("GET", "k");
    EXPECT_EQ(client.sent().front().header("host"), "localhost");
}

TEST(S3ClientTest, AnySuccessStatusReturnsTheResponse) {
    for (const int status : {200, 204, 299}) {
        ScriptedClient client([&](const SentRequest&, std::size_t) { return answer(status, "body"); });
        const auto response = client->request("DELETE", "inbox/x");
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(toString(response.body), "body");
        EXPECT_EQ(client.sent().size(), 1u);
        EXPECT_EQ(client.sent().front().method, "DELETE");
        EXPECT_FALSE(client.sent().front().hasBody);
    }
}

TEST(S3ClientTest, RetryableStatusesBackOffFourTimesThenFail) {
    for (const int status : {429, 500, 502, 503, 504}) {
        ScriptedClient client([&](const SentRequest&, std::size_t) { return answer(status, "slow down"); });
        const auto error = captureError([&] { client->request("GET", "k"); });
        EXPECT_EQ(error.kind(), S3ClientError::Kind::http);
        EXPECT_EQ(error.status(), status);
        EXPECT_EQ(std::string(error.what()), "R2 request failed (" + std::to_string(status) + "): slow down");
        EXPECT_EQ(client.sent().size(), 5u);
        ASSERT_EQ(client.waits->size(), 4u);
        const std::chrono::nanoseconds bases[] = {200ms, 400ms, 800ms, 1600ms};
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_GE((*client.waits)[i], bases[i]);
            EXPECT_LT((*client.waits)[i], bases[i] + 80ms);
        }
    }
}

TEST(S3ClientTest, RecoversWhenARetryIsAnswered) {
    ScriptedClient client([](const SentRequest&, std::size_t index) { return answer(index < 2 ? 500 : 200, "ok"); });
    EXPECT_EQ(toString(client->request("GET", "k").body), "ok");
    EXPECT_EQ(client.sent().size(), 3u);
    EXPECT_EQ(client.waits->size(), 2u);
}

TEST(S3ClientTest, OtherStatusesFailAtOnce) {
    for (const int status : {501, 404, 403, 409, 301, 100}) {
        ScriptedClient client([&](const SentRequest&, std::size_t) { return answer(status); });
        const auto error = captureError([&] { client->request("GET", "k"); });
        EXPECT_EQ(error.status(), status);
        EXPECT_EQ(client.sent().size(), 1u);
        EXPECT_TRUE(client.waits->empty());
    }
    ScriptedClient client([](const SentRequest&, std::size_t) { return answer(404); });
    EXPECT_STREQ(captureError([&] { client->request("GET", "k"); }).what(), "R2 request failed (404): ");
}

TEST(S3ClientTest, TransportFailuresBackOffAndEndWithTheLastText) {
    ScriptedClient client([](const SentRequest&, std::size_t index) -> std::optional<HttpResponse> {
        throw HttpTransportError("Could not connect to server " + std::to_string(index + 1));
    });
    const auto error = captureError([&] { client->request("GET", "k"); });
    EXPECT_EQ(error.kind(), S3ClientError::Kind::network);
    EXPECT_STREQ(error.what(), "Could not connect to server 5");
    EXPECT_EQ(client.sent().size(), 5u);
    EXPECT_EQ(client.waits->size(), 4u);
}

TEST(S3ClientTest, OtherSendFailuresAreNotRetried) {
    ScriptedClient client([](const SentRequest&, std::size_t) -> std::optional<HttpResponse> {
        throw std::invalid_argument("Invalid HTTP header field");
    });
    const auto error = captureError([&] { client->request("GET", "k"); });
    EXPECT_EQ(error.kind(), S3ClientError::Kind::network);
    EXPECT_STREQ(error.what(), "Invalid HTTP header field");
    EXPECT_EQ(client.sent().size(), 1u);
}

TEST(S3ClientTest, AnswersThatAreNotHttpAreRetriedWithoutWaiting) {
    ScriptedClient client([](const SentRequest&, std::size_t) { return std::optional<HttpResponse>(); });
    const auto error = captureError([&] { client->request("GET", "k"); });
    EXPECT_EQ(error.kind(), S3ClientError::Kind::network);
    EXPECT_STREQ(error.what(), "missing HTTP response");
    EXPECT_EQ(client.sent().size(), 5u);
    EXPECT_TRUE(client.waits->empty());
}

TEST(S3ClientTest, ErrorMessageShowsTheBodyCutToTwoHundredFortyCharacters) {
    std::string body;
    for (int i = 0; i < 30; ++i) {
        body += "line é" + std::to_string(i % 10) + "\n"; // 8 user-perceived characters a line
    }
    ScriptedClient client([&](const SentRequest&, std::size_t) { return answer(400, body); });
    const auto error = captureError([&] { client->request("GET", "k"); });
    EXPECT_EQ(error.payload(), body);
    std::string shown = body;
    std::replace(shown.begin(), shown.end(), '\n', ' ');
    // 240 characters of 8 each: exactly 30 lines, the last line feed included as a space.
    EXPECT_EQ(std::string(error.what()), "R2 request failed (400): " + shown);

    const std::string longer = body + "tail";
    const auto cut = S3ClientError::http(400, longer);
    EXPECT_EQ(std::string(cut.what()), "R2 request failed (400): " + shown);

    // A flag emoji is one character of eight bytes: 241 of them are cut to 240.
    std::string flags;
    for (int i = 0; i < 241; ++i) {
        flags += "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    }
    EXPECT_EQ(std::string(S3ClientError::http(500, flags).what()),
              "R2 request failed (500): " + flags.substr(0, flags.size() - 8));
}

TEST(S3ClientTest, ErrorBodyThatIsNotUtf8IsEmpty) {
    ScriptedClient client([](const SentRequest&, std::size_t) { return answer(403, "denied \xff\xfe"); });
    const auto error = captureError([&] { client->request("GET", "k"); });
    EXPECT_EQ(error.payload(), "");
    EXPECT_STREQ(error.what(), "R2 request failed (403): ");
}

TEST(S3ClientTest, ErrorMessagesOfTheOtherCases) {
    EXPECT_STREQ(S3ClientError::missingCredentials().what(), "Missing R2 credentials. Pair this computer again.");
    EXPECT_EQ(S3ClientError::missingCredentials().kind(), S3ClientError::Kind::missingCredentials);
    EXPECT_STREQ(S3ClientError::parse("Could not parse ListObjectsV2 response").what(),
                 "Could not parse ListObjectsV2 response");
    EXPECT_STREQ(S3ClientError::network("timed out").what(), "timed out");
}

TEST(S3ClientTest, QuitDuringAWaitAfterAStatusEndsWithANetworkError) {
    ScriptedClient client([](const SentRequest&, std::size_t) { return answer(503); });
    *client.duringWait = [&] { client.cancellation->cancel(); };
    const auto error = captureError([&] { client->request("GET", "k"); });
    EXPECT_EQ(error.kind(), S3ClientError::Kind::network);
    EXPECT_STREQ(error.what(), CancelledError().what());
    EXPECT_EQ(client.sent().size(), 1u);
}

TEST(S3ClientTest, QuitDuringAWaitAfterATransportFailureEndsWithTheCancellation) {
    ScriptedClient client([](const SentRequest&, std::size_t) -> std::optional<HttpResponse> {
        throw HttpTransportError("The network connection was lost.");
    });
    *client.duringWait = [&] { client.cancellation->cancel(); };
    EXPECT_THROW(client->request("GET", "k"), CancelledError);
    EXPECT_EQ(client.sent().size(), 1u);
}

TEST(S3ClientTest, RealWaitEndsAtOnceWhenCancelled) {
    auto token = std::make_shared<CancellationToken>();
    S3Client::Seams seams;
    seams.cancellation = token;
    seams.transport =
        std::make_shared<testing::ScriptedTransport>([](const SentRequest&, std::size_t) { return answer(503); });
    S3Client client(*S3Endpoint::parse("https://h.example"), "a", "s", "b", "auto", seams);

    std::thread quitter([&] {
        std::this_thread::sleep_for(50ms);
        token->cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(client.request("GET", "k"), S3ClientError);
    quitter.join();
    // Unhindered, the waits would take three seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_THROW(client.backoff(1), CancelledError);
}

// The real transport underneath: a default client signs, sends and retries over the network.
TEST(S3ClientTest, ClientWithDefaultSeamsRetriesOverTheNetwork) {
    LoopbackServer server([](const std::string&, std::size_t index) {
        return index == 0 ? std::string("HTTP/1.1 503 Slow Down\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                          : std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n"
                                        "Last-Modified: Tue, 02 Jan 2024 03:04:05 GMT\r\n\r\nhi");
    });
    S3Client client(*S3Endpoint::parse(server.url("/")), "AKID", "secret", "bucket");
    const auto result = client.get("inbox/a b.txt");
    EXPECT_EQ(toString(result.data), "hi");
    EXPECT_EQ(result.lastModifiedMs, 1704164645000);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[1].starts_with("GET /bucket/inbox/a%20b.txt HTTP/1.1\r\n")) << requests[1];
    EXPECT_NE(requests[1].find("\r\nAuthorization: AWS4-HMAC-SHA256 Credential=AKID/"), std::string::npos);
}

// Collects a streamed body, and can refuse it.
struct CollectingSink : HttpBodySink {
    std::string body;
    int begun = 0;
    bool refuse = false;
    void begin() override {
        ++begun;
        body.clear();
    }
    void write(ByteView bytes) override {
        if (refuse) {
            throw std::runtime_error("disk full");
        }
        body += toString(bytes);
    }
};

TEST(S3ClientTest, AStreamedFetchHandsTheBodyToTheSinkAndKeepsErrorsInTheError) {
    ScriptedClient client([](const SentRequest&, std::size_t index) {
        if (index == 0) {
            return std::optional(answer(503, "slow down"));
        }
        return std::optional(answer(200, "streamed body", {{"ETag", "\"e1\""}}));
    });
    CollectingSink sink;
    const S3GetResult result = client->get("outbox/r.txt", sink);
    EXPECT_EQ(sink.body, "streamed body");
    EXPECT_TRUE(result.data.empty());
    EXPECT_EQ(result.etag, "e1");
    EXPECT_EQ(result.contentLength, 13);

    // A sink that cannot store the body ends the fetch with its own error, at once and without a retry.
    CollectingSink full;
    full.refuse = true;
    ScriptedClient once([](const SentRequest&, std::size_t) { return std::optional(answer(200, "body")); });
    EXPECT_THROW(once->get("k", full), std::runtime_error);
    EXPECT_EQ(once.sent().size(), 1u);

    // A refusal's body is the error's, never the sink's.
    CollectingSink untouched;
    ScriptedClient missing([](const SentRequest&, std::size_t) { return std::optional(answer(404, "NoSuchKey")); });
    try {
        missing->get("k", untouched);
        ADD_FAILURE() << "fetched a missing object";
    } catch (const S3ClientError& error) {
        EXPECT_EQ(error.status(), 404);
        EXPECT_NE(std::string(error.what()).find("NoSuchKey"), std::string::npos);
    }
    EXPECT_TRUE(untouched.body.empty());
}

// Answers from a real socket that no client could hold: the request fails as too large once a few MiB have
// arrived, at once and without a retry, as an error that is no failure of the network.
TEST(S3ClientTest, AnswersTooLargeToHoldFailWithoutARetry) {
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    const std::string fillerField = "X-Filler: " + std::string(1000, 'h') + "\r\n";
    const std::string bodyTooLarge = "The server's answer is too large to read (more than 8388608 bytes)";
    const std::string headerTooLarge = "The server's answer is too large to read (more than 65536 bytes)";
    const auto list = [](const S3Client& client) { client.listObjects("inbox/", "/"); };
    const auto remove = [](const S3Client& client) { client.request("DELETE", "inbox/a.txt"); };
    struct Case {
        std::string name;
        std::string head;  // the answer's start
        std::string piece; // sent again and again after it; "" for none
        std::function<void(const S3Client&)> call;
        std::string error;
    };
    const Case cases[] = {
        {"a listing page that never ends", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, list,
         bodyTooLarge},
        {"an error body that never ends", "HTTP/1.1 503 Slow Down\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, remove,
         bodyTooLarge},
        {"a header of 200 KiB",
         "HTTP/1.1 200 OK\r\nX-Big: " + std::string(200 * 1024, 'h') + "\r\nContent-Length: 0\r\n\r\n", "", list,
         headerTooLarge},
        {"header fields that never end", "HTTP/1.1 200 OK\r\n", fillerField, list, headerTooLarge},
    };
    // Far beyond what the client may read, so that a client without a bound still ends.
    const std::size_t giveUpAfter = 2 * sentBeforeHangUp(S3Client::maxAnswerBytes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<std::size_t> streamed = 0;
        LoopbackServer server([&](const std::string&, std::size_t) { return c.head; }, false,
                              [&](std::size_t, std::size_t) -> std::optional<std::string> {
                                  if (c.piece.empty() || streamed > giveUpAfter) {
                                      return std::nullopt;
                                  }
                                  streamed += c.piece.size();
                                  return c.piece;
                              });
        S3Client client(*S3Endpoint::parse(server.url("/")), "AKID", "secret", "bucket");
        const auto error = captureError([&] { c.call(client); });
        EXPECT_EQ(error.kind(), S3ClientError::Kind::parse);
        EXPECT_EQ(error.what(), c.error);
        EXPECT_EQ(server.requests().size(), 1u);
        // The client stopped at its bound, far before the server gave up.
        EXPECT_LT(streamed, sentBeforeHangUp(S3Client::maxAnswerBytes));
    }
}

// The answers to writes, and an object's body that announced no length, from a real socket: each is held to a page's
// bound, so that a body that never ends fails the call as too large instead of filling memory.
TEST(S3ClientTest, EverySuccessfulAnswerIsBounded) {
    const std::string endless = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    const std::string startDocument =
        "<InitiateMultipartUploadResult><UploadId>u</UploadId></InitiateMultipartUploadResult>";
    const std::string started =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(startDocument.size()) + "\r\n\r\n" + startDocument;
    const std::string partStored = "HTTP/1.1 200 OK\r\nETag: \"t1\"\r\nContent-Length: 0\r\n\r\n";
    const std::string aborted = "HTTP/1.1 204 No Content\r\n\r\n";
    struct Case {
        std::string name;
        std::vector<std::string> answers; // by request; the last one's body never ends
        std::function<void(const S3Client&)> call;
        std::size_t requests; // sent in all: the one that failed, and an abort after it
    };
    const Case cases[] = {
        {"a multipart upload's start", {endless}, [](const S3Client& c) { c.put("k", Bytes(S3Client::partSize)); }, 1},
        {"a multipart upload's completion",
         {started, partStored, endless, aborted},
         [](const S3Client& c) { c.put("k", Bytes(S3Client::partSize)); },
         4},
        {"a copy", {endless}, [](const S3Client& c) { c.copy(S3Object{.key = "done/a"}, "archive/a"); }, 1},
        {"a PUT", {endless}, [](const S3Client& c) { c.put("inbox/a.txt", asBytes(std::string_view("hello"))); }, 1},
        {"a DELETE", {endless}, [](const S3Client& c) { c.request("DELETE", "done/a"); }, 1},
        {"an object that announced no length", {endless}, [](const S3Client& c) { c.get("inbox/a.txt"); }, 1},
    };
    const std::size_t giveUpAfter = 2 * sentBeforeHangUp(S3Client::maxAnswerBytes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t endlessAt = std::find(c.answers.begin(), c.answers.end(), endless) - c.answers.begin();
        std::atomic<std::size_t> streamed = 0;
        LoopbackServer server(
            [&](const std::string&, std::size_t index) { return c.answers.at(std::min(index, c.answers.size() - 1)); },
            false,
            [&](std::size_t index, std::size_t) -> std::optional<std::string> {
                if (index != endlessAt || streamed > giveUpAfter) {
                    return std::nullopt;
                }
                streamed += chunk.size();
                return chunk;
            });
        S3Client client(*S3Endpoint::parse(server.url("/")), "AKID", "secret", "bucket");
        const auto error = captureError([&] { c.call(client); });
        EXPECT_TRUE(error.isTooLarge()) << error.what();
        EXPECT_STREQ(error.what(), "The server's answer is too large to read (more than 8388608 bytes)");
        EXPECT_EQ(server.requests().size(), c.requests);
        EXPECT_LT(streamed, sentBeforeHangUp(S3Client::maxAnswerBytes));
    }
}

// Only what a client must hold in memory is bounded: a fetched object (a quarantined file is fetched whole)
// and a body that streams to a sink may be larger than any listing page.
TEST(S3ClientTest, FetchedObjectsMayBeLargerThanAnyPage) {
    const std::size_t size = S3Client::maxAnswerBytes + 1024 * 1024;
    const std::string body(size, 'o');
    LoopbackServer server([&](const std::string&, std::size_t) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body;
    });
    S3Client client(*S3Endpoint::parse(server.url("/")), "AKID", "secret", "bucket");
    EXPECT_EQ(client.get("inbox/a.txt").data.size(), size);
    CollectingSink sink;
    client.get("outbox/r.txt", sink);
    EXPECT_EQ(sink.body.size(), size);
}

// A fetch keeps a body only when it is the object its answer describes: the announced length and, when the tag is
// a plain MD5, that MD5. A body without its tag's MD5 is fetched once more: damaged on the way, it comes whole then;
// the same bytes again are the object of a store whose tags are not MD5s of its objects, and are kept. The same for a
// body held in memory and one streamed to a sink.
TEST(S3ClientTest, AFetchedBodyMustBeTheObjectItsAnswerDescribes) {
    const std::string stored = "the stored bytes";
    const std::string other = "other bytes here"; // as long as the stored ones
    const std::string third = "third bytes here";
    const std::string md5 = Crypto::md5Hex(asBytes(stored));
    std::string upperMd5 = md5;
    std::transform(upperMd5.begin(), upperMd5.end(), upperMd5.begin(), [](char c) { return std::toupper(c); });
    const std::string lengthText = "is not the stored object: its length is not the one announced";
    const std::string md5Text = "is not the stored object: its MD5 is not its entity tag";
    struct Case {
        const char* name;
        std::vector<std::string> bodies; // by request, the last one for every later request
        std::int64_t announced;          // -1: none
        HttpHeaders headers;
        std::string failure; // empty: the last body sent is kept
        std::size_t requests;
        bool tagIsNotMd5 = false;
    };
    const HttpHeaders md5Tag{{"ETag", "\"" + md5 + "\""}};
    const Case cases[] = {
        {"the object", {stored}, 16, md5Tag, "", 1},
        {"the object, tag in capitals", {stored}, 16, {{"ETag", "\"" + upperMd5 + "\""}}, "", 1},
        {"other bytes, then others again", {other, third}, 16, md5Tag, md5Text, 2},
        {"other bytes, then others again, no length announced", {other, third}, -1, md5Tag, md5Text, 2},
        {"other bytes under SSE-S3, whose tag is the MD5",
         {other, third},
         16,
         {{"ETag", "\"" + md5 + "\""}, {"x-amz-server-side-encryption", "AES256"}},
         md5Text,
         2},
        {"bytes damaged once on the way", {other, stored}, 16, md5Tag, "", 2},
        {"the same bytes twice under a tag that is not their MD5", {other}, 16, md5Tag, "", 2, true},
        {"the same bytes twice under SSE-S3",
         {other},
         -1,
         {{"ETag", "\"" + md5 + "\""}, {"x-amz-server-side-encryption", "AES256"}},
         "",
         2,
         true},
        {"other bytes, then bytes cut short", {other, third.substr(1)}, 16, md5Tag, lengthText, 2},
        {"shorter than announced", {stored.substr(1)}, 16, md5Tag, lengthText, 1},
        {"longer than announced, no tag", {stored}, 15, {}, lengthText, 1},
        {"other bytes, a multipart tag", {other}, 16, {{"ETag", "\"" + md5 + "-2\""}}, "", 1},
        {"other bytes, a tag of 31 digits", {other}, 16, {{"ETag", "\"" + md5.substr(1) + "\""}}, "", 1},
        {"other bytes under SSE-KMS",
         {other},
         16,
         {{"ETag", "\"" + md5 + "\""}, {"x-amz-server-side-encryption", "aws:kms"}},
         "",
         1},
        {"other bytes under DSSE-KMS",
         {other},
         16,
         {{"ETag", "\"" + md5 + "\""}, {"X-Amz-Server-Side-Encryption", "aws:kms:dsse"}},
         "",
         1},
        {"other bytes under SSE-C",
         {other},
         16,
         {{"ETag", "\"" + md5 + "\""}, {"x-amz-server-side-encryption-customer-algorithm", "AES256"}},
         "",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto script = [&c](const SentRequest&, std::size_t index) {
            auto response = answer(200, c.bodies.at(std::min(index, c.bodies.size() - 1)), c.headers);
            response.expectedContentLength = c.announced;
            return std::optional(response);
        };
        ScriptedClient held(script);
        ScriptedClient streamed(script);
        CollectingSink sink;
        if (c.failure.empty()) {
            const S3GetResult inMemory = held->get("outbox/r.txt");
            EXPECT_EQ(toString(inMemory.data), c.bodies.back());
            EXPECT_EQ(inMemory.tagIsNotMd5, c.tagIsNotMd5);
            const S3GetResult toSink = streamed->get("outbox/r.txt", sink);
            EXPECT_EQ(sink.body, c.bodies.back());
            EXPECT_EQ(toSink.tagIsNotMd5, c.tagIsNotMd5);
        } else {
            for (const auto& error : {captureError([&] { held->get("outbox/r.txt"); }),
                                      captureError([&] { streamed->get("outbox/r.txt", sink); })}) {
                EXPECT_EQ(error.kind(), S3ClientError::Kind::parse);
                EXPECT_EQ(std::string(error.what()), "Fetched outbox/r.txt " + c.failure);
            }
        }
        // The server answered each time: a second fetch only for a body without its tag's MD5.
        EXPECT_EQ(held.sent().size(), c.requests);
        EXPECT_EQ(streamed.sent().size(), c.requests);
    }
}

// Keeps the body, and the most threads this process had while the body was written.
struct ThreadCountingSink : CollectingSink {
    std::size_t mostThreads = 0;
    void write(ByteView bytes) override {
        mostThreads = std::max(mostThreads, testing::threadsOfThisProcess());
        CollectingSink::write(bytes);
    }
};

// The answer reaches a fetch before its body: a body under a multipart tag, which is no MD5 of its bytes, is not
// hashed and passes as it came; under a plain MD5 tag the same bytes are hashed, and refused. A body this large is
// hashed partly on a thread of the digest's own, so a thread that appears while the body arrives is its hashing.
TEST(S3ClientTest, OnlyABodyUnderAPlainMd5TagIsHashed) {
    const std::string body(2 * Crypto::BackgroundDigest::inlineBytes, 'b');
    const std::string otherMd5 = Crypto::md5Hex(asBytes(std::string("other bytes")));
    struct Case {
        const char* name;
        std::string etag;
        bool hashedAndRefused;
    };
    const Case cases[] = {
        {"a multipart tag", otherMd5 + "-3", false},
        {"a plain MD5 tag of other bytes", otherMd5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Other bytes the second time, so that the body under a plain MD5 tag that is not its own stays refused.
        ScriptedClient client([&](const SentRequest&, std::size_t index) {
            return std::optional(answer(200, index == 0 ? body : body + "b", {{"ETag", "\"" + c.etag + "\""}}));
        });
        ThreadCountingSink sink;
        const std::size_t before = testing::threadsOfThisProcess();
        if (c.hashedAndRefused) {
            EXPECT_EQ(captureError([&] { client->get("outbox/r.bin", sink); }).kind(), S3ClientError::Kind::parse);
        } else {
            EXPECT_EQ(client->get("outbox/r.bin", sink).etag, c.etag);
            EXPECT_EQ(sink.body, body);
        }
        EXPECT_EQ(sink.mostThreads > before, c.hashedAndRefused)
            << before << " threads before the fetch, " << sink.mostThreads << " at most during its body";
        testing::threadsOnceDownTo(before);
    }
}

} // namespace
} // namespace quandrel
