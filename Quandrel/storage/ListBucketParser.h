#pragma once

// Reads one ListObjectsV2 page from the XML reader's events. A new parser is made for every page.

#include "Quandrel/storage/S3Object.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quandrel {

struct ListBucketParser {
    std::vector<S3Object> contents;
    std::optional<std::string> nextToken;
    bool isTruncated = false;
    // The child elements of the entry being read.
    std::map<std::string, std::string> current;
    // The character data since the last tag.
    std::string text;
    bool inContents = false;

    void startElement(std::string_view name);
    void characters(std::string_view data);
    void endElement(std::string_view name);

    // The entry that `current` describes.
    static S3Object objectFrom(const std::map<std::string, std::string>& values);
};

} // namespace quandrel
