#include "Quandrel/core/pairing/PairingFetch.h"

#include <curl/curl.h>

#include <memory>

namespace quandrel {

namespace {

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// curl_global_init is not safe to race with other curl calls on every build; a function-local static runs it
// once, and several pairings may start at the same time.
void initialiseCurlOnce() {
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)result; // a failed init shows as curl_easy_init returning null
}

struct Sink {
    CURL* handle = nullptr;
    std::string body;
};

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* sink = static_cast<Sink*>(user);
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        return size * count; // a refused answer's body is never used
    }
    try {
        sink->body.append(data, size * count);
    } catch (...) {
        return 0; // curl ends the transfer with a write error
    }
    return size * count;
}

} // namespace

std::optional<PairingFetch::Response> PairingFetch::get(const std::string& url) const {
    initialiseCurlOnce();
    Handle handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) {
        throw TransportError(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
    }
    CURL* curl = handle.get();
    char errorText[CURL_ERROR_SIZE] = {};
    Sink sink{curl, {}};
    HeaderList connectTo(nullptr, curl_slist_free_all);
    for (const std::string& mapping : m_options.connectTo) {
        curl_slist* extended = curl_slist_append(connectTo.get(), mapping.c_str());
        if (extended == nullptr) {
            throw TransportError(CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        }
        (void)connectTo.release();
        connectTo.reset(extended);
    }

    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_options.caFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, m_options.caFile.c_str());
    }
    if (connectTo) {
        curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo.get());
    }
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(m_options.timeout.count()));
    // Signals cannot be used for time-outs on a worker thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

    CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t secureAfter = 0;
    curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &secureAfter);
    bool handshakeDone = secureAfter > 0;

    // The host was reached over verified TLS but its answer is no HTTP response: curl refuses it as a
    // malformed reply, or as HTTP/0.9 (no status line at all).
    if (handshakeDone && (result == CURLE_WEIRD_SERVER_REPLY || result == CURLE_UNSUPPORTED_PROTOCOL)) {
        return std::nullopt;
    }
    if (result != CURLE_OK) {
        throw TransportError(result, errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(result));
    }
    if (status == 0) {
        return std::nullopt;
    }
    return Response{status, std::move(sink.body)};
}

} // namespace quandrel
