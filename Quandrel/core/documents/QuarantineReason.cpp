/*
 * Reads a quarantine reason in two ways and writes the typed form back. QuarantineReason::decode()
 * parses strictly and goes through fromJson(), where an unknown code is a failure;
 * QuarantineReasonDocument::read() keeps whatever texts it finds and does not look the code up.
 * The code table serves both the strict reading and toJson().
 */
#include "Quandrel/core/documents/QuarantineReason.h"

#include "Quandrel/core/util/RawValueTable.h"
#include "Quandrel/core/util/StrictJson.h"

#include <nlohmann/json.hpp>

namespace quandrel {

namespace {

constexpr RawValueTable<QuarantineReasonCode, 7> reasonCodes{{{
    {QuarantineReasonCode::unsigned_, "unsigned"},
    {QuarantineReasonCode::unknownDevice, "unknown_device"},
    {QuarantineReasonCode::tooLarge, "too_large"},
    {QuarantineReasonCode::disallowedType, "disallowed_type"},
    {QuarantineReasonCode::contentCheck, "content_check"},
    {QuarantineReasonCode::unknownSource, "unknown_source"},
    {QuarantineReasonCode::unknownSender, "unknown_sender"},
}}};

using Reader = StrictJson<QuarantineReasonDecodeError>;

// A missing member and one of another type give the same result, so a number under "code" does not
// cost the reader a good "message".
std::optional<std::string> textMember(const nlohmann::json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

} // namespace

std::string_view QuarantineReasonCodes::rawValue(QuarantineReasonCode code) {
    return reasonCodes.rawValue(code);
}

std::optional<QuarantineReasonCode> QuarantineReasonCodes::fromRaw(std::string_view raw) {
    return reasonCodes.fromRaw(raw);
}

QuarantineReason QuarantineReason::decode(std::string_view document) {
    return fromJson(Reader("quarantine reason").parse(document));
}

QuarantineReason QuarantineReason::fromJson(const nlohmann::json& json) {
    const Reader read("quarantine reason");
    read.object(json, "the document");
    const std::string codeText = read.string(json, "code");
    const auto code = QuarantineReasonCodes::fromRaw(codeText);
    // The dereference below relies on fail() not returning.
    if (!code) {
        read.fail("unknown code \"" + codeText + "\"");
    }
    return {*code, read.string(json, "message")};
}

nlohmann::json QuarantineReason::toJson() const {
    return {{"code", QuarantineReasonCodes::rawValue(code)}, {"message", message}};
}

QuarantineReasonDocument QuarantineReasonDocument::read(std::string_view document) {
    // The worker's document is advisory: whatever is wrong with it, the item is still listed, only without a
    // reason.
    const auto json = nlohmann::json::parse(document.begin(), document.end(), nullptr, false);
    // With exceptions turned off, parse() reports bad syntax as a discarded value; an array or a
    // number parses well but has no members, so both cases end with two empty optionals.
    if (json.is_discarded() || !json.is_object()) {
        return {};
    }
    return {textMember(json, "code"), textMember(json, "message")};
}

} // namespace quandrel
