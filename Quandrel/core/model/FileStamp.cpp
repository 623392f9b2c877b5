/*
 * Converts a file stamp to and from JSON. Writing emits both numbers and whichever optional texts
 * are set; reading goes through two helpers that turn a missing number or a mistyped value into a
 * decode error naming the key.
 */
#include "Quandrel/core/model/FileStamp.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace quandrel {

namespace {

std::int64_t requiredInteger(const nlohmann::json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end()) {
        throw FileStampDecodeError(std::string("File stamp lacks \"") + key + "\".");
    }
    // is_number_integer is also true for unsigned values, so those are excluded here and
    // range-checked below.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
        return it->get<std::int64_t>();
    }
    // Non-negative integers parse as unsigned; those above the signed range do not fit.
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        // The cast cannot overflow: 9223372036854775807 still gets here, while one more falls
        // through to the throw, as does a fraction such as 1.5.
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    }
    throw FileStampDecodeError(std::string("File stamp \"") + key + "\" is not a 64-bit integer.");
}

std::optional<std::string> optionalText(const nlohmann::json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        throw FileStampDecodeError(std::string("File stamp \"") + key + "\" is not a string.");
    }
    return it->get<std::string>();
}

} // namespace

void to_json(nlohmann::json& json, const FileStamp& stamp) {
    json = nlohmann::json::object();
    json["size"] = stamp.size;
    json["mtimeMs"] = stamp.mtimeMs;
    if (stamp.etag) {
        json["etag"] = *stamp.etag;
    }
    if (stamp.contentHash) {
        json["contentHash"] = *stamp.contentHash;
    }
}

void from_json(const nlohmann::json& json, FileStamp& stamp) {
    // find on a non-object yields end, so without this check an array would be reported as lacking
    // "size".
    if (!json.is_object()) {
        throw FileStampDecodeError("File stamp is not a JSON object.");
    }
    // All four reads finish before the assignment, so a decode error leaves the caller's stamp as
    // it was.
    stamp = FileStamp{requiredInteger(json, "size"), requiredInteger(json, "mtimeMs"), optionalText(json, "etag"),
                      optionalText(json, "contentHash")};
}

} // namespace quandrel
