#pragma once

// Reads one ListObjectsV2 page from the XML reader's events. A new parser is made for every page.

#include "Quandrel/storage/S3Object.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quandrel {

struct ListBucketParser {
    // The entries a page may hold: the listing asks for this many at most. A page with more, or with an entry that
    // names no key, is refused (S3ClientError::parse) where it goes wrong, before the rest of it takes memory.
    static constexpr std::size_t maxEntries = 1000;

    std::vector<S3Object> contents;
    std::optional<std::string> nextToken;
    bool isTruncated = false;
    // The page's "EncodingType": "url" when the keys arrive percent-encoded.
    std::string encodingType;
    // The child elements of the entry being read that an entry is built from (Key, Size, LastModified, ETag).
    std::map<std::string, std::string> current;
    // The character data since the last tag.
    std::string text;
    bool inContents = false;

    void startElement(std::string_view name);
    void characters(std::string_view data);
    void endElement(std::string_view name);

    // The entry that `current` describes; its key may be empty.
    static S3Object objectFrom(const std::map<std::string, std::string>& values);

    // A key of a page listed with "encoding-type=url": every "%XX" stands for its byte and "+" for a space (the
    // server writes a plus sign as "%2B"). None when an escape is malformed or the key is not UTF-8.
    static std::optional<std::string> decodeUrlKey(std::string_view encoded);
};

} // namespace quandrel
