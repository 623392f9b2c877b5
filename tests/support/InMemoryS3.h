#pragma once

// An S3-compatible bucket held in memory behind the HTTP transport seam, so that a real S3Client (and the storage
// driver that builds them) can be pointed at it without a network: path-style URLs, ListObjectsV2 with real
// paging and common prefixes, GET/HEAD, PUT with user metadata, multipart uploads, server-side copy and DELETE.
// Signatures are not checked. Tests reach the objects directly ("the bot's side") and can make any request fail,
// before or after the server has acted on it.

#include "Quandrel/core/net/HttpTransport.h"
#include "Quandrel/core/util/Bytes.h"
#include "Quandrel/storage/S3Client.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quandrel::testing {

class InMemoryS3 : public HttpTransport {
public:
    using Metadata = std::map<std::string, std::string>;
    // Milliseconds since 1970; what the server stamps as an object's last modification.
    using Clock = std::function<std::int64_t()>;

    struct Object {
        Bytes data;
        // User metadata under lower-cased names without "x-amz-meta-".
        Metadata metadata;
        // Without quotes.
        std::string etag;
        std::int64_t lastModifiedMs = 0;
    };

    // What one request asked for, as the server understood it.
    struct Request {
        std::size_t index = 0; // among every request this server has seen
        std::string method;
        std::string bucket;
        std::optional<std::string> key;           // decoded; none for a bucket-level request
        std::map<std::string, std::string> query; // decoded
        HttpHeaders headers;
        std::size_t bodySize = 0;
        // The answer's body was to go to the request's sink, never into the response.
        bool toSink = false;

        bool hasQuery(const std::string& name) const { return query.contains(name); }
    };

    // How a request is made to fail.
    struct Fault {
        // `page`: an HTML page that no store gave, without an entity tag: a captive portal's sign-in under "200 OK", or
        // a proxy's own error page under its status.
        enum class Kind { status, transportFailure, notHttp, page };
        enum class When {
            before, // the server does nothing
            after,  // the server acts, then the answer is lost or replaced
        };
        Kind kind = Kind::status;
        When when = When::before;
        std::int64_t status = 503;
        // The error document's code for `status`; empty for the server's own choice.
        std::string code{};

        // An S3 error document under `status` whose code no store sends: "InjectedError" ("InternalError" from 500 on).
        static Fault withStatus(std::int64_t status, When when = When::before) { return {Kind::status, when, status}; }
        static Fault withCode(std::int64_t status, std::string code) {
            return {Kind::status, When::before, status, std::move(code)};
        }
        static Fault transport(When when = When::before) { return {Kind::transportFailure, when, 0}; }
        static Fault portalPage(When when = When::before) { return {Kind::page, when, 200}; }
        static Fault proxyPage(std::int64_t status) { return {Kind::page, When::before, status}; }
    };
    // Called for every request, under no lock of the server's; none lets the request through.
    using FaultHook = std::function<std::optional<Fault>(const Request& request)>;
    // Called after a request stored an object (a put, a completed multipart upload, a copy) with the object as
    // stored and whether the client is told that the request failed; under no lock of the server's.
    using StoreHook = std::function<void(const Request& request, const Object& stored, bool answerLost)>;

    explicit InMemoryS3(std::string bucket = "quandrel", Clock clock = {});

    std::optional<HttpResponse> send(const HttpRequest& request, const CancellationToken& cancellation) override;

    const std::string& bucket() const { return m_bucket; }

    // Direct access, as the bot or the storage-side worker would write. All thread-safe.
    std::string putObject(const std::string& key, Bytes data, Metadata metadata = {});
    std::string putObject(const std::string& key, std::string_view text, Metadata metadata = {}) {
        return putObject(key, toBytes(text), std::move(metadata));
    }
    std::optional<Object> object(const std::string& key) const;
    std::optional<std::string> text(const std::string& key) const;
    bool contains(const std::string& key) const;
    // True when something was removed.
    bool deleteObject(const std::string& key);
    // Moves an object to another key, keeping its bytes and metadata (a new modification time and tag).
    bool renameObject(const std::string& from, const std::string& to);
    // Every key that begins with `prefix`, in byte order.
    std::vector<std::string> keys(const std::string& prefix = {}) const;
    std::map<std::string, Object> objects() const;
    void clear();

    // Multipart uploads started and neither completed nor aborted.
    std::size_t openUploads() const;

    void setFaultHook(FaultHook hook);
    void setStoreHook(StoreHook hook);
    void setClock(Clock clock);
    // The most a ListObjectsV2 page of this server holds (1000, like S3's): the page size when a request names none,
    // and the cap of one that asks for more, as a server may hand out smaller pages than asked for.
    void setDefaultMaxKeys(std::size_t maxKeys);
    // Whether an object's body comes with its length announced, as S3 sends it (the default); without, as a proxy
    // that passes it on in chunks does. A body kept in the response is bounded as the real transport bounds it
    // (HttpRequest::maxBodyBytes and the like), either way.
    void setAnnouncesLength(bool announces);

    // Every request seen so far, faulted ones included.
    std::vector<Request> requests() const;
    std::size_t requestCount() const;

private:
    struct Upload {
        std::string key;
        Metadata metadata;
        std::map<std::int64_t, Object> parts;
    };

    HttpResponse handle(const Request& request, const HttpRequest& http);
    HttpResponse serveList(const Request& request);
    HttpResponse serveGet(const Request& request, bool withBody);
    HttpResponse servePut(const Request& request, const HttpRequest& http);
    HttpResponse serveCopy(const Request& request, const std::string& source);
    HttpResponse serveCreateUpload(const Request& request);
    HttpResponse servePart(const Request& request, const HttpRequest& http);
    HttpResponse serveComplete(const Request& request, const HttpRequest& http);
    HttpResponse serveAbort(const Request& request);
    Object makeObject(Bytes data, Metadata metadata);

    const std::string m_bucket;
    mutable std::mutex m_mutex;
    Clock m_clock;
    FaultHook m_faultHook;
    StoreHook m_storeHook;
    std::size_t m_defaultMaxKeys = 1000;
    bool m_announcesLength = true;
    std::map<std::string, Object> m_objects;
    std::map<std::string, Upload> m_uploads;
    std::uint64_t m_nextUploadId = 1;
    std::vector<Request> m_requests;
};

// Client seams that send to `server` and whose back-off waits return at once (the clock is the system's).
S3Client::Seams seamsFor(std::shared_ptr<InMemoryS3> server);

// A client of the server's bucket at the endpoint "http://s3.test", on seamsFor(server).
S3Client clientFor(std::shared_ptr<InMemoryS3> server);

} // namespace quandrel::testing
