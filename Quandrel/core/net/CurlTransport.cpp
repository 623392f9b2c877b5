#include "Quandrel/core/net/CurlTransport.h"

#include "Quandrel/core/util/Decimal.h"
#include "Quandrel/core/util/HugePages.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace quandrel {

namespace {

constexpr long receiveBufferBytes = 512L * 1024;
constexpr long sendBufferBytes = 1024L * 1024;
// The header fields of one answer: a few KiB from any real server. A longer header section fails the request as
// too large rather than filling memory line by line.
constexpr std::size_t maxHeaderBytes = std::size_t{64} * 1024;

// The process's one global set-up of libcurl. It is not safe to race with other curl calls, and several
// transports (a pass, a pairing) may start at the same time.
void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw HttpTransportError("Could not initialise the HTTP library", CURLE_FAILED_INIT);
        }
    });
}

struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using List = std::unique_ptr<curl_slist, ListDeleter>;

void append(List& list, const std::string& line) {
    curl_slist* extended = curl_slist_append(list.get(), line.c_str());
    if (extended == nullptr) {
        throw std::bad_alloc();
    }
    (void)list.release();
    list.reset(extended);
}

// A line break inside a field would let one header value write further headers onto the wire.
void checkHeaderField(const std::string& name, const std::string& value) {
    const auto breaksLine = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    if (name.empty() || name.find(':') != std::string::npos || std::any_of(name.begin(), name.end(), breaksLine) ||
        std::any_of(value.begin(), value.end(), breaksLine)) {
        throw std::invalid_argument("Invalid HTTP header field “" + name + "”");
    }
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// What one send of the request has received so far; a send on a new connection begins it afresh.
struct Attempt {
    std::size_t uploaded = 0;
    HttpResponse response;
    // Whether the sink has been handed the answer its body belongs to.
    bool sinkAnswered = false;
    // The length the current answer announced; -1 while it has announced none.
    std::int64_t announcedLength = -1;
    // The header bytes of the current answer, and whether any of its body has arrived yet.
    std::size_t headerBytes = 0;
    bool bodyStarted = false;
};

struct Transfer {
    CURL* handle = nullptr;
    ByteView upload;
    Attempt attempt;
    const CancellationToken* cancellation = nullptr;
    bool onlySuccessBody = false;
    HttpBodySink* sink = nullptr;
    // A body that goes to the sink needs no room reserved in memory.
    bool streamed = false;
    // What the sink threw; exceptions must not cross curl's C frames.
    std::exception_ptr sinkFailure;
    // Set when a callback could not store what arrived; exceptions must not cross curl's C frames.
    bool outOfMemory = false;
    std::optional<std::size_t> maxBodyBytes;
    std::optional<std::size_t> maxErrorBodyBytes;
    std::optional<std::size_t> maxUnannouncedBodyBytes;
    // The bound an answer went past; the transfer was ended there.
    std::optional<std::size_t> exceededLimit;
};

// Whether a transfer stopped at an address whose scheme the request refuses: curl ends a redirect to such an
// address as an unsupported protocol, the same code as an answer that is no HTTP response at all.
bool stoppedAtRefusedScheme(CURL* handle, bool httpsOnly) {
    char* url = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) {
        return false;
    }
    const std::string_view address(url);
    // Schemes, like header names, compare without regard to ASCII case.
    const auto scheme = address.substr(0, address.find("://"));
    return !headerNamesEqual(scheme, "https") && (httpsOnly || !headerNamesEqual(scheme, "http"));
}

// The failures of a connection that died while it lay unused.
bool isStaleConnectionFailure(CURLcode result) {
    return result == CURLE_SEND_ERROR || result == CURLE_RECV_ERROR || result == CURLE_GOT_NOTHING;
}

size_t readBody(char* buffer, size_t size, size_t count, void* data) {
    auto& transfer = *static_cast<Transfer*>(data);
    const auto chunk = std::min(size * count, transfer.upload.size() - transfer.attempt.uploaded);
    std::memcpy(buffer, transfer.upload.data() + transfer.attempt.uploaded, chunk);
    transfer.attempt.uploaded += chunk;
    return chunk;
}

// curl rewinds the body when it has to send the request again on a new connection.
int seekBody(void* data, curl_off_t offset, int origin) {
    auto& transfer = *static_cast<Transfer*>(data);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > transfer.upload.size()) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    transfer.attempt.uploaded = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

long responseStatus(CURL* handle) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// The most this answer's body may hold in memory; none when it may hold anything.
std::optional<std::size_t> bodyLimit(const Transfer& transfer) {
    const long status = responseStatus(transfer.handle);
    const bool success = status >= 200 && status <= 299;
    if (success && !transfer.maxBodyBytes && transfer.maxUnannouncedBodyBytes) {
        return transfer.attempt.announcedLength >= 0 ? static_cast<std::size_t>(transfer.attempt.announcedLength)
                                                     : *transfer.maxUnannouncedBodyBytes;
    }
    if (!transfer.maxErrorBodyBytes || success) {
        return transfer.maxBodyBytes;
    }
    return std::min(transfer.maxBodyBytes.value_or(*transfer.maxErrorBodyBytes), *transfer.maxErrorBodyBytes);
}

size_t writeBody(char* buffer, size_t size, size_t count, void* data) {
    auto& transfer = *static_cast<Transfer*>(data);
    transfer.attempt.bodyStarted = true;
    if (transfer.onlySuccessBody && responseStatus(transfer.handle) != 200) {
        return size * count; // read and dropped
    }
    if (transfer.sink != nullptr) {
        const long status = responseStatus(transfer.handle);
        if (status >= 200 && status <= 299) {
            try {
                if (!transfer.attempt.sinkAnswered) {
                    transfer.attempt.sinkAnswered = true;
                    transfer.attempt.response.status = status;
                    transfer.sink->answered(transfer.attempt.response);
                }
                transfer.sink->write(ByteView(reinterpret_cast<const std::uint8_t*>(buffer), size * count));
            } catch (...) {
                transfer.sinkFailure = std::current_exception();
                return 0; // ends the transfer
            }
            return size * count;
        }
    }
    if (const auto limit = bodyLimit(transfer);
        limit && size * count > *limit - transfer.attempt.response.body.size()) {
        transfer.exceededLimit = limit;
        return 0; // ends the transfer
    }
    // Bytes of the body's own type, so that the insert is one block copy rather than a loop over converted chars.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
    try {
        transfer.attempt.response.body.insert(transfer.attempt.response.body.end(), bytes, bytes + size * count);
    } catch (const std::bad_alloc&) {
        transfer.outOfMemory = true;
        return 0; // ends the transfer
    }
    return size * count;
}

void storeHeaderLine(Transfer& transfer, std::string_view line) {
    HttpResponse& response = transfer.attempt.response;
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim answer (100 Continue) came before; only the last one counts.
        response.headers.clear();
        response.body.clear();
        transfer.attempt.announcedLength = -1;
        transfer.attempt.headerBytes = line.size();
        return;
    }
    transfer.attempt.headerBytes += line.size();
    if (transfer.attempt.headerBytes > maxHeaderBytes) {
        transfer.exceededLimit = maxHeaderBytes;
        return;
    }
    if (!response.headers.empty() && (line.starts_with(' ') || line.starts_with('\t'))) {
        auto& value = response.headers.back().second;
        value += ' ';
        value += trimmed(line);
        return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return;
    }
    const auto name = trimmed(line.substr(0, colon));
    const auto value = trimmed(line.substr(colon + 1));
    const auto existing = std::find_if(response.headers.begin(), response.headers.end(),
                                       [&](const auto& field) { return headerNamesEqual(field.first, name); });
    if (existing != response.headers.end()) {
        existing->second += ", ";
        existing->second += value;
    } else {
        response.headers.emplace_back(name, value);
    }
    if (headerNamesEqual(name, "content-length")) {
        // Room for the whole body at once keeps a large fetch from holding two copies while the buffer grows.
        // Untouched pages cost nothing, so an announced length that is a lie costs little; one that cannot be
        // had is simply not reserved.
        const std::int64_t length = Decimal::integer(value).value_or(-1);
        transfer.attempt.announcedLength = length;
        if (length > 0 && !transfer.streamed) {
            try {
                response.body.reserve(static_cast<std::size_t>(length));
                adviseHugePages(response.body.data(), response.body.capacity());
            } catch (const std::exception&) {
            }
        }
    }
}

size_t readHeader(char* buffer, size_t size, size_t count, void* data) {
    auto& transfer = *static_cast<Transfer*>(data);
    try {
        storeHeaderLine(transfer, std::string_view(buffer, size * count));
    } catch (const std::bad_alloc&) {
        transfer.outOfMemory = true;
        return 0; // ends the transfer
    }
    return transfer.exceededLimit ? 0 : size * count;
}

int onProgress(void* data, curl_off_t /*downloadTotal*/, curl_off_t /*downloaded*/, curl_off_t /*uploadTotal*/,
               curl_off_t /*uploaded*/) {
    return static_cast<Transfer*>(data)->cancellation->isCancelled() ? 1 : 0;
}

} // namespace

// Holds one of the transport's easy handles for the length of a request: an idle one with its open connection
// when there is one, a new one while fewer than maxConnections exist, otherwise it waits for one to come back.
class CurlTransport::HandleLease {
public:
    explicit HandleLease(CurlTransport& transport) : m_transport(transport) {
        std::unique_lock lock(m_transport.m_mutex);
        m_transport.m_handleFreed.wait(
            lock, [&] { return !m_transport.m_idle.empty() || m_transport.m_handles < maxConnections; });
        if (!m_transport.m_idle.empty()) {
            m_handle = static_cast<CURL*>(m_transport.m_idle.back());
            m_transport.m_idle.pop_back();
            return;
        }
        m_handle = curl_easy_init();
        if (m_handle == nullptr) {
            throw HttpTransportError("Could not start an HTTP request", CURLE_FAILED_INIT);
        }
        ++m_transport.m_handles;
    }
    ~HandleLease() {
        // A reset clears every option and pointer of the finished request but keeps the open connection.
        curl_easy_reset(m_handle);
        {
            std::lock_guard lock(m_transport.m_mutex);
            m_transport.m_idle.push_back(m_handle);
        }
        m_transport.m_handleFreed.notify_one();
    }
    HandleLease(const HandleLease&) = delete;
    HandleLease& operator=(const HandleLease&) = delete;

    CURL* get() const { return m_handle; }

private:
    CurlTransport& m_transport;
    CURL* m_handle = nullptr;
};

CurlTransport::CurlTransport(Options options) : m_options(std::move(options)) {
    initialiseCurl();
}

CurlTransport::~CurlTransport() {
    for (void* handle : m_idle) {
        curl_easy_cleanup(static_cast<CURL*>(handle));
    }
}

std::optional<HttpResponse> CurlTransport::send(const HttpRequest& request, const CancellationToken& cancellation) {
    List fields;
    const auto addField = [&](const std::string& line) { append(fields, line); };
    bool callerSetExpect = false;
    for (const auto& [name, value] : request.headers) {
        checkHeaderField(name, value);
        // "Name;" is curl's way of sending a field with an empty value; "Name:" would remove it.
        std::string field = name;
        addField(field.append(value.empty() ? ";" : ": ").append(value));
        callerSetExpect = callerSetExpect || headerNamesEqual(name, "expect");
    }
    if (!callerSetExpect) {
        // Bodies are sent at once: waiting for "100 Continue" only adds a round trip.
        addField("Expect:");
    }

    List connectTo;
    for (const std::string& mapping : m_options.connectTo) {
        append(connectTo, mapping);
    }

    const HandleLease lease(*this);
    CURL* handle = lease.get();

    Transfer transfer;
    transfer.handle = handle;
    transfer.cancellation = &cancellation;
    transfer.onlySuccessBody = request.onlySuccessBody;
    transfer.sink = request.sink;
    transfer.streamed = request.sink != nullptr;
    transfer.maxBodyBytes = request.maxBodyBytes;
    transfer.maxErrorBodyBytes = request.maxErrorBodyBytes;
    transfer.maxUnannouncedBodyBytes = request.maxUnannouncedBodyBytes;
    if (request.body) {
        transfer.upload = *request.body;
    }
    char errorText[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    const char* const schemes = request.httpsOnly ? "https" : "http,https";
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, schemes);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, request.maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(request.maxRedirects));
    // Signals cannot serve time-outs on a worker thread.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_options.caFile.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, m_options.caFile.c_str());
    }
    if (connectTo) {
        curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connectTo.get());
    }
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, idleTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, idleTimeoutSeconds);
    if (request.timeout) {
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
    } else {
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, requestTimeoutSeconds);
    }
    // The handle keeps only the connection it last used; with at most four handles a transport never holds
    // more than four connections.
    curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 1L);
    // Larger buffers than curl's 16 KiB and 64 KiB mean a few hundred system calls and callbacks per 256 MiB
    // instead of tens of thousands.
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, receiveBufferBytes);
    curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, sendBufferBytes);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, fields.get());

    if (request.method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (request.body || request.method == "PUT" || request.method == "POST") {
        // An upload with a known size, so even an empty body goes out with "Content-Length: 0".
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(transfer.upload.size()));
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, readBody);
        curl_easy_setopt(handle, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, seekBody);
        curl_easy_setopt(handle, CURLOPT_SEEKDATA, &transfer);
    }
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());

    const auto beginBody = [&] {
        if (request.sink != nullptr) {
            try {
                request.sink->begin();
            } catch (...) {
                throw HttpBodySinkError(std::current_exception());
            }
        }
    };
    beginBody();
    CURLcode result = curl_easy_perform(handle);
    long connectsMade = 0;
    if (!request.singleRequest && isStaleConnectionFailure(result) && !cancellation.isCancelled() &&
        curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connectsMade) == CURLE_OK && connectsMade == 0) {
        // A kept connection that the server had already closed (its idle time-out) fails the moment it is
        // used; that says nothing about the request, so it goes once more, on a new connection.
        transfer.attempt = Attempt();
        errorText[0] = '\0';
        beginBody();
        curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
        result = curl_easy_perform(handle);
    }
    if (transfer.sinkFailure) {
        throw HttpBodySinkError(transfer.sinkFailure);
    }
    if (transfer.outOfMemory) {
        throw std::bad_alloc();
    }
    if (transfer.exceededLimit) {
        throw HttpResponseTooLargeError(*transfer.exceededLimit);
    }
    // curl refuses a single header line longer than its own limit (100 KiB) before it reaches readHeader, and
    // reports that as running out of memory. Before any of the body has arrived, that is such a line (or memory
    // so short that the answer could not be held either).
    if (result == CURLE_OUT_OF_MEMORY && !transfer.attempt.bodyStarted) {
        throw HttpResponseTooLargeError(maxHeaderBytes);
    }
    if (result == CURLE_ABORTED_BY_CALLBACK && cancellation.isCancelled()) {
        throw HttpTransportError(CancelledError().what(), result);
    }
    // The host was reached over verified TLS but its answer is no HTTP response: curl refuses it as a malformed
    // reply, or as HTTP/0.9 (no status line at all). A refused redirect was a good answer and stays a failure.
    curl_off_t secureAfter = 0;
    if ((result == CURLE_WEIRD_SERVER_REPLY || result == CURLE_UNSUPPORTED_PROTOCOL) &&
        !stoppedAtRefusedScheme(handle, request.httpsOnly) &&
        curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &secureAfter) == CURLE_OK && secureAfter > 0) {
        return std::nullopt;
    }
    if (result != CURLE_OK) {
        throw HttpTransportError(errorText[0] != '\0' ? errorText : curl_easy_strerror(result), result);
    }

    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) {
        return std::nullopt;
    }
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
        length = -1;
    }
    transfer.attempt.response.status = status;
    transfer.attempt.response.expectedContentLength = length;
    return std::move(transfer.attempt.response);
}

} // namespace quandrel
