/*
 * Computes the headers that authenticate one storage request under AWS Signature Version 4. sign()
 * drives the work: it derives the time strings, hashes the body, adds the headers to be signed,
 * and builds the canonical request. The hash of that request goes into the string to sign, which
 * is signed with a key derived from the secret, date, region and service. Path and query enter as
 * ready-made canonical text, for which uriEncode() and canonicalQuery() are the building blocks.
 * No state is kept between calls.
 */
#include "Quandrel/storage/S3Signing.h"

#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/core/util/Iso8601.h"
#include "Quandrel/core/util/Unicode.h"

#include <algorithm>
#include <utility>

namespace quandrel::S3Signing {

namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Header texts are normally ASCII; bytes that are not UTF-8 are left exactly as they are, so what is signed
// still matches what is sent.
std::string lowerName(std::string_view name) {
    if (Unicode::isValidUtf8(name)) {
        return Unicode::toLower(name);
    }
    std::string lowered(name);
    // Only A-Z change, so bytes of 0x80 and above pass through untouched.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
    return lowered;
}

std::string trimmedValue(std::string_view value) {
    if (Unicode::isValidUtf8(value)) {
        return Unicode::trim(value);
    }
    constexpr std::string_view asciiSpace = " \t\n\v\f\r";
    const auto first = value.find_first_not_of(asciiSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    // A non-space character exists at this point, so the second search cannot fail. For "  a b "
    // the ends are 2 and 4, giving the 3 characters "a b".
    return std::string(value.substr(first, value.find_last_not_of(asciiSpace) - first + 1));
}

} // namespace

std::string uriEncode(std::string_view text, bool encodeSlash) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char ch : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and `c >> 4` would index
        // before the table. As unsigned it gives digits 12 and 3, hence "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c) || (c == '/' && !encodeSlash)) {
            encoded.push_back(ch);
        } else {
            encoded.push_back('%');
            encoded.push_back(digits[c >> 4]);
            encoded.push_back(digits[c & 0x0F]);
        }
    }
    return encoded;
}

std::string canonicalQuery(const Query& query) {
    Query encoded;
    encoded.reserve(query.size());
    for (const auto& [name, value] : query) {
        encoded.emplace_back(uriEncode(name, true), uriEncode(value, true));
    }
    // Sorting has to follow encoding, because escapes change the order: "a-" sorts before "a:",
    // but "a%3A" sorts before "a-".
    std::sort(encoded.begin(), encoded.end());
    std::string text;
    for (const auto& [name, value] : encoded) {
        if (!text.empty()) {
            text += '&';
        }
        text += name;
        text += '=';
        text += value;
    }
    return text;
}

CanonicalHeaders canonicalHeaders(const Headers& headers) {
    std::map<std::string, std::string> merged;
    for (const auto& [name, value] : headers) {
        // Names that differ only in case meet in one entry, their values joined with commas in the
        // order of the original map: "X-A" = " 1 " and "x-a" = "2" become "x-a:1,2".
        auto [entry, inserted] = merged.try_emplace(lowerName(name), trimmedValue(value));
        if (!inserted) {
            entry->second += ',';
            entry->second += trimmedValue(value);
        }
    }
    CanonicalHeaders canonical;
    for (const auto& [name, value] : merged) {
        canonical.text.append(name).append(":").append(value).append("\n");
        if (!canonical.signedNames.empty()) {
            canonical.signedNames += ';';
        }
        canonical.signedNames += name;
    }
    return canonical;
}

Timestamps timestamps(std::chrono::system_clock::time_point time) {
    // The extended form without its separators: 2024-01-02T03:04:05Z becomes 20240102T030405Z.
    std::string amzDate = iso8601(time);
    std::erase_if(amzDate, [](char c) { return c == '-' || c == ':'; });
    // Cutting the date from the same string keeps both values on one day, even around midnight.
    std::string dateStamp = amzDate.substr(0, 8);
    return {std::move(amzDate), std::move(dateStamp)};
}

Bytes signingKey(std::string_view secretKey, std::string_view dateStamp, std::string_view region,
                 std::string_view service) {
    // Each HMAC result is the key of the next step, so the order of date, region, service and
    // terminator is fixed. Nothing of the request itself goes in.
    const std::string initial = std::string(keyPrefix) + std::string(secretKey);
    auto key = Crypto::hmacSha256(initial, dateStamp);
    key = Crypto::hmacSha256(key, asBytes(region));
    key = Crypto::hmacSha256(key, asBytes(service));
    return Crypto::hmacSha256(key, asBytes(scopeTerminator));
}

Signed sign(Request request, std::chrono::system_clock::time_point now) {
    const auto [amzDate, dateStamp] = timestamps(now);
    const auto payloadHash = request.body ? Crypto::sha256Hex(*request.body) : std::string(emptyPayloadHash);

    Signed result;
    result.headers = std::move(request.headers);
    // These are set before canonicalHeaders() runs so that the signature covers them.
    result.headers["host"] = std::string(request.host);
    result.headers["x-amz-date"] = amzDate;
    result.headers["x-amz-content-sha256"] = payloadHash;

    const auto canonical = canonicalHeaders(result.headers);
    // `canonical.text` already ends in a newline; the one added after it makes the blank line the
    // format requires before the signed names.
    result.canonicalRequest = std::string(request.method) + '\n' + std::string(request.canonicalPath) + '\n' +
                              std::string(request.canonicalQuery) + '\n' + canonical.text + '\n' +
                              canonical.signedNames + '\n' + payloadHash;

    // The scope must name the same date, region and service as the signing key, for example
    // 20240102/<region>/s3/aws4_request.
    const auto scope =
        dateStamp + '/' + std::string(request.region) + '/' + std::string(service) + '/' + std::string(scopeTerminator);
    result.stringToSign =
        std::string(algorithm) + '\n' + amzDate + '\n' + scope + '\n' + Crypto::sha256Hex(result.canonicalRequest);

    const auto key = signingKey(request.secretKey, dateStamp, request.region, service);
    result.signature = Crypto::hmacSha256Hex(key, asBytes(result.stringToSign));
    // Added last because it carries the signature, and so cannot be among the signed headers.
    result.headers["Authorization"] = std::string(algorithm) + " Credential=" + std::string(request.accessKey) + '/' +
                                      scope + ", SignedHeaders=" + canonical.signedNames +
                                      ", Signature=" + result.signature;
    return result;
}

} // namespace quandrel::S3Signing
