#include "Quandrel/storage/S3Client.h"
#include "ScriptedTransport.h"

#include "Quandrel/core/crypto/Crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quandrel {
namespace {

using testing::answer;
using testing::captureError;
using testing::ScriptedClient;
using testing::SentRequest;

constexpr std::size_t MiB = 1024 * 1024;
const std::string startAnswer = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><InitiateMultipartUploadResult "
                                "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Bucket>quandrel</Bucket>"
                                "<Key>big</Key><UploadId>2~up/id+1</UploadId></InitiateMultipartUploadResult>";

// A server that runs multipart uploads: tags parts "tag<number>" (an opaque tag, as some stores give), answers the
// completion as the test gateway does (an empty ETag element, no ETag header), a HEAD with the length of the parts
// it stored and no tag, and a GET with their bytes. A single PUT's tag is the MD5 of its body.
struct MultipartServer {
    std::shared_ptr<Bytes> stored = std::make_shared<Bytes>();

    std::optional<HttpResponse> operator()(const SentRequest& request, std::size_t) const {
        if (request.method == "POST" && request.url.ends_with("?uploads=")) {
            stored->clear();
            return answer(200, startAnswer);
        }
        if (request.method == "PUT" && request.url.find("partNumber=") == std::string::npos) {
            stored->assign(request.bodyData, request.bodyData + request.bodySize);
            return answer(200, "",
                          {{"ETag", "\"" + Crypto::md5Hex(ByteView(request.bodyData, request.bodySize)) + "\""}});
        }
        if (request.method == "PUT") {
            stored->insert(stored->end(), request.bodyData, request.bodyData + request.bodySize);
            const auto at = request.url.find("partNumber=") + 11;
            return answer(200, "", {{"ETag", "\"tag" + request.url.substr(at, request.url.find('&', at) - at) + "\""}});
        }
        if (request.method == "POST") {
            return answer(200, "<CompleteMultipartUploadResult><Location>l</Location><Bucket>quandrel</Bucket>"
                               "<Key>big</Key><ETag></ETag></CompleteMultipartUploadResult>");
        }
        if (request.method == "HEAD") {
            return answer(200, "", {{"Content-Length", std::to_string(stored->size())}});
        }
        if (request.method == "GET") {
            auto response = answer(200);
            response.body = *stored;
            return response;
        }
        return answer(204);
    }
};

std::string methods(const ScriptedClient& client) {
    std::string text;
    for (const auto& request : client.sent()) {
        text += (text.empty() ? "" : " ") + request.method;
    }
    return text;
}

TEST(S3ClientWriteTest, SmallBodyIsOnePutWithMetadataHeaders) {
    // The store's tag of these bytes, the MD5 of "hello", in a header name of another case.
    ScriptedClient client([](const SentRequest&, std::size_t) {
        return answer(200, "", {{"etag", "\"5d41402abc4b2a76b9719d911017c592\""}});
    });
    const std::string data = "hello";
    const auto etag = client->put("inbox/a.txt", asBytes(data),
                                  {{"Quandrel-Kind", "screenshot"}, {"quandrel-prompt", ""}, {"quandrel-sig", "ab"}});
    EXPECT_EQ(etag, "5d41402abc4b2a76b9719d911017c592");
    ASSERT_EQ(client.sent().size(), 1u);
    const auto& put = client.sent()[0];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.url, "https://s3.example.test/quandrel/inbox/a.txt");
    EXPECT_EQ(put.header("content-type"), "application/octet-stream");
    EXPECT_EQ(put.header("content-length"), "5");
    EXPECT_EQ(put.header("x-amz-meta-quandrel-kind"), "screenshot");
    EXPECT_EQ(put.header("x-amz-meta-quandrel-sig"), "ab");
    EXPECT_FALSE(put.hasHeader("x-amz-meta-quandrel-prompt"));
    EXPECT_EQ(put.bodyText, "hello");
    EXPECT_NE(put.header("Authorization").find("x-amz-meta-quandrel-kind"), std::string::npos);
}

TEST(S3ClientWriteTest, EmptyBodyIsOnePutOfLengthZero) {
    const std::string emptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";
    ScriptedClient client([&](const SentRequest&, std::size_t) { return answer(200, "", {{"ETag", emptyMd5}}); });
    EXPECT_EQ(client->put("inbox/empty", {}), emptyMd5);
    ASSERT_EQ(client.sent().size(), 1u);
    EXPECT_EQ(client.sent()[0].header("content-length"), "0");
}

TEST(S3ClientWriteTest, SizeDecidesBetweenOnePutAndParts) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> parts; // empty: one PUT
    };
    const Case cases[] = {
        {S3Client::partSize - 1, {}},
        {S3Client::partSize, {S3Client::partSize}},
        {S3Client::partSize + 1, {S3Client::partSize, 1}},
        {20 * MiB, {8 * MiB, 8 * MiB, 4 * MiB}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes data(c.size, 0x5a);
        ScriptedClient client(MultipartServer{});
        const auto etag = client->put("outbox/big file", data, {{"quandrel-sig", "s"}});
        if (c.parts.empty()) {
            EXPECT_EQ(methods(client), "PUT");
            continue;
        }
        const auto& sent = client.sent();
        // Start, the parts, the completion, a HEAD for the tag that the completion left empty, and, since the object
        // shows none either, a GET of the bytes.
        ASSERT_EQ(sent.size(), c.parts.size() + 4);
        EXPECT_EQ(sent[sent.size() - 2].method, "HEAD");
        EXPECT_EQ(sent.back().method, "GET");
        EXPECT_EQ(sent.back().url, "https://s3.example.test/quandrel/outbox/big%20file");
        EXPECT_EQ(sent[0].url, "https://s3.example.test/quandrel/outbox/big%20file?uploads=");
        EXPECT_EQ(sent[0].header("content-type"), "application/octet-stream");
        EXPECT_EQ(sent[0].header("x-amz-meta-quandrel-sig"), "s");
        EXPECT_FALSE(sent[0].hasHeader("content-length"));
        EXPECT_FALSE(sent[0].hasBody);
        std::size_t offset = 0;
        std::string document = "<CompleteMultipartUpload>";
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            const auto& part = sent[i + 1];
            const auto number = std::to_string(i + 1);
            EXPECT_EQ(part.method, "PUT");
            EXPECT_EQ(part.url, "https://s3.example.test/quandrel/outbox/big%20file?partNumber=" + number +
                                    "&uploadId=2~up%2Fid%2B1");
            EXPECT_EQ(part.header("content-length"), std::to_string(c.parts[i]));
            EXPECT_FALSE(part.hasHeader("x-amz-meta-quandrel-sig"));
            // The part is the caller's bytes in place, not a copy.
            EXPECT_EQ(part.bodyData, data.data() + offset);
            EXPECT_EQ(part.bodySize, c.parts[i]);
            offset += c.parts[i];
            document += "<Part><PartNumber>" + number + "</PartNumber><ETag>tag" + number + "</ETag></Part>";
        }
        document += "</CompleteMultipartUpload>";
        const auto& complete = sent[sent.size() - 3];
        EXPECT_EQ(complete.method, "POST");
        EXPECT_EQ(complete.url, "https://s3.example.test/quandrel/outbox/big%20file?uploadId=2~up%2Fid%2B1");
        EXPECT_EQ(complete.header("content-type"), "application/xml");
        EXPECT_EQ(complete.header("content-length"), std::to_string(document.size()));
        EXPECT_EQ(complete.bodyText, document);
        // No tag from the completion or the HEAD: the last part's.
        EXPECT_EQ(etag, "tag" + std::to_string(c.parts.size()));
    }
}

// With parts under opaque tags nothing can be worked out from the parts: the tag that the completion names counts once
// the object shows it, and an object that names none is taken once its bytes are the ones sent, under its own tag or
// else the last part's.
TEST(S3ClientWriteTest, CompletedObjectsTagComesFromTheDocumentThenTheHeaderThenTheObjectThenTheLastPart) {
    struct Case {
        const char* name;
        std::string document;
        std::optional<std::string> header;
        std::optional<std::string> objectTag; // the tag the HEAD shows
        std::string expected;
        bool fetched; // whether the bytes had to tell
    };
    const auto result = [](const std::string& etag) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CompleteMultipartUploadResult xmlns=\"http://s3.amazonaws."
               "com/doc/2006-03-01/\"><Location>l</Location><Bucket>quandrel</Bucket><Key>k</Key>" +
               etag + "</CompleteMultipartUploadResult>";
    };
    const Case cases[] = {
        {"document, entities resolved", result("<ETag>&quot;whole-2&quot;</ETag>"), std::nullopt, "whole-2", "whole-2",
         false},
        {"document over header", result("<ETag>\"whole-2\"</ETag>"), "\"other\"", "whole-2", "whole-2", false},
        {"empty element, header", result("<ETag></ETag>"), "\"whole-2\"", "whole-2", "whole-2", false},
        {"empty element, empty header: the last part", result("<ETag></ETag>"), "\"\"", std::nullopt, "tag2", true},
        {"no element, header", result(""), "\"whole-2\"", "whole-2", "whole-2", false},
        {"neither: the last part", result("<ETag></ETag>"), std::nullopt, std::nullopt, "tag2", true},
        {"neither: the object's own, from a HEAD", result("<ETag></ETag>"), std::nullopt, "object-2", "object-2", true},
        {"nested element is not the object's", result("<Part><ETag>x</ETag></Part>"), std::nullopt, std::nullopt,
         "tag2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedClient client([&c, server = MultipartServer()](const SentRequest& request, std::size_t index) {
            if (request.method == "HEAD") {
                HttpHeaders headers{{"Content-Length", std::to_string(S3Client::partSize + 1)}};
                if (c.objectTag) {
                    headers.emplace_back("ETag", "\"" + *c.objectTag + "\"");
                }
                return std::optional(answer(200, "", headers));
            }
            if (request.method == "POST" && index > 0) {
                HttpHeaders headers;
                if (c.header) {
                    headers.emplace_back("ETag", *c.header);
                }
                return std::optional(answer(200, c.document, headers));
            }
            return server(request, index);
        });
        EXPECT_EQ(client->put("k", Bytes(S3Client::partSize + 1)), c.expected);
        EXPECT_EQ(methods(client), c.fetched ? "POST PUT PUT POST HEAD GET" : "POST PUT PUT POST HEAD");
    }
}

TEST(S3ClientWriteTest, CompletionDocument) {
    EXPECT_EQ(toString(S3Client::completeMultipartBody({{1, "a1"}, {2, "b2"}})),
              "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>a1</ETag></Part><Part><PartNumber>2"
              "</PartNumber><ETag>b2</ETag></Part></CompleteMultipartUpload>");
    EXPECT_EQ(toString(S3Client::completeMultipartBody({})), "<CompleteMultipartUpload></CompleteMultipartUpload>");
}

TEST(S3ClientWriteTest, XmlValueTakesTheTextBetweenTheFirstTags) {
    EXPECT_EQ(S3Client::xmlValue("UploadId", "<a><UploadId> x&amp;y </UploadId><UploadId>2</UploadId></a>"),
              " x&amp;y ");
    EXPECT_EQ(S3Client::xmlValue("UploadId", "<UploadId></UploadId>"), "");
    EXPECT_EQ(S3Client::xmlValue("UploadId", "<UploadId>x"), std::nullopt);
    EXPECT_EQ(S3Client::xmlValue("UploadId", "x</UploadId><UploadId>"), std::nullopt);
    EXPECT_EQ(S3Client::xmlValue("UploadId", ""), std::nullopt);
}

void expectParseError(const ScriptedClient& client, std::size_t size, const std::string& message) {
    try {
        client->put("k", Bytes(size));
        FAIL() << "no error";
    } catch (const S3ClientError& error) {
        EXPECT_EQ(error.kind(), S3ClientError::Kind::parse);
        EXPECT_EQ(std::string(error.what()), message);
    }
}

// An answer that names no entity tag may come from something in the way (a proxy's page, a captive portal) that
// never passed the upload on: the object itself must be there, with the size sent. A tag those bytes get shows it is
// theirs; any other tag, or none, leaves it to the object's bytes, fetched and compared with the ones sent.
TEST(S3ClientWriteTest, AnUploadAnsweredWithoutATagIsConfirmedByTheObjectItself) {
    const std::string unconfirmed =
        "The upload of inbox/a.txt is not confirmed: its answer named no entity tag, and the store holds no object of "
        "the size sent";
    const std::string otherObject =
        "The upload of inbox/a.txt is not confirmed: its answer named no entity tag, and the "
        "object the store holds is not the one sent";
    const HttpResponse proxyPage =
        answer(200, "<html><body>Welcome to the hotel network</body></html>", {{"Content-Type", "text/html"}});
    const HttpResponse sentBytes = answer(200, "hello");
    const HttpResponse otherBytes = answer(200, "jello"); // an earlier object of the same size
    const std::string otherMd5 = "7d793037a0760186574b0282f2f435e7";
    const HttpHeaders kms{{"x-amz-server-side-encryption", "aws:kms"}};
    struct Case {
        const char* name;
        HttpResponse put;
        HttpResponse head;
        std::optional<HttpResponse> get;     // the answer to a GET of the object; none when none is to be sent
        std::optional<std::string> expected; // the tag taken, when the upload counts
        std::string failure;                 // the error's text otherwise
    };
    const auto head = [](const HttpHeaders& headers) { return answer(200, "", headers); };
    const Case cases[] = {
        {"no object", proxyPage, answer(404), std::nullopt, std::nullopt, unconfirmed},
        {"an object of another size", proxyPage, head({{"Content-Length", "4"}, {"ETag", "\"e2\""}}), std::nullopt,
         std::nullopt, unconfirmed},
        {"an object of no stated size", proxyPage, head({{"ETag", "\"e2\""}}), std::nullopt, std::nullopt, unconfirmed},
        {"a size that is no number", proxyPage, head({{"Content-Length", "5x"}}), std::nullopt, std::nullopt,
         unconfirmed},
        {"the object, its MD5 in capitals", proxyPage,
         head({{"Content-Length", "5"}, {"ETag", "\"5D41402ABC4B2A76B9719D911017C592\""}}), std::nullopt,
         "5D41402ABC4B2A76B9719D911017C592", ""},
        {"the object, an opaque tag: its bytes", proxyPage, head({{"Content-Length", "5"}, {"ETag", "\"e2\""}}),
         sentBytes, "e2", ""},
        {"an empty tag is none", answer(200, "", {{"ETag", "\"\""}}),
         head({{"Content-Length", "5"}, {"ETag", "\"e2\""}}), sentBytes, "e2", ""},
        {"the object, untagged: its bytes", proxyPage, head({{"Content-Length", "5"}}), sentBytes, std::nullopt, ""},
        {"the object, an MD5 of another formula: its bytes", proxyPage,
         head({{"Content-Length", "5"}, {"ETag", "\"" + otherMd5 + "\""}}), sentBytes, otherMd5, ""},
        {"under KMS the tag is no MD5: its bytes", proxyPage,
         head({{"Content-Length", "5"}, {"ETag", "\"" + otherMd5 + "\""}, kms[0]}), sentBytes, otherMd5, ""},
        // An earlier object of the same size under the key, whatever its tag, holds other bytes.
        {"an earlier object under another MD5", proxyPage,
         head({{"Content-Length", "5"}, {"ETag", "\"" + otherMd5 + "\""}}), otherBytes, std::nullopt, otherObject},
        {"an earlier object under a multipart tag", proxyPage,
         head({{"Content-Length", "5"}, {"ETag", "\"" + otherMd5 + "-2\""}}), otherBytes, std::nullopt, otherObject},
        {"an earlier object, untagged", proxyPage, head({{"Content-Length", "5"}}), otherBytes, std::nullopt,
         otherObject},
        {"a fetch answered by a page", proxyPage, head({{"Content-Length", "5"}}), proxyPage, std::nullopt,
         otherObject},
        {"a fetch that finds nothing", proxyPage, head({{"Content-Length", "5"}}), answer(404), std::nullopt,
         unconfirmed},
        {"a refused HEAD is the store's answer", proxyPage, answer(403, "AccessDenied"), std::nullopt, std::nullopt,
         "R2 request failed (403): AccessDenied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedClient client([&c](const SentRequest& request, std::size_t) {
            if (request.method == "GET") {
                return c.get;
            }
            return std::optional(request.method == "HEAD" ? c.head : c.put);
        });
        if (c.failure.empty()) {
            EXPECT_EQ(client->put("inbox/a.txt", asBytes(std::string_view("hello"))), c.expected);
        } else {
            try {
                client->put("inbox/a.txt", asBytes(std::string_view("hello")));
                ADD_FAILURE() << "the upload counted";
            } catch (const S3ClientError& error) {
                EXPECT_EQ(std::string(error.what()), c.failure);
            }
        }
        EXPECT_EQ(methods(client), c.get ? "PUT HEAD GET" : "PUT HEAD");
        EXPECT_EQ(client.sent()[1].url, "https://s3.example.test/quandrel/inbox/a.txt");
    }

    // The same page in place of a multipart completion: the upload fails and is aborted.
    ScriptedClient multipart([&proxyPage, server = MultipartServer()](const SentRequest& request, std::size_t index) {
        if (request.method == "POST" && index > 0) {
            return std::optional(proxyPage);
        }
        if (request.method == "HEAD") {
            return std::optional(answer(404));
        }
        return server(request, index);
    });
    expectParseError(multipart, S3Client::partSize,
                     "The upload of k is not confirmed: its answer named no entity tag, and the store holds no object "
                     "of the size sent");
    EXPECT_EQ(methods(multipart), "POST PUT POST HEAD DELETE");
}

// The tags a store gives the bytes of an upload: the MD5 of a single request's body; for a multipart upload the MD5 of
// its parts' MD5s, "-" and their number, or, at some stores, the MD5 of the whole body. An answer whose tag is one of
// these confirms the upload by itself, and so does one with the store's encryption header, which no page sends. Any
// other tag (a page's, an opaque one, another formula's in a digest form) counts once the object shows it with the
// size sent; an answer with none, once the object is there with a tag of those bytes or, failing that, with those
// bytes. Otherwise nothing counts as stored, and a multipart upload is aborted.
TEST(S3ClientWriteTest, AnAnswersTagCountsOnlyAsTheStoresTagOfTheBytesSent) {
    Bytes large(S3Client::partSize + 100);
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    Bytes earlier = large; // an earlier object of the same size under the key
    earlier[5] ^= 1;
    const std::string small = "hello";
    const std::string smallMd5 = Crypto::md5Hex(asBytes(small));
    const std::string largeMd5 = Crypto::md5Hex(large);
    Crypto::Md5Stream partDigests;
    for (const ByteView part :
         {ByteView(large).first(S3Client::partSize), ByteView(large).subspan(S3Client::partSize)}) {
        Crypto::Md5Stream digest;
        digest.update(part);
        partDigests.update(digest.finish());
    }
    const std::string partsTag = partDigests.finishHex() + "-2";
    const std::string otherMd5 = "7d793037a0760186574b0282f2f435e7";
    const std::string otherFormula = "0123456789abcdef0123456789abcdef-2"; // a multipart tag no formula here gives
    const std::string pageTag = "65a1b2c3-264";                            // a web server's tag of a static page
    const std::string noObject = "the store holds no object of the size sent";
    const std::string otherObject = "the object the store holds is not the one sent";

    const auto tagged = [](const std::string& tag, HttpHeaders more = {}) {
        more.emplace_back("ETag", "\"" + tag + "\"");
        return more;
    };
    const HttpHeaders page{{"Content-Type", "text/html"}};
    const auto headOf = [](std::size_t size, const std::optional<std::string>& tag, HttpHeaders more = {}) {
        more.emplace_back("Content-Length", std::to_string(size));
        if (tag) {
            more.emplace_back("ETag", "\"" + *tag + "\"");
        }
        return std::optional(answer(200, "", more));
    };
    const auto document = [](const std::string& tag) {
        return "<CompleteMultipartUploadResult><ETag>\"" + tag + "\"</ETag></CompleteMultipartUploadResult>";
    };
    const HttpHeaders kms{{"x-amz-server-side-encryption", "aws:kms"}};
    const HttpHeaders dsse{{"x-amz-server-side-encryption", "aws:kms:dsse"}};
    const HttpHeaders customerKey{{"x-amz-server-side-encryption-customer-algorithm", "AES256"}};
    const HttpHeaders storeKey{{"x-amz-server-side-encryption", "AES256"}};
    struct Case {
        const char* name;
        bool multipart;
        HttpResponse answer;               // to the PUT, or to the completion
        std::optional<HttpResponse> head;  // none: 404
        std::optional<Bytes> stored;       // the body a GET of the object brings; none: 404
        std::optional<std::string> counts; // the tag taken when the upload counts
        std::string failure;               // else the end of the error's text
        const char* asked;                 // the requests after the answer
    };
    const Case cases[] = {
        {"the body's MD5", false, answer(200, "", tagged(smallMd5)), std::nullopt, std::nullopt, smallMd5, "", ""},
        {"a page's tag, no object", false, answer(200, "<html/>", tagged(pageTag, page)), std::nullopt, std::nullopt,
         std::nullopt, noObject, " HEAD"},
        {"a page's tag, the earlier object of the size sent", false, answer(200, "<html/>", tagged(pageTag, page)),
         headOf(5, otherMd5), std::nullopt, std::nullopt, otherObject, " HEAD"},
        // A store that tags what it stores (encrypted at rest, say): its 32 digits are no MD5 of the bytes sent.
        {"32 digits of another formula, which the object shows", false, answer(200, "", tagged(otherMd5)),
         headOf(5, otherMd5), std::nullopt, otherMd5, "", " HEAD"},
        {"32 digits of another formula under the store's own key", false, answer(200, "", tagged(otherMd5, storeKey)),
         headOf(5, otherMd5, storeKey), std::nullopt, otherMd5, "", " HEAD"},
        {"32 digits the object does not show", false, answer(200, "", tagged(otherMd5)), headOf(5, smallMd5),
         std::nullopt, std::nullopt, otherObject, " HEAD"},
        {"an opaque tag the object has", false, answer(200, "", tagged("v1.opaque")), headOf(5, "v1.opaque"),
         std::nullopt, "v1.opaque", "", " HEAD"},
        {"an opaque tag the object does not have", false, answer(200, "", tagged("v1.opaque")), headOf(5, "v2.opaque"),
         std::nullopt, std::nullopt, otherObject, " HEAD"},
        {"an opaque tag, an object that shows none", false, answer(200, "", tagged("v1.opaque")), headOf(5, {}),
         std::nullopt, std::nullopt, otherObject, " HEAD"},
        // No page sends the store's encryption header: the answer is the store's, and its tag no digest.
        {"under KMS", false, answer(200, "", tagged(otherMd5, kms)), std::nullopt, std::nullopt, otherMd5, "", ""},
        {"under KMS with two layers", false, answer(200, "", tagged("v1.opaque", dsse)), std::nullopt, std::nullopt,
         "v1.opaque", "", ""},
        {"under the customer's key", false, answer(200, "", tagged(otherMd5, customerKey)), std::nullopt, std::nullopt,
         otherMd5, "", ""},
        {"the parts' tag in the document", true, answer(200, document(partsTag)), std::nullopt, std::nullopt, partsTag,
         "", ""},
        {"the whole body's MD5 in the header", true, answer(200, "", tagged(largeMd5)), std::nullopt, std::nullopt,
         largeMd5, "", ""},
        {"a completion under KMS", true, answer(200, document(otherFormula), kms), std::nullopt, std::nullopt,
         otherFormula, "", ""},
        {"a page's tag, no object", true, answer(200, "<html/>", tagged(pageTag, page)), std::nullopt, std::nullopt,
         std::nullopt, noObject, " HEAD"},
        {"a page's tag, the earlier object", true, answer(200, "<html/>", tagged(pageTag, page)),
         headOf(large.size(), otherFormula), std::nullopt, std::nullopt, otherObject, " HEAD"},
        {"another formula's tag in the document, which the object shows", true, answer(200, document(otherFormula)),
         headOf(large.size(), otherFormula), std::nullopt, otherFormula, "", " HEAD"},
        {"another formula's tag in the document, the object shows another", true, answer(200, document(otherFormula)),
         headOf(large.size(), partsTag), std::nullopt, std::nullopt, otherObject, " HEAD"},
        {"no tag, the object under the parts' tag", true, answer(200, "<html>portal</html>"),
         headOf(large.size(), partsTag), std::nullopt, partsTag, "", " HEAD"},
        {"no tag, the object under the whole body's MD5", true, answer(200, ""), headOf(large.size(), largeMd5),
         std::nullopt, largeMd5, "", " HEAD"},
        {"no tag, the object under another formula: its bytes", true, answer(200, ""),
         headOf(large.size(), otherFormula), large, otherFormula, "", " HEAD GET"},
        {"no tag, the earlier object under another formula", true, answer(200, ""), headOf(large.size(), otherFormula),
         earlier, std::nullopt, otherObject, " HEAD GET"},
        {"no tag, the earlier object under its MD5", true, answer(200, ""), headOf(large.size(), otherMd5), earlier,
         std::nullopt, otherObject, " HEAD GET"},
        {"an opaque tag the object has", true, answer(200, "", tagged("v1.opaque")), headOf(large.size(), "v1.opaque"),
         std::nullopt, "v1.opaque", "", " HEAD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.multipart ? " (multipart)" : ""));
        ScriptedClient client([&c](const SentRequest& request, std::size_t index) {
            if (request.method == "HEAD") {
                return c.head ? c.head : std::optional(answer(404));
            }
            if (request.method == "GET") {
                auto response = answer(c.stored ? 200 : 404);
                response.body = c.stored.value_or(Bytes());
                return std::optional(response);
            }
            if (c.multipart && request.method == "PUT") {
                // The store's part tags: the MD5 of each part.
                return std::optional(answer(
                    200, "", {{"ETag", "\"" + Crypto::md5Hex(ByteView(request.bodyData, request.bodySize)) + "\""}}));
            }
            if (c.multipart && request.method == "POST" && index == 0) {
                return std::optional(answer(200, startAnswer));
            }
            if (request.method == "DELETE") {
                return std::optional(answer(204));
            }
            return std::optional(c.answer);
        });
        const ByteView data = c.multipart ? ByteView(large) : asBytes(small);
        std::string expected = std::string(c.multipart ? "POST PUT PUT POST" : "PUT") + c.asked;
        if (c.counts) {
            EXPECT_EQ(client->put("k", data), c.counts);
        } else {
            const auto error = captureError([&] { client->put("k", data); });
            EXPECT_EQ(error.kind(), S3ClientError::Kind::parse);
            EXPECT_THAT(std::string(error.what()), ::testing::StartsWith("The upload of k is not confirmed: "));
            EXPECT_THAT(std::string(error.what()), ::testing::EndsWith(c.failure));
            if (c.multipart) {
                expected += " DELETE";
            }
        }
        EXPECT_EQ(methods(client), expected);
    }
}

// A consumer that takes each object as soon as it arrives (the bot, moving inbox/<name> to archive/<name>) can be
// quicker than the HEAD that confirms an upload. Where the HEAD (or the fetch after it) finds nothing, the object in
// the consumer's place shows the upload arrived when it has the size sent and the answer's tag or a tag of the bytes
// sent. Anything else there (nothing, an earlier object) leaves the upload unconfirmed, as a page's answer for a new
// file must.
TEST(S3ClientWriteTest, AnObjectTakenBeforeItsHeadIsConfirmedWhereItsConsumerPutsIt) {
    const std::string sent = "hello";
    const std::string sentMd5 = Crypto::md5Hex(asBytes(sent));
    const std::string uuid = "3f2b8c1e-6d4a-4c2e-9b7f-0a1d2e3f4a5b";
    const std::string fortyHex = "0123456789abcdef0123456789abcdef01234567";
    const auto tagged = [](const std::string& tag) { return answer(200, "", {{"ETag", "\"" + tag + "\""}}); };
    const auto objectOf = [](std::size_t size, const std::string& tag) {
        return std::optional(answer(200, "", {{"Content-Length", std::to_string(size)}, {"ETag", "\"" + tag + "\""}}));
    };
    const HttpResponse portalPage =
        answer(200, "<html>Sign in</html>", {{"Content-Type", "text/html"}, {"ETag", "\"65a1b2c3-264\""}});
    struct Case {
        const char* name;
        HttpResponse answer;
        std::optional<HttpResponse> head;  // of the key; none: 404
        bool fetched;                      // whether the object's bytes were asked for (and found gone)
        std::optional<HttpResponse> taken; // of archive/a.txt; none: 404
        std::optional<std::string> counts; // the tag taken when the upload counts
    };
    const Case cases[] = {
        {"a UUID-shaped tag the taken object has", tagged(uuid), std::nullopt, false, objectOf(5, uuid), uuid},
        {"40 digits the taken object has", tagged(fortyHex), std::nullopt, false, objectOf(5, fortyHex), fortyHex},
        {"a tag the copy changed, the taken object's MD5 the bytes'", tagged(uuid), std::nullopt, false,
         objectOf(5, sentMd5), uuid},
        {"no tag, the taken object's MD5 the bytes'", answer(200), std::nullopt, false, objectOf(5, sentMd5), sentMd5},
        {"no tag, taken between the HEAD and the fetch", answer(200), objectOf(5, "v1.opaque"), true,
         objectOf(5, sentMd5), sentMd5},
        {"nothing taken", tagged(uuid), std::nullopt, false, std::nullopt, std::nullopt},
        {"taken, another size", tagged(uuid), std::nullopt, false, objectOf(4, uuid), std::nullopt},
        {"taken, another tag and another MD5", tagged(uuid), std::nullopt, false,
         objectOf(5, "7d793037a0760186574b0282f2f435e7"), std::nullopt},
        {"no tag, the taken object under an opaque tag", answer(200), std::nullopt, false, objectOf(5, "v1.opaque"),
         std::nullopt},
        // A portal's page for a new file: nothing under the key, and what the bot took earlier is other bytes.
        {"a portal's page, an earlier file taken", portalPage, std::nullopt, false,
         objectOf(5, "7d793037a0760186574b0282f2f435e7"), std::nullopt},
        {"a portal's page, nothing taken", portalPage, std::nullopt, false, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedClient client([&c](const SentRequest& request, std::size_t) {
            const bool archive = request.url.ends_with("/archive/a.txt");
            if (request.method == "HEAD") {
                const auto& shown = archive ? c.taken : c.head;
                return shown ? shown : std::optional(answer(404));
            }
            if (request.method == "GET") {
                return std::optional(answer(404));
            }
            return std::optional(c.answer);
        });
        if (c.counts) {
            EXPECT_EQ(client->put("inbox/a.txt", asBytes(sent), {}, "archive/a.txt"), c.counts);
        } else {
            const auto error = captureError([&] { client->put("inbox/a.txt", asBytes(sent), {}, "archive/a.txt"); });
            EXPECT_THAT(std::string(error.what()), ::testing::EndsWith("the store holds no object of the size sent"));
        }
        EXPECT_EQ(methods(client), c.fetched ? "PUT HEAD GET HEAD" : "PUT HEAD HEAD");
        EXPECT_EQ(client.sent().back().url, "https://s3.example.test/quandrel/archive/a.txt");
    }

    // An object under the key, another one or one of another size, is no sign of a consumer: its place is not asked.
    for (const auto& shown : {objectOf(5, "v2.opaque"), objectOf(4, uuid)}) {
        ScriptedClient other([&](const SentRequest& request, std::size_t) {
            return request.method == "HEAD" ? shown : std::optional(tagged(uuid));
        });
        EXPECT_THROW(other->put("inbox/a.txt", asBytes(sent), {}, "archive/a.txt"), S3ClientError);
        EXPECT_EQ(methods(other), "PUT HEAD");
    }
}

TEST(S3ClientWriteTest, StartWithoutAnUploadIdAbortsNothing) {
    for (const std::string body :
         {"<Error>nope</Error>", "<UploadId>unterminated", "<UploadId></UploadId>", "<UploadId>\xff</UploadId>"}) {
        ScriptedClient client([&](const SentRequest&, std::size_t) { return answer(200, body); });
        expectParseError(client, S3Client::partSize, "CreateMultipartUpload missing UploadId");
        EXPECT_EQ(methods(client), "POST") << body;
    }
}

TEST(S3ClientWriteTest, PartWithoutATagAbortsTheUpload) {
    ScriptedClient client([server = MultipartServer()](const SentRequest& request, std::size_t index) {
        if (request.method == "PUT" && request.url.find("partNumber=2") != std::string::npos) {
            return std::optional(answer(200));
        }
        return server(request, index);
    });
    expectParseError(client, 2 * S3Client::partSize, "UploadPart 2 missing ETag");
    EXPECT_EQ(methods(client), "POST PUT PUT DELETE");
    EXPECT_EQ(client.sent().back().url, "https://s3.example.test/quandrel/k?uploadId=2~up%2Fid%2B1");
    EXPECT_FALSE(client.sent().back().hasBody);
}

TEST(S3ClientWriteTest, PartFailingEveryAttemptAbortsOnceAndReportsThePartsError) {
    bool abortFails = false;
    for (const bool failAbort : {false, true}) {
        abortFails = failAbort;
        ScriptedClient client([&, server = MultipartServer()](const SentRequest& request, std::size_t index) {
            if (request.method == "PUT" && request.url.find("partNumber=2") != std::string::npos) {
                return std::optional(answer(500, "part trouble"));
            }
            if (request.method == "DELETE" && abortFails) {
                return std::optional(answer(403, "abort refused"));
            }
            return server(request, index);
        });
        try {
            client->put("k", Bytes(S3Client::partSize + 5));
            FAIL() << "no error";
        } catch (const S3ClientError& error) {
            EXPECT_EQ(error.status(), 500);
            EXPECT_STREQ(error.what(), "R2 request failed (500): part trouble");
        }
        EXPECT_EQ(methods(client), "POST PUT PUT PUT PUT PUT PUT DELETE");
        EXPECT_EQ(client.sent().back().url, "https://s3.example.test/quandrel/k?uploadId=2~up%2Fid%2B1");
        EXPECT_EQ(client.waits->size(), 4u);
    }
}

// A store that stops answering mid-upload: the part waits out its attempts, the abort gets one, so the caller hears
// of the failure after one request's time-outs and not two.
TEST(S3ClientWriteTest, APartThatFailsForTheNetworkIsAbortedWithOneAttempt) {
    ScriptedClient client([server = MultipartServer()](const SentRequest& request, std::size_t index) {
        if (index >= 2) {
            throw HttpTransportError("Operation timed out after 300000 milliseconds", 28);
        }
        return server(request, index);
    });
    const auto error = captureError([&] { client->put("k", Bytes(2 * S3Client::partSize)); });
    EXPECT_EQ(error.kind(), S3ClientError::Kind::network);
    EXPECT_EQ(methods(client), "POST PUT PUT PUT PUT PUT PUT DELETE");
    EXPECT_EQ(client.sent().back().url, "https://s3.example.test/quandrel/k?uploadId=2~up%2Fid%2B1");
    EXPECT_EQ(client.waits->size(), 4u);
}

TEST(S3ClientWriteTest, FailedCompletionAborts) {
    ScriptedClient client([server = MultipartServer()](const SentRequest& request, std::size_t index) {
        if (request.method == "POST" && index > 0) {
            return std::optional(answer(400, "<Error><Code>InvalidPart</Code></Error>"));
        }
        return server(request, index);
    });
    EXPECT_THROW(client->put("k", Bytes(S3Client::partSize)), S3ClientError);
    EXPECT_EQ(methods(client), "POST PUT POST DELETE");
}

// A completion or a copy can fail after "200 OK" has been sent; the failure is then the body.
TEST(S3ClientWriteTest, ErrorDocumentsBehindASuccessStatusAreFailures) {
    const std::string failure = "<?xml version=\"1.0\"?>\n<Error><Code>InternalError</Code>"
                                "<Message>We encountered an internal error.</Message></Error>";
    ScriptedClient completion([&, server = MultipartServer()](const SentRequest& request, std::size_t index) {
        if (request.method == "POST" && index > 0) {
            return std::optional(answer(200, failure));
        }
        return server(request, index);
    });
    try {
        completion->put("k", Bytes(S3Client::partSize));
        FAIL() << "no error";
    } catch (const S3ClientError& error) {
        EXPECT_EQ(error.kind(), S3ClientError::Kind::http);
        EXPECT_EQ(error.status(), 200);
        EXPECT_EQ(error.payload(), failure);
    }
    EXPECT_EQ(methods(completion), "POST PUT POST DELETE");

    ScriptedClient copy([&](const SentRequest&, std::size_t) { return answer(200, failure); });
    EXPECT_THROW(copy->copy(S3Object{.key = "done/a"}, "archive/a"), S3ClientError);
}

TEST(S3ClientWriteTest, CopySendsTheSourceAndNoBody) {
    ScriptedClient client([](const SentRequest&, std::size_t) {
        // The test gateway writes the copy's tag without quotes; the body is not needed.
        return answer(200, "<CopyObjectResult><LastModified>2024-01-02T03:04:05.000Z</LastModified>"
                           "<ETag>abc</ETag></CopyObjectResult>");
    });
    client->copy(S3Object{.key = "inbox/a b.txt"}, "archive/a b.txt");
    ASSERT_EQ(client.sent().size(), 1u);
    const auto& copy = client.sent()[0];
    EXPECT_EQ(copy.method, "PUT");
    EXPECT_EQ(copy.url, "https://s3.example.test/quandrel/archive/a%20b.txt");
    EXPECT_EQ(copy.header("x-amz-copy-source"), "/quandrel/inbox/a%20b.txt");
    EXPECT_FALSE(copy.hasBody);
    EXPECT_FALSE(copy.hasHeader("x-amz-metadata-directive"));
    EXPECT_EQ(copy.header("x-amz-content-sha256"), S3Signing::emptyPayloadHash);
}

// The caller deletes the source once a copy counts, so a success status alone must not make it count.
TEST(S3ClientWriteTest, ACopyCountsOnlyWhenItsResultOrTheDestinationShowsIt) {
    const S3Object source{.key = "done/a.txt", .size = 5, .etag = "5d41402abc4b2a76b9719d911017c592"};
    const std::string unconfirmed =
        "The copy of done/a.txt to archive/a.txt is not confirmed: its answer is no copy result, and the store holds "
        "no copy";
    const HttpResponse portal = answer(200, "<html>portal</html>", {{"Content-Type", "text/html"}});
    const HttpResponse sameObject =
        answer(200, "", {{"Content-Length", "5"}, {"ETag", "\"5d41402abc4b2a76b9719d911017c592\""}});
    struct Case {
        const char* name;
        HttpResponse copy;
        std::optional<HttpResponse> head; // none: no HEAD may be sent
        std::string failure;              // empty when the copy counts
    };
    const Case cases[] = {
        {"the store's copy result", answer(200, "<CopyObjectResult><ETag>&quot;e&quot;</ETag></CopyObjectResult>"),
         std::nullopt, ""},
        {"a portal's page, nothing copied", portal, answer(404), unconfirmed},
        {"a portal's page, another object there", portal,
         answer(200, "", {{"Content-Length", "5"}, {"ETag", "\"0123456789abcdef0123456789abcdef\""}}), unconfirmed},
        {"a portal's page, an object of another size", portal,
         answer(200, "", {{"Content-Length", "6"}, {"ETag", "\"5d41402abc4b2a76b9719d911017c592\""}}), unconfirmed},
        {"a portal's page, an untagged object", portal, answer(200, "", {{"Content-Length", "5"}}), unconfirmed},
        {"a portal's page, the copy there", portal, sameObject, ""},
        {"a copy result without a tag, the copy there",
         answer(200, "<CopyObjectResult><ETag></ETag></CopyObjectResult>"), sameObject, ""},
        {"a body that is no XML", answer(200, "\xff not xml"), answer(404), unconfirmed},
        {"an empty body", answer(200), answer(404), unconfirmed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedClient client([&c](const SentRequest& request, std::size_t) {
            return std::optional(request.method == "HEAD" ? c.head.value_or(answer(500)) : c.copy);
        });
        if (c.failure.empty()) {
            EXPECT_NO_THROW(client->copy(source, "archive/a.txt"));
        } else {
            const auto error = captureError([&] { client->copy(source, "archive/a.txt"); });
            EXPECT_EQ(error.kind(), S3ClientError::Kind::parse);
            EXPECT_EQ(std::string(error.what()), c.failure);
        }
        ASSERT_EQ(methods(client), c.head ? "PUT HEAD" : "PUT");
        if (c.head) {
            EXPECT_EQ(client.sent()[1].url, "https://s3.example.test/quandrel/archive/a.txt");
        }
    }
}

TEST(S3ClientWriteTest, CopyErrorsPassThrough) {
    ScriptedClient client([](const SentRequest&, std::size_t) { return answer(404, "NoSuchKey"); });
    EXPECT_THROW(client->copy(S3Object{.key = "a"}, "b"), S3ClientError);
    EXPECT_EQ(client.sent().size(), 1u);
}

// The body of an upload read one piece at a time: the same requests as the whole body in memory, with each part
// asked for just before it is sent, so no more than one part is ever held.
class RecordingSource : public S3BodySource {
public:
    explicit RecordingSource(const Bytes& data, const ScriptedClient& client) : m_data(data), m_client(client) {}
    ByteView next(std::size_t length) override {
        m_asked.push_back({length, m_client.sent().size()});
        m_piece.assign(m_data.begin() + static_cast<std::ptrdiff_t>(m_offset),
                       m_data.begin() + static_cast<std::ptrdiff_t>(m_offset + length));
        m_offset += length;
        return m_piece;
    }
    // (length asked, requests sent before the ask)
    std::vector<std::pair<std::size_t, std::size_t>> m_asked;

private:
    const Bytes& m_data;
    const ScriptedClient& m_client;
    std::size_t m_offset = 0;
    Bytes m_piece;
};

TEST(S3ClientWriteTest, ABodyReadPieceByPieceGoesUpAsTheSameRequests) {
    Bytes data(20 * MiB);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 31 / 7);
    }
    ScriptedClient whole(MultipartServer{});
    whole->put("k", data, {{"quandrel-sig", "s"}});
    ScriptedClient streamed(MultipartServer{});
    RecordingSource source(data, streamed);
    streamed->put("k", std::int64_t(data.size()), source, {{"quandrel-sig", "s"}});

    ASSERT_EQ(streamed.sent().size(), whole.sent().size());
    for (std::size_t i = 0; i < whole.sent().size(); ++i) {
        EXPECT_EQ(streamed.sent()[i].url, whole.sent()[i].url);
        EXPECT_EQ(streamed.sent()[i].bodyText, whole.sent()[i].bodyText);
        EXPECT_EQ(streamed.sent()[i].header("content-length"), whole.sent()[i].header("content-length"));
    }
    // Each part is read after the previous one was sent: start, then one ask before each part.
    EXPECT_EQ(source.m_asked,
              (std::vector<std::pair<std::size_t, std::size_t>>{{8 * MiB, 1}, {8 * MiB, 2}, {4 * MiB, 3}}));

    ScriptedClient small(MultipartServer{});
    RecordingSource smallSource(data, small);
    small->put("k", 5, smallSource);
    EXPECT_EQ(methods(small), "PUT");
    EXPECT_EQ(small.sent()[0].bodyText, toString(ByteView(data).first(5)));
}

TEST(S3ClientWriteTest, ASourceThatFailsMidwayAbortsTheUpload) {
    struct FailingSource : S3BodySource {
        Bytes part = Bytes(S3Client::partSize, 1);
        int calls = 0;
        ByteView next(std::size_t length) override {
            if (++calls == 2) {
                throw std::runtime_error("the file got shorter");
            }
            return ByteView(part).first(length);
        }
    } source;
    ScriptedClient client(MultipartServer{});
    EXPECT_THROW(client->put("k", 2 * std::int64_t(S3Client::partSize), source), std::runtime_error);
    EXPECT_EQ(methods(client), "POST PUT DELETE");
}

} // namespace
} // namespace quandrel
