#pragma once

// What proves which paired device sent an inbox or outbox upload: an HMAC over a fixed text, sent with its
// inputs as object metadata so the storage side can check it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quandrel::SignedUploadArgs {

inline constexpr std::string_view deviceIdKey = "quandrel-device-id";
inline constexpr std::string_view signatureKey = "quandrel-sig";
inline constexpr std::string_view uploadedAtKey = "quandrel-uploaded-at";
inline constexpr std::string_view contentSizeKey = "quandrel-content-size";

// Device id, object key, local size and upload time (ISO 8601, UTC, no fraction, "Z") on separate lines; the
// note, already cleaned by PromptMeta::clean, as a fifth line when it is not empty.
std::string signedText(std::string_view deviceId, std::string_view objectKey, std::int64_t localSize,
                       std::string_view uploadedAt, std::string_view note);

// HMAC-SHA-256 keyed with the device secret, as 64 lower-case hex digits.
std::string signature(std::string_view deviceSecret, std::string_view signedText);

// The four signed-upload entries, overridden or extended by every non-empty entry of `extra`.
std::map<std::string, std::string> metadata(std::string_view deviceId, std::string_view signature,
                                            std::string_view uploadedAt, std::int64_t contentSize,
                                            const std::map<std::string, std::string>& extra);

// Throws QuandrelError code 4 when a non-empty file produced an empty body.
void checkNotEmpty(std::int64_t localSize, std::int64_t bodySize);

} // namespace quandrel::SignedUploadArgs
