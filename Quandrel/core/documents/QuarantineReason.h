#pragma once

// Why the storage-side worker held an object back. The worker writes "quarantine/<name>.reason.json" beside
// each object it moves to quarantine; the routing rules produce the same reasons.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quandrel {

// `unsigned_` carries a trailing underscore only because "unsigned" is a keyword.
enum class QuarantineReasonCode {
    unsigned_,
    unknownDevice,
    tooLarge,
    disallowedType,
    contentCheck,
    unknownSource,
    unknownSender
};

namespace QuarantineReasonCodes {

// The text used in reason documents ("unknown_device").
std::string_view rawValue(QuarantineReasonCode code);
// Exact match of a raw value; anything else is none.
std::optional<QuarantineReasonCode> fromRaw(std::string_view raw);

} // namespace QuarantineReasonCodes

// A reason document that is not a typed QuarantineReason: not JSON, a key missing or not a text, or an unknown
// code.
class QuarantineReasonDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct QuarantineReason {
    QuarantineReasonCode code = QuarantineReasonCode::unsigned_;
    std::string message;

    bool operator==(const QuarantineReason&) const = default;

    // Strict reading: both keys, a known code. Throws QuarantineReasonDecodeError.
    static QuarantineReason decode(std::string_view document);
    static QuarantineReason fromJson(const nlohmann::json& json);
    nlohmann::json toJson() const;
};

// The reason document as the worker left it, read leniently: each member is taken only when it is a text, any
// code text is kept (also one this program does not know), and a document that is not a JSON object has
// neither. Never throws.
struct QuarantineReasonDocument {
    std::optional<std::string> code;
    std::optional<std::string> message;

    bool operator==(const QuarantineReasonDocument&) const = default;

    static QuarantineReasonDocument read(std::string_view document);
};

} // namespace quandrel
