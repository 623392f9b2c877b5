// The real transport against a small HTTP server on the loopback interface.

#include "Quandrel/storage/CurlTransport.h"
#include "Quandrel/storage/S3Client.h"

#include "support/TlsTestServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace quandrel {
namespace {

using namespace std::chrono_literals;

int listeningSocket(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on the loopback interface");
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Answers each connection with what `reply` returns for the raw request; none holds the connection open
// without a word until the server stops.
class LoopbackServer {
public:
    using Reply = std::function<std::optional<std::string>(const std::string& request, std::size_t index)>;

    // The socket listens before the thread starts, so the port is known and a client may connect
    // as soon as the constructor returns; the backlog holds the connection until serve() accepts
    // it.
    explicit LoopbackServer(Reply reply) : m_reply(std::move(reply)) {
        m_listener = listeningSocket(m_port);
        m_thread = std::thread([this] { serve(); });
    }
    // Sets the flag, waits for the thread and only then closes the listener, because serve() goes
    // on polling that descriptor until it sees the flag.
    ~LoopbackServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }

    std::string url(std::string_view path = "/b/k") const {
        return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    // Waits in slices of 20 ms so that a stop is noticed quickly; a timeout or a failed poll just
    // goes round again. False therefore means that the server is stopping, not that the peer is
    // silent.
    bool readable(int fd) const {
        pollfd poller{fd, POLLIN, 0};
        while (!m_stop) {
            if (::poll(&poller, 1, 20) > 0) {
                return true;
            }
        }
        return false;
    }

    std::string readRequest(int fd) const {
        std::string data;
        char buffer[65536];
        std::size_t bodyLength = 0;
        std::size_t headerEnd = std::string::npos;
        // Until the blank line is found, only the first half of the condition counts. After that,
        // a header block ending at 100 with Content-Length 5 needs 100 + 4 + 5 = 109 bytes, the 4
        // being CRLF CRLF. Without a length field the body counts as empty.
        while (headerEnd == std::string::npos || data.size() < headerEnd + 4 + bodyLength) {
            if (!readable(fd)) {
                break;
            }
            const auto got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            data.append(buffer, static_cast<std::size_t>(got));
            // Searches everything received so far, not just the last piece, because the separator
            // may be split between two reads.
            if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
                std::string head = data.substr(0, headerEnd);
                // Only this copy is lowered, so the field is found in any spelling while the tests
                // still see the request as sent. The offset 17 below is the length of the searched
                // text: CRLF and the 15 characters of "content-length:".
                std::transform(head.begin(), head.end(), head.begin(), ::tolower);
                if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
                    bodyLength = std::stoul(head.substr(at + 17));
                }
            }
        }
        return data;
    }

    // Takes one connection at a time, so `index` tells the reply function which attempt this is,
    // counting from 0, and a connection left silent holds up the ones behind it.
    void serve() {
        for (std::size_t index = 0; readable(m_listener); ++index) {
            const int connection = ::accept(m_listener, nullptr, nullptr);
            if (connection < 0) {
                continue;
            }
            const auto request = readRequest(connection);
            {
                // Recorded before the answer goes out, so a client that has its response can count
                // on finding the request in requests().
                std::lock_guard lock(m_mutex);
                m_requests.push_back(request);
            }
            if (const auto answer = m_reply(request, index)) {
                ::send(connection, answer->data(), answer->size(), MSG_NOSIGNAL);
            } else {
                while (!m_stop) {
                    std::this_thread::sleep_for(10ms);
                }
            }
            ::close(connection);
        }
    }

    Reply m_reply;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

LoopbackServer::Reply always(std::string answer) {
    return [answer](const std::string&, std::size_t) { return answer; };
}

// The close field matches what serve() does, one answer per connection, so the client must not try
// to reuse it.
const std::string okEmpty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

TEST(CurlTransportTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
    LoopbackServer server(always("HTTP/1.1 201 Created\r\nETag: \"abc\"\r\nx-amz-meta-a: 1\r\nX-Amz-Meta-A: 2\r\n"
                                 "Content-Length: 5\r\nConnection: close\r\n\r\nhello"));
    CurlTransport transport;
    CancellationToken token;
    // At 3 MiB the body reaches the server in many reads. It is also large enough for libcurl to
    // ask by default with "Expect: 100-continue", which this server does not answer before the
    // body is there.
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
    // Two fields whose names differ only in case become one, joined with a comma in the order
    // received.
    EXPECT_EQ(response->header("X-AMZ-META-A"), "1, 2");

    const auto request = server.requests().at(0);
    const auto head = request.substr(0, request.find("\r\n\r\n") + 2);
    EXPECT_TRUE(head.starts_with("PUT /b/a%20b?partNumber=1&uploadId=x HTTP/1.1\r\n")) << head;
    // The host field carries the host name alone, as it was signed, although the URL names a port.
    EXPECT_NE(head.find("ost: 127.0.0.1\r\n"), std::string::npos) << head;
    // libcurl drops a header given as a name, a colon and nothing more, so an empty value needs
    // its own handling to be sent at all.
    EXPECT_NE(head.find("\r\nx-amz-meta-empty:"), std::string::npos) << head;
    EXPECT_EQ(head.find("Expect:"), std::string::npos) << head;
    EXPECT_TRUE(request.ends_with("\r\n\r\n" + body));
}

TEST(CurlTransportTest, BodilessRequests) {
    struct Case {
        std::string method;
        std::string expectedLength; // "" when no Content-Length is sent
    };
    // PUT and POST without a body still announce a length of zero, while GET and DELETE send no
    // length.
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
        // The 16 skips "Content-Length: " with its space. For the value 0 the line end is found at
        // `at` + 17, which leaves one character.
        EXPECT_EQ(at == std::string::npos ? "" : request.substr(at + 16, request.find("\r\n", at) - at - 16),
                  c.expectedLength)
            << c.method;
    }
}

TEST(CurlTransportTest, OnlyTheFinalAnswerCounts) {
    // Neither the status nor the header of the interim answer may survive. The 404 has no
    // Content-Length, so its body ends where the server closes and the expected length is -1.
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

TEST(CurlTransportTest, FailuresOfTheHttpLayer) {
    CurlTransport transport;
    CancellationToken token;
    const auto port = testing::unusedLoopbackPort();
    EXPECT_THROW(transport.send({"GET", "http://127.0.0.1:" + std::to_string(port) + "/b", {}, std::nullopt}, token),
                 HttpTransportError);
    EXPECT_THROW(transport.send({"GET", "ftp://127.0.0.1:" + std::to_string(port) + "/b", {}, std::nullopt}, token),
                 HttpTransportError);

    // A greeting of another protocol has no HTTP status line and must fail, not pass as a body
    // without headers.
    LoopbackServer garbage(always("SSH-2.0-OpenSSH_9.2\r\n"));
    EXPECT_THROW(transport.send({"GET", garbage.url(), {}, std::nullopt}, token), HttpTransportError);

    // A certificate that no trusted authority signed is refused before anything is sent.
    testing::TlsTestServer untrusted([](const std::string&) { return testing::TlsTestServer::httpResponse(200); });
    EXPECT_THROW(transport.send(
                     {"GET", "https://127.0.0.1:" + std::to_string(untrusted.port()) + "/b", {}, std::nullopt}, token),
                 HttpTransportError);
    EXPECT_TRUE(untrusted.requests().empty());
}

TEST(CurlTransportTest, HeaderFieldsCannotWriteFurtherHeaders) {
    LoopbackServer server(always(okEmpty));
    CurlTransport transport;
    CancellationToken token;
    // A line break in the value, a NUL byte, a colon in the name, and an empty name. The explicit
    // length 3 keeps the NUL, where a plain literal would end after the first letter. All four are
    // refused as invalid arguments, not as transport errors.
    for (const HttpHeaders& headers : {HttpHeaders{{"x-amz-meta-id", "mac\r\nx-amz-acl: public-read"}},
                                       HttpHeaders{{"x-amz-meta-id", std::string("a\0b", 3)}},
                                       HttpHeaders{{"bad:name", "v"}}, HttpHeaders{{"", "v"}}}) {
        EXPECT_THROW(transport.send({"PUT", server.url(), headers, std::nullopt}, token), std::invalid_argument);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(CurlTransportTest, CancellationAbortsAStalledTransfer) {
    LoopbackServer server([](const std::string&, std::size_t) { return std::nullopt; });
    CurlTransport transport;
    CancellationToken token;
    std::thread quitter([&] {
        std::this_thread::sleep_for(100ms);
        token.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    try {
        transport.send({"GET", server.url(), {}, std::nullopt}, token);
        // ADD_FAILURE carries on where FAIL would return, so the join below is still reached;
        // destroying a thread that is still joinable ends the process.
        ADD_FAILURE() << "a stalled transfer returned";
    } catch (const HttpTransportError& error) {
        EXPECT_STREQ(error.what(), CancelledError().what());
    }
    quitter.join();
    // Left alone, the transfer would wait the full minute without data.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(CurlTransportTest, ClientWithDefaultSeamsRetriesOverTheNetwork) {
    LoopbackServer server([](const std::string&, std::size_t index) {
        // The first answer closes its connection, so the retry arrives on a new one as index 1 and
        // gets the object.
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

} // namespace
} // namespace quandrel
