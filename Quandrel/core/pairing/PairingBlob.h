#pragma once

// The encrypted pairing record that the bot's host serves: a JSON object whose byte fields are hexadecimal.

#include "Quandrel/core/util/Bytes.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quandrel {

struct PairingBlob {
    std::int64_t v = 0;
    std::string id;
    std::string createdAt;
    std::string expiresAt;
    Bytes salt;
    Bytes iv;
    // The AES-GCM ciphertext followed by its 16-byte tag.
    Bytes ciphertext;

    // Decodes the host's answer. Every key is required with its JSON type; other keys are ignored. Text that
    // is not JSON, a missing key or a mistyped value throws nlohmann::json's own exception; a malformed
    // hexadecimal field throws PairingError invalidBlob.
    static PairingBlob decode(std::string_view text);

    // Two hexadecimal digits a byte, high digit first, either case. An odd count reads as if a "0" stood in
    // front; empty text gives no bytes. Any other character: PairingError invalidBlob.
    static Bytes bytesFromHex(std::string_view text);

    bool operator==(const PairingBlob&) const = default;
};

} // namespace quandrel
