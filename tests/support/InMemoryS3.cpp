/*
 * Answers S3 REST requests from maps kept in memory, so that an S3Client can use an InMemoryS3 as
 * its transport. A request enters through send, which splits the URL, records the request, asks
 * the fault hook for an injected failure, lets handle pick the serving function, and then runs the
 * store hook and hands the body to the sink. Objects and open multipart uploads are shared state
 * under m_mutex: handle and the functions it calls expect the lock to be held, while the public
 * helpers that tests call take it themselves. Both hooks run with the lock released.
 */
#include "InMemoryS3.h"

#include "SinkDelivery.h"

#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/core/net/PercentEncoding.h"
#include "Quandrel/core/util/Unicode.h"
#include "Quandrel/storage/EntityTag.h"
#include "Quandrel/storage/S3Answers.h"
#include "Quandrel/storage/XmlReader.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>

namespace quandrel::testing {

namespace {

// The client only sends well-formed escapes of UTF-8; anything else is taken as written.
std::string percentDecode(std::string_view text) {
    return PercentEncoding::decode(text).value_or(std::string(text));
}

// Characters that XML 1.0 cannot carry even as references are written as references all the same, as S3 does;
// a strict reader then refuses the page, which is what a client meets in the field.
std::string xmlEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&apos;";
            break;
        default:
            // Without the cast, a platform with signed char would see UTF-8 bytes from 0x80 up as
            // negative and write them as references. A newline becomes "&#10;".
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                escaped += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
            } else {
                escaped += c;
            }
        }
    }
    return escaped;
}

// As the gateway encodes listed keys for "encoding-type=url": every byte outside the letters, digits and a few
// marks becomes "%XX", a space and a plus sign included.
std::string urlEncodeKey(std::string_view key) {
    static constexpr std::string_view kept = "-._~!$'()*";
    std::string encoded;
    for (const char c : key) {
        // isalnum is defined only for values an unsigned char can hold, and the shift below needs
        // a non-negative number to index the digits.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || kept.find(c) != std::string_view::npos) {
            encoded += c;
        } else {
            static constexpr char digits[] = "0123456789ABCDEF";
            encoded += '%';
            // High half first, then low: a slash is 0x2F, so it gives digits 2 and 15 and is
            // written "%2F".
            encoded += digits[byte >> 4];
            encoded += digits[byte & 15];
        }
    }
    return encoded;
}

// Formats in UTC and drops the milliseconds. strftime returns 0 when the result does not fit the
// buffer, so an overlong pattern gives an empty string.
std::string formatTime(std::int64_t ms, const char* pattern) {
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char buffer[64];
    const auto length = std::strftime(buffer, sizeof buffer, pattern, &parts);
    return std::string(buffer, length);
}

// Puts back the milliseconds that formatTime drops: 1500 gives "1970-01-01T00:00:01.500Z".
std::string listingTime(std::int64_t ms) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(ms % 1000));
    return formatTime(ms, "%Y-%m-%dT%H:%M:%S") + fraction;
}

// The day and month names come from the C locale, English unless the program changes it. 0 gives
// "Thu, 01 Jan 1970 00:00:00 GMT".
std::string httpDate(std::int64_t ms) {
    return formatTime(ms, "%a, %d %b %Y %H:%M:%S GMT");
}

// Tags are stored bare and gain their quotes only on the way out. The XML documents write the
// quotes as "&quot;" themselves.
std::string quoted(const std::string& etag) {
    return "\"" + etag + "\"";
}

std::int64_t systemNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The announced length always equals the body size here. Answers where the two differ, such as one
// to HEAD, are built by serveGet without this function.
HttpResponse respond(std::int64_t status, std::string body = {}, HttpHeaders headers = {}) {
    HttpResponse response;
    response.status = status;
    response.body = toBytes(body);
    response.headers = std::move(headers);
    response.expectedContentLength = static_cast<std::int64_t>(response.body.size());
    return response;
}

HttpResponse xmlResponse(std::int64_t status, const std::string& document, HttpHeaders headers = {}) {
    headers.emplace_back("Content-Type", "application/xml");
    return respond(status, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + document, std::move(headers));
}

// Message and resource are escaped, but the code is inserted as it stands, so it must hold no
// markup. This includes a code supplied by a fault hook.
HttpResponse errorResponse(std::int64_t status, std::string_view code, std::string_view message,
                           std::string_view resource = {}) {
    return xmlResponse(status, "<Error><Code>" + std::string(code) + "</Code><Message>" + xmlEscape(message) +
                                   "</Message><Resource>" + xmlEscape(resource) + "</Resource></Error>");
}

HttpResponse noSuchKey(const std::string& key) {
    return errorResponse(404, "NoSuchKey", "The specified key does not exist.", key);
}

HttpResponse noSuchUpload(const std::string& key) {
    return errorResponse(404, "NoSuchUpload", "The specified multipart upload does not exist.", key);
}

// As the real transport keeps a body in the response: no longer than the request allows (see HttpRequest), else the
// transfer ends with HttpResponseTooLargeError. A successful answer's body that went to a sink is no longer there.
HttpResponse withinBounds(const HttpRequest& http, HttpResponse response) {
    // Which limit applies depends on the status. With maxBodyBytes 100 and maxErrorBodyBytes 50,
    // an 80-byte body passes with status 200 but throws with status 500, reporting 50.
    const bool success = response.status >= 200 && response.status <= 299;
    std::optional<std::size_t> limit = http.maxBodyBytes;
    if (success && !http.maxBodyBytes && http.maxUnannouncedBodyBytes) {
        // With no fixed maximum, an announced length is its own limit, and only an answer that
        // announces none (-1) falls back to the unannounced maximum.
        limit = response.expectedContentLength >= 0 ? static_cast<std::size_t>(response.expectedContentLength)
                                                    : *http.maxUnannouncedBodyBytes;
    } else if (!success && http.maxErrorBodyBytes) {
        // An error body must meet both limits where both are set, so the smaller one counts.
        limit = std::min(limit.value_or(*http.maxErrorBodyBytes), *http.maxErrorBodyBytes);
    }
    if (limit && response.body.size() > *limit) {
        throw HttpResponseTooLargeError(*limit);
    }
    return response;
}

// The first matching field wins; later fields of the same name are ignored.
std::optional<std::string> headerValue(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [field, value] : headers) {
        if (headerNamesEqual(field, name)) {
            return value;
        }
    }
    return std::nullopt;
}

// Names are lowercased before the prefix test, so "X-Amz-Meta-Owner: a" is stored as "owner" with
// value "a". If two fields differ only in case, the later one overwrites the earlier.
InMemoryS3::Metadata metadataFrom(const HttpHeaders& headers) {
    static constexpr std::string_view prefix = "x-amz-meta-";
    InMemoryS3::Metadata metadata;
    for (const auto& [field, value] : headers) {
        auto name = Unicode::toLower(field);
        if (name.starts_with(prefix)) {
            metadata[name.substr(prefix.size())] = value;
        }
    }
    return metadata;
}

// Serves GET and HEAD alike. The content type is fixed because an object keeps no type of its own.
HttpHeaders objectHeaders(const InMemoryS3::Object& object) {
    HttpHeaders headers{{"ETag", quoted(object.etag)},
                        {"Last-Modified", httpDate(object.lastModifiedMs)},
                        {"Content-Type", "application/octet-stream"},
                        {"Content-Length", std::to_string(object.data.size())}};
    for (const auto& [name, value] : object.metadata) {
        headers.emplace_back("x-amz-meta-" + name, value);
    }
    return headers;
}

// The decoded parts of a URL. An absent key means the request addresses the bucket itself, which
// handle relies on to tell a listing from an object request. A query name without "=" maps to an
// empty string.
struct ParsedUrl {
    std::string bucket;
    std::optional<std::string> key;
    std::map<std::string, std::string> query;
};

// scheme://host[:port]/bucket[/key][?query], with the key and the query percent-encoded.
ParsedUrl parseUrl(std::string_view url) {
    ParsedUrl parsed;
    const auto authority = url.find("://");
    const auto pathStart = url.find('/', authority == std::string_view::npos ? 0 : authority + 3);
    // A URL without a path leaves the bucket empty and the key absent.
    if (pathStart == std::string_view::npos) {
        return parsed;
    }
    auto path = url.substr(pathStart + 1);
    if (const auto question = path.find('?'); question != std::string_view::npos) {
        auto query = path.substr(question + 1);
        path = path.substr(0, question);
        while (!query.empty()) {
            const auto amp = query.find('&');
            const auto item = query.substr(0, amp);
            const auto equals = item.find('=');
            // The text is split at "&" and "=" before decoding, so an escaped "%26" or "%3D" stays
            // part of its value. When a name occurs twice, the last value stands.
            parsed.query[percentDecode(item.substr(0, equals))] =
                equals == std::string_view::npos ? std::string() : percentDecode(item.substr(equals + 1));
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        }
    }
    // Only the first slash separates: "b/a/c" is bucket "b" and key "a/c". A lone trailing slash,
    // as in "b/", counts as no key.
    const auto slash = path.find('/');
    parsed.bucket = percentDecode(path.substr(0, slash));
    if (slash != std::string_view::npos && slash + 1 < path.size()) {
        parsed.key = percentDecode(path.substr(slash + 1));
    }
    return parsed;
}

// Hex digits pass through both XML and a query string unchanged, whatever bytes the key holds.
// fromHexToken is the inverse.
std::string hexToken(std::string_view text) {
    return Crypto::hex(text);
}

// Reads two digits per byte: "6b" is 6 * 16 + 11 = 107, the letter k. One character that is no hex
// digit makes the whole result empty, which serveList treats as no position, so the listing starts
// at the beginning. An odd last digit is ignored.
std::string fromHexToken(std::string_view token) {
    std::string text;
    for (std::size_t i = 0; i + 1 < token.size(); i += 2) {
        const int high = PercentEncoding::hexDigitValue(token[i]);
        const int low = PercentEncoding::hexDigitValue(token[i + 1]);
        if (high < 0 || low < 0) {
            return {};
        }
        text += static_cast<char>(high * 16 + low);
    }
    return text;
}

} // namespace

InMemoryS3::InMemoryS3(std::string bucket, Clock clock) : m_bucket(std::move(bucket)), m_clock(std::move(clock)) {
    // An empty clock is replaced here and in setClock, so makeObject can call m_clock without a
    // test.
    if (!m_clock) {
        m_clock = systemNowMs;
    }
}

std::optional<HttpResponse> InMemoryS3::send(const HttpRequest& http, const CancellationToken&) {
    auto parsed = parseUrl(http.url);
    Request request;
    request.method = http.method;
    request.bucket = std::move(parsed.bucket);
    request.key = std::move(parsed.key);
    request.query = std::move(parsed.query);
    request.headers = http.headers;
    request.bodySize = http.body ? http.body->size() : 0;
    request.toSink = http.sink != nullptr;
    FaultHook hook;
    {
        // The request is logged before any fault is considered, so requests that fail by injection
        // are counted too. The index is the request's position in that log. The hook is copied so
        // that it can run after the lock is released.
        std::lock_guard lock(m_mutex);
        request.index = m_requests.size();
        m_requests.push_back(request);
        hook = m_faultHook;
    }

    // Called without the lock, so a hook may use the public helpers, for example to change an
    // object just before the request is served.
    const auto fault = hook ? hook(request) : std::nullopt;
    // Turns a fault into what the client sees: an exception, no HTTP answer at all, an HTML page
    // or an S3 error document. It serves faults struck before and after the request is handled.
    const auto failed = [&http](const Fault& fault) -> std::optional<HttpResponse> {
        switch (fault.kind) {
        case Fault::Kind::transportFailure:
            throw HttpTransportError("Injected transport failure");
        case Fault::Kind::notHttp:
            return std::nullopt;
        case Fault::Kind::page: {
            // Status 200 imitates a login page that answers in place of the server, so the client
            // gets a success whose body is not the object.
            const std::string heading =
                fault.status == 200 ? "Sign in to the Wi-Fi" : std::to_string(fault.status) + " refused by the proxy";
            const std::string page = "<!DOCTYPE html><html><body><h1>" + heading + "</h1></body></html>";
            HttpResponse response = respond(
                fault.status, page, {{"Content-Type", "text/html"}, {"Content-Length", std::to_string(page.size())}});
            deliverToSink(http.sink, response);
            return withinBounds(http, std::move(response));
        }
        case Fault::Kind::status:
            break;
        }
        // A code given by the fault wins. Otherwise 503 yields "InternalError" and 403 yields
        // "InjectedError".
        const std::string code = !fault.code.empty()   ? fault.code
                                 : fault.status >= 500 ? "InternalError"
                                                       : "InjectedError";
        return withinBounds(http, errorResponse(fault.status, code, "Injected failure"));
    };
    // Runs for every request that gets past the fault hook, ahead of both the injected failure and
    // the real answer, and so before any body is delivered.
    beginSink(http.sink);
    // A fault of this kind returns before handle runs, so the stored objects and uploads stay as
    // they were.
    if (fault && fault->when == Fault::When::before) {
        return failed(*fault);
    }
    HttpResponse response;
    // A copy taken under the lock, because the store hook runs after the lock is released, when
    // another thread may already have replaced the object.
    std::optional<Object> stored;
    StoreHook storeHook;
    {
        std::lock_guard lock(m_mutex);
        response = handle(request, http);
        storeHook = m_storeHook;
        // A put or a copy, or the completion of a multipart upload; a part stores no object.
        const bool stores = (request.method == "PUT" && !request.hasQuery("partNumber")) ||
                            (request.method == "POST" && request.hasQuery("uploadId"));
        // The status test leaves out refused requests, such as a PUT with an uploadId but no
        // partNumber, which servePart rejects.
        if (stores && request.key && response.status == 200) {
            if (const auto found = m_objects.find(*request.key); found != m_objects.end()) {
                stored = found->second;
            }
        }
    }
    // The last argument tells the hook that the client is about to see a failure although the
    // object has been stored.
    if (stored && storeHook) {
        storeHook(request, *stored, fault.has_value());
    }
    // The request has taken effect by now and only its answer is lost: a PUT with such a fault
    // leaves its object in place while the client is told it failed.
    if (fault) {
        return failed(*fault);
    }
    // Delivery comes before the bounds check, so that a body the sink has taken is not measured
    // against the limits for bodies kept in memory.
    deliverToSink(http.sink, response);
    return withinBounds(http, std::move(response));
}

// The caller must hold m_mutex; neither this function nor the ones it calls lock it. The bucket is
// checked first, then whether there is a key, then the method with its query names.
HttpResponse InMemoryS3::handle(const Request& request, const HttpRequest& http) {
    if (request.bucket != m_bucket) {
        return errorResponse(404, "NoSuchBucket", "The specified bucket does not exist.", request.bucket);
    }
    const auto& method = request.method;
    if (!request.key) {
        if (method == "GET" && request.query.contains("list-type") && request.query.at("list-type") == "2") {
            return serveList(request);
        }
        return errorResponse(501, "NotImplemented", "Only ListObjectsV2 is served on the bucket.");
    }
    if (method == "GET" || method == "HEAD") {
        return serveGet(request, method == "GET");
    }
    if (method == "PUT") {
        // Either name alone is enough to route here. servePart then refuses the request: without
        // an uploadId as an unknown upload, without a partNumber as a bad number.
        if (request.hasQuery("uploadId") || request.hasQuery("partNumber")) {
            return servePart(request, http);
        }
        if (const auto source = headerValue(http.headers, "x-amz-copy-source")) {
            return serveCopy(request, *source);
        }
        return servePut(request, http);
    }
    if (method == "POST") {
        if (request.hasQuery("uploads")) {
            return serveCreateUpload(request);
        }
        if (request.hasQuery("uploadId")) {
            return serveComplete(request, http);
        }
        return errorResponse(400, "InvalidRequest", "POST needs uploads or uploadId.");
    }
    if (method == "DELETE") {
        if (request.hasQuery("uploadId")) {
            return serveAbort(request);
        }
        // Deleting an absent key also answers 204, as S3 does, so the number of erased entries is
        // not looked at.
        m_objects.erase(*request.key);
        return respond(204);
    }
    return errorResponse(405, "MethodNotAllowed", "The method is not allowed.");
}

// Builds one page of a listing by walking the sorted map from the start position. Keys that share
// a text up to the delimiter are folded into one common prefix, and such a group counts as one
// entry towards the page size, like a key.
HttpResponse InMemoryS3::serveList(const Request& request) {
    const auto queryValue = [&](const std::string& name) {
        const auto it = request.query.find(name);
        return it == request.query.end() ? std::string() : it->second;
    };
    const auto prefix = queryValue("prefix");
    const auto delimiter = queryValue("delimiter");
    const bool urlEncoded = queryValue("encoding-type") == "url";
    // A URL-encoded key needs no XML escaping, because the encoding leaves no "&" or "<" in it.
    const auto keyText = [&](const std::string& key) { return urlEncoded ? urlEncodeKey(key) : xmlEscape(key); };
    std::size_t maxKeys = m_defaultMaxKeys;
    if (request.hasQuery("max-keys")) {
        try {
            // The configured default is also an upper bound: with a default of 2, a request for
            // 500 keys gets pages of 2. stoul throws on text that does not start with a number,
            // which becomes the 400 below.
            maxKeys = std::min<std::size_t>({std::stoul(queryValue("max-keys")), 1000, m_defaultMaxKeys});
        } catch (const std::exception&) {
            return errorResponse(400, "InvalidArgument", "max-keys is not a number.");
        }
    }
    // The token names the last key (or common prefix) of the previous page; the next page starts after it.
    std::string after = queryValue("start-after");
    // The token replaces start-after when a request carries both.
    if (request.hasQuery("continuation-token")) {
        after = fromHexToken(queryValue("continuation-token"));
    }

    std::string contents;
    std::string prefixes;
    std::size_t count = 0;
    std::string last;
    bool truncated = false;
    // Keys with a common prefix lie next to each other in the sorted map, so the walk can begin at
    // the first and stop at the first key that lacks it.
    auto it = m_objects.lower_bound(prefix);
    // A position that sorts before the prefix is ignored. With prefix "b/" and position "a",
    // upper_bound could land on "a1", which lacks the prefix, and the loop would end with nothing
    // listed.
    if (!after.empty() && after >= prefix) {
        it = m_objects.upper_bound(after);
    }
    for (; it != m_objects.end() && it->first.starts_with(prefix); ++it) {
        const auto& key = it->first;
        std::optional<std::string> group;
        if (!delimiter.empty()) {
            // The search starts behind the prefix, so a delimiter inside the prefix does not
            // group. With prefix "a/" and delimiter "/", "a/b/c" falls into group "a/b/", while
            // "a/x" is listed as a key.
            const auto at = key.find(delimiter, prefix.size());
            if (at != std::string::npos) {
                group = key.substr(0, at + delimiter.size());
            }
        }
        // A group already reported on an earlier page, or the one just reported.
        if (group && (after.starts_with(*group) || *group == last)) {
            // If a page ended with group "a/", the next one starts at a key such as "a/1", whose
            // group is the same. Without the skip, "a/" would be reported again on the next page.
            continue;
        }
        // Tested only once a further entry is known to exist, so a listing of exactly maxKeys
        // entries is not marked truncated. With three keys and a page of 2, the third sets the
        // flag and the token names the second.
        if (count == maxKeys) {
            truncated = true;
            break;
        }
        ++count;
        if (group) {
            prefixes += "<CommonPrefixes><Prefix>" + keyText(*group) + "</Prefix></CommonPrefixes>";
            // Serves twice: it suppresses the other keys of this group, and it becomes the
            // continuation token if the page ends here.
            last = *group;
        } else {
            const auto& object = it->second;
            contents += "<Contents><Key>" + keyText(key) + "</Key><LastModified>" + listingTime(object.lastModifiedMs) +
                        "</LastModified><ETag>&quot;" + object.etag + "&quot;</ETag><Size>" +
                        std::to_string(object.data.size()) + "</Size><StorageClass>STANDARD</StorageClass></Contents>";
            last = key;
        }
    }

    std::string document = "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
                           xmlEscape(m_bucket) + "</Name><Prefix>" + xmlEscape(prefix) + "</Prefix>";
    if (!delimiter.empty()) {
        document += "<Delimiter>" + xmlEscape(delimiter) + "</Delimiter>";
    }
    document += "<KeyCount>" + std::to_string(count) + "</KeyCount><MaxKeys>" + std::to_string(maxKeys) +
                "</MaxKeys><IsTruncated>" + (truncated ? "true" : "false") + "</IsTruncated>";
    if (urlEncoded) {
        document += "<EncodingType>url</EncodingType>";
    }
    if (request.hasQuery("continuation-token")) {
        document += "<ContinuationToken>" + xmlEscape(queryValue("continuation-token")) + "</ContinuationToken>";
    }
    if (truncated) {
        document += "<NextContinuationToken>" + hexToken(last) + "</NextContinuationToken>";
    }
    document += contents + prefixes + "</ListBucketResult>";
    return xmlResponse(200, document);
}

// HEAD gets the same headers and announced length as GET, but an empty body.
HttpResponse InMemoryS3::serveGet(const Request& request, bool withBody) {
    const auto it = m_objects.find(*request.key);
    if (it == m_objects.end()) {
        return noSuchKey(*request.key);
    }
    HttpResponse response;
    response.status = 200;
    response.headers = objectHeaders(it->second);
    response.expectedContentLength = static_cast<std::int64_t>(it->second.data.size());
    if (withBody) {
        response.body = it->second.data;
        // Only GET loses its length; HEAD still announces it. The header and the field must change
        // together, since -1 is what makes withinBounds apply the limit for unannounced bodies.
        if (!m_announcesLength) {
            std::erase_if(response.headers,
                          [](const auto& field) { return headerNamesEqual(field.first, "Content-Length"); });
            response.expectedContentLength = -1;
        }
    }
    return response;
}

// Stamps every stored object and every part with its tag and time. The clock is called while the
// caller holds m_mutex, unlike the hooks, which run without it.
InMemoryS3::Object InMemoryS3::makeObject(Bytes data, Metadata metadata) {
    Object object;
    // As S3 tags an object stored in one request: the MD5 of its bytes, which the client checks fetched bodies by.
    object.etag = Crypto::md5Hex(data);
    // Moved only after the tag is computed, because the hash needs the bytes still in place.
    object.data = std::move(data);
    object.metadata = std::move(metadata);
    object.lastModifiedMs = m_clock();
    return object;
}

HttpResponse InMemoryS3::servePut(const Request& request, const HttpRequest& http) {
    Bytes data;
    if (http.body) {
        data.assign(http.body->begin(), http.body->end());
    }
    // An announced length is compared as text with the real size, and a difference stores nothing.
    // A request without the header is accepted.
    if (const auto length = headerValue(http.headers, "content-length");
        length && *length != std::to_string(data.size())) {
        return errorResponse(400, "IncompleteBody", "The body does not match the announced length.");
    }
    auto object = makeObject(std::move(data), metadataFrom(http.headers));
    // Copied out because the object is moved into the map before the answer is built.
    const auto etag = object.etag;
    m_objects[*request.key] = std::move(object);
    return respond(200, {}, {{"ETag", quoted(etag)}});
}

HttpResponse InMemoryS3::serveCopy(const Request& request, const std::string& source) {
    auto path = std::string_view(source);
    // The leading slash is optional: "/b/a/c" and "b/a/c" both name bucket "b" and key "a/c".
    if (path.starts_with('/')) {
        path.remove_prefix(1);
    }
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) {
        return errorResponse(400, "InvalidArgument", "Copy Source must name a bucket and a key.");
    }
    // Split first and decoded afterwards, so an escaped slash does not shift the border between
    // bucket and key.
    const auto sourceBucket = percentDecode(path.substr(0, slash));
    const auto sourceKey = percentDecode(path.substr(slash + 1));
    if (sourceBucket != m_bucket) {
        return errorResponse(404, "NoSuchBucket", "The specified bucket does not exist.", sourceBucket);
    }
    const auto it = m_objects.find(sourceKey);
    if (it == m_objects.end()) {
        return noSuchKey(sourceKey);
    }
    // Copied before inserting: source and destination may be the same key.
    auto object = makeObject(it->second.data, it->second.metadata);
    // The copy keeps the source's tag. For an object completed from parts it differs from the MD5
    // of the bytes that makeObject has just set. It must be read before the insertion below, which
    // overwrites the source when both keys are the same.
    object.etag = it->second.etag;
    const auto document = "<CopyObjectResult><LastModified>" + listingTime(object.lastModifiedMs) +
                          "</LastModified><ETag>&quot;" + object.etag + "&quot;</ETag></CopyObjectResult>";
    m_objects[*request.key] = std::move(object);
    return xmlResponse(200, document);
}

HttpResponse InMemoryS3::serveCreateUpload(const Request& request) {
    // The counter only grows, and clear does not reset it, so an id is not reused after its upload
    // is gone.
    const auto id = "upload-" + std::to_string(m_nextUploadId++);
    // The metadata arrives with this request and waits here until serveComplete puts it on the
    // object. Until then nothing is stored under the key.
    m_uploads[id] = Upload{*request.key, metadataFrom(request.headers), {}};
    return xmlResponse(200, "<InitiateMultipartUploadResult><Bucket>" + xmlEscape(m_bucket) + "</Bucket><Key>" +
                                xmlEscape(*request.key) + "</Key><UploadId>" + id +
                                "</UploadId></InitiateMultipartUploadResult>");
}

HttpResponse InMemoryS3::servePart(const Request& request, const HttpRequest& http) {
    const auto id = request.query.find("uploadId");
    // An absent uploadId and an unknown one both end as m_uploads.end() and get the same answer,
    // as does an id that belongs to another key.
    const auto upload = id == request.query.end() ? m_uploads.end() : m_uploads.find(id->second);
    if (upload == m_uploads.end() || upload->second.key != *request.key) {
        return noSuchUpload(*request.key);
    }
    std::int64_t number = 0;
    try {
        // An absent partNumber becomes an empty string, on which stoll throws. The number then
        // stays 0 and fails the range check below.
        number = std::stoll(request.query.count("partNumber") ? request.query.at("partNumber") : std::string());
    } catch (const std::exception&) {
    }
    if (number < 1 || number > 10000) {
        return errorResponse(400, "InvalidArgument", "Part number must be an integer between 1 and 10000.");
    }
    Bytes data;
    if (http.body) {
        data.assign(http.body->begin(), http.body->end());
    }
    auto part = makeObject(std::move(data), {});
    const auto etag = part.etag;
    // Uploading the same number again replaces the earlier part, and completion must then name the
    // newer tag.
    upload->second.parts[number] = std::move(part);
    return respond(200, {}, {{"ETag", quoted(etag)}});
}

// Joins the named parts into one object. Each refusal returns before anything is stored or erased,
// so the upload stays open and the client can try again.
HttpResponse InMemoryS3::serveComplete(const Request& request, const HttpRequest& http) {
    // at cannot throw here, because handle calls this function only when the query has an
    // uploadId.
    const auto upload = m_uploads.find(request.query.at("uploadId"));
    if (upload == m_uploads.end() || upload->second.key != *request.key) {
        return noSuchUpload(*request.key);
    }
    // The parts the client names, in its order: (number, entity tag).
    std::vector<std::pair<std::int64_t, std::string>> named;
    std::string text;
    std::string number;
    std::string etag;
    // The handlers are for element start, text and element end. Text is collected because it may
    // come in several pieces; the end of PartNumber or ETag saves it, and the end of Part adds the
    // pair to the list.
    const XmlReader::Events events{
        [&](std::string_view) { text.clear(); },
        [&](std::string_view data) { text += data; },
        [&](std::string_view name) {
            if (name == "PartNumber") {
                number = text;
            } else if (name == "ETag") {
                etag = EntityTag::unquoted(text);
            } else if (name == "Part") {
                try {
                    named.emplace_back(std::stoll(number), etag);
                } catch (const std::exception&) {
                    // Number 0 stands for an unreadable one. It can never exceed the previous
                    // number, so the order check below refuses it.
                    named.emplace_back(0, etag);
                }
            }
            text.clear();
        },
    };
    const Bytes body = http.body ? Bytes(http.body->begin(), http.body->end()) : Bytes();
    // Refusing an empty list also ensures that partTags holds at least one tag when the multipart
    // tag is computed.
    if (!XmlReader::read(body, events) || named.empty()) {
        return errorResponse(400, "MalformedXML", "The completion document is not valid.");
    }
    Bytes data;
    std::vector<std::string> partTags;
    // Starting from 0 makes 1 the lowest number accepted. The order is strict, so 1, 3 passes with
    // its gap, while 1, 3, 3 fails on the repeat.
    std::int64_t previous = 0;
    for (const auto& [partNumber, partTag] : named) {
        if (partNumber <= previous) {
            return errorResponse(400, "InvalidPartOrder", "The parts must be in ascending order.");
        }
        previous = partNumber;
        const auto part = upload->second.parts.find(partNumber);
        if (part == upload->second.parts.end() || part->second.etag != partTag) {
            return errorResponse(400, "InvalidPart", "A named part was not uploaded or its tag differs.");
        }
        // Only named parts go into the object. Others that were uploaded are dropped with the
        // upload.
        data.insert(data.end(), part->second.data.begin(), part->second.data.end());
        partTags.push_back(part->second.etag);
    }
    auto object = makeObject(std::move(data), upload->second.metadata);
    // As S3 tags a multipart object: the MD5 of its parts' MD5s, "-" and their number.
    object.etag = *S3Answers::multipartTag(partTags);
    // Key and tag are copied because the object is moved away and erasing the upload destroys its
    // key, while the answer below needs both.
    const auto key = upload->second.key;
    const auto tag = object.etag;
    m_objects[key] = std::move(object);
    m_uploads.erase(upload);
    // As S3 answers: the completed object's tag in the document, no ETag header.
    return xmlResponse(200, "<CompleteMultipartUploadResult><Bucket>" + xmlEscape(m_bucket) + "</Bucket><Key>" +
                                xmlEscape(key) + "</Key><ETag>&quot;" + tag +
                                "&quot;</ETag></CompleteMultipartUploadResult>");
}

// Drops the upload with all its parts. Aborting it a second time answers 404, since the id is no
// longer known.
HttpResponse InMemoryS3::serveAbort(const Request& request) {
    const auto upload = m_uploads.find(request.query.at("uploadId"));
    if (upload == m_uploads.end() || upload->second.key != *request.key) {
        return noSuchUpload(*request.key);
    }
    m_uploads.erase(upload);
    return respond(204);
}

// Stores directly, replacing any object under the key. It bypasses send, so no request is logged
// and no hook runs.
std::string InMemoryS3::putObject(const std::string& key, Bytes data, Metadata metadata) {
    std::lock_guard lock(m_mutex);
    auto object = makeObject(std::move(data), std::move(metadata));
    auto etag = object.etag;
    m_objects[key] = std::move(object);
    return etag;
}

// Returns a copy, which stays valid and unchanged whatever later requests do.
std::optional<InMemoryS3::Object> InMemoryS3::object(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_objects.find(key);
    if (it == m_objects.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Takes no lock itself because object does; locking here as well would take the mutex twice on one
// thread.
std::optional<std::string> InMemoryS3::text(const std::string& key) const {
    if (auto found = object(key)) {
        return toString(found->data);
    }
    return std::nullopt;
}

bool InMemoryS3::contains(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    return m_objects.contains(key);
}

bool InMemoryS3::deleteObject(const std::string& key) {
    std::lock_guard lock(m_mutex);
    return m_objects.erase(key) > 0;
}

// The object gets a new time and the plain MD5 of its bytes as tag, even if it was completed from
// parts. An object already stored under the new name is replaced.
bool InMemoryS3::renameObject(const std::string& from, const std::string& to) {
    std::lock_guard lock(m_mutex);
    const auto it = m_objects.find(from);
    if (it == m_objects.end()) {
        return false;
    }
    auto object = makeObject(std::move(it->second.data), std::move(it->second.metadata));
    // Erased before the insertion so that renaming a key to itself keeps the object; the other
    // order would delete what was just stored.
    m_objects.erase(it);
    m_objects[to] = std::move(object);
    return true;
}

// The keys come in sorted order, and an empty prefix returns them all.
std::vector<std::string> InMemoryS3::keys(const std::string& prefix) const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> result;
    for (auto it = m_objects.lower_bound(prefix); it != m_objects.end() && it->first.starts_with(prefix); ++it) {
        result.push_back(it->first);
    }
    return result;
}

std::map<std::string, InMemoryS3::Object> InMemoryS3::objects() const {
    std::lock_guard lock(m_mutex);
    return m_objects;
}

// Empties objects and uploads only. The request log, the hooks, the clock and the upload counter
// stay as they are.
void InMemoryS3::clear() {
    std::lock_guard lock(m_mutex);
    m_objects.clear();
    m_uploads.clear();
}

// Counts uploads neither completed nor aborted, so a test can check that a failed transfer left
// none behind.
std::size_t InMemoryS3::openUploads() const {
    std::lock_guard lock(m_mutex);
    return m_uploads.size();
}

// send copies the hook under the lock, so a request that already has its copy still calls the old
// one.
void InMemoryS3::setStoreHook(StoreHook hook) {
    std::lock_guard lock(m_mutex);
    m_storeHook = std::move(hook);
}

void InMemoryS3::setFaultHook(FaultHook hook) {
    std::lock_guard lock(m_mutex);
    m_faultHook = std::move(hook);
}

void InMemoryS3::setClock(Clock clock) {
    std::lock_guard lock(m_mutex);
    m_clock = clock ? std::move(clock) : Clock(systemNowMs);
}

// At least 1, because with 0 serveList would stop before its first entry and have no last key to
// continue from.
void InMemoryS3::setDefaultMaxKeys(std::size_t maxKeys) {
    std::lock_guard lock(m_mutex);
    m_defaultMaxKeys = std::max<std::size_t>(maxKeys, 1);
}

void InMemoryS3::setAnnouncesLength(bool announces) {
    std::lock_guard lock(m_mutex);
    m_announcesLength = announces;
}

std::vector<InMemoryS3::Request> InMemoryS3::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::size_t InMemoryS3::requestCount() const {
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

S3Client::Seams seamsFor(std::shared_ptr<InMemoryS3> server) {
    S3Client::Seams seams;
    seams.transport = std::move(server);
    // Waiting returns at once, so a client's pauses cost a test no time.
    seams.sleeper = [](std::chrono::nanoseconds, const CancellationToken&) {};
    return seams;
}

S3Client clientFor(std::shared_ptr<InMemoryS3> server) {
    // Fetched before the call below because function arguments are evaluated in no fixed order,
    // and the server pointer might already have been moved from.
    auto bucket = server->bucket();
    return S3Client(*S3Endpoint::parse("http://s3.test"), "test-access-key", "test-secret-key", std::move(bucket),
                    "auto", seamsFor(std::move(server)));
}

} // namespace quandrel::testing
