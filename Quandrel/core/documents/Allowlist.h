#pragma once

// The bucket's statement of what may reach the bot through the inbox (".quandrel/allowlist.json"). It is
// written outside the application; the application only reads it, strictly: a document that does not have
// exactly the expected shape counts as absent.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quandrel {

enum class DeviceKind { macApp, botHelper, setupCli };

namespace DeviceKinds {

std::string_view rawValue(DeviceKind kind);
// Exact match of a raw value ("mac-app", "bot-helper", "setup-cli"); anything else is none.
std::optional<DeviceKind> fromRaw(std::string_view raw);

} // namespace DeviceKinds

struct AllowedDevice {
    std::string id;
    std::string label;
    DeviceKind kind = DeviceKind::macApp;
    // Kept as written; never parsed.
    std::string createdAt;

    bool operator==(const AllowedDevice&) const = default;
};

struct AllowedEmailSender {
    std::optional<std::string> email;
    std::optional<std::string> domain;
    std::optional<std::string> label;

    bool operator==(const AllowedEmailSender&) const = default;
};

// The allowlist document could not be read: not JSON, a required key missing, a value of the wrong type or
// an unknown device kind.
class AllowlistDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Allowlist {
    std::int64_t version = 0;
    std::vector<AllowedDevice> allowedDevices;
    std::vector<AllowedEmailSender> allowedEmailSenders;
    std::vector<std::string> allowedExtensions;
    std::int64_t maxSizeBytes = 0;
    bool encryption = false;

    bool operator==(const Allowlist&) const = default;

    // Exact, case-sensitive match of a listed device id.
    bool allowsDevice(std::string_view deviceId) const;
    // The lower-cased sender equals a listed address, or its domain equals a listed domain.
    bool allowsEmailSender(std::string_view sender) const;
    // "*" accepts everything; otherwise the lower-cased type of the key's last component (".pdf") is listed.
    bool allowsExtension(std::string_view name) const;

    // Throws AllowlistDecodeError.
    static Allowlist decode(std::string_view document);
    static Allowlist fromJson(const nlohmann::json& json);
    nlohmann::json toJson() const;
};

} // namespace quandrel
