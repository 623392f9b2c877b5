// The in-memory bucket, driven through the real storage client: if the client and this server disagree on the
// protocol, every sync test built on the server would prove nothing.

#include "support/InMemoryS3.h"

#include "Quandrel/storage/S3Client.h"
#include "Quandrel/storage/S3ClientError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quandrel::testing {
namespace {

// A real S3Client talks to one in-memory server, and the tests check both ends: what the client
// returned or threw, and what the server stored or logged. The fixture builds a new server and a
// client bound to it for every test, so objects, clocks and fault hooks carry over only between
// the cases a test loops through. Objects are put straight into the server when only reading is
// under test, which keeps them out of the client's way. Listings and the request log are reduced
// to keys and counts before they are compared.
std::vector<std::string> keysOf(const std::vector<S3Object>& objects) {
    std::vector<std::string> keys;
    for (const auto& object : objects) {
        keys.push_back(object.key);
    }
    return keys;
}

// An empty `queryName` counts every request with the method. Otherwise the parameter must be
// present too, which tells the part uploads (partNumber) from plain PUTs and an abort (uploadId)
// from the deletion of an object.
std::size_t countRequests(const InMemoryS3& server, const std::string& method, const std::string& queryName = {}) {
    const auto requests = server.requests();
    return std::count_if(requests.begin(), requests.end(), [&](const InMemoryS3::Request& request) {
        return request.method == method && (queryName.empty() || request.hasQuery(queryName));
    });
}

class InMemoryS3Test : public ::testing::Test {
protected:
    // Declared before the client, because members are initialised in this order and clientFor
    // needs the server.
    std::shared_ptr<InMemoryS3> server = std::make_shared<InMemoryS3>();
    S3Client client = clientFor(server);
};

struct ListingCase {
    const char* name;
    std::vector<std::string> stored;
    std::string prefix;
    std::optional<std::string> delimiter;
    // Set as the server's default, not passed to listObjects, so the client has to follow the
    // pages the server chooses to cut.
    std::size_t pageSize;
    // Object keys only: common prefixes use up places on a page but do not appear here.
    std::vector<std::string> expected;
    // The requests one whole listing takes; an empty listing still takes one.
    std::size_t pages;
};

TEST_F(InMemoryS3Test, ListingPagesThroughEveryKeyOnceInByteOrder) {
    // Five keys at two a page make 2 + 2 + 1, three requests. Two keys at two a page make one, so
    // a full page alone must not be reported as truncated. With the delimiter and one place a
    // page, inbox/a, inbox/s/, inbox/t/ and inbox/z make four pages, the three keys below inbox/s/
    // sharing one place.
    const std::vector<ListingCase> cases{
        {"empty prefix, no objects", {}, "", std::nullopt, 1000, {}, 1},
        {"three pages",
         {"inbox/a", "inbox/b", "inbox/c", "inbox/d", "inbox/e"},
         "inbox/",
         std::nullopt,
         2,
         {"inbox/a", "inbox/b", "inbox/c", "inbox/d", "inbox/e"},
         3},
        {"a full last page still ends", {"inbox/a", "inbox/b"}, "inbox/", std::nullopt, 2, {"inbox/a", "inbox/b"}, 1},
        {"prefix excludes look-alikes",
         {"inbox/a", "inboxes/b", "outbox/c", "inbox"},
         "inbox/",
         std::nullopt,
         1000,
         {"inbox/a"},
         1},
        // Each common prefix takes one place on a page and is never repeated on the next.
        {"groups count once across pages",
         {"inbox/a", "inbox/s/1", "inbox/s/2", "inbox/s/3", "inbox/t/1", "inbox/z"},
         "inbox/",
         "/",
         1,
         {"inbox/a", "inbox/z"},
         4},
        {"no delimiter lists every depth",
         {"done/a", "done/s/b", "done/s/t/c"},
         "done/",
         std::nullopt,
         1000,
         {"done/a", "done/s/b", "done/s/t/c"},
         1},
        {"byte order puts upper case first",
         {"inbox/b", "inbox/B", "inbox/a"},
         "inbox/",
         "/",
         1000,
         {"inbox/B", "inbox/a", "inbox/b"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one server, so keys of the case before would show up in this listing.
        server->clear();
        server->setDefaultMaxKeys(c.pageSize);
        for (const auto& key : c.stored) {
            server->putObject(key, "x");
        }
        // Read after the objects are stored, so that the difference covers the listing's requests
        // alone.
        const auto before = server->requestCount();
        EXPECT_EQ(keysOf(client.listObjects(c.prefix, c.delimiter)), c.expected);
        EXPECT_EQ(server->requestCount() - before, c.pages);
    }
}

TEST_F(InMemoryS3Test, ListingPageCarriesCommonPrefixesAndHonoursMaxKeys) {
    for (const auto* key : {"inbox/a", "inbox/s/1", "inbox/s/2", "inbox/t/1"}) {
        server->putObject(key, "x");
    }
    // Sent as a raw request, because listObjects hands back objects and the common prefixes can
    // only be seen in the XML. The four keys fold into three entries, inbox/a, inbox/s/ and
    // inbox/t/; two fit, so the third is held over and the page is truncated.
    const auto response = client.request(
        "GET", std::nullopt, {{"list-type", "2"}, {"prefix", "inbox/"}, {"delimiter", "/"}, {"max-keys", "2"}});
    const auto body = toString(response.body);
    EXPECT_NE(body.find("<CommonPrefixes><Prefix>inbox/s/</Prefix></CommonPrefixes>"), std::string::npos) << body;
    EXPECT_EQ(body.find("inbox/t/"), std::string::npos) << body;
    EXPECT_NE(body.find("<IsTruncated>true</IsTruncated>"), std::string::npos) << body;
    EXPECT_EQ(keysOf(S3Client::parseListResponse(response.body).objects), std::vector<std::string>{"inbox/a"});
}

TEST_F(InMemoryS3Test, ListedStampsMatchTheStoredObject) {
    // The 678 milliseconds at the end must survive the listing; a time cut to whole seconds would
    // fail below.
    server->setClock([] { return std::int64_t{1704164645678}; });
    const auto etag = server->putObject("outbox/r.txt", "result");
    const auto listed = client.listObjects("outbox/", "/");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].size, 6);
    EXPECT_EQ(listed[0].lastModifiedMs, 1704164645678);
    EXPECT_EQ(listed[0].etag, etag);
}

TEST_F(InMemoryS3Test, PutAndGetKeepBodyTagTimeAndMetadata) {
    server->setClock([] { return std::int64_t{1704164645678}; });
    const auto etag = client.put("inbox/a b+c.txt", asBytes("hello"), {{"Quandrel-Kind", "screenshot"}, {"empty", ""}});
    ASSERT_TRUE(etag);
    // The name is stored in lower case, and the entry with the empty value is not stored at all.
    EXPECT_EQ(server->object("inbox/a b+c.txt")->metadata, (InMemoryS3::Metadata{{"quandrel-kind", "screenshot"}}));

    const auto fetched = client.get("inbox/a b+c.txt");
    EXPECT_EQ(toString(fetched.data), "hello");
    EXPECT_EQ(fetched.etag, etag);
    EXPECT_EQ(fetched.metadata, (std::map<std::string, std::string>{{"quandrel-kind", "screenshot"}}));
    // The HTTP date carries whole seconds only.
    EXPECT_EQ(fetched.lastModifiedMs, 1704164645000);
    EXPECT_EQ(fetched.contentLength, 5);
}

TEST_F(InMemoryS3Test, MissingObjectsAnswerNoSuchKeyButDeletesSucceed) {
    try {
        client.get("inbox/missing");
        FAIL() << "expected a 404";
    } catch (const S3ClientError& error) {
        EXPECT_EQ(error.kind(), S3ClientError::Kind::http);
        EXPECT_EQ(error.status(), 404);
        EXPECT_NE(error.payload().find("<Code>NoSuchKey</Code>"), std::string::npos);
    }
    // Deleting a key that was never there gives the same 204 as deleting one that was, so a
    // repeated delete is no error.
    EXPECT_EQ(client.request("DELETE", std::string("inbox/missing")).status, 204);

    server->putObject("inbox/there", "x");
    EXPECT_EQ(client.request("DELETE", std::string("inbox/there")).status, 204);
    EXPECT_FALSE(server->contains("inbox/there"));
}

TEST_F(InMemoryS3Test, MultipartUploadAssemblesPartsInOrderWithMetadata) {
    // Two full parts and a single byte, hence the three part uploads counted below.
    Bytes data(S3Client::partSize * 2 + 1);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The quotient moves the pattern on by one for every 4096 bytes, so neighbouring blocks
        // differ: byte 0 is 0, while byte 4096 is 1 after the cast to eight bits.
        data[i] = static_cast<std::uint8_t>(i * 131 + i / 4096);
    }
    const auto etag = client.put("archive/big.bin", data, {{"quandrel-sig", "abc"}});
    const auto stored = server->object("archive/big.bin");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->data == data);
    EXPECT_EQ(stored->metadata.at("quandrel-sig"), "abc");
    EXPECT_EQ(etag, stored->etag);
    EXPECT_EQ(countRequests(*server, "PUT", "partNumber"), 3u);
    // Completing the upload must also close it, not just create the object.
    EXPECT_EQ(server->openUploads(), 0u);
}

TEST_F(InMemoryS3Test, FailedPartAbortsTheUpload) {
    server->setFaultHook([](const InMemoryS3::Request& request) -> std::optional<InMemoryS3::Fault> {
        // The presence check comes before at(), which would throw for a PUT without a part number.
        if (request.method == "PUT" && request.query.count("partNumber") && request.query.at("partNumber") == "2") {
            return InMemoryS3::Fault::withStatus(500);
        }
        return std::nullopt;
    });
    // Ten bytes over one part, so there is a part 2 to refuse. It is refused on every attempt, so
    // retrying cannot rescue the upload.
    const Bytes data(S3Client::partSize + 10, 7);
    EXPECT_THROW(client.put("archive/big.bin", data), S3ClientError);
    EXPECT_EQ(countRequests(*server, "DELETE", "uploadId"), 1u);
    EXPECT_EQ(server->openUploads(), 0u);
    EXPECT_FALSE(server->contains("archive/big.bin"));
}

TEST_F(InMemoryS3Test, CompletionRefusesPartsThatWereNotUploaded) {
    const auto started = client.request("POST", std::string("k"), {{"uploads", ""}});
    const auto id = *S3Client::xmlValue("UploadId", toString(started.body));
    // No part was ever sent, yet the document names part 1 with a made-up tag; the server has to
    // compare it with what it holds.
    const auto document = S3Client::completeMultipartBody({{1, "not-a-tag"}});
    try {
        client.request("POST", std::string("k"), {{"uploadId", id}}, {}, ByteView(document));
        FAIL() << "expected InvalidPart";
    } catch (const S3ClientError& error) {
        EXPECT_EQ(error.status(), 400);
        EXPECT_NE(error.payload().find("InvalidPart"), std::string::npos);
    }
    EXPECT_FALSE(server->contains("k"));
}

TEST_F(InMemoryS3Test, CopyKeepsBytesAndMetadataAndNeedsASource) {
    server->putObject("done/sub/a b.txt", "moved", {{"quandrel-device-id", "dev"}});
    client.copy(S3Object{.key = "done/sub/a b.txt"}, "archive/a b.txt");
    const auto copied = server->object("archive/a b.txt");
    ASSERT_TRUE(copied);
    EXPECT_EQ(toString(copied->data), "moved");
    EXPECT_EQ(copied->metadata, (InMemoryS3::Metadata{{"quandrel-device-id", "dev"}}));
    // A copy leaves its source in place; a move needs a delete of its own afterwards.
    EXPECT_TRUE(server->contains("done/sub/a b.txt"));

    try {
        client.copy(S3Object{.key = "done/missing"}, "archive/missing");
        FAIL() << "expected a 404";
    } catch (const S3ClientError& error) {
        EXPECT_EQ(error.status(), 404);
    }
}

TEST_F(InMemoryS3Test, KeysWithReservedCharactersRoundTrip) {
    const std::vector<std::string> keys{"inbox/a&b<c>.txt", "inbox/100%.txt", "inbox/ü ñ.txt",  "inbox/x+y=z?.txt",
                                        "inbox/..",         "inbox/'q\".txt", "inbox/tab\tname"};
    for (const auto& key : keys) {
        client.put(key, asBytes(key));
    }
    auto expected = keys;
    // std::string compares bytes as unsigned values, so the key with ü sorts after the ASCII ones,
    // in the byte order the listing uses.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keysOf(client.listObjects("inbox/", "/")), expected);
    for (const auto& key : keys) {
        EXPECT_EQ(toString(client.get(key).data), key);
    }
}

struct FaultCase {
    const char* name;
    InMemoryS3::Fault fault;
    // How many requests, counted from the first, get the fault; later ones go through.
    std::size_t faultedAttempts;
    // Whether the object is in the bucket afterwards, which can be true although the client threw.
    bool stored;
    bool throws;
};

// Faults before the server acts leave nothing behind; faults after it leave the change made, as a lost answer
// does. The client retries 5xx answers and transport failures.
TEST_F(InMemoryS3Test, FaultsFireBeforeOrAfterTheServerActs) {
    using Fault = InMemoryS3::Fault;
    // In the last case only the first request is faulted: a retry would get through and store the
    // object, so a throw with nothing stored shows that the client did not try again. In the third
    // the write happens and its answer is lost, so the object is there although the put fails.
    const std::vector<FaultCase> cases{
        {"503 once, then success", Fault::withStatus(503), 1, true, false},
        {"transport failure every time", Fault::transport(), 5, false, true},
        {"lost answer after the write", Fault::transport(Fault::When::after), 5, true, true},
        {"404 is final", Fault::withStatus(404), 1, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->clear();
        // Held by pointer so that copies of the hook share one count, and made anew for each case.
        auto faulted = std::make_shared<std::size_t>(0);
        server->setFaultHook([&c, faulted](const InMemoryS3::Request&) -> std::optional<InMemoryS3::Fault> {
            if (*faulted < c.faultedAttempts) {
                ++*faulted;
                return c.fault;
            }
            return std::nullopt;
        });
        bool threw = false;
        try {
            client.put("inbox/a", asBytes("x"));
        } catch (const S3ClientError&) {
            threw = true;
        }
        EXPECT_EQ(threw, c.throws);
        EXPECT_EQ(server->contains("inbox/a"), c.stored);
    }
}

TEST_F(InMemoryS3Test, OtherBucketsDoNotExist) {
    // The same server behind a client that names another bucket.
    S3Client other(*S3Endpoint::parse("http://s3.test"), "k", "s", "other", "auto", seamsFor(server));
    try {
        other.listObjects("");
        FAIL() << "expected a 404";
    } catch (const S3ClientError& error) {
        EXPECT_EQ(error.status(), 404);
        // The code tells a missing bucket from a missing key, as both answer 404.
        EXPECT_NE(error.payload().find("NoSuchBucket"), std::string::npos);
    }
}

} // namespace
} // namespace quandrel::testing
