#include "Quandrel/storage/ListBucketParser.h"

#include "Quandrel/core/net/PercentEncoding.h"
#include "Quandrel/core/util/Decimal.h"
#include "Quandrel/core/util/Unicode.h"
#include "Quandrel/storage/EntityTag.h"
#include "Quandrel/storage/S3ClientError.h"
#include "Quandrel/storage/S3Dates.h"

#include <algorithm>

namespace quandrel {

namespace {

// A decimal integer with an optional sign; 0 for anything else, or for what does not fit 64 bits.
std::int64_t decimalOrZero(std::string_view text) {
    return Decimal::integer(text, Decimal::Sign::allowed).value_or(0);
}

std::string valueOf(const std::map<std::string, std::string>& values, const std::string& name,
                    std::string_view fallback = "") {
    const auto found = values.find(name);
    return found == values.end() ? std::string(fallback) : found->second;
}

} // namespace

void ListBucketParser::startElement(std::string_view name) {
    text.clear();
    if (name == "Contents") {
        if (contents.size() >= maxEntries) {
            throw S3ClientError::parse("ListObjectsV2 response holds more than the " + std::to_string(maxEntries) +
                                       " entries asked for");
        }
        inContents = true;
        current.clear();
    }
}

void ListBucketParser::characters(std::string_view data) {
    text += data;
}

void ListBucketParser::endElement(std::string_view name) {
    auto value = Unicode::trim(text);
    if (!inContents) {
        if (name == "NextContinuationToken") {
            nextToken = std::move(value);
        } else if (name == "IsTruncated") {
            isTruncated = Unicode::toLower(value) == "true";
        } else if (name == "EncodingType") {
            encodingType = Unicode::toLower(value);
        }
    } else {
        // Only the children an entry is built from are kept: an entry of many other names would otherwise hold
        // each of them until it ends. A key is the object's name to the byte: white space at its ends is part of
        // it, and a trimmed key would name an object that does not exist.
        if (name == "Key") {
            current.insert_or_assign(std::string(name), std::move(text));
        } else if (name == "Size" || name == "LastModified" || name == "ETag") {
            current.insert_or_assign(std::string(name), std::move(value));
        } else if (name == "Contents") {
            // An entry without a key names no object; it can only take room.
            if (const auto key = current.find("Key"); key == current.end() || key->second.empty()) {
                throw S3ClientError::parse("ListObjectsV2 response has an entry without a key");
            }
            contents.push_back(objectFrom(current));
            inContents = false;
        }
    }
    text.clear();
}

S3Object ListBucketParser::objectFrom(const std::map<std::string, std::string>& values) {
    S3Object object;
    object.key = valueOf(values, "Key");
    object.size = decimalOrZero(valueOf(values, "Size", "0"));
    object.lastModifiedMs = S3Dates::listingTimeMs(valueOf(values, "LastModified"));
    auto etag = EntityTag::unquoted(valueOf(values, "ETag"));
    if (!etag.empty()) {
        object.etag = std::move(etag);
    }
    return object;
}

std::optional<std::string> ListBucketParser::decodeUrlKey(std::string_view encoded) {
    std::string spaced(encoded);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return PercentEncoding::decode(spaced);
}

} // namespace quandrel
