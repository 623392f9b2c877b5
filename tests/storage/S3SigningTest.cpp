/*
 * Checks request signing in two layers. The first tests call the steps of S3Signing one at a time
 * and compare each with literal strings, then call sign, which joins them. The last two drive a
 * whole S3Client over a ScriptedTransport, so nothing reaches a network, and check the recorded
 * requests against stored vectors or against each other. Time is passed in or comes from the clock
 * seam, which makes the expected dates and signatures repeatable.
 */
#include "Quandrel/storage/S3Signing.h"
#include "Quandrel/core/crypto/Crypto.h"
#include "ScriptedTransport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace quandrel {
namespace {

using namespace std::chrono;

TEST(S3SigningTest, UriEncodeKeepsOnlyUnreservedBytes) {
    struct Case {
        // Held as std::string because one row starts with a zero byte: a C string would end there,
        // so that row passes its length of 2.
        std::string text;
        bool encodeSlash;
        std::string expected;
    };
    // Escaping works byte by byte with upper-case hex digits, so é, two bytes in UTF-8, becomes
    // %C3%A9. The slash survives only where encodeSlash is false.
    const Case cases[] = {
        {"photos/a b.png", false, "photos/a%20b.png"},
        {"a/b", true, "a%2Fb"},
        {"AZaz09-._~", true, "AZaz09-._~"},
        {"é", false, "%C3%A9"},
        {"+=&?%#", true, "%2B%3D%26%3F%25%23"},
        {std::string("\0\xff", 2), true, "%00%FF"},
        {"", true, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(S3Signing::uriEncode(c.text, c.encodeSlash), c.expected) << c.text;
    }
}

TEST(S3SigningTest, CanonicalQuerySortsEncodedPairs) {
    EXPECT_EQ(S3Signing::canonicalQuery({}), "");
    // A name without a value keeps its "="; dropping it would change the signed text.
    EXPECT_EQ(S3Signing::canonicalQuery({{"uploads", ""}}), "uploads=");
    EXPECT_EQ(S3Signing::canonicalQuery({{"list-type", "2"}, {"prefix", "inbox/"}, {"delimiter", "/"}}),
              "delimiter=%2F&list-type=2&prefix=inbox%2F");
    EXPECT_EQ(S3Signing::canonicalQuery({{"uploadId", "x"}, {"partNumber", "10"}}), "partNumber=10&uploadId=x");
    EXPECT_EQ(S3Signing::canonicalQuery(
                  {{"prefix", ""}, {"list-type", "2"}, {"delimiter", "/"}, {"continuation-token", "t"}}),
              "continuation-token=t&delimiter=%2F&list-type=2&prefix=");
    // Equal names sort by value; upper-case names before lower-case ones (byte order).
    EXPECT_EQ(S3Signing::canonicalQuery({{"a", "2"}, {"a", "10"}, {"B", "x"}}), "B=x&a=10&a=2");
}

TEST(S3SigningTest, CanonicalHeadersLowerTrimMergeAndSort) {
    // The merged value is "two,one", not the order written here. That agrees with the byte order
    // of the names as spelled, where X-AMZ-META-dup comes before x-amz-meta-DUP.
    const auto canonical = S3Signing::canonicalHeaders({
        {"X-Amz-Meta-Note", "  a  b \n"},
        {"Content-Type", "text/plain"},
        {"x-amz-meta-DUP", "one"},
        {"X-AMZ-META-dup", " two "},
    });
    // Inner white space stays as it is; only the ends are trimmed.
    EXPECT_EQ(canonical.text, "content-type:text/plain\nx-amz-meta-dup:two,one\nx-amz-meta-note:a  b\n");
    // Must list the same names in the same order as the text above, with the merged name once.
    EXPECT_EQ(canonical.signedNames, "content-type;x-amz-meta-dup;x-amz-meta-note");
}

TEST(S3SigningTest, TimestampsAreUtcWithFixedDigits) {
    const auto check = [](sys_time<milliseconds> time, const char* amzDate, const char* dateStamp) {
        const auto stamps = S3Signing::timestamps(time_point_cast<system_clock::duration>(time));
        EXPECT_EQ(stamps.amzDate, amzDate);
        EXPECT_EQ(stamps.dateStamp, dateStamp);
    };
    // The 999 ms are cut off, not rounded: rounding would give 030406Z.
    check(sys_days{2024y / January / 2} + 3h + 4min + 5s + 999ms, "20240102T030405Z", "20240102");
    check(sys_days{2024y / February / 29} + 23h + 59min + 59s, "20240229T235959Z", "20240229");
    check(sys_days{1970y / January / 1}, "19700101T000000Z", "19700101");
}

// The derivation example that AWS publishes for Signature V4.
TEST(S3SigningTest, SigningKeyFollowsThePublishedChain) {
    // The service is an argument because this example uses iam, while sign writes s3 into its
    // scope.
    const auto key = S3Signing::signingKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam");
    EXPECT_EQ(Crypto::hex(key), "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(S3SigningTest, SignReplacesItsOwnHeadersAndSignsEveryOther) {
    const auto now = sys_days{2024y / January / 2} + 3h + 4min + 5s;
    // The fields are filled by position: method, path, query, headers, body, host, access key,
    // secret, region. Several neighbours are strings, so a swapped pair would still compile.
    const auto result = S3Signing::sign({"PUT",
                                         "/quandrel/k",
                                         "",
                                         {{"host", "stale"}, {"x-amz-date", "stale"}, {"content-type", " a/b "}},
                                         std::nullopt,
                                         "example.test",
                                         "AK",
                                         "SK",
                                         "auto"},
                                        now);
    EXPECT_EQ(result.headers.at("host"), "example.test");
    EXPECT_EQ(result.headers.at("x-amz-date"), "20240102T030405Z");
    // No body signs the hash of nothing, as a copy's PUT does.
    EXPECT_EQ(result.headers.at("x-amz-content-sha256"), S3Signing::emptyPayloadHash);
    // Sent unchanged, signed trimmed.
    EXPECT_EQ(result.headers.at("content-type"), " a/b ");
    // The newlines on both sides pin the whole header line, so neither a leftover space nor a
    // longer header name can match.
    EXPECT_NE(result.canonicalRequest.find("\ncontent-type:a/b\n"), std::string::npos);
    // Authorization is not among the signed names, since it carries the signature itself. The
    // signature is taken from the result here; the vectors below pin its value.
    EXPECT_EQ(result.headers.at("Authorization"),
              "AWS4-HMAC-SHA256 Credential=AK/20240102/auto/s3/aws4_request, "
              "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date, Signature=" +
                  result.signature);
    // The three set by sign, content-type and Authorization: the stale entries were replaced, not
    // kept beside the new ones.
    EXPECT_EQ(result.headers.size(), 5u);
}

nlohmann::json loadVectors() {
    const char* dir = std::getenv("QUANDREL_TEST_DATA");
    std::ifstream in(std::string(dir ? dir : "tests/data") + "/sigv4_vectors.json");
    // An ASSERT cannot be used in a function that returns a value. With no file, this records the
    // reason and parse then throws, which ends the test.
    EXPECT_TRUE(in) << "sigv4_vectors.json not found";
    return nlohmann::json::parse(in);
}

// Reads the fixed columns of a stamp such as 20240102T030405Z: the date at 0, 4 and 6, the T at 8,
// the time at 9, 11 and 13. The result is UTC.
sys_seconds parseAmzDate(const std::string& text) {
    const auto number = [&](std::size_t at, std::size_t count) { return std::stoi(text.substr(at, count)); };
    return sys_days{year{number(0, 4)} / number(4, 2) / number(6, 2)} + hours{number(9, 2)} + minutes{number(11, 2)} +
           seconds{number(13, 2)};
}

// Each vector goes through the client itself, so the URL, the headers on the wire and the signature are all
// checked against what an independent signer computed.
TEST(S3SigningTest, RequestsMatchIndependentVectors) {
    const auto vectors = loadVectors();
    // Keeps the loop from passing without checking anything when the file holds too few cases.
    ASSERT_GE(vectors["cases"].size(), 8u);
    for (const auto& vector : vectors["cases"]) {
        SCOPED_TRACE(vector["name"].get<std::string>());
        const auto& expected = vector["expected"];

        auto transport = std::make_shared<testing::ScriptedTransport>(
            [](const testing::SentRequest&, std::size_t) { return testing::answer(200); });
        S3Client::Seams seams;
        seams.transport = transport;
        // The clock stands still at the vector's time, so the client's request and the direct call
        // to sign below share one date.
        seams.clock = [time = parseAmzDate(vector["time"])] { return time; };
        auto endpoint = S3Endpoint::parse(vector["endpoint"].get<std::string>());
        ASSERT_TRUE(endpoint);
        S3Client client(*endpoint, vectors["accessKey"], vectors["secretKey"], vector["bucket"], vectors["region"],
                        seams);

        std::optional<std::string> key;
        if (!vector["key"].is_null()) {
            key = vector["key"].get<std::string>();
        }
        S3Client::Query query;
        for (const auto& pair : vector["query"]) {
            query.emplace_back(pair[0], pair[1]);
        }
        const auto headers = vector["headers"].get<S3Client::Headers>();
        // Must outlive bodyView, which only points into it. A null body leaves the view unset,
        // while an empty string gives a view of no bytes.
        const auto body = vector["body"].is_null() ? std::string() : vector["body"].get<std::string>();
        std::optional<ByteView> bodyView;
        if (!vector["body"].is_null()) {
            bodyView = asBytes(body);
        }

        client.request(vector["method"].get<std::string>(), key, query, headers, bodyView);
        ASSERT_EQ(transport->sent().size(), 1u);
        const auto& sent = transport->sent().front();
        EXPECT_EQ(sent.url, expected["url"]);
        EXPECT_EQ(sent.header("host"), expected["host"]);
        EXPECT_EQ(sent.header("x-amz-date"), vector["time"]);
        EXPECT_EQ(sent.header("x-amz-content-sha256"), expected["payloadHash"]);
        EXPECT_EQ(sent.header("Authorization"), expected["authorization"]);
        for (const auto& field : headers) {
            const std::pair<std::string, std::string> expectedField(field.first, field.second);
            EXPECT_NE(std::find(sent.headers.begin(), sent.headers.end(), expectedField), sent.headers.end())
                << field.first;
        }
        // The client adds host, x-amz-date, x-amz-content-sha256 and Authorization, and nothing
        // else.
        EXPECT_EQ(sent.headers.size(), headers.size() + 4);

        // The wire shows only the finished signature. Signing the same input directly exposes the
        // steps before it, so a mismatch shows where it begins: canonical request, string to sign
        // or signature. The region is spelled out here, so it must equal the one in the vectors.
        const auto target = client.makeURL(key, query);
        const auto result = S3Signing::sign({vector["method"].get<std::string>(), target.canonicalPath,
                                             target.canonicalQuery, headers, bodyView, endpoint->host,
                                             client.accessKey(), vectors["secretKey"].get<std::string>(), "auto"},
                                            parseAmzDate(vector["time"]));
        EXPECT_EQ(result.canonicalRequest, expected["canonicalRequest"]);
        EXPECT_EQ(result.stringToSign, expected["stringToSign"]);
        EXPECT_EQ(result.signature, expected["signature"]);
    }
}

TEST(S3SigningTest, EveryAttemptIsSignedAfresh) {
    // The 503 makes the client try again. ScriptedClient only records the wait, and its clock
    // gains a second at each reading, so the stamps 05 and 06 show one reading per attempt.
    testing::ScriptedClient client(
        [](const testing::SentRequest&, std::size_t index) { return testing::answer(index == 0 ? 503 : 200); });
    client->request("GET", "inbox/a.txt");
    ASSERT_EQ(client.sent().size(), 2u);
    const auto& first = client.sent()[0];
    const auto& second = client.sent()[1];
    EXPECT_EQ(first.url, second.url);
    EXPECT_EQ(first.header("x-amz-date"), "20240102T030405Z");
    EXPECT_EQ(second.header("x-amz-date"), "20240102T030406Z");
    EXPECT_NE(first.header("Authorization"), second.header("Authorization"));
}

} // namespace
} // namespace quandrel
