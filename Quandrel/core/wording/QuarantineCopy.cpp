/*
 * Chooses the line shown for a quarantined object. A listed code wins over the detail; a missing
 * or unlisted code lets a non-empty detail speak through detailText(), and a fixed sentence is the
 * last resort.
 */
#include "Quandrel/core/wording/QuarantineCopy.h"

#include "Quandrel/core/util/Unicode.h"

#include <array>
#include <utility>

namespace quandrel::QuarantineCopy {

namespace {

constexpr std::string_view notSigned = "Not signed by your devices";

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> codeTexts{{
    {"unsigned", notSigned},
    {"unknown_device", notSigned},
    {"too_large", "File is too large"},
    {"disallowed_type", "This file type isn’t allowed"},
    {"content_check", "Blocked for safety"},
    {"unknown_source", "Came from an unknown source"},
    {"unknown_sender", "Sender isn’t allowed"},
}};

} // namespace

std::string reason(const std::optional<std::string>& code, const std::optional<std::string>& detail) {
    if (code) {
        for (const auto& [known, text] : codeTexts) {
            if (*code == known) {
                return std::string(text);
            }
        }
    }
    if (detail && !detail->empty()) {
        return detailText(*detail);
    }
    return "Needs a look before the bot sees it";
}

std::string detailText(std::string_view detail) {
    // The keywords are lower-case, so the search needs a folded copy; the fallback returns the
    // untouched detail with its own capitals. "Bad Signature" matches "signature" and becomes the
    // signing text.
    const std::string lower = Unicode::toLower(detail);
    for (std::string_view keyword : {"device-id", "unsigned", "signature"}) {
        if (lower.find(keyword) != std::string::npos) {
            return std::string(notSigned);
        }
    }
    return std::string(detail);
}

} // namespace quandrel::QuarantineCopy
