/*
 * Builds the text a device signs, computes its keyed hash and packs the result as object metadata.
 * The functions share no state, so a caller carries the text from signedText to signature and the
 * hash on to metadata. A separate check stops an upload whose body came out empty.
 */
#include "Quandrel/core/documents/SignedUploadArgs.h"

#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/core/util/QuandrelError.h"

namespace quandrel::SignedUploadArgs {

std::string signedText(std::string_view deviceId, std::string_view objectKey, std::int64_t localSize,
                       std::string_view uploadedAt, std::string_view note) {
    std::string text;
    text.append(deviceId).append("\n");
    text.append(objectKey).append("\n");
    text.append(std::to_string(localSize)).append("\n");
    // No line break follows the time, so without a note the text ends here: size 12 gives
    // "id\nkey\n12\ntime". The hash covers these exact bytes, so order and separators must stay
    // fixed.
    text.append(uploadedAt);
    if (!note.empty()) {
        text.append("\n").append(note);
    }
    return text;
}

std::string signature(std::string_view deviceSecret, std::string_view signedText) {
    return Crypto::hmacSha256Hex(asBytes(deviceSecret), asBytes(signedText));
}

std::map<std::string, std::string> metadata(std::string_view deviceId, std::string_view signature,
                                            std::string_view uploadedAt, std::int64_t contentSize,
                                            const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> result{
        {std::string(deviceIdKey), std::string(deviceId)},
        {std::string(signatureKey), std::string(signature)},
        {std::string(uploadedAtKey), std::string(uploadedAt)},
        {std::string(contentSizeKey), std::to_string(contentSize)},
    };
    for (const auto& [key, value] : extra) {
        // An empty header value would only say "nothing here"; leaving the key out says it better.
        if (!value.empty()) {
            // Assignment replaces one of the four entries when the key matches; insert would keep
            // the old value.
            result[key] = value;
        }
    }
    return result;
}

void checkNotEmpty(std::int64_t localSize, std::int64_t bodySize) {
    // A file that is itself empty may have an empty body: sizes 0 and 0 pass, 5 and 0 throw.
    if (localSize > 0 && bodySize <= 0) {
        throw QuandrelError(4,
                            "Refusing to upload 0-byte object; local file is " + std::to_string(localSize) + " bytes");
    }
}

} // namespace quandrel::SignedUploadArgs
