#pragma once

// What the engine knows of one local file or bucket object at one moment, and its stored JSON form.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace quandrel {

struct FileStamp {
    std::int64_t size = 0;
    std::int64_t mtimeMs = 0;               // milliseconds since 1970-01-01 00:00 UTC
    std::optional<std::string> etag;        // set on bucket objects
    std::optional<std::string> contentHash; // set on local files: lower-case hex SHA-256

    bool operator==(const FileStamp&) const = default;
};

// Stamps keyed by relative name, or by snapshot key ("<folder>/<name>", "reupload:inbox/<name>").
using StampMap = std::map<std::string, FileStamp>;

// A stored stamp that cannot be read back: not an object, "size" or "mtimeMs" missing or not an integer,
// "etag" or "contentHash" neither a string nor null.
class FileStampDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Keys "size", "mtimeMs", "etag", "contentHash"; an absent optional is left out.
void to_json(nlohmann::json& json, const FileStamp& stamp);
// Throws FileStampDecodeError and nothing else. Unknown keys are ignored; a null optional reads as absent.
void from_json(const nlohmann::json& json, FileStamp& stamp);

} // namespace quandrel
