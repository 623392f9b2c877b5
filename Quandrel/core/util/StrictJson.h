#pragma once

// Typed reading of JSON documents that come from outside: every required key must be present with exactly
// the expected JSON type (an integer is never read from a fractional number, a boolean never from a number),
// and every failure, a parse error included, becomes the decoder's own error type.

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quandrel {

template <class Error> class StrictJson {
public:
    // Names the document in error messages, e.g. "allowlist".
    explicit StrictJson(std::string_view document) : m_document(document) {}

    nlohmann::json parse(std::string_view text) const {
        try {
            return nlohmann::json::parse(text.begin(), text.end());
        } catch (const nlohmann::json::exception& error) {
            fail(std::string("not valid JSON (") + error.what() + ")");
        }
    }

    const nlohmann::json& object(const nlohmann::json& value, std::string_view what) const {
        if (!value.is_object()) {
            fail(std::string(what) + " is not an object");
        }
        return value;
    }

    std::string string(const nlohmann::json& object, std::string_view key) const {
        const nlohmann::json& value = member(object, key);
        if (!value.is_string()) {
            wrongType(key, "a text");
        }
        return value.get<std::string>();
    }

    // Absent or null is none; any other type than a text is an error.
    std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key) const {
        const auto found = object.find(key);
        if (found == object.end() || found->is_null()) {
            return std::nullopt;
        }
        if (!found->is_string()) {
            wrongType(key, "a text");
        }
        return found->template get<std::string>();
    }

    std::int64_t int64(const nlohmann::json& object, std::string_view key) const {
        const nlohmann::json& value = member(object, key);
        if (!value.is_number_integer() ||
            (value.is_number_unsigned() &&
             value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
            wrongType(key, "a 64-bit integer");
        }
        return value.get<std::int64_t>();
    }

    bool boolean(const nlohmann::json& object, std::string_view key) const {
        const nlohmann::json& value = member(object, key);
        if (!value.is_boolean()) {
            wrongType(key, "a boolean");
        }
        return value.get<bool>();
    }

    const nlohmann::json& array(const nlohmann::json& object, std::string_view key) const {
        const nlohmann::json& value = member(object, key);
        if (!value.is_array()) {
            wrongType(key, "an array");
        }
        return value;
    }

    [[noreturn]] void fail(const std::string& reason) const {
        throw Error("Invalid " + std::string(m_document) + ": " + reason);
    }

private:
    const nlohmann::json& member(const nlohmann::json& object, std::string_view key) const {
        const auto found = object.find(key);
        if (found == object.end()) {
            fail("missing key \"" + std::string(key) + "\"");
        }
        return *found;
    }

    [[noreturn]] void wrongType(std::string_view key, std::string_view expected) const {
        fail("\"" + std::string(key) + "\" is not " + std::string(expected));
    }

    std::string_view m_document;
};

} // namespace quandrel
