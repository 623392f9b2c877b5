#include "Quandrel/storage/S3Client.h"

#include "Quandrel/core/crypto/BackgroundDigest.h"
#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/core/net/CurlTransport.h"
#include "Quandrel/core/util/Unicode.h"
#include "Quandrel/storage/S3Answers.h"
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

S3Client::Headers metadataHeaders(const S3Client::Metadata& metadata) {
    S3Client::Headers headers;
    for (const auto& [name, value] : metadata) {
        if (!value.empty()) {
            headers[std::string(metadataPrefix) + Unicode::toLower(name)] = value;
        }
    }
    return headers;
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

// A body hashed as it arrives (beside the receive, for a large one) and never kept; one longer than `limit` bytes
// is stopped at once.
class HashingSink : public HttpBodySink {
public:
    struct LongerThanSent : std::runtime_error {
        LongerThanSent() : std::runtime_error("the body is longer than the one sent") {}
    };

    explicit HashingSink(std::uint64_t limit) : m_limit(limit) {}
    void begin() override {
        m_count = 0;
        m_md5.finishHex();
    }
    void write(ByteView bytes) override {
        m_count += bytes.size();
        if (m_count > m_limit) {
            throw LongerThanSent();
        }
        m_md5.update(bytes);
    }
    // Whether the body was `limit` bytes with the MD5 `md5` (in lower-case hex).
    bool holds(const std::string& md5) { return m_count == m_limit && m_md5.finishHex() == md5; }

private:
    std::uint64_t m_limit;
    std::uint64_t m_count = 0;
    Crypto::BackgroundDigest m_md5{Crypto::DigestStream::Algorithm::md5};
};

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
            throw S3ClientError::http(response->status, S3Answers::bodyText(response->body));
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

namespace {

// Runs `attempt`, one GET of `key`, and checks its body (see S3Client::get()), running it once more when the body's
// MD5 is not its tag.
S3GetResult checkedFetch(const std::string& key, const std::function<S3Answers::FetchedAnswer()>& attempt) {
    S3Answers::FetchedAnswer fetched = attempt();
    const auto mismatch = S3Answers::checkFetched(key, fetched);
    S3GetResult result;
    if (!mismatch) {
        result = S3Answers::describeFetched(fetched.response, fetched.receivedBytes);
    } else {
        // A body whose MD5 is not its tag was damaged on the way, or is the object of a store whose tags are not
        // MD5s of its objects. Fetched once more, the store's object comes back with the same bytes, and a body
        // damaged once comes whole.
        fetched = attempt();
        result = S3Answers::fetchedTwice(key, *mismatch, fetched);
    }
    result.data = std::move(fetched.response.body);
    return result;
}

} // namespace

S3GetResult S3Client::get(const std::string& key, std::optional<std::size_t> maxBytes) const {
    return checkedFetch(key, [&] {
        auto response = request("GET", key, {}, {}, std::nullopt, nullptr, maxBytes);
        const auto received = static_cast<std::int64_t>(response.body.size());
        std::string md5 = S3Answers::plainMd5Tag(response) ? Crypto::md5Hex(response.body) : std::string();
        return S3Answers::FetchedAnswer{std::move(response), received, std::move(md5)};
    });
}

S3GetResult S3Client::get(const std::string& key, HttpBodySink& sink) const {
    S3Answers::MeasuringSink measuring(sink);
    return checkedFetch(key, [&] {
        auto response = request("GET", key, {}, {}, std::nullopt, &measuring);
        return S3Answers::FetchedAnswer{std::move(response), measuring.count(), measuring.md5()};
    });
}

std::optional<std::string> S3Client::put(const std::string& key, ByteView data, const Metadata& metadata,
                                         const std::optional<std::string>& takenTo) const {
    if (data.size() >= partSize) {
        return multipartUpload(key, data, metadata, takenTo);
    }
    auto headers = metadataHeaders(metadata);
    headers["content-type"] = octetStream;
    headers["content-length"] = std::to_string(data.size());
    Crypto::BackgroundDigest md5(Crypto::DigestStream::Algorithm::md5);
    md5.update(data);
    const auto response = request("PUT", key, {}, headers, data);
    return confirmUpload(key, data.size(), response, S3Answers::headerTag(response), {md5.finishHex(), std::nullopt},
                         takenTo);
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

std::optional<std::string> S3Client::confirmUpload(const std::string& key, std::uint64_t size,
                                                   const HttpResponse& answer, const std::optional<std::string>& tag,
                                                   const S3Answers::SentTags& sent,
                                                   const std::optional<std::string>& takenTo) const {
    if (S3Answers::confirmsUpload(answer, tag, sent)) {
        return tag;
    }
    // No tag, or one the bytes sent do not get (a page's, an opaque one, another formula's): the object itself says
    // whether the store holds what was sent.
    const auto head = headIfPresent(key);
    auto stored = S3Answers::storedObject(head, size, tag, sent);
    bool gone = !head;
    if (stored == S3Answers::Stored::unknown) {
        stored = holdsBytes(key, size, sent.bodyMd5);
        gone = stored == S3Answers::Stored::noObject;
    }
    if (stored == S3Answers::Stored::sent) {
        return tag ? tag : S3Answers::headerTag(*head);
    }
    // The object's consumer may have taken it before the HEAD or the fetch: what it took is where it puts it.
    if (gone && takenTo) {
        if (const auto taken = headIfPresent(*takenTo); S3Answers::showsTaken(taken, size, tag, sent)) {
            return tag ? tag : S3Answers::headerTag(*taken);
        }
    }
    throw S3ClientError::parse(
        "The upload of " + key + " is not confirmed: " +
        (tag ? "its answer's entity tag is not the store's for the bytes sent" : "its answer named no entity tag") +
        ", and " +
        (stored == S3Answers::Stored::noObject ? "the store holds no object of the size sent"
                                               : "the object the store holds is not the one sent"));
}

S3Answers::Stored S3Client::holdsBytes(const std::string& key, std::uint64_t size, const std::string& md5) const {
    HashingSink hashing(size);
    try {
        request("GET", key, {}, {}, std::nullopt, &hashing);
    } catch (const HashingSink::LongerThanSent&) {
        return S3Answers::Stored::otherObject;
    } catch (const S3ClientError& error) {
        if (error.kind() == S3ClientError::Kind::http && error.status() == 404) {
            return S3Answers::Stored::noObject;
        }
        throw;
    }
    return hashing.holds(md5) ? S3Answers::Stored::sent : S3Answers::Stored::otherObject;
}

std::optional<std::string> S3Client::put(const std::string& key, std::int64_t size, S3BodySource& source,
                                         const Metadata& metadata, const std::optional<std::string>& takenTo) const {
    if (size < 0) {
        throw std::invalid_argument("negative body size");
    }
    if (static_cast<std::uint64_t>(size) >= partSize) {
        return multipartUpload(key, size, source, metadata, takenTo);
    }
    return put(key, source.next(static_cast<std::size_t>(size)), metadata, takenTo);
}

std::optional<std::string> S3Client::multipartUpload(const std::string& key, ByteView data, const Metadata& metadata,
                                                     const std::optional<std::string>& takenTo) const {
    MemorySource source(data);
    return multipartUpload(key, static_cast<std::int64_t>(data.size()), source, metadata, takenTo);
}

std::optional<std::string> S3Client::multipartUpload(const std::string& key, std::int64_t size, S3BodySource& source,
                                                     const Metadata& metadata,
                                                     const std::optional<std::string>& takenTo) const {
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
        // The MD5 of the whole body: the tag some stores give a multipart object, worked out beside the parts' sends.
        Crypto::BackgroundDigest bodyMd5(Crypto::DigestStream::Algorithm::md5);
        for (std::uint64_t offset = 0; offset < total; offset += partSize) {
            const auto part = source.next(static_cast<std::size_t>(std::min<std::uint64_t>(partSize, total - offset)));
            bodyMd5.update(part);
            const auto number = static_cast<std::int64_t>(parts.size()) + 1;
            const Headers partHeaders{{"content-type", std::string(octetStream)},
                                      {"content-length", std::to_string(part.size())}};
            const auto response = request("PUT", key, {{"partNumber", std::to_string(number)}, {"uploadId", *uploadId}},
                                          partHeaders, part);
            auto etag = S3Answers::unquotedHeader(response, "ETag");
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
        S3Answers::throwIfErrorDocument(completed);
        // S3 and the gateways name the object's tag in the result document; a header is not promised. Some gateways
        // leave the element empty, and a proxy that never passed the completion on names whatever it likes: unless the
        // tag is one these bytes get, the object itself confirms it.
        auto tag = S3Answers::resultDocument(completed.body).tag;
        if (!tag) {
            tag = S3Answers::headerTag(completed);
        }
        std::vector<std::string> partTags;
        partTags.reserve(parts.size());
        for (const auto& part : parts) {
            partTags.push_back(part.etag);
        }
        const S3Answers::SentTags sent{bodyMd5.finishHex(), S3Answers::multipartTag(partTags)};
        if (auto etag = confirmUpload(key, total, completed, tag, sent, takenTo)) {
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
    S3Answers::throwIfErrorDocument(response);
    // The caller deletes the source once the copy counts: a proxy's page in place of the store's answer must not
    // count. The store's own answer names the copy's tag; without it, the destination must show the source's size
    // and tag.
    if (const auto result = S3Answers::resultDocument(response.body); result.root == "CopyObjectResult" && result.tag) {
        return;
    }
    if (!S3Answers::showsCopyOf(headIfPresent(destinationKey), source)) {
        throw S3ClientError::parse("The copy of " + source.key + " to " + destinationKey +
                                   " is not confirmed: its answer is no copy result, and the store holds no copy");
    }
}

} // namespace quandrel
