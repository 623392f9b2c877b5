#pragma once

// The note and the front application that travel with a screenshot as object metadata. Header values must be
// plain ASCII, so both are percent-encoded; the note is also part of the signed text, cleaned but not encoded.

#include <cstddef>
#include <string>
#include <string_view>

namespace quandrel::PromptMeta {

inline constexpr std::string_view promptKey = "quandrel-prompt";
inline constexpr std::string_view kindKey = "quandrel-kind";
inline constexpr std::string_view sourceAppKey = "quandrel-source-app";
inline constexpr std::string_view screenshotKind = "screenshot";
// Both lengths count user-perceived characters.
inline constexpr std::size_t maxPromptLength = 1500;
inline constexpr std::size_t maxSourceAppLength = 120;

// CR LF becomes LF (lone CRs stay), then the text is cut to maxPromptLength characters.
std::string clean(std::string_view text);

// The cleaned text with everything but letters, marks, digits and "-_.~" written as %XX per UTF-8 byte.
std::string encode(std::string_view text);

// The application name trimmed of white space and line breaks, cut to maxSourceAppLength characters, encoded.
std::string encodeSourceApp(std::string_view name);

} // namespace quandrel::PromptMeta
