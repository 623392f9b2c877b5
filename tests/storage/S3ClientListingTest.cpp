/*
 * Checks how S3Client turns ListObjectsV2 pages and GET answers into objects, without a network.
 * The helpers build the XML of entries and pages; a ScriptedClient hands each request and its
 * index to a lambda for the answer and keeps the request, so a test can compare both the result
 * and what was asked for. Listing tests follow the continuation token from one page to the next,
 * including the cases where that must stop with an error. The page parser and the date functions
 * are also called directly, with tables of input and expected value.
 */
#include "Quandrel/storage/S3Client.h"
#include "Quandrel/storage/S3Dates.h"
#include "ScriptedTransport.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace quandrel {
namespace {

using testing::answer;
using testing::ScriptedClient;
using testing::SentRequest;

// One listed object. The arguments go into the XML as they are, so a caller must write quotes and
// ampersands as entities. The time is fixed and reads as 1704164645678 ms; the default tag, once
// its quotes are removed, is e.
std::string entry(const std::string& key, const std::string& size = "1", const std::string& etag = "&quot;e&quot;") {
    return "<Contents><Key>" + key + "</Key><LastModified>2024-01-02T03:04:05.678Z</LastModified><ETag>" + etag +
           "</ETag><Size>" + size + "</Size><StorageClass>STANDARD</StorageClass></Contents>";
}

// A whole listing page, with `tail` for the paging fields. Each page also carries a common prefix,
// which has a Prefix but no Key and must not turn up as an object. KeyCount stays 1 whatever the
// entries are, so results have to come from the entries themselves.
std::string page(const std::string& entries, const std::string& tail = "<IsTruncated>false</IsTruncated>") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
           "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>quandrel</Name><Prefix>inbox/</Prefix>"
           "<KeyCount>1</KeyCount><MaxKeys>1000</MaxKeys>" +
           tail + entries + "<CommonPrefixes><Prefix>inbox/sub/</Prefix></CommonPrefixes></ListBucketResult>";
}

std::vector<std::string> keysOf(const std::vector<S3Object>& objects) {
    std::vector<std::string> keys;
    for (const auto& object : objects) {
        keys.push_back(object.key);
    }
    return keys;
}

// An empty prefix still appears as "prefix=", while an empty delimiter is left out of the query
// altogether.
TEST(S3ClientListingTest, EmptyPrefixIsSentAndAnEmptyPageEndsTheListing) {
    ScriptedClient client([](const SentRequest&, std::size_t) { return answer(200, page("")); });
    EXPECT_TRUE(client->listObjects("", std::string()).empty());
    ASSERT_EQ(client.sent().size(), 1u);
    EXPECT_EQ(client.sent()[0].method, "GET");
    EXPECT_EQ(client.sent()[0].url,
              "https://s3.example.test/quandrel?encoding-type=url&list-type=2&max-keys=1000&prefix=");
}

TEST(S3ClientListingTest, FollowsContinuationTokensInPageOrder) {
    // The flag counts in any letter case, so "TRUE" on the second page leads on to a third. The
    // last page names a token but is not truncated, so t3 must not be followed: three pages, three
    // requests.
    const std::string pages[] = {
        page(entry("inbox/a") + entry("inbox/b"),
             "<IsTruncated>true</IsTruncated><NextContinuationToken>t/1+</NextContinuationToken>"),
        page(entry("inbox/c"), "<IsTruncated>TRUE</IsTruncated><NextContinuationToken>t2</NextContinuationToken>"),
        page(entry("inbox/d"), "<IsTruncated>false</IsTruncated><NextContinuationToken>t3</NextContinuationToken>"),
    };
    ScriptedClient client([&](const SentRequest&, std::size_t index) { return answer(200, pages[index]); });
    const auto objects = client->listObjects("inbox/", "/");
    EXPECT_EQ(keysOf(objects), (std::vector<std::string>{"inbox/a", "inbox/b", "inbox/c", "inbox/d"}));
    ASSERT_EQ(client.sent().size(), 3u);
    EXPECT_EQ(
        client.sent()[0].url,
        "https://s3.example.test/quandrel?delimiter=%2F&encoding-type=url&list-type=2&max-keys=1000&prefix=inbox%2F");
    // The token t/1+ must come back as t%2F1%2B, since a bare plus could be read as a space. The
    // parameters stand in name order, the order in which Signature Version 4 signs them.
    EXPECT_EQ(client.sent()[1].url, "https://s3.example.test/"
                                    "quandrel?continuation-token=t%2F1%2B&delimiter=%2F&encoding-type=url&list-type=2&"
                                    "max-keys=1000&prefix=inbox%2F");
    EXPECT_EQ(
        client.sent()[2].url,
        "https://s3.example.test/"
        "quandrel?continuation-token=t2&delimiter=%2F&encoding-type=url&list-type=2&max-keys=1000&prefix=inbox%2F");
}

// Keys are asked for percent-encoded, so that a character XML cannot carry spoils no page. A page that says it
// is encoded gives the keys decoded ("+" is a space; a plus sign comes as %2B); a key with a broken escape names
// no object and is left out. A page without the mark is taken as written.
TEST(S3ClientListingTest, UrlEncodedKeysAreDecoded) {
    // Five entries give three keys. In the first, %2B becomes a plus, the plus a space and %25 a
    // percent sign, decoded once only. The escapes %4 (cut short) and %zz (not hexadecimal) drop
    // their entries without failing the page.
    const std::string encoded = page(entry("inbox/a%2Bb+c%25.txt") + entry("inbox/bell%07.txt") +
                                         entry("inbox/caf%C3%A9") + entry("inbox/broken%4") + entry("inbox/bad%zz"),
                                     "<IsTruncated>false</IsTruncated><EncodingType>url</EncodingType>");
    ScriptedClient client([&](const SentRequest&, std::size_t) { return answer(200, encoded); });
    EXPECT_EQ(keysOf(client->listObjects("inbox/", "/")),
              (std::vector<std::string>{"inbox/a+b c%.txt", "inbox/bell\x07.txt", "inbox/caf\xc3\xa9"}));

    // Without the encoding mark, %41 stays as it is; decoding it to A would name a different
    // object.
    ScriptedClient plain([](const SentRequest&, std::size_t) { return answer(200, page(entry("inbox/a+b%41"))); });
    EXPECT_EQ(keysOf(plain->listObjects("inbox/")), std::vector<std::string>{"inbox/a+b%41"});
}

// Returns the error text of a listing that must fail, after checking that it is a parse error. A
// listing that succeeds gives "<listed>", which equals no expected message, so the caller's
// comparison fails.
std::string listingError(const ScriptedClient& client) {
    try {
        client->listObjects("inbox/", "/");
    } catch (const S3ClientError& error) {
        EXPECT_EQ(error.kind(), S3ClientError::Kind::parse);
        return error.what();
    }
    return "<listed>";
}

// A page with entries that says more follow under `token` (none: names no token).
std::string truncatedPage(std::size_t index, const std::optional<std::string>& token) {
    // No token leaves the element out, while an empty string writes an empty element; the client
    // has to treat both as missing. The index in the key makes each page's entry different.
    return page(entry("inbox/" + std::to_string(index)),
                "<IsTruncated>true</IsTruncated>" +
                    (token ? "<NextContinuationToken>" + *token + "</NextContinuationToken>" : std::string()));
}

// Pages whose tokens lead nowhere new, or nowhere: the listing fails instead of going round for ever or taking
// its first page for the whole folder. Each script gives up with a last page after many requests, so that a
// listing that follows it does end, with objects.
TEST(S3ClientListingTest, ATokenSeenBeforeOrNoTokenFailsTheListing) {
    const std::string repeated = "ListObjectsV2 response repeats a continuation token of the same listing";
    const std::string missing = "ListObjectsV2 response is truncated without a continuation token";
    struct Case {
        std::string name;
        std::function<std::optional<std::string>(std::size_t index)> token;
        std::size_t requests;
        std::string error;
    };
    // The request counts show when the repeat is noticed. With one token, the second page names t
    // again: 2 requests. With two in turn, the pages name a, b, a, so the third gives it away;
    // comparing only with the previous token would never catch this. A missing token fails on the
    // first page.
    const Case cases[] = {
        {"the same token on every page", [](std::size_t) { return "t"; }, 2, repeated},
        {"two tokens taking turns", [](std::size_t index) { return index % 2 == 0 ? "a" : "b"; }, 3, repeated},
        {"truncated without a token", [](std::size_t) { return std::nullopt; }, 1, missing},
        {"truncated with an empty token", [](std::size_t) { return ""; }, 1, missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedClient client([&](const SentRequest&, std::size_t index) {
            return answer(200, index < 50 ? truncatedPage(index, c.token(index)) : page(entry("inbox/last")));
        });
        EXPECT_EQ(listingError(client), c.error);
        EXPECT_EQ(client.sent().size(), c.requests);
    }
}

// A server that hands out a new token with every page: the listing ends after so many pages, or so many bytes of
// pages, with an error of its own, long before memory fills.
TEST(S3ClientListingTest, AListingThatNeverEndsFailsAtItsBound) {
    const std::string tooLong = "ListObjectsV2 listing is longer than 1000 pages or 67108864 bytes";
    struct Case {
        std::string name;
        std::size_t padding; // bytes of filler in every page
        std::size_t requests;
    };
    const std::size_t bigPage = 3 * 1024 * 1024;
    // Small pages meet the page bound, large ones the byte bound. With 67108864 bytes allowed and
    // 3145728 of filler per page, 21 pages still fit and the next one goes over: 67108864 /
    // 3145728 + 1 = 22 requests.
    const Case cases[] = {
        {"small pages", 0, S3Client::maxListingPages},
        {"large pages", bigPage, S3Client::maxListingBytes / bigPage + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string filler(c.padding, ' ');
        ScriptedClient client([&](const SentRequest&, std::size_t index) {
            // Each page names a token not seen before, so the check for repeats cannot be what
            // ends the listing. The filler is white space after the root element, which XML
            // allows, so it adds bytes but no objects. Ten pages past the bound the script ends by
            // itself.
            return answer(200, index < c.requests + 10 ? truncatedPage(index, "t" + std::to_string(index)) + filler
                                                       : page(entry("inbox/last")));
        });
        EXPECT_EQ(listingError(client), tooLong);
        EXPECT_EQ(client.sent().size(), c.requests);
    }
}

TEST(S3ClientListingTest, ABrokenPageDropsEverythingListedBefore) {
    ScriptedClient client([](const SentRequest&, std::size_t index) {
        return answer(200, index == 0 ? page(entry("inbox/a"), "<IsTruncated>true</IsTruncated>"
                                                               "<NextContinuationToken>t</NextContinuationToken>")
                                      : std::string("<ListBucketResult><Contents>"));
    });
    // The second page is cut off, so the call must throw and not return inbox/a alone: a caller
    // could not tell such a partial list from a complete one.
    try {
        client->listObjects("inbox/");
        FAIL() << "no error";
    } catch (const S3ClientError& error) {
        EXPECT_EQ(error.kind(), S3ClientError::Kind::parse);
        EXPECT_STREQ(error.what(), "Could not parse ListObjectsV2 response");
    }
}

TEST(S3ClientListingTest, ListingErrorsPassThrough) {
    ScriptedClient client([](const SentRequest&, std::size_t) { return answer(403, "<Error>denied</Error>"); });
    EXPECT_THROW(client->listObjects("inbox/"), S3ClientError);
}

TEST(S3ClientListingTest, PageParserReadsEntriesTheWayTheyAreWritten) {
    struct Case {
        std::string name;
        std::string document;
        std::vector<S3Object> objects;
        std::optional<std::string> token;
    };
    // A field that cannot be read does not fail the page. Tags lose their quotes, and one with
    // nothing inside them counts as absent. Sizes accept a sign, so +5 is 5 and -3 stays -3, but
    // trailing letters, a number too large for the type or a missing element give 0. A missing
    // time is 0 as well.
    const Case cases[] = {
        {"quoted and bare entity tags",
         page(entry("a", "5", "&quot;abc&quot;") + entry("b", "5", "\"\"") + entry("c", "5", "plain")),
         {{"a", 5, 1704164645678, "abc"}, {"b", 5, 1704164645678, std::nullopt}, {"c", 5, 1704164645678, "plain"}},
         std::nullopt},
        {"sizes",
         page(entry("plus", "+5") + entry("junk", "12x") + entry("minus", "-3") +
              entry("huge", "99999999999999999999") + "<Contents><Key>none</Key></Contents>"),
         {{"plus", 5, 1704164645678, "e"},
          {"junk", 0, 1704164645678, "e"},
          {"minus", -3, 1704164645678, "e"},
          {"huge", 0, 1704164645678, "e"},
          {"none", 0, 0, std::nullopt}},
         std::nullopt},
        {"pieces, entities and white space",
         "<ListBucketResult><IsTruncated>\n True \n</IsTruncated><NextContinuationToken> tok "
         "</NextContinuationToken><Contents>\n  <Key>\n ab<![CDATA[c]]>&amp;d \n</Key>\n"
         "<LastModified>2024-01-02T03:04:05Z</LastModified></Contents></ListBucketResult>",
         // Every other value is trimmed, but a key keeps its white space: it is part of the object's name.
         {{"\n abc&d \n", 0, 1704164645000, std::nullopt}},
         "tok"},
        {"an error document adds nothing",
         "<?xml version=\"1.0\"?><Error><Code>NoSuchBucket</Code><Key>k</Key></Error>",
         {},
         std::nullopt},
        {"token without truncation is ignored",
         page(entry("a"), "<IsTruncated>false</IsTruncated><NextContinuationToken>t</NextContinuationToken>"),
         {{"a", 1, 1704164645678, "e"}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = S3Client::parseListResponse(asBytes(c.document));
        EXPECT_EQ(result.objects, c.objects) << c.name;
        EXPECT_EQ(result.continuationToken, c.token) << c.name;
    }
    // These are not well-formed XML: empty, plain text, crossed tags, an unclosed root and two
    // roots. They throw, while a well-formed document of another kind, such as the error document
    // above, just yields no objects.
    for (const std::string bad : {"", "not xml", "<a><b></a>", "<ListBucketResult>", "<a/><b/>"}) {
        EXPECT_THROW(S3Client::parseListResponse(asBytes(bad)), S3ClientError) << bad;
    }
}

// An XML parser may deliver one text in several calls, for instance around an entity or at a
// buffer's end. The parser must append the pieces until the element ends; keeping only the last
// would give c.
TEST(S3ClientListingTest, CharacterDataInPiecesJoins) {
    ListBucketParser parser;
    parser.startElement("Contents");
    parser.startElement("Key");
    parser.characters("ab");
    parser.characters("c");
    parser.endElement("Key");
    parser.endElement("Contents");
    ASSERT_EQ(parser.contents.size(), 1u);
    EXPECT_EQ(parser.contents[0].key, "abc");
}

// A text and its time in milliseconds since 1970. Zero stands both for the epoch itself and for
// text that is not a valid time.
struct TimeCase {
    std::string text;
    std::int64_t ms;
};

template <typename Parse> void expectTimes(Parse parse, std::initializer_list<TimeCase> cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.text), c.ms) << c.text;
    }
}

TEST(S3DatesTest, ListingTimes) {
    // What lies below a millisecond is cut from the whole value towards zero, not from the digits:
    // 0.4 ms before the epoch gives 0, where cutting .9996 to .999 would give -1. One digit means
    // tenths, so .6 is 600 ms, and an offset is subtracted, so 04:04:05+01:00 is 03:04:05 UTC. A
    // missing zone, a point without digits, hour 24 or 30 February gives 0.
    expectTimes(S3Dates::listingTimeMs, {
                                            {"2024-01-02T03:04:05.678Z", 1704164645678},
                                            {"2024-01-02T03:04:05Z", 1704164645000},
                                            {"2024-01-02T03:04:05.6Z", 1704164645600},
                                            {"2024-01-02T03:04:05.678999Z", 1704164645678},
                                            {"2024-01-02T04:04:05+01:00", 1704164645000},
                                            {"1969-12-31T23:59:59.5Z", -500},
                                            {"1969-12-31T23:59:59.9996Z", -0},
                                            {"1970-01-01T00:00:00.000Z", 0},
                                            {"", 0},
                                            {"yesterday", 0},
                                            {"2024-02-30T00:00:00Z", 0},
                                            {"2024-01-02 03:04:05Z", 0},
                                            {"2024-01-02T03:04:05", 0},
                                            {"2024-01-02T03:04:05.Z", 0},
                                            {"2024-01-02T24:00:00Z", 0},
                                            {"2024-01-02T03:04:05ZZ", 0},
                                        });
}

TEST(S3DatesTest, HttpDates) {
    // The zone must be there, and UTC counts the same as GMT. Dates before 1970 come out negative,
    // while impossible days, unknown months and anything after the zone, even a single stray byte,
    // give 0.
    expectTimes(S3Dates::httpDateMs, {
                                         {"Tue, 02 Jan 2024 03:04:05 GMT", 1704164645000},
                                         {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
                                         {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777000},
                                         {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199000},
                                         {"Fri, 31 Dec 1965 12:00:00 GMT", -126273600000},
                                         {"", 0},
                                         {"Tue, 30 Feb 2024 03:04:05 GMT", 0},
                                         {"Tue, 02 Jan 2024 24:04:05 GMT", 0},
                                         {"Tue, 02 Jan 2024 03:04:05 UTC", 1704164645000},
                                         {"2024-01-02T03:04:05Z", 0},
                                         {"Tue, 02 Jan 2024 03:04:05", 0},
                                         {"Tue, 02 Foo 2024 03:04:05 GMT", 0},
                                         {"Tue, 02 Jan 2024 03:04:05 GMT trailing", 0},
                                         {"Tue, 02 Jan 2024 03:04:05 GMT\xff", 0},
                                     });
}

TEST(S3ClientListingTest, GetReadsMetadataTagTimeAndLength) {
    ScriptedClient client([](const SentRequest&, std::size_t) {
        auto response = answer(200, "hello",
                               {{"ETag", "\"abc\""},
                                {"Last-Modified", "Tue, 02 Jan 2024 03:04:05 GMT"},
                                {"X-Amz-Meta-Quandrel-Sig", "0123"},
                                {"x-amz-meta-quandrel-kind", "screenshot"},
                                {"x-amz-metadata-directive", "not metadata"},
                                {"Content-Type", "text/plain"}});
        response.expectedContentLength = 5;
        return response;
    });
    const auto result = client->get("inbox/a b.txt");
    EXPECT_EQ(client.sent()[0].method, "GET");
    EXPECT_EQ(client.sent()[0].url, "https://s3.example.test/quandrel/inbox/a%20b.txt");
    EXPECT_EQ(toString(result.data), "hello");
    // Metadata names are matched in any letter case and come back in lower case without
    // "x-amz-meta-". The hyphen after "meta" is part of that prefix, which keeps
    // x-amz-metadata-directive out.
    EXPECT_EQ(result.metadata,
              (std::map<std::string, std::string>{{"quandrel-sig", "0123"}, {"quandrel-kind", "screenshot"}}));
    EXPECT_EQ(result.etag, "abc");
    EXPECT_EQ(result.lastModifiedMs, 1704164645000);
    EXPECT_EQ(result.contentLength, 5);
}

TEST(S3ClientListingTest, GetWithoutHeadersFallsBackToWhatArrived) {
    ScriptedClient client([](const SentRequest&, std::size_t) {
        auto response = answer(200, "abc", {{"ETag", "\"\""}, {"Last-Modified", "whenever"}});
        response.expectedContentLength = -1;
        return response;
    });
    const auto result = client->get("k");
    // An expected length of -1 means that none was announced, so the size of the data received, 3,
    // is used instead.
    EXPECT_EQ(result.contentLength, 3);
    EXPECT_EQ(result.etag, ""); // present but empty stays empty
    EXPECT_EQ(result.lastModifiedMs, 0);

    ScriptedClient bare([](const SentRequest&, std::size_t) { return answer(200); });
    const auto empty = bare->get("k");
    // No ETag field at all gives no value, unlike the empty tag above. Callers can tell the two
    // apart here, whereas a listing reports an empty tag as absent.
    EXPECT_EQ(empty.etag, std::nullopt);
    EXPECT_EQ(empty.contentLength, 0);
    EXPECT_TRUE(empty.metadata.empty());
}

TEST(S3ClientListingTest, MissingObjectIsAn404ErrorWithoutRetry) {
    ScriptedClient client([](const SentRequest&, std::size_t) { return answer(404, "<Error>NoSuchKey</Error>"); });
    try {
        client->get("k");
        FAIL() << "no error";
    } catch (const S3ClientError& error) {
        EXPECT_EQ(error.status(), 404);
    }
    // One request only: a missing object is a final answer, so asking again would just delay the
    // error.
    EXPECT_EQ(client.sent().size(), 1u);
}

} // namespace
} // namespace quandrel
