#include "Quandrel/storage/S3Client.h"

#include "Quandrel/core/crypto/BackgroundDigest.h"
#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/core/net/CurlTransport.h"
#include "Quandrel/core/net/PercentEncoding.h"
#include "Quandrel/core/util/Decimal.h"
#include "Quandrel/core/util/Unicode.h"
#include "Quandrel/storage/EntityTag.h"
#include "Quandrel/storage/S3Dates.h"
#include "Quandrel/storage/XmlReader.h"

#include <algorithm>
#include <exception>
#include <random>
#include <set>
#include <stdexcept>

namespace quandrel {

namespace {

constexpr std::string_view metadataPrefix = "x-amz-meta-";
constexpr std::string_view octetStream = "application/octet-stream";

bool isSuccess(std::int64_t status) {
    return status >= 200 && status <= 299;
}

bool isRetryable(std::int64_t status) {
    return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// Error bodies that are not UTF-8 are shown as nothing rather than as mangled text.
std::string bodyText(ByteView body) {
    auto text = toString(body);
    return Unicode::isValidUtf8(text) ? text : std::string();
}

std::optional<std::string> unquotedHeader(const HttpResponse& response, std::string_view name) {
    if (auto value = response.header(name)) {
        return EntityTag::unquoted(*value);
    }
    return std::nullopt;
}

S3Client::Headers metadataHeaders(const S3Client::Metadata& metadata) {
    S3Client::Headers headers;
    for (const auto& [name, value] : metadata) {
        if (!value.empty()) {
            headers[std::string(metadataPrefix) + Unicode::toLower(name)] = value;
        }
    }
    return headers;
}

// A copy or a multipart completion can fail after the server has sent "200 OK"; the failure then arrives
// as an <Error> document in the body. Taking it for success would let the caller delete a copy's source.
void throwIfErrorDocument(const HttpResponse& response) {
    if (XmlReader::rootElement(response.body) == "Error") {
        throw S3ClientError::http(response.status, bodyText(response.body));
    }
}

// What a copy's or a multipart completion's answer says of the object it made: the name of the document's root and
// the ETag element directly inside it, XML entities resolved, quotes removed (none when there is no non-empty one).
// S3 and the gateways send the tag there; a header is not promised. Nothing for a document that is not well-formed.
struct ResultDocument {
    std::string root;
    std::optional<std::string> tag;
};

ResultDocument resultDocument(ByteView body) {
    ResultDocument result;
    std::string text;
    int depth = 0;
    const XmlReader::Events events{
        [&](std::string_view name) {
            if (depth++ == 0) {
                result.root = name;
            }
            text.clear();
        },
        [&](std::string_view data) { text += data; },
        [&](std::string_view name) {
            if (depth == 2 && name == "ETag" && !result.tag) {
                result.tag = EntityTag::unquoted(text);
            }
            --depth;
            text.clear();
        },
    };
    if (!XmlReader::read(body, events)) {
        return {};
    }
    if (result.tag && result.tag->empty()) {
        result.tag.reset();
    }
    return result;
}

// A body already in memory: every piece is a view of the caller's bytes, never a copy.
class MemorySource : public S3BodySource {
public:
    explicit MemorySource(ByteView data) : m_rest(data) {}
    ByteView next(std::size_t length) override {
        if (length > m_rest.size()) {
            throw std::logic_error("read past the end of the body");
        }
        const ByteView piece = m_rest.first(length);
        m_rest = m_rest.subspan(length);
        return piece;
    }

private:
    ByteView m_rest;
};

// Whether the tag of this answer's object can be a digest of its bytes: not under server-side encryption with KMS or
// the customer's keys, where it is none.
bool tagMayBeDigest(const HttpResponse& response) {
    if (const auto encryption = response.header("x-amz-server-side-encryption")) {
        const auto scheme = Unicode::toLower(*encryption);
        if (scheme == "aws:kms" || scheme == "aws:kms:dsse") {
            return false;
        }
    }
    return !response.header("x-amz-server-side-encryption-customer-algorithm");
}

// The entity tag when it is the MD5 of the body as received: 32 hexadecimal digits (a multipart object's tag has a
// "-" and a part count), and no encryption that makes it something else. Lower-cased; none otherwise.
std::optional<std::string> plainMd5Tag(const HttpResponse& response) {
    auto tag = unquotedHeader(response, "ETag");
    if (!tag || !EntityTag::isMd5Hex(*tag) || !tagMayBeDigest(response)) {
        return std::nullopt;
    }
    return Unicode::toLower(*tag);
}

// The tag a store gives a multipart object: the MD5 of its parts' binary MD5s, "-" and their number. None when a
// part's tag is no MD5 (an opaque tag of some store), since then nothing can be worked out.
std::optional<std::string> multipartTagOf(const std::vector<S3Client::CompletedPart>& parts) {
    Crypto::Md5Stream digests;
    for (const auto& part : parts) {
        if (!EntityTag::isMd5Hex(part.etag)) {
            return std::nullopt;
        }
        std::uint8_t digest[16];
        for (std::size_t i = 0; i < sizeof digest; ++i) {
            digest[i] = static_cast<std::uint8_t>(PercentEncoding::hexDigitValue(part.etag[2 * i]) * 16 +
                                                  PercentEncoding::hexDigitValue(part.etag[2 * i + 1]));
        }
        digests.update(ByteView(digest, sizeof digest));
    }
    return digests.finishHex() + "-" + std::to_string(parts.size());
}

// What reaches the caller's sink, measured as it passes: its length, for a body whose length was not announced and
// for the check of one that was, and its MD5, for the check against the entity tag. The MD5 is left out when the
// answer's tag is no MD5 of the bytes (a multipart object's, say), and a large body is hashed beside the receive
// rather than on its thread. Each send begins both again.
class MeasuringSink : public HttpBodySink {
public:
    explicit MeasuringSink(HttpBodySink& inner) : m_inner(inner) {}
    void begin() override {
        m_count = 0;
        m_hashing = true;
        m_md5.finishHex();
        m_inner.begin();
    }
    void answered(const HttpResponse& response) override {
        m_hashing = plainMd5Tag(response).has_value();
        m_inner.answered(response);
    }
    void write(ByteView bytes) override {
        m_inner.write(bytes);
        if (m_hashing) {
            m_md5.update(bytes);
        }
        m_count += static_cast<std::int64_t>(bytes.size());
    }
    std::int64_t count() const { return m_count; }
    std::string md5() { return m_md5.finishHex(); }

private:
    HttpBodySink& m_inner;
    std::int64_t m_count = 0;
    bool m_hashing = true;
    Crypto::BackgroundDigest m_md5{Crypto::DigestStream::Algorithm::md5};
};

// A fetched body counts only when it is the object its answer describes: as long as the answer announced, and, when
// the tag is the MD5 of the bytes, with that MD5. Anything else (a proxy's rewrite, a body mangled on the way) is
// refused before the caller keeps or records any of it. `md5` gives the MD5 of the bytes received, in hex.
void checkFetched(const std::string& key, const HttpResponse& response, std::int64_t receivedBytes,
                  const std::function<std::string()>& md5) {
    if (response.expectedContentLength >= 0 && receivedBytes != response.expectedContentLength) {
        throw S3ClientError::parse("Fetched " + key + " is not the stored object: its length is not the one announced");
    }
    if (const auto tag = plainMd5Tag(response); tag && md5() != *tag) {
        throw S3ClientError::parse("Fetched " + key + " is not the stored object: its MD5 is not its entity tag");
    }
}

S3GetResult describeFetched(HttpResponse& response, std::int64_t receivedBytes) {
    S3GetResult result;
    for (const auto& [name, value] : response.headers) {
        auto lowered = Unicode::toLower(name);
        if (lowered.starts_with(metadataPrefix)) {
            result.metadata[lowered.substr(metadataPrefix.size())] = value;
        }
    }
    result.etag = unquotedHeader(response, "ETag");
    if (const auto modified = response.header("Last-Modified")) {
        result.lastModifiedMs = S3Dates::httpDateMs(*modified);
    }
    result.contentLength = response.expectedContentLength >= 1 ? response.expectedContentLength : receivedBytes;
    return result;
}

// Whether a HEAD's answer shows an object of `size` bytes: a length of decimal digits only, and that length.
bool showsSize(const HttpResponse& head, std::uint64_t size) {
    const auto length = head.header("Content-Length");
    const auto count = length ? Decimal::integer(*length) : std::nullopt;
    return count && static_cast<std::uint64_t>(*count) == size;
}

void realSleep(std::chrono::nanoseconds duration, const CancellationToken& cancellation) {
    cancellation.waitFor(duration);
}

} // namespace

S3Client::S3Client(S3Endpoint endpoint, std::string accessKey, std::string secretKey, std::string bucket,
                   std::string region, Seams seams)
    : m_endpoint(std::move(endpoint)), m_accessKey(std::move(accessKey)), m_secretKey(std::move(secretKey)),
      m_bucket(std::move(bucket)), m_region(std::move(region)), m_transport(std::move(seams.transport)),
      m_clock(std::move(seams.clock)), m_sleeper(std::move(seams.sleeper)),
      m_cancellation(std::move(seams.cancellation)) {
    if (!m_transport) {
        m_transport = std::make_shared<CurlTransport>();
    }
    if (!m_clock) {
        m_clock = [] { return std::chrono::system_clock::now(); };
    }
    if (!m_sleeper) {
        m_sleeper = realSleep;
    }
    if (!m_cancellation) {
        m_cancellation = std::make_shared<CancellationToken>();
    }
}

S3Client::Target S3Client::makeURL(const std::optional<std::string>& key, const Query& query) const {
    Target target;
    target.canonicalPath = "/" + S3Signing::uriEncode(m_bucket, true);
    if (key) {
        target.canonicalPath += "/" + S3Signing::uriEncode(*key, false);
    }
    target.canonicalQuery = S3Signing::canonicalQuery(query);
    target.url = (m_endpoint.scheme.empty() ? std::string("https") : m_endpoint.scheme) + "://" + m_endpoint.host;
    if (m_endpoint.port) {
        target.url += ":" + std::to_string(*m_endpoint.port);
    }
    target.url += target.canonicalPath;
    if (!target.canonicalQuery.empty()) {
        target.url += "?" + target.canonicalQuery;
    }
    return target;
}

HttpResponse S3Client::request(std::string_view method, const std::optional<std::string>& key, const Query& query,
                               const Headers& headers, std::optional<ByteView> body, HttpBodySink* sink,
                               std::optional<std::size_t> maxBodyBytes, int attempts) const {
    const auto target = makeURL(key, query);
    // The host header names the host alone, even when the endpoint has a port.
    const auto& host = m_endpoint.host;
    for (int attempt = 0;; ++attempt) {
        const bool last = attempt >= attempts - 1;
        auto signedRequest = S3Signing::sign({method, target.canonicalPath, target.canonicalQuery, headers, body, host,
                                              m_accessKey, m_secretKey, m_region},
                                             m_clock());
        HttpRequest http;
        http.method = std::string(method);
        http.url = target.url;
        http.body = body;
        http.sink = sink;
        http.maxBodyBytes = maxBodyBytes;
        http.maxErrorBodyBytes = maxAnswerBytes;
        if (!maxBodyBytes && sink == nullptr) {
            http.maxUnannouncedBodyBytes = maxAnswerBytes;
        }
        http.headers.assign(signedRequest.headers.begin(), signedRequest.headers.end());

        std::optional<HttpResponse> response;
        try {
            response = m_transport->send(http, *m_cancellation);
        } catch (const HttpTransportError& error) {
            if (last) {
                throw S3ClientError::network(error.what());
            }
            // A quit during this wait ends the request with the CancelledError itself.
            backoff(attempt + 1);
            continue;
        } catch (const CancelledError&) {
            throw;
        } catch (const HttpBodySinkError& error) {
            error.rethrowCause();
        } catch (const HttpResponseTooLargeError& error) {
            throw S3ClientError::tooLarge(error.what());
        } catch (const std::exception& error) {
            // A failure inside this process (a header the transport refuses, memory) rather than the network's:
            // it keeps the protocol's kind, and carries its cause so that nobody takes it for being offline.
            std::throw_with_nested(S3ClientError::network(error.what()));
        }

        if (!response) {
            if (last) {
                throw S3ClientError::network("missing HTTP response");
            }
            continue;
        }
        if (isSuccess(response->status)) {
            return std::move(*response);
        }
        if (!isRetryable(response->status) || last) {
            throw S3ClientError::http(response->status, bodyText(response->body));
        }
        try {
            backoff(attempt + 1);
        } catch (const CancelledError& cancelled) {
            throw S3ClientError::network(cancelled.what());
        }
    }
}

void S3Client::backoff(std::int64_t attempt) const {
    if (attempt < 1 || attempt > maxAttempts - 1) {
        throw std::invalid_argument("back-off attempt out of range");
    }
    // Jitter keeps clients that failed together from retrying together.
    static thread_local std::random_device source;
    std::uniform_int_distribution<std::int64_t> jitter(0, 79'999'999);
    const std::chrono::nanoseconds wait((std::int64_t{200'000'000} << (attempt - 1)) + jitter(source));
    if (!m_cancellation->isCancelled()) {
        m_sleeper(wait, *m_cancellation);
    }
    if (m_cancellation->isCancelled()) {
        throw CancelledError();
    }
}

std::vector<S3Object> S3Client::listObjects(const std::string& prefix,
                                            const std::optional<std::string>& delimiter) const {
    std::vector<S3Object> objects;
    std::optional<std::string> token;
    // Every token this listing has followed: one handed out again would go round for ever. Tokens are part of
    // the pages, so maxListingBytes bounds them too.
    std::set<std::string> followed;
    std::size_t pages = 0;
    std::size_t pageBytes = 0;
    for (;;) {
        // Keys come percent-encoded: a key with a character that XML 1.0 cannot carry would otherwise make the
        // whole page unreadable, and with it every listing of the folder.
        // The page size is asked for, so that a page with more entries can be refused as no answer to the request.
        Query query{{"list-type", "2"},
                    {"prefix", prefix},
                    {"encoding-type", "url"},
                    {"max-keys", std::to_string(ListBucketParser::maxEntries)}};
        if (delimiter && !delimiter->empty()) {
            query.emplace_back("delimiter", *delimiter);
        }
        if (token) {
            query.emplace_back("continuation-token", *token);
        }
        const auto response = request("GET", std::nullopt, query, {}, std::nullopt, nullptr, maxAnswerBytes);
        ++pages;
        pageBytes += response.body.size();
        auto page = parseListResponse(response.body);
        objects.insert(objects.end(), std::make_move_iterator(page.objects.begin()),
                       std::make_move_iterator(page.objects.end()));
        token = std::move(page.continuationToken);
        if (!token) {
            return objects;
        }
        if (!followed.insert(*token).second) {
            throw S3ClientError::parse("ListObjectsV2 response repeats a continuation token of the same listing");
        }
        if (pages >= maxListingPages || pageBytes > maxListingBytes) {
            throw S3ClientError::tooLarge("ListObjectsV2 listing is longer than " + std::to_string(maxListingPages) +
                                          " pages or " + std::to_string(maxListingBytes) + " bytes");
        }
    }
}

S3Client::ListPage S3Client::parseListResponse(ByteView body, ListBucketParser parser) {
    const XmlReader::Events events{
        [&](std::string_view name) { parser.startElement(name); },
        [&](std::string_view data) { parser.characters(data); },
        [&](std::string_view name) { parser.endElement(name); },
    };
    if (!XmlReader::read(body, events)) {
        throw S3ClientError::parse("Could not parse ListObjectsV2 response");
    }
    ListPage page;
    page.objects = std::move(parser.contents);
    if (parser.encodingType == "url") {
        std::erase_if(page.objects, [](S3Object& object) {
            auto key = ListBucketParser::decodeUrlKey(object.key);
            if (!key) {
                return true; // no key can be named by it
            }
            object.key = std::move(*key);
            return false;
        });
    }
    if (parser.isTruncated) {
        // Without a token the rest of the listing cannot be asked for; taken for the whole, the first page would
        // make every object after it look deleted. An empty token would ask for the first page again.
        if (!parser.nextToken || parser.nextToken->empty()) {
            throw S3ClientError::parse("ListObjectsV2 response is truncated without a continuation token");
        }
        page.continuationToken = std::move(parser.nextToken);
    }
    return page;
}

S3GetResult S3Client::get(const std::string& key, std::optional<std::size_t> maxBytes) const {
    auto response = request("GET", key, {}, {}, std::nullopt, nullptr, maxBytes);
    const auto received = static_cast<std::int64_t>(response.body.size());
    checkFetched(key, response, received, [&] { return Crypto::md5Hex(response.body); });
    S3GetResult result = describeFetched(response, received);
    result.data = std::move(response.body);
    return result;
}

S3GetResult S3Client::get(const std::string& key, HttpBodySink& sink) const {
    MeasuringSink measuring(sink);
    auto response = request("GET", key, {}, {}, std::nullopt, &measuring);
    checkFetched(key, response, measuring.count(), [&] { return measuring.md5(); });
    return describeFetched(response, measuring.count());
}

std::optional<std::string> S3Client::put(const std::string& key, ByteView data, const Metadata& metadata) const {
    if (data.size() >= partSize) {
        return multipartUpload(key, data, metadata);
    }
    auto headers = metadataHeaders(metadata);
    headers["content-type"] = octetStream;
    headers["content-length"] = std::to_string(data.size());
    const auto response = request("PUT", key, {}, headers, data);
    if (auto etag = unquotedHeader(response, "ETag"); etag && !etag->empty()) {
        return etag;
    }
    return confirmStored(key, data.size(), Crypto::md5Hex(data));
}

std::optional<HttpResponse> S3Client::headIfPresent(const std::string& key) const {
    try {
        return request("HEAD", key);
    } catch (const S3ClientError& error) {
        if (error.kind() == S3ClientError::Kind::http && error.status() == 404) {
            return std::nullopt;
        }
        throw;
    }
}

std::optional<std::string> S3Client::confirmStored(const std::string& key, std::uint64_t size,
                                                   const std::optional<std::string>& sentTag) const {
    const auto unconfirmed = [&](std::string_view why) {
        return S3ClientError::parse("The upload of " + key + " is not confirmed: its answer named no entity tag, and " +
                                    std::string(why));
    };
    constexpr std::string_view noObject = "the store holds no object of the size sent";
    const auto head = headIfPresent(key);
    if (!head) {
        throw unconfirmed(noObject);
    }
    if (!showsSize(*head, size)) {
        throw unconfirmed(noObject);
    }
    auto etag = unquotedHeader(*head, "ETag");
    if (!etag || etag->empty()) {
        return std::nullopt;
    }
    // A tag in one of the store's digest forms says which bytes the object holds; an earlier object of the same
    // size under the key must not pass for the one sent. An opaque tag says nothing, and the size has to do.
    if (sentTag && tagMayBeDigest(*head) && (EntityTag::isMd5Hex(*etag) || EntityTag::isMultipartTag(*etag)) &&
        Unicode::toLower(*etag) != *sentTag) {
        throw unconfirmed("the object the store holds is not the one sent");
    }
    return etag;
}

std::optional<std::string> S3Client::put(const std::string& key, std::int64_t size, S3BodySource& source,
                                         const Metadata& metadata) const {
    if (size < 0) {
        throw std::invalid_argument("negative body size");
    }
    if (static_cast<std::uint64_t>(size) >= partSize) {
        return multipartUpload(key, size, source, metadata);
    }
    return put(key, source.next(static_cast<std::size_t>(size)), metadata);
}

std::optional<std::string> S3Client::multipartUpload(const std::string& key, ByteView data,
                                                     const Metadata& metadata) const {
    MemorySource source(data);
    return multipartUpload(key, static_cast<std::int64_t>(data.size()), source, metadata);
}

std::optional<std::string> S3Client::multipartUpload(const std::string& key, std::int64_t size, S3BodySource& source,
                                                     const Metadata& metadata) const {
    const auto total = static_cast<std::uint64_t>(size);
    auto startHeaders = metadataHeaders(metadata);
    startHeaders["content-type"] = octetStream;
    const auto started = request("POST", key, {{"uploads", ""}}, startHeaders);
    const auto startText = toString(started.body);
    const auto uploadId = Unicode::isValidUtf8(startText) ? xmlValue("UploadId", startText) : std::nullopt;
    // An empty id is no upload: sending parts or an abort with it would address the object itself.
    if (!uploadId || uploadId->empty()) {
        throw S3ClientError::parse("CreateMultipartUpload missing UploadId");
    }

    const auto abort = [&](int attempts) {
        try {
            request("DELETE", key, {{"uploadId", *uploadId}}, {}, std::nullopt, nullptr, maxAnswerBytes, attempts);
        } catch (...) {
            // The failed step's error is what the caller needs; an upload left behind costs only storage.
        }
    };
    std::string lastPartTag;
    try {
        std::vector<CompletedPart> parts;
        for (std::uint64_t offset = 0; offset < total; offset += partSize) {
            const auto part = source.next(static_cast<std::size_t>(std::min<std::uint64_t>(partSize, total - offset)));
            const auto number = static_cast<std::int64_t>(parts.size()) + 1;
            const Headers partHeaders{{"content-type", std::string(octetStream)},
                                      {"content-length", std::to_string(part.size())}};
            const auto response = request("PUT", key, {{"partNumber", std::to_string(number)}, {"uploadId", *uploadId}},
                                          partHeaders, part);
            auto etag = unquotedHeader(response, "ETag");
            if (!etag) {
                throw S3ClientError::parse("UploadPart " + std::to_string(number) + " missing ETag");
            }
            parts.push_back({number, std::move(*etag)});
        }

        lastPartTag = parts.back().etag;
        const auto document = completeMultipartBody(parts);
        const Headers completeHeaders{{"content-type", "application/xml"},
                                      {"content-length", std::to_string(document.size())}};
        const auto completed = request("POST", key, {{"uploadId", *uploadId}}, completeHeaders, ByteView(document));
        throwIfErrorDocument(completed);
        // Recorded as the file's tag, it must be the one listings report, or the next pass fetches the file again.
        if (auto etag = resultDocument(completed.body).tag) {
            return etag;
        }
        if (auto etag = unquotedHeader(completed, "ETag"); etag && !etag->empty()) {
            return etag;
        }
        // Some gateways answer the completion with an empty ETag element and no header; so does a proxy that never
        // passed it on. The object itself says whether it is there, and its tag.
        if (auto etag = confirmStored(key, total, multipartTagOf(parts))) {
            return etag;
        }
    } catch (const S3ClientError& error) {
        // After a failure of the network the abort is tried once: its retries would hold the pass as long again,
        // for an upload that the store expires by itself and that the next upload of the file starts anew.
        abort(error.kind() == S3ClientError::Kind::network ? 1 : maxAttempts);
        throw;
    } catch (...) {
        abort(maxAttempts);
        throw;
    }
    // The object is there but its store names no tag.
    return lastPartTag;
}

Bytes S3Client::completeMultipartBody(const std::vector<CompletedPart>& parts) {
    std::string document = "<CompleteMultipartUpload>";
    for (const auto& part : parts) {
        document +=
            "<Part><PartNumber>" + std::to_string(part.number) + "</PartNumber><ETag>" + part.etag + "</ETag></Part>";
    }
    document += "</CompleteMultipartUpload>";
    return toBytes(document);
}

std::optional<std::string> S3Client::xmlValue(std::string_view tag, std::string_view xml) {
    const auto opening = "<" + std::string(tag) + ">";
    const auto closing = "</" + std::string(tag) + ">";
    const auto start = xml.find(opening);
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    const auto valueStart = start + opening.size();
    const auto end = xml.find(closing, valueStart);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(xml.substr(valueStart, end - valueStart));
}

void S3Client::copy(const S3Object& source, const std::string& destinationKey) const {
    const auto sourcePath = "/" + m_bucket + "/" + S3Signing::uriEncode(source.key, false);
    const auto response = request("PUT", destinationKey, {}, {{"x-amz-copy-source", sourcePath}});
    throwIfErrorDocument(response);
    // The caller deletes the source once the copy counts: a proxy's page in place of the store's answer must not
    // count. The store's own answer names the copy's tag; without it, the destination must show the source's size
    // and tag.
    if (const auto result = resultDocument(response.body); result.root == "CopyObjectResult" && result.tag) {
        return;
    }
    const auto unconfirmed = [&] {
        return S3ClientError::parse("The copy of " + source.key + " to " + destinationKey +
                                    " is not confirmed: its answer is no copy result, and the store holds no copy");
    };
    const auto head = headIfPresent(destinationKey);
    if (!head) {
        throw unconfirmed();
    }
    const auto tag = unquotedHeader(*head, "ETag");
    if (!showsSize(*head, static_cast<std::uint64_t>(source.size)) || !source.etag || !tag || *tag != *source.etag) {
        throw unconfirmed();
    }
}

} // namespace quandrel
