// The storage client against a real S3 gateway (Ceph's RADOS Gateway, started by the `s3gateway` CTest fixture),
// which checks every Signature V4 signature. Each test works under a key prefix of its own, so the tests can run
// in parallel against the one bucket.

#include "Quandrel/core/net/CurlTransport.h"
#include "Quandrel/storage/S3Client.h"
#include "support/S3Gateway.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace quandrel {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::StartsWith;

// The real transport, with a record of what was sent, so retries (or their absence) and multipart steps show.
class RecordingTransport : public HttpTransport {
public:
    // Holds the body's size but not its bytes, so recording an upload of many mebibytes stays
    // cheap.
    struct Sent {
        std::string method;
        std::string url;
        std::size_t bodySize;
    };

    // Records before sending, so an attempt that fails or throws is counted too. The lock ends
    // before the real send; held longer, it would make the parallel uploads wait for one another.
    std::optional<HttpResponse> send(const HttpRequest& request, const CancellationToken& cancellation) override {
        {
            std::lock_guard lock(m_mutex);
            m_sent.push_back({request.method, request.url, request.body ? request.body->size() : 0});
        }
        return m_real.send(request, cancellation);
    }

    // Returns a copy, so a test can go on reading it while further requests are recorded.
    std::vector<Sent> sent() const {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }
    // Called after a test's setup, so that later counts cover only the calls under test.
    void clear() {
        std::lock_guard lock(m_mutex);
        m_sent.clear();
    }

private:
    CurlTransport m_real;
    mutable std::mutex m_mutex;
    std::vector<Sent> m_sent;
};

// The same size and seed give the same bytes on every platform, because the generator's sequence
// is fixed by the C++ standard. Only the low eight bits of each number are kept.
Bytes patternBytes(std::size_t size, std::uint32_t seed) {
    Bytes data(size);
    std::mt19937 random(seed);
    for (auto& byte : data)
        byte = static_cast<std::uint8_t>(random());
    return data;
}

// Runs `call`, which must fail with an S3 answer of `status`; returns the error's message.
template <typename Call> std::string httpFailure(std::int64_t status, Call&& call) {
    try {
        call();
        // Reached only when the call did not throw. It does not stop the test, and the empty
        // string returned below makes a caller's check of the message fail as well.
        ADD_FAILURE() << "expected the status " << status;
    } catch (const S3ClientError& error) {
        EXPECT_EQ(error.kind(), S3ClientError::Kind::http);
        EXPECT_EQ(error.status(), status);
        // For a 404 the message must start with "R2 request failed (404): ". Callers look for the
        // gateway's error code in the rest.
        EXPECT_THAT(error.what(), StartsWith("R2 request failed (" + std::to_string(status) + "): "));
        return error.what();
    }
    return "";
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Gives each test a client for the gateway, the record of what that client sent and a key prefix
// of its own. No teardown removes the keys, so tests rely on the prefix being new, not on an empty
// bucket.
class S3Integration : public ::testing::Test {
protected:
    void SetUp() override {
        m_gateway = testing::s3GatewayFromEnvironment();
        // Skipping in SetUp returns at once and keeps the test body from running, so the client
        // that is still null is never used.
        if (!m_gateway)
            GTEST_SKIP() << "QUANDREL_S3_ENV is unset: run through ctest, or start tests/storage/fixture/"
                            "s3gateway-start DIR and set QUANDREL_S3_ENV=DIR/s3.env";
        // Must exist before makeClient, which hands it to the client.
        m_transport = std::make_shared<RecordingTransport>();
        m_client = makeClient(m_gateway->secretKey);

        // A prefix of this test's own, fresh for every run, so parallel tests and reruns never see each
        // other's keys.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // A parameterised test's name contains a slash, so its prefix has one more level, as in
        // it-123/ReadsBackByteForByteWithMetadata/Empty/.
        std::random_device device;
        m_prefix = std::string("it-") + std::to_string(device()) + "/" + info->name() + "/";
    }

    // The secret is a parameter so that a test can sign with a wrong one. Clients made here share
    // m_transport, so its record mixes their requests.
    std::unique_ptr<S3Client> makeClient(const std::string& secretKey) const {
        auto endpoint = S3Endpoint::parse(m_gateway->endpoint);
        EXPECT_TRUE(endpoint.has_value()) << m_gateway->endpoint;
        S3Client::Seams seams;
        seams.transport = m_transport;
        return std::make_unique<S3Client>(*endpoint, m_gateway->accessKey, secretKey, m_gateway->bucket, "auto", seams);
    }

    // Keeps the order of the listing, so comparing with ElementsAreArray checks the order as well
    // as the keys.
    std::vector<std::string> keysOf(const std::vector<S3Object>& objects) const {
        std::vector<std::string> keys;
        for (const auto& object : objects)
            keys.push_back(object.key);
        return keys;
    }

    void deleteKey(const std::string& key) const { m_client->request("DELETE", key); }

    std::optional<testing::S3Gateway> m_gateway;
    std::shared_ptr<RecordingTransport> m_transport;
    std::unique_ptr<S3Client> m_client;
    std::string m_prefix;
};

TEST_F(S3Integration, ListingFollowsContinuationTokensAndTheDelimiterLeavesNestedKeysOut) {
    // More than the gateway's page of 1000 keys directly under the prefix, and a few one level further down.
    std::vector<std::string> direct;
    for (int i = 0; i < 1050; ++i) {
        char name[16];
        // Zero padding makes numeric order equal byte order (k0002 before k0010), so `direct` can
        // be compared with a listing without sorting.
        std::snprintf(name, sizeof name, "k%04d", i);
        direct.push_back(m_prefix + "flat/" + name);
    }
    // With the delimiter, these three fall under the common prefix flat/sub/ and must not appear
    // as objects.
    const std::vector<std::string> nested = {m_prefix + "flat/sub/a", m_prefix + "flat/sub/b",
                                             m_prefix + "flat/sub/deeper/c"};
    std::vector<std::string> all = direct;
    all.insert(all.end(), nested.begin(), nested.end());

    // Hands each index to exactly one worker. Each worker stops at its first index past the end,
    // so after 1053 keys and four workers it stands at 1057.
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> uploaders;
    for (int worker = 0; worker < 4; ++worker)
        uploaders.emplace_back([&] {
            // Each object's body is its own key, which gives the size check below a known value
            // for every object.
            for (std::size_t i = next++; i < all.size(); i = next++)
                m_client->put(all[i], asBytes(all[i]));
        });
    // Destroying a jthread joins it, so every upload has finished before the listing starts.
    uploaders.clear();

    std::sort(all.begin(), all.end());
    m_transport->clear();
    const auto withDelimiter = m_client->listObjects(m_prefix + "flat/", "/");
    EXPECT_THAT(keysOf(withDelimiter), ElementsAreArray(direct));

    const auto pages = m_transport->sent();
    // 1050 keys do not fit in one page of 1000. The assertion also guards the access to pages[0].
    ASSERT_GE(pages.size(), 2u);
    EXPECT_THAT(pages[0].url, Not(HasSubstr("continuation-token")));
    for (std::size_t i = 1; i < pages.size(); ++i)
        EXPECT_THAT(pages[i].url, HasSubstr("continuation-token="));
    for (const auto& page : pages)
        EXPECT_THAT(page.url, HasSubstr("delimiter=%2F"));

    const auto everything = m_client->listObjects(m_prefix + "flat/");
    EXPECT_THAT(keysOf(everything), ElementsAreArray(all));

    // Sizes, tags and times come through the XML as stored.
    const auto started = nowMs();
    for (const auto& object : withDelimiter) {
        // The body was the key itself, so the sizes must agree.
        EXPECT_EQ(object.size, static_cast<std::int64_t>(object.key.size())) << object.key;
        // 32 characters is an MD5 digest in hex, the tag of an object stored by a single PUT.
        EXPECT_TRUE(object.etag && object.etag->size() == 32) << object.key;
        // The window allows ten minutes for the uploads and one minute for a gateway clock that
        // runs ahead. A time left at zero would fall outside it.
        EXPECT_GT(object.lastModifiedMs, started - 10 * 60 * 1000) << object.key;
        EXPECT_LT(object.lastModifiedMs, started + 60 * 1000) << object.key;
    }

    // An empty prefix lists the whole bucket, other tests' keys included.
    EXPECT_THAT(keysOf(m_client->listObjects("")), IsSupersetOf(all));
}

TEST_F(S3Integration, AnEmptyPrefixIsSentAndAnUnusedPrefixListsNothingInOneRequest) {
    m_client->put(m_prefix + "only", asBytes("x"));
    m_transport->clear();

    EXPECT_TRUE(m_client->listObjects(m_prefix + "nothing-here/", "/").empty());
    // An empty answer ends the listing: no second page is asked for.
    ASSERT_EQ(m_transport->sent().size(), 1u);

    m_transport->clear();
    m_client->listObjects("", "/");
    // Only a lower bound, because this lists the whole bucket, where parallel tests may have left
    // enough to need more pages.
    ASSERT_GE(m_transport->sent().size(), 1u);
    EXPECT_THAT(m_transport->sent()[0].url, HasSubstr("prefix="));
}

TEST_F(S3Integration, GetReturnsTheBodyMetadataTagTimeAndLength) {
    const auto key = m_prefix + "report.txt";
    const auto data = patternBytes(70'000, 1);
    // Taken before the upload as the lower bound for its time. The check rounds it down to a whole
    // second, as a put at 12,345 ms may read back as 12,000, and then allows a minute for
    // differing clocks.
    const auto before = nowMs();
    const auto etag = m_client->put(key, data,
                                    {{"quandrel-sig", "c2lnbmF0dXJl"},
                                     {"Quandrel-Kind", "Upload"},
                                     {"quandrel-empty", ""},
                                     {"quandrel-note", "a b=c"}});
    ASSERT_TRUE(etag.has_value());

    const auto got = m_client->get(key);
    EXPECT_EQ(got.data, data);
    // Names arrive lower-cased; values unchanged; an empty value was never sent.
    EXPECT_EQ(got.metadata,
              (std::map<std::string, std::string>{
                  {"quandrel-sig", "c2lnbmF0dXJl"}, {"quandrel-kind", "Upload"}, {"quandrel-note", "a b=c"}}));
    EXPECT_EQ(got.etag, etag);
    EXPECT_EQ(got.contentLength, 70'000);
    // Last-Modified has whole seconds.
    EXPECT_GE(got.lastModifiedMs, before / 1000 * 1000 - 60'000);
    EXPECT_LE(got.lastModifiedMs, nowMs() + 60'000);
    EXPECT_EQ(got.lastModifiedMs % 1000, 0);

    // The listing agrees with the fetch.
    const auto listed = m_client->listObjects(m_prefix);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].etag, etag);
    EXPECT_EQ(listed[0].size, 70'000);
    // The listing's time may carry a fraction of a second that the header of the fetch has
    // dropped, so the two may differ by up to a second.
    EXPECT_NEAR(static_cast<double>(listed[0].lastModifiedMs), static_cast<double>(got.lastModifiedMs), 1000.0);
}

TEST_F(S3Integration, AMissingKeyIs404WithoutRetry) {
    EXPECT_THAT(httpFailure(404, [&] { m_client->get(m_prefix + "never-written"); }), HasSubstr("NoSuchKey"));
    // A 404 is final: a retry would show here as a second request.
    EXPECT_EQ(m_transport->sent().size(), 1u);
}

struct PutCase {
    const char* name;
    std::size_t size;
    // 0 for one PUT; else the number of parts, which the gateway writes into the object's tag as "-N".
    int parts;
};

// GoogleTest finds this through the namespace of PutCase, so it must stay beside it. Without it a
// failure would show the struct's raw bytes, a pointer among them.
void PrintTo(const PutCase& putCase, std::ostream* out) {
    *out << putCase.size << " bytes";
}

class S3IntegrationPut : public S3Integration, public ::testing::WithParamInterface<PutCase> {};

TEST_P(S3IntegrationPut, ReadsBackByteForByteWithMetadata) {
    const auto& param = GetParam();
    const auto key = m_prefix + "blob.bin";
    const auto data = patternBytes(param.size, static_cast<std::uint32_t>(param.size));
    const S3Client::Metadata metadata = {{"Quandrel-Size", std::to_string(param.size)}, {"quandrel-blank", ""}};

    const auto etag = m_client->put(key, data, metadata);
    // Copied before the reads below, so it holds the requests of the upload alone.
    const auto sent = m_transport->sent();
    ASSERT_TRUE(etag.has_value());
    EXPECT_FALSE(etag->empty());

    if (param.parts == 0) {
        // An empty body still takes one PUT.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "PUT");
        EXPECT_EQ(sent[0].bodySize, param.size);
    } else {
        // Start, the parts in order, completion, and a HEAD: the gateway's completion names no tag.
        ASSERT_EQ(sent.size(), static_cast<std::size_t>(param.parts) + 3);
        EXPECT_EQ(sent.front().method, "POST");
        EXPECT_THAT(sent.front().url, HasSubstr("?uploads="));
        std::size_t total = 0;
        // The start is sent[0], so a part's number is also its index. For 20 MiB the record is
        // POST, three PUTs, POST and HEAD, six requests in all.
        for (int part = 1; part <= param.parts; ++part) {
            EXPECT_EQ(sent[part].method, "PUT");
            // The "&" after the number ends it, so part 1 cannot be mistaken for part 10.
            EXPECT_THAT(sent[part].url, HasSubstr("partNumber=" + std::to_string(part) + "&uploadId="));
            EXPECT_LE(sent[part].bodySize, S3Client::partSize);
            total += sent[part].bodySize;
        }
        // Together with the limit on each part, this shows that no bytes were left out or sent
        // twice.
        EXPECT_EQ(total, param.size);
        EXPECT_EQ(sent[sent.size() - 2].method, "POST");
        EXPECT_THAT(sent[sent.size() - 2].url, HasSubstr("?uploadId="));
        EXPECT_EQ(sent.back().method, "HEAD");
    }

    const auto got = m_client->get(key);
    ASSERT_EQ(got.data.size(), data.size());
    EXPECT_TRUE(got.data == data) << "the body read back differs";
    EXPECT_EQ(got.contentLength, static_cast<std::int64_t>(param.size));
    // The blank entry is gone and the name is in lower case, for a multipart upload just as for a
    // single PUT.
    EXPECT_EQ(got.metadata, (std::map<std::string, std::string>{{"quandrel-size", std::to_string(param.size)}}));
    ASSERT_TRUE(got.etag.has_value());
    // For a multipart upload too: the tag recorded is the one the listing reports.
    EXPECT_EQ(got.etag, etag);
    if (param.parts != 0) {
        // The multipart form, whose suffix counts the parts the gateway received.
        EXPECT_THAT(*got.etag, ::testing::EndsWith("-" + std::to_string(param.parts)));
    }

    const auto listed = m_client->listObjects(m_prefix);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].size, static_cast<std::int64_t>(param.size));
    EXPECT_EQ(listed[0].etag, got.etag);
}

// The sizes sit on both sides of the switch at 8 MiB (8,388,608 bytes): one byte less goes as a
// single PUT, the exact size as a multipart upload of one part, one byte more as two parts. The
// names given by the lambda become part of the test names and so of the key prefixes; they may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sizes, S3IntegrationPut,
                         ::testing::Values(PutCase{"Empty", 0, 0}, PutCase{"BelowThePartSize", 8'388'607, 0},
                                           PutCase{"ExactlyOnePart", 8'388'608, 1},
                                           PutCase{"OneByteIntoASecondPart", 8'388'609, 2},
                                           PutCase{"TwentyMebibytes", 20 * 1024 * 1024, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(S3Integration, CopyHandlesAwkwardKeysAndKeepsMetadata) {
    // Each pair holds characters that an encoding step could change. The literal %20 is the
    // sharpest: it must travel as %2520, or the gateway would store a space instead.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"inbox/a b.txt", "archive/a b.txt"},
        {"inbox/plus+equals=.bin", "archive/1+1=2 copy.bin"},
        {"inbox/été/naïve – ünïcödé.txt", "archive/日本語/résumé.txt"},
        {"inbox/percent%20and~tilde", "archive/semi;colon,comma&amp"},
    };
    for (const auto& [source, destination] : cases) {
        SCOPED_TRACE(source + " -> " + destination);
        const auto data = toBytes("contents of " + source);
        // The value depends on the source's length in bytes (sig-13 for the first pair), so
        // metadata missing from the copy is noticed.
        m_client->put(m_prefix + source, data, {{"quandrel-sig", "sig-" + std::to_string(source.size())}});

        m_transport->clear();
        m_client->copy(S3Object{.key = m_prefix + source}, m_prefix + destination);
        // A single request means the gateway copies the object itself; the contents do not pass
        // through the client again.
        EXPECT_EQ(m_transport->sent().size(), 1u);

        const auto copied = m_client->get(m_prefix + destination);
        EXPECT_EQ(copied.data, data);
        EXPECT_EQ(copied.metadata,
                  (std::map<std::string, std::string>{{"quandrel-sig", "sig-" + std::to_string(source.size())}}));
        // The source stays.
        EXPECT_EQ(m_client->get(m_prefix + source).data, data);
    }

    // The listing gives the keys back exactly as written, non-ASCII letters included.
    std::vector<std::string> expected;
    for (const auto& [source, destination] : cases) {
        expected.push_back(m_prefix + source);
        expected.push_back(m_prefix + destination);
    }
    // std::string compares bytes as unsigned values, which puts non-ASCII letters after ASCII
    // ones, the order in which the gateway lists keys.
    std::sort(expected.begin(), expected.end());
    EXPECT_THAT(keysOf(m_client->listObjects(m_prefix)), ElementsAreArray(expected));
}

TEST_F(S3Integration, CopyOfAMissingSourceFailsWith404) {
    // The message is not needed here; httpFailure itself checks the kind of error and the status.
    httpFailure(404, [&] { m_client->copy(S3Object{.key = m_prefix + "absent"}, m_prefix + "target"); });
    EXPECT_EQ(m_transport->sent().size(), 1u);
}

TEST_F(S3Integration, DeleteRemovesAPresentKeyAndSucceedsForAMissingOne) {
    const auto key = m_prefix + "doomed.txt";
    const auto kept = m_prefix + "kept.txt";
    m_client->put(key, asBytes("bye"));
    m_client->put(kept, asBytes("stay"));

    const auto response = m_client->request("DELETE", key);
    EXPECT_GE(response.status, 200);
    EXPECT_LT(response.status, 300);
    // Listing the whole prefix shows both that the key is gone and that its neighbour was left
    // alone.
    EXPECT_THAT(keysOf(m_client->listObjects(m_prefix)), ElementsAreArray({kept}));
    httpFailure(404, [&] { m_client->get(key); });

    // The gateway answers a delete of a missing key with success too.
    m_transport->clear();
    EXPECT_NO_THROW(m_client->request("DELETE", m_prefix + "never-written"));
    EXPECT_EQ(m_transport->sent().size(), 1u);
}

TEST_F(S3Integration, AWrongSecretIsRefusedWith403WithoutRetry) {
    // Written with the right secret first, so that the get and copy below fail because of the
    // signature and not because the key is absent.
    m_client->put(m_prefix + "x", asBytes("x"));
    const auto wrong = makeClient(m_gateway->secretKey + "x");

    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"list", [&] { wrong->listObjects(m_prefix); }},
        {"get", [&] { wrong->get(m_prefix + "x"); }},
        {"put", [&] { wrong->put(m_prefix + "y", asBytes("y")); }},
        {"copy", [&] { wrong->copy(S3Object{.key = m_prefix + "x"}, m_prefix + "z"); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // Cleared for each call, so that the count of one below applies to that call alone.
        m_transport->clear();
        EXPECT_THAT(httpFailure(403, call), HasSubstr("SignatureDoesNotMatch"));
        EXPECT_EQ(m_transport->sent().size(), 1u);
    }
    // Nothing was written with the wrong key.
    EXPECT_THAT(keysOf(m_client->listObjects(m_prefix)), ElementsAreArray({m_prefix + "x"}));
}

} // namespace
} // namespace quandrel
