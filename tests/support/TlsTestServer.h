#pragma once

// A scripted HTTPS server for tests: listens on a loopback address (127.0.0.1 and a free port unless told
// otherwise), in its own thread, one connection at a time. Each instance makes a throwaway certificate authority and a server certificate signed by it; only
// a client that is given caFile() trusts it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ssl_ctx_st;

namespace quandrel::testing {

class TlsTestServer {
public:
    // Gets the request head (request line and headers) and returns the raw bytes to send back, or none to
    // say nothing and hold the connection until the client gives up.
    using Handler = std::function<std::optional<std::string>(const std::string& requestHead)>;

    // Throws std::runtime_error when it cannot listen on address:port (port 0 = a free one).
    explicit TlsTestServer(Handler handler, std::string hostName = "bot.example", std::string address = "127.0.0.1",
                           std::uint16_t port = 0);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    std::uint16_t port() const { return m_port; }
    const std::string& hostName() const { return m_hostName; }
    // PEM file of the certificate authority that signed the server's certificate.
    std::string caFile() const { return m_caFile.string(); }
    // curl's CONNECT_TO mapping of hostName() on port 443 to this server.
    std::string connectTo() const;
    // The request heads received so far, in order.
    std::vector<std::string> requests() const;

    // "HTTP/1.1 <status> <reason>" with Content-Length and Connection: close.
    static std::string httpResponse(int status, std::string_view body = {});

private:
    void run();
    void serve(int socket);

    Handler m_handler;
    std::string m_hostName;
    std::filesystem::path m_directory;
    std::filesystem::path m_caFile;
    ssl_ctx_st* m_context = nullptr;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

// A loopback port on which nothing listens (bound once, then released).
std::uint16_t unusedLoopbackPort();

} // namespace quandrel::testing
