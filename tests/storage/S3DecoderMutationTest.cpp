// Malformed answers from the server: every decoder either reads them or fails with S3ClientError, never
// anything else.

#include "Quandrel/core/util/Unicode.h"
#include "Quandrel/storage/S3Client.h"
#include "Quandrel/storage/S3Dates.h"
#include "ScriptedTransport.h"
#include "support/Mutation.h"

#include <gtest/gtest.h>

namespace quandrel {
namespace {

using testing::answer;
using testing::mutations;
using testing::ScriptedClient;
using testing::SentRequest;

// Feeds mutated copies of known good answers to the storage client and to its static parsers, and
// checks how each call ends. Where a test goes through the client, a ScriptedClient answers each
// request from a lambda, so the mutant passes through the same request sequence as a real answer
// would. The seeds are the two documents below and shorter ones inside the tests. Most calls run
// inside expectReadsOrS3Error, which turns a stray exception into a recorded failure and lets the
// loop go on to the next mutant.
constexpr int many = 3000;

// The entries differ on purpose-relevant points: escaped against plain quotes in the ETag, a time
// with and without milliseconds, a signed size, a non-ASCII key and a missing StorageClass. Keep
// both IsTruncated and the token, or the client test below has no second page to ask for.
const std::string listingPage =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
    "<Name>quandrel</Name><Prefix>inbox/</Prefix><KeyCount>2</KeyCount><MaxKeys>1000</MaxKeys>"
    "<IsTruncated>true</IsTruncated><NextContinuationToken>1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM="
    "</NextContinuationToken><Contents><Key>inbox/a &amp; b.txt</Key><LastModified>2024-01-02T03:04:05.678Z"
    "</LastModified><ETag>&quot;9b2cf535f27731c974343645a3985328&quot;</ETag><Size>12</Size>"
    "<StorageClass>STANDARD</StorageClass></Contents><Contents><Key>inbox/é.png</Key>"
    "<LastModified>2024-01-02T03:04:05Z</LastModified><ETag>\"x-2\"</ETag><Size>+5</Size></Contents>"
    "<CommonPrefixes><Prefix>inbox/sub/</Prefix></CommonPrefixes></ListBucketResult>";

// Serves under two statuses: as the body of a 200 in the copy test, since S3 can report a failed
// copy that way, and as the body of a 403 in ErrorBodies.
const std::string errorDocument = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SignatureDoesNotMatch"
                                  "</Code><Message>The request signature we calculated does not match.</Message>"
                                  "<RequestId>tx000001</RequestId><HostId>zone-a</HostId></Error>";

// Returning normally and throwing S3ClientError both pass. Something thrown that is not a
// std::exception leaves this helper and ends the whole test as failed.
template <typename F> void expectReadsOrS3Error(const std::string& input, F&& decode) {
    try {
        decode();
    } catch (const S3ClientError&) {
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected " << other.what() << " for input of " << input.size() << " bytes";
    }
}

TEST(S3DecoderMutationTest, ListingPages) {
    std::size_t read = 0;
    for (const auto& input : mutations(listingPage, 101, many)) {
        expectReadsOrS3Error(input, [&] {
            const auto page = S3Client::parseListResponse(asBytes(input));
            read += page.objects.size();
        });
    }
    EXPECT_GT(read, 0u); // the mutations are not all rejected outright
}

TEST(S3DecoderMutationTest, ListingThroughTheClient) {
    const auto inputs = mutations(listingPage, 102, many);
    std::size_t next = 0;
    // Each page answers with a mutant; a mutant that keeps its token asks for the next one.
    ScriptedClient client([&](const SentRequest&, std::size_t) { return answer(200, inputs[next++ % inputs.size()]); });
    // Each request moves next on by one, so a listing that follows tokens over three pages uses up
    // three mutants. The last listing may run past the end, where the modulo wraps it to the first
    // mutants. The loop ends only because each listing sends at least one request.
    while (next < inputs.size()) {
        expectReadsOrS3Error(inputs[next], [&] { client->listObjects("inbox/", "/"); });
    }
}

TEST(S3DecoderMutationTest, MultipartStartAnswers) {
    const std::string start = "<?xml version=\"1.0\"?><InitiateMultipartUploadResult><Bucket>quandrel</Bucket>"
                              "<Key>k</Key><UploadId>2~Abc-def</UploadId></InitiateMultipartUploadResult>";
    for (const auto& input : mutations(start, 103, many)) {
        const auto value = S3Client::xmlValue("UploadId", input);
        if (value) {
            // A value must be the literal text between an intact pair of tags, so this also pins
            // that xmlValue returns it without decoding entities.
            EXPECT_NE(input.find("<UploadId>" + *value + "</UploadId>"), std::string::npos);
        }
    }
    // Through the client: each either fails to start or starts, has its part refused and aborts.
    const Bytes data(S3Client::partSize);
    for (const auto& input : mutations(start, 104, 150)) {
        ScriptedClient client([&](const SentRequest& request, std::size_t) {
            // The 404 answers the part upload and the abort alike, so cleanup fails too and must
            // still end in S3ClientError.
            return request.method == "POST" ? answer(200, input) : answer(404);
        });
        expectReadsOrS3Error(input, [&] { client->put("k", data); });
    }
}

TEST(S3DecoderMutationTest, CompletionAndCopyAnswers) {
    const std::string complete = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUploadResult>"
                                 "<Location>http://h/quandrel/k</Location><Bucket>quandrel</Bucket><Key>k</Key>"
                                 "<ETag></ETag></CompleteMultipartUploadResult>";
    const std::string copied = "<CopyObjectResult><LastModified>2024-01-02T03:04:05.000Z</LastModified>"
                               "<ETag>abc</ETag></CopyObjectResult>";
    for (const auto& valid : {complete, copied, errorDocument}) {
        for (const auto& input : mutations(valid, 105, many)) {
            ScriptedClient client([&](const SentRequest&, std::size_t) { return answer(200, input); });
            expectReadsOrS3Error(input, [&] { client->copy(S3Object{.key = "done/a", .size = 5, .etag = "abc"}, "archive/a"); });
        }
    }
    const Bytes data(S3Client::partSize);
    for (const auto& input : mutations(complete, 106, 150)) {
        ScriptedClient client([&](const SentRequest& request, std::size_t index) {
            // The first request starts the upload and gets a sound id, and each part gets an ETag,
            // so the mutant is first met when the upload is completed. An abort after that gets
            // the same mutant.
            if (index == 0) {
                return answer(200, "<UploadId>u</UploadId>");
            }
            return request.method == "PUT" ? answer(200, "", {{"ETag", "\"p\""}}) : answer(200, input);
        });
        expectReadsOrS3Error(input, [&] { client->put("k", data); });
    }
}

TEST(S3DecoderMutationTest, ErrorBodies) {
    for (const auto& input : mutations(errorDocument, 107, many)) {
        ScriptedClient client([&](const SentRequest&, std::size_t) { return answer(403, input); });
        try {
            client->get("k");
            ADD_FAILURE() << "a 403 succeeded";
        } catch (const S3ClientError& error) {
            // The payload is all or nothing: the body unchanged when it is valid UTF-8, otherwise
            // empty. The message must be valid UTF-8 in both cases.
            EXPECT_EQ(error.payload(), Unicode::isValidUtf8(input) ? input : std::string());
            EXPECT_TRUE(Unicode::isValidUtf8(error.what()));
        }
    }
}

TEST(S3DecoderMutationTest, ResponseHeaders) {
    for (const auto& input : mutations("Tue, 02 Jan 2024 03:04:05 GMT", 108, many)) {
        ScriptedClient client([&](const SentRequest&, std::size_t) {
            // The mutant also becomes part of a header name, so metadata names are tested as well
            // as values.
            return answer(200, "x", {{"Last-Modified", input}, {"ETag", input}, {"x-amz-meta-" + input, input}});
        });
        expectReadsOrS3Error(input, [&] { client->get("k"); });
    }
    for (const auto& input : mutations("2024-01-02T03:04:05.678+01:00", 109, many)) {
        // Results are ignored and there is no wrapper here: any exception, even S3ClientError,
        // fails the test.
        S3Dates::listingTimeMs(input);
        S3Dates::httpDateMs(input);
    }
}

} // namespace
} // namespace quandrel
