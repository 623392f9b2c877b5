#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quandrel {

// One entry of a bucket listing.
struct S3Object {
    std::string key;
    std::int64_t size = 0;
    std::int64_t lastModifiedMs = 0;
    // Without its surrounding double quotes; none when that leaves nothing.
    std::optional<std::string> etag{};

    bool operator==(const S3Object&) const = default;
};

} // namespace quandrel
