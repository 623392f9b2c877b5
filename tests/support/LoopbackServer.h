#pragma once

// A plain HTTP/1.1 server on the loopback interface that answers each request with a scripted reply, for tests of
// the real transport and of what travels over it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quandrel::testing {

inline int listeningSocket(std::uint16_t& port) {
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

// Answers each request with what `reply` returns for the raw request; none leaves that connection silent until
// the server stops. Several connections are served side by side. With `keepConnections`, a connection stays open
// for further requests unless the answer says "Connection: close"; without it, the server closes every
// connection after its first answer, whatever the answer said.
//
// With a `stream`, every answer goes on with the pieces it returns (given the request's index and the piece's
// number), for as long as it returns some and the peer takes them; the connection is closed after that. While
// it streams to one connection the server answers no other.
class LoopbackServer {
public:
    using Reply = std::function<std::optional<std::string>(const std::string& request, std::size_t index)>;
    using Stream = std::function<std::optional<std::string>(std::size_t index, std::size_t piece)>;

    explicit LoopbackServer(Reply reply, bool keepConnections = false, Stream stream = {})
        : m_reply(std::move(reply)), m_keepConnections(keepConnections), m_stream(std::move(stream)) {
        m_listener = listeningSocket(m_port);
        m_thread = std::thread([this] { serve(); });
    }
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
    // The connection, numbered from 0 in the order of acceptance, that each request of requests() came on.
    std::vector<std::size_t> connections() const {
        std::lock_guard lock(m_mutex);
        return m_connectionOfRequest;
    }

private:
    struct Connection {
        int fd;
        std::size_t number;
        bool silent = false;
    };

    bool readable(int fd) const {
        pollfd poller{fd, POLLIN, 0};
        while (!m_stop) {
            if (::poll(&poller, 1, 20) > 0) {
                return true;
            }
        }
        return false;
    }

    // One request, or what arrived before the peer closed; empty when it closed without a word.
    std::string readRequest(int fd) const {
        std::string data;
        char buffer[65536];
        std::size_t bodyLength = 0;
        std::size_t headerEnd = std::string::npos;
        while (headerEnd == std::string::npos || data.size() < headerEnd + 4 + bodyLength) {
            if (!readable(fd)) {
                break;
            }
            const auto got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            data.append(buffer, static_cast<std::size_t>(got));
            if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
                std::string head = data.substr(0, headerEnd);
                std::transform(head.begin(), head.end(), head.begin(), ::tolower);
                if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
                    bodyLength = std::stoul(head.substr(at + 17));
                }
            }
        }
        return data;
    }

    // Answers one request on `connection`; false when the connection is to be closed.
    bool answer(Connection& connection) {
        const auto request = readRequest(connection.fd);
        if (request.empty()) {
            return false;
        }
        std::size_t index = 0;
        {
            std::lock_guard lock(m_mutex);
            index = m_requests.size();
            m_requests.push_back(request);
            m_connectionOfRequest.push_back(connection.number);
        }
        const auto reply = m_reply(request, index);
        if (!reply) {
            connection.silent = true;
            return true;
        }
        ::send(connection.fd, reply->data(), reply->size(), MSG_NOSIGNAL);
        if (m_stream) {
            for (std::size_t piece = 0; const auto more = m_stream(index, piece); ++piece) {
                if (!sendAll(connection.fd, *more)) {
                    break;
                }
            }
            return false;
        }
        return m_keepConnections && reply->find("Connection: close") == std::string::npos;
    }

    // False when the peer went away, or the server is stopping, before all of `data` was sent.
    bool sendAll(int fd, std::string_view data) const {
        while (!data.empty()) {
            pollfd poller{fd, POLLOUT, 0};
            if (m_stop) {
                return false;
            }
            if (::poll(&poller, 1, 20) <= 0) {
                continue;
            }
            const auto sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                continue;
            }
            if (sent <= 0) {
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    void serve() {
        std::vector<Connection> open;
        std::size_t accepted = 0;
        while (!m_stop) {
            std::vector<pollfd> pollers{{m_listener, POLLIN, 0}};
            for (const auto& connection : open) {
                pollers.push_back({connection.fd, static_cast<short>(connection.silent ? 0 : POLLIN), 0});
            }
            if (::poll(pollers.data(), pollers.size(), 20) <= 0) {
                continue;
            }
            for (std::size_t i = open.size(); i-- > 0;) {
                if ((pollers[i + 1].revents & (POLLIN | POLLHUP)) != 0 && !answer(open[i])) {
                    ::close(open[i].fd);
                    open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
            if ((pollers[0].revents & POLLIN) != 0) {
                if (const int fd = ::accept(m_listener, nullptr, nullptr); fd >= 0) {
                    open.push_back({fd, accepted++});
                }
            }
        }
        for (const auto& connection : open) {
            ::close(connection.fd);
        }
    }

    Reply m_reply;
    bool m_keepConnections;
    Stream m_stream;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::vector<std::size_t> m_connectionOfRequest;
    std::thread m_thread;
};

} // namespace quandrel::testing
