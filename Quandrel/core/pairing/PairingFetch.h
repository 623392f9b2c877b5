#pragma once

// The one HTTPS GET of a pairing: asks the bot's host for the encrypted record, through the program's HTTP
// layer (CurlTransport) with this call's own rules: https only, no second try, a few redirects followed (each
// to https), one time limit on the whole exchange.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quandrel {

class PairingFetch {
public:
    // No connection, time-out, name resolution, TLS: the failure as the HTTP layer (curl) reports it.
    class TransportError : public std::runtime_error {
    public:
        TransportError(int curlCode, const std::string& message) : std::runtime_error(message), m_curlCode(curlCode) {}
        int curlCode() const noexcept { return m_curlCode; }

    private:
        int m_curlCode;
    };

    // A host that moved (http to https, an old path) needs one or two hops; five leave room for both and still
    // end a redirect loop at once.
    static constexpr int maxRedirects = 5;

    struct Options {
        // The whole exchange, connection and every redirect included.
        std::chrono::milliseconds timeout{20000};
        // Certificate authorities to trust in place of the system's ("" = the system's).
        std::string caFile;
        // curl's "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" mappings: the address keeps its host for TLS and
        // the Host header while the connection goes elsewhere.
        std::vector<std::string> connectTo;
        // The longest answer taken, the final one after any redirects: far above any pairing record, far below
        // what a host could make the program hold.
        std::size_t maxBodyBytes = std::size_t{64} * 1024;
    };

    struct Response {
        long status = 0;
        // Kept for status 200 only; a refused answer's body is not read.
        std::string body;
    };

    PairingFetch() = default;
    explicit PairingFetch(Options options) : m_options(std::move(options)) {}

    // One GET of an https address, no headers or body added, following up to maxRedirects redirects to https
    // addresses. None when what came back is not an HTTP response. Throws PairingError (noPairingRecord) for a body
    // longer than the options allow, and TransportError for every other failure, a redirect loop, one hop too
    // many and a redirect to another scheme among them.
    std::optional<Response> get(const std::string& url) const;

private:
    Options m_options;
};

} // namespace quandrel
