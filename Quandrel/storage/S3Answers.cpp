/*
 * Judges whether the store's answers prove what S3Client is about to record. An upload is settled
 * by confirmsUpload or, failing that, by storedObject and showsTaken on a HEAD; a copy by its
 * result document or showsCopyOf. For a fetch, checkFetched compares length and MD5 with the
 * answer, and a wrong MD5 leads to a second fetch judged by fetchedTwice. MeasuringSink supplies
 * both measures when the body goes to a sink, and is the one piece here that keeps state between
 * calls.
 */
#include "Quandrel/storage/S3Answers.h"

#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/core/net/PercentEncoding.h"
#include "Quandrel/core/util/Decimal.h"
#include "Quandrel/core/util/Unicode.h"
#include "Quandrel/storage/EntityTag.h"
#include "Quandrel/storage/S3ClientError.h"
#include "Quandrel/storage/S3Dates.h"
#include "Quandrel/storage/XmlReader.h"

namespace quandrel::S3Answers {

namespace {

constexpr std::string_view metadataPrefix = "x-amz-meta-";

// Whether a HEAD's answer shows an object of `size` bytes: a length of decimal digits only, and that length.
bool showsSize(const HttpResponse& head, std::uint64_t size) {
    // A missing or unreadable length is no match, so it cannot pass for an object of 0 bytes.
    const auto length = head.header("Content-Length");
    const auto count = length ? Decimal::integer(*length) : std::nullopt;
    return count && static_cast<std::uint64_t>(*count) == size;
}

} // namespace

std::string bodyText(ByteView body) {
    auto text = toString(body);
    return Unicode::isValidUtf8(text) ? text : std::string();
}

std::optional<std::string> unquotedHeader(const HttpResponse& response, std::string_view name) {
    if (auto value = response.header(name)) {
        return EntityTag::unquoted(*value);
    }
    return std::nullopt;
}

std::optional<std::string> headerTag(const HttpResponse& response) {
    auto tag = unquotedHeader(response, "ETag");
    if (tag && tag->empty()) {
        tag.reset();
    }
    return tag;
}

void throwIfErrorDocument(const HttpResponse& response) {
    // Taking such an answer for success would let the caller delete a copy's source.
    if (XmlReader::rootElement(response.body) == "Error") {
        // S3Client::request returns success answers only, so the error carries a 2xx status, and
        // callers that look for 404 do not mistake it for a missing object.
        throw S3ClientError::http(response.status, bodyText(response.body));
    }
}

ResultDocument resultDocument(ByteView body) {
    const auto document = XmlReader::rootAndChild(body, "ETag");
    if (!document) {
        // The empty root matches no expected name, so S3Client::copy goes on to check the
        // destination with a HEAD.
        return {};
    }
    ResultDocument result{document->root, std::nullopt};
    if (document->text) {
        if (auto tag = EntityTag::unquoted(*document->text); !tag.empty()) {
            result.tag = std::move(tag);
        }
    }
    return result;
}

bool hasStoreEncryption(const HttpResponse& response) {
    if (const auto encryption = response.header("x-amz-server-side-encryption")) {
        const auto scheme = Unicode::toLower(*encryption);
        // Other schemes, such as "AES256", do not count here, so a tag sent with them may still be
        // compared as an MD5.
        if (scheme == "aws:kms" || scheme == "aws:kms:dsse") {
            return true;
        }
    }
    return response.header("x-amz-server-side-encryption-customer-algorithm").has_value();
}

std::optional<std::string> plainMd5Tag(const HttpResponse& response) {
    auto tag = unquotedHeader(response, "ETag");
    // A multipart tag such as 32 digits followed by "-2" has 34 characters and is turned away by
    // the length check.
    if (!tag || !EntityTag::isMd5Hex(*tag) || hasStoreEncryption(response)) {
        return std::nullopt;
    }
    return Unicode::toLower(*tag);
}

std::optional<std::string> multipartTag(const std::vector<std::string>& partTags) {
    Crypto::Md5Stream digests;
    for (const auto& tag : partTags) {
        // Tags must come unquoted: the quotes alone would make 34 characters and no tag could be
        // worked out.
        if (!EntityTag::isMd5Hex(tag)) {
            return std::nullopt;
        }
        std::uint8_t digest[16];
        for (std::size_t i = 0; i < sizeof digest; ++i) {
            // Two digits make one byte: "a7" gives 10 * 16 + 7 = 167. The outer MD5 runs over
            // these 16 raw bytes per part, in part order, not over the hex text.
            digest[i] = static_cast<std::uint8_t>(PercentEncoding::hexDigitValue(tag[2 * i]) * 16 +
                                                  PercentEncoding::hexDigitValue(tag[2 * i + 1]));
        }
        digests.update(ByteView(digest, sizeof digest));
    }
    return digests.finishHex() + "-" + std::to_string(partTags.size());
}

bool SentTags::includes(std::string_view tag) const {
    const auto lowered = Unicode::toLower(tag);
    // Only the argument is lowered, so both fields must already be in lower case.
    return lowered == bodyMd5 || (partsTag && lowered == *partsTag);
}

bool confirmsUpload(const HttpResponse& answer, const std::optional<std::string>& tag, const SentTags& sent) {
    // Without a tag even an encrypted answer confirms nothing, and the caller has to look at the
    // object.
    return tag && (hasStoreEncryption(answer) || sent.includes(*tag));
}

Stored storedObject(const std::optional<HttpResponse>& head, std::uint64_t size,
                    const std::optional<std::string>& namedTag, const SentTags& sent) {
    if (!head || !showsSize(*head, size)) {
        return Stored::noObject;
    }
    const auto tag = headerTag(*head);
    // The tag that the upload's answer named is the store's once the object shows it, whatever its form; a page's tag
    // names nothing the store holds.
    if (namedTag) {
        // A HEAD without a tag differs from the named one and so gives otherObject. The comparison
        // is exact, including case.
        return tag == namedTag ? Stored::sent : Stored::otherObject;
    }
    // A tag the bytes sent get says the object is theirs. Any other says nothing for sure: stores tag by formulas of
    // their own, and an earlier object of the same size under the key must not pass for the one sent.
    return tag && sent.includes(*tag) ? Stored::sent : Stored::unknown;
}

bool showsTaken(const std::optional<HttpResponse>& head, std::uint64_t size, const std::optional<std::string>& namedTag,
                const SentTags& sent) {
    if (!head || !showsSize(*head, size)) {
        return false;
    }
    const auto tag = headerTag(*head);
    // Unlike in storedObject, a named tag that does not match still leaves room for a tag worked
    // out from the bytes.
    return tag && ((namedTag && tag == namedTag) || sent.includes(*tag));
}

bool showsCopyOf(const std::optional<HttpResponse>& head, const S3Object& source) {
    // A source listed without a tag can never be confirmed, since equal size alone proves no copy.
    if (!head || !showsSize(*head, static_cast<std::uint64_t>(source.size)) || !source.etag) {
        return false;
    }
    return unquotedHeader(*head, "ETag") == source.etag;
}

void MeasuringSink::begin() {
    m_count = 0;
    m_hashing = true;
    // Finishing drops what an earlier, broken-off send had hashed; otherwise a retry's MD5 would
    // cover both bodies.
    m_md5.finishHex();
    m_inner.begin();
}

void MeasuringSink::answered(const HttpResponse& response) {
    m_hashing = plainMd5Tag(response).has_value();
    m_inner.answered(response);
}

void MeasuringSink::write(ByteView bytes) {
    // The inner sink goes first: if it throws, the piece is neither hashed nor counted.
    m_inner.write(bytes);
    if (m_hashing) {
        m_md5.update(bytes);
    }
    m_count += static_cast<std::int64_t>(bytes.size());
}

std::optional<std::string> checkFetched(const std::string& key, const FetchedAnswer& fetched) {
    const HttpResponse& response = fetched.response;
    // An announced length of -1 means none was given, and the check is skipped.
    if (response.expectedContentLength >= 0 && fetched.receivedBytes != response.expectedContentLength) {
        throw S3ClientError::parse("Fetched " + key + " is not the stored object: its length is not the one announced");
    }
    if (const auto tag = plainMd5Tag(response)) {
        if (fetched.md5 != *tag) {
            return fetched.md5;
        }
    }
    return std::nullopt;
}

S3GetResult fetchedTwice(const std::string& key, const std::string& firstMd5, const FetchedAnswer& second) {
    // The second answer passes the same length check as the first and is compared with its own
    // tag, not the first answer's.
    const auto md5 = checkFetched(key, second);
    if (md5 && *md5 != firstMd5) {
        throw S3ClientError::parse("Fetched " + key + " is not the stored object: its MD5 is not its entity tag");
    }
    S3GetResult result = describeFetched(second.response, second.receivedBytes);
    result.tagIsNotMd5 = md5.has_value();
    return result;
}

S3GetResult describeFetched(const HttpResponse& response, std::int64_t receivedBytes) {
    S3GetResult result;
    for (const auto& [name, value] : response.headers) {
        auto lowered = Unicode::toLower(name);
        if (lowered.starts_with(metadataPrefix)) {
            // "X-Amz-Meta-Name" is stored as "name"; a later header with the same lowered name
            // replaces the earlier value.
            result.metadata[lowered.substr(metadataPrefix.size())] = value;
        }
    }
    result.etag = unquotedHeader(response, "ETag");
    if (const auto modified = response.header("Last-Modified")) {
        result.lastModifiedMs = S3Dates::httpDateMs(*modified);
    }
    // An announced length of 0 or -1 falls back to the bytes counted.
    result.contentLength = response.expectedContentLength >= 1 ? response.expectedContentLength : receivedBytes;
    return result;
}

} // namespace quandrel::S3Answers
