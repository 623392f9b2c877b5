#include "Quandrel/core/pairing/PairingBlob.h"

#include "Quandrel/core/net/PercentEncoding.h"
#include "Quandrel/core/pairing/PairingError.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace quandrel {

namespace {

using nlohmann::json;

// The decoder's errors name the key, so a log line says which field the host got wrong.
const json& member(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) {
        throw json::out_of_range::create(403, std::string("key '") + key + "' not found", &object);
    }
    return *found;
}

[[noreturn]] void mistyped(const json& value, const char* key, const char* expected) {
    throw json::type_error::create(
        302, std::string("type must be ") + expected + ", but is " + value.type_name() + " at key '" + key + "'",
        &value);
}

std::string stringMember(const json& object, const char* key) {
    const json& value = member(object, key);
    if (!value.is_string()) {
        mistyped(value, key, "string");
    }
    return value.get<std::string>();
}

// Integers only: nlohmann would otherwise read a fraction or a boolean as a number.
std::int64_t int64Member(const json& object, const char* key) {
    const json& value = member(object, key);
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw json::out_of_range::create(
                406, std::string("number overflow: '") + key + "' does not fit a 64-bit signed integer", &value);
        }
        return static_cast<std::int64_t>(number);
    }
    if (!value.is_number_integer()) {
        mistyped(value, key, "integer");
    }
    return value.get<std::int64_t>();
}

} // namespace

Bytes PairingBlob::bytesFromHex(std::string_view text) {
    auto digit = [](char c) {
        int value = PercentEncoding::hexDigitValue(c);
        if (value < 0) {
            throw PairingError(PairingError::Kind::invalidBlob);
        }
        return value;
    };
    Bytes out;
    out.reserve(text.size() / 2 + 1);
    std::size_t i = 0;
    if (text.size() % 2 == 1) {
        // An odd count reads as if a "0" stood in front: the first digit is a byte of its own.
        out.push_back(static_cast<std::uint8_t>(digit(text[0])));
        i = 1;
    }
    for (; i < text.size(); i += 2) {
        int high = digit(text[i]);
        out.push_back(static_cast<std::uint8_t>(high * 16 + digit(text[i + 1])));
    }
    return out;
}

PairingBlob PairingBlob::decode(std::string_view text) {
    json object = json::parse(text.begin(), text.end());
    if (!object.is_object()) {
        throw json::type_error::create(302, std::string("type must be object, but is ") + object.type_name(), &object);
    }
    // Keys in their documented order, each hexadecimal field read as soon as it is found, so the first
    // problem in that order is the one reported.
    PairingBlob blob;
    blob.v = int64Member(object, "v");
    blob.id = stringMember(object, "id");
    blob.createdAt = stringMember(object, "createdAt");
    blob.expiresAt = stringMember(object, "expiresAt");
    blob.salt = bytesFromHex(stringMember(object, "salt"));
    blob.iv = bytesFromHex(stringMember(object, "iv"));
    blob.ciphertext = bytesFromHex(stringMember(object, "ciphertext"));
    return blob;
}

} // namespace quandrel
