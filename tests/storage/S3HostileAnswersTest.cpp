// Answers that cost more to read than their size: entities an answer declares for itself, and listing pages of
// entries that name nothing, more entries than were asked for, or ever new element names. Each is refused, in memory
// bounded by a small multiple of its size.

#include "Quandrel/storage/S3Client.h"
#include "ScriptedTransport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

namespace quandrel {
namespace {

using testing::answer;
using testing::captureError;
using testing::ScriptedClient;
using testing::SentRequest;

// A field of /proc/self/status in bytes (its values are in kB); 0 when it is not there.
std::size_t statusBytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) {
            std::istringstream value(line.substr(field.size()));
            std::size_t kib = 0;
            value >> kib;
            return kib * 1024;
        }
    }
    return 0;
}

// How far the resident memory of this process rose above where it stood while `work` ran; none where the kernel
// cannot reset its record of the peak.
std::optional<std::size_t> peakGrowthOf(const std::function<void()>& work) {
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5" << std::flush;
        if (!reset) {
            return std::nullopt;
        }
    }
    const std::size_t before = statusBytes("VmRSS:");
    work();
    const std::size_t peak = statusBytes("VmHWM:");
    return peak > before ? peak - before : 0;
}

std::string repeated(std::string_view piece, std::size_t bytes) {
    std::string text;
    text.reserve(bytes + piece.size());
    while (text.size() < bytes) {
        text += piece;
    }
    return text;
}

constexpr std::size_t MiB = 1024 * 1024;

// About `bytes` of XML under `root` that declares an entity of 280 bytes and refers to it over and over between `open`
// and `close`: every 3 bytes stand for 280, just under the hundredfold expansion that the parser itself allows.
std::string expanding(const std::string& root, const std::string& open, const std::string& close, std::size_t bytes) {
    return "<?xml version=\"1.0\"?><!DOCTYPE " + root + " [<!ENTITY a \"" + std::string(280, 'x') + "\">]><" + root +
           ">" + open + repeated("&a;", bytes) + close + "</" + root + ">";
}

// About `bytes` of empty elements, each of a name not used before.
std::string newNames(std::size_t bytes) {
    std::string text;
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        text += "<c" + std::to_string(i) + "/>";
    }
    return text;
}

std::string listingPage(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><IsTruncated>false</IsTruncated>" + entries +
           "</ListBucketResult>";
}

// Each answer in the place of the store's, read by the operation that asks for it.
TEST(S3HostileAnswersTest, AnswersThatExpandOrCrowdAreRefusedInMemoryBoundedByTheirSize) {
    struct Case {
        const char* name;
        std::string body;
        // Runs the operation whose answer the body is; it must fail with S3ClientError::parse.
        std::function<void(const S3Client&)> operation;
    };
    const auto list = [](const S3Client& client) { client.listObjects("inbox/", "/"); };
    const Bytes part(S3Client::partSize);
    const Case cases[] = {
        {"a listing page that declares entities",
         expanding("ListBucketResult", "<Contents><Key>", "</Key></Contents>", MiB), list},
        {"a copy result that declares entities", expanding("CopyObjectResult", "<ETag>", "</ETag>", MiB),
         [](const S3Client& client) { client.copy(S3Object{.key = "done/a", .size = 1, .etag = "e"}, "archive/a"); }},
        {"a completion result that declares entities",
         expanding("CompleteMultipartUploadResult", "<ETag>", "</ETag>", MiB),
         [&part](const S3Client& client) { client.put("inbox/big", part); }},
        {"a listing page of entries without a key", listingPage(repeated("<Contents/>", 8 * MiB - 4096)), list},
        {"a listing page of more entries than asked for",
         listingPage(repeated("<Contents><Key>k</Key></Contents>", 8 * MiB - 4096)), list},
        {"a listing page of one entry with children of ever new names",
         listingPage("<Contents><Key>inbox/a</Key>" + newNames(8 * MiB - 4096) + "<Size>7</Size></Contents>"), list},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedClient client([&c](const SentRequest& request, std::size_t) {
            if (request.method == "HEAD") {
                return std::optional(answer(404));
            }
            if (request.method == "POST" && request.url.ends_with("?uploads=")) {
                return std::optional(answer(200, "<InitiateMultipartUploadResult><UploadId>u</UploadId>"
                                                 "</InitiateMultipartUploadResult>"));
            }
            if (request.method == "PUT" && request.url.find("partNumber=") != std::string::npos) {
                return std::optional(answer(200, "", {{"ETag", "\"0123456789abcdef0123456789abcdef\""}}));
            }
            if (request.method == "DELETE") {
                return std::optional(answer(204));
            }
            return std::optional(answer(200, c.body));
        });
        std::optional<S3ClientError> error;
        const auto growth = peakGrowthOf([&] { error = captureError([&] { c.operation(*client.client); }); });
        EXPECT_EQ(error->kind(), S3ClientError::Kind::parse) << error->what();
        if (growth) {
            // The answer is held while it is read, a copy or two of it on the way: a few times its size, and never
            // what it would expand to.
            EXPECT_LT(*growth, 4 * c.body.size() + 16 * MiB) << "bytes of answer: " << c.body.size();
        }
    }
}

TEST(S3HostileAnswersTest, APageHoldsAtMostTheEntriesAskedForEachWithAKey) {
    const auto entries = [](std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            text += "<Contents><Key>inbox/" + std::to_string(i) + "</Key><Size>1</Size></Contents>";
        }
        return text;
    };
    ScriptedClient client([&](const SentRequest&, std::size_t) {
        return std::optional(answer(200, listingPage(entries(ListBucketParser::maxEntries))));
    });
    EXPECT_EQ(client->listObjects("inbox/").size(), ListBucketParser::maxEntries);
    EXPECT_NE(client.sent()[0].url.find("max-keys=1000"), std::string::npos) << client.sent()[0].url;

    struct Case {
        const char* name;
        std::string page;
        std::string error;
    };
    const Case cases[] = {
        {"one entry more than asked for", listingPage(entries(ListBucketParser::maxEntries + 1)),
         "ListObjectsV2 response holds more than the 1000 entries asked for"},
        {"an entry without a key", listingPage("<Contents><Size>7</Size></Contents>"),
         "ListObjectsV2 response has an entry without a key"},
        {"an entry with an empty key", listingPage(entries(2) + "<Contents><Key></Key></Contents>"),
         "ListObjectsV2 response has an entry without a key"},
        {"a document type declaration",
         "<!DOCTYPE ListBucketResult>" + listingPage("<Contents><Key>inbox/a</Key></Contents>"),
         "Could not parse ListObjectsV2 response"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = captureError([&] { S3Client::parseListResponse(asBytes(c.page)); });
        EXPECT_EQ(error.kind(), S3ClientError::Kind::parse);
        EXPECT_EQ(std::string(error.what()), c.error);
    }
}

} // namespace
} // namespace quandrel
