#pragma once

// AWS Signature Version 4 for the storage client: stateless functions that take the time as an argument, so
// every step can be checked offline.

#include "Quandrel/core/util/Bytes.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quandrel::S3Signing {

// Header names as the caller wrote them; every entry is sent and signed.
using Headers = std::map<std::string, std::string>;
// Query pairs in any order; the canonical query sorts them.
using Query = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view algorithm = "AWS4-HMAC-SHA256";
inline constexpr std::string_view service = "s3";
inline constexpr std::string_view scopeTerminator = "aws4_request";
inline constexpr std::string_view keyPrefix = "AWS4";
inline constexpr std::string_view emptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Percent-encodes every UTF-8 byte except A-Z a-z 0-9 - . _ ~ (and "/" unless encodeSlash).
std::string uriEncode(std::string_view text, bool encodeSlash);

// Encoded pairs sorted by name, then value, joined as name=value with "&"; "" for no pairs.
std::string canonicalQuery(const Query& query);

struct CanonicalHeaders {
    std::string text;        // "name:value\n" for every header, sorted by name
    std::string signedNames; // the sorted names joined with ";"
};
CanonicalHeaders canonicalHeaders(const Headers& headers);

struct Timestamps {
    std::string amzDate;   // 20240102T030405Z
    std::string dateStamp; // 20240102
};
Timestamps timestamps(std::chrono::system_clock::time_point time);

Bytes signingKey(std::string_view secretKey, std::string_view dateStamp, std::string_view region,
                 std::string_view service);

// Everything one attempt needs.
struct Request {
    std::string_view method;
    std::string_view canonicalPath;
    std::string_view canonicalQuery;
    Headers headers;
    std::optional<ByteView> body;
    std::string_view host; // the URL's host name, without any port
    std::string_view accessKey;
    std::string_view secretKey;
    std::string_view region;
};

struct Signed {
    // The caller's headers plus host, x-amz-date, x-amz-content-sha256 and Authorization.
    Headers headers;
    std::string canonicalRequest;
    std::string stringToSign;
    std::string signature;
};

// Signs one attempt at `now`. Never fails: a useless key still gives a signature the server refuses.
Signed sign(Request request, std::chrono::system_clock::time_point now);

} // namespace quandrel::S3Signing
