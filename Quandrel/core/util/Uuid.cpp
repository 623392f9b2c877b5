/*
 * Formats 16 bytes as UUID text; the random source stays outside the formatting, so equal bytes
 * give equal text.
 */
#include "Quandrel/core/util/Uuid.h"

#include "Quandrel/core/crypto/Crypto.h"

#include <stdexcept>

namespace quandrel::Uuid {

namespace {
constexpr std::size_t byteCount = 16;
} // namespace

std::string fromRandomBytes(ByteView random) {
    if (random.size() != byteCount) {
        throw std::invalid_argument("A UUID needs exactly 16 random bytes.");
    }
    Bytes bytes(random.begin(), random.end());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40); // version 4
    // The masks keep the low bits: FF becomes 4F in byte 6 and BF here, leaving 122 random bits.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant

    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < byteCount; ++i) {
        // Hyphens before these bytes split 32 digits into 8-4-4-4-12, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

std::string random() {
    return fromRandomBytes(Crypto::randomBytes(byteCount));
}

} // namespace quandrel::Uuid
