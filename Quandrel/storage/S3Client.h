#pragma once

// The connection to one bucket of an S3-compatible store: path-style URLs, a Signature V4 signature for
// every attempt, retries with exponential back-off, and the listing, fetch, put, multipart and copy calls.
// Every operation blocks its thread until it is done; every failure is an S3ClientError, except a back-off
// wait ended by the cancellation token (see request()).

#include "Quandrel/core/net/CancellationToken.h"
#include "Quandrel/core/net/HttpTransport.h"
#include "Quandrel/core/util/Bytes.h"
#include "Quandrel/storage/ListBucketParser.h"
#include "Quandrel/storage/S3Answers.h"
#include "Quandrel/storage/S3BodySource.h"
#include "Quandrel/storage/S3ClientError.h"
#include "Quandrel/storage/S3Endpoint.h"
#include "Quandrel/storage/S3GetResult.h"
#include "Quandrel/storage/S3Object.h"
#include "Quandrel/storage/S3Signing.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quandrel {

class S3Client {
public:
    using Headers = S3Signing::Headers;
    using Query = S3Signing::Query;
    using Metadata = std::map<std::string, std::string>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // Waits `duration`, returning early when `cancellation` is set.
    using Sleeper = std::function<void(std::chrono::nanoseconds duration, const CancellationToken& cancellation)>;

    // The I/O a test steers. Empty members take the real ones: a CurlTransport, the system clock, a wait on
    // the token, and a token of the client's own that is never set.
    struct Seams {
        std::shared_ptr<HttpTransport> transport;
        Clock clock;
        Sleeper sleeper;
        std::shared_ptr<CancellationToken> cancellation;
    };

    // The single-PUT threshold and the multipart part size (8 MiB).
    static constexpr std::size_t partSize = 8'388'608;
    static constexpr int maxAttempts = 5;
    // The most a listing page, or the body of an answer outside 200-299, may hold: a real page of 1,000 keys is
    // about 300 KiB. A longer one fails the request as too large instead of filling memory.
    static constexpr std::size_t maxAnswerBytes = std::size_t{8} * 1024 * 1024;
    // One listing reads at most this many pages, and this many bytes of pages in all (some 200,000 keys of real
    // pages), far beyond any drop folder: a server that keeps handing out new continuation tokens can neither
    // hold a pass nor fill memory.
    static constexpr std::size_t maxListingPages = 1000;
    static constexpr std::size_t maxListingBytes = std::size_t{64} * 1024 * 1024;

    S3Client(S3Endpoint endpoint, std::string accessKey, std::string secretKey, std::string bucket = "quandrel",
             std::string region = "auto", Seams seams = {});

    const S3Endpoint& endpoint() const { return m_endpoint; }
    const std::string& accessKey() const { return m_accessKey; }
    const std::string& bucket() const { return m_bucket; }
    const std::string& region() const { return m_region; }
    const std::shared_ptr<CancellationToken>& cancellation() const { return m_cancellation; }

    struct Target {
        std::string url;
        std::string canonicalPath;
        std::string canonicalQuery;
    };
    // Path-style: /bucket, then /key when a key is given (an empty key included).
    Target makeURL(const std::optional<std::string>& key, const Query& query) const;

    // Sends a signed request, up to `attempts` times (five unless lowered). Returns the response for a status from 200
    // to 299; throws S3ClientError otherwise. When the cancellation token ends a back-off wait, the request ends at
    // once: with S3ClientError::network after a retryable status, with CancelledError after a transport failure. With a
    // sink, a successful answer's body goes there instead of into the response (every attempt begins it again), and
    // what the sink throws reaches the caller unchanged, without a retry. A successful answer's body kept in the
    // response may be at most `maxBodyBytes` long (none: an object's body, as long as its answer announced, or
    // maxAnswerBytes when it announced none; a sink's body has no bound); any other answer's at most maxAnswerBytes. A
    // longer one ends the request at once with S3ClientError::tooLarge: it is no failure of the network, and asking
    // again would bring the same answer.
    HttpResponse request(std::string_view method, const std::optional<std::string>& key, const Query& query = {},
                         const Headers& headers = {}, std::optional<ByteView> body = std::nullopt,
                         HttpBodySink* sink = nullptr, std::optional<std::size_t> maxBodyBytes = maxAnswerBytes,
                         int attempts = maxAttempts) const;

    // Waits about 0.2 s × 2^(attempt−1) plus up to 80 ms before retry `attempt` (1 to 4). Throws
    // CancelledError when the token is set.
    void backoff(std::int64_t attempt) const;

    // Every object under `prefix`, following continuation tokens; with a delimiter, only the objects directly
    // under the prefix. A listing that does not end (a token handed out again) or that would end too soon (a
    // page that says more follow but gives no token) fails with S3ClientError::parse, and so does one longer
    // than maxListingPages or maxListingBytes: the objects of its earlier pages are never returned.
    std::vector<S3Object> listObjects(const std::string& prefix,
                                      const std::optional<std::string>& delimiter = std::nullopt) const;

    struct ListPage {
        std::vector<S3Object> objects;
        std::optional<std::string> continuationToken;
    };
    // Throws S3ClientError::parse when the page is not well-formed XML (one with a document type declaration is
    // not), when it says it is truncated but names no continuation token, or when it holds an entry without a key
    // or more than ListBucketParser::maxEntries entries, the page size the listing asks for.
    static ListPage parseListResponse(ByteView body, ListBucketParser parser = {});

    // Fetches an object. The body must be as long as the answer announced, else the fetch throws
    // S3ClientError::parse. When the entity tag has the form of an MD5 (no multipart tag, no encryption with KMS or
    // the customer's keys) that the body does not have, the object is fetched once more: a body with its tag's MD5,
    // or with the first body's bytes (a store whose tags are not MD5s; tagIsNotMd5 then says so), counts, other bytes
    // again are refused with S3ClientError::parse. The body may be at most `maxBytes` long; none bounds it by the
    // length its answer announced (see request()).
    S3GetResult get(const std::string& key, std::optional<std::size_t> maxBytes = std::nullopt) const;
    // The same fetch with the body handed to `sink` as it arrives, measured on its way: the result's data stays
    // empty, and its contentLength counts the bytes the sink received when the server announced no length. A body
    // that fails the check has reached the sink all the same; the sink's owner must not keep it. A second fetch
    // begins the sink again.
    S3GetResult get(const std::string& key, HttpBodySink& sink) const;

    // Stores `data` (one PUT below 8 MiB, a multipart upload from 8 MiB on) and returns the entity tag without
    // quotes, or none. The answer's tag counts by itself when it is one the store gives the bytes sent (the MD5 of the
    // body, or for a multipart upload the tag worked out from its parts' tags or the MD5 of the whole body), or when
    // the answer carries the store's encryption header (KMS or the customer's keys), which no page sends. Any other
    // tag (a page's, an opaque one, another formula's) counts once a HEAD shows the object with the size sent and that
    // tag. An answer with no tag counts once the HEAD shows the object with the size sent and a tag those bytes get,
    // or else once the object fetched has the MD5 of the bytes sent. Where the HEAD (or that fetch) finds nothing and
    // `takenTo` names where the object's consumer moves what it takes, an object there with the size sent and the
    // answer's tag or a tag of the bytes sent shows the upload arrived. Otherwise S3ClientError::parse, and nothing
    // counts as stored. A multipart upload's tag is the one its completion document names, else its completion's
    // header; when neither names one, the object's, else the last part's. One that fails for the network is aborted
    // with a single request. The bytes are never copied for the send: parts are views of `data`.
    std::optional<std::string> put(const std::string& key, ByteView data, const Metadata& metadata = {},
                                   const std::optional<std::string>& takenTo = std::nullopt) const;
    std::optional<std::string> multipartUpload(const std::string& key, ByteView data, const Metadata& metadata = {},
                                               const std::optional<std::string>& takenTo = std::nullopt) const;
    // Stores `size` bytes read from `source` with the same requests as put() of those bytes: the whole body
    // read at once below 8 MiB, else one part read and sent after the other, so that at most one part is held.
    std::optional<std::string> put(const std::string& key, std::int64_t size, S3BodySource& source,
                                   const Metadata& metadata = {},
                                   const std::optional<std::string>& takenTo = std::nullopt) const;

    struct CompletedPart {
        std::int64_t number;
        std::string etag;
    };
    static Bytes completeMultipartBody(const std::vector<CompletedPart>& parts);

    // The text between the first <tag> and the first </tag> after it, neither trimmed nor unescaped.
    static std::optional<std::string> xmlValue(std::string_view tag, std::string_view xml);

    // Copies a listed object inside the bucket on the server; the copy keeps the source's metadata. It counts once
    // the answer is a copy result with an entity tag, or once a HEAD shows the destination with the source's size
    // and tag; otherwise S3ClientError::parse.
    void copy(const S3Object& source, const std::string& destinationKey) const;

private:
    // The answer to a HEAD of `key`; none when the store answers 404. Every other failure is thrown.
    std::optional<HttpResponse> headIfPresent(const std::string& key) const;
    // The tag of an object just stored of `size` bytes that get the tags `sent`: the one its `answer` named (`tag`)
    // when that confirms it, else what the object confirms (see put()); none when nothing names one. Throws
    // S3ClientError::parse when the upload is not confirmed.
    std::optional<std::string> confirmUpload(const std::string& key, std::uint64_t size, const HttpResponse& answer,
                                             const std::optional<std::string>& tag, const S3Answers::SentTags& sent,
                                             const std::optional<std::string>& takenTo) const;
    // Whether the object under `key` holds `size` bytes with the MD5 `md5`, fetched and hashed as it arrives, never
    // held; Stored::noObject when it is gone.
    S3Answers::Stored holdsBytes(const std::string& key, std::uint64_t size, const std::string& md5) const;
    std::optional<std::string> multipartUpload(const std::string& key, std::int64_t size, S3BodySource& source,
                                               const Metadata& metadata,
                                               const std::optional<std::string>& takenTo) const;

    S3Endpoint m_endpoint;
    std::string m_accessKey;
    std::string m_secretKey;
    std::string m_bucket;
    std::string m_region;
    std::shared_ptr<HttpTransport> m_transport;
    Clock m_clock;
    Sleeper m_sleeper;
    std::shared_ptr<CancellationToken> m_cancellation;
};

} // namespace quandrel
