/*
 * Sends one GET through a CurlTransport and translates the outcome into pairing terms: HTTP layer
 * failures become TransportError, an oversized answer becomes PairingError, and a status other
 * than 200 is returned for the caller to judge.
 */
#include "Quandrel/core/pairing/PairingFetch.h"

#include "Quandrel/core/net/CurlTransport.h"
#include "Quandrel/core/pairing/PairingError.h"

namespace quandrel {

std::optional<PairingFetch::Response> PairingFetch::get(const std::string& url) const {
    // A transport of its own: no connection is shared with the storage client or kept after the pairing.
    CurlTransport transport({m_options.caFile, m_options.connectTo});
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.timeout = m_options.timeout;
    request.httpsOnly = true;
    request.maxRedirects = maxRedirects;
    request.singleRequest = true;
    request.onlySuccessBody = true;
    request.maxBodyBytes = m_options.maxBodyBytes;
    // Nothing sets this token, so the request's timeout is what bounds the wait.
    const CancellationToken neverCancelled;
    std::optional<HttpResponse> response;
    try {
        response = transport.send(request, neverCancelled);
    } catch (const HttpTransportError& error) {
        throw TransportError(error.code(), error.what());
    } catch (const HttpResponseTooLargeError&) {
        // Needs its own handler because the type caught here does not derive from
        // HttpTransportError.
        throw PairingError(PairingError::Kind::noPairingRecord);
    }
    if (!response) {
        return std::nullopt;
    }
    Response answer{static_cast<long>(response->status), {}};
    // For any other status the body stays empty; redeem() tells 410 from the rest by status alone.
    if (answer.status == 200) {
        answer.body = toString(response->body);
    }
    return answer;
}

} // namespace quandrel
