// The real transport against a small HTTP server on the loopback interface.

#include "Quandrel/core/net/CurlTransport.h"

#include "support/LoopbackServer.h"
#include "support/TlsTestServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quandrel {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

// The returned handler keeps its own copy of the answer and ignores both the request and its
// index, so repeated requests get identical bytes.
LoopbackServer::Reply always(std::string answer) {
    return [answer](const std::string&, std::size_t) { return answer; };
}

// The zero length ends the answer at once, and "Connection: close" tells the client not to keep
// the connection for a next request.
const std::string okEmpty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// "200 OK" with the request line up to the path as the body, the connection left open; a HEAD gets the fields
// alone.
std::string echoLine(const std::string& request) {
    // "GET /b/2 HTTP/1.1" is cut to "GET /b/2", so the body names both the method and the path
    // that the server really received.
    const auto line = request.substr(0, request.find(" HTTP/1.1\r\n"));
    // The length is what ends the body, since the connection stays open. A HEAD gets the same
    // length although no body follows, as HTTP allows.
    const auto head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(line.size()) + "\r\n\r\n";
    return request.starts_with("HEAD ") ? head : head + line;
}

// A full round trip: an upload with caller-set fields goes out, and an answer comes back whose
// x-amz-meta-a field appears twice in different spelling.
TEST(CurlTransportTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
    LoopbackServer server(always("HTTP/1.1 201 Created\r\nETag: \"abc\"\r\nx-amz-meta-a: 1\r\nX-Amz-Meta-A: 2\r\n"
                                 "Content-Length: 5\r\nConnection: close\r\n\r\nhello"));
    CurlTransport transport;
    CancellationToken token;
    // 3 MiB is large enough that libcurl would by default announce the upload with an Expect
    // field; the check further down depends on this size.
    const std::string body(3 * 1024 * 1024, 'z');
    const auto response = transport.send(
        {"PUT",
         server.url("/b/a%20b?partNumber=1&uploadId=x"),
         {{"host", "127.0.0.1"}, {"content-length", std::to_string(body.size())}, {"x-amz-meta-empty", ""}},
         asBytes(body)},
        token);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(toString(response->body), "hello");
    EXPECT_EQ(response->expectedContentLength, 5);
    EXPECT_EQ(response->header("etag"), "\"abc\"");
    // Lookup ignores case, and the values of a repeated field are joined with a comma in order of
    // arrival: "1" and "2" become "1, 2".
    EXPECT_EQ(response->header("X-AMZ-META-A"), "1, 2");

    const auto request = server.requests().at(0);
    // Adding 2 keeps the line end of the last field, so a search for a field with its closing CRLF
    // also matches when that field comes last.
    const auto head = request.substr(0, request.find("\r\n\r\n") + 2);
    EXPECT_TRUE(head.starts_with("PUT /b/a%20b?partNumber=1&uploadId=x HTTP/1.1\r\n")) << head;
    // The host field carries the host name alone, as it was signed, although the URL names a port.
    EXPECT_NE(head.find("ost: 127.0.0.1\r\n"), std::string::npos) << head;
    // libcurl reads a custom header "name:" with nothing after it as an order to drop that field,
    // so an empty value needs special treatment to be sent at all. The search stops at the colon
    // and accepts a space after it or none.
    EXPECT_NE(head.find("\r\nx-amz-meta-empty:"), std::string::npos) << head;
    // With "Expect: 100-continue" the upload would first wait for an interim answer, which this
    // server does not send.
    EXPECT_EQ(head.find("Expect:"), std::string::npos) << head;
    // The body must follow the blank line byte for byte, with nothing behind it.
    EXPECT_TRUE(request.ends_with("\r\n\r\n" + body));
}

// A PUT or POST without a body must still state a length of 0, while a GET or DELETE must state
// none. Each case has its own server, so request 0 is the one just sent.
TEST(CurlTransportTest, BodilessRequests) {
    struct Case {
        std::string method;
        std::string expectedLength; // "" when no Content-Length is sent
    };
    const Case cases[] = {{"PUT", "0"}, {"POST", "0"}, {"GET", ""}, {"DELETE", ""}};
    for (const auto& c : cases) {
        LoopbackServer server(always(okEmpty));
        CurlTransport transport;
        CancellationToken token;
        const auto response = transport.send({c.method, server.url(), {}, std::nullopt}, token);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        const auto request = server.requests().at(0);
        EXPECT_TRUE(request.starts_with(c.method + " /b/k HTTP/1.1\r\n")) << request;
        const auto at = request.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", so the value runs from there to the line end:
        // "Content-Length: 0" yields "0". A request without the field yields the empty string that
        // the table uses for "not sent".
        EXPECT_EQ(at == std::string::npos ? "" : request.substr(at + 16, request.find("\r\n", at) - at - 16),
                  c.expectedLength)
            << c.method;
    }
}

// The 100 answer and its fields must leave no trace in the result. The 404 comes back as an
// ordinary response, not as an exception. It states no length, so the closing connection ends its
// body and expectedContentLength is -1.
TEST(CurlTransportTest, OnlyTheFinalAnswerCounts) {
    LoopbackServer server(always("HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
                                 "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\nmissing"));
    CurlTransport transport;
    CancellationToken token;
    const auto response = transport.send({"GET", server.url(), {}, std::nullopt}, token);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->header("X-Interim"), std::nullopt);
    EXPECT_EQ(toString(response->body), "missing");
    EXPECT_EQ(response->expectedContentLength, -1);
}

// A sink learns which answer its body belongs to before any byte of it: the final one, with its header fields,
// once. An answer outside 200-299 keeps its body and tells the sink nothing.
TEST(CurlTransportTest, ASinkHearsTheAnswerBeforeItsBody) {
    // Logs the calls in the order they arrive, so that one comparison covers their order, their
    // number and their content.
    class Recording : public HttpBodySink {
    public:
        void begin() override { events.emplace_back("begin"); }
        // "final" is written only when X-Interim is absent; fields of the 100 answer leaking into
        // the final one would show up as "yes".
        void answered(const HttpResponse& response) override {
            events.push_back("answered " + std::to_string(response.status) + " " +
                             response.header("ETag").value_or("none") + " " +
                             response.header("X-Interim").value_or("final"));
        }
        void write(ByteView bytes) override { events.push_back("write " + toString(bytes)); }
        std::vector<std::string> events;
    };
    // Each chunk is its size in hex, a line end and the data; size 0 ends the body. The sink must
    // see the decoded "onetwo", without the sizes.
    const std::string chunked = "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
                                "HTTP/1.1 200 OK\r\nETag: \"abc\"\r\nTransfer-Encoding: chunked\r\n"
                                "Connection: close\r\n\r\n3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n";
    struct Case {
        std::string answer;
        std::vector<std::string> events;
        std::string keptBody;
    };
    // In the last case a 200 without a body leads to begin alone: answered is expected only ahead
    // of body bytes, so a sink must not count on it for an empty answer. The 503 body stays in the
    // response, where the caller can read the error.
    const std::vector<Case> cases = {
        {chunked, {"begin", "answered 200 \"abc\" final", "write onetwo"}, ""},
        {"HTTP/1.1 503 Slow Down\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy", {"begin"}, "busy"},
        {okEmpty, {"begin"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        LoopbackServer server(always(c.answer));
        CurlTransport transport;
        CancellationToken token;
        Recording sink;
        HttpRequest request{"GET", server.url(), {}, std::nullopt};
        // The request holds only a pointer, so the sink has to live until send returns.
        request.sink = &sink;
        const auto response = transport.send(request, token);
        ASSERT_TRUE(response);
        // Pieces may arrive split or joined: compare the writes as one text.
        std::vector<std::string> events;
        for (const std::string& event : sink.events) {
            // "write one" followed by "write two" becomes "write onetwo"; substr(6) removes the
            // second "write ". Other events stay separate, so a write ahead of answered would
            // still be noticed.
            if (event.starts_with("write ") && !events.empty() && events.back().starts_with("write ")) {
                events.back() += event.substr(6);
            } else {
                events.push_back(event);
            }
        }
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(toString(response->body), c.keptBody);
    }
}

// Refused connections, foreign schemes, answers that are not HTTP and failed certificate checks
// all surface as one exception type, so callers need a single handler for them. One transport goes
// through all of these failures in turn.
TEST(CurlTransportTest, FailuresOfTheHttpLayer) {
    CurlTransport transport;
    CancellationToken token;
    const auto port = testing::unusedLoopbackPort();
    EXPECT_THROW(transport.send({"GET", "http://127.0.0.1:" + std::to_string(port) + "/b", {}, std::nullopt}, token),
                 HttpTransportError);
    EXPECT_THROW(transport.send({"GET", "ftp://127.0.0.1:" + std::to_string(port) + "/b", {}, std::nullopt}, token),
                 HttpTransportError);

    // libcurl can be made to take text without a status line as the body of an HTTP/0.9 answer;
    // here such text has to be an error instead.
    LoopbackServer garbage(always("SSH-2.0-OpenSSH_9.2\r\n"));
    EXPECT_THROW(transport.send({"GET", garbage.url(), {}, std::nullopt}, token), HttpTransportError);

    // A certificate that no trusted authority signed is refused before anything is sent.
    testing::TlsTestServer untrusted([](const std::string&) { return testing::TlsTestServer::httpResponse(200); });
    EXPECT_THROW(transport.send(
                     {"GET", "https://127.0.0.1:" + std::to_string(untrusted.port()) + "/b", {}, std::nullopt}, token),
                 HttpTransportError);
    EXPECT_TRUE(untrusted.requests().empty());
}

// A line break inside a value would end the field and start another one, here x-amz-acl. Such
// input is the caller's mistake and throws std::invalid_argument, a different type from the
// network failures.
TEST(CurlTransportTest, HeaderFieldsCannotWriteFurtherHeaders) {
    LoopbackServer server(always(okEmpty));
    CurlTransport transport;
    CancellationToken token;
    // The explicit length 3 keeps the NUL inside the string; built from the bare literal, it would
    // end after "a" and be a valid value.
    for (const HttpHeaders& headers : {HttpHeaders{{"x-amz-meta-id", "mac\r\nx-amz-acl: public-read"}},
                                       HttpHeaders{{"x-amz-meta-id", std::string("a\0b", 3)}},
                                       HttpHeaders{{"bad:name", "v"}}, HttpHeaders{{"", "v"}}}) {
        EXPECT_THROW(transport.send({"PUT", server.url(), headers, std::nullopt}, token), std::invalid_argument);
    }
    // The check comes before any sending, so not even the part ahead of a bad field reaches the
    // server.
    EXPECT_TRUE(server.requests().empty());
}

// The server leaves request 0 without an answer and answers the later ones, so the first send can
// end early only through its token.
TEST(CurlTransportTest, CancellationAbortsAStalledTransfer) {
    LoopbackServer server([](const std::string&, std::size_t index) {
        return index == 0 ? std::nullopt : std::optional<std::string>(okEmpty);
    });
    CurlTransport transport;
    CancellationToken token;
    // Cancelling has to come from another thread, because send blocks this one. The 100 ms let the
    // transfer start first.
    std::thread quitter([&] {
        std::this_thread::sleep_for(100ms);
        token.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    try {
        transport.send({"GET", server.url(), {}, std::nullopt}, token);
        ADD_FAILURE() << "a stalled transfer returned";
    } catch (const HttpTransportError& error) {
        // A cancelled transfer throws the HTTP layer's type but carries the text of
        // CancelledError, and the text is what is compared here.
        EXPECT_STREQ(error.what(), CancelledError().what());
    }
    quitter.join();
    // Left alone, the transfer would wait the full minute without data.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

    // The transport goes on, on a new connection: the aborted one is not handed to the next request.
    CancellationToken fresh;
    // The first token stays cancelled, hence a fresh one for the next request.
    const auto response = transport.send({"GET", server.url(), {}, std::nullopt}, fresh);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    // connections() lists for each request the number of the connection it came in on: request 0
    // on connection 0, request 1 on connection 1.
    EXPECT_EQ(server.connections(), (std::vector<std::size_t>{0, 1}));
}

TEST(CurlTransportTest, RequestsOfOneTransportGoOverOneConnection) {
    // The second argument makes the server keep its connections open between requests; without it
    // the server closes after each answer.
    LoopbackServer server([](const std::string& request, std::size_t) { return echoLine(request); }, true);
    CurlTransport transport;
    CancellationToken token;
    const std::string big(3 * 1024 * 1024, 'z');
    const std::string small = "abc";
    struct Case {
        std::string method;
        std::optional<ByteView> body;
        std::string expectedLength; // "" when no Content-Length is sent
    };
    // One handle serves them all in turn, so nothing of one request may carry over into the next: a HEAD's
    // "no body", an upload's body or its method.
    const Case cases[] = {
        {"PUT", asBytes(big), std::to_string(big.size())},
        {"HEAD", std::nullopt, ""},
        {"GET", std::nullopt, ""},
        {"POST", asBytes(small), "3"},
        {"DELETE", std::nullopt, ""},
        {"PUT", std::nullopt, "0"},
        {"GET", std::nullopt, ""},
    };
    // The index goes into the path, so every answer differs and one left over from an earlier
    // request cannot pass for the current one.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto path = "/b/" + std::to_string(i);
        const auto line = c.method + " " + path;
        const auto response = transport.send({c.method, server.url(path), {}, c.body}, token);
        ASSERT_TRUE(response) << line;
        EXPECT_EQ(response->status, 200) << line;
        EXPECT_EQ(toString(response->body), c.method == "HEAD" ? "" : line);
        // For "HEAD /b/1" the body is empty but the length is 9, the size of that line: the
        // response reports the length as the header states it, not as received.
        EXPECT_EQ(response->expectedContentLength, static_cast<std::int64_t>(line.size())) << line;

        const auto request = server.requests().at(i);
        EXPECT_TRUE(request.starts_with(line + " HTTP/1.1\r\n")) << request.substr(0, 200);
        const auto at = request.find("Content-Length: ");
        EXPECT_EQ(at == std::string::npos ? "" : request.substr(at + 16, request.find("\r\n", at) - at - 16),
                  c.expectedLength)
            << line;
        // A request without a body must end right at the blank line, so bytes left over from the
        // upload before it would fail here.
        EXPECT_TRUE(request.ends_with("\r\n\r\n" + (c.body ? toString(*c.body) : std::string()))) << line;
    }
    // Seven entries of 0, one for each case: all of them used the first connection.
    EXPECT_EQ(server.connections(), std::vector<std::size_t>(std::size(cases), 0));
}

TEST(CurlTransportTest, AKeptConnectionTheServerClosedIsReplacedWithoutLosingTheBody) {
    // Answers that promise to keep the connection, from a server that closes each one all the same, as a server
    // does when its idle time-out ends a kept connection.
    LoopbackServer server([](const std::string& request, std::size_t) { return echoLine(request); });
    CurlTransport transport;
    CancellationToken token;
    const std::string body(256 * 1024, 'q');
    // From the second round on, the transport may hold a connection that the server has already
    // closed. It then has to open a new one and send the whole body again from its start.
    for (int i = 0; i < 3; ++i) {
        const auto response = transport.send({"PUT", server.url(), {}, asBytes(body)}, token);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
    }
    const auto requests = server.requests();
    // Exactly three requests: the replacement must not show as a failed send or as an upload
    // delivered twice.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_TRUE(request.ends_with("\r\n\r\n" + body));
    }
    EXPECT_EQ(server.connections(), (std::vector<std::size_t>{0, 1, 2}));
}

TEST(CurlTransportTest, ThreadsSharingATransportGetTheirOwnAnswersOverAtMostFourConnections) {
    // A slow answer keeps requests overlapping, so that all threads compete for the transport's handles.
    LoopbackServer server(
        [](const std::string& request, std::size_t) {
            std::this_thread::sleep_for(2ms);
            return echoLine(request);
        },
        true);
    CurlTransport transport;
    // Eight threads compete for fewer handles, so some of them have to wait until a handle is
    // free; 8 times 6 gives 48 requests.
    constexpr int threadCount = 8;
    constexpr int requestsEach = 6;
    std::atomic<int> wrongAnswers{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // The thread number is captured by value, because the loop changes t while the threads
        // run.
        threads.emplace_back([&, t] {
            CancellationToken token;
            for (int i = 0; i < requestsEach; ++i) {
                const auto path = "/b/" + std::to_string(t) + "-" + std::to_string(i);
                try {
                    const auto response = transport.send({"GET", server.url(path), {}, std::nullopt}, token);
                    // The path carries thread and round, such as "/b/3-5", and the server echoes
                    // it, so an answer handed to the wrong thread is counted.
                    if (!response || toString(response->body) != "GET " + path) {
                        ++wrongAnswers;
                    }
                } catch (const std::exception&) {
                    // An exception that leaves a thread's function would end the whole process, so
                    // it is counted and judged after the join.
                    ++wrongAnswers;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrongAnswers, 0);
    const auto connections = server.connections();
    // This also guarantees that the list is not empty before the result of max_element is
    // dereferenced.
    ASSERT_EQ(connections.size(), static_cast<std::size_t>(threadCount * requestsEach));
    // Connections are numbered from 0, so the highest number must stay below the limit: with a
    // limit of four, 3 is the last one allowed.
    EXPECT_LT(*std::max_element(connections.begin(), connections.end()),
              static_cast<std::size_t>(CurlTransport::maxConnections));
}

} // namespace
} // namespace quandrel
