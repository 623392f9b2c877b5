#pragma once

// What an answer of the store shows, checked before anything is recorded from it: error documents behind a success
// status, the result documents of a copy and a multipart completion, entity tags and the bytes they stand for, the
// object a HEAD shows after an upload or a copy, and a fetched body against the answer that announced it. Anything
// in the way (a captive portal, a proxy's page) can answer in the store's place; these checks tell its answers from
// the store's own.

#include "Quandrel/core/crypto/BackgroundDigest.h"
#include "Quandrel/core/net/HttpBodySink.h"
#include "Quandrel/core/net/HttpTransport.h"
#include "Quandrel/core/util/Bytes.h"
#include "Quandrel/storage/S3GetResult.h"
#include "Quandrel/storage/S3Object.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quandrel::S3Answers {

// Error bodies that are not UTF-8 are shown as nothing rather than as mangled text.
std::string bodyText(ByteView body);

// A header's value with every double quote removed from both ends; none when the header is absent.
std::optional<std::string> unquotedHeader(const HttpResponse& response, std::string_view name);

// The answer's entity tag, unquoted; none when it names none or an empty one.
std::optional<std::string> headerTag(const HttpResponse& response);

// A copy or a multipart completion can fail after the server has sent "200 OK"; the failure then arrives as an
// <Error> document in the body, thrown here as the S3ClientError of that status.
void throwIfErrorDocument(const HttpResponse& response);

// What a copy's or a multipart completion's answer says of the object it made: the name of the document's root and
// the ETag element directly inside it, XML entities resolved, quotes removed (none when there is no non-empty one).
// Nothing for a document that is not well-formed.
struct ResultDocument {
    std::string root;
    std::optional<std::string> tag;
};
ResultDocument resultDocument(ByteView body);

// The answer's entity tag when it is the MD5 of the body: 32 hexadecimal digits and no encryption that makes it
// something else (hasStoreEncryption). Lower-cased; none otherwise.
std::optional<std::string> plainMd5Tag(const HttpResponse& response);

// The tag a store gives a multipart object: the MD5 of its parts' binary MD5s, "-" and their number. None when a
// part's tag is no MD5 (an opaque tag of some store), since then nothing can be worked out.
std::optional<std::string> multipartTag(const std::vector<std::string>& partTags);

// The tags a store can give the bytes of one upload, in lower case: the MD5 of the whole body (a single request's
// tag, and the tag some stores give a multipart object too) and, for a multipart upload, the tag worked out from its
// parts' tags.
struct SentTags {
    std::string bodyMd5;
    // For a multipart upload whose parts' tags are MD5s; none otherwise.
    std::optional<std::string> partsTag;

    // Whether `tag` is one of these.
    bool includes(std::string_view tag) const;
};

// Whether the store's encryption header is on the answer: server-side encryption with KMS or the customer's keys.
// No page of a proxy or a portal sends one.
bool hasStoreEncryption(const HttpResponse& response);

// Whether an upload's answer confirms it by itself: its tag is one the bytes sent get, or the answer carries the
// store's encryption header, so it is the store's own, whose tag is then no digest. A tag that a page carries does
// not.
bool confirmsUpload(const HttpResponse& answer, const std::optional<std::string>& tag, const SentTags& sent);

// What a HEAD after an upload shows: the object sent; no object of the size sent (none there, or another size);
// an object of that size that is not the one sent (a tag other than the one the upload's answer named); or, when the
// answer named no tag, an object of that size whose tag is none of the sent bytes' tags (another formula, an opaque
// tag, none, or another object's): only its bytes can tell.
enum class Stored { sent, noObject, otherObject, unknown };
Stored storedObject(const std::optional<HttpResponse>& head, std::uint64_t size,
                    const std::optional<std::string>& namedTag, const SentTags& sent);

// Whether a HEAD of the place where the object's consumer moves what it takes shows the object sent: the size sent
// and the tag the upload's answer named, or a tag the bytes sent get.
bool showsTaken(const std::optional<HttpResponse>& head, std::uint64_t size, const std::optional<std::string>& namedTag,
                const SentTags& sent);

// Whether a HEAD shows a copy of `source`: its size and its tag.
bool showsCopyOf(const std::optional<HttpResponse>& head, const S3Object& source);

// What reaches the caller's sink, measured as it passes: its length, for a body whose length was not announced and
// for the check of one that was, and its MD5, for the check against the entity tag. The MD5 is left out when the
// answer's tag is no MD5 of the bytes (a multipart object's, say), and a large body is hashed beside the receive
// rather than on its thread. Each send begins both again.
class MeasuringSink : public HttpBodySink {
public:
    explicit MeasuringSink(HttpBodySink& inner) : m_inner(inner) {}
    void begin() override;
    void answered(const HttpResponse& response) override;
    void write(ByteView bytes) override;
    std::int64_t count() const { return m_count; }
    std::string md5() { return m_md5.finishHex(); }

private:
    HttpBodySink& m_inner;
    std::int64_t m_count = 0;
    bool m_hashing = true;
    Crypto::BackgroundDigest m_md5{Crypto::DigestStream::Algorithm::md5};
};

// One answer to a fetch: the response (with the body, unless a sink took it), the number of body bytes received and
// their MD5 in hex, which counts only when the answer's tag is an MD5 (plainMd5Tag).
struct FetchedAnswer {
    HttpResponse response;
    std::int64_t receivedBytes = 0;
    std::string md5;
};

// A fetched body counts only when it is the object its answer describes: as long as the answer announced (anything
// else, a proxy's rewrite or a body cut on the way, is refused with S3ClientError::parse before the caller keeps or
// records any of it), and, when the tag is the MD5 of the bytes, with that MD5. Returns the body's MD5 when the tag
// has an MD5's form that the body does not get: a body damaged on the way, or the object of a store whose tags are
// not MD5s of its objects, which only a second fetch can tell apart (see fetchedTwice). None when the body is whole.
std::optional<std::string> checkFetched(const std::string& key, const FetchedAnswer& fetched);

// After a first fetch whose body's MD5 (`firstMd5`) was not its tag: the second fetch's body counts when it has its
// tag's MD5, or when it has the first one's bytes (the same MD5), as a store gives the bytes it holds every time;
// its result then says that the tag is not the MD5 (S3GetResult::tagIsNotMd5). Other bytes again are refused with
// S3ClientError::parse.
S3GetResult fetchedTwice(const std::string& key, const std::string& firstMd5, const FetchedAnswer& second);

// The fetched object's metadata, tag, time and length as its answer gives them; the body is the caller's.
S3GetResult describeFetched(const HttpResponse& response, std::int64_t receivedBytes);

} // namespace quandrel::S3Answers
