#pragma once

#include "Quandrel/core/util/Bytes.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quandrel {

// One fetched object.
struct S3GetResult {
    Bytes data;
    // Each "x-amz-meta-" response header under its lower-cased name without that prefix.
    std::map<std::string, std::string> metadata;
    // The ETag header without its surrounding double quotes; none when the header is absent.
    std::optional<std::string> etag;
    std::int64_t lastModifiedMs = 0;
    // The announced length when it is 1 or more, else the number of body bytes received.
    std::int64_t contentLength = 0;
    // The tag has an MD5's form but is not the body's MD5, and a second fetch brought the same bytes: the store
    // tags its objects in a way of its own, and the body is the object it holds.
    bool tagIsNotMd5 = false;
};

} // namespace quandrel
